#include "startd/StarterKeeper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "coremz/runtime/ProcStat.h"
#include "coremz/runtime/TaskEnds.h"

extern char **environ;

namespace {

// What the keeper reports on descriptor 4: {1, pid} or {0, errno}.
struct Report {
    int kind;
    int value;
};

const int args_fd = 3, report_fd = 4;

// Every descriptor from first up (async-signal-safe).
void close_from(unsigned first) {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, first, ~0U, 0U) == 0) return;
#endif
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 1048576) max = 1048576;
    for (long fd = long(first); fd < max; fd++) close(int(fd));
}

void default_signals() {
    sigset_t none;
    sigemptyset(&none);
    for (int s = 1; s < NSIG; s++) signal(s, SIG_DFL);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

bool write_all(int fd, const void *data, size_t size) {
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

// Ends this process as the starter ended: with its exit code, or by the
// same signal (no core of the keeper's).
[[noreturn]] void end_as(int waitStatus) {
    if (WIFSIGNALED(waitStatus)) {
        struct rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
        int sig = WTERMSIG(waitStatus);
        signal(sig, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        raise(sig);
        _exit(128 + sig);
    }
    _exit(WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 1);
}

// The kernel's mark of a process on its way out (PF_EXITING in the flags
// of /proc/<pid>/stat): set as it starts to end, long before it is handed
// on or its children are.
const unsigned long exiting_flag = 0x4;

// Whether pid is ending or gone: no such process, a zombie, or one whose
// main thread has started to exit. A startd killed with its master is a
// while in that state (its memory goes first) and is still this process's
// parent all the while.
bool ending(pid_t pid) {
    ProcStat s;
    if (!readProcStat(pid, s)) return true;
    return s.ended() || (s.flags & exiting_flag) != 0;
}

// The starter has ended while startd is still this process's parent. A
// live startd takes the starter's end as the keeper's, and what is left of
// the step goes to it, the subreaper above. A startd that is itself ending
// does neither: the keeper waits until the kernel has handed it on and
// stays the keeper of the step. True when the startd lives (after all).
bool startd_lives(pid_t startd) {
    // Bounded: a startd that stays in that state for two minutes is taken
    // to live.
    for (int waited = 0; waited < 120000; waited += 10) {
        if (getppid() != startd) return false;
        if (!ending(startd)) return true;
        usleep(10000);
    }
    return getppid() == startd;
}

}  // namespace

const std::string &StarterKeeper::program() {
    static const std::string found = [] {
        char self[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return std::string();
        self[n] = 0;
        std::string path(self);
        size_t slash = path.rfind('/');
        if (slash == std::string::npos) return std::string();
        path = path.substr(0, slash + 1) + "Miroz_keeper";
        return access(path.c_str(), X_OK) == 0 ? path : std::string();
    }();
    return found;
}

pid_t StarterKeeper::spawn(const std::string &keeper, const std::string &keptAt,
                           const std::vector<std::string> &argv,
                           const std::vector<std::string> &env, pid_t &keeperPid) {
    keeperPid = -1;
    if (keeper.empty() || keptAt.empty() || argv.empty()) {
        errno = EINVAL;
        return -1;
    }
    std::string args;
    for (const std::string &a : argv) {
        args += a;
        args.push_back('\0');
    }
    std::vector<char *> kargs{const_cast<char *>(keeper.c_str()),
                              const_cast<char *>(keptAt.c_str()), nullptr};
    std::vector<char *> envs;
    for (const std::string &e : env) envs.push_back(const_cast<char *>(e.c_str()));
    envs.push_back(nullptr);
    // The argument vector goes whole into the pipe before the fork (far
    // less than a pipe holds).
    int in[2], report[2];
    if (args.size() > 60000) {
        errno = E2BIG;
        return -1;
    }
    if (pipe2(in, O_CLOEXEC) != 0) return -1;
    if (!write_all(in[1], args.data(), args.size()) || pipe2(report, O_CLOEXEC) != 0) {
        int e = errno;
        close(in[0]);
        close(in[1]);
        errno = e;
        return -1;
    }
    close(in[1]);
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = fork();
    if (pid == 0) {
        default_signals();
        if (null_fd >= 0) dup2(null_fd, 0);
        // Above the two places first, so that each dup2 makes a new
        // descriptor (one that keeps no close-on-exec).
        int a = fcntl(in[0], F_DUPFD_CLOEXEC, 10), r = fcntl(report[1], F_DUPFD_CLOEXEC, 10);
        if (a < 0 || r < 0 || dup2(a, args_fd) < 0 || dup2(r, report_fd) < 0) _exit(127);
        close_from(report_fd + 1);
        execve(kargs[0], kargs.data(), envs.data());
        Report failed = {0, errno};
        ssize_t w = write(report_fd, &failed, sizeof failed);
        (void)w;
        _exit(127);
    }
    int saved = errno;
    close(in[0]);
    close(report[1]);
    if (null_fd >= 0) close(null_fd);
    if (pid < 0) {
        close(report[0]);
        errno = saved;
        return -1;
    }
    // Until the starter has run its program (or failed to) and the keeper
    // has let go of the pipe.
    pid_t starter = -1;
    int err = 0;
    for (;;) {
        Report got;
        ssize_t n = read(report[0], &got, sizeof got);
        if (n < 0 && errno == EINTR) continue;
        if (n != ssize_t(sizeof got)) break;
        if (got.kind == 1)
            starter = pid_t(got.value);
        else
            err = got.value ? got.value : EIO;
    }
    close(report[0]);
    if (starter <= 0 || err) {
        // The keeper ends at once: with no starter, or as the starter that
        // could not run ended.
        int st;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        errno = err ? err : EIO;
        return -1;
    }
    keeperPid = pid;
    return starter;
}

int StarterKeeper::run(int argc, char **argv) {
    if (argc != 2 || !argv[1][0]) {
        fprintf(stderr, "usage: %s <execute directory>/<step>\n", argc > 0 ? argv[0] : "keeper");
        return 2;
    }
    const std::string kept_at = argv[1];
    const size_t slash = kept_at.rfind('/');
    const std::string execute = slash == std::string::npos ? "." : kept_at.substr(0, slash);
    const std::string step = kept_at.substr(slash == std::string::npos ? 0 : slash + 1);
    std::string args;
    char buf[4096];
    for (;;) {
        ssize_t n = read(args_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        args.append(buf, size_t(n));
    }
    close(args_fd);
    std::vector<char *> sargv;
    for (size_t at = 0; at < args.size(); at = args.find('\0', at) + 1) sargv.push_back(&args[at]);
    sargv.push_back(nullptr);
    if (sargv.size() < 2 || fcntl(report_fd, F_SETFD, FD_CLOEXEC) != 0) {
        fprintf(stderr, "%s: no starter to run for %s\n", argv[0], kept_at.c_str());
        return 2;
    }
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        fprintf(stderr, "%s: cannot become the subreaper of the processes of step %s: %s\n",
                argv[0], step.c_str(), strerror(errno));
    const pid_t startd = getppid();
    for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTSTP,
                  SIGTTIN, SIGTTOU, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF})
        signal(s, SIG_IGN);
    pid_t starter = fork();
    if (starter == 0) {
        default_signals();
        execve(sargv[0], sargv.data(), environ);
        Report failed = {0, errno};
        ssize_t w = write(report_fd, &failed, sizeof failed);
        (void)w;
        _exit(127);
    }
    Report started = {starter > 0 ? 1 : 0, starter > 0 ? int(starter) : errno};
    write_all(report_fd, &started, sizeof started);
    close(report_fd);
    if (starter < 0) return 127;
    for (;;) {
        int st = 0;
        pid_t pid = waitpid(-1, &st, 0);
        if (pid < 0) {
            if (errno == EINTR) continue;
            break;  // nothing is left
        }
        if (pid == starter) {
            if (getppid() == startd && startd_lives(startd)) end_as(st);
            continue;
        }
        // A process of the step whose parent ended before it.
        if (!TaskEnds::stepKnown(execute, step)) continue;
        if (!TaskEnds::keep(execute, step, int(pid), st))
            fprintf(stderr, "%s: the end of process %d of step %s cannot be kept: %s\n", argv[0],
                    int(pid), step.c_str(), strerror(errno));
    }
    return 0;
}
