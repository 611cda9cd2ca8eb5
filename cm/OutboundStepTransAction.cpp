/*
 * Ties an outbound order to its step, which is told whenever the order enters or leaves a queue,
 * and writes the machine-down order to the stream.
 */
#include "cm/cmJob.h"
#include "cm/cmStep.h"
#include "cm/cmMachine.h"
#include "cm/OutboundStepTransAction.h"

#include "cm/cmStep.h"
#include "coremz/wire/MzStream.h"

OutboundStepTransAction::OutboundStepTransAction(int code, SocketType type, cmStep *step)
    : OutboundTransAction(code, type), _step(step) {
    if (_step) _step->get_ref(nullptr);
}

OutboundStepTransAction::~OutboundStepTransAction() {
    if (_step) _step->rel_ref(nullptr);
}

void OutboundStepTransAction::enqueued(MachineQueue *queue) {
    OutboundTransAction::enqueued(queue);
    if (_step) _step->enqueued(this);
}

void OutboundStepTransAction::dequeued() {
    // The step is told first, the reverse of enqueued, so it lets go of the order before the base
    // class does.
    if (_step) _step->dequeued(this);
    OutboundTransAction::dequeued();
}

MachineDownCommand::MachineDownCommand(cmStep *step, const Vector<string> &machines)
    : OutboundStepTransAction(2, MZ_SOCKET_STREAM, step), _machines(0, 5) {
    for (int i = 0; i < machines.size(); i++) _machines.insert(machines[i]);
}

void MachineDownCommand::do_command() {
    string id = _step ? _step->id() : string();
    int count = _machines.size();
    // The count precedes the names: two machines give the id, 2, then both names. The first failed
    // route stops the loop and skips the end of record.
    _result = _stream->route(id) && _stream->route(count);
    for (int i = 0; _result && i < count; i++) {
        string name = _machines[i];
        _result = _stream->route(name);
    }
    if (_result) _result = _stream->endofrecord(TRUE) ? 1 : 0;
}
