// The step transitions the state machine, the startd orders and the
// command handlers invoke once they have decided what happens to a
// dispatched step: completion, removal, rejection (counted against the
// reject limit), vacate, the end of a step that may not run again, the
// hold request and the resumption of a preempted step. Each runs with the
// step's write lock held and sends the orders, reports, mail and spool
// writes that go with it, never waiting for them.
#include <cctype>
#include <ctime>

#include "coremz/config/MzConfig.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/Status.h"
#include "coremz/model/Step.h"
#include "coremz/runtime/debug.h"
#include "coremz/spool/SpoolBatch.h"
#include "schedd/context/ScheddCmReports.h"
#include "schedd/context/ScheddRegistry.h"
#include "schedd/context/ScheddSpoolAccess.h"
#include "schedd/context/ScheddStepOrders.h"
#include "schedd/steps/ScheddStepMachine.h"
#include "schedd/fanout/ScheddDestinations.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/config/MzConfig.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddStep.h"
#include "schedd/steps/ScheddRemoveWait.h"
#include "util/SimpleVector.h"
#include "coremz/runtime/SemaphoreHolder.h"

namespace {

// The record's mark of a step that never ran (no reports to the central
// manager for it).
const int NOT_RUN_MARK = 0x1;

int64_t now() { return static_cast<int64_t>(time(nullptr)); }

bool word_is(const string &value, const char *word) {
    const char *a = value.data();
    const char *b = word;
    for (; *a && *b; a++, b++)
        if (toupper(static_cast<unsigned char>(*a)) != *b) return false;
    return *a == '\0' && *b == '\0';
}

}  // namespace

// --- settings ---

int ScheddStepMachine::maxRejects() {
    return MzNetProcess::theConfig ? MzNetProcess::theConfig->param_int("MAX_JOB_REJECT", -1) : -1;
}

int ScheddStepMachine::rejectAction() {
    string v = MzNetProcess::theConfig
                   ? MzNetProcess::theConfig->param_string("ACTION_ON_MAX_REJECT", "CANCEL")
                   : string();
    return word_is(v, "HOLD") ? 1 : 0;
}

int ScheddStepMachine::rejectHoldType() {
    string v = MzNetProcess::theConfig
                   ? MzNetProcess::theConfig->param_string("REJECT_HOLD_TYPE", "USER")
                   : string();
    return word_is(v, "SYSTEM") ? 1 : 0;
}

void ScheddStepMachine::removeStartdFiles(ScheddStep *record, int64_t dispatchTime) {
    QdStep *st = record->step();
    SimpleVector<Vector<string> > lists(0, 5);
    st->getStartdNodes(lists);
    string id = record->stepId();
    for (int i = 0; i < lists.size(); i++)
        if (lists[i].size() > 0)
            _orders.sendHierJobCmd(id, 17, lists[i], nullptr, static_cast<long>(dispatchTime));
}

// --- completion ---

void ScheddStepMachine::completeStep(ScheddStep *record, int s) {
    QdStep *st = record->step();
    if (!st) return;
    int64_t dispatched = st->dispatch_time;
    st->completion_date = now();
    // The mail, the fair-share usage and the history record read the totals.
    st->recalcUsageTotal();
    _d.tellCkptAPI(record);
    bool reported = !(record->flags & NOT_RUN_MARK);
    switch (s) {
        case Step::REMOVED:
            _d.notifyUser(record, MAIL_ENDED, Step::REMOVED);
            if (reported) _reports.tellCM(record, Step::REMOVED);
            break;
        case Step::NOTRUN:
            _d.notifyUser(record, MAIL_CANNOT_RUN, Step::NOTRUN);
            break;
        default:
            _d.notifyUser(record, MAIL_ENDED, Step::COMPLETED);
            if (reported) {
                dprintfx(D_SCHEDD, "%s: Telling CM that step %s is complete.\n",
                         "void QdDaemon::completeStep(ScheddStep*, Step::state_code)",
                         record->stepId().data());
                _reports.tellCM(record, Step::COMPLETED, st->completion_code, nullptr);
            }
            break;
    }
    if (s != Step::NOTRUN) _d.mergeStepUsage(st, true);
    int machines = st->machineCount();
    // The step is stored as it ended by the state change, once (with its
    // history mark when its record is written), before the change may end
    // its job.
    record->flags |= ScheddStep::STORE_AS_ENDED;
    // Its checkpoint files are the clean-up program's from now on (before
    // the state change, which may end the job).
    _d.recordCkptFileName(st);
    // The step's virtual addresses go back before the state change, which
    // may end the job and its steps with it.
    st->releaseVirtualAddresses();
    _d.requeueStep(record, s);
    if (record->flags & ScheddStep::STORE_AS_ENDED) {
        // The change did not reach the end states' branch (a step that
        // enqueueStep files otherwise): stored as before.
        record->flags &= ~ScheddStep::STORE_AS_ENDED;
        int old = st->state_code;
        st->state_code = s;
        _spool.storeStep(st, "void QdDaemon::completeStep(ScheddStep*, Step::state_code)");
        st->state_code = old;
    }
    if (machines != 0) removeStartdFiles(record, dispatched);
    if (isInteractive(st) && !(st->flags & Step::FLAG_NO_ALLOCATE)) _reports.tellAPI(record);
}

void ScheddStepMachine::handleCompletion(ScheddStep *record) {
    QdStep *st = record->step();
    if (!st) return;
    Status *first = nullptr;
    st->machineAt(0, &first);
    bool firstDone = first && first->state_code == Status::COMPLETED;
    if (firstDone) st->completion_code = first->exit_status;
    if (st->job_type == 1 && firstDone && st->state_code != Step::COMPLETE_PENDING) {
        dprintfx(D_ALWAYS, "handleCompletion: Send CompleteJobCmd for step %s to %d machines.\n",
                 record->stepId().data(), st->machineCount() - 1);
        sendCommands(_orders, record, st, 89);
        _d.requeueStep(record, Step::COMPLETE_PENDING);
    }
    bool finished = true;
    for (int i = 0;; i++) {
        Status *status = nullptr;
        if (!st->machineAt(i, &status)) break;
        if (!status) continue;
        if (status->state_code == Status::IDLE || status->state_code == Status::REMOVED)
            record->requeueStep(i, Status::COMPLETED);
        else if (status->state_code != Status::COMPLETED)
            finished = false;
    }
    if (finished) completeStep(record, Step::COMPLETED);
}

// --- removal ---

void ScheddStepMachine::removeStep(ScheddStep *record) {
    QdStep *st = record->step();
    if (!st) return;
    Status *first = nullptr;
    st->machineAt(0, &first);
    if (first && first->state_code == Status::REMOVED) st->completion_code = first->exit_status;
    switch (st->state_code) {
        case Step::REJECT_PENDING:
        case Step::VACATE_PENDING:
            _d.requeueStep(record, Step::REMOVE_PENDING);
            break;
        case Step::REMOVE_PENDING:
            break;
        case Step::REMOVED:
            return;
        case Step::NOTRUN:
            _d.requeueStep(record, Step::REMOVED);
            return;
        default: {
            _d.requeueStep(record, Step::REMOVE_PENDING);
            // A removal entered again from the purge below ends here.
            if (record->flags & ScheddStep::PURGING_TRANSACTIONS) return;
            PlainHold transactions(record->activeTransactionsLock, PlainHold::WRITE);
            int n = record->activeTransactions.count();
            transactions.release();
            if (n > 0) {
                dprintfx(D_SCHEDD,
                         "REMOVE_STEP: Step %s purging %d transactions before terminating.\n",
                         record->stepId().data(), n);
                record->flags |= ScheddStep::PURGING_TRANSACTIONS;
                record->purgeTransActions();
                record->flags &= ~ScheddStep::PURGING_TRANSACTIONS;
            } else {
                dprintfx(D_SCHEDD, "REMOVE_STEP: Step %s no transactions to be purged.\n",
                         record->stepId().data());
            }
            break;
        }
    }
    // A removal that waits for its machines is on disk before its order
    // leaves and before it is answered (the order waits for the batch): a
    // schedd killed after either comes back with the step being removed,
    // not running, and its verify ends it. One that waits for nothing is
    // stored once, removed.
    SpoolBatch batch;
    if (sendCommands(_orders, record, st, 53)) {
        completeStep(record, Step::REMOVED);
    } else {
        _spool.storeStep(st, "void QdDaemon::removeStep(ScheddStep*)");
        ScheddRemoveWait::start(&_orders,
                                record);  // a machine that never answers is not waited for
    }
}

// --- rejection ---

int ScheddStepMachine::applyRejectLimit(ScheddStep *record) {
    int limit = maxRejects();
    if (limit < 0 || record->rejectCount < limit) return 0;
    if (rejectAction() == 0) {
        dprintfx(D_ALWAYS, "REJECT_STEP: Step %s canceled because it has been rejected %d times.\n",
                 record->stepId().data(), record->rejectCount);
        completeNonRestartableJob(record, MAIL_REJECTED);
        return 1;
    }
    _d.holdStep(record, rejectHoldType() ? 1 : 0);
    dprintfx(D_ALWAYS, "REJECT_STEP: Step %s put on hold because it has been rejected %d times.\n",
             record->stepId().data(), record->rejectCount);
    _d.notifyUser(record, MAIL_REJECTED, Step::REJECTED);
    record->rejectCount = 0;
    return 0;
}

void ScheddStepMachine::rejectStep(ScheddStep *record, int i) {
    QdStep *st = record->step();
    if (!st) return;
    Status *status = nullptr;
    if (i >= 0) st->machineAt(i, &status);
    if (status && status->messages.size() > 0) {
        dprintfx(D_ALWAYS, "REJECT_STEP: Step %s reject_count=%d rejected for this reason: ",
                 record->stepId().data(), record->rejectCount);
        for (int k = 0; k < status->messages.size(); k++)
            dprintfx(D_ALWAYS | D_NOHEADER, "\t%s", status->messages[k].data());
        dprintfx(D_ALWAYS | D_NOHEADER, "\n");
    }
    if (record->machineIndex < 0) record->machineIndex = i;
    if (sendCommands(_orders, record, st, 56) == 0) return;
    if (applyRejectLimit(record)) return;
    MzMachine *rejecting =
        record->machineIndex >= 0 ? st->machineAt(record->machineIndex) : nullptr;
    string machine = rejecting ? rejecting->name() : string();
    // Before Idle, which lets go of the task instances that name them.
    st->releaseVirtualAddresses();
    _d.requeueStep(record, Step::IDLE);
    _reports.tellCM(record, Step::REJECTED, machine, nullptr);
    _d.tellCkptAPI(record);
    _spool.storeStep(st, "void QdDaemon::rejectStep(ScheddStep*, int)");
    removeStartdFiles(record, st->dispatch_time);
    record->machineIndex = -1;
}

void ScheddStepMachine::scheddRejectStep(ScheddStep *record, const string &machine) {
    QdStep *st = record->step();
    if (!st) return;
    if (isInteractive(st)) {
        if (st->state_code != Step::NOTRUN) {
            dprintfx(D_ALWAYS, "MZ: Step %s: state change %s(old)->%s(cur)->%s(new)\n",
                     record->stepId().data(), Step::stateName(st->previous_state),
                     Step::stateName(st->state_code), Step::stateName(Step::NOTRUN));
            st->previous_state = st->state_code;
            st->state_code = Step::NOTRUN;
            st->state_time = now();
            st->recorded_state = Step::NOTRUN;
        }
        _reports.tellAPI(record);
        _reports.tellCM(record, Step::REMOVED);
        return;
    }
    st->releaseVirtualAddresses();
    record->rejectCount++;
    if (applyRejectLimit(record)) return;
    _d.requeueStep(record, Step::IDLE);
    // Without a machine the central manager would place the step on the
    // same machines in its next cycle and be refused again, for ever.
    _reports.tellCM(record, Step::REJECTED, machine, nullptr);
    _d.tellCkptAPI(record);
    _spool.storeStep(st, "void QdDaemon::scheddRejectStep(ScheddStep*)");
    _d.notifyUser(record, MAIL_CANNOT_RUN, Step::NOTRUN);
}

// --- vacate ---

void ScheddStepMachine::vacateStep(ScheddStep *record) {
    QdStep *st = record->step();
    if (!st) return;
    _d.requeueStep(record, Step::VACATE_PENDING);
    // A vacate that waits for its machines is stored, with the hold it may
    // carry, before its order leaves and before it is answered: a schedd
    // killed meanwhile keeps the hold.
    SpoolBatch batch;
    if (sendCommands(_orders, record, st, 56) == 0) {
        _spool.storeStep(st, "void QdDaemon::vacateStep(ScheddStep*)");
        return;
    }
    if (!(st->stepVars().flags & StepVars::FLAG_RESTART)) {
        completeNonRestartableJob(record, MAIL_NOT_RESTARTABLE);
        return;
    }
    int64_t dispatched = st->dispatch_time;
    _d.mergeStepUsage(st, false);
    st->ckpt_in_progress = 0;
    st->releaseVirtualAddresses();
    _d.tellCkptAPI(record);
    _d.notifyUser(record, MAIL_ENDED, Step::VACATED);
    _d.requeueStep(record, Step::IDLE);
    if (st->flags & Step::FLAG_USER_HOLD) {
        st->vacateFlag = 1;
        dprintfx(D_ALWAYS, "Vacate and Hold step %s\n", record->stepId().data());
    }
    _reports.tellCM(record, Step::VACATED);
    _spool.storeStep(st, "void QdDaemon::vacateStep(ScheddStep*)");
    removeStartdFiles(record, dispatched);
}

void ScheddStepMachine::completeNonRestartableJob(ScheddStep *record, int mail) {
    QdStep *st = record->step();
    if (!st) return;
    dprintfx(D_ALWAYS, "COMPLETE_NONRESTARTABLE_JOB: Step %s Completing.\n",
             record->stepId().data());
    st->completion_date = now();
    _d.notifyUser(record, mail, Step::REMOVED);
    _reports.tellCM(record, Step::REMOVED);
    // The central manager has been told: the removal's end does not tell
    // it again.
    record->flags |= NOT_RUN_MARK;
    _orders.doJobRemoveCommand(record);
}

void ScheddStepMachine::holdStep(ScheddStep *record, int holdType) {
    _d.sendHoldCmd(record, holdType);
}

// --- resumption ---

void ScheddStepMachine::resumeStep(ScheddStep *record) {
    QdStep *st = record->step();
    if (!st) return;
    bool allRunning = true, allPending = true;
    for (int i = 0;; i++) {
        Status *status = nullptr;
        if (!st->machineAt(i, &status)) break;
        int s = status ? status->state_code : Status::IDLE;
        if (s != Status::READY && s != Status::RUNNING) allRunning = false;
        if (s != Status::PENDING && s != Status::READY) allPending = false;
        if (!allRunning && !allPending) return;
    }
    if (allPending) {
        _d.requeueStep(record, Step::PENDING);
        _reports.tellCM(record, Step::PENDING);
        if (isInteractive(st))
            markStepRunning(record);
        else
            tryToEnqueue(record);
    } else {
        _d.requeueStep(record, Step::RUNNING);
        _reports.tellCM(record, Step::RUNNING, Step::RESUME_PENDING);
    }
    _spool.storeStep(st, "void QdDaemon::resumeStep(ScheddStep*)");
}
