// The step record's per-machine side: the status-state rule that decides
// whether a step stands in a machine's step queue, the purge of a step's
// queued orders, the machine arrays of a dispatched step and its dispatch
// usages, and the status filter of the status updates.
#include <vector>

#include "coremz/model/DispatchUsage.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/Node.h"
#include "coremz/model/Status.h"
#include "coremz/model/Task.h"
#include "coremz/model/TaskInstance.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/debug.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddMachine.h"
#include "schedd/records/ScheddStep.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"

namespace {

bool locking() { return dprintf_flag_is_set(D_LOCKING); }

}  // namespace

// --- the status-state rule ---

int ScheddStep::enqueueStep(ScheddMachine *m, Status *s, int c) {
    // 17 is the answer for a missing status. The switch below never sets 17 itself, so a caller
    // does not get it for a change made here.
    if (!s) return 17;
    // Three outcomes: the first group sets the status and puts the step in the machine's queue,
    // the second sets the status only, and the rest leave both as they were. With a null machine
    // the first group still sets the status, and nothing is queued.
    switch (c) {
        case 1:
        case 2:
        case 4:
        case 6:
        case 7:
        case 8:
        case 10:
        case 14:
        case 18:
        case 19:
        case 20:
            s->state(c);
            if (m) m->enqueueStep(this);
            break;
        case 0:
        case 11:
        case 13:
            s->state(c);
            break;
        default:
            // 3, 5, 9, 12, 15, 16, 17 and anything above 20.
            break;
    }
    // For a state the switch ignores, this is the status's earlier state and not c, so a caller
    // can compare the two to see whether the change was taken.
    return s->state_code;
}

// Without a machine the status keeps its state too. Otherwise one queue entry is taken out and the
// status goes back to 0.
void ScheddStep::dequeueStep(ScheddMachine *m, Status *s) {
    if (!m) return;
    m->dequeueStep(this);
    if (s) s->state(0);
}

// The dequeue must come first: it resets the status to 0, which would wipe out a state set before
// it, and it keeps the step from being queued twice. A state that enqueueStep ignores therefore
// ends at 0: with a machine, a status at 4 requeued with 12 leaves the queue and stays at 0.
void ScheddStep::requeueStep(ScheddMachine *m, Status *s, int c) {
    int i = machineIndexOf(m);
    if (i >= 0 && machineFlags) machineFlags[i] &= ~MACHINE_VERIFY_QUEUED;
    dequeueStep(m, s);
    enqueueStep(m, s, c);
}

namespace {

// Machine i of the record and its status in the step's list; false (with
// the two texts of the caller) when either is missing.
bool machine_of(ScheddStep *r, int i, MzMachine *&m, Status *&s, const char *noMachine,
                const char *notAllocated) {
    // Both the array and the range are checked, as the count is 0 and the array null before a
    // dispatch list exists. The two texts take different arguments: noMachine the index and step
    // id, notAllocated the machine name, index and step id.
    m = (r->machines && i >= 0 && i < r->machineCount) ? r->machines[i] : nullptr;
    s = nullptr;
    if (!m) {
        dprintfx(D_ALWAYS, noMachine, i, r->stepId().data());
        return false;
    }
    QdStep *st = r->step();
    s = st ? st->machineStatus(m) : nullptr;
    if (!s) {
        dprintfx(D_ALWAYS, notAllocated, m->name().data(), i, r->stepId().data());
        return false;
    }
    return true;
}

}  // namespace

int ScheddStep::enqueueStep(int i, int c) {
    MzMachine *m = nullptr;
    Status *s = nullptr;
    if (!machine_of(this, i, m, s,
                    "enqueueStep: Unable to find machine object, index(%d) for non-idle step %s.\n",
                    "enqueueStep: Status requested for machine %s (index(%d) not allocated to step "
                    "%s.\n"))
        return 17;
    // A machine that is not a ScheddMachine becomes null here, so its status changes but no queue
    // is touched.
    return enqueueStep(dynamic_cast<ScheddMachine *>(m), s, c);
}

void ScheddStep::dequeueStep(int i) {
    MzMachine *m = nullptr;
    Status *s = nullptr;
    if (!machine_of(this, i, m, s,
                    "dequeueStep: Unable to find machine object, index(%d) for step %s.\n",
                    "dequeueStep: Status requested for machine %s (index(%d) not allocated to step "
                    "%s.\n"))
        return;
    ScheddMachine *sm = dynamic_cast<ScheddMachine *>(m);
    // The overload returns at once on a null machine, so the status is reset here for a machine
    // that has no queue.
    if (sm)
        dequeueStep(sm, s);
    else
        s->state(0);
}

void ScheddStep::requeueStep(int i, int c) {
    // The index is checked here because the flag is cleared before machine_of has looked at it. A
    // bad index then changes nothing, and both calls below log it.
    if (i >= 0 && i < machineCount && machineFlags) machineFlags[i] &= ~MACHINE_VERIFY_QUEUED;
    dequeueStep(i);
    enqueueStep(i, c);
}

// Takes out every entry of this step, however often it was queued, and leaves the statuses alone.
// It walks the machine array, so it has to run before releaseMachineArrays.
void ScheddStep::leaveMachineQueues() {
    for (int i = 0; machines && i < machineCount; i++) {
        ScheddMachine *m = dynamic_cast<ScheddMachine *>(machines[i]);
        while (m && m->queuedCount(this) > 0) m->dequeueStep(this);
    }
}

// --- active orders ---

void ScheddStep::purgeTransActions() {
    static const char *sig = "void ScheddStep::purgeTransActions()";
    if (locking())
        dprintfx(D_LOCKING, "%s: Attempting to get activeTransactions lock, value = %d\n", sig,
                 activeTransactionsLock.value());
    PlainHold transactions(activeTransactionsLock, PlainHold::WRITE);
    if (locking())
        dprintfx(D_LOCKING, "%s: Got activeTransactions lock, value = %d\n", sig,
                 activeTransactionsLock.value());
    // The orders are taken off the list under the lock and purged after its release, because a
    // purge can lead back into the step's own handling (removeStep guards against this with
    // PURGING_TRANSACTIONS).
    std::vector<OutboundTransAction *> moved;
    while (OutboundTransAction *tx = activeTransactions.delete_first()) moved.push_back(tx);
    if (locking())
        dprintfx(D_LOCKING, "%s: Releasing activeTransactions lock, value = %d\n", sig,
                 activeTransactionsLock.value());
    transactions.release();
    for (OutboundTransAction *tx : moved) {
        tx->purge();
        // The count is logged, less one, before the release, since the order may no longer exist
        // afterwards.
        dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n", sig,
                 tx->display_ref() - 1);
        tx->rel_ref(sig);
    }
}

// --- machine arrays ---

void ScheddStep::releaseMachineArrays() {
    delete[] machines;
    delete[] machineStatus;
    delete[] machineFlags;
    machines = nullptr;
    machineStatus = nullptr;
    machineFlags = nullptr;
    machineCount = 0;
}

void ScheddStep::createMachineList() {
    rejectingMachineIndex = -1;
    releaseMachineArrays();
    QdStep *st = step();
    int n = st ? st->machineCount() : 0;
    if (n <= 0) return;
    machineCount = n;
    // The trailing parentheses zero the entries. If the loop below stops early, the count stays n
    // and the rest are null: with three machines and none at index 1, only entry 0 is set, so
    // readers must check for null.
    machines = new MzMachine *[n]();
    machineStatus = new Status *[n]();
    machineFlags = new int[n]();
    for (int i = 0; i < n; i++) {
        MzMachine *m = st->machineAt(i);
        if (!m) break;
        machines[i] = m;
        dprintfx(D_MACHINE | D_JOB, "createMachineList: Step %s on %s.\n", stepId().data(),
                 m->name().data());
    }
}

// Compares addresses, not names: another object for the same host is not found.
int ScheddStep::machineIndexOf(const MzMachine *machine) const {
    if (!machine || !machines) return -1;
    for (int i = 0; i < machineCount; i++)
        if (machines[i] == machine) return i;
    return -1;
}

MzMachine *ScheddStep::getPrimaryMachine() {
    QdStep *st = step();
    if (!st) return nullptr;
    Job *job = st->job();
    // A step without a job is treated as batch.
    bool interactive = job && job->isInteractive();
    UiLink<Node> *nc = nullptr;
    for (Node *n = st->nodes._list.next(nc); n; n = st->nodes._list.next(nc)) {
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->tasks._list.next(tc); t; t = n->tasks._list.next(tc)) {
            UiLink<TaskInstance> *ic = nullptr;
            if (interactive) {
                for (TaskInstance *ti = t->instances.next(ic); ti; ti = t->instances.next(ic))
                    if (ti->task_id == 0) return st->machineNamed(ti->machine_name);
            } else if (t->parallel_type == Task::MASTER) {
                // The first master task decides: if it has no instance the answer is null, and
                // later tasks are not searched.
                TaskInstance *ti = t->instances.next(ic);
                return ti ? st->machineNamed(ti->machine_name) : nullptr;
            }
        }
    }
    // A serial batch step has no master task: its one machine.
    if (!interactive && st->job_type == 0) return st->machineAt(0);
    // Reached by an interactive step with no task 0 and by a non-serial batch step with no master
    // task.
    return nullptr;
}

// Passes one usage object to both the machine's status and the step's usage record for that
// machine. Does nothing if the machine, status or step is missing.
void ScheddStep::initDispatchUsage(MzMachine *machine, Status *status) {
    static const char *sig = "void ScheddStep::initDispatchUsage(MzMachine*, Status*)";
    QdStep *st = step();
    if (!machine || !status || !st) return;
    RefHolder<DispatchUsage> du(new DispatchUsage(), sig);
    status->dispatchUsage(du.get());
    MachineUsage *mu = st->findMachineUsage(machine);
    mu->addDispatchUsage(du.get());
    dprintfx(D_REFCOUNT | D_LOCKING, "%s: DispatchUsage(%p) reference count incremented to %d\n",
             sig, static_cast<void *>(du.get()), du->display_ref());
    du.release();
}

// --- status filter ---

namespace {

struct InvalidTransition {
    int step;
    int current;
    int reported;
};

// A list of what is refused, matched on all three values; the initialisers follow the field order
// step, current, reported.
const InvalidTransition invalids[] = {
    {Step::PREEMPT_PENDING, Status::PREEMPTED, Status::RUNNING},
    {Step::PREEMPT_PENDING, Status::PREEMPTED, Status::SOME_RUNNING},
};

}  // namespace

// False means the report is to be refused. RUNNING reported for a PREEMPTED machine gives false
// while the step is PREEMPT_PENDING, but true in any other step state.
bool fsmCheck(int stepState, int currentStatus, int reportedStatus) {
    for (const InvalidTransition &t : invalids)
        if (t.step == stepState && t.current == currentStatus && t.reported == reportedStatus)
            return false;
    return true;
}
