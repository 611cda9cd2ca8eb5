/*
 * Exercises thread starting, the process-wide control and signal delivery in the real process.
 * Routines started here report through atomics, mostly in a Seen on the test's own stack, so a
 * test waits with synchronize before it reads the results or lets the Seen go. The tests share one
 * origin object, one running count, one control and one set of signal dispositions, so what one
 * leaves behind the next one meets. Signal cases that may end the process run in a forked child,
 * sometimes a fresh copy of the program chosen by a gtest filter and an environment variable, and
 * the wait status carries the verdict.
 */
#include "testing/Eventually.h"
#include "coremz/runtime/Thread.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/LogCapture.h"

namespace {

using namespace std::chrono_literals;

using testing_util::eventually;

// Written by started threads and read by the test thread, hence atomics throughout.
struct Seen {
    std::atomic<int> calls{0};
    std::atomic<void *> a{nullptr}, b{nullptr};
    std::atomic<Thread *> record{nullptr};
    std::atomic<bool> release{false};
};

void one_arg(void *p) {
    Seen *s = static_cast<Seen *>(p);
    s->a = p;
    // current() is asked of the origin object but answers for the calling thread, so this keeps
    // the worker's own record.
    s->record = Thread::origin_thread->current();
    // The count rises last, so whoever sees it also sees the values stored above.
    ++s->calls;
}

void two_args(void *p, void *q) {
    Seen *s = static_cast<Seen *>(p);
    s->a = p;
    s->b = q;
    ++s->calls;
}

// Counts itself before it waits, so a test can tell from calls that the thread is inside the
// routine and still running.
void hold_until_released(void *p) {
    Seen *s = static_cast<Seen *>(p);
    ++s->calls;
    eventually([s] { return s->release.load(); });
}

TEST(ThreadStart, RunsTheRoutineWithItsArgumentsAndAThreadRecord) {
    Seen s;
    int rc1 = Thread::start(Thread::default_attrs, one_arg, &s, 0, "one");
    int marker = 0;
    // A null name is accepted too; the copy loop in Thread's constructor stops at once on it.
    int rc2 = Thread::start(Thread::default_attrs, two_args, &s, &marker, 1, nullptr);
    EXPECT_GT(rc1, 0);
    EXPECT_GT(rc2, rc1) << "thread numbers increase";
    Thread::synchronize();
    EXPECT_EQ(s.calls.load(), 2);
    EXPECT_EQ(s.a.load(), &s);
    EXPECT_EQ(s.b.load(), &marker);
    // That thread has ended by now, so its record is only compared and not followed.
    Thread *rec = s.record.load();
    ASSERT_NE(rec, nullptr);
    EXPECT_NE(rec, Thread::origin_thread);
    EXPECT_EQ(Thread::active_thread_list.count(), 0);
}

TEST(ThreadStart, RecordsAreSeparatePerThreadAndTheFirstThreadHasTheOrigin) {
    Thread *mine = Thread::origin_thread->current();
    ASSERT_EQ(mine, Thread::origin_thread);
    // A marker value that is only compared. It would show up in the worker's record if the two
    // threads shared one.
    mine->current_machine = reinterpret_cast<Machine *>(0x1);

    // Static, because the routine must be a lambda without captures to convert to a plain function
    // pointer. Starting at 0x2 makes a null result proof that the worker stored it.
    static std::atomic<Machine *> seen{reinterpret_cast<Machine *>(0x2)};
    static std::atomic<const char *> name{nullptr};
    Thread::start(
        Thread::default_attrs,
        [](void *) {
            Thread *r = Thread::origin_thread->current();
            seen = r->current_machine;
            name = r->name();
        },
        nullptr, 0, "worker thread");
    Thread::synchronize();
    EXPECT_EQ(seen.load(), nullptr) << "a new thread's record names no peer";
    EXPECT_EQ(mine->current_machine, reinterpret_cast<Machine *>(0x1));
    // The origin record outlives this test, so the marker must not stay in it.
    mine->current_machine = nullptr;

    // Threads not started here have no record.
    Thread *other = reinterpret_cast<Thread *>(0x1);
    // other starts out non-null, so a null afterwards must have come from current().
    std::thread([&] { other = Thread::origin_thread->current(); }).join();
    EXPECT_EQ(other, nullptr);
}

// The answer to "is this the first thread" is kept per thread; a child
// forked from any thread has the forking thread as its first, and one
// forked from the first thread keeps it.
TEST(ThreadStart, AForkedChildsOnlyThreadHasTheOriginWhicheverThreadForked) {
    ASSERT_EQ(Thread::origin_thread->current(), Thread::origin_thread);
    // 0: the child's thread has the origin record; 1: it has another.
    auto fork_and_ask = [] {
        pid_t pid = fork();
        // _exit leaves the child at once, without the exit handlers and buffered output it
        // inherited from the test program.
        if (pid == 0) _exit(Thread::origin_thread->current() == Thread::origin_thread ? 0 : 1);
        int status = -1;
        // -1 covers a failed fork, a failed wait and a child ended by a signal, and so stays apart
        // from the child's answers 0 and 1.
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    };
    EXPECT_EQ(fork_and_ask(), 0) << "forked from the first thread";
    int from_other = -1;
    Thread *other = reinterpret_cast<Thread *>(0x1);
    std::thread([&] {
        other = Thread::origin_thread->current();  // asked (and kept) before the fork
        from_other = fork_and_ask();
        // Asked again after the fork, since what changes in the child must not change the parent's
        // thread.
        other = Thread::origin_thread->current();
    }).join();
    EXPECT_EQ(from_other, 0) << "forked from a thread that was not the first";
    EXPECT_EQ(other, nullptr) << "the parent's thread is still not the first";
    EXPECT_EQ(Thread::origin_thread->current(), Thread::origin_thread);
}

TEST(ThreadStart, CountsRunningThreadsAndSynchronizeWaitsForThem) {
    Seen s;
    for (int i = 0; i < 3; ++i)
        ASSERT_GT(Thread::start(Thread::default_attrs, hold_until_released, &s, 0, "held"), 0);
    // All three must be inside the routine before the count is compared with 3.
    ASSERT_TRUE(eventually([&] { return s.calls.load() == 3; }));
    EXPECT_EQ(Thread::active_thread_list.count(), 3);
    std::atomic<bool> synced{false};
    // synchronize blocks, so it gets a thread of its own; a plain std::thread is not counted and
    // so does not wait for itself.
    std::thread syncer([&] {
        Thread::synchronize();
        synced = true;
    });
    // Time for a synchronize that returns too early to show itself; release is still false, so the
    // three routines are waiting.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(synced.load());
    // Must come before the join, because syncer returns only after the held threads end.
    s.release = true;
    syncer.join();
    EXPECT_EQ(Thread::active_thread_list.count(), 0);
}

// An origin object whose thread creation gives a chosen result.
class FakeOrigin : public Thread {
  public:
    // In rc(rc) the outer name is the field and the inner one the parameter.
    explicit FakeOrigin(int rc) : Thread(0, "fake", 0), rc(rc) {}
    // Thread::start calls this through origin_thread, so the override sets the outcome; no thread
    // is made and the routine does not run.
    int startThread(ThreadAttrs &, void (*)(void *), void *, int, const char *) override {
        return rc;
    }
    int startThread(ThreadAttrs &, void (*)(void *, void *), void *, void *, int,
                    const char *) override {
        return rc;
    }
    int rc;
};

TEST(ThreadStart, ReportsTheOriginsResult) {
    // Whole log lines are compared, so this prefix must match letter for letter, including which
    // overload it names.
    const std::string one =
        "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*)";
    const std::string two =
        "static int Thread::start(ThreadAttrs&, void (*)(void*, void*), void*, void*, int, char*)";
    // With rc -11 both overloads must log strerror(11), whatever the flags; -99 logs nothing even
    // with D_THREAD; 5 logs only with D_THREAD. The running count stays 0 even for 5, as the fake
    // starts nothing.
    struct Case {
        int rc;
        uint64_t flags;
        std::string suffix;  // of both lines; empty: nothing written
    } cases[] = {
        {-11, D_ALWAYS,
         ": Unable to allocate thread, running thread count = 0.  Reason is " +
             std::string(strerror(11)) + "\n"},
        {-12, D_ALWAYS | D_THREAD,
         ": Unable to allocate thread, running thread count = 0.  Reason is " +
             std::string(strerror(12)) + "\n"},
        {-99, D_ALWAYS | D_THREAD, ""},
        {5, D_ALWAYS | D_THREAD, ": Allocated new thread, running thread count = 0\n"},
        {5, D_ALWAYS, ""},
    };
    Thread *saved = Thread::origin_thread;
    for (const Case &c : cases) {
        LogCapture log(c.flags);
        FakeOrigin fake(c.rc);
        Thread::origin_thread = &fake;
        EXPECT_EQ(Thread::start(Thread::default_attrs, one_arg, nullptr, 0, "x"), c.rc);
        EXPECT_EQ(Thread::start(Thread::default_attrs, two_args, nullptr, nullptr, 0, "x"), c.rc);
        // Put back before fake goes out of scope at the end of this round, or origin_thread would
        // point to a dead object.
        Thread::origin_thread = saved;
        std::vector<std::string> want;
        if (!c.suffix.empty()) want = {one + c.suffix, two + c.suffix};
        EXPECT_EQ(log.lines(), want) << "rc " << c.rc;
    }
}

TEST(ThreadStart, RealFailureIsReportedWithTheSystemsReason) {
    // A stack far beyond what the system can map makes creation fail.
    LogCapture log(D_ALWAYS);
    ThreadAttrs huge;
    // 2 to the power 60 bytes, or 1 EiB. The cast comes first because the shift would overflow an
    // int.
    huge.stack_size = (size_t)1 << 60;
    int rc = Thread::start(huge, one_arg, nullptr, 0, "too big");
    // An assertion that stops the test, since strerror(-rc) below needs a real error number; the
    // next one makes sure lines()[0] exists.
    ASSERT_LT(rc, 0);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(
        log.lines()[0].find("Unable to allocate thread, running thread count = 0.  Reason is " +
                            std::string(strerror(-rc))),
        std::string::npos);
    // A failed start must not stay in the count, or synchronize would wait for a thread that does
    // not exist.
    EXPECT_EQ(Thread::active_thread_list.count(), 0);
}

TEST(ThreadControl, OnlyOneThreadHasControlAndTakingItTwiceIsHarmless) {
    // 0 means the caller did not hold the control before; the second call gives 1 and adds no
    // second level to release.
    EXPECT_EQ(Thread::gainControl(), 0);
    EXPECT_EQ(Thread::gainControl(), 1);
    EXPECT_EQ(Thread::hasControl(), 1);
    std::atomic<bool> other_has{false};
    std::thread other([&] {
        Thread::gainControl();
        other_has = true;
        // Given up by hand, because the automatic release applies to threads started through
        // Thread::start.
        Thread::loseControl();
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(other_has.load());
    EXPECT_EQ(Thread::loseControl(), 1);  // one release gives it up
    EXPECT_EQ(Thread::loseControl(), 0);
    // Joined only after the control is released; joining while holding it would leave both threads
    // waiting for each other.
    other.join();
    EXPECT_TRUE(other_has.load());
}

TEST(ThreadControl, AThreadThatEndsHoldingControlGivesItUp) {
    Thread::start(
        Thread::default_attrs, [](void *) { Thread::gainControl(); }, nullptr, 0, "keeps control");
    Thread::synchronize();
    std::atomic<bool> got{false};
    // If the ended thread still held the control, this one would block and the test would hang in
    // join instead of failing an expectation.
    std::thread t([&] {
        Thread::gainControl();
        got = true;
        Thread::loseControl();
    });
    t.join();
    EXPECT_TRUE(got.load());
}

// Globals, because a handler is a plain function that receives nothing but the signal number.
std::atomic<int> signal_seen{0};
std::atomic<pid_t> handler_tid{0};
std::mutex handler_mutex;

// Stores the thread id before signal_seen, which the test waits on, so the id is there once the
// wait ends.
void on_usr1(int sig) {
    std::lock_guard<std::mutex> l(handler_mutex);  // ordinary thread context
    handler_tid = gettid();
    signal_seen = sig;
}

TEST(ThreadSignals, HandlerRunsOnTheSignalThread) {
    ASSERT_EQ(Thread::register_signal_handler(SIGUSR1, on_usr1), 0);
    // Threads started afterwards keep the signal blocked too.
    static std::atomic<bool> blocked_in_thread{false};
    Thread::start(
        Thread::default_attrs,
        [](void *) {
            sigset_t cur;
            // With a null set nothing is blocked; the call only reads the current mask.
            pthread_sigmask(SIG_BLOCK, nullptr, &cur);
            blocked_in_thread = sigismember(&cur, SIGUSR1) == 1;
        },
        nullptr, 0, "mask check");
    Thread::synchronize();
    EXPECT_TRUE(blocked_in_thread.load());

    // Sent to the whole process, so any thread that had it unblocked could take it with the
    // default action, which ends the program.
    ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
    ASSERT_TRUE(eventually([] { return signal_seen.load() == SIGUSR1; }));
    EXPECT_NE(handler_tid.load(), gettid());
    EXPECT_NE(handler_tid.load(), 0);
}

TEST(ThreadSignals, RejectsSignalsItDoesNotHandle) {
    // 0, -1 and NSIG lie outside the valid numbers, SIGKILL and SIGSTOP cannot be caught, and
    // SIGSEGV is valid but not among the handled signals.
    for (int sig : {0, -1, SIGKILL, SIGSTOP, SIGSEGV, NSIG})
        EXPECT_EQ(Thread::register_signal_handler(sig, on_usr1), -1) << sig;
    EXPECT_EQ(Thread::origin_thread->ignore_signal(SIGKILL), -1);
}

TEST(ThreadSignals, IgnoredSignalDoesNotKill) {
    // The disposition belongs to the process, so SIGPIPE stays ignored after this test.
    ASSERT_EQ(Thread::origin_thread->ignore_signal(SIGPIPE), 0);
    ASSERT_EQ(kill(getpid(), SIGPIPE), 0);
    std::this_thread::sleep_for(50ms);
    SUCCEED();  // still alive
}

// Run in a fresh copy of this program by the test below (a forked child
// of a threaded process must not start threads of its own).
TEST(ThreadSignalsChild, UnhandledSigtermEndsTheProcess) {
    if (!getenv("MZ_SIGNAL_CHILD"))
        GTEST_SKIP() << "run by SignalsWithoutHandlerKeepTheirDefaultAction";
    Thread::initialize();
    kill(getpid(), SIGTERM);
    // If the signal does not end the process, the sleep runs out and the program exits normally,
    // which the parent reports as a failure.
    sleep(5);
}

TEST(ThreadSignals, SignalsWithoutHandlerKeepTheirDefaultAction) {
    // Initialized in the parent, so that the child forked without exec comes from a process whose
    // handled signals are blocked.
    Thread::initialize();
    struct Case {
        const char *what;
        bool exec_fresh;
    } cases[] = {
        {"through the signal thread", true},
        {"in a forked child that did not initialize", false},
    };
    for (const Case &c : cases) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (c.exec_fresh) {
                setenv("MZ_SIGNAL_CHILD", "1", 1);
                execl("/proc/self/exe", "child", "--gtest_filter=ThreadSignalsChild.*",
                      (char *)nullptr);
                // Reached only when execl fails; 99 is then a normal exit and fails the check for
                // a signal.
                _exit(99);
            }
            // This child has no signal thread, so the signal ends it only if it is unblocked here;
            // surviving leads to _exit(0).
            kill(getpid(), SIGTERM);
            sleep(5);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status)) << c.what << " status " << status;
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), SIGTERM) << c.what;
        }
    }
}

std::atomic<int> hang_ups{0};

// Run in a fresh copy of this program by the test below: a hang-up held
// until handled comes before its handler, and the signal thread takes it
// before the handler is registered.
TEST(ThreadSignalsChild, AHeldHangUpWaitsForItsHandler) {
    if (!getenv("MZ_SIGNAL_HOLD_CHILD"))
        GTEST_SKIP() << "run by AHangUpBeforeItsHandlerIsKeptForIt";
    // Asked before the signal is sent, as SIGHUP would otherwise take its default action and end
    // this process.
    Thread::hold_until_handled(SIGHUP);
    Thread::initialize();
    kill(getpid(), SIGHUP);
    sigset_t pending;
    // The signal stays pending until the signal thread takes it. At 1 ms a round, 60000 rounds
    // give it about a minute.
    for (int i = 0; i < 60000; i++) {
        sigpending(&pending);
        if (!sigismember(&pending, SIGHUP)) break;
        usleep(1000);
    }
    Thread::register_signal_handler(SIGHUP, [](int) { hang_ups++; });
    // Delivery happens on the signal thread, so registration may return before the handler has
    // run.
    for (int i = 0; i < 60000 && hang_ups.load() == 0; i++) usleep(1000);
    // Exactly one call passes: 0 means the signal was lost, 2 that it was delivered twice.
    _exit(hang_ups.load() == 1 ? 0 : 3);
}

TEST(ThreadSignals, AHangUpBeforeItsHandlerIsKeptForIt) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("MZ_SIGNAL_HOLD_CHILD", "1", 1);
        execl("/proc/self/exe", "child", "--gtest_filter=ThreadSignalsChild.AHeldHangUp*",
              (char *)nullptr);
        _exit(99);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Exit code 3 means the handler did not run exactly once, 99 that exec failed, and an end by
    // signal that SIGHUP was not held.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << (WIFSIGNALED(status) ? " (ended by a signal)" : "");
}

TEST(ThreadSignals, ChildRestoresDefaultSignalsBeforeExec) {
    Thread::initialize();
    // An ignored signal stays ignored across exec, so the child needs one to show that it is
    // reset.
    Thread::origin_thread->ignore_signal(SIGPIPE);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Thread::restore_signals_for_exec();
        sigset_t cur;
        sigprocmask(SIG_BLOCK, nullptr, &cur);
        struct sigaction sa;
        sigaction(SIGPIPE, nullptr, &sa);
        // SIGTERM stands for the handled signals, which must be unblocked, and SIGPIPE for the
        // ignored ones, which must be back at the default.
        _exit(sigismember(&cur, SIGTERM) == 0 && sa.sa_handler == SIG_DFL ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
