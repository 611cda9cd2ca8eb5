// The reservations' synchronisation order to a reset schedd (131): by the
// schedd's protocol version, the exchange itself or the empty request that
// a schedd below 133 answers with one int before it starts its own
// synchronisation (132).
#include "cm/outbound/ScheddResendOrders.h"
#include "cm/outbound/ScheddOrderRetry.h"
#include "cm/state/cmMachine.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"

// Sends a schedd the empty reservation request and then, on the same connection, either reads a
// one-int answer or hands the stream to the exchange callback. do_command leaves its outcome in
// _result and _delivered, and reInit uses _delivered to choose between another attempt and giving
// up. The callback is static and shared by all these orders, so it has to be set before the first
// one reaches a schedd of version 133 or later; without it that order fails.
SendAllReservationsOutboundTransaction::Exchange SendAllReservationsOutboundTransaction::exchange;

void SendAllReservationsOutboundTransaction::do_command() {
    static const char *who = "SendAllReservationsOutboundTransaction::do_command";
    MzStream &s = *_stream;
    cmMachine *schedd = ScheddOrderRetry::destination(this);
    const string host = schedd ? schedd->name() : string(ScheddOrderRetry::peerHost(&s));
    const int version = s.remoteVersion();
    if (version < 133) {
        dprintfx(D_RESERVATION,
                 "RES:%s: The Schedd version is %d. The Schedd on %s will use the "
                 "ReservationSync transaction to synchronize reservation data.\n",
                 who, version, host.data());
        // The && keeps an earlier failure: once _result is 0, nothing more is written.
        if (!(_result = _result && s.endofrecord(TRUE))) {
            dprintfx(D_ALWAYS, "RES:%s: Failed to send transaction to %s\n", who, host.data());
            return;
        }
        int ack = -1;
        s.decode();
        // The first skiprecord moves to the reply record, the second drops what follows the int. A
        // failure here leaves _delivered false, so reInit may still repeat the order.
        if (!(_result = s.skiprecord() && s.route(ack) && s.skiprecord())) {
            dprintfx(D_ALWAYS, "RES:%s: Failed to receive acknowledgement from %s\n", who,
                     host.data());
        }
        s.encode();
        return;
    }
    dprintfx(D_RESERVATION, "RES:%s: Synchronize reservations with schedd on %s.\n", who,
             host.data());
    if (!(_result = _result && s.endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, "RES:%s: Failed to send transaction to %s\n", who, host.data());
        return;
    }
    // Set before the steps that can still fail, so that a missing callback, an unreadable list or
    // a failed exchange is not retried.
    _delivered = true;
    if (!exchange) {
        dprintfx(D_ALWAYS, "RES:%s: No reservation synchronisation is set up.\n", who);
        _result = 0;
        return;
    }
    s.decode();
    if (!s.skiprecord()) {
        dprintfx(D_ALWAYS, "RES_SYNC: Error receiving reservations from schedd on %s.\n",
                 host.data());
        _result = 0;
        return;
    }
    if (!(_result = exchange(s, host))) return;
    if (!(_result = s.endofrecord(TRUE)))
        dprintfx(D_ALWAYS, "RES_SYNC: Error sending endofrecord to schedd on %s.\n", host.data());
}

int SendAllReservationsOutboundTransaction::reInit(int retryCount) {
    _retry_count = retryCount;
    // Counts 0, 1 and 2 go on to the retry decision for an undelivered order; count 3 ends it and
    // is logged as attempt 4.
    if (_delivered || retryCount >= RETRY_LIMIT) {
        // The stream of a connection that failed names no peer: the order's
        // destination does.
        cmMachine *schedd = ScheddOrderRetry::destination(this);
        const string host = schedd ? schedd->name() : string(ScheddOrderRetry::peerHost(_stream));
        dprintfx(D_ALWAYS,
                 "RES: SendAllReservations to the schedd on %s failed (attempt %d); it is given "
                 "up until the schedd's next reset.\n",
                 host.data(), retryCount + 1);
        return 0;
    }
    return ScheddOrderRetry::decide(this, ScheddOrderRetry::destination(this), false, 0,
                                    "SendAllReservations", string());
}
