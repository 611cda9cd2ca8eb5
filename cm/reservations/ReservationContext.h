// What the advance reservations and the folders above them need of the
// daemon beyond the backfill scheduler's context: the reservations' timed
// queues and the candidate machines of the last machine gathering. The
// daemon object `cm` implements it; the reservation code reaches it
// through ReservationContext::the().
#ifndef CM_RESERVATIONCONTEXT_H
#define CM_RESERVATIONCONTEXT_H

#include <mutex>
#include <vector>

#include "cm/backfill/BackfillContext.h"

struct ReservationQueues;

class ReservationContext : public BackfillContext {
  public:
    // The daemon's context; null while there is no daemon object.
    static ReservationContext *the() {
        return static_cast<ReservationContext *>(NegotiatorContext::the());
    }

    // The candidate machines of the last reservation machine gathering, in
    // RESmachine_prio_compare order (lock RESserverpath_lock; Reservation
    // Selection.cpp).
    std::vector<cmMachine *> RESserverpath;
    std::mutex RESserverpath_lock;
    // The reservations' setup, start, end and remove queues (owned by the
    // daemon).
    ReservationQueues *reservation_queues = nullptr;

  protected:
    ReservationContext() = default;
    ~ReservationContext() override = default;
};

#endif
