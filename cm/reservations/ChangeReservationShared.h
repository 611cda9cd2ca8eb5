// What the parts of a change-reservation request (ChangeReservation.cpp,
// ChangeReservationChecks.cpp, ChangeReservationSelection.cpp) share: the
// prefixes of their log lines and a few small helpers. Included by those
// files only.
#ifndef CM_CHANGERESERVATIONSHARED_H
#define CM_CHANGERESERVATIONSHARED_H

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "cm/state/cmMachine.h"
#include "coremz/model/Machine.h"
#include "coremz/model/ReservationParms.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/string.h"
#include "coremz/wire/Vector.h"
#include "util/SimpleVector.h"

namespace change_reservation {

inline const char *const CHECK = "RES: ChangeReservationInboundTransaction::checkRequest: ";
inline const char *const CHECK1 = "RES: ChangeReservationInboundTransaction:checkRequest: ";
inline const char *const LIMITS = "RES: ChangeReservationInboundTransaction::checkLimits: ";
inline const char *const SELECT = "RES: ChangeReservationCmd: selectMachines: ";
inline const char *const ADDNUM =
    "RES: ChangeReservationCmd: selectMachines: RESERVATION_ADD_NUM_NODE: ";
inline const char *const APPLY = "RES:ChangeReservationInboundTransaction::checkRequest: ";

inline std::string ctime_text(int64_t t) {
    char buf[64] = "";
    time_t tt = static_cast<time_t>(t);
    if (ctime_r(&tt, buf) == nullptr) return "\n";
    return buf;
}

inline bool names(const Vector<string> &list, const string &name) { return list.find(name) != 0; }

inline bool has_machine(const std::vector<cmMachine *> &set, const cmMachine *m) {
    return std::find(set.begin(), set.end(), m) != set.end();
}

inline SimpleVector<cmMachine *> simple(const std::vector<cmMachine *> &set) {
    SimpleVector<cmMachine *> out(0, 5);
    for (cmMachine *m : set) out.insert(m);
    return out;
}

// The machine of a host name, or null; no reference is kept (the machine
// table holds one while the negotiator runs).
inline cmMachine *machine_of(const string &name) {
    RefHolder<Machine> found = RefHolder<Machine>::adopt(Machine::find_machine(name.data()),
                                                         "ChangeReservationInboundTransaction");
    return dynamic_cast<cmMachine *>(found.get());
}

inline const char *rc_name(int rc) { return reservation_rc(rc); }

inline bool valid_node_kind(int k) { return (k >= 4 && k <= 9) || k == 21; }

}  // namespace change_reservation

#endif
