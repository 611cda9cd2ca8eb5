/*
 * Prepares child processes on the caller's side and leaves forking, reaping and signalling to the
 * process manager. The spawn calls and open() copy their arguments into a StartRequest, and
 * start() installs it under the manager's lock before handing over. The forked child then uses
 * that same request in set_up_fds() and execIt(). Once the child is reaped, the status methods
 * decode the wait status the manager stored.
 */
#include "coremz/runtime/Process.h"

#include "coremz/runtime/FileDesc.h"
#include "coremz/runtime/ProcessMgr.h"
#include "coremz/runtime/debug.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

static ProcessMgr *manager() {
    ProcessMgr *m = ProcessQueuedInterrupt::process_manager;
    if (m == nullptr) MZ_EXCEPT("process_manager");
    return m;
}

Process::Process()
    : _pid(-1),
      _wait_status(0),
      _exit_code(-1),
      _reaped(false),
      _usage(),
      _reported(false),
      _run(0),
      _request(nullptr) {
    // Makes a missing manager show at construction rather than at the first start.
    manager();
}

Process::~Process() {
    // Must come before the delete: forget() waits while another thread reports this child's end,
    // and that report reads the event from _request. The pointer is tested directly because the
    // manager may already be gone.
    if (ProcessMgr *m = ProcessQueuedInterrupt::process_manager) m->forget(this);
    delete _request;
}

void Process::execIt() {
    StartRequest *r = _request;
    execve(r->path.data(), r->argv.data(), r->has_env ? r->envp.data() : environ);
}

void Process::init_failure() {}

void Process::initialize() {}

void Process::exec_failure() {}

void Process::terminated() {}

// The pointers refer to the strings in args and env, so neither may change afterwards. Arguments
// "ls" and "-l" give three entries, the last one null.
void Process::StartRequest::build() {
    argv.clear();
    for (const string &a : args) argv.push_back(const_cast<char *>(a.data()));
    argv.push_back(nullptr);
    envp.clear();
    for (const string &e : env) envp.push_back(const_cast<char *>(e.data()));
    envp.push_back(nullptr);
    scratch.assign(fds.size(), -1);
}

static void copy_fds(std::vector<int> &to, int nfds, const int *fds) {
    to.clear();
    if (fds == nullptr || nfds <= 0) return;
    to.assign(fds, fds + nfds);
}

int Process::spawnv(SynchronizationEvent *event, int nfds, int *fds, const char *path,
                    char *const argv[]) {
    return spawnve(event, nfds, fds, path, argv, nullptr);
}

int Process::spawnve(SynchronizationEvent *event, int nfds, int *fds, const char *path,
                     char *const argv[], char *const envp[]) {
    if (path == nullptr || *path == '\0' || argv == nullptr) {
        errno = EINVAL;
        return -EINVAL;
    }
    StartRequest *r = new StartRequest;
    r->event = event;
    copy_fds(r->fds, nfds, fds);
    r->path = path;
    for (char *const *a = argv; *a; a++) r->args.push_back(string(*a));
    if (envp != nullptr) {
        // Set even when envp lists nothing, so that an empty environment is not mistaken for the
        // inherited one.
        r->has_env = true;
        for (char *const *e = envp; *e; e++) r->env.push_back(string(*e));
    }
    return start(r);
}

int Process::spawnl(SynchronizationEvent *event, int nfds, int *fds, const char *path,
                    const char *arg0, ...) {
    std::vector<char *> argv;
    va_list ap;
    va_start(ap, arg0);
    for (const char *a = arg0; a != nullptr; a = va_arg(ap, const char *))
        argv.push_back(const_cast<char *>(a));
    va_end(ap);
    argv.push_back(nullptr);
    return spawnv(event, nfds, fds, path, argv.data());
}

int Process::open(SynchronizationEvent *event, FileDesc *fds[3], const char *path,
                  char *const argv[], int flags) {
    fds[0] = fds[1] = fds[2] = nullptr;
    const bool merged = (flags & MERGE_OUTPUT) != 0;
    // Pipes: [i][0] read end, [i][1] write end; i = 0 input, 1 output,
    // 2 error (the output pipe is not made when merged).
    int p[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    auto close_all = [&p] {
        for (auto &pair : p)
            for (int &fd : pair)
                if (fd >= 0) {
                    ::close(fd);
                    fd = -1;
                }
    };
    for (int i = 0; i < 3; i++) {
        if (i == 1 && merged) continue;
        if (pipe2(p[i], O_CLOEXEC) != 0) {
            int e = errno;
            close_all();
            errno = e;
            return -e;
        }
    }
    // When merged, p[1] stays at -1 and descriptors 1 and 2 both come from the error pipe's write
    // end.
    int child[3] = {p[0][0], merged ? p[2][1] : p[1][1], p[2][1]};
    int rc = spawnv(event, 3, child, path, argv);
    // The closes below may change errno, so the spawn's value is kept for the failure return.
    int e = errno;
    // The child's ends stay with the child only.
    ::close(p[0][0]);
    p[0][0] = -1;
    if (!merged) {
        ::close(p[1][1]);
        p[1][1] = -1;
    }
    ::close(p[2][1]);
    p[2][1] = -1;
    // A program that could not be executed has still left a child to reap, so terminated() and the
    // event can follow a negative return.
    if (rc != 0) {
        close_all();
        errno = e;
        return rc;
    }
    fds[0] = new FileDesc(p[0][1]);
    fds[1] = merged ? nullptr : new FileDesc(p[1][0]);
    fds[2] = new FileDesc(p[2][0]);
    return 0;
}

int Process::fork(SynchronizationEvent *event, int nfds, int *fds) {
    StartRequest *r = new StartRequest;
    r->fork_only = true;
    r->event = event;
    copy_fds(r->fds, nfds, fds);
    return start(r);
}

// Takes ownership of req: it is either stored in _request or deleted. The posting thread itself
// does not wait for the report to finish, since it may be restarting the process from terminated()
// and would wait for itself.
int Process::start(StartRequest *req) {
    ProcessMgr *m = manager();
    {
        std::unique_lock<std::mutex> lk(m->_mutex);
        // The end of the previous child is still being reported by another
        // thread: let that finish before the request is replaced.
        if (m->_posting == this && m->_posting_thread != std::this_thread::get_id())
            m->_delivered.wait(lk, [&] { return m->_posting != this; });
        // The running child's request stays in place, because its event is still to be posted.
        if (_pid > 0 && !_reaped) {
            delete req;
            dprintfx(D_ALWAYS, "%s: process %d is still running; not started again\n",
                     __PRETTY_FUNCTION__, _pid.load());
            errno = EBUSY;
            return -EBUSY;
        }
        delete _request;
        _request = req;
        req->build();
    }
    // Called with the lock released, since the manager takes the same non-recursive mutex around
    // its fork.
    return req->fork_only ? m->fork(this) : m->spawn(this);
}

// Works in two passes so that no source is lost. With fds {1, 0}, both sources are first
// duplicated to numbers from 2 up, say 3 and 4; then 3 goes to 0 and 4 to 1, which swaps them.
// Uses only the scratch space sized before the fork.
int Process::set_up_fds() {
    StartRequest *r = _request;
    if (r == nullptr) return 0;
    const int n = (int)r->fds.size();
    // A source that is itself one of the targets could be overwritten by an
    // earlier dup2: move such sources above the target range first.
    for (int i = 0; i < n; i++) {
        int s = r->fds[i];
        r->scratch[i] = s;
        if (s >= 0 && s < n && s != i) {
            int t = fcntl(s, F_DUPFD_CLOEXEC, n);
            if (t < 0) return -1;
            r->scratch[i] = t;
        }
    }
    for (int i = 0; i < n; i++) {
        int s = r->scratch[i];
        if (s < 0) continue;
        // dup2 onto itself would leave close-on-exec set, and the descriptor would vanish at exec;
        // the flag is cleared by hand instead.
        if (s == i) {
            int fl = fcntl(i, F_GETFD);
            if (fl < 0 || fcntl(i, F_SETFD, fl & ~FD_CLOEXEC) < 0) return -1;
        } else if (dup2(s, i) < 0) {
            return -1;
        }
    }
    // The child keeps its descriptors at their targets only.
    for (int i = 0; i < n; i++) {
        // Only after every dup2, because one source may serve two targets, as with MERGE_OUTPUT.
        if (r->scratch[i] >= n) close(r->scratch[i]);
    }
    return 0;
}

// The manager checks that the child is unreaped and sends the signal under the lock it also reaps
// under.
int Process::kill(int sig) { return manager()->signal_child(this, sig); }
int Process::kill_group(int sig) { return manager()->signal_child(this, sig, true); }

void Process::handle(int) {
    if (ProcessMgr *m = ProcessQueuedInterrupt::process_manager) m->reap_children();
}

int Process::wait_for_exit(int timeout_ms) { return manager()->wait_reported(this, timeout_ms); }

rusage64 Process::usage() const {
    // The usage is a whole structure, not an atomic like the other results, so it has its own
    // mutex against the reaping thread.
    std::lock_guard<std::mutex> l(_usage_mutex);
    return _usage;
}

// The _reaped test matters: the initial status 0 would itself read as a normal exit with code 0.
bool Process::exited_normally() const { return _reaped && WIFEXITED(_wait_status.load()); }

int Process::exit_status() const {
    // A raw status of 256 gives 1 here.
    return exited_normally() ? WEXITSTATUS(_wait_status.load()) : -1;
}

bool Process::killed_by_signal() const { return _reaped && WIFSIGNALED(_wait_status.load()); }

// A raw status of 9 means ended by signal 9, while exit_status() gives -1 for it.
int Process::term_signal() const { return killed_by_signal() ? WTERMSIG(_wait_status.load()) : -1; }

bool Process::dumped_core() const { return killed_by_signal() && WCOREDUMP(_wait_status.load()); }
