// The sort windows of the panes: a primary and a secondary column of radio
// buttons, one per sort key.
#ifndef MIROZ_MONITOR_SORT_WINDOW_H
#define MIROZ_MONITOR_SORT_WINDOW_H

#include <string>
#include <vector>

struct SortButton {
    const char *label;
    int code;
};

// The debugging line a sort key logs when chosen.
struct SortKeyLine {
    int code;
    const char *line;
};
// The line of code in keys, or null for a code not there.
const char *sort_key_line(const std::vector<SortKeyLine> &keys, int code);

// Shows the window named name (built on first use and kept) with the
// buttons of the current codes set; a pressed button calls primary or
// secondary with its code.
void tkSortWindow(const char *name, const std::string &title,
                  const std::vector<SortButton> &buttons, int current_primary,
                  int current_secondary, void (*primary)(int), void (*secondary)(int));

#endif
