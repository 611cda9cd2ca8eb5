/*
 * Sends step orders to a schedd and feeds the outcome into a retry decision. JobFlagsCommand and
 * JobPrioCommand write their body and leave the end of the record, the ack and the error messages
 * to ScheddStepOrder::finish; the resume order does the same work inline, and the modify order
 * reads no ack. _refused separates an ack other than 1 from a failed send, since both leave
 * _result at 0, and ScheddOrderRetry::decide receives it.
 */
#include "cm/outbound/JobFlagsCommand.h"

#include "cm/outbound/ScheddOrderRetry.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzModifyParms.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/ContextHold.h"

// Call it even when the body could not be routed: _result is then 0, the end of the record is
// skipped and the failure is logged here. An ack of 1 leaves _result at 1; an ack of 0 or -1 sets
// _refused and returns 0.
int ScheddStepOrder::finish(const char *label, const char *host) {
    // Reset on each attempt, or an earlier refusal would still be reported after a later send
    // failure.
    _refused = false;
    if (_result) _result = _stream->endofrecord(TRUE) ? 1 : 0;
    if (!_result) {
        dprintfx(D_ALWAYS, "Cannot send %s data to schedd on %s\n", label, host);
        return 0;
    }
    if (!ScheddOrderRetry::readAck(_stream, _ack)) {
        dprintfx(D_ALWAYS, "Error receiving %s ack from %s\n", label, host);
        _result = 0;
        return 0;
    }
    if (_ack != 1) {
        _refused = true;
        _result = 0;
    }
    return _result;
}

int ScheddStepOrder::reInit(int retryCount) {
    _retry_count = retryCount;
    cmMachine *schedd =
        ScheddOrderRetry::destination(this, _step ? _step->_schedd_machine : nullptr);
    return ScheddOrderRetry::decide(this, schedd, _refused, _ack, label(),
                                    _step ? _step->id() : string());
}

void JobFlagsCommand::do_command() {
    const char *host = ScheddOrderRetry::peerHost(_stream);
    _ack = -1;
    string id = _step ? _step->id() : string();
    dprintfx(D_FULLDEBUG, "Sent JOB_FLAGS (%d) for %s\n", command(), id.data());
    if (_result) _result = _stream->route(id);
    if (_result && _step) {
        // The read hold ends with this block, before finish waits for the schedd, so the step is
        // not held while the ack is outstanding.
        const ContextHold hold(_step, ContextHold::READ, _stream);
        int flags = static_cast<int>(static_cast<unsigned>(_step->flags) & FLAGS_SENT);
        dprintfx(D_FULLDEBUG, "Sending _flags value %x for %s to Schedd\n", flags, id.data());
        _result = _stream->route(flags);
        int version = _stream->remoteVersion();
        // The record grows with the peer's version: 159 gets the flags alone, 160 also the
        // accumulated hold time and the user hold start, 161 the system hold start as well. Both
        // ends must agree on this order.
        if (_result && version > 159) {
            int accumulated = i64toi32(_step->user_hold_time);
            int user_start = i64toi32(_step->userHoldStart());
            _result = _stream->route(accumulated) && _stream->route(user_start);
        }
        if (_result && version > 160) {
            int system_start = i64toi32(_step->systemHoldStart());
            _result = _stream->route(system_start);
        }
    }
    finish(label(), host);
}

void JobPrioCommand::do_command() {
    const char *host = ScheddOrderRetry::peerHost(_stream);
    _ack = -1;
    string id = _step ? _step->id() : string();
    dprintfx(D_FULLDEBUG, "Sent JOB_PRIO (%d) for %s\n", command(), id.data());
    if (_result) _result = _stream->route(id);
    if (_result && _step) {
        const ContextHold hold(_step, ContextHold::READ, _stream);
        int prio = _step->user_priority;
        _result = _stream->route(prio);
    }
    finish(label(), host);
}

ResumeJobOutboundTransaction::ResumeJobOutboundTransaction(const string &step_id)
    : OutboundTransAction(MZ_CMD_JOB_RESUME, MZ_SOCKET_STREAM), _step_id(step_id) {
    setRouteLevels(3, 2);
}

void ResumeJobOutboundTransaction::do_command() {
    const char *host = ScheddOrderRetry::peerHost(_stream);
    _ack = -1;
    _refused = false;
    string id = _step_id;
    if (_result) _result = _stream->route(id) && _stream->endofrecord(TRUE);
    if (!_result) {
        dprintfx(D_ALWAYS, "Cannot send Resume command data to schedd on %s\n", host);
        return;
    }
    if (!ScheddOrderRetry::readAck(_stream, _ack)) {
        dprintfx(D_ALWAYS, "Error receiving Resume command ack from %s\n", host);
        _result = 0;
        return;
    }
    if (_ack != 1) {
        _refused = true;
        _result = 0;
    }
}

int ResumeJobOutboundTransaction::reInit(int retryCount) {
    _retry_count = retryCount;
    return ScheddOrderRetry::decide(this, ScheddOrderRetry::destination(this), _refused, _ack,
                                    "JobResume", _step_id);
}

// Takes ownership of parms, which the destructor deletes, so it must come from new and the caller
// must not free it.
ModifyJobOutboundTransaction::ModifyJobOutboundTransaction(MzModifyParms *parms)
    : OutboundTransAction(MZ_CMD_MODIFY_JOB, MZ_SOCKET_STREAM), _parms(parms) {
    setRouteLevels(3, 2);
}

ModifyJobOutboundTransaction::~ModifyJobOutboundTransaction() { delete _parms; }

void ModifyJobOutboundTransaction::do_command() {
    dprintfx(D_FULLDEBUG,
             "ModifyJobOutboundTransaction::do_command: Sending Modify data to Schedd.\n");
    if (_result) _result = _parms != nullptr && _parms->route(*_stream);
    if (_result) _result = _stream->endofrecord(TRUE) ? 1 : 0;
    if (!_result)
        dprintfx(D_FULLDEBUG, "ModifyJobOutboundTransaction::do_command: Error routing data.\n");
}

int ModifyJobOutboundTransaction::reInit(int retryCount) {
    _retry_count = retryCount;
    // No ack is read for this order, so the refusal and the answer are passed as fixed values.
    return ScheddOrderRetry::decide(this, ScheddOrderRetry::destination(this), false, 0,
                                    "JobModify", string("a step"));
}
