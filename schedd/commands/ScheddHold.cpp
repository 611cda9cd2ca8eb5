/*
 * Asks the central manager to hold a step or a job and sees the exchange through.
 * ScheddHoldRequests fills a block, wraps it in a transaction that owns it from then on, and puts
 * that on the negotiator queue. When the transaction runs, it sends the block and waits for an
 * acknowledgement; reInit then decides whether a failed exchange is tried again.
 */
#include "schedd/commands/ScheddHold.h"

#include <ctime>

#include "coremz/net/AllCommands.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"
#include "coremz/frame/MzNetProcess.h"
#include "schedd/records/ScheddStep.h"

ScheddHoldOutboundTransaction::ScheddHoldOutboundTransaction(MzHoldParms *parms)
    : OutboundTransAction(MZ_CMD_HOLD, MZ_SOCKET_STREAM), _parms(parms) {}

ScheddHoldOutboundTransaction::~ScheddHoldOutboundTransaction() { delete _parms; }

// Serves the log lines here; a null block, or one that names nothing, yields an empty string.
string ScheddHoldOutboundTransaction::heldName() const {
    if (!_parms) return string();
    if (_parms->steps.size() > 0) return _parms->steps[0];
    if (_parms->jobs.size() > 0) return _parms->jobs[0];
    return string();
}

void ScheddHoldOutboundTransaction::do_command() {
    MzStream &s = *_stream;
    string name = heldName();
    // A null block takes the same path as a failed send.
    _result = _parms && _parms->route(s);
    if (!_result) {
        dprintfx(D_ALWAYS, "SCHEDD_HOLD: Cannot send hold parameters to CM for step %s.\n",
                 name.data());
        return;
    }
    _result = s.endofrecord(1);
    if (!_result) {
        dprintfx(D_ALWAYS, "SCHEDD_HOLD: Error sending endofrecord for step %s.\n", name.data());
        return;
    }
    // The stream is turned round for the reply and set back to encoding whether or not the reply
    // could be read.
    s.decode();
    int ack = -1;
    _result = s.skiprecord() && s.route(ack);
    s.encode();
    if (!_result)
        dprintfx(D_ALWAYS,
                 "SCHEDD_HOLD: Cannot receive acknowledgement for step %s from central manager. "
                 "Will retry.\n",
                 name.data());
}

// The transaction's own counter decides, not the argument: calls one to five return 1, and the
// sixth returns 0 and logs 6, the first attempt plus five retries.
int ScheddHoldOutboundTransaction::reInit(int retryCount) {
    _retry_count = retryCount;
    _hold_retry_count++;
    if (_hold_retry_count <= HOLD_RETRY_LIMIT) return 1;
    dprintfx(D_ALWAYS,
             "SCHEDD_HOLD: Step %s tried to send to central manager %d times. Giving up.\n",
             heldName().data(), _hold_retry_count);
    return 0;
}

void ScheddHoldRequests::sendHoldCmd(ScheddStep *record, int holdType) {
    if (!record) return;
    // The schedd's own requests travel as command type 2; the requester is
    // the connection's identity, the name is only informative.
    MzHoldParms *parms = new MzHoldParms(2);
    parms->hold_type = holdType;
    parms->user_name = _user_name;
    parms->steps.insert(record->stepId());
    ScheddHoldOutboundTransaction *tx = new ScheddHoldOutboundTransaction(parms);
    static const char *sig = "void QdDaemon::sendHoldCmd(ScheddStep*, int)";
    dprintfx(D_SCHEDD, "sendHoldCmd: Step %s: %s hold requested of the central manager.\n",
             record->stepId().data(), holdType == MZ_HOLD_SYSTEM ? "system" : "user");
    // This reference keeps the transaction valid until the function returns, whatever the queue
    // does with it.
    RefHolder<ScheddHoldOutboundTransaction> hold(tx, sig);
    _process.queueNegotiator(tx);
}

// The id goes into the jobs list and the steps list stays empty, so a single request covers the
// job.
void ScheddHoldRequests::holdJob(const string &jobId, int holdType) {
    static const char *hsig = "void QdDaemon::holdJob(const string&, int)";
    // The schedd's own request: command type 2; the central manager takes
    // the requester from the connection's identity.
    MzHoldParms *parms = new MzHoldParms(2);
    parms->hold_type = holdType;
    parms->user_name = _user_name;
    parms->jobs.insert(jobId);
    ScheddHoldOutboundTransaction *tx = new ScheddHoldOutboundTransaction(parms);
    dprintfx(D_SCHEDD, "holdJob: Job %s: hold of type %d requested of the central manager.\n",
             jobId.data(), holdType);
    RefHolder<ScheddHoldOutboundTransaction> hold(tx, hsig);
    _process.queueNegotiator(tx);
}
