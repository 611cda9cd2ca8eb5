/*
 * Writes a remove or vacate order, reads its answer, and places new orders into groups bound for
 * one schedd. Writing and reading are separate steps so that JobTerminateGroup can write several
 * orders before reading the first answer; do_command runs the two back to back for a single order.
 */
#include "cm/outbound/JobTerminateCommand.h"

#include <mutex>

#include "cm/outbound/JobTerminateGroup.h"
#include "cm/outbound/ScheddOrderRetry.h"
#include "cm/state/cmMachine.h"
#include "cm/state/StepCountSupport.h"
#include "cm/state/cmStep.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/ContextHold.h"

int JobTerminateCommand::writeOrder(MzStream *stream, bool now) {
    _stream = stream;
    _ack = -1;
    _refused = false;
    const char *host = ScheddOrderRetry::peerHost(_stream);
    string id;
    if (_step) {
        // The step is locked only while its id is copied, not during the network writes. Without a
        // step the id goes out empty.
        const ContextHold hold(_step, ContextHold::READ, _stream);
        id = _step->id();
        dprintfx(D_FULLDEBUG, "Sent %s (%d) for %s by %s\n", label(), command(), id.data(),
                 reason.data());
    }
    string requester = reason;
    int m = mode;
    int ok = _stream->route(id) && _stream->route(requester) && _stream->route(m) &&
             _stream->endofrecord(now ? TRUE : FALSE);
    if (!ok) dprintfx(D_ALWAYS, "Cannot send %s data to schedd on %s\n", label(), host);
    return ok;
}

int JobTerminateCommand::readAnswer() {
    if (!ScheddOrderRetry::readAck(_stream, _ack)) {
        dprintfx(D_ALWAYS, "Error receiving %s ack from %s\n", label(),
                 ScheddOrderRetry::peerHost(_stream));
        return 0;
    }
    // A refusal still returns 1, because an answer was read; callers must check refused() as well.
    _refused = _ack != 1;
    return 1;
}

void JobTerminateCommand::do_command() {
    if (_result) _result = writeOrder(_stream, true) && readAnswer() && !_refused ? 1 : 0;
}

void JobTerminateCommand::queueTo(cmMachine *schedd, JobTerminateCommand *order) {
    if (order == nullptr) return;
    // On its step's list like an order waiting on a queue of its own, before
    // a group can send it.
    order->enqueued(nullptr);
    MachineQueue *q = nullptr;
    if (schedd != nullptr) {
        // The mutex covers only the reading of the queue pointer; it is released before joinLast
        // runs.
        std::lock_guard<std::mutex> l(schedd->queue_mutex);
        q = schedd->schedd_queue;
    }
    // The join fails when the last transaction is not a group, or when that group is full or
    // closed. A new group is then queued.
    if (q != nullptr && q->joinLast([order](OutboundTransAction *last) {
            JobTerminateGroup *group = dynamic_cast<JobTerminateGroup *>(last);
            return group != nullptr && group->add(order);
        }))
        return;
    queue_to_schedd(schedd, new JobTerminateGroup(order));
}
