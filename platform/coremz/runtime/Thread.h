// Threads: starting them, the per-thread record, the process-wide control,
// and signals delivered to handlers on a thread of their own.
#ifndef COREMZ_THREAD_H
#define COREMZ_THREAD_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

class Machine;
class TransAction;

struct ThreadAttrs {
    // 0 leaves the system's default stack size.
    size_t stack_size = 0;
};

// The threads started through Thread::start that are still running.
class ActiveThreadList {
  public:
    ActiveThreadList() = default;
    int count() const;

  private:
    friend class Thread;
    void add();
    void remove();
    void wait_until(int n);

    mutable std::mutex _m;
    std::condition_variable _cv;
    int _running = 0;
};

// One object per thread started here (plus the origin object for the
// process's first thread). The origin object also does the starting, so a
// test can put another object in its place.
class Thread {
  public:
    constexpr Thread(int number, const char *name, int flags) : _number(number), _flags(flags) {
        int i = 0;
        for (; name && name[i] && i < NAME_SIZE - 1; ++i) _name[i] = name[i];
        _name[i] = '\0';
    }
    virtual ~Thread() = default;

    // Creates a thread running routine(arg) (or routine(arg1, arg2)). The
    // result is the new thread's number (1 or more), or a negative error
    // number.
    virtual int startThread(ThreadAttrs &attrs, void (*routine)(void *), void *arg, int flags,
                            const char *name);
    virtual int startThread(ThreadAttrs &attrs, void (*routine)(void *, void *), void *arg1,
                            void *arg2, int flags, const char *name);
    // Creates a std::thread running f into out (which must hold none): 0,
    // or a negative error number when the system gives no thread.
    virtual int startStdThread(std::thread &out, std::function<void()> &f, const char *name);
    // The signal operation: the signal is ignored from now on (daemons hand
    // it SIGPIPE, so that a write to a closed peer fails instead of killing
    // the process). 0, or -1 for a signal that cannot be ignored.
    virtual int ignore_signal(int sig);
    // The calling thread's record: the thread object of a thread started
    // here or of the process's first thread; null for other threads.
    virtual Thread *current();

    int number() const { return _number; }
    const char *name() const { return _name; }
    int flags() const { return _flags; }

    // Per-thread record read by message routing.
    Machine *current_machine = nullptr;
    TransAction *current_transaction = nullptr;

    // Start a thread through the origin object, logging a failure (other
    // than -99, which is passed back silently) and, with D_THREAD, success.
    static int start(ThreadAttrs &attrs, void (*routine)(void *), void *arg, int flags,
                     const char *name);
    static int start(ThreadAttrs &attrs, void (*routine)(void *, void *), void *arg1, void *arg2,
                     int flags, const char *name);
    // A thread of the caller's own (it joins or detaches it, and it is not
    // counted in active_thread_list), started through the origin object
    // like the others. When the system has no thread to give, the failure
    // is logged under the thread's name and the negative error number
    // comes back, out left empty: the caller goes on without it, it never
    // ends the process.
    static int startJoinable(std::thread &out, std::function<void()> f, const char *name);
    // The same for a routine that takes an argument vector (argv is not
    // copied: it must outlive the thread's use of it).
    static int start(ThreadAttrs &attrs, void (*routine)(int, char **), int argc, char **argv,
                     int flags, const char *name);

    static Thread *origin_thread;
    static ThreadAttrs default_attrs;
    static ActiveThreadList &active_thread_list;

    // The process-wide control: a lock held by whichever thread "has
    // control". Taking it twice or giving it up without holding it does
    // nothing. Both give 1 when the caller held the control before the call.
    // A started thread that ends gives it up.
    static int gainControl();
    static int loseControl();
    static int hasControl();
    // Threads waiting in gainControl at this moment (a test orders threads
    // around the control with it).
    static int controlWaiters();

    // Delivers sig to handler, which runs on the signal thread (so it may
    // lock and log). Handles SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2,
    // SIGALRM, SIGTERM, SIGCHLD, SIGCONT and SIGTSTP; -1 for another signal.
    // A null handler gives the signal its default action again.
    static int register_signal_handler(int sig, void (*handler)(int));
    // A handled signal sig that comes while no handler is registered for it
    // is kept until one is, and then delivered to it, instead of taking its
    // default action: a daemon asks so for a signal whose default would end
    // it while it starts, before its handlers are set up.
    static void hold_until_handled(int sig);
    // Blocks the handled signals in the calling thread and starts the signal
    // thread, once. Threads created afterwards inherit the mask, so a
    // program calls this (or start / register_signal_handler, which call it)
    // before it creates any thread of its own. A forked child starts without
    // the signal thread and with the signals unblocked; it may initialize
    // again.
    static void initialize();
    // For a forked child before exec: unblocks the handled signals and gives
    // them and every ignored signal the default action. Async-signal-safe.
    static void restore_signals_for_exec();

    // Waits until every thread started through start() has ended (the
    // caller's own thread excepted), without the control.
    static void synchronize();

    enum { NAME_SIZE = 64 };

  private:
    static void *thread_entry(void *block);
    static int launch(ThreadAttrs &attrs, void *block, int flags, const char *name);

    int _number;
    int _flags;
    char _name[NAME_SIZE] = {};
};

#endif
