/*
 * Takes one step from its first check to the end of its starter, as a chain of calls that each
 * start a child or go straight on. In the set-up methods a result of 1 stops the chain and 0 lets
 * it continue. Children that have been started sit in one process list, which the terminate
 * methods walk to send signals and the exit handlers shrink. When that list is empty, termination
 * goes directly to the end sequence; otherwise the exits of the children lead there. Some methods
 * run in the forked child, between fork and exec, and can end that process instead of returning.
 */
#include "starter/process/StarterSetting.h"
#include "starter/managers/JobMgr.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "coremz/config/ConfigStanza.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/frame/MzSingleNetProcess.h"
#include "coremz/frame/SingleThread.h"
#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/model/QuiescorJobId.h"
#include "coremz/net/Listener.h"
#include "coremz/net/Mailer.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/runtime/LoginEnvironment.h"
#include "coremz/runtime/Printer.h"
#include "coremz/runtime/debug.h"
#include "coremz/spool/StatusFile.h"
#include "starter/process/OwnerCredential.h"
#include "starter/process/StarterContext.h"
#include "starter/managers/ProcessKinds.h"
#include "starter/managers/ChildSetup.h"
#include "starter/managers/StepFiles.h"
#include "starter/process/StepName.h"
#include "starter/process/StepTasks.h"
#include "starter/outbound/StarterOutbound.h"
#include "starter/process/StarterProcess.h"
#include "starter/process/QvrsHelperProcess.h"
#include "starter/outbound/StarterScheddOutbound.h"
#include "starter/status/StarterStep.h"
#include "starter/status/StatusMgr.h"

namespace {

// The status file, the working directory and the main task's pid note are all placed by this one
// setting, so they stay in the same directory.
string execute_directory() { return starterSetting("EXECUTE"); }

// A name that can be one path component.

string path_in(const string &dir, const string &name) {
    // An absolute name ignores dir. For example, dir "/home/u" with "err.0" gives "/home/u/err.0",
    // while "/tmp/err.0" comes back unchanged.
    if (name.data()[0] == '/') return name;
    return dir + "/" + name;
}

// Test hooks, for the tests that need the starter to die at a given point
// of the main task's life; nothing of them runs unless their variable is
// set. MIROZ_TEST_START_HOLD: once the main task is forked and before the
// starter records it; MIROZ_TEST_END_HOLD: once the main task is reaped and
// before the starter takes its end in. There the starter waits (at most
// two minutes) while the file the variable names exists.
void test_hold(const char *variable, const char *what) {
    // secure_getenv gives null in a process running with raised privileges through set-user-ID or
    // the like, so the hook stays off there even when the variable is set.
    const char *path = secure_getenv(variable);
    if (!path || !*path || access(path, F_OK) != 0) return;
    dprintfx(D_ALWAYS, "%s The %s holds while %s exists.\n", sid(), what, path);
    // Each round sleeps 100000 microseconds and counts 100 milliseconds, so 1200 rounds make up
    // the two minutes. Removing the file ends the wait within about one round.
    for (int waited = 0; waited < 120000 && access(path, F_OK) == 0; waited += 100) usleep(100000);
}

}  // namespace

// The cast passes over steps that are not job steps, so the result may come after other kinds of
// step in the job's list. A null job gives null as well.
JobStep *JobMgr::firstJobStep(Job *job) {
    if (!job) return nullptr;
    UiLink<Step> *cur = nullptr;
    for (Step *s = job->getFirstStep(cur); s; s = job->getNextStep(cur))
        if (JobStep *js = dynamic_cast<JobStep *>(s)) return js;
    return nullptr;
}

// Members are built in the order the class declares them, not in the order of this list. _step
// must stay declared before _master_task, _tasks and _child, which are built from it. _child keeps
// references to _program_name and _child_socket, so values assigned to these later still reach the
// children.
JobMgr::JobMgr(Job *job, StarterContext *starter, int hardLimitSig)
    : _job(job),
      _starter(starter),
      _full_job(job),
      _step(firstJobStep(job)),
      _master_task(StepTasks::findMaster(_step)),
      _tasks(_step, _master_task),
      _child(_step, _program_name, _child_socket),
      _hard_limit_signal(hardLimitSig) {
    if (_job) _job->get_ref("JobMgr");  // given back by the destructor
    // These helpers receive the manager while _status_file and _status_mgr are not yet set, so
    // their constructors must not use either one.
    _orders = std::make_unique<StepOrders>(*this);
    _end = std::make_unique<StepEnd>(*this);
    _ckpt = std::make_unique<StepCkpt>(*this);
    _prologs = std::make_unique<StepProlog>(*this);
    _staging = std::make_unique<StepStaging>(*this);
    _status_file = new StatusFile(execute_directory(), _step ? _step->id() : string());
    _status_mgr = new StatusMgr(_step, _status_file, this);
    // Without a starter the socket paths stay empty and the program name falls to the default
    // below.
    if (_starter) {
        _program_name = _starter->process().programName();
        _startd_socket = _starter->process().netprocessUnixPath();
    }
    if (_program_name.empty()) _program_name = "Miroz_starter";
    _environment.initEnv(_step);
    // What the children need of the configuration is read here, before any
    // fork: a child takes no lock.
    (void)StepTasks::localHost();
    (void)StepTasks::localMachine();
    // With no configuration loaded, the user name falls back to its default here and the wait
    // keeps the 120 from its declaration.
    MzConfig *c = MzNetProcess::theConfig;
    _product_user = c ? c->param_string("MIROZ_USER", "miroz") : string("miroz");
    if (c) {
        int wait = c->param_int("STARTER_TERMINATE_WAIT", 120);
        // Zero or a negative setting would make the termination timer useless, so it counts as
        // unset: 0 and -5 both give 120, 30 stays 30.
        _terminate_wait = wait > 0 ? wait : 120;
    }
}

JobMgr::~JobMgr() {
    // The timer's callback holds this pointer, so it has to be gone before anything else is torn
    // down.
    cancelExitTimer();
    // The status manager was built on the status file, so it goes first.
    delete _status_mgr;
    delete _status_file;
    // The list does not own its processes; the user environment prolog is
    // the prologs'.
    _prologs.reset();
    // The prologs are reset above and not left to member destruction, which would come after this
    // reference is given back.
    if (_job) _job->rel_ref("JobMgr");
}

// --- the process list ---

void JobMgr::addProcess(StarterProcess *p) { _processes.insert(_processes.begin(), p); }

// Hands out the newest process, since addProcess inserts at the front, or null when the list is
// empty. The process is no longer listed afterwards, so terminate orders do not reach it any more.
StarterProcess *JobMgr::takeFirstProcess() {
    if (_processes.empty()) return nullptr;
    StarterProcess *p = _processes.front();
    _processes.erase(_processes.begin());
    return p;
}

// Compares pointers and does not delete the process: the exit handlers go on using it after this
// call. A process that is not listed is ignored.
void JobMgr::removeProcess(StarterProcess *p) {
    for (auto it = _processes.begin(); it != _processes.end(); ++it)
        if (*it == p) {
            _processes.erase(it);
            return;
        }
}

// At most one timer runs. Each call starts the full wait again, so with 120 seconds the callback
// comes 120000 milliseconds after the last call.
void JobMgr::startExitTimer() {
    cancelExitTimer();
    _exit_timer = SingleThread::addTimer(_terminate_wait * 1000, [this] {
        // Cleared before killStep, because that can come back to startExitTimer, which would
        // otherwise cancel a timer that has already fired.
        _exit_timer = 0;
        killStep();
    });
}

void JobMgr::cancelExitTimer() {
    if (_exit_timer) SingleThread::cancelTimer(_exit_timer);
    _exit_timer = 0;
}

// Looks in the configured directory first, then beside the starter's own program:
// "/opt/m/bin/starter" gives "/opt/m/bin/" plus name. When that path has no slash, or there is no
// starter, the bare name is returned.
string JobMgr::supportProgram(const char *name) {
    string bin = starterSetting("BIN");
    if (!bin.empty()) return bin + "/" + name;
    string self = _starter ? _starter->process().programPath() : string();
    const char *slash = strrchr(self.data(), '/');
    if (!slash) return string(name);
    return string(self.data(), int(slash - self.data())) + "/" + name;
}

void JobMgr::buildHostList() { _host_list = _tasks.hostList(); }

// --- the set-up sequence ---

int JobMgr::getFullJob() {
    // A serial step needs nothing more than the job it was given. An override that returns 1 stops
    // runJob without another stepError, so it must have ended the step itself.
    _full_job = _job;
    return 0;
}

void JobMgr::runJob() {
    _status_mgr->stepInitialization();
    Credential *cred = _job ? _job->credential() : nullptr;
    // Comes before any child is started. A missing credential is refused in the same way and is
    // reported as uid 0 and gid 0, and the later set-up methods rely on this when they use the
    // credential unchecked.
    if (!cred || OwnerCredential::isPrivileged(*cred)) {
        stepError(string::format("%s: Cannot run a job for root, uid=%d, gid=%d.\n", programName(),
                                 cred ? cred->uid : 0, cred ? cred->gid : 0));
        return;
    }
    if (getFullJob() == 1) return;
    string message;
    if (_environment.initPrologEnv(_step, jobType(), _status_file, message) == 1) {
        stepError(message);
        return;
    }
    _environment.initTaskEnv();
    if (_master_task) {
        buildHostList();
        Status *st = _status_mgr->statusRec();
        // A step already marked terminated must not go on to its prolog. Its end has been
        // recorded, so no second error is raised here.
        if (st && st->isTerminated()) return;
        _environment.initResourceList(_host_list, _status_file);
    }
    // The rest of the set-up continues from continueSetup, prologsComplete and setupComplete, in
    // that order.
    _prologs->runProlog();
}

// Takes the error number as an argument because errno can change between the failed fork and the
// building of this text.
string JobMgr::forkFailure(const char *what, int e) const {
    return string::format("%s: Cannot fork process for %s. errno=%d [%s]\n", programName(), what, e,
                          strerror(e));
}

void JobMgr::initChild(StarterProcess &p) { initChildOfKind(*this, p); }

void JobMgr::processEnded(StarterProcess &p) { processEndedOfKind(*this, p); }

// Runs in the child and does not return. The administrator's prolog reports on the startd socket
// because _child_socket is filled in by continueSetup, which comes after that prolog.
void JobMgr::startupFailure(const StarterProcess &p, const string &message) {
    ChildSetup::startupFailure(
        message, p.type() == StarterProcess::PROLOG ? _startd_socket.data() : _child_socket.data());
}

// Needs a job with a credential, which runJob has checked. The owner's ids are verified before
// credentials are fetched or the executable is staged, so nothing is prepared for an owner this
// machine does not accept. Each return of 1 written out here follows a stepError.
int JobMgr::continueSetup() {
    setCkptVars();
    string exec_dir = execute_directory();
    // errno is saved at once on failure, since the calls that build the message may change it.
    if (chdir(exec_dir.data()) != 0) {
        int e = errno;
        stepError(
            string::format("%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                           programName(), "execute", exec_dir.data(), StepTasks::localHost().data(),
                           int(geteuid()), e, strerror(e)));
        return 1;
    }
    Credential *cred = _job->credential();
    string error;
    if (OwnerCredential::verifyUid(*cred, error) != 0) {
        stepError(string::format("%s: Uid cannot be verified on %s.\n", programName(),
                                 StepTasks::localHost().data()) +
                  error);
        return 1;
    }
    if (OwnerCredential::verifyGid(*cred, error) != 0) {
        stepError(string::format("%s: Gid cannot be verified on %s.\n", programName(),
                                 StepTasks::localHost().data()) +
                  error);
        return 1;
    }
    // Asks the job's schedd for the credentials when the flag says they did not come with the job.
    // This has to finish before staging and the user environment prolog, which follow it.
    if (cred->flags & Credential::FETCH_FROM_SCHEDD) {
        if (sendToSchedd(_job->schedd_host,
                         new GetCredentialsOutboundTransaction(_step->id(), cred)) != 0) {
            stepError(
                string::format("%s: Cannot get user credentials from Schedd.\n", programName()));
            return 1;
        }
    }
    if (_master_task && masterSetup() == 1) return 1;
    string message;
    // The socket must be listening before the user environment prolog is forked, because from here
    // on failing children report on it.
    if (StarterContext *s = _starter) {
        if (s->childListenSocket(_step, message) == 1) {
            stepError(message);
            return 1;
        }
        _child_socket = s->childSocketPath();
    }
    return _prologs->runUeProlog();
}

int JobMgr::prologsComplete() { return _prologs->runCheckPriv(); }

// Records the end of the set-up before the master task is forked, so the status follows the real
// order of events.
int JobMgr::setupComplete() {
    _status_mgr->setupComplete();
    return runMaster();
}

// --- the master set-up and the master task ---

int JobMgr::masterSetup() { return _staging->stage(); }

// Builds one shell command line, forks the master task with it and records the process. Until
// addProcess takes it into the list, p belongs to this method, and each failure before that point
// deletes it.
int JobMgr::runMaster() {
    Credential *cred = _job->credential();
    const StepVars &v = _step->stepVars();
    TaskInstance *ti = StepTasks::firstInstance(_master_task);
    TaskProcess *p = new TaskProcess(this, StarterProcess::MASTER_TASK, ti);
    string shell = v.shell.empty() ? string("/bin/sh") : v.shell;
    // The staged copy is preferred. With no staged path, the executable named by the master task
    // is run.
    string command = _executable_path.empty() && _master_task ? _master_task->vars().executable
                                                              : _executable_path;
    string args = _master_task ? _master_task->vars().exec_args : string();
    // With exec the shell replaces itself, so the recorded pid becomes the program's own. Command
    // "/u/a.out" with arguments "-n 4" runs as: /bin/sh -c "exec /u/a.out -n 4". The arguments are
    // not quoted, so the shell expands them and splits them into words.
    string line = string("exec ") + command + " " + args;
    bool restart = (v.flags & StepVars::FLAG_RESTART_FROM_CKPT) != 0;
    if (_step->job_type == 1 && (v.flags & StepVars::FLAG_QUIESCOR_CKPT)) {
        // The Quiescor tools: their helper gives the insert the command
        // line takes; a restart runs the tools' restarter instead of the
        // program.
        QvrsHelperProcess *helper = new QvrsHelperProcess(
            this, restart ? StarterProcess::QVRS_RESTART : StarterProcess::QVRS_EXECUTE);
        // These variables must be set before the helper's environment is built below. The two
        // added with addUserVarUnlessSet give way to values the user has chosen.
        _environment.setCkptJobID(quiescorJobId(_step));
        _environment.setQvrsDebug();
        _environment.setQvrsPhysnet();
        _environment.addUserVarUnlessSet("QVR_FD_RESTORESTDIO", "strict");
        _environment.addUserVarUnlessSet("QVR_PROC_IGNORE_ORPHANGROUPS", "1");
        string error;
        int rc;
        {
            // This environment serves the helper alone. The task's is built again further down,
            // after QVRS_INSERT and the working directory have been added.
            Environment::Env helper_env = _environment.getTaskEnv();
            rc = helper->run(programName(), _ckpt->toolDir(), helper_env.envp(), error);
        }
        if (rc != 0) {
            // The helper is not in the process list yet, so it has to be deleted here along with
            // p.
            delete helper;
            delete p;
            stepError(error, Status::REJECTED);
            return 1;
        }
        addProcess(helper);
        string insert = helper->getQvrsInsert();
        if (insert.empty()) {
            // Without its insert the program would run outside the tools
            // and could never be checkpointed.
            helper->reportStdErr();
            // Only p is deleted. The helper is already listed, so stepError finds it there and
            // signals it like the other processes.
            delete p;
            stepError(
                string::format("%s: %s gave no command line for the job step. %s\n", programName(),
                               helper->name().data(), helper->stdErrText().data()),
                Status::REJECTED);
            return 1;
        }
        _environment.setUserVar("QVRS_INSERT", insert);
        // On a restart the restarter stands alone, without command or arguments. Otherwise the
        // insert goes in front of the program: "exec", insert, command, arguments.
        line = restart ? string("exec ") + _ckpt->toolDir() + "/mz_qvrs-restarter"
                       : string("exec ") + insert + " " + command + " " + args;
    }
    p->command = line;
    _environment.setPwdVar(v.initial_dir);
    Environment::Env env = _environment.getTaskEnv();
    dprintfx(D_STARTER, "%s Using setpenv to start task, \"%s %s %s\", for user %s.\n", sid(),
             shell.data(), "-c", line.data(), cred->user_name.data());
    char *argv[] = {const_cast<char *>(shell.data()), const_cast<char *>("-c"),
                    const_cast<char *>(line.data()), nullptr};
    // The task's process notes its pid before it runs anything of the
    // user's: a starter killed before it records the task below still
    // leaves the task known to the one that takes over. A note of an
    // earlier run goes first.
    p->pid_note = mainTaskNotePath();
    if (!p->pid_note.empty()) unlink(p->pid_note.data());
    if (p->setpenv(0, nullptr, cred->user_name.data(), 9, env.envp(), argv) != 0) {
        // Saved before delete, which may change errno.
        int e = errno;
        delete p;
        stepError(forkFailure("main task", e), Status::REJECTED);
        return 1;
    }
    test_hold("MIROZ_TEST_START_HOLD", "start");
    // From here a terminate order or a start-up failure report can find the task by its list
    // entry.
    addProcess(p);
    _status_mgr->masterStarted(int(p->pid()));
    dprintfx(D_ALWAYS, "%s Main task program started (pid=%d process count=%d).\n", sid(), p->pid(),
             int(_processes.size()));
    // The running status is reported only after a restart from the system's checkpoint has
    // succeeded. A restart under the Quiescor tools skips this call, because the command line has
    // already started their restarter.
    if ((v.flags & StepVars::FLAG_RESTART_FROM_CKPT) && !(v.flags & StepVars::FLAG_QUIESCOR_CKPT) &&
        _ckpt->restartFrom(p) != 0)
        return 1;
    _status_mgr->masterRunning(ti);
    return 0;
}

// Runs in the child. The switch to the owner comes first, so the initial directory is entered with
// the owner's rights and not the starter's.
void JobMgr::initMasterTask() {
    initTask();
    const StepVars &v = _step->stepVars();
    if (chdir(v.initial_dir.data()) != 0)
        _child.directoryFailure(v.initial_dir, StepTasks::localHost(), errno);
    if (v.flags & StepVars::FLAG_RESTART_FROM_CKPT) {
        // The system's restart is the starter's; the Quiescor tools'
        // restarter runs here, its output added to the step's files.
        if (!(v.flags & StepVars::FLAG_QUIESCOR_CKPT)) ::_exit(-5);
        // Appending keeps the output written before the checkpoint. The early return matters,
        // since setupIO would truncate those files.
        _child.setStdio(ChildSetup::APPEND);
        return;
    }
    setupIO();
}

void JobMgr::initTask() { _child.enterTask(_job->credential()); }

// The id becomes part of a file name, so it must pass as a single path component. Directory
// "/var/exec" and id "h1.5.0" give "/var/exec/h1.5.0.task".
string JobMgr::mainTaskNotePath() const {
    string dir = execute_directory();
    if (dir.empty() || !_step || !usableComponent(_step->id().data())) return string();
    return dir + "/" + _step->id() + ".task";
}

// --- start-up mail ---

Mailer *JobMgr::startupMailHeader() {
    Credential *cred = _job->credential();
    const StepVars &v = _step->stepVars();
    LocalMailer *m = new LocalMailer();
    // Without a notify user the mail goes to the owner on the submitting host. A notify user is
    // passed as written, with an empty host.
    const char *to = v.notify_user.empty() ? cred->user_name.data() : v.notify_user.data();
    m->initialize(to, v.notify_user.empty() ? _job->submit_host.data() : "", _job->name.data());
    m->append_line("\nMirozen Job Step: %s", _step->name.data());
    m->append_line("Your job step, \"%s\" has started.\n", _step->id().data());
    m->append_line("Starter Information:");
    time_t q = time_t(_job->queue_date);
    char when[64];
    ctime_r(&q, when);
    // ctime_r ends its text with a newline, which would break the line in the mail.
    when[strcspn(when, "\n")] = '\0';
    m->append_line("%18s %s", "Submitted:", when);
    return m;
}

// --- ends ---

void JobMgr::stepError(const string &message, int state) {
    // The state is recorded before the processes are signalled, because with no process left
    // terminateStep enters the end sequence at once and that needs the final state.
    dprintfx(D_STARTER, "%s Jop step is being terminated (process count = %d).\n", sid(),
             int(_processes.size()));
    // A step that has already started more than one task is vacated rather than rejected:
    // started_tasks of 2 changes the state, 1 leaves it.
    if (state == Status::REJECTED && _status_mgr->started_tasks > 1) state = Status::VACATED;
    _status_mgr->stepTerminated(message, state);
    terminateStep(SIGTERM);
}

// With an empty list no exit will come to carry the step on, so the end sequence is begun
// directly.
void JobMgr::terminateStep(int sig) {
    if (!_processes.empty()) {
        dprintfx(D_STARTER, "%s Terminating step with active process count = %d.\n", sid(),
                 int(_processes.size()));
        terminateProcesses(sig);
    } else {
        Status *st = _status_mgr->statusRec();
        dprintfx(D_STARTER, "%s Terminating step with no active processes, state is %s.\n", sid(),
                 st ? st->stateName() : "");
        cleanupJob();
    }
}

// Signals the other processes first and merely counts the tasks, which terminateTasks handles
// afterwards.
void JobMgr::terminateProcesses(int sig) {
    int tasks = 0;
    // The tools' checkpoint of a serial step cannot be stopped halfway.
    bool serial_quiescor =
        _step && _step->job_type == 0 && (_step->stepVars().flags & StepVars::FLAG_QUIESCOR_CKPT);
    for (StarterProcess *p : _processes) {
        // A child that reported a failed start is ending by itself, so it gets no signal and
        // starts no timer.
        if (p->start_failed) continue;
        if (p->type() == StarterProcess::MASTER_TASK || p->type() == StarterProcess::TASK) {
            ++tasks;
            continue;
        }
        if (serial_quiescor) {
            dprintfx(D_STARTER,
                     "%s Avoided sending signal %d to the process because checkpoint cannot be "
                     "stopped.\n",
                     sid(), sig);
            continue;
        }
        // A checkpoint program is interrupted, never killed: it ends its
        // checkpoint and reports.
        int s = sig;
        if (sig == SIGKILL && (p->type() == StarterProcess::CKPT_STARTER ||
                               p->type() == StarterProcess::QVRS_CHECKPOINT))
            s = SIGINT;
        dprintfx(D_STARTER, "%s Sending signal %d to the %s process (%d).\n", sid(), s,
                 p->name().data(), p->pid());
        p->signalProcessGroup(s);
        startExitTimer();
    }
    if (tasks > 0) {
        terminateTasks(sig);
        // Started even when terminateTasks held its signals back for the Quiescor halt. If the
        // halt does not end the tasks in time, the timer returns with SIGKILL. That pass starts
        // the timer again, so the attempt repeats until the list is empty.
        startExitTimer();
    }
}

void JobMgr::terminateTasks(int sig) {
    // The tasks and the master of a step under the Quiescor tools are ended
    // by the tools' halt, which stops the whole job. When the termination
    // timer has run out after the halt (SIGKILL), they are killed.
    bool quiescor = _step && (_step->stepVars().flags & StepVars::FLAG_QUIESCOR_CKPT);
    bool interactive = _job && _job->isInteractive();
    bool forced = sig == SIGKILL;
    for (StarterProcess *p : _processes) {
        if (p->start_failed) continue;
        if (p->type() == StarterProcess::TASK) {
            // A SIGTERM to a batch step under the tools skips its tasks. An interactive step, or
            // SIGKILL, gets the signal through.
            if (quiescor && !interactive && !forced) continue;
            TaskProcess *t = static_cast<TaskProcess *>(p);
            dprintfx(D_STARTER, "%s Sending signal %d to task %d process (%d).\n", sid(), sig,
                     t->instance ? t->instance->task_id : -1, p->pid());
            p->signalProcessGroup(sig);
        } else if (p->type() == StarterProcess::MASTER_TASK) {
            // Under the tools the master is killed only when three things hold: the signal is
            // SIGKILL, the halt has been sent, and no checkpoint is under way. A SIGKILL that
            // arrives before any halt still runs the halt first, and one that arrives during a
            // checkpoint is put off.
            if (quiescor && !(forced && _halt.sent() && !_status_mgr->ckpt_in_progress)) {
                if (_status_mgr->ckpt_in_progress) {
                    _halt.delayUntilCkptEnds();
                    dprintfx(D_STARTER,
                             "Received terminate order for %s when checkpoint was in progress. "
                             "Delaying step termination until checkpoint completes.\n",
                             sid());
                } else {
                    _halt.run();
                }
                continue;
            }
            dprintfx(D_STARTER, "%s Sending signal %d to the master task process (%d).\n", sid(),
                     sig, p->pid());
            p->signalProcessGroup(sig);
        }
    }
}

// Called by the termination timer. It takes the same path as an ordinary order, so processes that
// have ended in the meantime are not touched.
void JobMgr::killStep() {
    dprintfx(D_ALWAYS, "%s Timer waiting for all processes to terminated has expired.\n", sid());
    terminateStep(SIGKILL);
}

void JobMgr::childStartupFailure(int pid, const string &message) {
    StarterProcess *found = nullptr;
    for (StarterProcess *p : _processes)
        if (p->pid() == pid) found = p;
    // The report can name a pid that is not in the list, and is then ignored.
    if (!found) return;
    // Set before stepError, so that the termination it starts passes over this process. The
    // process stays listed until its exit is handled.
    found->start_failed = 1;
    int state = _status_mgr->processStartupFailed(found, message);
    if (state == Status::REJECTED || state == Status::REMOVED) stepError(message, state);
}

// The process leaves the list first, so the count and the test for an empty list cover only what
// is still alive. Its result is taken in before the delete, and taskCompletes comes last because
// it may begin the end sequence.
void JobMgr::taskExit(StarterProcess *p) {
    removeProcess(p);
    TaskProcess *t = static_cast<TaskProcess *>(p);
    dprintfx(D_STARTER, "%s Task process (%d) exited, process_count=%d, task id=%d.\n", sid(),
             p->pid(), int(_processes.size()), t->instance ? t->instance->task_id : -1);
    if (_processes.empty()) cancelExitTimer();
    _status_mgr->taskCompleted(t);
    delete p;
    taskCompletes();
}

void JobMgr::masterTaskExit(StarterProcess *p) {
    test_hold("MIROZ_TEST_END_HOLD", "end");
    removeProcess(p);
    dprintfx(D_STARTER, "%s Task process (%d) exited, process_count=%d.\n", sid(), p->pid(),
             int(_processes.size()));
    if (_processes.empty()) cancelExitTimer();
    _status_mgr->masterTaskCompleted(static_cast<TaskProcess *>(p));
    // The exit status has to be in the environment before taskCompletes, since the epilogs may
    // start from there, and it must be read before p is deleted.
    _environment.setMasterExitStatus(p->wait_status(), _status_file);
    delete p;
    taskCompletes();
}

void JobMgr::cleanupStdErr() {
    if (!_master_task || !_step) return;
    const StepVars &v = _step->stepVars();
    // An empty error file is kept when the step has a checkpoint or was restarted, because a later
    // run may append to it.
    if (_step->ckpt_time > 0 || (v.flags & StepVars::FLAG_RESTART_FROM_CKPT) || v.error.empty() ||
        v.error == "/dev/null")
        return;
    string path = path_in(v.initial_dir, v.error);
    string error;
    // From here the effective user is the owner, and every path below has to reach unsetUserEuid.
    // A return added in between would leave the starter with the owner's rights.
    if (OwnerCredential::setUserEuid(*_job->credential(), error) != 0) return;
    struct stat st;
    // lstat does not follow links, so a symbolic link fails the regular file test and stays, even
    // when it points to an empty file.
    if (lstat(path.data(), &st) != 0) {
        int e = errno;
        dprintfx(D_ALWAYS, "%s cleanupStdErr: cannot stat %s. rc=%d errno=%d [%s]\n", sid(),
                 path.data(), -1, e, strerror(e));
    } else if (S_ISREG(st.st_mode) && st.st_size == 0) {
        if (unlink(path.data()) == 0) {
            dprintfx(D_ALWAYS, "%s cleanupStdErr: removing %s.\n", sid(), path.data());
        } else {
            int e = errno;
            dprintfx(D_ALWAYS, "%s cleanupStdErr: Error removing %s. rc=%d errno=%d [%s]\n", sid(),
                     path.data(), -1, e, strerror(e));
        }
    }
    OwnerCredential::unsetUserEuid();
}

// The final status goes out first, because exit ends the starter. A manager without a starter just
// records it.
void JobMgr::stepComplete() {
    _status_mgr->stepComplete();
    if (_starter) _starter->process().exit(0);
}

// --- what the serial manager does not do ---

// Serial steps have nothing to start on this order.
void JobMgr::initiateExecOrder() {}

// Called after each task exit as well as from terminateStep, so it can be reached more than once
// in the life of a step.
void JobMgr::cleanupJob() { _end->begin(); }

void JobMgr::runSlaveTask(int fd, int) {
    // Only the parallel managers start tasks for a passed request.
    if (fd >= 0) ::close(fd);
}
void JobMgr::updateTaskPids(int *, int) {}
void JobMgr::processTaskStatus(unsigned, unsigned, string, int) {}
void JobMgr::setMasterHostPort(string, int) {}
void JobMgr::removeStep(string) {}
