/*
 * Holds the table of steps running on this machine, keyed by step id, and starts, signals, forgets
 * and reaps the starter process behind each one. start puts a step in _steps with references on
 * its job and status; forget moves its starter to _forgotten, where it is watched until it is
 * gone; reap drops steps whose starter has ended and reports them to the Startd. Both lists are
 * guarded by _m, which is not recursive, so code that holds it must not call a method that takes
 * it. Work that calls out or walks /proc for a whole tree, as stepEnded and endTree do, runs after
 * _m is let go.
 */
#include "startd/StartdSteps.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "coremz/model/Job.h"
#include "coremz/model/Status.h"
#include "coremz/model/Step.h"
#include "coremz/runtime/NotBuilt.h"
#include "coremz/runtime/debug.h"
#include "startd/Startd.h"
#include "startd/StartdOrders.h"
#include "startd/StartdStarterEnd.h"
#include "startd/StarterKeeper.h"

namespace {

// A reference is dropped under the label it was taken with. reap also uses job_label for the
// short-lived reference its copy holds on a status.
const char *const job_label = "StartdSteps";
const char *const status_label = "StartdSteps status";

// Drops the references the table holds: the job's from start, the status's from setLastStatus.
// Nulling both pointers makes a second call on the same entry harmless.
void release(StartdStep &s) {
    if (s.job) s.job->rel_ref(job_label);
    if (s.last_status) s.last_status->rel_ref(status_label);
    s.job = nullptr;
    s.last_status = nullptr;
}

// Closes the descriptors from first to last in the child
// (async-signal-safe).
void close_range_of(unsigned first, unsigned last) {
    // The range is empty when the kept descriptor is 3: close_above_stderr then asks for 3 to 2.
    if (first > last) return;
#ifdef SYS_close_range
    // A kernel that does not know the call fails it, and the loop below does the work one
    // descriptor at a time.
    if (syscall(SYS_close_range, first, last, 0U) == 0) return;
#endif
    long max = sysconf(_SC_OPEN_MAX);
    // sysconf gives -1 when there is no fixed limit and may give a huge number; the cap bounds the
    // loop.
    if (max < 0 || max > 1048576) max = 1048576;
    for (long fd = long(first); fd < max && fd <= long(last); fd++) close(int(fd));
}

// Every descriptor above 2 but keep (closed on exec itself).
void close_above_stderr(int keep) {
    if (keep < 3) {
        close_range_of(3, ~0U);
        return;
    }
    // With keep 7 this closes 3 to 6, and the next call closes 8 and up.
    close_range_of(3, unsigned(keep) - 1);
    close_range_of(unsigned(keep) + 1, ~0U);
}

}  // namespace

// Only the references go: no signal is sent, so the starters run on after the table is destroyed.
StartdSteps::~StartdSteps() {
    std::lock_guard<std::mutex> l(_m);
    for (auto &p : _steps) release(p.second);
    _steps.clear();
}

// program serves both as argv[0] and as the path spawn gives to execve, which does not search
// PATH, so it has to be a usable path by itself.
std::vector<std::string> StartdSteps::starterArgv(const std::string &program,
                                                  const std::string &comm,
                                                  const std::string &coreDir) {
    std::vector<std::string> argv{program, "-p", "195", "-c", comm};
    if (!coreDir.empty()) {
        argv.push_back("-C");
        argv.push_back(coreDir);
    }
    return argv;
}

// Built from nothing rather than copied from the startd's own environment, so a variable the
// starter needs has to be added here. secure_getenv gives null in a process running with raised
// privileges, for example set-user-ID, which keeps the hooks out there.
std::vector<std::string> StartdSteps::starterEnvironment() {
    std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/"};
    // The starter reads the startd's configuration.
    if (const char *c = getenv("MIROZ_CONFIG")) env.push_back(std::string("MIROZ_CONFIG=") + c);
    // The starter's test hooks (starter/managers/JobMgrEpilog.cpp and
    // JobMgr.cpp), set only by tests.
    if (const char *h = secure_getenv("MIROZ_TEST_RECOVERY_HOLD"))
        env.push_back(std::string("MIROZ_TEST_RECOVERY_HOLD=") + h);
    for (const char *hook : {"MIROZ_TEST_START_HOLD", "MIROZ_TEST_END_HOLD"})
        if (const char *h = secure_getenv(hook)) env.push_back(std::string(hook) + "=" + h);
    return env;
}

// Returns the starter's pid, or -1 with errno set. With a keeper wanted, a place to keep at and a
// keeper program, StarterKeeper does the start; otherwise the starter is forked here as a direct
// child and *keeper stays -1, which tells start and reap to treat it as one.
pid_t StartdSteps::spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                         const std::string &keptAt, pid_t *keeper) {
    if (argv.empty()) {
        errno = EINVAL;
        return -1;
    }
    if (keeper) *keeper = -1;
    const std::string &keeper_program = StarterKeeper::program();
    if (keeper && !keptAt.empty() && !keeper_program.empty()) {
        return StarterKeeper::spawn(keeper_program, keptAt, argv, env, *keeper);
    }
    // Everything the child needs is made before the fork: after it only
    // async-signal-safe calls run.
    std::vector<char *> args, envs;
    // These pointers lead into the strings of argv and env, which must stay unchanged until the
    // exec. execve needs the null at the end of each array.
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string &e : env) envs.push_back(const_cast<char *>(e.c_str()));
    envs.push_back(nullptr);
    int report[2];
    // The write end closes on exec. A successful exec therefore shows as end of file in the
    // parent, a failed one as an errno value.
    if (pipe2(report, O_CLOEXEC) != 0) return -1;
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = fork();
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        // Ignored signals and the blocked mask both survive an exec, and a starter that inherited
        // them could miss the signals that end it. The handlers are reset before the mask is
        // opened, so that a signal let through cannot run a startd handler in the child.
        for (int s = 1; s < NSIG; s++) signal(s, SIG_DFL);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (null_fd >= 0) dup2(null_fd, 0);
        // The report pipe is closed by the exec itself; every other
        // descriptor above 2 goes now.
        close_above_stderr(report[1]);
        execve(args[0], args.data(), envs.data());
        // Reached only when execve has failed. _exit leaves the startd's exit handlers and stdio
        // buffers, copied by the fork, alone.
        int err = errno;
        ssize_t w = write(report[1], &err, sizeof err);
        (void)w;
        _exit(127);
    }
    // Keeps fork's errno, which the closes below could overwrite.
    int saved = errno;
    // The parent's copy of the write end must go before the read, or end of file would never come
    // and the read would block for good.
    close(report[1]);
    if (null_fd >= 0) close(null_fd);
    if (pid < 0) {
        close(report[0]);
        errno = saved;
        return -1;
    }
    int err = 0;
    ssize_t n;
    do {
        n = read(report[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    // The exec failed. With a missing program the child writes ENOENT, is reaped here so that no
    // zombie stays, and the caller gets -1 with ENOENT in errno.
    if (n > 0) {
        int st;
        waitpid(pid, &st, 0);
        errno = err;
        return -1;
    }
    return pid;
}

// Changes the caller's job in place. Of steps 0, 1 and 2 with step 1 asked for, 0 and 2 are
// deleted; a second step with the same id goes too. When none matches, the job is left with no
// steps and the result is false.
bool StartdSteps::keepOnlyStep(Job *job, const string &stepId) {
    if (!job) return false;
    bool found = false;
    UiLink<Step> *cur = nullptr;
    for (Step *s = job->getFirstStep(cur); s != nullptr;) {
        if (s->id() == stepId && !found) {
            found = true;
            s = job->getNextStep(cur);
        } else {
            job->steps.delete_elem(s, cur);
            s = job->getNextStep(cur);
        }
    }
    return found;
}

// Returns 1 when a starter was started, 0 when this same dispatch already runs here (a repeated
// order starts nothing twice), and -1 when the start is refused or fails. _m is held from the
// look-up to the insertion, so reap cannot run between the fork and the entry in the table.
int StartdSteps::start(Job *job, const string &stepId, int64_t dispatchTime, const string &schedd,
                       const std::string &program, const std::string &comm,
                       const std::string &coreDir) {
    std::lock_guard<std::mutex> l(_m);
    auto it = _steps.find(stepId.data());
    if (it != _steps.end()) {
        if (it->second.dispatch_time == dispatchTime) return 0;
        dprintfx(D_ALWAYS, "Step %s runs here under another dispatch; the start is refused.\n",
                 stepId.data());
        return -1;
    }
    // The starter runs the job's first step: the job it gets holds the
    // ordered step alone.
    if (job && !keepOnlyStep(job, stepId)) {
        dprintfx(D_ALWAYS, "The job %s has no step %s; the start is refused.\n", job->id().data(),
                 stepId.data());
        return -1;
    }
    _program = program;
    _comm = comm;
    _core_dir = coreDir;
    std::vector<std::string> argv = starterArgv(program, comm, coreDir);
    pid_t keeper = -1;
    pid_t pid = spawn(argv, starterEnvironment(), keptAt(stepId), &keeper);
    if (pid < 0) {
        dprintfx(D_ALWAYS, "Cannot start the starter %s for step %s: %s\n", program.c_str(),
                 stepId.data(), strerror(errno));
        return -1;
    }
    StartdStep s;
    s.keeper = keeper;
    // A starter under a keeper is no child of this process: it is known by
    // its start too.
    if (keeper > 0) {
        // Only the start time is wanted; state and session are thrown away. signalStarter refuses
        // a kept starter whose ticks are 0.
        char state = 0;
        pid_t session = 0;
        proc_stat(pid, state, session, s.starter_ticks);
    }
    s.id = stepId;
    s.dispatch_time = dispatchTime;
    s.schedd = schedd;
    s.job = job;
    if (job) job->get_ref(job_label);
    s.starter = pid;
    _steps[stepId.data()] = s;
    saveRecord(_steps[stepId.data()]);
    dprintfx(D_ALWAYS, "Step %s: starter %d started.\n", stepId.data(), int(pid));
    return 1;
}

// Checks the id, then the dispatch, then the sending schedd, and reports the first that does not
// fit. starter is written only with STEP_FOUND.
int StartdSteps::lookup(const string &stepId, int64_t dispatchTime, const string &from,
                        pid_t &starter) {
    std::lock_guard<std::mutex> l(_m);
    auto it = _steps.find(stepId.data());
    if (it == _steps.end()) return STEP_UNKNOWN;
    if (it->second.dispatch_time != dispatchTime) return STEP_STALE;
    if (!(it->second.schedd == from)) return STEP_NOT_ITS_SCHEDD;
    starter = it->second.starter;
    return STEP_FOUND;
}

// Signals step's starter, under _m. A starter of this startd is its child
// and keeps its pid until it is reaped (under _m too); an adopted one, and
// one under a keeper (reaped by the keeper), is checked to be the same
// process first, its pid may have been given again.
bool StartdSteps::signalStarter(const StartdStep &step, int sig) {
    // kill with pid 0 would signal the startd's own group, and with -1 every process it may
    // signal.
    if (step.starter <= 0) return false;
    // Ticks of 0 mean the start is not known: the process cannot be told from a later one with the
    // same pid, so no signal is sent.
    if ((step.adopted || step.keeper > 0) &&
        (step.starter_ticks == 0 || !same_process_alive(step.starter, step.starter_ticks)))
        return false;
    return kill(step.starter, sig) == 0;
}

// The result is that of the look-up; it does not tell whether the signal was delivered.
int StartdSteps::signalStep(const string &stepId, int64_t dispatchTime, const string &from,
                            int sig) {
    pid_t pid = -1;
    int rc = lookup(stepId, dispatchTime, from, pid);
    if (rc != STEP_FOUND || pid <= 0) return rc;
    // lookup has let go of _m, so the step may have ended or got another starter since. It is
    // found again, and signalled only if it still has the pid that was looked up.
    std::lock_guard<std::mutex> l(_m);
    auto it = _steps.find(stepId.data());
    if (it != _steps.end() && it->second.starter == pid) signalStarter(it->second, sig);
    return rc;
}

// Takes the step out of the table at once but keeps its starter in _forgotten, since a child still
// has to be waited for and a deadline still has to be kept. With killIt the starter gets SIGKILL
// now and needs no deadline.
void StartdSteps::forget(const string &stepId, bool killIt, int64_t endByMs) {
    std::lock_guard<std::mutex> l(_m);
    auto it = _steps.find(stepId.data());
    if (it == _steps.end()) return;
    if (it->second.starter > 0) {
        if (killIt) signalStarter(it->second, SIGKILL);
        int64_t end_by = it->second.end_by_ms;
        // The earlier deadline wins, and 0 means none: 5000 stored and 3000 given makes 3000,
        // while 5000 stored and 0 given stays 5000.
        if (endByMs && (!end_by || endByMs < end_by)) end_by = endByMs;
        ForgottenStarter f;
        f.pid = it->second.starter;
        f.end_by_ms = killIt ? 0 : end_by;
        f.ticks = it->second.starter_ticks;
        f.adopted = it->second.adopted;
        f.keeper = it->second.keeper;
        f.id = it->second.id.data();
        _forgotten.push_back(f);
    }
    release(it->second);
    // This destroys the entry's own id. stepId is used again below, so it must not be a reference
    // into the entry.
    _steps.erase(it);
    dropRecord(stepId);
    // A startd started again before the deadline still ends the starter.
    if (!_forgotten.empty() && _forgotten.back().end_by_ms && _forgotten.back().id == stepId.data())
        saveKilledRecord(_forgotten.back());
}

bool StartdSteps::endStarterBy(const string &stepId, int64_t dispatchTime, int64_t endByMs) {
    std::lock_guard<std::mutex> l(_m);
    auto it = _steps.find(stepId.data());
    if (it == _steps.end() || it->second.dispatch_time != dispatchTime) return false;
    int64_t &end_by = it->second.end_by_ms;
    // A repeated order can bring the deadline nearer but not put it off: with 9000 stored, 12000
    // changes nothing and writes no record.
    if (!end_by || endByMs < end_by) {
        end_by = endByMs;
        // A startd started again keeps the deadline.
        saveRecord(it->second);
    }
    return true;
}

// Gathers what is overdue under _m and acts on it afterwards, because forget takes _m itself and
// endTree reads all of /proc in several rounds. Returns the number of starters dealt with, not of
// processes killed.
int StartdSteps::endOverdueStarters() {
    const int64_t now = StarterEnd::nowMs();
    struct Overdue {
        std::string id;
        pid_t pid;
        // 0 for a direct child, which makes endTree skip its check of the pid: an unreaped child
        // keeps its pid.
        unsigned long long ticks;
    };
    std::vector<Overdue> overdue;
    std::vector<std::pair<pid_t, unsigned long long>> forgotten;
    {
        std::lock_guard<std::mutex> l(_m);
        // Called after the reaping: a starter still known here has not
        // been seen to end.
        for (auto &p : _steps)
            if (p.second.end_by_ms && p.second.end_by_ms <= now && p.second.starter > 0)
                overdue.push_back(
                    {p.first, p.second.starter,
                     p.second.adopted || p.second.keeper > 0 ? p.second.starter_ticks : 0});
        for (auto &f : _forgotten)
            if (f.end_by_ms && f.end_by_ms <= now) {
                // The entry itself stays in _forgotten, so that reap still collects the process.
                forgotten.emplace_back(f.pid, f.ticks);
                f.end_by_ms = 0;  // once
            }
    }
    int n = 0;
    for (auto &o : overdue) {
        // Forgotten first: a starter that dies while its step is known here
        // would be replaced by a recovering one.
        forget(string(o.id.c_str()), false);
        // forget has passed the overdue deadline on to _forgotten, so the next call tries this
        // tree once more if reap has not found the starter gone by then.
        int killed = StarterEnd::endTree(o.pid, o.ticks);
        dprintfx(D_ALWAYS,
                 "Step %s was removed, and its starter %d has not ended in %d seconds: it is "
                 "ended with the step's processes (%d killed).\n",
                 o.id.c_str(), int(o.pid), StarterEnd::waitSeconds(), killed);
        n++;
    }
    for (auto &[pid, ticks] : forgotten) {
        int killed = StarterEnd::endTree(pid, ticks);
        if (killed)
            dprintfx(D_ALWAYS,
                     "The starter %d of a killed step has not ended in %d seconds: it is ended "
                     "with the step's processes (%d killed).\n",
                     int(pid), StarterEnd::waitSeconds(), killed);
        // Counted only when something was killed, whereas a step still in the table counts above
        // even with 0 killed.
        n += killed ? 1 : 0;
    }
    return n;
}

void StartdSteps::setLastStatus(const string &stepId, Status *status) {
    if (!status) return;
    std::lock_guard<std::mutex> l(_m);
    auto it = _steps.find(stepId.data());
    if (it == _steps.end()) return;
    // The new reference is taken before the old one is dropped: when the same status is set again,
    // dropping first could free it.
    status->get_ref(status_label);
    if (it->second.last_status) it->second.last_status->rel_ref(status_label);
    it->second.last_status = status;
}

// Only marks the step; reap removes the files once the starter has ended. Returns 1 when marked, 0
// when the step is not known here, and -1 for another dispatch or while the last status is missing
// or not a terminated one.
int StartdSteps::removeFilesAtEnd(const string &stepId, int64_t dispatchTime) {
    std::lock_guard<std::mutex> l(_m);
    auto it = _steps.find(stepId.data());
    if (it == _steps.end()) return 0;
    StartdStep &s = it->second;
    if (s.dispatch_time != dispatchTime || !s.last_status || !s.last_status->isTerminated())
        return -1;
    s.files_go = true;
    return 1;
}

void StartdSteps::setUsageSent(const string &stepId) {
    std::lock_guard<std::mutex> l(_m);
    auto it = _steps.find(stepId.data());
    if (it != _steps.end()) it->second.usage_sent = true;
}

// The caller gets a reference of its own, to be dropped with rel_ref under the same label, so the
// status outlives a later setLastStatus or the step's end.
Status *StartdSteps::lastStatus(const string &stepId) {
    std::lock_guard<std::mutex> l(_m);
    auto it = _steps.find(stepId.data());
    if (it == _steps.end() || !it->second.last_status) return nullptr;
    it->second.last_status->get_ref("Status *StartdSteps::lastStatus(const string&)");
    return it->second.last_status;
}

// start has cut the job down to the ordered step, so its first step is the one asked about. hard
// and soft are left alone when the result is false.
bool StartdSteps::wallClockLimit(const string &stepId, int64_t &hard, int64_t &soft) {
    std::lock_guard<std::mutex> l(_m);
    auto it = _steps.find(stepId.data());
    if (it == _steps.end() || !it->second.job) return false;
    UiLink<Step> *cur = nullptr;
    Step *st = it->second.job->getFirstStep(cur);
    if (!st) return false;
    hard = st->stepVars().wall_clock_limit._hard;
    soft = st->stepVars().wall_clock_limit._soft;
    return true;
}

bool StartdSteps::isStarter(pid_t pid) {
    StartdStep copy;
    return stepOfStarter(pid, copy);
}

bool StartdSteps::stepOfStarter(pid_t pid, StartdStep &copy) {
    // unix_peer_pid gives -1 for a connection with no known peer; that must not match an entry
    // without a starter.
    if (pid <= 0) return false;
    std::lock_guard<std::mutex> l(_m);
    for (auto &p : _steps)
        if (p.second.starter == pid) {
            copy = p.second;
            // The copy holds no references, and the objects could be freed as soon as _m is let
            // go, so it carries no pointers to them. find does the same.
            copy.job = nullptr;
            copy.last_status = nullptr;
            return true;
        }
    return false;
}

// The job comes with a reference that the caller has to drop. An entry without a job is passed
// over, and stepId is set only when a job is returned.
Job *StartdSteps::jobForStarter(pid_t pid, string &stepId) {
    std::lock_guard<std::mutex> l(_m);
    for (auto &p : _steps)
        if (p.second.starter == pid && p.second.job) {
            p.second.job_sent = true;
            stepId = p.second.id;
            p.second.job->get_ref("Job *StartdSteps::jobForStarter(pid_t, string&)");
            return p.second.job;
        }
    return nullptr;
}

bool StartdSteps::find(const string &stepId, StartdStep &copy) {
    std::lock_guard<std::mutex> l(_m);
    auto it = _steps.find(stepId.data());
    if (it == _steps.end()) return false;
    copy = it->second;
    copy.job = nullptr;
    copy.last_status = nullptr;
    return true;
}

// The owner's uid comes from the job's credential, so a step recorded without a job gives false.
// Both outputs are written only on success.
bool StartdSteps::starterAndOwner(const string &stepId, pid_t &starter, int &ownerUid) {
    std::lock_guard<std::mutex> l(_m);
    auto it = _steps.find(stepId.data());
    if (it == _steps.end() || !it->second.job || it->second.starter <= 0) return false;
    starter = it->second.starter;
    ownerUid = int(it->second.job->credential()->uid);
    return true;
}

// Goes through the forgotten starters, then the known ones, without blocking on either, and
// returns pids found ended. Finished steps are gathered as copies and handed on only after _m is
// released: stepEnded could not otherwise call back into this table without a deadlock.
std::vector<pid_t> StartdSteps::reap() {
    std::vector<std::pair<std::string, int>> ended;
    std::vector<std::pair<StartdStep, int>> finished;
    std::vector<pid_t> pids;
    {
        std::lock_guard<std::mutex> l(_m);
        // Before the starters: the processes a starter killed since the
        // last look left behind are the startd's by the time its end shows.
        collectOrphans();
        for (auto f = _forgotten.begin(); f != _forgotten.end();) {
            bool gone;
            // An end is seen in one of three ways: through the keeper, which is the startd's child
            // in the starter's place; through /proc for an adopted starter; or by waitpid for a
            // direct child.
            if (f->keeper > 0) {
                int st = 0;
                pid_t r = waitpid(f->keeper, &st, WNOHANG);
                // ECHILD means there is no such child left to wait for. Without it the entry would
                // stay in the list for good.
                gone = r == f->keeper || (r < 0 && errno == ECHILD);
                if (gone) {
                    f->keeper = -1;
                    // A keeper ended before its starter: the starter is
                    // watched through /proc from now on.
                    if (same_process_alive(f->pid, f->ticks)) {
                        f->adopted = true;
                        gone = false;
                    } else {
                        pids.push_back(f->pid);
                    }
                }
            } else if (f->adopted) {
                gone = !same_process_alive(f->pid, f->ticks);
            } else {
                int st = 0;
                pid_t r = waitpid(f->pid, &st, WNOHANG);
                if (r == f->pid) pids.push_back(r);  // its queue goes too
                gone = r == f->pid || (r < 0 && errno == ECHILD);
            }
            if (!gone) {
                ++f;
                continue;
            }
            dropKilledRecord(f->id);
            f = _forgotten.erase(f);
        }
        for (auto it = _steps.begin(); it != _steps.end();) {
            int st = 0;
            pid_t pid = it->second.starter;
            if (pid > 0 && starterEnded(it->second, st)) {
                // Set before recoverStep and before the copy below, so that both see when the end
                // was noticed. It is on the scale of a process's start time, as endLeftovers
                // compares them.
                it->second.ended_ticks = StarterEnd::nowTicks();
                ended.emplace_back(it->first, st);
                pids.push_back(pid);
                // True keeps the step in the table: its starter's end is still logged below, but
                // stepEnded is not called and no files are removed.
                if (recoverStep(it->second, st)) {
                    ++it;
                    continue;
                }
                // The ended step's usage goes to its schedd (Startd::stepEnded).
                StartdStep copy = it->second;
                // release below drops the table's reference, so the copy takes one of its own,
                // dropped after stepEnded has run.
                if (copy.last_status) copy.last_status->get_ref(job_label);
                copy.job = nullptr;
                finished.emplace_back(copy, st);
                release(it->second);
                dropRecord(string(it->first.c_str()));
                it = _steps.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &e : ended) {
        dprintfx(D_ALWAYS, "Step %s: its starter ended (%s %d).\n", e.first.c_str(),
                 WIFEXITED(e.second) ? "status" : "signal",
                 WIFEXITED(e.second) ? WEXITSTATUS(e.second) : WTERMSIG(e.second));
    }
    for (auto &f : finished) {
        if (Startd *d = Startd::theStartd) d->stepEnded(f.first, f.second);
        if (f.first.last_status) f.first.last_status->rel_ref(job_label);
        // Comes after stepEnded, which therefore runs before the files are removed.
        if (f.first.files_go) removeStepFiles(f.first.id);
    }
    endOverdueStarters();
    return pids;
}

int StartdSteps::count() {
    std::lock_guard<std::mutex> l(_m);
    return int(_steps.size());
}

// A snapshot: a step named in it may be gone by the time the caller looks it up.
std::vector<std::string> StartdSteps::ids() {
    std::lock_guard<std::mutex> l(_m);
    std::vector<std::string> v;
    for (auto &p : _steps) v.push_back(p.first);
    return v;
}

// Only asks the starters to end. The steps stay in the table until reap sees the ends, and
// forgotten starters get no signal here.
void StartdSteps::vacateAll() {
    std::lock_guard<std::mutex> l(_m);
    for (auto &p : _steps) signalStarter(p.second, SIGTERM);
}

// Counts the starters whose signal was sent, leaving out those signalStarter refused or kill
// failed on.
int StartdSteps::signalAll(int sig) {
    std::lock_guard<std::mutex> l(_m);
    int n = 0;
    for (auto &p : _steps)
        if (signalStarter(p.second, sig)) n++;
    return n;
}
