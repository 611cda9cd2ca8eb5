#include "starter/process/StarterSetting.h"
#include "starter/managers/StepProlog.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/model/StepVars.h"
#include "coremz/runtime/LoginEnvironment.h"
#include "coremz/runtime/Printer.h"
#include "coremz/runtime/debug.h"
#include "starter/managers/ChildSetup.h"
#include "starter/managers/JobMgr.h"
#include "starter/process/OwnerCredential.h"
#include "starter/process/StarterContext.h"
#include "starter/process/StarterProcess.h"
#include "starter/process/StepName.h"
#include "starter/status/StarterStep.h"
#include "starter/status/StatusMgr.h"

StepProlog::~StepProlog() { delete _ue_prolog; }

int StepProlog::runProlog() {
    _m._status_mgr->prologProcessingStarted();
    string program = starterSetting("JOB_PROLOG");
    if (program.empty()) {
        dprintfx(D_ALWAYS, "%s Prolog not run, no program was specified.\n", sid());
        return _m.continueSetup();
    }
    StarterProcess *p = new StarterProcess(&_m, StarterProcess::PROLOG);
    p->program = program;
    dprintfx(D_STARTER, "%s Using execle to start prolog, \"%s\".\n", sid(), program.data());
    Environment::Env env = _m._environment.getPrologEnv();
    char *argv[] = {const_cast<char *>(program.data()), nullptr};
    if (p->spawnve(nullptr, 0, nullptr, program.data(), argv, env.envp()) != 0) {
        int e = errno;
        delete p;
        _m.stepError(_m.forkFailure("prolog", e));
        return 1;
    }
    _m.addProcess(p);
    dprintfx(D_ALWAYS, "%s Prolog program, %s, started (pid=%d process count=%d).\n", sid(),
             program.data(), p->pid(), int(_m._processes.size()));
    return 0;
}

void StepProlog::initProlog() {
    // The administrator's program runs as the product user, never as root.
    StarterContext *starter = _m._starter;
    string home;
    if (starter && starter->adminUid() > 0) {
        if (starter->setMirozUid() != 0) ::_exit(-1);
        home = starter->adminHome();
    } else {
        // A manager without the starter's identity: the product user by
        // name.
        struct passwd *pw = _m._product_user.empty() ? nullptr : getpwnam(_m._product_user.data());
        if (!pw || pw->pw_uid == 0 || initgroups(pw->pw_name, pw->pw_gid) != 0 ||
            setresgid(pw->pw_gid, pw->pw_gid, pw->pw_gid) != 0 ||
            setresuid(pw->pw_uid, pw->pw_uid, pw->pw_uid) != 0 || setuid(0) == 0)
            ::_exit(-1);
        home = pw->pw_dir ? pw->pw_dir : "/";
    }
    ChildSetup::quiet();
    setpgid(0, getpid());
    if (chdir(home.data()) != 0 && chdir("/") != 0) ::_exit(-1);
    markDescriptorsCloseOnExec();
    for (int fd = 0; fd < 3; fd++) ::close(fd);
    if (::open("/dev/null", O_RDONLY) != 0 || ::open("/dev/null", O_WRONLY) != 1 ||
        ::open("/dev/null", O_WRONLY) != 2)
        ::_exit(-1);
}

int StepProlog::prologExit() {
    _m.cancelExitTimer();
    StarterProcess *p = _m.takeFirstProcess();
    dprintfx(D_STARTER, "%s Prolog process (%d) exited, process_count=%d.\n", sid(),
             p ? p->pid() : -1, int(_m._processes.size()));
    int go_on = _m._status_mgr->prologComplete(p, _m._environment);
    delete p;
    if (go_on) return _m.continueSetup();
    _m.cleanupJob();
    return 0;
}

int StepProlog::runUeProlog() {
    Credential *cred = _m._job->credential();
    string program = starterSetting("JOB_USER_PROLOG");
    _m._status_mgr->uePrologProcessingStarted();
    if (program.empty()) {
        dprintfx(D_ALWAYS, "%s User environment prolog not run, no program was specified.\n",
                 sid());
        return _m.prologsComplete();
    }
    PrologProcess *p =
        new PrologProcess(&_m, StarterProcess::UE_PROLOG, &_m._environment, _m._status_file);
    _ue_prolog = p;
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull < 0) {
        int e = errno;
        delete p;
        _ue_prolog = nullptr;
        _m.stepError(string::format("%s: Cannot open file %s in mode %o. errno=%d [%s]\n",
                                    _m.programName(), "/dev/null", 0, e, strerror(e)));
        return 1;
    }
    if (p->initPipe(true) < 0) {
        int e = errno;
        ::close(devnull);
        delete p;
        _ue_prolog = nullptr;
        _m.stepError(string::format("%s: Cannot create pipe for %s. errno=%d [%s]\n",
                                    _m.programName(), "user environment prolog", e, strerror(e)));
        return 1;
    }
    dprintfx(D_STARTER, "%s Using setpenv to start user environment prolog, \"%s\", for user %s.\n",
             sid(), program.data(), cred->user_name.data());
    Environment::Env env = _m._environment.getTaskEnv();
    char *argv[] = {const_cast<char *>(program.data()), nullptr};
    int fds[3] = {devnull, p->processPipe(1), p->processPipe(1)};
    if (p->setpenv(3, fds, cred->user_name.data(), 9, env.envp(), argv) != 0) {
        int e = errno;
        ::close(devnull);
        delete p;
        _ue_prolog = nullptr;
        _m.stepError(_m.forkFailure("user environment prolog", e));
        return 1;
    }
    _m.addProcess(p);
    p->closePipe(1);
    ::close(devnull);
    dprintfx(D_ALWAYS,
             "%s User environment prolog program, %s, started (pid=%d process count=%d).\n", sid(),
             program.data(), p->pid(), int(_m._processes.size()));
    return 0;
}

void StepProlog::initUeProlog() {
    setpgid(0, getpid());
    string error;
    if (OwnerCredential::becomeOwner(*_m._job->credential(), error) != 0) ::_exit(1);
}

int StepProlog::uePrologExit() {
    _m.cancelExitTimer();
    StarterProcess *p = _m.takeFirstProcess();
    dprintfx(D_STARTER, "%s User environment prolog process (%d) exited, process_count=%d.\n",
             sid(), p ? p->pid() : -1, int(_m._processes.size()));
    int go_on = _m._status_mgr->uePrologComplete(p, _m._environment);
    if (p == _ue_prolog) _ue_prolog = nullptr;
    delete p;
    if (go_on) return _m.prologsComplete();
    _m.cleanupJob();
    return 0;
}

int StepProlog::runCheckPriv() {
    const StepVars &v = _m._step->stepVars();
    if (v.flags & StepVars::FLAG_RESTART_FROM_CKPT) return _m.setupComplete();
    string program = _m.supportProgram("mzcheckpriv");
    StarterProcess *p = new StarterProcess(&_m, StarterProcess::CHECK_PRIV);
    p->program = program;
    dprintfx(D_STARTER, "%s Using execv to start mzcheckpriv program, \"%s\".\n", sid(),
             program.data());
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull < 0 || p->initPipe(false) < 0) {
        int e = errno;
        if (devnull >= 0) ::close(devnull);
        delete p;
        _m.stepError(_m.forkFailure("check privilege program", e));
        return 1;
    }
    const char *argv[] = {"mzcheckpriv",   v.initial_dir.data(), v.input.data(),
                          v.output.data(), v.error.data(),       nullptr};
    const char *envp[] = {"PATH=/usr/bin:/bin", nullptr};
    int fds[3] = {devnull, p->processPipe(1), p->processPipe(1)};
    int rc = p->spawnve(nullptr, 3, fds, program.data(), const_cast<char *const *>(argv),
                        const_cast<char *const *>(envp));
    ::close(devnull);
    if (rc != 0) {
        int e = errno;
        delete p;
        _m.stepError(_m.forkFailure("check privilege program", e));
        return 1;
    }
    _m.addProcess(p);
    p->closePipe(1);
    _check_priv_output = "";
    char chunk[133];
    for (;;) {
        ssize_t n = ::read(p->processPipe(0), chunk, 132);
        if (n < 0 && errno == EINTR) continue;
        if (n < 1) break;
        _check_priv_output = _check_priv_output + string(chunk, int(n));
    }
    p->closePipe(0);
    return 0;
}

void StepProlog::initCheckPriv() {
    ChildSetup::quiet();
    string error;
    if (OwnerCredential::becomeOwner(*_m._job->credential(), error) != 0) ::_exit(1);
    _m._child.setUmask();
}

int StepProlog::checkPrivExit() {
    _m.cancelExitTimer();
    StarterProcess *p = _m.takeFirstProcess();
    dprintfx(D_STARTER, "%s mzcheckpriv program process (%d) exited, process_count=%d.\n", sid(),
             p ? p->pid() : -1, int(_m._processes.size()));
    int status = p ? p->wait_status() : 0;
    int termsig = status & 0x7f, core = status & 0x80, rc = (status >> 8) & 0xff;
    if (rc > 128) rc -= 256;
    dprintfx(D_STARTER,
             "%s mzcheckpriv program exited, termsig = %d, coredump = %d, retcode = %d\n", sid(),
             termsig, core, rc);
    Status *st = _m._status_mgr->statusRec();
    if (st && st->isTerminated()) {
        delete p;
        _m.cleanupJob();
        return 1;
    }
    string message;
    if (termsig) {
        dprintfx(D_ALWAYS, "%s The mzcheckpriv program exited with signal %d.\n", sid(), termsig);
        message =
            string::format("%s: Unable to validate privileges for stdio.\n", _m.programName());
    } else {
        const char *which = nullptr;
        switch (rc) {
            case 0:
                delete p;
                return _m.setupComplete();
            case 1:
                message = string::format("%s: Cannot set user credentials.\n", _m.programName());
                break;
            case -1:
                which = "stdin";
                break;
            case -2:
                which = "stdout";
                break;
            case -3:
                which = "stderr";
                break;
            default:
                message = string::format("%s: Unable to validate privileges for stdio.\n",
                                         _m.programName());
                break;
        }
        if (which)
            message = string::format("%s: Cannot open %s file. %s\n", _m.programName(), which,
                                     _check_priv_output.data());
    }
    delete p;
    _m.stepError(message);
    return 1;
}
