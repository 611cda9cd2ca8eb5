// Test helper of the reservation change call as a program makes it: the
// entries of one change (a number, a text or a list of names, by change
// code) and the call that sends them for a reservation id.
#ifndef CM_TESTING_RESERVATIONCHANGES_H
#define CM_TESTING_RESERVATIONCHANGES_H

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "coremz/api/MzReservationChange.h"
#include "coremz/model/ChangeReservationParms.h"
#include "coremz/runtime/MzError.h"

namespace mztest {

struct ReservationChange {
    int code;
    int number = 0;
    std::string text;
    std::vector<std::string> names;
};

// The change call's return code. A list change (of hosts, users or groups)
// sends its names, an empty list when there are none; any other change its
// text, or else its number.
inline int change_reservation(const std::string &id,
                              const std::vector<ReservationChange> &changes) {
    std::vector<int> ints;
    ints.reserve(changes.size());
    std::vector<std::vector<char *>> lists;
    lists.reserve(changes.size());
    std::vector<MZ_reservation_change> entries;
    entries.reserve(changes.size());
    for (const ReservationChange &c : changes) {
        MZ_reservation_change e{c.code, nullptr};
        const bool list_change =
            (c.code >= RESERVATION_CHANGE_BY_HOSTLIST && c.code <= RESERVATION_DEL_HOSTS) ||
            (c.code >= RESERVATION_USERLIST && c.code <= RESERVATION_DEL_GROUPS);
        if (!c.names.empty() || list_change) {
            std::vector<char *> l;
            for (const std::string &n : c.names) l.push_back(const_cast<char *>(n.c_str()));
            l.push_back(nullptr);
            lists.push_back(l);
            e.data = lists.back().data();
        } else if (!c.text.empty()) {
            e.data = const_cast<char *>(c.text.c_str());
        } else {
            ints.push_back(c.number);
            e.data = &ints.back();
        }
        entries.push_back(e);
    }
    std::vector<MZ_reservation_change *> list;
    for (MZ_reservation_change &e : entries) list.push_back(&e);
    list.push_back(nullptr);
    char *rid = strdup(id.c_str());
    MzError *err = nullptr;
    int rc = mz_change_reservation(340, &err, &rid, list.data());
    free(rid);
    delete err;
    return rc;
}

}  // namespace mztest

#endif
