#include "starter/process/StarterSetting.h"
#include "starter/managers/StepRecovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "coremz/runtime/ProcStat.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/model/Status.h"
#include "coremz/runtime/debug.h"
#include "coremz/spool/StatusFile.h"
#include "starter/managers/JobMgr.h"
#include "starter/outbound/StarterScheddOutbound.h"
#include "starter/process/OwnerCredential.h"
#include "starter/process/StepName.h"
#include "starter/status/StatusMgr.h"

namespace {

// The state, parent and session of a process from /proc (false: no such
// process).
bool state_parent_session(pid_t pid, char &state, pid_t &parent, pid_t &session) {
    ProcStat s;
    if (!readProcStat(pid, s)) return false;
    state = s.state;
    parent = s.ppid;
    session = s.session;
    return true;
}

bool state_and_session(pid_t pid, char &state, pid_t &session) {
    pid_t parent = 0;
    return state_parent_session(pid, state, parent, session);
}

// Whether holder is this starter's parent (the startd) or one of its
// ancestors (the master): each collects what is handed to it and keeps the
// end of a step's main task for the recovery.
bool held_above(pid_t holder) {
    if (holder <= 1) return false;
    pid_t at = getppid();
    for (int depth = 0; depth < 64 && at > 1; depth++) {
        if (at == holder) return true;
        char state = 0;
        pid_t parent = 0, session = 0;
        if (!state_parent_session(at, state, parent, session)) return false;
        at = parent;
    }
    return false;
}

// Whether holder is a starter's keeper (startd/StarterKeeper.h): the
// keeper of the dead starter stays the subreaper of its processes, and
// keeps the end of each for the recovery.
bool a_keeper(pid_t holder) {
    if (holder <= 1) return false;
    FILE *f = fopen(("/proc/" + std::to_string(int(holder)) + "/comm").c_str(), "re");
    if (!f) return false;
    char name[32] = {0};
    bool keeper = fgets(name, sizeof name, f) && strcmp(name, "Miroz_keeper\n") == 0;
    fclose(f);
    return keeper;
}

// The live processes of session sid.
std::vector<pid_t> session_members(pid_t sid) {
    std::vector<pid_t> v;
    DIR *dir = opendir("/proc");
    if (!dir) return v;
    while (struct dirent *de = readdir(dir)) {
        char *end = nullptr;
        long pid = strtol(de->d_name, &end, 10);
        if (pid <= 0 || *end || pid_t(pid) == getpid()) continue;
        char state = 0;
        pid_t session = 0;
        if (!state_and_session(pid_t(pid), state, session)) continue;
        if (session == sid && state != 'Z' && state != 'X') v.push_back(pid_t(pid));
    }
    closedir(dir);
    return v;
}

// The wait status the startd collected for pid of the step (its line of
// <EXECUTE>/<id>.exit), waiting up to ms for it to come.
bool unwatched_exit(const string &stepId, pid_t pid, int ms, int &waitStatus) {
    string dir = starterSetting("EXECUTE");
    if (dir.empty() || stepId.empty() || pid <= 1) return false;
    std::string path = std::string(dir.data()) + "/" + stepId.data() + ".exit";
    for (int waited = 0;; waited += 100) {
        if (FILE *f = fopen(path.c_str(), "re")) {
            bool got = false;
            for (int p = 0, w = 0; !got && fscanf(f, "%d %d", &p, &w) == 2;) {
                if (pid_t(p) != pid) continue;
                waitStatus = w;
                got = true;
            }
            fclose(f);
            if (got) return true;
        }
        if (waited >= ms) return false;
        usleep(100000);
    }
}

// What the main task left in its note (JobMgr::runMaster): the pid its
// process noted before it became the user's program, and the wait status
// its starter noted when it reaped it.
struct TaskNote {
    int pid = 0;
    bool ended = false;
    int wait_status = 0;
};

TaskNote read_task_note(const string &path) {
    TaskNote n;
    if (path.empty()) return n;
    FILE *f = fopen(path.data(), "re");
    if (!f) return n;
    int pid = 0, w = 0;
    int got = fscanf(f, "%d %d", &pid, &w);
    fclose(f);
    if (got < 1 || pid <= 1) return n;
    n.pid = pid;
    n.ended = got == 2;
    n.wait_status = w;
    return n;
}

// Test hook, for the tests that need the main task to end at a given point
// of a recovery; nothing of it runs unless MIROZ_TEST_RECOVERY_HOLD is set.
// Once the recovery has looked at the main task and before it ends what the
// dead starter left, it waits (at most two minutes) while the file the
// variable names exists.
void recovery_hold() {
    const char *path = secure_getenv("MIROZ_TEST_RECOVERY_HOLD");
    if (!path || !*path || access(path, F_OK) != 0) return;
    dprintfx(D_ALWAYS, "%s The recovery holds while %s exists.\n", sid(), path);
    for (int waited = 0; waited < 120000 && access(path, F_OK) == 0; waited += 100) usleep(100000);
}

}  // namespace

int StepRecovery::endOrphans(int deadStarter) {
    if (deadStarter <= 1 || pid_t(deadStarter) == getpid()) return 0;
    // Every process of a step runs in its starter's session. A live process
    // under the dead starter's pid that leads a session of its own is
    // another's: that session is left alone.
    char state = 0;
    pid_t session = 0;
    if (state_and_session(deadStarter, state, session) && state != 'Z' && state != 'X' &&
        session == deadStarter) {
        dprintfx(D_ALWAYS, "%s Process %d leads a session again; nothing of the step is ended.\n",
                 sid(), deadStarter);
        return 0;
    }
    std::vector<pid_t> left = session_members(deadStarter);
    if (left.empty()) return 0;
    dprintfx(D_ALWAYS, "%s %d process(es) of the step outlived their starter %d; they are ended.\n",
             sid(), int(left.size()), deadStarter);
    int count = int(left.size());
    // Ended at once: nothing watches them, and the step is given back.
    for (int round = 0; round < 200 && !left.empty(); round++) {
        for (pid_t p : left) kill(p, SIGKILL);
        usleep(50000);
        left = session_members(deadStarter);
    }
    if (!left.empty())
        dprintfx(D_ALWAYS, "%s %d process(es) of the step did not end.\n", sid(), int(left.size()));
    return count;
}

void StepRecovery::run() {
    dprintfx(D_ALWAYS, "%s Starter is running in recovery mode.\n", sid());
    // The starter that died: its step's processes are ended before the
    // step's end is reported, so that none of them runs on unwatched while
    // the step runs again elsewhere.
    int dead = 0, job = 0;
    bool have_dead = _m._status_file->restore(StatusMgr::REC_STARTER_PID, dead) == StatusFile::OK;
    // The main task: recorded by its starter once started, and noted by the
    // task's own process before it ran anything of the user's, which covers
    // a starter that died between the two.
    bool have_job =
        _m._status_file->restore(StatusMgr::REC_JOB_PID, job) == StatusFile::OK && job > 1;
    if (!have_job) have_job = (job = read_task_note(_m.mainTaskNotePath()).pid) > 1;
    // The main task still ran when its starter died: it is ended with the
    // rest, and the step is given back. One that had ended is the
    // startd's (the subreaper of the starters' processes), which keeps its
    // wait status for this starter: the step then ends as the task did.
    // What decides is that wait status, not the look taken before the
    // kill: a task that ends between the two ended by itself.
    char job_state = 0;
    pid_t job_parent = 0, job_session = 0;
    bool job_seen = have_job && have_dead &&
                    state_parent_session(pid_t(job), job_state, job_parent, job_session) &&
                    job_session == pid_t(dead);
    bool job_ran_on = job_seen && job_state != 'Z' && job_state != 'X';
    // A task of the dead starter's that the startd (this starter's parent),
    // the master above it or the dead starter's keeper now holds: its wait
    // status comes, however long they take to collect it.
    bool startd_collects = job_seen && (held_above(job_parent) || a_keeper(job_parent));
    recovery_hold();
    if (have_dead) endOrphans(dead);
    TaskNote note = read_task_note(_m.mainTaskNotePath());
    if (!have_job && have_dead && (job = note.pid) > 1) {
        // Nothing of the dead starter's runs any more: the note of a task
        // process that was still starting is there now or never will be.
        // Whether the task still ran is not known, so an end by SIGKILL
        // counts as this starter's.
        have_job = true;
        job_ran_on = true;
        startd_collects = state_parent_session(pid_t(job), job_state, job_parent, job_session) &&
                          job_session == pid_t(dead) &&
                          (held_above(job_parent) || a_keeper(job_parent));
    }
    int job_wait = 0;
    bool job_ended = false;
    if (have_job && have_dead && note.ended && note.pid == job) {
        // Reaped by the starter that died, which had not taken its end in.
        job_wait = note.wait_status;
        job_ended = true;
    } else if (have_job && have_dead &&
               unwatched_exit(_m._step ? _m._step->id() : string(), pid_t(job),
                              startd_collects ? 60000 : 3000, job_wait)) {
        // Seen running and then killed: ended here, before its end. Any
        // other end is the task's own.
        bool killed_here = job_ran_on && WIFSIGNALED(job_wait) && WTERMSIG(job_wait) == SIGKILL;
        job_ended = !killed_here;
        if (job_ran_on && job_ended)
            dprintfx(D_ALWAYS, "%s The main task %d ended by itself before it was ended here.\n",
                     sid(), job);
    }
    _m._status_mgr->stepInitialization();
    _m._environment.initTaskEnv();
    Status *st = _m._status_mgr->statusRec();
    // The state the step had reached when its starter died.
    int saved = 0;
    if (st && _m._status_file->restore(StatusMgr::REC_STEP_STATE, saved) == StatusFile::OK)
        st->state(saved);
    if (st && !st->isTerminated()) {
        if (job_ended)
            _m._status_mgr->masterTaskEndedUnwatched(job_wait);
        else if (!have_job && (st->state_code == Status::PENDING ||
                               st->state_code == Status::IDLE || st->state_code == Status::READY))
            _m._status_mgr->stepTerminated(
                string::format("%s: The Miroz_starter process terminated before the job step "
                               "completed. The job step is rejected.\n",
                               _m.programName()),
                Status::REJECTED);
        else
            _m._status_mgr->stepTerminated(
                string::format("%s: The Miroz_starter process terminated before the job step "
                               "completed. The job step is vacated.\n",
                               _m.programName()),
                Status::VACATED);
    }
    _m._status_mgr->restore();
    if (starterSetting("JOB_EPILOG").empty()) _m._status_mgr->epilogComplete(nullptr);
    if (starterSetting("JOB_USER_EPILOG").empty()) _m._status_mgr->ueEpilogComplete(nullptr);
    if (_m._status_mgr->prolog_running || _m._status_mgr->ue_prolog_running) {
        if (_m._environment.restore(_m._status_file) != 0)
            dprintfx(D_ALWAYS, "Environement restore failed, attempting epilogs anyway\n.");
    }
    if (job_ended) _m._environment.setMasterExitStatus(job_wait, nullptr);
    if (_m._status_mgr->ue_prolog_running) {
        Credential *cred = _m._job ? _m._job->credential() : nullptr;
        string error;
        if (!cred || sendToSchedd(_m._job->schedd_host, new GetCredentialsOutboundTransaction(
                                                            _m._step->id(), cred)) != 0) {
            _m._status_mgr->ueEpilogComplete(nullptr);
        } else if (OwnerCredential::verifyUid(*cred, error) != 0 ||
                   OwnerCredential::verifyGid(*cred, error) != 0) {
            _m._status_mgr->credentials_not_set = 1;
            if (Status *s = _m._status_mgr->statusRec())
                s->setMessage(
                    string::format("%s: Cannot set user credentials.\n", _m.programName()) + error,
                    Status::MESSAGE_ERROR);
        }
    }
    _m.cleanupJob();
}
