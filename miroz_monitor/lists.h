// The job and machine lists: refilling a list without losing the user's
// selection and position, and turning the selection into line indexes.
#ifndef MIROZ_MONITOR_LISTS_H
#define MIROZ_MONITOR_LISTS_H

#include <X11/Intrinsic.h>

#include <string>
#include <vector>

// The new lines to select again: for each line selected before, the first
// new line whose first word is the same whole word (a vanished "node1"
// does not select "node10").
std::vector<int> reselect(const std::vector<std::string> &selected,
                          const std::vector<std::string> &lines);
// The top line after a refill: kept unless the new count is below it.
int refill_top(int old_top, int visible, int new_count);
// The indexes of the selected texts in lines (exact match); found is false
// when one is missing, the indexes then end before it.
std::vector<int> selected_indexes(const std::vector<std::string> &selected,
                                  const std::vector<std::string> &lines, bool &found);

void tkListRefresh(Widget list, const std::vector<std::string> &lines);
// The selected lines' indexes; a selected text not in lines is reported.
std::vector<int> tkGetSelectedItems(Widget list, const std::vector<std::string> &lines);
void tkListSelectAll(Widget list);
void tkListDeselectAll(Widget list);

#endif
