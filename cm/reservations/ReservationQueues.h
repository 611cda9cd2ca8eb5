// The reservations' timed queues: a reservation wakes at its setup time
// (to SETUP), at its start time (to ACTIVE), at its end (to COMPLETE) and
// at its removal time (dropped). For a recurring series its current
// occurrence travels through them; the series itself only enters the
// remove queue.
//
// Each queue holds one reference on every reservation queued on it. The
// actions take "Update Queues" for write; the start queue asks for a
// negotiator cycle after it has released it.
#ifndef CM_RESERVATIONQUEUES_H
#define CM_RESERVATIONQUEUES_H

#include "cm/state/TimedQueues.h"

class ReservationContext;
class cmReservation;
class Reservation;

class ReservationTimedQueue : public NegotiatorTimedQueue {
  public:
    ReservationTimedQueue(Compare cmp, const char *name);
    // 1 queued (a reference taken), 0 when it was there already.
    int enqueueReservation(cmReservation *r);
    // 1 taken off (its reference released), 0 when it was not there.
    int dequeueReservation(cmReservation *r);
    bool holds(cmReservation *r);
    void set_timestamp(Context *) override {}
    const char *queue_name() const { return _name; }

  private:
    const char *_name;
};

class ReservationSetupQueue : public ReservationTimedQueue {
  public:
    ReservationSetupQueue();
    long get_timestamp(Context *c) override;
    int process(Context *c) override;
};

class ReservationStartQueue : public ReservationTimedQueue {
  public:
    ReservationStartQueue();
    long get_timestamp(Context *c) override;
    int process(Context *c) override;
};

class ReservationEndQueue : public ReservationTimedQueue {
  public:
    ReservationEndQueue();
    long get_timestamp(Context *c) override;
    int process(Context *c) override;
};

class ReservationRemoveQueue : public ReservationTimedQueue {
  public:
    ReservationRemoveQueue();
    long get_timestamp(Context *c) override;
    int process(Context *c) override;
    // Stamps the actual end, unbinds the steps and gives the machines back
    // (unless only occurrences of a series are being removed), then queues
    // the reservation until its removal time.
    int enqueueRemoved(cmReservation *r);
};

// The four queues of the negotiator.
struct ReservationQueues {
    ReservationSetupQueue setup;
    ReservationStartQueue start;
    ReservationEndQueue end;
    ReservationRemoveQueue remove;
    // Stops the timers for good (before the records they act on go) and
    // releases what is still queued.
    void stop();
};

// Enters a new (restoring false) or restored reservation into the index by
// id and the queue of its state. True when a restored reservation's mode
// had to be reset.
bool enqueue_reservation(cmReservation *r, bool restoring);
// Drops a reservation whose removal time came from the index by id (a
// series with removed occurrences only forgets them).
void removeReservationFromQueue(Reservation *r);
// What the queues carry for r: r itself when it is one-time, else its
// current occurrence (prepared); null when none is left.
cmReservation *create_first_occurrence(cmReservation *r, bool restoring);
// Prepares the occurrence after the one id names (same: that one again).
void processRecurringReservation(const string &id, bool same);
void setIncludeFirstOccurrence(const string &id, bool include);

// The lists of occurrences of a reservation, changed by a caller that holds
// "Update Queues" under the reservation's own lock too, so that a copy taken
// under either lock is whole (the remove order copies the history-pending
// list under the reservation's lock alone).
// Occurrence n is cancelled: into the cancelled list, and into the
// history-pending one with it when history is set. False, with nothing
// changed, when it was cancelled already.
bool cancelOccurrence(Reservation *r, int n, bool history = true);
// The history-pending list is emptied, then holds only n (none for -1).
void resetHistoryPending(Reservation *r, int n = -1);

// The schedd's copy of the reservation: the whole reservation (124) and the
// remove order (125), queued for r's schedd (cm/reservations/
// ReservationUpdates.h).
void sendReservationData(cmReservation *r);
void sendReservationRemoveOrder(cmReservation *r);

#endif
