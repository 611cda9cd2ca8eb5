/*
 * Tells the step record when its order enters or leaves a machine queue, after the base on entry
 * and before it on leaving, so the two hooks mirror each other. An order without a step skips
 * these calls.
 */
#include "schedd/fanout/OutboundStepTransAction.h"

#include "schedd/records/ScheddStep.h"

OutboundStepTransAction::OutboundStepTransAction(int command, SocketType type, ScheddStep *step,
                                                 Requeue mode)
    : OutboundTransAction(command, type), _step(step), _requeue(mode) {
    if (_step)
        _step->get_stepRef(
            "OutboundStepTransAction::OutboundStepTransAction(int, SocketType, ScheddStep*, "
            "Requeue)");
}

OutboundStepTransAction::~OutboundStepTransAction() {
    if (_step) _step->rel_stepRef("virtual OutboundStepTransAction::~OutboundStepTransAction()");
}

void OutboundStepTransAction::enqueued(MachineQueue *queue) {
    OutboundTransAction::enqueued(queue);
    if (_step) _step->enqueued(this);
}

void OutboundStepTransAction::dequeued() {
    if (_step) _step->dequeued(this);
    OutboundTransAction::dequeued();
}

void OutboundStepTransAction::cancel() { cancel_requeue(); }

int OutboundStepTransAction::reInit(int retryCount) {
    if (_requeue != BOUNDED_REQUEUE) return OutboundTransAction::reInit(retryCount);
    // Counted before the test: a limit of 2 gives 1, 1, then 0, and the default limit of 0 refuses
    // the first retry.
    _step_retry_count++;
    return _step_retry_count <= _step_retry_limit ? 1 : 0;
}
