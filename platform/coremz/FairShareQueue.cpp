/*
 * Checks the record pointer before dereferencing it, then returns the result of JobQueue's
 * storeObject or removeObject under RECORD_PREFIX unchanged.
 */
#include "coremz/FairShareQueue.h"

#include <cerrno>

int FairShareQueue::store(Context *record) {
    if (record == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return storeObject(RECORD_PREFIX, *record, __PRETTY_FUNCTION__);
}

int FairShareQueue::eliminate(Context *record) {
    if (record == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return removeObject(RECORD_PREFIX, *record, __PRETTY_FUNCTION__);
}
