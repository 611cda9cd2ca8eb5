// Work of other branches that the tracker's reservation forms read: least
// bodies until the reservation records land (this file is then dropped).
#include "cm/ReservationHold.h"
#include "coremz/runtime/NotBuilt.h"

ReservationHold reservation_hold(cmReservation *reservation) {
    if (reservation != nullptr) MZ_NOT_BUILT("reservation_hold(cmReservation*)");
    return ReservationHold();
}

ReservationHold reservation_hold(ReservationAllocation *allocation) {
    if (allocation != nullptr) MZ_NOT_BUILT("reservation_hold(ReservationAllocation*)");
    return ReservationHold();
}
