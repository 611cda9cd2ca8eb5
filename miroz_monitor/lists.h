// The job and machine lists: refilling a list without losing the user's
// selection and position, and turning the selection into line indexes.
#ifndef MIROZ_MONITOR_LISTS_H
#define MIROZ_MONITOR_LISTS_H

#include <X11/Intrinsic.h>

#include <functional>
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

// One change that turns a list's old lines into its new ones: from the
// 1-based position pos, remove old lines and put in new lines from the
// 0-based index from of the new lines. A replacement has both counts equal.
struct ListEdit {
    int pos;
    int remove;
    int add;
    int from;
    bool operator==(const ListEdit &o) const {
        return pos == o.pos && remove == o.remove && add == o.add && from == o.from;
    }
};
// The changes, in the order to apply them, that keep every line both lists
// share at the same place: the common head and tail stay, the differing
// lines between them are replaced, then the surplus old lines removed or the
// further new lines added.
std::vector<ListEdit> list_edits(const std::vector<std::string> &old_lines,
                                 const std::vector<std::string> &new_lines);

// Refills the list with lines; only the lines that differ from what the
// list shows are made again, so that a refresh costs what changed.
void tkListRefresh(Widget list, const std::vector<std::string> &lines);
// The selected lines' indexes; a selected text not in lines is reported.
std::vector<int> tkGetSelectedItems(Widget list, const std::vector<std::string> &lines);
void tkListSelectAll(Widget list);
void tkListDeselectAll(Widget list);
// A pane's Select All (client 0) or Deselect All (any other) on list, when
// it is built.
void tkListSelectChoice(Widget list, XtPointer client);
// Finds a list pane's "*list" and "header" in form: the header shows
// heading(), a double click on a line runs default_action.
void tkListPaneInit(Widget form, const std::function<std::string()> &heading,
                    XtCallbackProc default_action, Widget *list, Widget *header);

#endif
