/*
 * Sends one order about a step to a machine's startd and tells QdDaemon when it cannot be
 * delivered. do_command() writes the step id and dispatch time, turns the stream round and reads
 * one integer. A failure on either leg leaves _result at 0; reInit() then reports the machine
 * through report_failure() and returns 0, so the order is not sent again.
 */
#include "schedd/ScheddJobCmd.h"

#include "coremz/net/AllCommands.h"
#include "coremz/wire/MzStream.h"
#include "coremz/runtime/debug.h"
#include "schedd/QdDaemon.h"

namespace {

// Names five codes itself for the log lines and leaves the others to transaction_name(): 55 prints
// as VerifyStep.
const char *command_text(int code) {
    switch (code) {
        case 17:
            return "RmStartdFiles";
        case 53:
            return "RemoveStep";
        case 55:
            return "VerifyStep";
        case 56:
            return "VacateStep";
        case 89:
            return "CompleteJob";
        default:
            return transaction_name(code);
    }
}

}  // namespace

StartdJobCmdOutboundTransaction::StartdJobCmdOutboundTransaction(int command, const string &stepId,
                                                                 int64_t dispatchTime,
                                                                 const string &machine)
    : OutboundTransAction(command, MZ_SOCKET_STREAM),
      _step_id(stepId),
      _dispatch_time(dispatchTime),
      _machine(machine) {}

StartdJobCmdOutboundTransaction::~StartdJobCmdOutboundTransaction() {}

void StartdJobCmdOutboundTransaction::do_command() {
    // route() writes or reads its argument according to the stream's direction, so it gets copies
    // and not the members.
    string id = _step_id;
    int64_t when = _dispatch_time;
    if (!_stream->route(id) || !_stream->route(when) || !_stream->endofrecord(1)) {
        dprintfx(D_ALWAYS, "%s: Cannot send %s for step %s to the startd on %s.\n", __func__,
                 command_text(command()), _step_id.data(), _machine.data());
        _result = 0;
        return;
    }
    _stream->decode();
    int answer = -1;
    if (!_stream->skiprecord() || !_stream->route(answer)) {
        dprintfx(D_ALWAYS, "%s: No answer from the startd on %s to %s for step %s.\n", __func__,
                 _machine.data(), command_text(command()), _step_id.data());
        _result = 0;
        return;
    }
    // No skip after the answer: the next transaction of the batch starts
    // its own reply with one.
    dprintfx(D_SCHEDD, "%s: %s for step %s delivered to the startd on %s (answer %d).\n", __func__,
             command_text(command()), _step_id.data(), _machine.data(), answer);
    // Receiving an integer is what counts as delivery; its value is only logged.
    _result = 1;
}

void StartdJobCmdOutboundTransaction::report_failure() {
    // The flag is set before the daemon is called, so a second reInit() reports nothing.
    if (_reported) return;
    _reported = true;
    if (QdDaemon::theQdDaemon)
        QdDaemon::theQdDaemon->jobCommandFailed(_step_id, command(), _dispatch_time, _machine,
                                                UNREACHABLE);
}

int StartdJobCmdOutboundTransaction::reInit(int) {
    report_failure();
    return 0;
}
