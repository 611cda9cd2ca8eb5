// The one place where a step's state changes in the schedd (requeueStep
// and its halves), the actions that belong to entering a state, the test
// that moves a step to Starting, the status messages copied into the
// step, and the stored form of a step in an end state.
#include <cerrno>
#include <cstring>
#include <vector>

#include "coremz/model/Job.h"
#include "coremz/model/Status.h"
#include "coremz/model/Step.h"
#include "coremz/model/StepVars.h"
#include "coremz/runtime/NotBuilt.h"
#include "coremz/runtime/debug.h"
#include "coremz/spool/JobQueue.h"
#include "schedd/context/ScheddCmReports.h"
#include "schedd/context/ScheddRegistry.h"
#include "schedd/context/ScheddSpoolAccess.h"
#include "schedd/context/ScheddStepOrders.h"
#include "schedd/steps/ScheddStepMachine.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddJob.h"
#include "schedd/steps/ScheddJobEnd.h"
#include "schedd/steps/ScheddJobEnds.h"
#include "schedd/records/ScheddMachine.h"
#include "schedd/records/ScheddStep.h"

namespace {

bool is_held(Step *st) {
    return (st->flags & (0x2 | Step::FLAG_SYSTEM_HOLD | 0x8000 | Step::FLAG_USER_HOLD)) != 0;
}

bool scale_across(Step *st) { return (st->stepVars().flags & StepVars::FLAG_SCALE_ACROSS) != 0; }

}  // namespace

void ScheddStepMachine::requeueStep(ScheddStep *record, int state) {
    QdStep *st = record ? record->step() : nullptr;
    if (!st) return;
    dequeueStep(record);
    // changeState logs "MZ: Step %s: state change ..." and moves the
    // previous state, the change time and the recorded state on.
    // Each dispatch of the step is counted as it goes to Pending (from the
    // count stored with the step after a restart).
    if (state == Step::PENDING && st->state_code != Step::PENDING) {
        if (st->dispatch_count > record->dispatchCount) record->dispatchCount = st->dispatch_count;
        st->dispatch_count = ++record->dispatchCount;
    }
    if (state != st->state_code) st->changeState(state);
    _d.enqueueStep(record);
    if (scale_across(st)) st->markClusterStates(state);
}

void ScheddStepMachine::enqueueStep(ScheddStep *record) {
    static const char *sig = "virtual void QdDaemon::enqueueStep(ScheddStep*)";
    QdStep *st = record ? record->step() : nullptr;
    if (!st) return;
    int c = st->state_code;
    setStepCounts(st);
    switch (c) {
        case Step::COMPLETED:
        case Step::REMOVED:
        case Step::NOTRUN: {
            // With job accounting on, the step goes to the job history once
            // and is stored as it ended, with its history mark (one store);
            // a step whose end was not stored yet (completeStep) is stored
            // here too, before its job may end.
            bool unstored = (record->flags & ScheddStep::STORE_AS_ENDED) != 0;
            record->flags &= ~ScheddStep::STORE_AS_ENDED;
            if (_d.appendStepHistory(record, false) == 1 || unstored)
                storeCompleteStepStatus(st, c);
            ScheddJob *jr = record->jobRecord();
            Job *job = st->job();
            // An interface client that stays attached ends the job itself
            // unless the job is being completed; a step read back from the
            // spool is counted when recovery requeues it, once every step
            // of its job is in the registry.
            if (job && job->isInteractive() && jr && jr->beingCompleted == 0) break;
            if (record->flags & ScheddStep::FROM_SPOOL) break;
            if (record->flags & ScheddStep::COMPLETION_COUNTED) break;
            record->flags |= ScheddStep::COMPLETION_COUNTED;
            // A job being completed ends after its completion walk.
            if (jr && jr->incrementCompletedCount() == 0 && !scheddDeferJobEnd(jr))
                _d.terminateJob(jr);
            break;
        }
        case Step::IDLE:
        case Step::UNEXPANDED: {
            // Back to idle: the dispatch of before is over. The step leaves
            // every machine's step queue with it.
            st->start_time = 0;
            record->leaveMachineQueues();
            st->removeDispatchData();
            st->flags &= ~Step::FLAG_SCALE_ACROSS_WAIT;
            st->cancelSATimer();
            if (scale_across(st) &&
                (is_held(st) || scheddState == DRAINED || scheddState == DRAINING)) {
                _reports.tellClusterCMs(record, Step::REMOVED);
                st->removeAllStepClusters();
            }
            int active = record->activeTransactions.count();
            if (active > 0) {
                dprintfx(D_SCHEDD,
                         "enqueueStep: Step %s being moved to IDLE state, purging %d "
                         "transactions.\n",
                         record->stepId().data(), active);
                record->flags |= ScheddStep::PURGING_TRANSACTIONS;
                record->purgeTransActions();
                record->flags &= ~ScheddStep::PURGING_TRANSACTIONS;
            }
            break;
        }
        case Step::REJECT_PENDING:
            record->rejectCount++;
            break;
        default:
            break;
    }
    (void)sig;
    _d.writeGlobusLogFile(record, c);
}

void ScheddStepMachine::requeueStepFlags(ScheddStep *record, int flags, long userHoldTime,
                                         long lastHoldTime, long lastSystemHoldTime) {
    QdStep *st = record ? record->step() : nullptr;
    if (!st) return;
    dequeueStep(record);
    st->flags = flags;
    st->user_hold_time = userHoldTime;
    st->last_hold_time = lastHoldTime;
    st->last_system_hold_time = lastSystemHoldTime;
    _d.enqueueStep(record);
}

void ScheddStepMachine::tryToEnqueue(ScheddStep *record) {
    QdStep *st = record ? record->step() : nullptr;
    if (!st) return;
    int n = st->machineCount();
    for (int i = 0; i < n; i++) {
        Status *s = nullptr;
        st->machineAt(i, &s);
        if (!s || s->state_code != Status::READY) return;
    }
    if (st->state_code != Step::PREEMPT_PENDING) _d.requeueStep(record, Step::STARTING);
    if (st->job_type == 1 || st->job_type == 2) {
        MzMachine *first =
            record->machines && record->machineCount > 0 ? record->machines[0] : nullptr;
        if (!first) {
            dprintfx(D_ALWAYS, "START_EXEC: Step %s cannot queue InitiateExecOutbound to %s.\n",
                     record->stepId().data(), "(no machine)");
            return;
        }
        _d.sendInitiateExec(record, 0);
        dprintfx(D_ALWAYS, "START_EXEC: Step %s InitiateExecOutbound sent to Startd on %s.\n",
                 record->stepId().data(), first->name().data());
    }
    _spool.storeStep(st, "void QdDaemon::tryToEnqueue(ScheddStep*)");
}

void ScheddStepMachine::setStepMessages(ScheddStep *record, int i) {
    static const char *sig = "void QdDaemon::setStepMessages(ScheddStep*, int)";
    QdStep *st = record ? record->step() : nullptr;
    Status *s = (st && i >= 0 && i < record->machineCount && record->machineStatus)
                    ? record->machineStatus[i]
                    : nullptr;
    if (!s || s->messages.size() == 0) {
        dprintfx(D_SCHEDD, "setStepMessages: No messages found within the status object.\n");
        return;
    }
    for (int k = 0; k < s->messages.size(); k++) {
        (void)sig;
        // Step::messages appends under the step's messages lock.
        st->messages(s->messages[k]);
    }
}

int ScheddStepMachine::purgeIdle(ScheddStep *record, int machineIndex) {
    _orders.updateJobStatus(record, Status::VACATED, machineIndex);
    return 0;
}

int ScheddStepMachine::purgeReject(ScheddStep *record, int machineIndex) {
    _orders.updateJobStatus(record, Status::REJECTED, machineIndex);
    return 0;
}

void ScheddStepMachine::storeCompleteStepStatus(Step *step, int s) {
    static const char *sig = "void QdDaemon::storeCompleteStepStatus(Step*, Step::state_code)";
    JobQueue *jobQueue = _spool.spoolJobQueue();
    if (!step || !jobQueue) return;
    int was = step->state_code;
    int prev = step->previous_state, rec = step->recorded_state;
    int64_t when = step->state_time;
    if (s != was) {
        step->changeState(s);
    }
    bool trace = dprintf_flag_is_set(D_SPOOL);
    int64_t data0 = trace ? jobQueue->dataSize() : 0, file0 = trace ? jobQueue->fileSize() : 0;
    if (jobQueue->update(*step) < 0) {
        dprintfx(D_ALWAYS,
                 "storeCompleteStepStatus: Cannot store updated step %s, errno = %d (%s)\n",
                 step->id().data(), errno, strerror(errno));
    } else if (trace) {
        int64_t data1 = jobQueue->dataSize(), file1 = jobQueue->fileSize();
        dprintfx(D_SPOOL,
                 "%s: %s updated in Job Queue -- Data size changed by %+lld(%lld), File size "
                 "changed by %+lld(%lld)\n",
                 sig, step->id().data(), (long long)(data1 - data0), (long long)data1,
                 (long long)(file1 - file0), (long long)file1);
    }
    if (s != was) {
        dprintfx(D_ALWAYS, "MZ: Step %s: state change %s(old)->%s(cur)->%s(new)\n",
                 step->id().data(), Step::stateName(step->previous_state),
                 Step::stateName(step->state_code), Step::stateName(was));
        step->state_code = was;
        step->previous_state = prev;
        step->recorded_state = rec;
        step->state_time = when;
    }
}
