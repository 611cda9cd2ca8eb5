/*
 * Asks a schedd to cancel a job by its id, with a bounded number of repeats. do_command clears
 * _result unless the schedd answers 1, and reInit counts its calls in _retries, which belongs to
 * this one order.
 */
#include "cm/outbound/RemoveDuplicateRemoteJobOutboundTransaction.h"

#include "cm/outbound/ScheddOrderRetry.h"
#include "cm/state/cmMachine.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"

RemoveDuplicateRemoteJobOutboundTransaction::RemoveDuplicateRemoteJobOutboundTransaction(
    const string &job)
    : OutboundTransAction(MZ_CMD_REMOVE_DUPLICATE_REMOTE_JOB, MZ_SOCKET_STREAM), _job(job) {}

void RemoveDuplicateRemoteJobOutboundTransaction::do_command() {
    static const char *sig =
        "virtual void RemoveDuplicateRemoteJobOutboundTransaction::do_command()";
    const char *host = ScheddOrderRetry::peerHost(_stream);
    if (!_result || !_stream->route(_job) || !_stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Cannot send data to schedd on %s\n", sig, host);
        _result = 0;
        return;
    }
    // Starting from -1, an ack that was never filled in fails the test below just as a refusal of
    // 0 does.
    int ack = -1;
    if (!ScheddOrderRetry::readAck(_stream, ack))
        dprintfx(D_ALWAYS, "%s: Error receiving ack from %s\n", sig, host);
    if (ack != 1) _result = 0;
}

int RemoveDuplicateRemoteJobOutboundTransaction::reInit(int) {
    static const char *sig = "virtual int RemoveDuplicateRemoteJobOutboundTransaction::reInit(int)";
    // Counted before the test: calls one to five return 1 and the sixth returns 0. The schedd's up
    // mark plays no part.
    if (++_retries <= RETRY_LIMIT) return 1;
    cmMachine *m = ScheddOrderRetry::destination(this);
    dprintfx(D_ALWAYS, "%s: Could not send cancel order for job %s to schedd on %s.\n", sig,
             _job.data(), m ? m->name().data() : "an unknown machine");
    return 0;
}
