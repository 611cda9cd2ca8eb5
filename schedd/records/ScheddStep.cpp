/*
 * Builds and frees the schedd's record of one step, and carries its reference counting, its lock
 * calls and its list of outbound orders. The lock belongs to the QdStep, so the record's lock also
 * excludes code that locks the step directly. The order list has a separate lock and one reference
 * on each order in it. The last rel_stepRef runs the destructor, which gives back the job record
 * before the machine arrays and the order list.
 */
#include "schedd/records/ScheddStep.h"

#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/debug.h"
#include "schedd/records/QdStep.h"
#include "coremz/model/Status.h"
#include "coremz/model/MzMachine.h"
#include "schedd/records/ScheddJob.h"
#include "schedd/records/QdJob.h"
#include "coremz/runtime/SemaphoreHolder.h"

ScheddStep::ScheddStep(QdStep *step) : activeTransactionsLock(1, 0, 0), _step(step) {
    if (!_step) return;
    _step_id = _step->id();
    // A step read back or received with its machines: the machine arrays
    // and the machine step queues are rebuilt from the stored statuses.
    if (_step->machineCount() == 0) return;
    // Must come before the loop, which walks the arrays built here. A null machine, or one for
    // which the step has no status, gets no enqueueStep call.
    createMachineList();
    for (int i = 0; i < machineCount; i++) {
        Status *s = machines[i] ? _step->machineStatus(machines[i]) : nullptr;
        if (s) enqueueStep(i, s->state_code);
    }
}

ScheddStep::~ScheddStep() {
    static const char *sig = "virtual ScheddStep::~ScheddStep()";
    if (_job_record) {
        ScheddJob *record = _job_record;
        _job_record = nullptr;
        // Copied before the release, because rel_ref may free the job record and with it the last
        // hold on the job whose id the trace prints.
        string id = record->job() ? record->job()->id() : string();
        int n = record->rel_ref(sig);
        if (n == 0)
            dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", sig,
                     id.data(), n);
        else
            dprintfx(D_LOCKING, "%s: Job %s, jobRef count decremented to %d.\n", sig, id.data(), n);
    }
    releaseMachineArrays();
    activeTransactions.destroy();
}

int ScheddStep::get_stepRef(const char *label) {
    int n = Context::get_ref(label);
    dprintfx(D_LOCKING, "%s: Step %s stepRef count incremented to %d.\n", ref_label(label),
             _step_id.data(), n);
    return n;
}

int ScheddStep::rel_stepRef(const char *label) {
    // Both lines are written before the release, since the record and its _step_id may be gone
    // afterwards. A count of 2 traces 1; a count of 1 traces 0 and then the deletion line.
    int before = display_ref();
    dprintfx(D_LOCKING, "%s: Step %s stepRef count decremented to %d.\n", ref_label(label),
             _step_id.data(), before - 1);
    if (before == 1)
        dprintfx(D_ALWAYS, "%s: Step %s stepRef count decremented to 0. ScheddStep deleted.\n",
                 ref_label(label), _step_id.data());
    return Context::rel_ref(label);
}

void ScheddStep::Lock(const char *) {
    static const char *sig = "void ScheddStep::Lock(const char*)";
    if (_step == nullptr) {
        dprintfx(D_LOCKING, "%s: Attempt to lock null Step exclusive at line %d\n", sig, __LINE__);
        return;
    }
    Semaphore &l = _step->stepLock();
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s-%d: Attempting to lock Step %s for write, value = %d\n", sig,
                 __LINE__, _step_id.data(), l.value());
    l.p();
    // Marked only once the lock is held. ShareLock sets no mark, so UnLock can tell a writer from
    // a reader.
    _step->markWriteOwner();
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s: Got Step write lock, value = %d\n", sig, l.value());
}

void ScheddStep::ShareLock(const char *) {
    static const char *sig = "void ScheddStep::ShareLock(const char*)";
    if (_step == nullptr) {
        dprintfx(D_LOCKING, "%s: Attempt to lock null Step shared at line %d\n", sig, __LINE__);
        return;
    }
    Semaphore &l = _step->stepLock();
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s-%d: Attempting to lock Step %s for read, value = %d\n", sig,
                 __LINE__, _step_id.data(), l.value());
    l.pr();
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s: Got Step read lock, value = %d\n", sig, l.value());
}

void ScheddStep::UnLock(const char *) {
    static const char *sig = "void ScheddStep::UnLock(const char*)";
    if (_step == nullptr) {
        dprintfx(D_LOCKING, "%s: Attempt to release lock on null Step at line %d\n", sig, __LINE__);
        return;
    }
    Semaphore &l = _step->stepLock();
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s-%d: Releasing lock on Step %s , value = %d\n", sig, __LINE__,
                 _step_id.data(), l.value());
    // UnLock serves readers and writers alike, and only a writer has a mark to clear. It has to go
    // before v(), or it could wipe the mark of the next writer.
    if (_step->writeLockedHere()) _step->clearWriteOwner();
    l.v();
}

void ScheddStep::enqueued(OutboundTransAction *tx) {
    static const char *sig = "void ScheddStep::enqueued(OutboundTransAction*)";
    if (tx == nullptr) return;
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s: Attempting to get activeTransactions lock, value = %d\n", sig,
                 activeTransactionsLock.value());
    PlainHold transactions(activeTransactionsLock, PlainHold::WRITE);
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s: Got activeTransactions lock, value = %d\n", sig,
                 activeTransactionsLock.value());
    activeTransactions.insert_last(tx);
    // Taken while the list is still locked, so a dequeued call on another thread cannot find the
    // order and release this reference before it exists.
    int n = tx->get_ref(sig);
    dprintfx(D_LOCKING, "%s: Transaction reference count incremented to %d\n", sig, n);
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s: Releasing activeTransactions lock, value = %d\n", sig,
                 activeTransactionsLock.value());
    transactions.release();
}

void ScheddStep::dequeued(OutboundTransAction *tx) {
    static const char *sig = "void ScheddStep::dequeued(OutboundTransAction*)";
    PlainHold transactions(activeTransactionsLock, PlainHold::WRITE);
    UiLink<OutboundTransAction> *cur = nullptr;
    OutboundTransAction *found = tx ? activeTransactions.delete_elem(tx, cur) : nullptr;
    // Given up before the order is released, since the last reference destroys the order and its
    // destructor should not run under this lock.
    transactions.release();
    if (found == nullptr) return;
    // The count after the release, traced before the release itself.
    dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n", sig,
             found->display_ref() - 1);
    found->rel_ref(sig);
}

std::vector<StepMachineStatus> stepMachineStatuses(ScheddStep *record) {
    std::vector<StepMachineStatus> out;
    QdStep *step = record ? record->step() : nullptr;
    if (step) {
        for (int i = 0;; i++) {
            Status *st = nullptr;
            MzMachine *m = step->machineAt(i, &st);
            // The first null machine ends the step's list. A status may be null beside a valid
            // machine and is passed on as it is.
            if (m == nullptr) break;
            out.push_back({m, st});
        }
    }
    // The record's own arrays are used only when the step is null or lists no machine; the two
    // sources are never mixed.
    if (out.empty() && record) {
        for (int i = 0; i < record->machineCount; i++) {
            MzMachine *m = record->machines ? record->machines[i] : nullptr;
            // Null machines are skipped, so positions in the result can differ from array indexes:
            // machines A, null, C give two entries, with C at 1.
            if (m) out.push_back({m, record->machineStatus ? record->machineStatus[i] : nullptr});
        }
    }
    return out;
}
