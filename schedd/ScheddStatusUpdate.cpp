/*
 * Takes in the status reports that startds send about the machines of a step, and the reports of
 * fan-out messages that failed to reach their destinations. A job status is read completely,
 * checked under the shared step lock, answered, then checked again and applied under the exclusive
 * lock, so no step lock is held while the answer is written. References on the record, the machine
 * and the received status bridge the gap between the two locks. An accepted status ends in
 * jobStatusCommand, which refreshes what the step and its record hold about the machine and hands
 * the state to updateJobStatus.
 */
#include "schedd/ScheddStatusUpdate.h"

#include <cstdio>
#include <ctime>

#include "coremz/model/MzMachine.h"
#include "coremz/model/Status.h"
#include "coremz/model/Step.h"
#include "coremz/net/HierarchicalCommunique.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "schedd/QdDaemon.h"
#include "schedd/QdStep.h"
#include "schedd/ScheddPeer.h"
#include "schedd/ScheddStep.h"

namespace {

// Zero means that no time is known and is not shown as the epoch. localtime_r writes into a local
// struct, so threads formatting times at once do not share a buffer.
string time_text(int64_t when) {
    if (when == 0) return string("UNKNOWN");
    char buf[64];
    time_t t = static_cast<time_t>(when);
    struct tm tmv;
    localtime_r(&t, &tmv);
    strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tmv);
    return string(buf);
}

const char *name_of(Machine *m) { return m ? m->name().data() : "(unknown)"; }

// Writes the answer in a record of its own; 1 when sent.
int answer(MzStream &s, int value) {
    // The stream is turned to writing for the answer and back to reading afterwards, also when
    // sending failed. The record is not closed if the value itself could not be written.
    s.encode();
    int ok = s.route(value) && s.endofrecord(1);
    s.decode();
    return ok;
}

}  // namespace

// --- 63 ---

StatusUpdateInboundTransaction::~StatusUpdateInboundTransaction() {}

void StatusUpdateInboundTransaction::set_thread_control() { Thread::loseControl(); }

MzMachine *StatusUpdateInboundTransaction::senderMachine(MzStream &stream, Machine *peer,
                                                         QdStep *step) {
    if (!step) return nullptr;
    MzMachine *first = nullptr;
    for (int i = 0;; i++) {
        MzMachine *m = step->machineAt(i);
        // The list of machines has no count: the first null ends it.
        if (!m) break;
        // The address is checked before the name, so a peer name alone does not select a machine.
        if (!ScheddPeer::isHost(stream, peer, m->name().data())) continue;
        // Several machine names of one step can resolve to the connection's address. With A and B
        // both matching and a peer named B, A is remembered and B returned; with a peer of some
        // other name, A is returned.
        if (peer && peer->name() == m->name()) return m;
        if (!first) first = m;
    }
    return first;
}

void StatusUpdateInboundTransaction::do_command() {
    static const char *label = "StatusUpdateInboundTx";
    MzStream &s = *_stream;
    s.decode();
    const char *from = name_of(_peer);
    if (!s.route(_step_id)) {
        dprintfx(D_ALWAYS, "STATUS_UPDATE: Error receiving step id from Startd on %s.\n", from);
        _result = 0;
        return;
    }
    // The time travels as an int while the member has 64 bits, so it is read into an int and
    // widened afterwards.
    int when = 0;
    if (!s.route(when)) {
        dprintfx(D_ALWAYS,
                 "STATUS_UPDATE: Error receiving dispatch_time from Startd on %s, for step %s.\n",
                 from, _step_id.data());
        _result = 0;
        return;
    }
    _dispatch_time = when;
    string sent = time_text(_dispatch_time);
    dprintfx(D_SCHEDD, "STATUS_UPDATE: Received step id %s (dispatched at %s) from Startd on %s.\n",
             _step_id.data(), sent.data(), from);
    // From here on each way out must give this reference back, the early returns included.
    Status *received = new Status();
    received->get_ref(label);
    Element *e = received;
    if (!Element::route_decode(s, e)) {
        dprintfx(D_ALWAYS,
                 "STATUS_UPDATE: Error receiving step %s (dispatched at %s) status from Startd on "
                 "%s.\n",
                 _step_id.data(), sent.data(), from);
        received->rel_ref(label);
        _result = 0;
        return;
    }
    // The rest of the record has to be consumed before the stream is turned round for the answer.
    if (!s.skiprecord()) {
        dprintfx(D_ALWAYS,
                 "STATUS_UPDATE: Error receiving endofrecord for step %s (dispatched at %s) status "
                 "from Startd on %s.\n",
                 _step_id.data(), sent.data(), from);
        received->rel_ref(label);
        _result = 0;
        return;
    }
    QdDaemon *d = QdDaemon::theQdDaemon;
    // The record comes with a step reference under this label, given back at the end of the
    // method.
    ScheddStep *record = d ? d->findStep(_step_id, label) : nullptr;
    QdStep *st = record ? record->step() : nullptr;
    MzMachine *machine = nullptr;
    // Refused unless all checks pass: the failing branches just log and leave -1 standing.
    int ack = -1;
    if (!record) {
        dprintfx(D_ALWAYS,
                 "STATUS_UPDATE: Could not find corresponding ScheddStep for %s (dispatched at "
                 "%s).\n",
                 _step_id.data(), sent.data());
    } else if (!st) {
        dprintfx(D_ALWAYS,
                 "STATUS_UPDATE: Could not find corresponding Step for %s (dispatched at %s).\n",
                 _step_id.data(), sent.data());
    } else {
        // The checks only read the step, so a shared lock will do, and reports from its other
        // machines can be checked at the same time.
        record->ShareLock(label);
        machine = senderMachine(s, _peer, st);
        Status *stored = machine ? st->machineStatus(machine) : nullptr;
        if (!stored) {
            dprintfx(D_ALWAYS | D_SECURITY,
                     "STATUS_UPDATE: %s Cannot find status object for machine %s.\n",
                     _step_id.data(), from);
        } else if (stored->isTerminated()) {
            dprintfx(D_ALWAYS, "STATUS_UPDATE: %s Status for machine %s is already terminated.\n",
                     _step_id.data(), machine->name().data());
        } else if (_dispatch_time != 0 && _dispatch_time != st->dispatch_time) {
            dprintfx(D_ALWAYS,
                     "STATUS_UPDATE: The transaction dispatch time (%s) does not match the step "
                     "dispatch time (%s), for step %s.\n",
                     sent.data(), time_text(st->dispatch_time).data(), _step_id.data());
        } else {
            dprintfx(D_FULLDEBUG,
                     "STATUS_UPDATE: Found corresponding ScheddStep for %s (dispatched at %s).\n",
                     _step_id.data(), sent.data());
            ack = 1;
            // Taken while the lock is still held, so that the machine outlives the stretch between
            // UnLock and Lock below.
            machine->get_ref(label);
        }
        record->UnLock(label);
    }
    // A failed answer is logged and no more; a status accepted above is still applied.
    if (!answer(s, ack))
        dprintfx(D_ALWAYS, "STATUS_UPDATE: Error sending acknowledgement for step %s.\n",
                 _step_id.data());
    dprintfx(D_SCHEDD, "STATUS_UPDATE: Step %s receiving status %s from Startd on machine %s.\n",
             _step_id.data(), received->stateName(), from);
    dprintfx(D_PERF, "@@@ JobStatus %s stepid %s from %s\n", received->stateName(), _step_id.data(),
             from);
    // An ack of 1 implies that d, record, st and machine are all set, so none is tested again.
    if (ack == 1) {
        record->Lock(label);
        // Checked again under the lock: the first look ran without it.
        Status *stored = st->machineStatus(machine);
        if (!stored) {
            dprintfx(D_ALWAYS, "STATUS_UPDATE: %s Cannot find status object for machine %s.\n",
                     _step_id.data(), machine->name().data());
        } else if (stored->isTerminated()) {
            dprintfx(D_ALWAYS, "STATUS_UPDATE: %s Status for machine %s is already terminated.\n",
                     _step_id.data(), machine->name().data());
        } else if (!QdDaemon::fsmCheck(st->state_code, stored->state_code, received->state_code)) {
            dprintfx(D_ALWAYS,
                     "STATUS_UPDATE: Cannot update step status. Current step status is %s, the "
                     "step machine status is %s, received step machine status is %s.\n",
                     Step::stateName(st->state_code), stored->stateName(), received->stateName());
            dprintfx(D_ALWAYS, "STATUS_UPDATE: The received step status will be ignored.\n");
        } else {
            // Must come before jobStatusCommand, which takes the new state from the stored status
            // and not from the received one.
            stored->update(*received);
            d->jobStatusCommand(machine, record);
        }
        record->UnLock(label);
        machine->rel_ref(label);
    }
    // The record is unlocked by now; its reference goes last because the lock lives in the record.
    if (record) record->rel_stepRef(label);
    received->rel_ref(label);
    _result = 1;
}

// --- 102 ---

HierarchicalFailureInboundTransaction::~HierarchicalFailureInboundTransaction() {}

void HierarchicalFailureInboundTransaction::set_thread_control() { Thread::loseControl(); }

void HierarchicalFailureInboundTransaction::do_command() {
    MzStream &s = *_stream;
    s.decode();
    HierarchicalCommunique::Failures failed;
    HierarchicalData *payload = nullptr;
    if (!HierarchicalCommunique::routeFailure(s, failed, payload) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, "H_FAILURE: The failure report from %s cannot be read.\n",
                 name_of(_peer));
        // The payload may already have been decoded when a later part of the report fails, so it
        // is released on this path too.
        if (payload)
            payload->rel_ref(
                "HierarchicalData *HierarchicalCommunique::decodePayload(datum&, uint32_t)");
        _result = 0;
        return;
    }
    // Answered before the payload acts, so the sender does not wait for the work on the failed
    // destinations.
    answer(s, 1);
    dprintfx(D_ALWAYS, "H_FAILURE: %s reports %d failed destinations of a %s.\n", name_of(_peer),
             int(failed.size()), payload->type_name());
    payload->reportFailures(failed);
    payload->rel_ref("HierarchicalData *HierarchicalCommunique::decodePayload(datum&, uint32_t)");
    _result = 1;
}

// --- the state machine's entry ---

void QdDaemon::jobStatusCommand(MzMachine *machine, ScheddStep *record) {
    // Expects the caller to hold the record's lock, as do_command and startJobStatusCommand do.
    QdStep *st = record ? record->step() : nullptr;
    if (!st || !machine) return;
    Status *status = st->machineStatus(machine);
    if (!status) return;
    status->pending_update = 0;
    // The first start time reported stays: if one machine reports 500 and another 480 later, the
    // step keeps 500.
    if (st->start_time == 0 && status->start_time > 0) st->start_time = status->start_time;
    int i = machineIndex(record, machine);
    if (i < 0) {
        dprintfx(D_ALWAYS, "JOB_STATUS: Step %s unable to update status for machine %s.\n",
                 record->stepId().data(), machine->name().data());
        return;
    }
    // The record has its own array of status pointers, which can be absent or shorter than the
    // index, hence both tests.
    if (record->machineStatus && i < record->machineCount) record->machineStatus[i] = status;
    dprintfx(D_SCHEDD, "jobStatusCommand: Step %s: status %s of machine %s applied.\n",
             record->stepId().data(), status->stateName(), machine->name().data());
    updateJobStatus(record, status->state_code, i);
}

void QdDaemon::startJobStatusCommand(void *stepRecord, void *machine) {
    // The step reference belongs to this call, which gives it back once the lock is released; the
    // caller must have taken it under the same label.
    ScheddStep *record = static_cast<ScheddStep *>(stepRecord);
    record->Lock("startJobStatusCommand");
    if (theQdDaemon) theQdDaemon->jobStatusCommand(static_cast<MzMachine *>(machine), record);
    record->UnLock("startJobStatusCommand");
    record->rel_stepRef("startJobStatusCommand");
}
