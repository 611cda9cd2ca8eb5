/*
 * Sends a step id and a reason text to a schedd and turns its integer answer into the order's
 * result.
 */
#include "cm/outbound/PreemptJobOutboundTransaction.h"

#include "coremz/model/Machine.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"

void PreemptJobOutboundTransaction::do_command() {
    Machine *m = _stream->peerMachine();
    const char *host = m ? m->name().data() : "";
    string id = step_id;
    string text = reason;
    _result = _stream->route(id) && _stream->route(text) && _stream->endofrecord(TRUE);
    if (!_result) {
        dprintfx(D_ALWAYS, "Cannot send Preempt command data to schedd on %s\n", host);
        return;
    }
    // From here on the stream is returned to encoding whatever the answer; a failed send has
    // already left while still encoding.
    _stream->decode();
    int answer = -1;
    if (!_stream->skiprecord() || !_stream->route(answer)) {
        dprintfx(D_ALWAYS, "Error receiving Preempt command ack from %s\n", host);
        _result = 0;
    } else if (answer != 1) {
        _result = 0;
    }
    _stream->encode();
}
