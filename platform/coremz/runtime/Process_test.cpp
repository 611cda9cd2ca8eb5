#include "coremz/runtime/Process.h"

#include "coremz/runtime/ArgList.h"
#include "coremz/runtime/Event.h"
#include "coremz/runtime/ProcessMgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const int WAIT_MS = 5000;

// One manager for the whole program, as a daemon has.
class ManagerEnv : public ::testing::Environment {
  public:
    void SetUp() override {
        if (ProcessQueuedInterrupt::process_manager == nullptr)
            ProcessQueuedInterrupt::process_manager = new ProcessMgr;
    }
};
const auto *env = ::testing::AddGlobalTestEnvironment(new ManagerEnv);

// Reads a descriptor to its end.
std::string drain(int fd) {
    std::string out;
    char buf[256];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, (size_t)n);
    }
    return out;
}

struct Pipe {
    int r = -1, w = -1;
    explicit Pipe(int flags = O_CLOEXEC) {
        int fd[2];
        EXPECT_EQ(pipe2(fd, flags), 0);
        r = fd[0];
        w = fd[1];
    }
    ~Pipe() {
        close_w();
        if (r >= 0) close(r);
    }
    void close_w() {
        if (w >= 0) close(w);
        w = -1;
    }
};

TEST(Process, ExitStatusOfAChild) {
    struct Case {
        const char *what;
        int (*start)(Process &);
        int status;
    };
    const Case cases[] = {
        {"true",
         [](Process &p) { return p.spawnl(nullptr, -1, nullptr, "/bin/true", "true", (char *)0); },
         0},
        {"false",
         [](Process &p) {
             return p.spawnl(nullptr, -1, nullptr, "/bin/false", "false", (char *)0);
         },
         1},
        {"exit 7",
         [](Process &p) {
             char *argv[] = {(char *)"sh", (char *)"-c", (char *)"exit 7", nullptr};
             return p.spawnv(nullptr, 0, nullptr, "/bin/sh", argv);
         },
         7},
        {"exit code from the given environment",
         [](Process &p) {
             char *argv[] = {(char *)"sh", (char *)"-c", (char *)"exit $CODE", nullptr};
             char *envp[] = {(char *)"CODE=200", nullptr};
             return p.spawnve(nullptr, 0, nullptr, "/bin/sh", argv, envp);
         },
         200},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Process p;
        EXPECT_EQ(p.pid(), -1);
        EXPECT_EQ(p.wait_for_exit(10), -1);
        ASSERT_EQ(k.start(p), 0);
        EXPECT_GT(p.pid(), 0);
        ASSERT_EQ(p.wait_for_exit(WAIT_MS), 1);
        EXPECT_TRUE(p.has_exited());
        EXPECT_TRUE(p.exited_normally());
        EXPECT_EQ(p.exit_status(), k.status);
        EXPECT_EQ(p.exit_code(), k.status);
        EXPECT_EQ(p.wait_status(), k.status << 8);
        EXPECT_FALSE(p.killed_by_signal());
        EXPECT_EQ(p.term_signal(), -1);
    }
}

TEST(Process, SignalDeath) {
    // The child kills itself.
    Process self;
    ASSERT_EQ(self.spawnl(nullptr, -1, nullptr, "/bin/sh", "sh", "-c", "kill -TERM $$", (char *)0),
              0);
    ASSERT_EQ(self.wait_for_exit(WAIT_MS), 1);
    EXPECT_TRUE(self.killed_by_signal());
    EXPECT_EQ(self.term_signal(), SIGTERM);
    EXPECT_FALSE(self.exited_normally());
    EXPECT_EQ(self.exit_status(), -1);
    EXPECT_EQ(self.exit_code(), -1);

    // Killed through its process object; it leads a process group of its
    // own, and cannot be started twice while it runs.
    Process p;
    ASSERT_EQ(p.spawnl(nullptr, -1, nullptr, "/bin/sleep", "sleep", "30", (char *)0), 0);
    EXPECT_EQ(getpgid(p.pid()), p.pid());
    EXPECT_EQ(p.spawnl(nullptr, -1, nullptr, "/bin/true", "true", (char *)0), -EBUSY);
    EXPECT_EQ(p.wait_for_exit(50), 0);
    EXPECT_FALSE(p.has_exited());
    EXPECT_EQ(p.kill(SIGKILL), 0);
    ASSERT_EQ(p.wait_for_exit(WAIT_MS), 1);
    EXPECT_EQ(p.term_signal(), SIGKILL);
    EXPECT_EQ(p.wait_status() & 0x7f, SIGKILL);

    // Once reaped, its pid is not ours to signal any more.
    errno = 0;
    EXPECT_EQ(p.kill(SIGKILL), -1);
    EXPECT_EQ(errno, ESRCH);
    Process never;
    EXPECT_EQ(never.kill(SIGTERM), -1);
}

// Signals of children that end together merge into one: each must still be
// reaped and reported.
TEST(Process, ManyChildrenEndingTogether) {
    const int N = 20;
    Pipe gate;  // every child waits for the end of its standard input
    int fds[1] = {gate.r};
    std::vector<Process> procs(N);
    for (int i = 0; i < N; i++) {
        std::string code = "read x; exit " + std::to_string(i);
        ASSERT_EQ(procs[i].spawnl(nullptr, 1, fds, "/bin/sh", "sh", "-c", code.c_str(), (char *)0),
                  0);
    }
    gate.close_w();
    for (int i = 0; i < N; i++) {
        ASSERT_EQ(procs[i].wait_for_exit(WAIT_MS), 1) << i;
        EXPECT_EQ(procs[i].exit_status(), i);
    }
}

// Child hooks: initialize and exec_failure run in the child and can only
// report through a descriptor; terminated runs in the parent.
class Hooked : public Process {
  public:
    int report_fd = -1;
    std::atomic<int> terminated_calls{0};
    std::atomic<int> status_seen{-1};

    void initialize() override { note("init;"); }
    void exec_failure() override {
        note(errno == ENOENT ? "exec_failure ENOENT;" : "exec_failure;");
    }
    void terminated() override {
        status_seen = wait_status();
        terminated_calls++;
    }

  private:
    void note(const char *s) {
        if (report_fd >= 0) (void)!write(report_fd, s, strlen(s));
    }
};

TEST(Process, MissingProgramIsReported) {
    Pipe report;
    Hooked p;
    p.report_fd = report.w;
    Event ev;
    errno = 0;
    EXPECT_EQ(p.spawnl(&ev, -1, nullptr, "/nonexistent/program", "program", (char *)0), -ENOENT);
    EXPECT_EQ(errno, ENOENT);
    report.close_w();
    EXPECT_EQ(drain(report.r), "init;exec_failure ENOENT;");
    // The child still ends and is reported like any other.
    ASSERT_EQ(p.wait_for_exit(WAIT_MS), 1);
    EXPECT_EQ(p.exit_status(), 127);
    EXPECT_EQ(p.terminated_calls, 1);
    EXPECT_EQ(ev.wait(), 127 << 8);
}

TEST(Process, EndIsReportedOnceToTerminatedAndTheEvent) {
    Hooked p;
    Event ev;
    ASSERT_EQ(p.spawnl(&ev, -1, nullptr, "/bin/sh", "sh", "-c", "exit 3", (char *)0), 0);
    ASSERT_EQ(p.wait_for_exit(WAIT_MS), 1);
    EXPECT_EQ(p.terminated_calls, 1);
    EXPECT_EQ(p.status_seen, 3 << 8);  // recorded before terminated() runs
    EXPECT_EQ(ev.wait(), 3 << 8);      // posted with the wait status

    // Started again, the same object reports its second child as well.
    ASSERT_EQ(p.spawnl(nullptr, -1, nullptr, "/bin/false", "false", (char *)0), 0);
    ASSERT_EQ(p.wait_for_exit(WAIT_MS), 1);
    EXPECT_EQ(p.terminated_calls, 2);
    EXPECT_EQ(p.exit_status(), 1);
}

// A process that deletes itself when its child ends (as the starter's
// processes do); the event belongs to the caller.
class SelfDeleting : public Process {
  public:
    std::atomic<bool> *gone;
    explicit SelfDeleting(std::atomic<bool> *g) : gone(g) {}
    ~SelfDeleting() override { *gone = true; }
    void terminated() override { delete this; }
};

TEST(Process, TerminatedMayDeleteTheProcess) {
    std::atomic<bool> gone{false};
    Event ev;
    SelfDeleting *p = new SelfDeleting(&gone);
    ASSERT_EQ(p->spawnl(&ev, -1, nullptr, "/bin/sh", "sh", "-c", "exit 4", (char *)0), 0);
    for (int i = 0; i < 500 && !gone; i++) usleep(10000);
    ASSERT_TRUE(gone);
    EXPECT_EQ(ev.wait(), 4 << 8);  // posted after terminated() returned
    EXPECT_TRUE(gone);
}

TEST(Process, DeletedWhileTheChildRuns) {
    Process *p = new Process;
    ASSERT_EQ(p->spawnl(nullptr, -1, nullptr, "/bin/sleep", "sleep", "30", (char *)0), 0);
    int pid = p->pid();
    delete p;
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // The orphaned child is reaped without touching the deleted object.
    for (int i = 0; i < 500 && ::kill(pid, 0) == 0; i++) usleep(10000);
    EXPECT_NE(::kill(pid, 0), 0);

    // Other children are unaffected.
    Process q;
    ASSERT_EQ(q.spawnl(nullptr, -1, nullptr, "/bin/true", "true", (char *)0), 0);
    ASSERT_EQ(q.wait_for_exit(WAIT_MS), 1);
}

TEST(Process, ArgumentsReachTheProgramUninterpreted) {
    Pipe out;
    ArgList args;
    ASSERT_EQ(args.make("/bin/echo $HOME a;b `id` *"), 0);
    int fds[3] = {-1, out.w, out.w};
    Process p;
    ASSERT_EQ(p.spawnv(nullptr, 3, fds, args.arg(0), args.argv()), 0);
    out.close_w();
    EXPECT_EQ(drain(out.r), "$HOME a;b `id` *\n");
    ASSERT_EQ(p.wait_for_exit(WAIT_MS), 1);
    EXPECT_EQ(p.exit_status(), 0);
}

TEST(Process, DescriptorsAreArrangedForTheChild) {
    Pipe out(0), err(0);  // inheritable, as a careless caller might pass them
    int fds[3] = {-1, out.w, err.w};
    // The child has its output at 1 and 2, and the pipe ends it was given
    // are not left open beside them.
    std::string script = "echo out; echo err >&2; for f in " + std::to_string(out.w) + " " +
                         std::to_string(err.w) +
                         "; do [ -e /proc/self/fd/$f ] && echo leaked $f; done; true";
    Process p;
    ASSERT_EQ(p.spawnl(nullptr, 3, fds, "/bin/sh", "sh", "-c", script.c_str(), (char *)0), 0);
    out.close_w();
    err.close_w();
    EXPECT_EQ(drain(out.r), "out\n");
    EXPECT_EQ(drain(err.r), "err\n");
    ASSERT_EQ(p.wait_for_exit(WAIT_MS), 1);
    EXPECT_EQ(p.exit_status(), 0);
}

// Fork only: the caller arranges the child. Swapping standard output and
// error exercises descriptors whose sources lie among the targets.
TEST(Process, ForkOnlyWithSwappedDescriptors) {
    Pipe a, b;
    int swap[3] = {-1, 2, 1};
    Process p;
    int rc = p.fork(nullptr, 3, swap);
    if (rc == 0) {
        if (dup2(a.w, 1) < 0 || dup2(b.w, 2) < 0 || p.set_up_fds() != 0) _exit(50);
        execl("/bin/sh", "sh", "-c", "echo to-stdout; echo to-stderr >&2", (char *)0);
        _exit(51);
    }
    ASSERT_GT(rc, 0);
    EXPECT_EQ(p.pid(), rc);
    a.close_w();
    b.close_w();
    EXPECT_EQ(drain(a.r), "to-stderr\n");
    EXPECT_EQ(drain(b.r), "to-stdout\n");
    ASSERT_EQ(p.wait_for_exit(WAIT_MS), 1);
    EXPECT_EQ(p.exit_status(), 0);
}

TEST(Process, BadStartRequestsAreRefused) {
    Process p;
    char *argv[] = {(char *)"x", nullptr};
    EXPECT_EQ(p.spawnv(nullptr, 0, nullptr, nullptr, argv), -EINVAL);
    EXPECT_EQ(p.spawnv(nullptr, 0, nullptr, "", argv), -EINVAL);
    EXPECT_EQ(p.spawnv(nullptr, 0, nullptr, "/bin/true", nullptr), -EINVAL);
    EXPECT_EQ(p.pid(), -1);
}

std::vector<std::pair<int, void (*)(int)>> registrations;
int record_registration(int sig, void (*h)(int)) {
    registrations.push_back({sig, h});
    return 0;
}

TEST(ProcessMgr, RegistersTheChildHandlerOnce) {
    auto saved = ProcessMgr::register_handler;
    ProcessMgr::register_handler = record_registration;
    registrations.clear();
    {
        ProcessMgr m;
        m.init();
        m.init();
        m.lock();
        m.unlock();
        m.ready();
        EXPECT_EQ(m.initial_code(), 0);
    }
    {
        ProcessMgr m;  // lock() alone initialises a fresh manager
        m.lock();
        m.lock();
    }
    ProcessMgr::register_handler = saved;
    ASSERT_EQ(registrations.size(), 2u);
    for (auto &r : registrations) {
        EXPECT_EQ(r.first, SIGCHLD);
        EXPECT_EQ(r.second, &Process::handle);
    }
    EXPECT_EQ(ProcessQueuedInterrupt::initial_code(), 0);
}

}  // namespace
