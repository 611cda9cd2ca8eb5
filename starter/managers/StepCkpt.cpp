/*
 * Carries a step's checkpoint from order to end, and restarts the step from the files left behind.
 * startOrder asks the status manager, runProgram chooses the program and file names, and spawn
 * starts it and adds it to the job manager's process list. Its end arrives at starterExit or
 * quiescorExit, which clears ckpt_in_progress, reports the result and frees the process.
 * order_type keeps the order's type until enforceActionAfter acts on it.
 */
#include "starter/managers/StepCkpt.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/CkptParms.h"
#include "coremz/model/Credential.h"
#include "coremz/model/StepVars.h"
#include "coremz/model/Job.h"
#include "coremz/model/QuiescorJobId.h"
#include "coremz/model/Status.h"
#include "coremz/runtime/LoginEnvironment.h"
#include "coremz/runtime/Printer.h"
#include "coremz/runtime/debug.h"
#include "starter/process/CkptStarterProcess.h"
#include "starter/process/QvrsCkptProcess.h"
#include "starter/process/QvrsHelperProcess.h"
#include "starter/managers/JobMgr.h"
#include "starter/process/OwnerCredential.h"
#include "coremz/frame/MzSingleNetProcess.h"
#include "starter/process/StarterContext.h"
#include "starter/process/StarterProcess.h"
#include "starter/process/StepName.h"
#include "starter/status/StatusMgr.h"

namespace {

// The number of the newest of base.0 and base.1 (base/ckpt_0 and
// base/ckpt_1 with sep "/ckpt_"), or -1 when neither is.
int newest_ckpt_file(const string &base, const char *sep = ".") {
    int tag = -1;
    time_t newest = 0;
    long newest_ns = 0;
    for (int i = 0; i < 2; i++) {
        string name = base + string::format("%s%d", sep, i);
        struct stat st;
        if (stat(name.data(), &st) != 0) continue;
        // Number 1 must be strictly newer to win, so a tie keeps number 0. Nanoseconds decide
        // within the same second: 100 s and 9 ns beats 100 s and 5 ns.
        if (tag < 0 || st.st_mtim.tv_sec > newest ||
            (st.st_mtim.tv_sec == newest && st.st_mtim.tv_nsec > newest_ns)) {
            tag = i;
            newest = st.st_mtim.tv_sec;
            newest_ns = st.st_mtim.tv_nsec;
        }
    }
    return tag;
}

}  // namespace

bool StepCkpt::startOrder(int type) {
    // The order's type becomes the step's only once the order is taken: a
    // refused order leaves a running checkpoint and its action alone.
    if (_mgr._status_mgr->okayToCkpt(type) != 1) return false;
    int start = int(time(nullptr));
    string message;
    if (_mgr._status_mgr->requestCkpt(start, message) != 1) {
        _mgr._status_mgr->reportCkptStartFailure(message, type);
        return false;
    }
    order_type = type;
    // runProgram reports its own failures, so nothing is reported here, and start data is saved
    // only for a program that runs.
    if (runProgram(type) != 0) return false;
    _mgr._status_mgr->saveCkptStartData();
    return true;
}

void StepCkpt::setFileTag(string &base, int &tag) {
    const StepVars &v = _mgr._step->stepVars();
    // An absolute ckpt_file stands alone and a relative one goes under ckpt_dir: "job" in "/data"
    // gives "/data/job". The step is read without a check, so it must exist.
    base = v.ckpt_file.data()[0] == '/' ? v.ckpt_file.str() : v.ckpt_dir + "/" + v.ckpt_file;
    tag = quiescorStep() ? newest_ckpt_file(base, "/ckpt_") : newest_ckpt_file(base);
}

bool StepCkpt::quiescorStep() const {
    return _mgr._step && _mgr._step->job_type == 1 &&
           (_mgr._step->stepVars().flags & StepVars::FLAG_QUIESCOR_CKPT);
}

void StepCkpt::setRestartFileNames(string &file, string &error_file) {
    string base;
    int tag = -1;
    setFileTag(base, tag);
    if (tag < 0) tag = 0;
    file = base + string::format(".%d", tag);
    error_file = base + ".err";
}

void StepCkpt::setFileNames(string &new_file, string &error_file, string &old_file) {
    string base;
    int tag = -1;
    setFileTag(base, tag);
    // The new checkpoint takes the number that is not the newest, so the last one survives if this
    // one fails. Tag 0 gives new 1 and old 0; tag 1 gives new 0 and old 1. With no checkpoint yet,
    // tag -1 gives new 0 and old 1, so old_file may name something that does not exist.
    int new_number = tag == 0 ? 1 : 0;
    const char *sep = quiescorStep() ? "/ckpt_" : ".";
    new_file = base + string::format("%s%d", sep, new_number);
    old_file = base + string::format("%s%d", sep, 1 - new_number);
    error_file = base + (quiescorStep() ? "/ckpt_err" : ".err");
}

// Tries CHECKPOINT_TOOL_DIR, then BIN, then the directory of the running program, and last the
// current directory; an empty setting counts as not set. QvrsHalt::run uses the same search for
// its tool.
string StepCkpt::toolDir() const {
    MzConfig *c = MzNetProcess::theConfig;
    string dir = c ? c->param_string("CHECKPOINT_TOOL_DIR") : string();
    if (!dir.empty()) return dir;
    string bin = c ? c->param_string("BIN") : string();
    if (!bin.empty()) return bin;
    string self = _mgr.starter() ? _mgr.starter()->process().programPath() : string();
    const char *slash = strrchr(self.data(), '/');
    // Cuts at the last slash, so "/opt/bin/starter" gives "/opt/bin". A program directly under the
    // root gives an empty text, which still works because callers add "/" and the name.
    return slash ? string(self.data(), int(slash - self.data())) : string(".");
}

// What differs between the two checkpoint programs: the system's
// checkpoint starter program (the alternating checkpoint files) and the
// Quiescor tools' (a directory per checkpoint).
struct StepCkpt::Program {
    const char *name;
    // Whether a /dev/null that cannot be opened is told in its own words
    // (else as a pipe that cannot be made).
    bool null_text;
    // Must make the class that the end handler casts to: quiescorExit treats its process as a
    // QvrsCkptProcess.
    StarterProcess *(*make)(JobMgr &mgr);
};

namespace {

const StepCkpt::Program kCkptStarter = {"mzckptstarter", true, [](JobMgr &mgr) -> StarterProcess * {
                                            return new CkptStarterProcess(&mgr);
                                        }};
const StepCkpt::Program kQvrsCkpt = {
    "mz_qvrs-checkpoint", false,
    [](JobMgr &mgr) -> StarterProcess * { return new QvrsCkptProcess(&mgr); }};

}  // namespace

int StepCkpt::runProgram(int type) {
    TaskProcess *master = nullptr;
    for (StarterProcess *p : _mgr._processes) {
        // Masters that failed to start are passed over. Of the others the last one decides, and an
        // instance that is not STARTED leaves nullptr, which refuses the order below.
        if (p->type() != StarterProcess::MASTER_TASK || p->start_failed) continue;
        TaskProcess *t = static_cast<TaskProcess *>(p);
        // A main task without an instance of its own (a serial step as the
        // schedd sends it) runs once its process is there.
        master = !t->instance || t->instance->state == TaskInstance::STARTED ? t : nullptr;
    }
    if (!master) {
        _mgr._status_mgr->ckptFailed(string::format(
            "%s: Request to checkpoint job step %s is ignored because the job step is not running, "
            "current state = %s.\n",
            _mgr.programName(), sid(), "READY"));
        return 1;
    }
    string group = string::format("%d", master->crid);
    string new_file, error_file, old_file;
    setFileNames(new_file, error_file, old_file);
    // Types 0 and 1 let the step run on after the checkpoint; every other type asks the program to
    // end it.
    bool terminate = !(type == 0 || type == 1);
    if (quiescorStep()) {
        // The Quiescor tools checkpoint into the new directory, and end the
        // job after it with -k.
        string jobid = quiescorJobId(_mgr._step);
        std::vector<string> words = {kQvrsCkpt.name, jobid, new_file};
        if (terminate) words.push_back("-k");
        return spawn(
            kQvrsCkpt, words,
            string::format("%s Using execv to start checkpoint process, command(argv0)=%s, "
                           "jobid(argv1)=%s, directory(argv2)=%s, flag(argv3)=%s.\n",
                           sid(), kQvrsCkpt.name, jobid.data(), new_file.data(),
                           terminate ? "-k" : "NULL"));
    }
    const char *flag = terminate ? "terminate" : "continue";
    return spawn(kCkptStarter, {kCkptStarter.name, new_file, error_file, old_file, flag, group},
                 string::format("%s Using execv to start checkpoint process, ckpt file=%s, err "
                                "file=%s, old file=%s, flag=%s, crid=%s\n",
                                sid(), new_file.data(), error_file.data(), old_file.data(), flag,
                                group.data()));
}

int StepCkpt::spawn(const Program &program, const std::vector<string> &words, const string &note) {
    StarterProcess *p = program.make(_mgr);
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull < 0 || p->initPipe(true) < 0) {
        // errno is saved first, since close and delete may change it before the message is made.
        int e = errno;
        bool no_null = devnull < 0;
        if (devnull >= 0) ::close(devnull);
        delete p;
        _mgr._status_mgr->ckptFailed(
            no_null && program.null_text
                ? string::format("%s: Cannot open file %s in mode %o. errno=%d [%s]\n",
                                 _mgr.programName(), "/dev/null", 0, e, strerror(e))
                : string::format("%s: Cannot create pipe for %s. errno=%d [%s]\n",
                                 _mgr.programName(), program.name, e, strerror(e)));
        return 1;
    }
    string path = toolDir() + "/" + program.name;
    p->program = path;
    dprintfx(D_CKPT, "%s", note.data());
    // The program's arguments go as separate words, never a joined line.
    std::vector<char *> argv;
    // These pointers lead into words, which must stay unchanged and alive until spawnve returns.
    for (const string &w : words) argv.push_back(const_cast<char *>(w.data()));
    argv.push_back(nullptr);
    Environment::Env env = _mgr._environment.getTaskEnv();
    // Input comes from /dev/null and so is empty; output and errors share one pipe and arrive as a
    // single stream.
    int fds[3] = {devnull, p->processPipe(1), p->processPipe(1)};
    if (p->spawnve(nullptr, 3, fds, path.data(), argv.data(), env.envp()) != 0) {
        int e = errno;
        ::close(devnull);
        delete p;
        _mgr._status_mgr->ckptFailed(_mgr.forkFailure(program.name, e));
        return 1;
    }
    // Marked only after a successful start, so the failure paths above have nothing to undo. Once
    // the process is in the list, its end handler is what frees it.
    _mgr._status_mgr->ckpt_in_progress = 1;
    _mgr.addProcess(p);
    p->closePipe(1);
    ::close(devnull);
    dprintfx(D_ALWAYS, "%s Checkpoint program, %s, started (pid=%d process count=%d).\n", sid(),
             path.data(), p->pid(), int(_mgr._processes.size()));
    return 0;
}

void StepCkpt::quiescorExit(StarterProcess *p) {
    // Taken off the list first, so that the empty test below asks about the other processes only.
    _mgr.removeProcess(p);
    dprintfx(D_STARTER, "%s Checkpoint process %s (%d) exited, process_count=%d.\n", sid(),
             p->name().data(), p->pid(), int(_mgr._processes.size()));
    _mgr._status_mgr->ckpt_in_progress = 0;
    // The message is read out of the process, so the delete has to come after this call.
    _mgr._status_mgr->qvrsCkptCompleted(p, static_cast<QvrsCkptProcess *>(p)->message());
    delete p;
    // With no process left there is nothing for a delayed halt to end, so the job is cleaned up
    // without asking for one.
    if (_mgr._processes.empty()) {
        _mgr.cleanupJob();
    } else if (_mgr._halt.takeDelayed()) {
        // The step was to end while its checkpoint ran: it ends now.
        dprintfx(D_STARTER, "Terminating %s after checkpoint completed.\n", sid());
        _mgr.terminateStep(SIGTERM);
    }
}

// Failures show only as the exit code: 3 when there is no job or its groups cannot be set, 1 when
// the change of identity fails. _exit keeps the child from running the starter's exit handlers or
// flushing output buffers copied by the fork.
void StepCkpt::initChild() {
    if (Printer *pr = Printer::getDefPrinter()) pr->disablePrint();
    // In a group of its own the program is not hit by signals sent to the starter's group.
    setpgid(0, getpid());
    markDescriptorsCloseOnExec();
    string error;
    // The groups come before the change of identity, because an ordinary user is no longer allowed
    // to set them.
    if (!_mgr._job || OwnerCredential::setGroups(*_mgr._job->credential(), error) != 0) ::_exit(3);
    if (OwnerCredential::becomeOwner(*_mgr._job->credential(), error) != 0) ::_exit(1);
}

namespace {

void qvrs_helper_exit(JobMgr *mgr, StarterProcess *p, const char *what) {
    int status = p->wait_status();
    dprintfx(D_STARTER, "%s qvrs %s process (%d) exited, process_count=%d.\n", sid(), what,
             p->pid(), int(mgr->processes().size()));
    // For example, status 0x0300 prints retcode=3, while 0x008b prints termsig=11 and
    // coredump=128, the flag bit itself and not 1.
    dprintfx(D_STARTER, "%s qvrs %s process exited, termsig=%d, coredump=%d, retcode=%d\n", sid(),
             what, status & 0x7f, status & 0x80, (status >> 8) & 0xff);
    const string &text = static_cast<QvrsHelperProcess *>(p)->stdErrText();
    // Error text becomes the step's message only after a failed end; what a successful helper
    // wrote there is left out.
    if (status != 0 && !text.empty())
        if (Status *st = mgr->statusMgr()->statusRec()) st->setMessage(text, Status::MESSAGE_ERROR);
}

}  // namespace

void StepCkpt::helperExit(StarterProcess *p, const char *what) {
    _mgr.removeProcess(p);
    qvrs_helper_exit(&_mgr, p, what);
    if (_mgr._processes.empty()) _mgr.cancelExitTimer();
    delete p;
    _mgr.taskCompletes();
}

void StepCkpt::starterExit(StarterProcess *p) {
    _mgr.removeProcess(p);
    dprintfx(D_STARTER, "%s Checkpoint start process (%d) exited, process_count=%d.\n", sid(),
             p->pid(), int(_mgr._processes.size()));
    _mgr._status_mgr->ckpt_in_progress = 0;
    // The report takes p, so it must come before the delete; the progress mark is already cleared
    // by then.
    _mgr._status_mgr->ckptStarterCompleted(p);
    delete p;
    if (_mgr._processes.empty()) _mgr.cleanupJob();
}

void StepCkpt::signalStarter(int sig) {
    StarterProcess *found = nullptr;
    for (StarterProcess *p : _mgr._processes)
        if (p->type() == StarterProcess::CKPT_STARTER) {
            found = p;
            break;
        }
    if (!found) {
        dprintfx(D_ALWAYS,
                 "%s Request to abort checkpoint operation is ignored, job step is not currently "
                 "checkpointing.\n",
                 sid());
        return;
    }
    found->kill(sig);
    dprintfx(D_ALWAYS,
             "%s Sending %d to checkpoint starter process (%d), to interrupt checkpoint.\n", sid(),
             sig, found->pid());
}

void StepCkpt::serialSoftLimitExceeded() {
    StarterProcess *ckpt = nullptr, *master = nullptr;
    for (StarterProcess *p : _mgr._processes) {
        if (p->type() == StarterProcess::CKPT_STARTER) ckpt = p;
        if (p->type() == StarterProcess::MASTER_TASK) master = p;
    }
    // A running checkpoint program is interrupted in preference to the step. Only without one does
    // SIGINT go to the master's process group, and with neither nothing is sent.
    if (ckpt) {
        ckpt->kill(SIGINT);
        dprintfx(D_ALWAYS,
                 "%s Soft checkpoint time limit has been exceeded, sending SIGINT to checkpoint "
                 "starter process (%d).\n",
                 sid(), ckpt->pid());
    } else if (master) {
        master->signalProcessGroup(SIGINT);
        dprintfx(D_ALWAYS,
                 "%s Soft checkpoint time limit has been exceeded, sending SIGINT to master "
                 "process (%d).\n",
                 sid(), master->pid());
    }
}

namespace {

// What a checkpoint order that ends the step does once the checkpoint has
// ended: the state the step ends in and the signal that ends it; a flush
// ends the step whether its checkpoint was good or not.
struct AfterCkpt {
    int type;
    bool only_when_good;
    int state;
    int sig;
};

// A hold with rc 0 and self_ending 0 records VACATED and sends SIGUSR1. A terminate with rc 5 does
// nothing, as its row needs a good checkpoint, while a flush with rc 5 still vacates the step. A
// type without a row leads to no action.
const AfterCkpt kAfterCkpt[] = {
    {CkptParms::CKPT_AND_TERMINATE, true, Status::REMOVED, SIGTERM},
    {CkptParms::CKPT_AND_VACATE, true, Status::VACATED, SIGUSR1},
    {CkptParms::CKPT_AND_HOLD, true, Status::VACATED, SIGUSR1},
    {CkptParms::CKPT_AND_FLUSH, false, Status::VACATED, SIGUSR1},
};

}  // namespace

void StepCkpt::enforceActionAfter(int rc, int self_ending) {
    int type = order_type;
    // Cleared before any branch returns, so a later call cannot act on the same order again.
    order_type = 0;
    // A pending vacate replaces the order's own action, whatever rc says.
    if (_mgr._status_mgr->vacate_after_ckpt) {
        _mgr._status_mgr->vacate_after_ckpt = 0;
        _mgr.orders().vacate();
        return;
    }
    for (const AfterCkpt &after : kAfterCkpt) {
        if (after.type != type) continue;
        if (after.only_when_good && rc != 0) return;
        _mgr._status_mgr->stepTerminated(after.state);
        // A step that ends on its own after a good checkpoint is given the
        // termination timer; otherwise it is ended now.
        if (self_ending == 0 || rc != 0)
            _mgr.terminateStep(after.sig);
        else
            _mgr.startExitTimer();
        return;
    }
}

// Returns 0 after a good restart, or 1 once the failure has gone to stepError. A null p is
// accepted and passes -1 as the crid.
int StepCkpt::restartFrom(TaskProcess *p) {
    string file, error_file;
    setRestartFileNames(file, error_file);
    char *buffer = _mgr.setRestartData();
    int len = buffer ? int(strlen(buffer)) + 1 : 0;
    dprintfx(D_CKPT,
             "%s Restarting from checkpoint, ckpt_file=%s, error_file=%s, rst_buffer_len=%d, "
             "rst_buffer=%s, crid=%d.\n",
             sid(), file.data(), error_file.data(), len, buffer ? buffer : "", p ? p->crid : -1);
    ::unlink(error_file.data());
    // The error file was removed just before, so text from an earlier restart cannot be taken for
    // this one's.
    int rc = restart(const_cast<char *>(file.data()), p ? p->crid : -1, 3649, &buffer,
                     const_cast<char *>(error_file.data()));
    if (Credential *c = _mgr._job ? _mgr._job->credential() : nullptr) {
        // The step's owner gets the error file; ENOENT only means that there is none, so it is not
        // logged.
        if (::chown(error_file.data(), uid_t(c->uid), gid_t(c->gid)) != 0 && errno != ENOENT)
            dprintfx(D_CKPT, "%s Cannot give %s to the owner: %s\n", sid(), error_file.data(),
                     strerror(errno));
    }
    delete[] buffer;
    // A failed restart keeps its error file; a good one removes it below.
    if (rc != 0) {
        _mgr.stepError(
            string::format("%s: Restart from checkpoint file, %s, failed with return code "
                           "%d.\n",
                           _mgr.programName(), file.data(), rc),
            13);
        return 1;
    }
    ::unlink(error_file.data());
    return 0;
}

extern "C" {
// These keep C linkage, so their names are not mangled. They touch no state: getcrid hands back
// its argument and the others return 0, which restartFrom takes as success.
int mkcrid() { return 0; }
int setcrid() { return 0; }
int getcrid(int id) { return id; }
int restart(char *, int, int, char **, char *) { return 0; }
int restart_wait() { return 0; }
}
