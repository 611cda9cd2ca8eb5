/*
 * Maps each call onto one stored or removed record under RECORD_PREFIX, using the helpers
 * inherited from JobQueue. Null is turned away first because the helpers get the object by
 * reference.
 */
#include "coremz/ReservationQueue.h"

#include <cerrno>

int ReservationQueue::store(Context *reservation) {
    if (reservation == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return storeObject(RECORD_PREFIX, *reservation, __PRETTY_FUNCTION__);
}

int ReservationQueue::update(Context *reservation) {
    if (reservation == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return storeObject(RECORD_PREFIX, *reservation, __PRETTY_FUNCTION__);
}

int ReservationQueue::eliminate(Context *reservation) {
    if (reservation == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return removeObject(RECORD_PREFIX, *reservation, __PRETTY_FUNCTION__);
}
