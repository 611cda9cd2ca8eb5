/*
 * Tells a schedd that a cluster went down and handles repeats of the order. do_command sends the
 * cluster name, the steps and the end of the record, then reads the schedd's answer; each stage
 * runs only while _result is still nonzero, so the first failure skips the rest of the send.
 * reInit passes the _answer left by do_command to the shared retry decision.
 */
#include "cm/outbound/ClusterDownOutboundTx.h"

#include "cm/outbound/ScheddOrderRetry.h"
#include "cm/state/cmMachine.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"

ClusterDownOutboundTx::ClusterDownOutboundTx(const string &cluster,
                                             const std::vector<string> &steps)
    : OutboundTransAction(MZ_CMD_CLUSTER_FAILURE, MZ_SOCKET_STREAM), _cluster(cluster) {
    for (const string &s : steps) _steps.insert(s);
}

void ClusterDownOutboundTx::do_command() {
    static const char *sig = "virtual void ClusterDownOutboundTx::do_command()";
    const char *host = ScheddOrderRetry::peerHost(_stream);
    if (_result) _result = _stream->route(_cluster);
    if (_result) _result = _steps.route(*_stream);
    if (_result) _result = _stream->endofrecord(TRUE) ? 1 : 0;
    if (!_result) {
        dprintfx(D_ALWAYS, "%s: Cannot send ClusterDown command to schedd on %s\n", sig, host);
        return;
    }
    dprintfx(D_FULLDEBUG, "%s: Sent ClusterDown transaction for %s to %s.\n", sig, _cluster.data(),
             host);
    // Drops the answer of an earlier attempt before the new reply is read.
    _answer = -1;
    _result = ScheddOrderRetry::readAck(_stream, _answer);
    if (!_result)
        dprintfx(D_ALWAYS, "%s: Error receiving ClusterDown ack from %s\n", sig, host);
    else
        dprintfx(D_FULLDEBUG, "%s: Received ack=%d from MachineDown for cluster %s\n", sig, _answer,
                 _cluster.data());
}

int ClusterDownOutboundTx::reInit(int retryCount) {
    static const char *sig = "virtual int ClusterDownOutboundTx::reInit(int)";
    _retry_count = retryCount;
    cmMachine *m = ScheddOrderRetry::destination(this);
    // The cap is tested before the shared decision: a count of 5 still goes to decide, while 6
    // logs the failure and returns 0.
    if (retryCount > MAX_RETRIES) {
        dprintfx(D_ALWAYS,
                 "%s: Could not send the ClusterDown order for cluster %s to schedd on %s.\n", sig,
                 _cluster.data(), m ? m->name().data() : "an unknown machine");
        return 0;
    }
    return ScheddOrderRetry::decide(this, m, false, _answer, "ClusterFailure",
                                    string("cluster ") + _cluster);
}
