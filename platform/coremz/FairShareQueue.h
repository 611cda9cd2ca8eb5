// The fair-share queue: the schedd's fair-share usage records, one per
// user or group under the text of the record's key(), in their full routed
// form. The fair-share table reads them back at start-up and mirrors its
// changes here.
#ifndef COREMZ_FAIRSHAREQUEUE_H
#define COREMZ_FAIRSHAREQUEUE_H

#include "coremz/Context.h"
#include "coremz/JobQueue.h"

class FairShareQueue : public JobQueue {
public:
    FairShareQueue(const char *path, int flags, int mode, ErrorCallback callback, void *arg)
        : JobQueue(path, flags, mode, callback, arg) {}

    // store writes or replaces a record, eliminate removes it (0 also when
    // it was not stored). Negative with errno on failure; a null record
    // gives EINVAL.
    int store(Context *record);
    int eliminate(Context *record);

    // Calls fn once per stored record with a new object that fn takes over,
    // once every record has read back as a T; -1 (nothing delivered) when
    // one does not. Otherwise the count.
    template <class T>
    int scan(int (*fn)(T *)) {
        return scanObjects(
            RECORD_PREFIX, [](Element *e) -> Element * { return dynamic_cast<T *>(e); },
            [fn](Context *c) { fn(dynamic_cast<T *>(c)); }, "int FairShareQueue::scan(int (*)(T*))");
    }

    static constexpr const char *RECORD_PREFIX = "fairshare";
};

#endif
