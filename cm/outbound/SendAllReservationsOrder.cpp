// The reservations' synchronisation order to a reset schedd (131): by the
// schedd's protocol version, the exchange itself or the empty request that
// a schedd below 133 answers with one int before it starts its own
// synchronisation (132).
#include "cm/outbound/ScheddResendOrders.h"
#include "cm/outbound/ScheddOrderRetry.h"
#include "cm/state/cmMachine.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"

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
        if (!(_result = _result && s.endofrecord(TRUE))) {
            dprintfx(D_ALWAYS, "RES:%s: Failed to send transaction to %s\n", who, host.data());
            return;
        }
        int ack = -1;
        s.decode();
        if (!(_result = s.route(ack) && s.skiprecord())) {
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
    if (!exchange) {
        dprintfx(D_ALWAYS, "RES:%s: No reservation synchronisation is set up.\n", who);
        _result = 0;
        return;
    }
    s.decode();
    if (!(_result = exchange(s, host))) return;
    if (!(_result = s.endofrecord(TRUE)))
        dprintfx(D_ALWAYS, "RES_SYNC: Error sending endofrecord to schedd on %s.\n", host.data());
}
