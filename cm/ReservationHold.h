// What the resource tracker reads of an advance reservation, or of one of
// the backfill scheduler's reservation allocations: the name it logs, the
// reserved machines in order, and whether it holds a Zorbane partition
// instead of machines.
#ifndef CM_RESERVATIONHOLD_H
#define CM_RESERVATIONHOLD_H

#include <vector>

#include "coremz/runtime/string.h"

class cmMachine;
class cmReservation;
class ReservationAllocation;

struct ReservationHold {
    string id;
    std::vector<cmMachine *> machines;  // not owned
    bool partition = false;
};

// The hold of a reservation (its id, its machine tree in order) and of an
// allocation (its reservation's name, its machine vector). Null gives an
// empty hold.
ReservationHold reservation_hold(cmReservation *reservation);
ReservationHold reservation_hold(ReservationAllocation *allocation);

#endif
