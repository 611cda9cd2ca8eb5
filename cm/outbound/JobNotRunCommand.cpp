/*
 * Carries the news that a step will not run to its schedd and waits for the answer. do_command
 * sends the two copied texts and leaves the outcome in _ack and _refused; reInit hands both to
 * ScheddOrderRetry::decide, which settles whether the order is sent again.
 */
#include "cm/outbound/JobNotRunCommand.h"

#include "cm/outbound/ScheddOrderRetry.h"
#include "cm/state/cmStep.h"
#include "coremz/net/AllCommands.h"
#include "coremz/wire/MzStream.h"
#include "coremz/runtime/debug.h"

JobNotRunCommand::JobNotRunCommand(cmStep *step)
    : OutboundTransAction(MZ_CMD_JOB_NOT_RUN, MZ_SOCKET_STREAM) {
    if (step != nullptr) {
        _step_id = step->id();
        step->getMessages(_messages);
    }
}

JobNotRunCommand::JobNotRunCommand(const string &step_id, const string &messages)
    : OutboundTransAction(MZ_CMD_JOB_NOT_RUN, MZ_SOCKET_STREAM),
      _step_id(step_id),
      _messages(messages) {}

void JobNotRunCommand::do_command() {
    const char *host = ScheddOrderRetry::peerHost(_stream);
    _ack = -1;
    _refused = false;
    dprintfx(D_FULLDEBUG, "Sent JOB_NOTRUN (%d) for %s\n", command(), _step_id.data());
    // route takes its argument by reference and also fills it when the stream decodes, so copies
    // are routed and the members stay as they were for a resend.
    string id = _step_id;
    string text = _messages;
    _result = _stream->route(id) && _stream->route(text) && _stream->endofrecord(TRUE);
    if (!_result) {
        dprintfx(D_ALWAYS, "Cannot send JOB_NOTRUN data to schedd on %s\n", host);
        return;
    }
    if (!ScheddOrderRetry::readAck(_stream, _ack)) {
        dprintfx(D_ALWAYS, "Error receiving JOB_NOTRUN ack from %s\n", host);
        _result = 0;
    } else if (_ack != 1) {
        // Set only after an intact answer: a failed read leaves it false, which is how reInit
        // tells a lost connection from a refusal.
        _refused = true;
        _result = 0;
    }
}

int JobNotRunCommand::reInit(int retryCount) {
    _retry_count = retryCount;
    return ScheddOrderRetry::decide(this, ScheddOrderRetry::destination(this), _refused, _ack,
                                    "JOB_NOTRUN", _step_id);
}
