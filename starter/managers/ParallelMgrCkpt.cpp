// Checkpoint orders of a parallel or MPICH step on the node. An interactive
// step (and a flush of any step) is checkpointed from inside the job: each
// started task gets SIGWINCH and no checkpoint program runs. A batch step
// asks the startd and runs the checkpoint program as a serial step does.
#include <signal.h>

#include <ctime>

#include "coremz/model/CkptParms.h"
#include "coremz/model/Job.h"
#include "coremz/runtime/debug.h"
#include "starter/managers/JobMgr.h"
#include "starter/daemon/Starter.h"
#include "starter/process/StarterProcess.h"
#include "starter/status/StatusMgr.h"

namespace {

const char *sid() { return Starter::step_id.data(); }

// The signal a task takes as its order to checkpoint itself.
const int task_ckpt_signal = SIGWINCH;

// Whether an order of type ends the step once its checkpoint is taken.
bool ends_step(int type) {
    return type == CkptParms::CKPT_AND_TERMINATE || type == CkptParms::CKPT_AND_VACATE ||
           type == CkptParms::CKPT_AND_HOLD || type == CkptParms::CKPT_AND_FLUSH;
}

}  // namespace

int ParallelMgr::signalTasksToCkpt() {
    int signalled = 0;
    for (StarterProcess *p : _processes) {
        if (p->start_failed || p->type() != StarterProcess::TASK) continue;
        TaskProcess *t = static_cast<TaskProcess *>(p);
        if (!t->instance || t->instance->state != TaskInstance::STARTED) continue;
        dprintfx(D_ALWAYS, "%s Sending checkpoint signal %d to task %d process (%d).\n", sid(),
                 task_ckpt_signal, t->instance->task_id, p->pid());
        p->kill(task_ckpt_signal);
        signalled++;
    }
    return signalled;
}

void ParallelMgr::ckptOrder(CkptParms *parms) {
    if (!parms) return;
    int type = parms->ckpt_type;
    if (type == CkptParms::CKPT_ABORT) {
        // The Quiescor tools' checkpoint program is interrupted; the tasks
        // of such a step are not the ones that checkpoint.
        if (!qvrsStep()) {
            signalTasksToCkpt();
            return;
        }
        for (StarterProcess *p : _processes) {
            if (p->start_failed || p->type() != StarterProcess::QVRS_CHECKPOINT) continue;
            dprintfx(D_ALWAYS, "%s Sending SIGINT to %s (%d).\n", sid(), p->name().data(),
                     p->pid());
            p->kill(SIGINT);
        }
        return;
    }
    bool interactive = _job && _job->isInteractive();
    // As for a serial step, the order's type becomes the step's only once
    // the order is taken: a refusal leaves a running checkpoint alone.
    if (interactive || type == CkptParms::CKPT_AND_FLUSH) {
        dprintfx(D_ALWAYS, "%s Received checkpoint order (%s) for parallel interactive job.\n",
                 sid(), parms->typeName());
        if (_status_mgr->okayToCkpt(type) != 1) return;
        if (signalTasksToCkpt() > 0) {
            ckpt_order_type = type;
            if (!interactive && ends_step(type)) _status_mgr->ckpt_terminate = 1;
            return;
        }
        dprintfx(D_ALWAYS,
                 "%s Checkpoint signal (%d) for interactive job cannot be sent because no parallel "
                 "tasks are runing.\n",
                 sid(), task_ckpt_signal);
        _status_mgr->reportCkptStartFailure(
            string::format("%s: Request to checkpoint job step %s is ignored because the job step "
                           "is not running, current state = %s.\n",
                           programName(), sid(), "READY"),
            type);
        return;
    }
    dprintfx(D_ALWAYS, "%s Received checkpoint order (%s) for parallel batch job.\n", sid(),
             parms->typeName());
    if (_status_mgr->okayToCkpt(type) != 1) return;
    int start = int(time(nullptr));
    string message;
    if (_status_mgr->requestCkpt(start, message) != 1) {
        _status_mgr->reportCkptStartFailure(message, type);
        return;
    }
    ckpt_order_type = type;
    if (runCkptProcess(type) != 0) return;
    _status_mgr->saveCkptStartData();
    if (_status_mgr->ckpt_in_progress && ends_step(type)) _status_mgr->ckpt_terminate = 1;
}

void ParallelMgr::softCkptLimitExceeded() {
    bool quiescor = qvrsStep();
    for (StarterProcess *p : _processes) {
        if (p->start_failed) continue;
        if (p->type() == StarterProcess::TASK && !quiescor) {
            dprintfx(D_ALWAYS,
                     "%s Soft checkpoint time limit has been exceeded, sending SIGWINCH to "
                     "parallel job process (%d).\n",
                     sid(), p->pid());
            p->kill(task_ckpt_signal);
        } else if (p->type() == StarterProcess::QVRS_CHECKPOINT) {
            dprintfx(D_ALWAYS,
                     "%s Soft checkpoint time limit has been exceeded, sending SIGINT to %s "
                     "(%d).\n",
                     sid(), p->name().data(), p->pid());
            p->kill(SIGINT);
        }
    }
}
