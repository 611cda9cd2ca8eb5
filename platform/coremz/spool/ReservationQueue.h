// The reservation queue: the schedd's copies of the reservations made
// through it, one record per reservation under its id, in the full routed
// form. Numbers for new reservations come from the inherited getCluster /
// setCluster.
#ifndef COREMZ_RESERVATIONQUEUE_H
#define COREMZ_RESERVATIONQUEUE_H

#include "coremz/spool/JobQueue.h"
#include "coremz/model/Reservation.h"

class ReservationQueue : public JobQueue {
  public:
    ReservationQueue(const char *path, int flags, int mode, ErrorCallback callback, void *arg)
        : JobQueue(path, flags, mode, callback, arg) {}

    // store writes a new record or replaces one; update does the same (the
    // schedd's copy always follows the central manager's); eliminate
    // removes it (0 also when it was not stored). Negative with errno on
    // failure; a null reservation gives EINVAL.
    int store(Reservation *reservation);
    int update(Reservation *reservation);
    int eliminate(Reservation *reservation);

    // Calls fn once per stored reservation with a new object (made through
    // the context factory) that fn takes over, once every record has read
    // back; -1 (nothing delivered) when one does not. Otherwise the count.
    int scan(int (*fn)(Reservation *));
};

#endif
