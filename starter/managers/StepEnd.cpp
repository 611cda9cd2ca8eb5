#include "starter/process/StarterSetting.h"
#include "starter/managers/StepEnd.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>

#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/runtime/Printer.h"
#include "coremz/runtime/debug.h"
#include "starter/process/StarterContext.h"
#include "starter/managers/JobMgr.h"
#include "starter/outbound/StarterOutbound.h"
#include "starter/process/OwnerCredential.h"
#include "starter/process/StarterProcess.h"
#include "starter/process/StepName.h"
#include "starter/status/StatusMgr.h"

void StepEnd::begin() {
    if (_begun || !_m._processes.empty()) return;
    _begun = true;
    if (StarterContext *s = _m.starter())
        s->enqueueToStartd(
            new UserTasksTerminatedOutboundTransaction(_m._step ? _m._step->id() : string(), 10));
    // The task processes hold no resource sets on this platform.
    runUeEpilog();
}

void StepEnd::runUeEpilog() {
    if (!_m._status_mgr->ue_prolog_running) {
        runEpilog();
        return;
    }
    string program = starterSetting("JOB_USER_EPILOG");
    if (program.empty()) {
        dprintfx(D_ALWAYS, "%s User environment epilog not run, no program was specified.\n",
                 sid());
        _m._status_mgr->ueEpilogComplete(nullptr);
        runEpilog();
        return;
    }
    Credential *cred = _m._job ? _m._job->credential() : nullptr;
    StarterProcess *p = new StarterProcess(&_m, StarterProcess::UE_EPILOG);
    p->program = program;
    dprintfx(D_STARTER, "%s Using setpenv to start user environment epilog, \"%s\", for user %s.\n",
             sid(), program.data(), cred ? cred->user_name.data() : "");
    Environment::Env env = _m._environment.getUeEpilogEnv();
    char *argv[] = {const_cast<char *>(program.data()), nullptr};
    if (!cred || p->setpenv(0, nullptr, cred->user_name.data(), 9, env.envp(), argv) != 0) {
        int e = cred ? errno : EINVAL;
        delete p;
        _m._status_mgr->ueEpilogComplete(_m.forkFailure("user environment epilog", e));
        runEpilog();
        return;
    }
    _m.addProcess(p);
    dprintfx(D_ALWAYS,
             "%s User environment epilog program, %s, started (pid=%d process count=%d).\n", sid(),
             program.data(), p->pid(), int(_m._processes.size()));
}

void StepEnd::initUeEpilog() {
    if (Printer *pr = Printer::getDefPrinter()) pr->disablePrint();
    setpgid(0, getpid());
    string error;
    if (!_m._job || OwnerCredential::becomeOwner(*_m._job->credential(), error) != 0) ::_exit(1);
}

void StepEnd::ueEpilogExit() {
    StarterProcess *p = _m.takeFirstProcess();
    dprintfx(D_STARTER, "%s User environment epilog process (%d) exited, process_count=%d.\n",
             sid(), p ? p->pid() : -1, int(_m._processes.size()));
    _m._status_mgr->ueEpilogComplete(p);
    delete p;
    runEpilog();
}

void StepEnd::runEpilog() {
    _m.cleanupStdErr();
    if (!_m._status_mgr->prolog_running) {
        _m.stepComplete();
        return;
    }
    string program = starterSetting("JOB_EPILOG");
    if (program.empty()) {
        dprintfx(D_ALWAYS, "%s Epilog not run, no program was specified.\n", sid());
        _m._status_mgr->epilogComplete(nullptr);
        _m.stepComplete();
        return;
    }
    StarterProcess *p = new StarterProcess(&_m, StarterProcess::EPILOG);
    p->program = program;
    dprintfx(D_STARTER, "%s Using execle to start epilog, \"%s\".\n", sid(), program.data());
    // The administrator's program gets no user variable the loader or a
    // shell acts on.
    Environment::Env env = _m._environment.getEpilogEnv();
    char *argv[] = {const_cast<char *>(program.data()), nullptr};
    if (p->spawnve(nullptr, 0, nullptr, program.data(), argv, env.envp()) != 0) {
        int e = errno;
        delete p;
        _m._status_mgr->epilogComplete(_m.forkFailure("epilog", e));
        _m.stepComplete();
        return;
    }
    _m.addProcess(p);
    dprintfx(D_ALWAYS, "%s Epilog program, %s, started (pid=%d process count=%d).\n", sid(),
             program.data(), p->pid(), int(_m._processes.size()));
}

// The administrator's epilog runs as the prolog does: as the product user.
void StepEnd::initEpilog() { _m.prologs().initProlog(); }

void StepEnd::epilogExit() {
    StarterProcess *p = _m.takeFirstProcess();
    dprintfx(D_STARTER, "%s Epilog process (%d) exited, process_count=%d.\n", sid(),
             p ? p->pid() : -1, int(_m._processes.size()));
    _m._status_mgr->epilogComplete(p);
    delete p;
    _m.stepComplete();
}
