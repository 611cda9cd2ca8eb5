// The end sequence of a step: the startd hears that the user's tasks
// ended, the user environment epilog runs as the owner, then the
// administrator's epilog, and the final status ends the starter. The
// recovery of a step whose starter died runs the same sequence from the
// step's status file.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/model/Status.h"
#include "coremz/runtime/Printer.h"
#include "coremz/runtime/debug.h"
#include "coremz/spool/StatusFile.h"
#include "starter/JobMgr.h"
#include "starter/OwnerCredential.h"
#include "starter/Starter.h"
#include "starter/StarterOutbound.h"
#include "starter/StarterProcess.h"
#include "starter/StarterScheddOutbound.h"
#include "starter/StatusMgr.h"

namespace {

const char *sid() { return Starter::step_id.data(); }

// Gives an empty string when there is no configuration, which the callers below take as no program
// specified.
string configured(const char *name) {
    MzConfig *c = MzNetProcess::theConfig;
    return c ? c->param_string(name) : string();
}

}  // namespace

// Goes on only once the process list is empty. A call that comes earlier leaves the flag unset, so
// a later call can still start the end sequence; after that the flag keeps the sequence from
// running twice.
void JobMgr::cleanupJob() {
    if (_cleaned_up || !_processes.empty()) return;
    _cleaned_up = true;
    if (Starter *s = Starter::theStarter)
        s->enqueueToStartd(
            new UserTasksTerminatedOutboundTransaction(_step ? _step->id() : string(), 10));
    // The task processes hold no resource sets on this platform.
    runUeEpilog();
}

// A user epilog is due only if ue_prolog_running is set. Each path either leaves a started
// process, for ueEpilogExit() to finish, or goes straight to runEpilog(), so the sequence does not
// stall when there is nothing to run.
void JobMgr::runUeEpilog() {
    if (!_status_mgr->ue_prolog_running) {
        runEpilog();
        return;
    }
    string program = configured("JOB_USER_EPILOG");
    if (program.empty()) {
        dprintfx(D_ALWAYS, "%s User environment epilog not run, no program was specified.\n",
                 sid());
        _status_mgr->ueEpilogComplete(nullptr);
        runEpilog();
        return;
    }
    Credential *cred = _job ? _job->credential() : nullptr;
    StarterProcess *p = new StarterProcess(this, StarterProcess::UE_EPILOG);
    p->program = program;
    dprintfx(D_STARTER, "%s Using setpenv to start user environment epilog, \"%s\", for user %s.\n",
             sid(), program.data(), cred ? cred->user_name.data() : "");
    Environment::Env env = _environment.getUeEpilogEnv();
    char *argv[] = {const_cast<char *>(program.data()), nullptr};
    if (!cred || p->setpenv(0, nullptr, cred->user_name.data(), 9, env.envp(), argv) != 0) {
        // errno is saved before the delete, which may change it. Without a credential setpenv()
        // was not called, so EINVAL stands in.
        int e = cred ? errno : EINVAL;
        delete p;
        _status_mgr->ueEpilogComplete(
            string::format("%s: Cannot fork process for %s. errno=%d [%s]\n", programName(),
                           "user environment epilog", e, strerror(e)));
        runEpilog();
        return;
    }
    // Only a started process joins the list; it stays there until ueEpilogExit() takes it off and
    // deletes it.
    addProcess(p);
    dprintfx(D_ALWAYS,
             "%s User environment epilog program, %s, started (pid=%d process count=%d).\n", sid(),
             program.data(), p->pid(), int(_processes.size()));
}

// Changes the calling process itself, so it belongs in the child before the program runs. The new
// process group lets one signal reach the epilog and the descendants that stay in the group. If
// the owner's identity cannot be taken, the process ends with status 1 instead of going on as
// another user.
void JobMgr::initUeEpilog() {
    if (Printer *pr = Printer::getDefPrinter()) pr->disablePrint();
    setpgid(0, getpid());
    string error;
    if (!_job || OwnerCredential::becomeOwner(*_job->credential(), error) != 0) ::_exit(1);
}

// The first process is the epilog, because cleanupJob() starts the sequence with an empty list.
// The status manager gets the process before it is deleted. If there is none, the log shows -1 and
// the delete does nothing.
void JobMgr::ueEpilogExit() {
    StarterProcess *p = takeFirstProcess();
    dprintfx(D_STARTER, "%s User environment epilog process (%d) exited, process_count=%d.\n",
             sid(), p ? p->pid() : -1, int(_processes.size()));
    _status_mgr->ueEpilogComplete(p);
    delete p;
    runEpilog();
}

// Same pattern as runUeEpilog(), with prolog_running as the test and stepComplete() as the next
// stage. cleanupStdErr() comes first, so it is done even when no epilog follows.
void JobMgr::runEpilog() {
    cleanupStdErr();
    if (!_status_mgr->prolog_running) {
        stepComplete();
        return;
    }
    string program = configured("JOB_EPILOG");
    if (program.empty()) {
        dprintfx(D_ALWAYS, "%s Epilog not run, no program was specified.\n", sid());
        _status_mgr->epilogComplete(nullptr);
        stepComplete();
        return;
    }
    StarterProcess *p = new StarterProcess(this, StarterProcess::EPILOG);
    p->program = program;
    dprintfx(D_STARTER, "%s Using execle to start epilog, \"%s\".\n", sid(), program.data());
    // The administrator's program gets no user variable the loader or a
    // shell acts on.
    Environment::Env env = _environment.getEpilogEnv();
    char *argv[] = {const_cast<char *>(program.data()), nullptr};
    if (p->spawnve(nullptr, 0, nullptr, program.data(), argv, env.envp()) != 0) {
        int e = errno;
        delete p;
        _status_mgr->epilogComplete(
            string::format("%s: Cannot fork process for %s. errno=%d [%s]\n", programName(),
                           "epilog", e, strerror(e)));
        stepComplete();
        return;
    }
    addProcess(p);
    dprintfx(D_ALWAYS, "%s Epilog program, %s, started (pid=%d process count=%d).\n", sid(),
             program.data(), p->pid(), int(_processes.size()));
}

// The administrator's epilog runs as the prolog does: as the product user.
void JobMgr::initEpilog() { initProlog(); }

// The status manager must see the ended process before it is deleted and before stepComplete() is
// called.
void JobMgr::epilogExit() {
    StarterProcess *p = takeFirstProcess();
    dprintfx(D_STARTER, "%s Epilog process (%d) exited, process_count=%d.\n", sid(),
             p ? p->pid() : -1, int(_processes.size()));
    _status_mgr->epilogComplete(p);
    delete p;
    stepComplete();
}

void JobMgr::jobRecovery() {
    dprintfx(D_ALWAYS, "%s Starter is running in recovery mode.\n", sid());
    _status_mgr->stepInitialization();
    _environment.initTaskEnv();
    Status *st = _status_mgr->statusRec();
    // The state the step had reached when its starter died.
    int saved = 0;
    if (st && _status_file->restore(StatusMgr::REC_STEP_STATE, saved) == StatusFile::OK)
        st->state(saved);
    // A step that had already terminated keeps its state. One still pending, idle or ready is
    // rejected and any other is vacated: a saved READY gives REJECTED.
    if (st && !st->isTerminated()) {
        if (st->state_code == Status::PENDING || st->state_code == Status::IDLE ||
            st->state_code == Status::READY)
            _status_mgr->stepTerminated(
                string::format("%s: The Miroz_starter process terminated before the job step "
                               "completed. The job step is rejected.\n",
                               programName()),
                Status::REJECTED);
        else
            _status_mgr->stepTerminated(
                string::format("%s: The Miroz_starter process terminated before the job step "
                               "completed. The job step is vacated.\n",
                               programName()),
                Status::VACATED);
    }
    _status_mgr->restore();
    // An epilog with no program is reported complete before the flags are tested below, which
    // decide whether the environment and the credential are needed.
    if (configured("JOB_EPILOG").empty()) _status_mgr->epilogComplete(nullptr);
    if (configured("JOB_USER_EPILOG").empty()) _status_mgr->ueEpilogComplete(nullptr);
    if (_status_mgr->prolog_running || _status_mgr->ue_prolog_running) {
        if (_environment.restore(_status_file) != 0)
            dprintfx(D_ALWAYS, "Environement restore failed, attempting epilogs anyway\n.");
    }
    // The user epilog runs as the owner, so the credential is fetched only when that epilog is
    // due. If there is no credential or the request fails, the epilog is reported complete with no
    // process. The group id is checked only after the user id has passed, so the message tells of
    // the first failure.
    if (_status_mgr->ue_prolog_running) {
        Credential *cred = _job ? _job->credential() : nullptr;
        string error;
        if (!cred || sendToSchedd(_job->schedd_host,
                                  new GetCredentialsOutboundTransaction(_step->id(), cred)) != 0) {
            _status_mgr->ueEpilogComplete(nullptr);
        } else if (OwnerCredential::verifyUid(*cred, error) != 0 ||
                   OwnerCredential::verifyGid(*cred, error) != 0) {
            _status_mgr->credentials_not_set = 1;
            if (Status *s = _status_mgr->statusRec())
                s->setMessage(
                    string::format("%s: Cannot set user credentials.\n", programName()) + error,
                    Status::MESSAGE_ERROR);
        }
    }
    // From here the normal end sequence takes over; the process list must be empty, or
    // cleanupJob() returns at once.
    cleanupJob();
}
