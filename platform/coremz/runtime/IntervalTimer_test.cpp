#include "testing/Eventually.h"
#include "coremz/runtime/IntervalTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/LogCapture.h"
#include "testing/RefusedThreadStarts.h"
#include "coremz/runtime/ControlHold.h"
#include "coremz/runtime/LockOrder.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/SemaphoreConfig.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/Thread.h"

namespace {

using namespace std::chrono_literals;

using testing_util::eventually;

class CountingTimer : public IntervalTimer {
  public:
    void IntervalAction() override { ++runs; }
    std::atomic<int> runs{0};
};

TEST(IntervalTimer, FiresAtItsPeriodAndStopsAtZero) {
    CountingTimer t;
    EXPECT_EQ(t.interval(), 0);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(t.runs.load(), 0) << "created stopped";

    auto start = std::chrono::steady_clock::now();
    t.update_interval(40);
    EXPECT_EQ(t.interval(), 40);
    ASSERT_TRUE(eventually([&] { return t.runs.load() >= 5; }));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 190ms) << "five periods of 40 ms cannot pass sooner";

    t.update_interval(0);
    t.wait_till_inactive();
    int stopped_at = t.runs.load();
    t.post_ready();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(t.runs.load(), stopped_at);
}

// Without a thread for it the timer says so and stays stopped (no period
// or wakeup is kept that nothing serves); a later start runs it.
TEST(IntervalTimer, WithoutAThreadItIsRefusedAndStaysStoppedUntilALaterStart) {
    CountingTimer t;
    {
        LogCapture log(D_ALWAYS);
        mztest::RefusedThreadStarts none("interval timer");
        EXPECT_EQ(t.update_interval(10), -1);
        EXPECT_EQ(t.interval(), 0);
        t.wakeup();
        EXPECT_EQ(none.refusals(), 2);
        int logged = 0;
        for (const std::string &line : log.lines())
            if (line.rfind("interval timer: Unable to allocate thread", 0) == 0) logged++;
        EXPECT_EQ(logged, 2);
    }
    EXPECT_EQ(t.runs.load(), 0) << "no thread ever ran it";
    EXPECT_EQ(t.update_interval(10), 0);
    EXPECT_EQ(t.interval(), 10);
    ASSERT_TRUE(eventually([&] { return t.runs.load() >= 2; }));
}

TEST(IntervalTimer, WakeupRunsTheActionNow) {
    CountingTimer t;
    t.wakeup();  // runs once even while stopped
    ASSERT_TRUE(eventually([&] { return t.runs.load() == 1; }));
    t.update_interval(60000);
    t.wakeup();
    ASSERT_TRUE(eventually([&] { return t.runs.load() == 2; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(t.runs.load(), 2);
}

TEST(IntervalTimer, NoActionStartsWhileWaitTillInactiveHolds) {
    CountingTimer t;
    t.wait_till_inactive();
    t.wakeup();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(t.runs.load(), 0);
    t.post_ready();
    EXPECT_TRUE(eventually([&] { return t.runs.load() == 1; }));
    t.post_ready();  // not held: must not unbalance the lock
    t.wait_till_inactive();
    t.post_ready();
}

TEST(IntervalTimer, DestroyAfterWaitTillInactiveDoesNotDeadlock) {
    // Owners stop the timer, wait until it is inactive, then delete it.
    CountingTimer *t = new CountingTimer;
    t->update_interval(10);
    ASSERT_TRUE(eventually([&] { return t->runs.load() >= 1; }));
    t->update_interval(0);
    t->wait_till_inactive();
    delete t;
}

// An action object that blocks in run() until released.
struct SlowAction : IntervalTimerAction {
    std::atomic<bool> *running, *release, *deleted, *deleted_while_running;
    void run() override {
        *running = true;
        eventually([this] { return release->load(); });
        *running = false;
    }
    ~SlowAction() override {
        if (*running) *deleted_while_running = true;
        *deleted = true;
    }
};

TEST(IntervalTimer, DestructorWaitsForTheRunningActionBeforeDeletingIt) {
    std::atomic<bool> running{false}, release{false}, deleted{false}, bad{false};
    SlowAction *action = new SlowAction;
    action->running = &running;
    action->release = &release;
    action->deleted = &deleted;
    action->deleted_while_running = &bad;
    IntervalTimer *t = new IntervalTimer(action);
    t->wakeup();
    ASSERT_TRUE(eventually([&] { return running.load(); }));

    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        delete t;
        destroyed = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(destroyed.load());
    EXPECT_FALSE(deleted.load());
    release = true;
    destroyer.join();
    EXPECT_TRUE(deleted.load());
    EXPECT_FALSE(bad.load());
}

class LockCheckTimer : public IntervalTimer {
  public:
    explicit LockCheckTimer(int needed) : needed(needed) {}
    int lock_needed() override { return needed; }
    void IntervalAction() override {
        state = timer_lock().state();
        SemaphoreConfig *cfg = SemaphoreConfig::process_lock();
        config_readers = cfg ? cfg->reader_count() : -1;
        ++runs;
    }
    int needed;
    std::string state;
    int config_readers = -2;
    std::atomic<int> runs{0};
};

TEST(IntervalTimer, ActionHoldsTheTimerLockOnlyWhenNeeded) {
    struct Case {
        int needed;
        const char *state;
    } cases[] = {{0, "Unlocked"}, {1, "Locked Exclusive"}};
    for (const Case &c : cases) {
        LockCheckTimer t(c.needed);
        t.wakeup();
        ASSERT_TRUE(eventually([&] { return t.runs.load() == 1; }));
        t.wait_till_inactive();
        EXPECT_EQ(t.state, c.state) << c.needed;
        EXPECT_EQ(t.config_readers, -1);
        t.post_ready();
    }
}

TEST(IntervalTimer, ActionHoldsTheProcessConfigurationLockShared) {
    SemaphoreConfig config;
    SemaphoreConfig::set_process_lock(&config);
    {
        LockCheckTimer t(0);
        t.wakeup();
        ASSERT_TRUE(eventually([&] { return t.runs.load() == 1; }));
        t.wait_till_inactive();
        EXPECT_EQ(t.config_readers, 1);
        t.post_ready();
    }
    EXPECT_STREQ(config.state(), "Unlocked");
    SemaphoreConfig::set_process_lock(nullptr);
}

class ExposedLockTimer : public LockCheckTimer {
  public:
    using LockCheckTimer::LockCheckTimer;
    Semaphore &lock() { return timer_lock(); }
};

// A thread that reads the configuration (a dispatch cycle) may take a
// timer's lock (to queue on a time-delay queue) while a reconfiguration
// waits for the configuration lock. The timer thread, waiting for the
// configuration lock behind that writer, must not hold its own lock then.
TEST(IntervalTimer, TimerThreadWaitsForTheConfigurationLockWithoutHoldingItsOwn) {
    SemaphoreConfig config;
    SemaphoreConfig::set_process_lock(&config);
    {
        ExposedLockTimer t(1);
        config.pr();
        std::thread writer([&] {
            config.p();
            config.v();
        });
        std::this_thread::sleep_for(100ms);  // the writer waits behind the reader
        t.wakeup();
        std::this_thread::sleep_for(100ms);  // the timer thread waits behind the writer
        std::atomic<bool> got{false};
        std::thread taker([&] {
            t.lock().p();
            got = true;
            t.lock().v();
        });
        EXPECT_TRUE(eventually([&] { return got.load(); }, 2000ms))
            << "the timer's lock is held while its thread waits for the configuration lock";
        config.v();  // lets all of them through either way
        writer.join();
        taker.join();
        EXPECT_TRUE(eventually([&] { return t.runs.load() == 1; }));
        t.wait_till_inactive();
        EXPECT_EQ(t.state, "Locked Exclusive");
        EXPECT_EQ(t.config_readers, 1);
        t.post_ready();
    }
    EXPECT_STREQ(config.state(), "Unlocked");
    SemaphoreConfig::set_process_lock(nullptr);
}

TEST(IntervalTimer, ReleaseTracesNameTheSynchLockAndTheMember) {
    LogCapture log(D_ALWAYS | D_LOCKING);
    {
        CountingTimer t;
        t.wakeup();
        ASSERT_TRUE(eventually([&] { return t.runs.load() == 1; }));
        t.wait_till_inactive();
        t.post_ready();
    }
    const char *tail =
        " Releasing lock on interval timer synch.  state = Locked Exclusive, 0 shared locks\n";
    EXPECT_TRUE(
        log.contains(std::string("LOCK: (virtual void IntervalTimer::post_ready())") + tail));
    EXPECT_TRUE(
        log.contains(std::string("LOCK: (virtual IntervalTimer::~IntervalTimer())") + tail));
    std::vector<std::string> lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), std::string("LOCK: (virtual IntervalTimer::~IntervalTimer())") + tail)
        << "nothing is traced after the destructor released the lock";
}

}  // namespace

namespace {

// An action that stays inside until it is let out.
class GatedTimer : public IntervalTimer {
  public:
    void IntervalAction() override {
        inside = true;
        while (!let_out.load()) std::this_thread::sleep_for(1ms);
        ++runs;
        inside = false;
    }
    std::atomic<bool> inside{false}, let_out{false};
    std::atomic<int> runs{0};
};

TEST(IntervalTimer, StopWaitsForTheRunningActionAndNoneStartsAfterIt) {
    GatedTimer t;
    t.wakeup();
    ASSERT_TRUE(eventually([&] { return t.inside.load(); }));
    std::atomic<bool> stopped{false};
    std::atomic<int> runs_when_stopped{-1};
    std::thread stopper([&] {
        t.stop();
        runs_when_stopped = t.runs.load();
        stopped = true;
    });
    t.let_out = true;
    stopper.join();
    EXPECT_EQ(1, runs_when_stopped.load()) << "stop returned before the action ended";
    // Neither a new period nor a wakeup brings the stopped timer back.
    t.update_interval(10);
    EXPECT_EQ(0, t.interval());
    t.wakeup();
    EXPECT_FALSE(t.inside.load());
    EXPECT_EQ(1, t.runs.load());
}

TEST(IntervalTimer, TimersStoppedOneAfterAnotherKeepNoLockInTheOrder) {
    const MzLockOrderMode mode = MzLockOrder::mode();
    MzLockOrder::set_mode(MzLockOrderMode::ABORT);
    {
        CountingTimer a, b;
        a.update_interval(5);
        b.update_interval(5);
        ASSERT_TRUE(eventually([&] { return a.runs.load() > 0 && b.runs.load() > 0; }));
        // Two held synchronisation locks would end the process here.
        a.stop();
        b.stop();
        EXPECT_EQ(0, MzLockOrder::held_count());
    }
    EXPECT_EQ(0, MzLockOrder::held_count());
    MzLockOrder::set_mode(mode);
}

// A thread that stopped the timer with wait_till_inactive may still stop
// it for good: the hold is given back and the timer's thread ends.
TEST(IntervalTimer, StopAfterWaitTillInactiveDoesNotDeadlock) {
    CountingTimer t;
    t.update_interval(5);
    ASSERT_TRUE(eventually([&] { return t.runs.load() > 0; }));
    t.wait_till_inactive();
    t.stop();
    EXPECT_EQ(0, t.interval());
}

// An action that works under the process-wide control, which it takes after
// the timer's synchronisation lock. The thread that has the control and
// waits for the action (the three ways below) lets it have the control
// meanwhile and has it back afterwards; with the check ending the process,
// taking the control back under the synchronisation lock is allowed only
// because the lock yields it.
struct ControlAction : IntervalTimerAction {
    explicit ControlAction(std::atomic<int> &runs) : runs(runs) {}
    void run() override {
        ControlHold control;
        ++runs;
    }
    std::atomic<int> &runs;
};

TEST(IntervalTimer, AnActionTakingTheControlEndsWhileTheControlsHolderWaitsForIt) {
    const MzLockOrderMode mode = MzLockOrder::mode();
    MzLockOrder::set_mode(MzLockOrderMode::ABORT);
    const std::vector<std::pair<const char *, std::function<void(IntervalTimer *&)>>> ways = {
        {"stop", [](IntervalTimer *&t) { t->stop(); }},
        {"wait_till_inactive",
         [](IntervalTimer *&t) {
             t->wait_till_inactive();
             t->post_ready();
         }},
        {"delete",
         [](IntervalTimer *&t) {
             delete t;
             t = nullptr;
         }},
    };
    for (const auto &way : ways) {
        std::atomic<int> runs{0};
        IntervalTimer *t = new IntervalTimer(new ControlAction(runs));
        t->set_action_takes_control();
        const int waiting = Thread::controlWaiters();
        ASSERT_EQ(Thread::gainControl(), 0) << way.first;
        t->wakeup();
        ASSERT_TRUE(eventually([&] { return Thread::controlWaiters() > waiting; })) << way.first;
        EXPECT_EQ(runs.load(), 0) << way.first;
        way.second(t);
        EXPECT_EQ(runs.load(), 1) << way.first << ": the action ran once, to its end";
        EXPECT_TRUE(Thread::hasControl()) << way.first;
        EXPECT_EQ(1, MzLockOrder::held_count()) << way.first << ": only the control is held";
        Thread::loseControl();
        delete t;
    }
    MzLockOrder::set_mode(mode);
}

// An action that throws on its first run, in each way an action fails: the
// failure is logged once with the timer's class name (its action object's,
// when it has one), and the timer runs the action again at its period,
// taking the timer's lock again (so the first run gave it back).
class ThrowingTimer : public IntervalTimer {
  public:
    explicit ThrowingTimer(std::function<void()> fail, IntervalTimerAction *action = nullptr)
        : IntervalTimer(action), fail(std::move(fail)) {}
    int lock_needed() override { return 1; }
    void IntervalAction() override {
        if (runs++ == 0) fail();
    }
    std::function<void()> fail;
    std::atomic<int> runs{0};
};

class ThrowingAction : public IntervalTimerAction {
  public:
    explicit ThrowingAction(std::atomic<int> &runs) : runs(runs) {}
    void run() override {
        if (runs++ == 0) throw MzError(0, MzError::ERROR, nullptr, "the queue file is gone");
    }
    std::atomic<int> &runs;
};

TEST(IntervalTimer, AnActionThatThrowsIsLoggedAndTheTimerGoesOn) {
    struct Case {
        const char *label;
        std::function<void()> fail;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"a standard exception", [] { throw std::runtime_error("no route to the peer"); },
         "interval timer (anonymous namespace)::ThrowingTimer: the timer action failed: no route "
         "to the peer; the timer goes on."},
        {"an error of the library",
         [] { throw MzError(0, MzError::ERROR, nullptr, "the spool is full"); },
         "interval timer (anonymous namespace)::ThrowingTimer: the timer action failed: the "
         "spool is full; the timer goes on."},
        {"anything else", [] { throw 7; },
         "interval timer (anonymous namespace)::ThrowingTimer: the timer action failed: an "
         "exception of unknown type; the timer goes on."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        LogCapture log(D_ALWAYS);
        ThrowingTimer t(c.fail);
        t.update_interval(10);
        ASSERT_TRUE(eventually([&] { return t.runs.load() >= 3; }));
        t.stop();
        int seen = 0;
        for (const std::string &line : log.lines())
            if (line.find("the timer action failed") != std::string::npos) {
                EXPECT_NE(line.find(c.logged), std::string::npos) << line;
                seen++;
            }
        EXPECT_EQ(seen, 1);
    }
    LogCapture log(D_ALWAYS);
    std::atomic<int> runs{0};
    {
        IntervalTimer t(new ThrowingAction(runs));
        t.update_interval(10);
        ASSERT_TRUE(eventually([&] { return runs.load() >= 2; }));
    }
    int seen = 0;
    for (const std::string &line : log.lines())
        if (line.find("interval timer (anonymous namespace)::ThrowingAction: the timer action "
                      "failed: the queue file is gone; the timer goes on.") != std::string::npos)
            seen++;
    EXPECT_EQ(seen, 1);
}

}  // namespace

// A timer stopped for good, or never started, is deleted under any lock:
// its deletion waits for nothing and takes no lock. One still running waits
// for its action under the synchronisation lock, which sits above the
// configuration lock and the trees.
TEST(IntervalTimer, AStoppedTimerIsDeletedUnderHigherLocksWithoutTakingOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const MzLockOrderMode mode = MzLockOrder::mode();
    MzLockOrder::set_mode(MzLockOrderMode::ABORT);
    SemaphoreConfig config;
    Semaphore tree(1, 0, 0);
    {
        auto *stopped = new CountingTimer;
        auto *never = new CountingTimer;
        stopped->update_interval(5);
        ASSERT_TRUE(eventually([&] { return stopped->runs.load() > 0; }));
        stopped->stop();
        MZ_CONFIG_WRITE_HOLD(cfg, config);
        MZ_WRITE_HOLD(hold, tree, "globalScheddTreeLock");
        delete stopped;
        delete never;
        EXPECT_EQ(2, MzLockOrder::held_count());
    }
    // Kept through wait_till_inactive and then stopped: given back.
    {
        auto *t = new CountingTimer;
        t->update_interval(5);
        ASSERT_TRUE(eventually([&] { return t->runs.load() > 0; }));
        t->wait_till_inactive();
        t->stop();
        MZ_WRITE_HOLD(hold, tree, "globalScheddTreeLock");
        delete t;
    }
    EXPECT_EQ(0, MzLockOrder::held_count());
    auto running_under_the_tree = [&] {
        auto *t = new CountingTimer;
        t->update_interval(5);
        MZ_WRITE_HOLD(hold, tree, "globalScheddTreeLock");
        delete t;
    };
    EXPECT_DEATH(running_under_the_tree(),
                 "taking \"interval timer synch\".*while holding \"globalScheddTreeLock\"");
    MzLockOrder::set_mode(mode);
}
