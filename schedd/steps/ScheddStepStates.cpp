// The step state machine: a machine's new status meets the step's state.
// updateJobStatus picks the handler of the step's current state; the
// handler decides, from the reported status and the kind of job, what the
// machine's stored status becomes and which step transition follows. The
// caller holds the step's write lock throughout.
#include "coremz/model/Job.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/Status.h"
#include "coremz/model/Step.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/runtime/debug.h"
#include "schedd/context/ScheddCmReports.h"
#include "schedd/context/ScheddRegistry.h"
#include "schedd/context/ScheddSpoolAccess.h"
#include "schedd/context/ScheddStepOrders.h"
#include "schedd/steps/ScheddStepMachine.h"
#include "schedd/steps/ScheddCoschedule.h"
#include "schedd/fanout/ScheddMpich.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddStep.h"

// A null step, or a step without a job, counts as not interactive, so the handlers then take the
// batch path.
bool ScheddStepMachine::isInteractive(QdStep *step) {
    Job *job = step ? step->job() : nullptr;
    return job && job->isInteractive();
}

// A record without a step returns at once, and that report skips the drain check too. The order of
// the stages matters: the handler moves this step, the coscheduled partners follow, and only then
// is idle() asked, since both earlier stages can end steps.
void ScheddStepMachine::updateJobStatus(ScheddStep *record, int s, int i) {
    QdStep *st = record ? record->step() : nullptr;
    if (!st) return;
    if (dprintf_flag_is_set(D_SCHEDD)) {
        Status *status = nullptr;
        // Used for the log only. A negative index is logged as machine "unknown", and without a
        // stored status the new one is printed as a number.
        MzMachine *m = i >= 0 ? st->machineAt(i, &status) : nullptr;
        string state = status ? string(Status::stateName(s)) : string::format("%d", s);
        dprintfx(D_SCHEDD,
                 "JOB_STATUS: Step %s has current state (%s).  Server (%s) is being updated to "
                 "new state (%s).\n",
                 record->stepId().data(), Step::stateName(st->state_code),
                 m ? m->name().data() : "unknown", state.data());
    }
    // Saved because the handler may move state_code: a running batch step whose only machine
    // rejects is already Idle when the partners are considered.
    int old = st->state_code;
    switch (old) {
        case Step::IDLE:
        case Step::UNEXPANDED:
            handleIdle(record, s, i);
            break;
        case Step::PENDING:
            handlePending(record, s, i);
            break;
        case Step::STARTING:
            handleStarting(record, s, i);
            break;
        case Step::RUNNING:
            handleRunning(record, s, i);
            break;
        case Step::COMPLETE_PENDING:
            handleCompletePending(record, s, i);
            break;
        case Step::REJECT_PENDING:
            handleRejectPending(record, s, i);
            break;
        case Step::REMOVE_PENDING:
            handleRemovePending(record, s, i);
            break;
        case Step::VACATE_PENDING:
            handleVacatePending(record, s, i);
            break;
        case Step::PREEMPTED:
            handlePreempted(record, s, i);
            break;
        case Step::PREEMPT_PENDING:
            handlePreemptPending(record, s, i);
            break;
        case Step::RESUME_PENDING:
            handleResumePending(record, s, i);
            break;
        default:
            break;
    }
    // Coscheduled steps end with this one (the state before the handler
    // decides).
    if (st->stepVars().flags & StepVars::FLAG_COSCHEDULE) {
        // The Complete, Reject, Remove and Vacate Pending states are left out, so late answers
        // from a step already winding down start nothing here. Rejected and Vacated both reach the
        // partners as Vacated; Removed stays Removed.
        switch (old) {
            case Step::IDLE:
            case Step::PENDING:
            case Step::STARTING:
            case Step::RUNNING:
            case Step::PREEMPTED:
            case Step::PREEMPT_PENDING:
            case Step::RESUME_PENDING:
                if (s == Status::REJECTED || s == Status::VACATED)
                    terminateCoscheduleSteps(_registry, _orders, record, Status::VACATED);
                else if (s == Status::REMOVED)
                    terminateCoscheduleSteps(_registry, _orders, record, Status::REMOVED);
                break;
            default:
                break;
        }
    }
    // A drain ends once no step is in flight.
    if (scheddState == DRAINING) {
        // Asked after each report while draining, whatever its status. DRAINED is set before the
        // wake, so the update finds the new state.
        if (idle()) {
            scheddState = DRAINED;
            _d.wakeCentralManagerUpdate();
        }
    }
}

// Returns false with nothing changed for other kinds of job, and the caller goes on to its requeue
// path; true means the removal is under way and the caller must stop. Rejected (12) from a running
// interactive step is thus stored as Removed (13). A failed machine's status is not rewritten
// here.
bool ScheddStepMachine::removeInteractive(ScheddStep *record, int s, int i) {
    if (!isInteractive(record->step())) return false;
    setStepMessages(record, i);
    if (s != Status::MACHINE_FAILED) record->requeueStep(i, Status::REMOVED);
    _orders.removeStep(record);
    return true;
}

// Shared ending for the states without a rule of their own: a case settles machine i's status
// where it has one to store, then asks for the step's transition, which depends on the other
// machines too. With {4, 4} and a rejection from index 0 the statuses become {0, 10}, and the step
// waits in Reject Pending for the second machine.
void ScheddStepMachine::handleTermination(ScheddStep *record, int s, int i) {
    bool interactive = isInteractive(record->step());
    switch (s) {
        case Status::COMPLETED:
            record->requeueStep(i, Status::COMPLETED);
            handleCompletion(record);
            break;
        case Status::REJECTED:
            if (removeInteractive(record, s, i)) break;
            // Idle is stored rather than Rejected, since the step may be dispatched again. Reject
            // Pending is set before rejectStep, which moves the step on to Idle when no other
            // machine is outstanding.
            record->requeueStep(i, Status::IDLE);
            _d.requeueStep(record, Step::REJECT_PENDING);
            rejectStep(record, i);
            break;
        case Status::REMOVED:
            if (interactive) setStepMessages(record, i);
            record->requeueStep(i, Status::REMOVED);
            _orders.removeStep(record);
            break;
        case Status::MACHINE_FAILED:
            // Nothing is stored for the failed machine here; vacateStep settles it, so a
            // restartable one-machine step goes from 14 to 0 and back to Idle.
            if (!removeInteractive(record, s, i)) _orders.vacateStep(record);
            break;
        case Status::VACATED:
            if (removeInteractive(record, s, i)) break;
            record->requeueStep(i, Status::IDLE);
            // The restart flag is not looked at here: for a step without FLAG_RESTART this same
            // call ends in Removed, with status 13.
            _orders.vacateStep(record);
            break;
        case Status::TERMINATED:
            record->requeueStep(i, Status::REMOVED);
            _orders.removeStep(record);
            break;
        default:
            break;
    }
}

namespace {

// Relies on the numeric order of the constants: Completed (11) to Terminated (16) is one range
// that takes in Machine Failed (14) and leaves out Preempted (18). A new constant placed inside it
// would count as an ending.
bool terminal(int s) { return s >= Status::COMPLETED && s <= Status::TERMINATED; }

// Statuses of a machine that has not ended. The Complete, Reject, Remove and Vacate Pending
// handlers meet them by asking for their transition again, without storing the status.
bool active(int s) {
    return s == Status::PENDING || s == Status::READY || s == Status::SOME_RUNNING ||
           s == Status::RUNNING || s == Status::PREEMPTED;
}

}  // namespace

// A batch step ignores a late rejection or vacate and stays where it is; an interactive one is
// removed.
void ScheddStepMachine::handleIdle(ScheddStep *record, int s, int) {
    if (s == Status::REMOVED)
        _orders.removeStep(record);
    else if ((s == Status::REJECTED || s == Status::VACATED) && isInteractive(record->step()))
        _orders.removeStep(record);
}

// An interactive step skips Starting and is asked to run at once. A batch step goes through
// tryToEnqueue, which leaves it Pending at {2, 1} and moves it to Starting at {2, 2}.
void ScheddStepMachine::handlePending(ScheddStep *record, int s, int i) {
    if (s == Status::READY) {
        record->requeueStep(i, Status::READY);
        if (isInteractive(record->step()))
            markStepRunning(record);
        else
            tryToEnqueue(record);
        if (record->step() && (record->step()->stepVars().flags & StepVars::FLAG_MPICH))
            tryToSendMasterPort(_registry, _orders, record);
    } else if (s == Status::SOME_RUNNING || s == Status::RUNNING) {
        switchToStarting(record, s, i);
    } else if (terminal(s)) {
        handleTermination(record, s, i);
    }
}

// Serves a running report that comes before the other machines are Ready: those still Pending are
// raised to Ready, then the report is handled as in Starting. {1, 1, 1} with Running from index 0
// becomes {4, 2, 2}, and the step runs.
void ScheddStepMachine::switchToStarting(ScheddStep *record, int s, int i) {
    QdStep *st = record->step();
    for (int k = 0;; k++) {
        Status *status = nullptr;
        if (!st->machineAt(k, &status)) break;
        if (status && status->state_code == Status::PENDING) record->requeueStep(k, Status::READY);
    }
    handleStarting(record, s, i);
}

// Some Running and Running are both stored as Running; a Pending or Ready report changes nothing.
void ScheddStepMachine::handleStarting(ScheddStep *record, int s, int i) {
    if (s == Status::SOME_RUNNING || s == Status::RUNNING) {
        record->requeueStep(i, Status::RUNNING);
        markStepRunning(record);
    } else if (terminal(s)) {
        handleTermination(record, s, i);
    }
}

void ScheddStepMachine::handleRunning(ScheddStep *record, int s, int i) {
    if (s == Status::TERMINATED) {
        QdStep *st = record->step();
        // The one difference from handleTermination's Terminated case: a message is put on the
        // step before its removal begins.
        st->messages(string("Mirozen"));
        record->requeueStep(i, Status::REMOVED);
        _orders.removeStep(record);
    } else if (terminal(s)) {
        handleTermination(record, s, i);
    }
}

void ScheddStepMachine::handleCompletePending(ScheddStep *record, int s, int i) {
    if (active(s))
        handleCompletion(record);
    else if (terminal(s))
        handleTermination(record, s, i);
}

// The step is to go back to Idle, so even a machine that completed is stored as Idle. {0, 10} with
// Vacated from index 1 becomes {0, 0}, and rejectStep lets the step go. Removed and Terminated
// turn the rejection into a removal.
void ScheddStepMachine::handleRejectPending(ScheddStep *record, int s, int i) {
    if (active(s)) {
        rejectStep(record, i);
        return;
    }
    switch (s) {
        case Status::COMPLETED:
            record->requeueStep(i, Status::IDLE);
            rejectStep(record, i);
            break;
        case Status::REJECTED:
        case Status::VACATED:
            if (removeInteractive(record, s, i)) break;
            record->requeueStep(i, Status::IDLE);
            rejectStep(record, i);
            break;
        case Status::REMOVED:
        case Status::TERMINATED:
            record->requeueStep(i, Status::REMOVED);
            _orders.removeStep(record);
            break;
        case Status::MACHINE_FAILED:
            if (!removeInteractive(record, s, i)) rejectStep(record, i);
            break;
        default:
            break;
    }
}

// The removal overrides the other endings, which are stored as Removed. An active or failed
// machine only makes removeStep run again: Running from a machine at 8 leaves it at 8, with a new
// remove order.
void ScheddStepMachine::handleRemovePending(ScheddStep *record, int s, int i) {
    if (active(s) || s == Status::MACHINE_FAILED) {
        _orders.removeStep(record);
    } else if (s == Status::COMPLETED || s == Status::REJECTED || s == Status::REMOVED ||
               s == Status::VACATED || s == Status::TERMINATED) {
        record->requeueStep(i, Status::REMOVED);
        _orders.removeStep(record);
    }
}

// Completed, Rejected and Vacated alike free the machine, which is stored as Idle for the next
// dispatch. Removed or Terminated ends the vacate and removes the step.
void ScheddStepMachine::handleVacatePending(ScheddStep *record, int s, int i) {
    if (active(s)) {
        _orders.vacateStep(record);
        return;
    }
    switch (s) {
        case Status::COMPLETED:
        case Status::REJECTED:
        case Status::VACATED:
            if (removeInteractive(record, s, i)) break;
            record->requeueStep(i, Status::IDLE);
            _orders.vacateStep(record);
            break;
        case Status::REMOVED:
        case Status::TERMINATED:
            record->requeueStep(i, Status::REMOVED);
            _orders.removeStep(record);
            break;
        case Status::MACHINE_FAILED:
            if (!removeInteractive(record, s, i)) _orders.vacateStep(record);
            break;
        default:
            break;
    }
}

// Pending or Ready takes the step to Resume Pending and no further. Running passes through the
// same state, and resumeStep then takes a one-machine step on to Running within the one report.
void ScheddStepMachine::handlePreempted(ScheddStep *record, int s, int i) {
    if (s == Status::PENDING || s == Status::READY) {
        record->requeueStep(i, s);
        _d.requeueStep(record, Step::RESUME_PENDING);
    } else if (s == Status::SOME_RUNNING || s == Status::RUNNING) {
        record->requeueStep(i, Status::RUNNING);
        _d.requeueStep(record, Step::RESUME_PENDING);
        resumeStep(record);
    } else if (terminal(s)) {
        handleTermination(record, s, i);
    }
}

void ScheddStepMachine::handlePreemptPending(ScheddStep *record, int s, int i) {
    if (s == Status::READY) {
        QdStep *st = record->step();
        Job *job = st->job();
        if (job && job->job_type == Job::BATCH) {
            record->requeueStep(i, Status::READY);
            tryToEnqueue(record);
        }
    } else if (s == Status::PREEMPTED) {
        // Stored first, because switchToPreempted counts the stored statuses.
        record->requeueStep(i, Status::PREEMPTED);
        switchToPreempted(record);
    } else if (terminal(s)) {
        handleTermination(record, s, i);
    }
}

// Each report is stored and the whole step judged again: {1, 4} stays Resume Pending, {2, 4}
// becomes Running, {1, 2} goes back to Pending.
void ScheddStepMachine::handleResumePending(ScheddStep *record, int s, int i) {
    if (s == Status::PENDING || s == Status::READY) {
        record->requeueStep(i, s);
        resumeStep(record);
    } else if (s == Status::SOME_RUNNING || s == Status::RUNNING) {
        record->requeueStep(i, Status::RUNNING);
        resumeStep(record);
    } else if (terminal(s)) {
        handleTermination(record, s, i);
    }
}

void ScheddStepMachine::switchToPreempted(ScheddStep *record) {
    QdStep *st = record->step();
    int n = 0, preempted = 0;
    for (;; n++) {
        Status *status = nullptr;
        if (!st->machineAt(n, &status)) break;
        if (status && status->state_code == Status::PREEMPTED) preempted++;
    }
    if (preempted == n) {
        _d.requeueStep(record, Step::PREEMPTED);
        _reports.tellCM(record, Step::PREEMPTED);
        _spool.storeStep(st, "void QdDaemon::switchToPreempted(ScheddStep*)");
        return;
    }
    Job *job = st->job();
    Status *first = nullptr;
    st->machineAt(0, &first);
    // A missing status gives false, and no order follows. Being one short is not enough: {4, 18,
    // 18} sends the order to index 0, while in {18, 4} the first machine has already stopped and
    // none is sent.
    bool firstRuns = first && first->state_code != Status::PREEMPTED;
    if (st->job_type == 1 && job && job->job_type == Job::BATCH && n > 1 && preempted == n - 1 &&
        firstRuns) {
        // Every other machine has stopped: the first one (the master task's)
        // is told now.
        _d.queueStartdOrder(record, 95, 0);
    }
}
