// The job and machine lists' sort: by a primary key, then each run of
// records equal in it by a secondary key. A key is a code of the list's
// compare table; 16 is "unsorted", -1 no secondary key.
#ifndef MIROZ_MONITOR_TWO_KEY_SORT_H
#define MIROZ_MONITOR_TWO_KEY_SORT_H

#include "miroz_monitor/xldprintf.h"

// The messages of a code that names no compare (set 33).
struct UnknownSortKey {
    int primary_number;
    const char *primary_text;
    int secondary_number;
    const char *secondary_text;
};

// Sorts list by the codes; lookup gives a code's compare (nullptr for an
// unknown code), sort sorts a range by one. An unknown primary code leaves
// the list as it is, an unknown secondary one (or the primary again) the
// list sorted by the primary alone.
template <class List, class Compare, class Sort>
void sort_by_two_keys(List &list, int primary, int secondary, Compare (*lookup)(int), Sort sort,
                      const UnknownSortKey &unknown) {
    if (primary == 16) return;
    Compare p = lookup(primary);
    if (p == nullptr) {
        xmiroz_dprintf_nls(MSG_NLS_STAMP, 33, unknown.primary_number, unknown.primary_text,
                           static_cast<long>(primary));
        return;
    }
    sort(list.begin(), list.end(), p);
    if (secondary == -1 || secondary == 16) return;
    Compare s = lookup(secondary);
    if (s == nullptr) {
        xmiroz_dprintf_nls(MSG_NLS_STAMP, 33, unknown.secondary_number, unknown.secondary_text,
                           static_cast<long>(secondary));
        return;
    }
    if (secondary == primary) {
        xmiroz_dprintf(D_FULLDEBUG, "Primary = Secondary (Ignored)\n");
        return;
    }
    auto run = list.begin();
    while (run != list.end()) {
        auto end = run + 1;
        while (end != list.end() && p(**run, **end) == 0) ++end;
        if (end - run > 1) sort(run, end, s);
        run = end;
    }
}

#endif
