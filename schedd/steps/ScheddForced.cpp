/*
 * Gives one machine of a step a status on the schedd's own account and runs it through
 * updateJobStatus. The entry methods check their arguments and settle which status applies, then
 * start takes a step and a machine reference and launches forced_thread. That thread locks the
 * step, writes the status message and makes the transition. Some entry methods pass through
 * _orders to reach another transition instead of calling it directly. The references belong to the
 * thread once it has started, and to start if it could not be.
 */
#include "schedd/steps/ScheddForced.h"

#include <cstdio>

#include "coremz/model/MzMachine.h"
#include "coremz/model/Status.h"
#include "coremz/model/Step.h"
#include "coremz/runtime/debug.h"
#include "schedd/context/ScheddStepOrders.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddStep.h"

namespace {

// What a forced-transition thread works on; it owns a step reference and a
// machine reference.
struct ForcedThread {
    ScheddStepOrders *orders;
    ScheddStep *record;
    // Held as a machine and not as an index, because the index is looked up again under the step's
    // lock.
    MzMachine *machine;
    int status;
    string reason;
    const char *label;
};

void forced_thread(void *arg) {
    ForcedThread *t = static_cast<ForcedThread *>(arg);
    if (ScheddForcedTransitions::beforeForcedStatus)
        ScheddForcedTransitions::beforeForcedStatus(t->record->stepId(), t->status);
    t->record->Lock(t->label);
    QdStep *st = t->record->step();
    // The step or its machine list may have changed before the lock was granted. With no step, or
    // a machine no longer in the list (-1), nothing is forced and only the cleanup runs.
    int i = st ? st->machineIndex(t->machine) : -1;
    if (st && i >= 0) {
        string message =
            t->status == Status::REJECTED
                ? string("The Schedd daemon forced this step into reject state. ") + t->reason
                : string(
                      "The Schedd daemon forced this job into reject state due to an internal "
                      "communication error, attempting to communicate with startd on ") +
                      t->machine->name() + ".\n";
        Status *status = st->machineStatus(t->machine);
        if (status) {
            status->setMessage(message, Status::MESSAGE_ERROR);
            // Points the record's own entry for this machine at the same status before the state
            // machine runs with index i. The bounds check covers a record whose array is absent or
            // shorter than the step's machine list.
            if (t->record->machineStatus && i < t->record->machineCount)
                t->record->machineStatus[i] = status;
        }
        t->orders->updateJobStatus(t->record, t->status, i);
    }
    t->record->UnLock(t->label);
    // Runs after the unlock but before the references go, since it still reads the step id from
    // the record.
    if (ScheddForcedTransitions::afterForcedStatus)
        ScheddForcedTransitions::afterForcedStatus(t->record->stepId(), t->status);
    t->machine->rel_ref(t->label);
    t->record->rel_stepRef(t->label);
    delete t;
}

}  // namespace

void (*ScheddForcedTransitions::beforeForcedStatus)(const string &, int) = nullptr;
void (*ScheddForcedTransitions::afterForcedStatus)(const string &, int) = nullptr;

void ScheddForcedTransitions::start(ScheddStep *record, MzMachine *m, int status,
                                    const string &reason, const char *label, const char *verb) {
    static const char *const threads[] = {"forceRejectThread", "forceRemoveThread",
                                          "forceIdleThread"};
    // The thread name follows the status: 12 gives forceRejectThread, 13 forceRemoveThread, and
    // anything else, such as 15, forceIdleThread.
    const char *thread = status == Status::REJECTED  ? threads[0]
                         : status == Status::REMOVED ? threads[1]
                                                     : threads[2];
    // Both references are taken before the thread starts, so the record and the machine outlive
    // this call however late the thread runs.
    record->get_stepRef(label);
    m->get_ref(thread);
    ForcedThread *t = new ForcedThread{&_orders, record, m, status, reason, thread};
    int rc = _orders.startOrderThread(&forced_thread, t, thread);
    if (rc < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot start thread to %s step %s.  rc = %d\n", label, verb,
                 record->stepId().data(), rc);
        // The thread never ran, so what it would have released is released here. The step
        // reference goes last, after the trace above has read the step id.
        m->rel_ref(thread);
        delete t;
        record->rel_stepRef(label);
        return;
    }
    // Uses only the arguments and rc: the thread may already have finished and deleted t.
    dprintfx(D_SCHEDD, "%s: Thread TI-%d successfully started to %s step.\n", label, rc, verb);
}

void ScheddForcedTransitions::forceReject(ScheddStep *record, MzMachine *machine,
                                          const string &reason) {
    if (record && machine)
        start(record, machine, Status::REJECTED, reason, "forceReject", "reject");
}

// Turns the index into a machine and goes through the orders interface. Without a step the machine
// passed on is null.
void ScheddForcedTransitions::forceReject(ScheddStep *record, int i, const string &reason) {
    QdStep *st = record ? record->step() : nullptr;
    _orders.forceReject(record, st ? st->machineAt(i) : nullptr, reason);
}

// Needs an existing status for the machine. A null record, step or machine also leaves status
// null, and is logged and dropped here.
void ScheddForcedTransitions::forceRemoveByMachine(ScheddStep *record, MzMachine *machine) {
    QdStep *st = record ? record->step() : nullptr;
    Status *status = st && machine ? st->machineStatus(machine) : nullptr;
    if (!status) {
        dprintfx(D_ALWAYS, "%s: Status requested for machine %s not allocated to step %s.\n",
                 "void QdDaemon::forceRemoveByMachine(ScheddStep*, MzMachine*)",
                 machine ? machine->name().data() : "", record ? record->stepId().data() : "");
        return;
    }
    // The step has already ended on this machine, so there is nothing left to force.
    if (status->state_code == Status::REMOVED || status->state_code == Status::COMPLETED) return;
    start(record, machine, Status::REMOVED, string(), "forceRemove", "remove");
}

void ScheddForcedTransitions::forceRemove(ScheddStep *record, int i) {
    QdStep *st = record ? record->step() : nullptr;
    _orders.forceRemoveByMachine(record, st ? st->machineAt(i) : nullptr);
}

void ScheddForcedTransitions::forceIdle(ScheddStep *record, int i) {
    QdStep *st = record ? record->step() : nullptr;
    MzMachine *m = st ? st->machineAt(i) : nullptr;
    // The forced status is VACATED, although the transition is called idle. An index that yields
    // no machine is ignored without a trace.
    if (m) start(record, m, Status::VACATED, string(), "forceIdle", "vacate");
}

void ScheddForcedTransitions::noVerification(ScheddStep *record, int i) {
    QdStep *st = record ? record->step() : nullptr;
    if (!st) return;
    // How far the step has come decides the transition. One still being started is rejected, one
    // that has run or is winding down is vacated, and one already being removed has its removal
    // completed for this machine. Other states are left alone.
    switch (st->state_code) {
        case Step::PENDING:
        case Step::STARTING: {
            MzMachine *m = st->machineAt(i);
            string reason = string::format("Verification of step %s on %s failed.",
                                           record->stepId().data(), m ? m->name().data() : "");
            _orders.forceReject(record, m, reason);
            break;
        }
        case Step::RUNNING:
        case Step::COMPLETE_PENDING:
        case Step::REJECT_PENDING:
        case Step::VACATE_PENDING:
        case Step::PREEMPTED:
        case Step::PREEMPT_PENDING:
        case Step::RESUME_PENDING:
            _orders.forceIdle(record, i);
            break;
        case Step::REMOVE_PENDING:
            _orders.forceRemove(record, i);
            break;
        default:
            break;
    }
}
