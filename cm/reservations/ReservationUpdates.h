// The negotiator's orders that keep a schedd's copy of its reservations
// current, on the schedd queue of the machine named by the reservation's
// schedd host (route levels 3 and 2). Wire forms after the command code:
//   124  the whole reservation (a routed Reservation element); end of
//        record; one XDR int answer, the rest of the reply skipped.
//   125  string id (an occurrence's own id for one occurrence); XDR int
//        actual end (low 32 bits of the seconds); XDR int type (1
//        recurring, else 0); the history-pending occurrences (a routed
//        list of ints); end of record; one XDR int answer, the rest
//        skipped.
// The schedd answers 0 once it has recorded the order and -1 when it could
// not (its spool failed, or, for 125, it holds no such reservation). An
// order answered -1 or not delivered is sent again while the schedd is
// marked up; a 125 answered -1 at most REMOVE_RESEND_LIMIT times, since
// the schedd may simply not hold the reservation any more.
//
// Both orders carry the reservation as it was when the order was queued,
// copied by the queuing thread: the queue's thread that sends them holds
// none of the locks under which the reservation changes (see the
// reservation orders in coremz/runtime/LOCKING.md). A change order sends a
// copy of the whole reservation and of its current occurrence; a remove
// order its id, actual end, type and history-pending list (the remove
// queue empties the reservation's list meanwhile).
#ifndef CM_RESERVATIONUPDATES_H
#define CM_RESERVATIONUPDATES_H

#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/string.h"
#include "coremz/wire/Vector.h"

class Reservation;

// A copy of r as it is sent, with a copy of its current occurrence: taken
// under r's lock for read, then the occurrence's, one after the other. The
// caller holds "Update Queues" (for write when it queues an order), under
// which the reservation timers, the commands and the steps' moves change a
// reservation and its current occurrence.
RefHolder<Reservation> copyReservationToSend(Reservation *r);

class ChangeReservationOutboundTransaction : public OutboundTransAction {
  public:
    // Keeps a copy of r (copyReservationToSend), which it sends and its
    // destructor frees; the caller holds "Update Queues".
    explicit ChangeReservationOutboundTransaction(Reservation *r);
    ~ChangeReservationOutboundTransaction() override;
    void do_command() override;
    int reInit(int retryCount) override;
    int ack() const { return _ack; }
    // The copy sent.
    Reservation *reservation() const { return _reservation; }

  private:
    Reservation *_reservation = nullptr;
    int _ack = -1;
};

class RemoveReservationOutboundTransaction : public OutboundTransAction {
  public:
    enum { REMOVE_RESEND_LIMIT = 3 };
    // Takes a reference on r, released by the destructor, and a copy of
    // its id, actual end, type and history-pending list under r's lock for
    // read (the lists of occurrences are written under it too).
    explicit RemoveReservationOutboundTransaction(Reservation *r);
    ~RemoveReservationOutboundTransaction() override;
    void do_command() override;
    int reInit(int retryCount) override;
    int ack() const { return _ack; }
    const string &reservationId() const { return _id; }
    const Vector<int> &historyPending() const { return _pending; }
    int type() const { return _type; }

  private:
    Reservation *_reservation;
    string _id;
    int _actual_end = 0;
    int _type = 0;
    Vector<int> _pending{0, 5};
    int _ack = -1;
    int _refusals = 0;
};

// Queues the order for r on the queue of the schedd of host schedd_host
// (r's own schedd host when empty). 1 queued, 0 when that host has no
// machine.
int queueReservationData(Reservation *r);
int queueReservationRemoveOrder(Reservation *r, const string &schedd_host = string());

#endif
