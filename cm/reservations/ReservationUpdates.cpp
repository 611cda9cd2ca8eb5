/*
 * Builds the two orders that tell a schedd about a reservation, one carrying the whole object and
 * one asking for its removal, and puts them on the queue of that schedd's machine. What an order
 * sends is copied when it is constructed, because it may go out, or go out again, after the
 * reservation has changed. do_command writes the record and reads the schedd's answer into _ack;
 * reInit then passes that answer to ScheddOrderRetry::decide, which settles what becomes of the
 * order.
 */
#include "cm/reservations/ReservationUpdates.h"

#include "cm/outbound/ScheddOrderRetry.h"
#include "cm/reservations/ReservationQueues.h"
#include "cm/state/cmReservation.h"
#include "cm/state/cmMachine.h"
#include "coremz/model/Machine.h"
#include "coremz/model/Reservation.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/ContextHold.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"

namespace {

// Takes over tx on both paths: it is queued, or freed when the host cannot be used. Returns 1 once
// the order is queued, which says nothing about its delivery, and 0 otherwise.
int queue_on_schedd(const string &host, OutboundTransAction *tx, const char *what,
                    const string &id) {
    RefHolder<Machine> m =
        RefHolder<Machine>::adopt(host.empty() ? nullptr : Machine::get_machine(host.data()), what);
    // One test covers three cases: an empty host, a host with no machine, and a machine that is
    // not a cmMachine all give null here.
    cmMachine *schedd = dynamic_cast<cmMachine *>(m.get());
    if (schedd == nullptr) {
        dprintfx(D_ALWAYS, "RES: %s for reservation %s: schedd host \"%s\" has no machine.\n", what,
                 id.data(), host.data());
        m.release();
        // The order is not sent: the reference taken and given back here
        // frees it.
        RefHolder<OutboundTransAction> dropped(tx, what);
        return 0;
    }
    schedd->queueSchedd(tx);
    return 1;
}

}  // namespace

// Gives a private copy, with one reference in the holder, that can be encoded later without
// locking the live reservation. A series' current occurrence is copied as an object of its own, so
// the copy does not share it with the original.
RefHolder<Reservation> copyReservationToSend(Reservation *r) {
    static const char *sig = "copyReservationToSend";
    RefHolder<Reservation> copy(new Reservation, sig);
    RefHolder<Reservation> occ;
    {
        ContextHold read(r, ContextHold::READ);
        copy->setData(r);
        // The reference is taken while the series is still locked, so the occurrence stays alive
        // after the lock is given up. The test against r keeps a reservation that is its own first
        // occurrence from being copied a second time and attached to its copy.
        if (Reservation *o = r->firstOccurrence(); o != nullptr && o != r)
            occ = RefHolder<Reservation>(o, sig);
    }
    // One record at a time: the occurrence's lock is taken once the
    // series' is given up (a timer's thread has no process-wide control).
    if (occ) {
        RefHolder<Reservation> o(new Reservation, sig);
        {
            ContextHold read(occ.get(), ContextHold::READ);
            o->setData(occ.get());
        }
        copy->setFirstOccurrence(o.get());
    }
    return copy;
}

// ---------------------------------------------------------------- 124

ChangeReservationOutboundTransaction::ChangeReservationOutboundTransaction(Reservation *r)
    : OutboundTransAction(MZ_CMD_CHANGE_RESERVATION, MZ_SOCKET_STREAM) {
    setRouteLevels(3, 2);
    // detach passes the holder's reference to the member; the destructor gives it back under the
    // same label.
    if (r != nullptr) _reservation = copyReservationToSend(r).detach();
}

ChangeReservationOutboundTransaction::~ChangeReservationOutboundTransaction() {
    if (_reservation) _reservation->rel_ref("copyReservationToSend");
}

// Each step runs only if the one before succeeded, and _result carries that on, so a failure from
// before this call also keeps the object from being sent.
void ChangeReservationOutboundTransaction::do_command() {
    // -1 means that no answer was read. Without the reset, a resend that broke off early would
    // hand reInit the answer of the previous attempt.
    _ack = -1;
    if (_reservation == nullptr) {
        _result = 0;
        return;
    }
    dprintfx(D_RESERVATION,
             "RES: ChangeReservationOutboundTransaction::do_command: send the entire object of "
             "reservation %s, as it was queued, to Schedd.\n",
             _reservation->id.data());
    if (!(_result = _result && Element::route_encode(*_stream, _reservation))) {
        dprintfx(D_ALWAYS,
                 "RES: ChangeReservationOutboundTransaction::do_command failed to send the "
                 "Reservation object to Schedd.\n");
    } else if (!(_result = _stream->endofrecord(TRUE) ? 1 : 0)) {
        dprintfx(D_ALWAYS,
                 "RES: ChangeReservationOutboundTransaction::do_command: Error routing data.\n");
    } else if (!(_result = ScheddOrderRetry::readAck(_stream, _ack)) || _ack != 0) {
        dprintfx(D_ALWAYS,
                 "RES: ChangeReservationOutboundTransaction::do_command: Error receiving ack "
                 "from Schedd. ack=%d.\n",
                 _ack);
        // A refusal that was read properly leaves _result at 1, so it is cleared here, while _ack
        // keeps the schedd's code for reInit.
        _result = 0;
    }
}

// This order keeps no count of refusals and passes a constant false where the remove order passes
// its limit test.
int ChangeReservationOutboundTransaction::reInit(int retryCount) {
    _retry_count = retryCount;
    // A copy the schedd could not store is sent again as it was queued, in
    // its place on the queue: a later change follows it in an order of its
    // own.
    return ScheddOrderRetry::decide(this, ScheddOrderRetry::destination(this), false, _ack,
                                    "ChangeReservation",
                                    _reservation ? _reservation->id : string());
}

// ---------------------------------------------------------------- 125

RemoveReservationOutboundTransaction::RemoveReservationOutboundTransaction(Reservation *r)
    : OutboundTransAction(MZ_CMD_REMOVE_RESERVATION, MZ_SOCKET_STREAM), _reservation(r) {
    setRouteLevels(3, 2);
    if (_reservation == nullptr) return;
    // The order keeps the reservation alive until its destructor, but do_command sends only the
    // values copied below, so it needs no lock on the reservation.
    _reservation->get_ref("RemoveReservationOutboundTransaction");
    ContextHold read(_reservation, ContextHold::READ);
    _id = _reservation->id;
    // The end time goes out as an int, taken from the low 32 bits: 1900000000 is below 2147483647
    // and passes unchanged.
    _actual_end = static_cast<int>(_reservation->actual_end_time & 0xffffffff);
    _type = _reservation->reservation_type == Reservation::RECURRING ? 1 : 0;
    for (int i = 0; i < _reservation->history_pending_occurrences.size(); i++)
        _pending.insert(_reservation->history_pending_occurrences[i]);
}

RemoveReservationOutboundTransaction::~RemoveReservationOutboundTransaction() {
    if (_reservation) _reservation->rel_ref("RemoveReservationOutboundTransaction");
}

// The record is id, actual end, type and pending occurrences, in that order, and the schedd has to
// read it in the same order. The answer can be read only after the end of record has been sent.
void RemoveReservationOutboundTransaction::do_command() {
    static const char *who = "RemoveReservationOutboundTransaction::do_command";
    _ack = -1;
    dprintfx(D_RESERVATION, "RES: %s: send reservation_id %s to Schedd.\n", who, _id.data());
    // Local copies are routed, so these members stay as they were queued for a further attempt.
    string id = _id;
    int end = _actual_end, type = _type;
    if (!(_result = _result && _stream->route(id))) {
        dprintfx(D_ALWAYS, "RES: %s: failed to send the reservation_id to Schedd.\n", who);
    } else if (!(_result = _stream->route(end))) {
        dprintfx(D_ALWAYS, "RES: %s: failed to send the actual end time to Schedd.\n", who);
    } else if (!(_result = _stream->route(type))) {
        dprintfx(D_ALWAYS, "RES: %s: failed to send the reservation type to Schedd.\n", who);
    } else if (!(_result = _pending.route(*_stream))) {
        dprintfx(D_ALWAYS,
                 "RES: %s: failed to send the reservation HistoryPendingOccurrences to Schedd.\n",
                 who);
    } else if (!(_result = _stream->endofrecord(TRUE) ? 1 : 0)) {
        dprintfx(D_ALWAYS, "RES: %s: Error routing endofrecord.\n", who);
    } else if (!(_result = ScheddOrderRetry::readAck(_stream, _ack))) {
        dprintfx(D_ALWAYS, "RES: %s: Error receiving ack from Schedd.\n", who);
    } else if (_ack != 0) {
        dprintfx(D_ALWAYS, "RES: %s: The schedd answered %d for reservation %s.\n", who, _ack,
                 _id.data());
        // Only an answer other than 0 counts as a refusal; a broken connection or an unread answer
        // does not. The count runs on over the attempts, since do_command does not reset it.
        _refusals++;
        _result = 0;
    }
}

int RemoveReservationOutboundTransaction::reInit(int retryCount) {
    _retry_count = retryCount;
    // The limit itself is still allowed: the test turns true with the first refusal beyond
    // REMOVE_RESEND_LIMIT.
    return ScheddOrderRetry::decide(this, ScheddOrderRetry::destination(this),
                                    _refusals > REMOVE_RESEND_LIMIT, _ack, "RemoveReservation",
                                    _id);
}

// ---------------------------------------------------------------- queuing

int queueReservationData(Reservation *r) {
    if (r == nullptr) return 0;
    // The copy is made during this call, so a change made to r afterwards needs another order.
    return queue_on_schedd(r->schedd_host, new ChangeReservationOutboundTransaction(r),
                           "ChangeReservation", r->id);
}

int queueReservationRemoveOrder(Reservation *r, const string &schedd_host) {
    if (r == nullptr) return 0;
    // A host given by the caller comes before the reservation's own: with "" and a schedd_host of
    // "s0" the order goes to s0.
    return queue_on_schedd(schedd_host.empty() ? r->schedd_host : schedd_host,
                           new RemoveReservationOutboundTransaction(r), "RemoveReservation", r->id);
}

// The result is dropped here and in the function below, so an order that could not be queued shows
// only in the log.
void sendReservationData(cmReservation *r) { queueReservationData(r); }

void sendReservationRemoveOrder(cmReservation *r) { queueReservationRemoveOrder(r); }
