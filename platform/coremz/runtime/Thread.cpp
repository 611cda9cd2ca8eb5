/*
 * Starts and counts detached threads, passes one process-wide control lock between them, and
 * funnels a fixed set of signals into a dedicated thread. A start call packs its routine into a
 * block, launch counts and creates the thread, and thread_entry runs the routine and undoes the
 * bookkeeping, which synchronize waits on. initialize blocks the handled signals before it creates
 * the signal thread; threads created afterwards inherit that mask, so it has to run before other
 * threads exist. Handlers therefore run as ordinary code on the signal thread, not as asynchronous
 * interruptions.
 */
#include "coremz/runtime/Thread.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>
#include <utility>

#include "coremz/runtime/ControlHold.h"
#include "coremz/runtime/LockOrder.h"
#include "coremz/runtime/debug.h"

namespace {

// Constant-initialized, so it is usable even from static constructors that run earlier than this
// file's.
constinit Thread origin_object(0, "main", 0);

thread_local Thread *tls_record = nullptr;
// Per thread, so a nested gainControl sees that its own thread already holds the mutex instead of
// deadlocking on it.
thread_local bool tls_has_control = false;
// Whether the calling thread is the process's first thread (1 yes, 0 no,
// -1 not asked yet): asked of the kernel once per thread, so looking up a
// thread without a record costs no system call. A forked child forgets the
// answer, because its only thread (the one that forked) is its first.
thread_local int tls_is_origin = -1;
std::once_flag origin_atfork;
void forget_origin_after_fork() { tls_is_origin = -1; }
std::mutex control_mutex;
std::atomic<int> control_waiters{0};

std::atomic<int> next_number{1};

const int handled_signals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGUSR1, SIGUSR2,
                               SIGALRM, SIGTERM, SIGCHLD, SIGCONT, SIGTSTP};
// Indexed by signal number and atomic, because the signal thread reads them while other threads
// register or ignore signals.
std::atomic<void (*)(int)> handlers[NSIG];
std::atomic<bool> ignored[NSIG];
// Held until handled (hold_until_handled), and one came meanwhile.
std::atomic<bool> held[NSIG];
// One mark per signal, not a count: several arrivals before registration lead to a single
// delivery.
std::atomic<bool> kept[NSIG];
std::mutex init_mutex;
std::atomic<bool> initialized{false};

bool is_handled(int sig) {
    for (int s : handled_signals)
        if (s == sig) return true;
    return false;
}

void handled_set(sigset_t *set) {
    sigemptyset(set);
    for (int s : handled_signals) sigaddset(set, s);
}

void set_disposition(int sig, void (*h)(int)) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = h;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

// A handled signal nobody registered: what the system would have done.
void default_action(int sig) {
    // The system's default for SIGCHLD and SIGCONT would not end or stop the process, so there is
    // nothing to reproduce.
    if (sig == SIGCHLD || sig == SIGCONT || ignored[sig].load()) return;
    set_disposition(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    // The signal is blocked in this thread too; without unblocking it, raise would leave it
    // pending and the default action would not happen.
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    // Only a stop signal comes back here, once the process is continued.
    pthread_sigmask(SIG_BLOCK, &one, nullptr);
}

void *signal_thread_main(void *) {
    // Number -1 keeps this thread out of the running count: launch gives counted threads numbers
    // from 1 up, and the first thread has 0.
    static Thread record(-1, "signal handler", 0);
    tls_record = &record;
    sigset_t set;
    handled_set(&set);
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        void (*h)(int) = handlers[sig].load();
        if (h == nullptr && held[sig].load()) {
            // The mark is set before the second look at the handler, while registration stores the
            // handler before it takes the mark. In either interleaving at least one side sees the
            // other, and the exchange lets only one of them win.
            kept[sig].store(true);
            // A handler registered since the first look finds the mark, or
            // is found here: whichever takes the mark back delivers it.
            h = handlers[sig].load();
            if (h == nullptr || !kept[sig].exchange(false)) continue;
        }
        if (h)
            h(sig);
        else
            default_action(sig);
    }
    return nullptr;
}

// Exactly one of the two routines is set, and thread_entry picks by routine1. The new thread owns
// the block and its record once it is created; if creation fails, launch frees both.
struct StartBlock {
    Thread *record;
    void (*routine1)(void *);
    void (*routine2)(void *, void *);
    void *arg1;
    void *arg2;
};

}  // namespace

Thread *Thread::origin_thread = &origin_object;
ThreadAttrs Thread::default_attrs;
// Never destroyed: a thread still running while the process exits leaves
// through it after the static objects are gone.
ActiveThreadList &Thread::active_thread_list = *new ActiveThreadList;

int ActiveThreadList::count() const {
    std::lock_guard<std::mutex> l(_m);
    return _running;
}

void ActiveThreadList::add() {
    std::lock_guard<std::mutex> l(_m);
    ++_running;
}

void ActiveThreadList::remove() {
    std::lock_guard<std::mutex> l(_m);
    --_running;
    // Wakes the waiters on each exit; each one checks the count against its own limit.
    _cv.notify_all();
}

void ActiveThreadList::wait_until(int n) {
    std::unique_lock<std::mutex> l(_m);
    _cv.wait(l, [&] { return _running <= n; });
}

void *Thread::thread_entry(void *p) {
    StartBlock *b = static_cast<StartBlock *>(p);
    tls_record = b->record;
    if (b->routine1)
        b->routine1(b->arg1);
    else
        b->routine2(b->arg1, b->arg2);
    // A routine may return while still holding control; without this the mutex would stay locked
    // for everyone else.
    loseControl();
    tls_record = nullptr;
    delete b->record;
    delete b;
    // Comes last, so that whoever waits for the count to drop finds the record and block already
    // freed.
    active_thread_list.remove();
    return nullptr;
}

// Returns the new thread's positive number, or a negated errno value if it could not be created.
int Thread::launch(ThreadAttrs &attrs, void *block, int flags, const char *name) {
    initialize();
    StartBlock *b = static_cast<StartBlock *>(block);
    int number = next_number.fetch_add(1);
    b->record = new Thread(number, name, flags);

    pthread_attr_t pa;
    pthread_attr_init(&pa);
    pthread_attr_setdetachstate(&pa, PTHREAD_CREATE_DETACHED);
    // Zero leaves the system's default stack size; a smaller request than the minimum is raised to
    // it, because pthread_attr_setstacksize would reject it.
    if (attrs.stack_size > 0) {
        size_t size = attrs.stack_size < (size_t)PTHREAD_STACK_MIN ? (size_t)PTHREAD_STACK_MIN
                                                                   : attrs.stack_size;
        pthread_attr_setstacksize(&pa, size);
    }
    // Counted before creation, since a short routine could finish and call remove before
    // pthread_create even returns here.
    active_thread_list.add();
    pthread_t tid;
    int err = pthread_create(&tid, &pa, thread_entry, b);
    pthread_attr_destroy(&pa);
    if (err != 0) {
        active_thread_list.remove();
        delete b->record;
        delete b;
        return -err;
    }
    // The local copy is returned because the detached thread may already have deleted the record
    // and the block.
    return number;
}

int Thread::startThread(ThreadAttrs &attrs, void (*routine)(void *), void *arg, int flags,
                        const char *name) {
    return launch(attrs, new StartBlock{nullptr, routine, nullptr, arg, nullptr}, flags, name);
}

int Thread::startThread(ThreadAttrs &attrs, void (*routine)(void *, void *), void *arg1, void *arg2,
                        int flags, const char *name) {
    return launch(attrs, new StartBlock{nullptr, nullptr, routine, arg1, arg2}, flags, name);
}

// Such a thread gets no record and is not counted: current() returns null in it, and synchronize
// does not wait for it. The caller joins it through out.
int Thread::startStdThread(std::thread &out, std::function<void()> &f, const char *) {
    try {
        out = std::thread(std::move(f));
        return 0;
    } catch (const std::system_error &e) {
        // Negated to match launch's convention, with EAGAIN standing in when the exception carries
        // no positive code.
        return e.code().value() > 0 ? -e.code().value() : -EAGAIN;
    }
}

int Thread::ignore_signal(int sig) {
    if (sig <= 0 || sig >= NSIG || sig == SIGKILL || sig == SIGSTOP) return -1;
    initialize();
    // Besides the disposition, the flag tells default_action to do nothing and
    // restore_signals_for_exec to reset this signal, even one outside the handled set.
    ignored[sig].store(true);
    if (sig < NSIG) handlers[sig].store(nullptr);
    set_disposition(sig, SIG_IGN);
    return 0;
}

Thread *Thread::current() {
    if (tls_record) return tls_record;
    // The process's first thread has the origin object as its record.
    if (tls_is_origin < 0) {
        std::call_once(origin_atfork,
                       [] { pthread_atfork(nullptr, nullptr, forget_origin_after_fork); });
        // On Linux the first thread's id equals the process id, and no other thread's does.
        tls_is_origin = syscall(SYS_gettid) == getpid() ? 1 : 0;
    }
    return tls_is_origin != 0 ? &origin_object : nullptr;
}

static void log_start(int rc, const char *signature) {
    // This code is passed over without a message; any other negative one is a negated errno value,
    // so -EAGAIN prints the text for EAGAIN.
    if (rc == -99) return;
    if (rc < 0) {
        dprintfx(D_ALWAYS,
                 "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                 signature, Thread::active_thread_list.count(), strerror(-rc));
    } else if (dprintf_flag_is_set(D_THREAD)) {
        dprintfx(D_ALWAYS, "%s: Allocated new thread, running thread count = %d\n", signature,
                 Thread::active_thread_list.count());
    }
}

int Thread::start(ThreadAttrs &attrs, void (*routine)(void *), void *arg, int flags,
                  const char *name) {
    int rc = origin_thread->startThread(attrs, routine, arg, flags, name);
    log_start(rc, "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*)");
    return rc;
}

int Thread::start(ThreadAttrs &attrs, void (*routine)(void *, void *), void *arg1, void *arg2,
                  int flags, const char *name) {
    int rc = origin_thread->startThread(attrs, routine, arg1, arg2, flags, name);
    log_start(
        rc,
        "static int Thread::start(ThreadAttrs&, void (*)(void*, void*), void*, void*, int, char*)");
    return rc;
}

int Thread::startJoinable(std::thread &out, std::function<void()> f, const char *name) {
    // The signal mask must be in place before the thread starts.
    initialize();
    int rc = origin_thread->startStdThread(out, f, name);
    if (rc < 0)
        dprintfx(D_ALWAYS,
                 "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                 name ? name : "thread", Thread::active_thread_list.count(), strerror(-rc));
    return rc;
}

namespace {
struct ArgvStart {
    void (*routine)(int, char **);
    int argc;
    char **argv;
};

void run_argv(void *arg) {
    ArgvStart *a = static_cast<ArgvStart *>(arg);
    // Copied and freed before the call, so the block is not leaked if the routine ends the thread
    // without returning. The argv array itself is not copied and must stay valid for the routine.
    ArgvStart copy = *a;
    delete a;
    copy.routine(copy.argc, copy.argv);
}
}  // namespace

int Thread::start(ThreadAttrs &attrs, void (*routine)(int, char **), int argc, char **argv,
                  int flags, const char *name) {
    ArgvStart *a = new ArgvStart{routine, argc, argv};
    int rc = origin_thread->startThread(attrs, &run_argv, a, flags, name);
    // run_argv never ran, so the block still belongs to this function.
    if (rc < 0) delete a;
    log_start(
        rc,
        "static int Thread::start(ThreadAttrs&, void (*)(int, char**), int, char**, int, char*)");
    return rc;
}

// Returns 1 if the caller's thread already had control and 0 if it was taken now, so a nested
// caller can tell whether releasing it is its job. Control is not counted: one loseControl
// releases it however many times it was gained.
int Thread::gainControl() {
    if (tls_has_control) return 1;
    MzLockOrder::check(&control_mutex, MzLockOrder::process_control(), "control", nullptr);
    // Raised before blocking and lowered once the lock is held, so the number covers threads still
    // trying to get in.
    control_waiters.fetch_add(1);
    control_mutex.lock();
    control_waiters.fetch_sub(1);
    tls_has_control = true;
    MzLockOrder::acquired(&control_mutex, MzLockOrder::process_control(), nullptr);
    return 0;
}

int Thread::loseControl() {
    if (!tls_has_control) return 0;
    tls_has_control = false;
    MzLockOrder::released(&control_mutex);
    control_mutex.unlock();
    return 1;
}

int Thread::hasControl() { return tls_has_control ? 1 : 0; }

int Thread::controlWaiters() { return control_waiters.load(); }

// A forked child has no signal thread: it gets the signals back unblocked,
// and starts a signal thread of its own if it initializes again.
static void child_after_fork() {
    initialized.store(false);
    sigset_t set;
    handled_set(&set);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void Thread::initialize() {
    if (initialized.load()) return;
    std::lock_guard<std::mutex> l(init_mutex);
    // Checked again under the mutex: another thread may have finished the setup while this one
    // waited.
    if (initialized.load()) return;
    static bool atfork_done = false;
    // A forked child inherits the registration, so initializing again there must not add the
    // handler a second time.
    if (!atfork_done) {
        pthread_atfork(nullptr, nullptr, child_after_fork);
        atfork_done = true;
    }
    sigset_t set;
    handled_set(&set);
    // Precedes pthread_create so that the signal thread inherits the blocked set, which sigwait
    // needs to collect these signals itself.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    pthread_attr_t pa;
    pthread_attr_init(&pa);
    pthread_attr_setdetachstate(&pa, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    int err = pthread_create(&tid, &pa, signal_thread_main, nullptr);
    pthread_attr_destroy(&pa);
    if (err != 0) dprintfx(D_ALWAYS, "Cannot start the signal thread: %s\n", strerror(err));
    initialized.store(true);
}

int Thread::register_signal_handler(int sig, void (*handler)(int)) {
    if (sig <= 0 || sig >= NSIG || !is_handled(sig)) return -1;
    initialize();
    ignored[sig].store(false);
    // Stored before the kept mark is examined below, the order that signal_thread_main relies on.
    // A null handler returns the signal to its default action, or to being kept if it is held.
    handlers[sig].store(handler);
    // An ignored signal would be thrown away before the signal thread sees
    // it (and an ignored SIGCHLD reaps children itself).
    set_disposition(sig, SIG_DFL);
    // One kept until now goes to the signal thread again (it is blocked in
    // every other thread).
    if (handler != nullptr && kept[sig].exchange(false)) kill(getpid(), sig);
    return 0;
}

void Thread::hold_until_handled(int sig) {
    if (sig > 0 && sig < NSIG && is_handled(sig)) held[sig].store(true);
}

void Thread::restore_signals_for_exec() {
    sigset_t set;
    handled_set(&set);
    // A blocked mask and ignored dispositions survive exec, so the new program would otherwise
    // start unable to receive these signals.
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    for (int sig = 1; sig < NSIG; ++sig)
        if (is_handled(sig) || ignored[sig].load()) set_disposition(sig, SIG_DFL);
}

void Thread::synchronize() {
    ControlGiveUp give_up;
    // A counted caller cannot wait for itself to end, so it waits until one thread is left; the
    // first thread waits for zero. With three counted threads running, one of them calling this
    // returns after the other two finish.
    active_thread_list.wait_until(tls_record && tls_record->number() > 0 ? 1 : 0);
}
