/*
 * Stores, replaces, removes and scans reservations through the object calls inherited from
 * JobQueue, which key each record by a shared prefix and the reservation's id.
 */
#include "coremz/spool/ReservationQueue.h"

#include <cerrno>

namespace {

const char *const PREFIX = "reservation";

// The cast gives null for an element of another class, so the static_cast in scan is only applied
// to real reservations.
Element *accept_reservation(Element *e) { return dynamic_cast<Reservation *>(e); }

}  // namespace

int ReservationQueue::store(Reservation *reservation) {
    if (reservation == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return storeObject(PREFIX, reservation->id, *reservation, __PRETTY_FUNCTION__);
}

int ReservationQueue::update(Reservation *reservation) {
    if (reservation == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return storeObject(PREFIX, reservation->id, *reservation, __PRETTY_FUNCTION__);
}

int ReservationQueue::eliminate(Reservation *reservation) {
    if (reservation == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return removeObject(PREFIX, reservation->id, __PRETTY_FUNCTION__);
}

int ReservationQueue::scan(int (*fn)(Reservation *)) {
    // The result of fn is dropped, so a callback cannot stop the scan.
    return scanObjects(
        PREFIX, accept_reservation, [fn](Context *c) { fn(static_cast<Reservation *>(c)); },
        __PRETTY_FUNCTION__);
}
