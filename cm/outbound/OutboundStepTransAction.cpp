/*
 * Ties an order to the step it concerns and, on that base, delivers a list of machine names to a
 * schedd. The base holds the step by reference and passes queue entry and exit on to it.
 * do_command leaves its outcome in _result and _ack, and reInit hands _ack on to the shared retry
 * decision.
 */
#include "cm/state/cmJob.h"
#include "cm/state/cmStep.h"
#include "cm/state/cmMachine.h"
#include "cm/outbound/OutboundStepTransAction.h"

#include "cm/outbound/ScheddOrderRetry.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"

OutboundStepTransAction::OutboundStepTransAction(int code, SocketType type, cmStep *step)
    : OutboundTransAction(code, type), _step(step) {
    if (_step) _step->get_ref(nullptr);
}

OutboundStepTransAction::~OutboundStepTransAction() {
    if (_step) _step->rel_ref(nullptr);
}

// The base class handles the queue first and the step is told second; dequeued() runs the two in
// reverse, so the step's notice is nested inside the base class's own.
void OutboundStepTransAction::enqueued(MachineQueue *queue) {
    OutboundTransAction::enqueued(queue);
    if (_step) _step->enqueued(this);
}

void OutboundStepTransAction::dequeued() {
    if (_step) _step->dequeued(this);
    OutboundTransAction::dequeued();
}

MachineDownCommand::MachineDownCommand(cmStep *step, const Vector<string> &machines)
    : OutboundStepTransAction(MZ_CMD_MACHINE_FAILURE, MZ_SOCKET_STREAM, step), _machines(0, 5) {
    // A null step is accepted; the id then stays empty.
    if (step) _step_id = step->id();
    for (int i = 0; i < machines.size(); i++) _machines.insert(machines[i]);
}

void MachineDownCommand::do_command() {
    const char *host = ScheddOrderRetry::peerHost(_stream);
    // The same order can be sent more than once, so an answer from an earlier attempt must not
    // reach reInit().
    _ack = -1;
    dprintfx(D_FULLDEBUG, "Sent MachineDown transaction for %s\n", _step_id.data());
    // Each element is made for the route and freed right after it, whether
    // or not the route went through.
    Element *id = Element::allocate_string(_step_id);
    // Once _result is 0 the remaining routes are skipped, yet both elements are still made and
    // freed.
    if (_result) _result = Element::route_encode(*_stream, id);
    id->deallocate();
    Element *names = Element::allocate_array(MZ_StringElement, &_machines);
    if (_result) _result = names != nullptr && Element::route_encode(*_stream, names);
    if (names) names->deallocate();
    if (_result) _result = _stream->endofrecord(TRUE) ? 1 : 0;
    if (!_result) {
        dprintfx(D_ALWAYS, "Cannot send MachineDown command to schedd on %s\n", host);
        return;
    }
    if (!ScheddOrderRetry::readAck(_stream, _ack)) {
        dprintfx(D_ALWAYS, "Error receiving MachineDown ack from %s\n", host);
        _result = 0;
        return;
    }
    dprintfx(D_FULLDEBUG, "Received ack=%d from MachineDown for %s\n", _ack, _step_id.data());
}

int MachineDownCommand::reInit(int retryCount) {
    _retry_count = retryCount;
    cmMachine *schedd =
        ScheddOrderRetry::destination(this, _step ? _step->_schedd_machine : nullptr);
    return ScheddOrderRetry::decide(this, schedd, false, _ack, "MachineDown", _step_id);
}
