/*
 * Files fair-share records in the JobQueue store under one prefix and a key made of type and name.
 * store() and eliminate() build that key the same way, so a record with the same type and name
 * reaches the same entry.
 */
#include "coremz/spool/FairShareQueue.h"

#include <cerrno>

namespace {

const char *const PREFIX = "fairshare";

// Gives null for any other type, which is what lets scan() use a plain static_cast.
Element *accept_record(Element *e) { return dynamic_cast<FairShareData *>(e); }

// Users and groups are filed apart.
string record_name(FairShareData &d) { return FairShareData::formKey(d.type, d.name()); }

}  // namespace

int FairShareQueue::store(FairShareData *record) {
    if (record == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return storeObject(PREFIX, record_name(*record), *record, __PRETTY_FUNCTION__);
}

int FairShareQueue::eliminate(FairShareData *record) {
    if (record == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return removeObject(PREFIX, record_name(*record), __PRETTY_FUNCTION__);
}

// The value fn returns is dropped, so it cannot stop the scan.
int FairShareQueue::scan(int (*fn)(FairShareData *)) {
    return scanObjects(
        PREFIX, accept_record, [fn](Context *c) { fn(static_cast<FairShareData *>(c)); },
        __PRETTY_FUNCTION__);
}
