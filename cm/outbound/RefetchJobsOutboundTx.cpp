/*
 * Sends a schedd an optional list of names, reads its answer and decides after a failure whether
 * to try again.
 */
#include "cm/outbound/RefetchJobsOutboundTx.h"

#include "cm/outbound/ScheddOrderRetry.h"
#include "cm/state/cmMachine.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"

void RefetchJobsOutboundTx::do_command() {
    int flag = _names.size() > 0 ? 1 : 0;
    if (_result) _result = _stream->route(flag);
    if (_result && flag) _result = _names.route(*_stream);
    if (_result) _result = _stream->endofrecord(TRUE) ? 1 : 0;
    if (!_result) return;
    int ack = -1;
    _stream->decode();
    _result = _stream->skiprecord() && _stream->route(ack);
    // A positive answer, say 1, needs a second skiprecord(), whose failure fails the order; with 0
    // the exchange ends at the integer.
    if (_result && ack > 0) _result = _stream->skiprecord();
    _stream->encode();
}

int RefetchJobsOutboundTx::reInit(int retryCount) {
    static const char *sig =
        "virtual OutboundTransAction::_reinit_rc RefetchJobsOutboundTx::reInit(int)";
    _retry_count = retryCount;
    cmMachine *m = ScheddOrderRetry::destination(this);
    const char *host = m ? m->name().data() : "";
    dprintfx(D_ALWAYS, "%s: Failed to send transaction to schedd on %s.\n", sig, host);
    // Returning 1 asks for another attempt. retryCount sets no limit here; the schedd's up mark
    // alone decides.
    if (ScheddOrderRetry::scheddMarkedUp(m, sig)) return 1;
    dprintfx(D_ALWAYS, "%s: Schedd on %s is down. transaction will not be retried.\n", sig, host);
    return 0;
}
