/*
 * Covers what is particular to a step that runs as a single master task: its start-up mail,
 * signals, checkpoint orders and restart data. Checkpoint orders go on to the checkpoint part,
 * which starts or interrupts the checkpoint program, while terminateTasks searches the process
 * list itself. The variables and the restart data are both made from the step and its environment.
 */
#include "starter/process/StarterSetting.h"
#include "starter/managers/SerialMgr.h"

#include <signal.h>

#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/CkptParms.h"
#include "coremz/model/Job.h"
#include "coremz/model/StepVars.h"
#include "coremz/model/Task.h"
#include "coremz/net/Listener.h"
#include "coremz/net/Mailer.h"
#include "coremz/runtime/debug.h"
#include "starter/managers/RestartData.h"
#include "starter/process/StarterProcess.h"
#include "starter/process/StepName.h"
#include "starter/status/StatusMgr.h"

void SerialMgr::sendStartupMail() {
    // The Mailer belongs to this method, which must delete it after sending.
    Mailer *m = startupMailHeader();
    m->append_line("%18s %s",
                   "Executable:", _master_task ? _master_task->vars().executable.data() : "");
    m->append_line("%18s %s", "Job Step Type:", "NonParallel");
    m->append_line("%18s %s", "Machine Name:", Listener::local_host().data());
    m->append_line("%18s %s", "Architecture:", starterSetting("ARCH").data());
    m->append_line("%18s %s", "Operating System:", starterSetting("OPSYS").data());
    m->send();
    delete m;
}

void SerialMgr::terminateTasks(int sig) {
    StarterProcess *master = nullptr;
    for (StarterProcess *p : _processes)
        if (p->type() == StarterProcess::MASTER_TASK && !p->start_failed) master = p;
    if (!master) return;
    dprintfx(D_STARTER, "%s Sending signal %d to the serial process (%d).\n", sid(), sig,
             master->pid());
    // The whole group gets the signal, so children the master left in its group are reached too.
    master->signalProcessGroup(sig);
}

void SerialMgr::ckptOrder(CkptParms *parms) {
    if (!parms) return;
    int type = parms->ckpt_type;
    dprintfx(D_ALWAYS, "%s Received checkpoint order (%s) for serial job.\n", sid(),
             parms->typeName());
    // An abort is no new checkpoint: it interrupts the starter program of a running one and so
    // skips startOrder and its checks.
    if (type == CkptParms::CKPT_ABORT) {
        _ckpt->signalStarter(SIGINT);
        return;
    }
    _ckpt->startOrder(type);
}

void SerialMgr::setCkptVars() {
    if (!_step || _step->stepVars().checkpoint == StepVars::CHECKPOINT_NO) return;
    _environment.setCkptState();
    _environment.setCkptFile(_step);
}

char *SerialMgr::setRestartData() { return serialRestartData(_step, _environment); }
