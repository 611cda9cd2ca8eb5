/*
 * Runs the negotiator's side of a reservation synchronisation with a schedd, both for the schedd's
 * own request and as the exchange hung on the outbound order. Both ways end in syncReservations,
 * with the places that reservationSyncPlaces collects from the daemon. The inbound handler adds a
 * check of the sender before it and an acknowledgement after it.
 */
#include "cm/daemon/ReservationSyncCommand.h"

#include "cm/daemon/cm.h"
#include "cm/outbound/ScheddResendOrders.h"
#include "cm/reservations/ReservationSync.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmMachine.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"

ReservationSyncPlaces reservationSyncPlaces(cm *n) {
    return ReservationSyncPlaces{{n->global_reservation_path, n->active_reservation_path,
                                  n->update_queues_lock, n->reservation_queues},
                                 &n->serverpath.lock};
}

void setUpReservationSync() {
    SendAllReservationsOutboundTransaction::exchange = [](MzStream &s, const string &host) {
        cm *n = cm::thecm;
        if (n == nullptr) return 0;
        return syncReservations(s, host, reservationSyncPlaces(n));
    };
}

ReservationSyncInboundTransaction::~ReservationSyncInboundTransaction() {}

void ReservationSyncInboundTransaction::do_command() {
    MzStream *s = stream();
    cm *n = cm::thecm;
    // The cast gives null for a missing peer as well as for a machine object of another type, so
    // one test covers both.
    cmMachine *m = dynamic_cast<cmMachine *>(peerMachine());
    if (s == nullptr || n == nullptr || m == nullptr) {
        setResultFlag(0);
        return;
    }
    const string host = m->name();
    const char *why = nullptr;
    if (!n->machineIsConfigured(host))
        why = "the machine is not configured";
    else if (m->schedd_runs_here == 0)
        why = "no schedd runs on the sending machine";
    if (why != nullptr) {
        dprintfx(D_ALWAYS | D_SECURITY,
                 "RES_SYNC: ReservationSync from %s (user %s) refused: %s.\n", host.data(),
                 s->isAuthenticated() ? s->userName().data() : "(unauthenticated)", why);
        setResultFlag(0);
        return;
    }
    if (!syncReservations(*s, host, reservationSyncPlaces(n))) {
        setResultFlag(0);
        return;
    }
    dprintfx(D_RESERVATION, "RES_SYNC: Sending endofrecord.\n");
    // The record is closed and sent at once, because the schedd's acknowledgement is awaited next
    // and the answer must not linger in the buffer.
    if (!s->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error sending endofrecord to schedd on %s.\n", host.data());
        setResultFlag(0);
        return;
    }
    s->decode();
    dprintfx(D_RESERVATION, "RES_SYNC: Receiving acknowldegement from schedd.\n");
    int ack = -1;
    // Moving to the start of the next record has to come before decoding from it. Receiving the
    // integer is what counts as success; its value plays no part in the result.
    if (!s->skiprecord() || !s->route(ack)) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error Receiving acknowldegement from schedd on %s.\n",
                 host.data());
        setResultFlag(0);
        return;
    }
    s->skiprecord();
    setResultFlag(1);
}
