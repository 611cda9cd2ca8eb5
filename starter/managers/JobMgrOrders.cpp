// The orders that end, suspend or resume the step and the limits the
// startd reports as exceeded.
#include <signal.h>

#include "coremz/model/CkptParms.h"
#include "coremz/model/Job.h"
#include "coremz/model/Status.h"
#include "coremz/net/StepLimitKind.h"
#include "coremz/runtime/debug.h"
#include "starter/managers/JobMgr.h"
#include "starter/daemon/Starter.h"
#include "starter/process/StarterProcess.h"
#include "starter/status/StatusMgr.h"

namespace {

// Turns each order or exceeded limit into a recorded step state and signals to the step's
// processes. An order that ends the step checks the status record first, then has _status_mgr
// record the reason, and after that calls terminateStep with the signal chosen for that order.
// Suspend and resume signal the process groups in _processes before the new state is recorded. The
// limit handlers look up the limit by its kind, and a step that is already terminated is left as
// it is.
const char *sid() { return Starter::step_id.data(); }

}  // namespace

// Returns true when the caller has to stop, because the status record already shows a terminated
// step; this keeps a later order from replacing the recorded ending. With no status record it
// returns false and the order goes ahead.
bool JobMgr::ignoredOrder(const char *order) {
    Status *st = _status_mgr->statusRec();
    if (!st || !st->isTerminated()) return false;
    dprintfx(D_STARTER,
             "%s %s order is being ignored, step is already in a terminated state (%s).\n", sid(),
             order, st->stateName());
    return true;
}

// Records the same state as removeOrder, REMOVED, but ends the step with SIGQUIT instead of
// SIGTERM.
void JobMgr::killOrder() {
    if (ignoredOrder("Kill")) return;
    _status_mgr->stepTerminated(
        string::format("%s: Received kill order, step will be terminated.\n", programName()),
        Status::REMOVED);
    terminateStep(SIGQUIT);
}

void JobMgr::removeOrder() {
    if (ignoredOrder("Remove")) return;
    _status_mgr->stepTerminated(
        string::format("%s: Received remove order, step will be terminated.\n", programName()),
        Status::REMOVED);
    terminateStep(SIGTERM);
}

// Ends the step with the same signal as removeOrder; the recorded state VACATED is what tells the
// two apart afterwards.
void JobMgr::vacateOrder() {
    if (ignoredOrder("Vacate")) return;
    _status_mgr->stepTerminated(
        string::format("%s: Received vacate order, step will be terminated.\n", programName()),
        Status::VACATED);
    terminateStep(SIGTERM);
}

// The caller's reason is appended to the recorded message, so it stays with the step's REJECTED
// state.
void JobMgr::rejectOrder(const string &reason) {
    if (ignoredOrder("Reject")) return;
    _status_mgr->stepTerminated(
        string::format("%s: Received reject order, step will be terminated. %s\n", programName(),
                       reason.data()),
        Status::REJECTED);
    terminateStep(SIGTERM);
}

void JobMgr::completeOrder() {
    dprintfx(D_ALWAYS, "%s Received complete job order.\n", sid());
    if (ignoredOrder("Complete")) return;
    // COMPLETED is recorded without a message, unlike the other orders that end the step here.
    _status_mgr->stepTerminated(Status::COMPLETED);
    terminateStep(SIGTERM);
}

// Has three outcomes: a step set to CHECKPOINT_NO is vacated at once, another step is handed to
// ckptOrder, and a step with a checkpoint already running gets a mark and no signal.
void JobMgr::flushOrder() {
    CkptParms parms;
    parms.ckpt_type = CkptParms::CKPT_AND_FLUSH;
    parms.step_id = _step ? _step->id() : string();
    if (ignoredOrder("Flush")) return;
    // Only serial steps are checkpointed here: no step needs the Quiescor
    // tools on this node.
    if (_step->ckpt_in_progress == 0 && !_status_mgr->ckpt_in_progress) {
        if (_step->stepVars().checkpoint == StepVars::CHECKPOINT_NO) {
            _status_mgr->stepTerminated(
                string::format("%s: Received flush order, step will be terminated.\n",
                               programName()),
                Status::VACATED);
            terminateStep(SIGTERM);
            return;
        }
        dprintfx(D_ALWAYS,
                 "%s Flush order received, step will be checkpointed and then terminated.\n",
                 sid());
        // parms is a local variable, so the pointer is valid only until this method returns.
        ckptOrder(&parms);
        return;
    }
    // Starting a second checkpoint or ending the step now would disturb the running one, so the
    // vacate is left as a flag for its end.
    _status_mgr->vacate_after_ckpt = 1;
    dprintfx(D_ALWAYS,
             "%s Flush order received but checkpoint is already in progress, step will be vacated "
             "after checkpoint completes.\n",
             sid());
}

// A step without processes is still recorded as suspended; there is just nothing to signal.
void JobMgr::suspendOrder() {
    dprintfx(D_ALWAYS, "%s Received suspend order.\n", sid());
    if (ignoredOrder("Suspend")) return;
    if (_processes.empty()) {
        Status *st = _status_mgr->statusRec();
        dprintfx(D_ALWAYS, "%s Suspending step with no active processes, state is %s.\n", sid(),
                 st ? st->stateName() : "");
    } else {
        dprintfx(D_ALWAYS, "%s Suspending step with active process count = %d.\n", sid(),
                 int(_processes.size()));
        // A process cannot catch, block or ignore SIGSTOP, so the step's own handlers cannot
        // prevent the stop.
        signalStep(SIGSTOP);
    }
    _status_mgr->stepSuspended();
}

// Mirrors suspendOrder: SIGCONT goes out first if there are processes, and the resumed state is
// recorded in either case.
void JobMgr::resumeOrder() {
    dprintfx(D_ALWAYS, "%s Received resume order.\n", sid());
    if (ignoredOrder("Resume")) return;
    if (_processes.empty()) {
        Status *st = _status_mgr->statusRec();
        dprintfx(D_ALWAYS, "%s Resuming step with no active processes, state is %s.\n", sid(),
                 st ? st->stateName() : "");
    } else {
        dprintfx(D_ALWAYS, "%s Resuming step with active process count = %d.\n", sid(),
                 int(_processes.size()));
        signalStep(SIGCONT);
    }
    _status_mgr->stepResumed();
}

// Signals whole process groups, so children that stayed in a process's group are reached too.
// Entries marked start_failed are passed over.
void JobMgr::signalStep(int sig) {
    for (StarterProcess *p : _processes) {
        if (p->start_failed) continue;
        if (p->type() == StarterProcess::TASK) {
            TaskProcess *t = static_cast<TaskProcess *>(p);
            dprintfx(D_STARTER, "%s Sending signal %d to task %d process (%d).\n", sid(), sig,
                     t->instance ? t->instance->task_id : -1, p->pid());
        } else {
            dprintfx(D_STARTER, "%s Sending signal %d to the %s process (%d).\n", sid(), sig,
                     p->name().data(), p->pid());
        }
        p->signalProcessGroup(sig);
    }
}

// Same walk as signalStep, but task processes are left out, so the signal reaches just the other
// kinds of process.
void JobMgr::signalMaster(int sig) {
    for (StarterProcess *p : _processes) {
        if (p->start_failed || p->type() == StarterProcess::TASK) continue;
        dprintfx(D_STARTER, "%s Sending signal %d to the %s process (%d).\n", sid(), sig,
                 p->name().data(), p->pid());
        p->signalProcessGroup(sig);
    }
}

namespace {

// The soft flag selects which constants kind is compared with, so it must agree with the kind
// passed in. Any kind that matches neither the wall clock nor the checkpoint constant gets the job
// CPU limit. The result points into the step's variables and is not the caller's to free.
MzLimit *step_limit(JobStep *step, int kind, bool soft) {
    StepVars &v = step->stepVars();
    if (kind == (soft ? MZ_LIMIT_WALL_CLOCK_SOFT : MZ_LIMIT_WALL_CLOCK_HARD))
        return &v.wall_clock_limit;
    if (kind == (soft ? MZ_LIMIT_CKPT_SOFT : MZ_LIMIT_CKPT_HARD)) return &v.ckpt_time_limit;
    return &v.job_cpu_limit;
}

}  // namespace

void JobMgr::softLimitExceeded(int kind) {
    if (!_step) return;
    MzLimit *l = step_limit(_step, kind, true);
    Status *st = _status_mgr->statusRec();
    if (st && st->isTerminated()) {
        dprintfx(D_STARTER,
                 "%s soft %s limit has been exceeded but is being ignored because step is already "
                 "in a terminated state (%s).\n",
                 sid(), l->label().data(), st->stateName());
        return;
    }
    // The limit and the process count are reported before any signal goes out, so the record
    // precedes the exits the signal may cause.
    _status_mgr->softLimitExceeded(
        string::format("%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n",
                       programName(), l->label().data(), (long long)l->_soft, (long long)l->_hard),
        int(_processes.size()));
    // A checkpoint limit takes its own path and sends no SIGXCPU from here. For the other kinds,
    // SIGXCPU goes to the non-task processes, or to terminateStep when no process is left.
    if (kind == MZ_LIMIT_CKPT_SOFT) {
        _status_mgr->ckpt_soft_limit = 1;
        softCkptLimitExceeded();
    } else if (_processes.empty()) {
        terminateStep(SIGXCPU);
    } else {
        signalMaster(SIGXCPU);
    }
}

void JobMgr::hardLimitExceeded(int kind) {
    if (!_step) return;
    MzLimit *l = step_limit(_step, kind, false);
    // Set ahead of the terminated check, so the flag is kept even when the rest of the event is
    // ignored.
    if (kind == MZ_LIMIT_CKPT_HARD) _status_mgr->ckpt_hard_limit = 1;
    Status *st = _status_mgr->statusRec();
    if (st && st->isTerminated()) {
        dprintfx(D_STARTER,
                 "%s hard %s limit has been exceeded but is being ignored because step is already "
                 "in a terminated state (%s).\n",
                 sid(), l->label().data(), st->stateName());
        return;
    }
    _status_mgr->stepTerminated(
        string::format("%s: Hard %s limit exceeded. Soft limit %lld, Hard limit %lld\n",
                       programName(), l->label().data(), (long long)l->_soft, (long long)l->_hard),
        Status::REMOVED);
    terminateStep(hardLimitSignal());
}

// SIGKILL cannot be caught or ignored, so a process that handled the soft limit's SIGXCPU and went
// on running still ends here.
int JobMgr::hardLimitSignal() { return SIGKILL; }
