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
#include "schedd/daemon/QdDaemon.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddStep.h"

bool QdDaemon::isInteractive(QdStep *step) {
    Job *job = step ? step->job() : nullptr;
    return job && job->isInteractive();
}

void QdDaemon::updateJobStatus(ScheddStep *record, int s, int i) {
    QdStep *st = record ? record->step() : nullptr;
    if (!st) return;
    if (dprintf_flag_is_set(D_SCHEDD)) {
        Status *status = nullptr;
        MzMachine *m = i >= 0 ? st->machineAt(i, &status) : nullptr;
        string state = status ? string(Status::stateName(s)) : string::format("%d", s);
        dprintfx(D_SCHEDD,
                 "JOB_STATUS: Step %s has current state (%s).  Server (%s) is being updated to "
                 "new state (%s).\n",
                 record->stepId().data(), Step::stateName(st->state_code),
                 m ? m->name().data() : "unknown", state.data());
    }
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
        switch (old) {
            case Step::IDLE:
            case Step::PENDING:
            case Step::STARTING:
            case Step::RUNNING:
            case Step::PREEMPTED:
            case Step::PREEMPT_PENDING:
            case Step::RESUME_PENDING:
                if (s == Status::REJECTED || s == Status::VACATED)
                    terminateCoscheduleSteps(record, Status::VACATED);
                else if (s == Status::REMOVED)
                    terminateCoscheduleSteps(record, Status::REMOVED);
                break;
            default:
                break;
        }
    }
    // A drain ends once no step is in flight.
    if (scheddState == DRAINING) {
        if (control.idle()) {
            scheddState = DRAINED;
            cmUpdateTimer.wakeup();
        }
    }
}

void QdDaemon::handleTermination(ScheddStep *record, int s, int i) {
    bool interactive = isInteractive(record->step());
    switch (s) {
        case Status::COMPLETED:
            record->requeueStep(i, Status::COMPLETED);
            handleCompletion(record);
            break;
        case Status::REJECTED:
            if (interactive) {
                setStepMessages(record, i);
                record->requeueStep(i, Status::REMOVED);
                removeStep(record);
            } else {
                record->requeueStep(i, Status::IDLE);
                requeueStep(record, Step::REJECT_PENDING);
                rejectStep(record, i);
            }
            break;
        case Status::REMOVED:
            if (interactive) setStepMessages(record, i);
            record->requeueStep(i, Status::REMOVED);
            removeStep(record);
            break;
        case Status::MACHINE_FAILED:
            if (interactive) {
                setStepMessages(record, i);
                removeStep(record);
            } else {
                vacateStep(record);
            }
            break;
        case Status::VACATED:
            if (interactive) {
                setStepMessages(record, i);
                record->requeueStep(i, Status::REMOVED);
                removeStep(record);
            } else {
                record->requeueStep(i, Status::IDLE);
                vacateStep(record);
            }
            break;
        case Status::TERMINATED:
            record->requeueStep(i, Status::REMOVED);
            removeStep(record);
            break;
        default:
            break;
    }
}

namespace {

bool terminal(int s) { return s >= Status::COMPLETED && s <= Status::TERMINATED; }

bool active(int s) {
    return s == Status::PENDING || s == Status::READY || s == Status::SOME_RUNNING ||
           s == Status::RUNNING || s == Status::PREEMPTED;
}

}  // namespace

void QdDaemon::handleIdle(ScheddStep *record, int s, int) {
    if (s == Status::REMOVED)
        removeStep(record);
    else if ((s == Status::REJECTED || s == Status::VACATED) && isInteractive(record->step()))
        removeStep(record);
}

void QdDaemon::handlePending(ScheddStep *record, int s, int i) {
    if (s == Status::READY) {
        record->requeueStep(i, Status::READY);
        if (isInteractive(record->step()))
            markStepRunning(record);
        else
            tryToEnqueue(record);
        if (record->step() && (record->step()->stepVars().flags & StepVars::FLAG_MPICH))
            tryToSendMasterPort(record);
    } else if (s == Status::SOME_RUNNING || s == Status::RUNNING) {
        switchToStarting(record, s, i);
    } else if (terminal(s)) {
        handleTermination(record, s, i);
    }
}

void QdDaemon::switchToStarting(ScheddStep *record, int s, int i) {
    QdStep *st = record->step();
    for (int k = 0;; k++) {
        Status *status = nullptr;
        if (!st->machineAt(k, &status)) break;
        if (status && status->state_code == Status::PENDING) record->requeueStep(k, Status::READY);
    }
    handleStarting(record, s, i);
}

void QdDaemon::handleStarting(ScheddStep *record, int s, int i) {
    if (s == Status::SOME_RUNNING || s == Status::RUNNING) {
        record->requeueStep(i, Status::RUNNING);
        markStepRunning(record);
    } else if (terminal(s)) {
        handleTermination(record, s, i);
    }
}

void QdDaemon::handleRunning(ScheddStep *record, int s, int i) {
    if (s == Status::TERMINATED) {
        QdStep *st = record->step();
        st->messages(string("Mirozen"));
        record->requeueStep(i, Status::REMOVED);
        removeStep(record);
    } else if (terminal(s)) {
        handleTermination(record, s, i);
    }
}

void QdDaemon::handleCompletePending(ScheddStep *record, int s, int i) {
    if (active(s))
        handleCompletion(record);
    else if (terminal(s))
        handleTermination(record, s, i);
}

void QdDaemon::handleRejectPending(ScheddStep *record, int s, int i) {
    bool interactive = isInteractive(record->step());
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
            if (interactive) {
                setStepMessages(record, i);
                record->requeueStep(i, Status::REMOVED);
                removeStep(record);
            } else {
                record->requeueStep(i, Status::IDLE);
                rejectStep(record, i);
            }
            break;
        case Status::REMOVED:
        case Status::TERMINATED:
            record->requeueStep(i, Status::REMOVED);
            removeStep(record);
            break;
        case Status::MACHINE_FAILED:
            if (interactive) {
                setStepMessages(record, i);
                removeStep(record);
            } else {
                rejectStep(record, i);
            }
            break;
        default:
            break;
    }
}

void QdDaemon::handleRemovePending(ScheddStep *record, int s, int i) {
    if (active(s) || s == Status::MACHINE_FAILED) {
        removeStep(record);
    } else if (s == Status::COMPLETED || s == Status::REJECTED || s == Status::REMOVED ||
               s == Status::VACATED || s == Status::TERMINATED) {
        record->requeueStep(i, Status::REMOVED);
        removeStep(record);
    }
}

void QdDaemon::handleVacatePending(ScheddStep *record, int s, int i) {
    bool interactive = isInteractive(record->step());
    if (active(s)) {
        vacateStep(record);
        return;
    }
    switch (s) {
        case Status::COMPLETED:
        case Status::REJECTED:
        case Status::VACATED:
            if (interactive) {
                setStepMessages(record, i);
                record->requeueStep(i, Status::REMOVED);
                removeStep(record);
            } else {
                record->requeueStep(i, Status::IDLE);
                vacateStep(record);
            }
            break;
        case Status::REMOVED:
        case Status::TERMINATED:
            record->requeueStep(i, Status::REMOVED);
            removeStep(record);
            break;
        case Status::MACHINE_FAILED:
            if (interactive) {
                setStepMessages(record, i);
                removeStep(record);
            } else {
                vacateStep(record);
            }
            break;
        default:
            break;
    }
}

void QdDaemon::handlePreempted(ScheddStep *record, int s, int i) {
    if (s == Status::PENDING || s == Status::READY) {
        record->requeueStep(i, s);
        requeueStep(record, Step::RESUME_PENDING);
    } else if (s == Status::SOME_RUNNING || s == Status::RUNNING) {
        record->requeueStep(i, Status::RUNNING);
        requeueStep(record, Step::RESUME_PENDING);
        resumeStep(record);
    } else if (terminal(s)) {
        handleTermination(record, s, i);
    }
}

void QdDaemon::handlePreemptPending(ScheddStep *record, int s, int i) {
    if (s == Status::READY) {
        QdStep *st = record->step();
        Job *job = st->job();
        if (job && job->job_type == Job::BATCH) {
            record->requeueStep(i, Status::READY);
            tryToEnqueue(record);
        }
    } else if (s == Status::PREEMPTED) {
        record->requeueStep(i, Status::PREEMPTED);
        switchToPreempted(record);
    } else if (terminal(s)) {
        handleTermination(record, s, i);
    }
}

void QdDaemon::handleResumePending(ScheddStep *record, int s, int i) {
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

void QdDaemon::switchToPreempted(ScheddStep *record) {
    QdStep *st = record->step();
    int n = 0, preempted = 0;
    for (;; n++) {
        Status *status = nullptr;
        if (!st->machineAt(n, &status)) break;
        if (status && status->state_code == Status::PREEMPTED) preempted++;
    }
    if (preempted == n) {
        requeueStep(record, Step::PREEMPTED);
        tellCM(record, Step::PREEMPTED);
        storeStep(st, "void QdDaemon::switchToPreempted(ScheddStep*)");
        return;
    }
    Job *job = st->job();
    Status *first = nullptr;
    st->machineAt(0, &first);
    bool firstRuns = first && first->state_code != Status::PREEMPTED;
    if (st->job_type == 1 && job && job->job_type == Job::BATCH && n > 1 && preempted == n - 1 &&
        firstRuns) {
        // Every other machine has stopped: the first one (the master task's)
        // is told now.
        queueStartdOrder(record, 95, 0);
    }
}
