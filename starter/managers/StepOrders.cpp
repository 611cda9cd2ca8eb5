#include "starter/managers/StepOrders.h"

#include <signal.h>

#include "coremz/model/CkptParms.h"
#include "coremz/model/Job.h"
#include "coremz/model/Status.h"
#include "coremz/net/StepLimitKind.h"
#include "coremz/runtime/debug.h"
#include "starter/managers/JobMgr.h"
#include "starter/process/StarterProcess.h"
#include "starter/process/StepName.h"
#include "starter/status/StatusMgr.h"

namespace {

MzLimit *step_limit(JobStep *step, int kind, bool soft) {
    StepVars &v = step->editStepVars();
    if (kind == (soft ? MZ_LIMIT_WALL_CLOCK_SOFT : MZ_LIMIT_WALL_CLOCK_HARD))
        return &v.wall_clock_limit;
    if (kind == (soft ? MZ_LIMIT_CKPT_SOFT : MZ_LIMIT_CKPT_HARD)) return &v.ckpt_time_limit;
    return &v.job_cpu_limit;
}

// The step's message for an exceeded limit; which is "Soft" or "Hard".
string limit_text(const char *program, const char *which, const MzLimit *l) {
    return string::format("%s: %s %s limit exceeded. Soft limit %lld, Hard limit %lld\n", program,
                          which, l->label().data(), (long long)l->_soft, (long long)l->_hard);
}

}  // namespace

bool StepOrders::limitIgnored(const char *which, const MzLimit *l) {
    Status *st = _mgr.statusMgr()->statusRec();
    if (!st || !st->isTerminated()) return false;
    dprintfx(D_STARTER,
             "%s %s %s limit has been exceeded but is being ignored because step is already "
             "in a terminated state (%s).\n",
             sid(), which, l->label().data(), st->stateName());
    return true;
}

bool StepOrders::ignored(const char *order) {
    Status *st = _mgr.statusMgr()->statusRec();
    if (!st || !st->isTerminated()) return false;
    dprintfx(D_STARTER,
             "%s %s order is being ignored, step is already in a terminated state (%s).\n", sid(),
             order, st->stateName());
    return true;
}

void StepOrders::terminate(const string &text, int state, int sig) {
    _mgr.statusMgr()->stepTerminated(text, state);
    _mgr.terminateStep(sig);
}

void StepOrders::kill() {
    if (ignored("Kill")) return;
    terminate(
        string::format("%s: Received kill order, step will be terminated.\n", _mgr.programName()),
        Status::REMOVED, SIGQUIT);
}

void StepOrders::remove() {
    if (ignored("Remove")) return;
    terminate(
        string::format("%s: Received remove order, step will be terminated.\n", _mgr.programName()),
        Status::REMOVED, SIGTERM);
}

void StepOrders::vacate() {
    if (ignored("Vacate")) return;
    terminate(
        string::format("%s: Received vacate order, step will be terminated.\n", _mgr.programName()),
        Status::VACATED, SIGTERM);
}

void StepOrders::reject(const string &reason) {
    if (ignored("Reject")) return;
    terminate(string::format("%s: Received reject order, step will be terminated. %s\n",
                             _mgr.programName(), reason.data()),
              Status::REJECTED, SIGTERM);
}

void StepOrders::complete() {
    dprintfx(D_ALWAYS, "%s Received complete job order.\n", sid());
    if (ignored("Complete")) return;
    _mgr.statusMgr()->stepTerminated(Status::COMPLETED);
    _mgr.terminateStep(SIGTERM);
}

void StepOrders::flush() {
    JobStep *step = _mgr.step();
    StatusMgr *status = _mgr.statusMgr();
    CkptParms parms;
    parms.ckpt_type = CkptParms::CKPT_AND_FLUSH;
    parms.step_id = step ? step->id() : string();
    if (ignored("Flush")) return;
    // Only serial steps are checkpointed here: no step needs the Quiescor
    // tools on this node.
    if (step->ckpt_in_progress == 0 && !status->ckpt_in_progress) {
        if (step->stepVars().checkpoint == StepVars::CHECKPOINT_NO) {
            terminate(string::format("%s: Received flush order, step will be terminated.\n",
                                     _mgr.programName()),
                      Status::VACATED, SIGTERM);
            return;
        }
        dprintfx(D_ALWAYS,
                 "%s Flush order received, step will be checkpointed and then terminated.\n",
                 sid());
        _mgr.ckptOrder(&parms);
        return;
    }
    status->vacate_after_ckpt = 1;
    dprintfx(D_ALWAYS,
             "%s Flush order received but checkpoint is already in progress, step will be vacated "
             "after checkpoint completes.\n",
             sid());
}

// What differs between a suspend and a resume of the step.
struct StepPause {
    const char *received;  // in the "Received ... order" line
    const char *order;     // in the "ignored" line
    const char *verb;      // "Suspending" or "Resuming"
    int sig;               // sent to every live process of the step
    void (StatusMgr::*note)();
};

namespace {

const StepPause suspend_order{"suspend", "Suspend", "Suspending", SIGSTOP,
                              &StatusMgr::stepSuspended};
const StepPause resume_order{"resume", "Resume", "Resuming", SIGCONT, &StatusMgr::stepResumed};

}  // namespace

void StepOrders::pause(const StepPause &p) {
    dprintfx(D_ALWAYS, "%s Received %s order.\n", sid(), p.received);
    if (ignored(p.order)) return;
    size_t live = _mgr.processes().size();
    if (live == 0) {
        Status *st = _mgr.statusMgr()->statusRec();
        dprintfx(D_ALWAYS, "%s %s step with no active processes, state is %s.\n", sid(), p.verb,
                 st ? st->stateName() : "");
    } else {
        dprintfx(D_ALWAYS, "%s %s step with active process count = %d.\n", sid(), p.verb,
                 int(live));
        signalStep(p.sig);
    }
    (_mgr.statusMgr()->*p.note)();
}

void StepOrders::suspend() { pause(suspend_order); }

void StepOrders::resume() { pause(resume_order); }

void StepOrders::signalStep(int sig) {
    for (StarterProcess *p : _mgr.processes()) {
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

void StepOrders::signalMaster(int sig) {
    for (StarterProcess *p : _mgr.processes()) {
        if (p->start_failed || p->type() == StarterProcess::TASK) continue;
        dprintfx(D_STARTER, "%s Sending signal %d to the %s process (%d).\n", sid(), sig,
                 p->name().data(), p->pid());
        p->signalProcessGroup(sig);
    }
}

void StepOrders::softLimitExceeded(int kind) {
    JobStep *step = _mgr.step();
    if (!step) return;
    StatusMgr *status = _mgr.statusMgr();
    MzLimit *l = step_limit(step, kind, true);
    if (limitIgnored("soft", l)) return;
    status->softLimitExceeded(limit_text(_mgr.programName(), "Soft", l),
                              int(_mgr.processes().size()));
    if (kind == MZ_LIMIT_CKPT_SOFT) {
        status->ckpt_soft_limit = 1;
        _mgr.softCkptLimitExceeded();
    } else if (_mgr.processes().empty()) {
        _mgr.terminateStep(SIGXCPU);
    } else {
        signalMaster(SIGXCPU);
    }
}

void StepOrders::hardLimitExceeded(int kind) {
    JobStep *step = _mgr.step();
    if (!step) return;
    StatusMgr *status = _mgr.statusMgr();
    MzLimit *l = step_limit(step, kind, false);
    if (kind == MZ_LIMIT_CKPT_HARD) status->ckpt_hard_limit = 1;
    if (limitIgnored("hard", l)) return;
    terminate(limit_text(_mgr.programName(), "Hard", l), Status::REMOVED, _mgr.hardLimitSignal());
}
