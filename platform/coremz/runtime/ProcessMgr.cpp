#include "coremz/runtime/ProcessMgr.h"

#include "coremz/runtime/Event.h"
#include "coremz/runtime/Process.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

ProcessMgr *ProcessQueuedInterrupt::process_manager = nullptr;

int ProcessQueuedInterrupt::initial_code() {
    if (process_manager == nullptr) MZ_EXCEPT("process_manager");
    return process_manager->initial_code();
}

static int register_with_thread(int sig, void (*handler)(int)) {
    Thread::register_signal_handler(sig, handler);
    return 0;
}

int (*ProcessMgr::register_handler)(int, void (*)(int)) = register_with_thread;
std::atomic<void (*)(int, int)> ProcessMgr::unowned_ended{nullptr};

ProcessMgr::ProcessMgr() : initialized(0), _posting(nullptr), _posting_deleted(false) {}

ProcessMgr::~ProcessMgr() {
    if (ProcessQueuedInterrupt::process_manager == this)
        ProcessQueuedInterrupt::process_manager = nullptr;
}

void ProcessMgr::init() {
    std::lock_guard<std::mutex> lk(_init_mutex);
    if (initialized) return;
    initialized = 1;
    register_handler(SIGCHLD, Process::handle);
}

void ProcessMgr::lock() { init(); }

void ProcessMgr::unlock() {}

void ProcessMgr::ready() {}

int ProcessMgr::initial_code() { return 0; }

int ProcessMgr::spawn(Process *p) {
    lock();
    int rc = start_child(p, false);
    unlock();
    return rc;
}

int ProcessMgr::fork(Process *p) {
    lock();
    int rc = start_child(p, true);
    unlock();
    return rc;
}

// Leaves errno as it was, for the hook that follows.
static void write_errno(int fd, int err) {
    ssize_t n;
    do {
        n = write(fd, &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    errno = err;
}

// The child of a spawn request; never returns.
// The signals the parent's threads handle or ignore get their default
// action back and nothing stays blocked.
static void reset_signals() {
    Thread::restore_signals_for_exec();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] static void run_child(Process *p, int errfd, int nfds) {
    setpgid(0, 0);
    reset_signals();
    // Keep the error pipe clear of the descriptors being arranged.
    if (errfd < nfds) {
        int moved = fcntl(errfd, F_DUPFD_CLOEXEC, nfds);
        if (moved >= 0) errfd = moved;
    }
    p->initialize();
    if (p->set_up_fds() != 0) {
        write_errno(errfd, errno);
        p->init_failure();
        _exit(126);
    }
    p->execIt();
    write_errno(errfd, errno);
    p->exec_failure();
    _exit(127);
}

int ProcessMgr::start_child(Process *p, bool fork_only) {
    int errpipe[2] = {-1, -1};
    if (!fork_only && pipe2(errpipe, O_CLOEXEC) != 0) {
        int e = errno;
        dprintfx(D_ALWAYS, "%s: cannot create a pipe: %s\n", __PRETTY_FUNCTION__, strerror(e));
        return -e;
    }
    const int nfds = (int)p->_request->fds.size();
    // Once the child is in the table, its end may be reported (and p
    // deleted by terminated()) at any moment: keep what the log needs.
    const string path = p->_request->path;

    // The child is entered into the table before the reaper can look for it.
    std::unique_lock<std::mutex> lk(_mutex);
    pid_t pid = ::fork();
    if (pid == 0) {
        if (!fork_only) run_child(p, errpipe[1], nfds);
        lk.unlock();
        reset_signals();
        return 0;
    }
    if (pid < 0) {
        int e = errno;
        lk.unlock();
        if (!fork_only) {
            close(errpipe[0]);
            close(errpipe[1]);
        }
        dprintfx(D_ALWAYS, "%s: fork failed: %s\n", __PRETTY_FUNCTION__, strerror(e));
        errno = e;
        return -e;
    }
    // Set the group from this side too, so it exists when we return.
    if (!fork_only) setpgid(pid, pid);
    p->_pid = pid;
    p->_wait_status = 0;
    p->_exit_code = -1;
    p->_reaped = false;
    p->_reported = false;
    {
        std::lock_guard<std::mutex> u(p->_usage_mutex);
        rusage64_clear(p->_usage);
    }
    p->_run++;
    _children[pid] = p;
    lk.unlock();

    if (fork_only) {
        dprintfx(D_PROC, "%s: forked process %d\n", __PRETTY_FUNCTION__, (int)pid);
        return pid;
    }

    // The error pipe closes at exec; a failing child writes its errno first.
    close(errpipe[1]);
    int err = 0;
    ssize_t n;
    do {
        n = read(errpipe[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    close(errpipe[0]);
    if (n == (ssize_t)sizeof err) {
        dprintfx(D_ALWAYS, "%s: cannot start %s (process %d): %s\n", __PRETTY_FUNCTION__,
                 path.data(), (int)pid, strerror(err));
        errno = err;
        return -err;
    }
    dprintfx(D_PROC, "%s: started %s as process %d\n", __PRETTY_FUNCTION__, path.data(), (int)pid);
    return 0;
}

static void post_event(SynchronizationEvent *ev, int value) {
    if (Event *e = dynamic_cast<Event *>(ev))
        e->post(value);
    else
        ev->post_ready();
}

void ProcessMgr::post(Process *p) {
    // Take what is needed before terminated(), which may delete p.
    SynchronizationEvent *ev = p->_request ? p->_request->event : nullptr;
    int status = p->_wait_status;
    p->terminated();
    if (ev) post_event(ev, status);
}

void ProcessMgr::reap_children() {
    std::unique_lock<std::mutex> lk(_mutex);
    for (;;) {
        int status = 0;
        struct rusage ru {};
        // Reaped under the lock: kill() never sees a pid that is already free.
        pid_t pid = wait4(-1, &status, WNOHANG, &ru);
        if (pid < 0 && errno == EINTR) continue;
        if (pid <= 0) break;
        auto it = _children.find(pid);
        if (it == _children.end()) {
            dprintfx(D_PROC, "%s: reaped process %d, status %d, not one of ours\n",
                     __PRETTY_FUNCTION__, (int)pid, status);
            if (auto told = unowned_ended.load()) {
                lk.unlock();
                told(int(pid), status);
                lk.lock();
            }
            continue;
        }
        Process *p = it->second;
        _children.erase(it);
        {
            std::lock_guard<std::mutex> u(p->_usage_mutex);
            p->_usage = rusage64_from(ru);
        }
        p->_wait_status = status;
        p->_exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        p->_reaped = true;
        dprintfx(D_PROC, "%s: process %d ended, status %d\n", __PRETTY_FUNCTION__, (int)pid,
                 status);

        const unsigned run = p->_run;
        _posting = p;
        _posting_deleted = false;
        _posting_thread = std::this_thread::get_id();
        lk.unlock();
        post(p);
        lk.lock();
        // Unless terminated() deleted p or started it again.
        if (!_posting_deleted && p->_run == run) p->_reported = true;
        _posting = nullptr;
        _delivered.notify_all();
    }
}

void ProcessMgr::forget(Process *p) {
    std::unique_lock<std::mutex> lk(_mutex);
    if (_posting == p) {
        if (_posting_thread == std::this_thread::get_id()) {
            _posting_deleted = true;  // deleted by its own terminated()
        } else {
            _delivered.wait(lk, [&] { return _posting != p; });
        }
    }
    if (p->_pid > 0 && !p->_reaped) {
        auto it = _children.find(p->_pid);
        if (it != _children.end() && it->second == p) _children.erase(it);
    }
}

int ProcessMgr::wait_reported(Process *p, int timeout_ms) {
    std::unique_lock<std::mutex> lk(_mutex);
    if (p->_pid < 0) return -1;
    return _delivered.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                               [&] { return p->_reported; })
               ? 1
               : 0;
}

int ProcessMgr::signal_child(Process *p, int sig, bool group) {
    std::lock_guard<std::mutex> lk(_mutex);
    if (p->_pid <= 0 || p->_reaped) {
        errno = ESRCH;
        return -1;
    }
    // Unreaped, the child keeps its pid and its group's id from being
    // given again.
    if (group && getpgid(p->_pid) == p->_pid) {
        if (sig != SIGCONT) ::kill(-p->_pid, SIGCONT);
        return ::kill(-p->_pid, sig);
    }
    if (group && sig != SIGCONT) ::kill(p->_pid, SIGCONT);
    return ::kill(p->_pid, sig);
}
