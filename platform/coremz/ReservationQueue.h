// The reservation queue: the schedd's copies of the reservations made
// through it, one record per reservation under the text of its key() (the
// reservation id), in their full routed form. Numbers for new reservations
// come from the inherited getCluster / setCluster.
#ifndef COREMZ_RESERVATIONQUEUE_H
#define COREMZ_RESERVATIONQUEUE_H

#include "coremz/Context.h"
#include "coremz/JobQueue.h"

class ReservationQueue : public JobQueue {
public:
    ReservationQueue(const char *path, int flags, int mode, ErrorCallback callback, void *arg)
        : JobQueue(path, flags, mode, callback, arg) {}

    // store writes a new record or replaces one; update does the same (the
    // schedd's copy always follows the central manager's); eliminate
    // removes it (0 also when it was not stored). Negative with errno on
    // failure; a null object gives EINVAL.
    int store(Context *reservation);
    int update(Context *reservation);
    int eliminate(Context *reservation);

    // Calls fn once per stored reservation with a new object that fn takes
    // over, once every record has read back as a T; -1 (nothing delivered)
    // when one does not. Otherwise the count.
    template <class T>
    int scan(int (*fn)(T *)) {
        return scanObjects(
            RECORD_PREFIX, [](Element *e) -> Element * { return dynamic_cast<T *>(e); },
            [fn](Context *c) { fn(dynamic_cast<T *>(c)); }, "int ReservationQueue::scan(int (*)(T*))");
    }

    static constexpr const char *RECORD_PREFIX = "reservation";
};

#endif
