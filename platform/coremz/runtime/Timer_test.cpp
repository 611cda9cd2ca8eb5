#include "coremz/runtime/Timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "coremz/runtime/Event.h"
#include "testing/LogCapture.h"
#include "testing/OwnProcess.h"
#include "testing/RefusedThreadStarts.h"

namespace {

using namespace std::chrono_literals;

// Counts its posts.
class Counter : public SynchronizationEvent {
  public:
    void post_ready() override { ++posts; }
    std::atomic<int> posts{0};
};

TEST(Timer, ExpiryPostsTheEvent) {
    Timer t;
    Event e;
    EXPECT_EQ(t.ever_armed(), 0);
    ASSERT_EQ(t.enable(20, &e), 1);
    EXPECT_EQ(t.ever_armed(), 1);
    EXPECT_EQ(t.armed(), 1);
    EXPECT_EQ(e.wait(), 0);  // posted by the timer with post_ready
    EXPECT_EQ(t.expired(), 1);
    EXPECT_EQ(t.armed(), 0);
    EXPECT_EQ(t.cancel(), 0) << "nothing left to cancel";
}

TEST(Timer, ArmingResults) {
    Timer t;
    Counter c;
    EXPECT_EQ(t.enable(100, nullptr), -1);
    EXPECT_EQ(t.enable(0, &c), 0);
    EXPECT_EQ(t.enable(-5, &c), 0);
    EXPECT_EQ(t.ever_armed(), 0);
    EXPECT_EQ(t.enable(60000, &c), 1);
    EXPECT_EQ(t.enable(10, &c), -1) << "already armed";
    int left = t.get_remaining_time();
    EXPECT_GT(left, 50000);
    EXPECT_LE(left, 60000);
    t.cancel();
    EXPECT_EQ(t.get_remaining_time(), 0);
    EXPECT_EQ(t.enable(60000, &c), 1) << "a cancelled timer can be armed again";
}

TEST(Timer, CancelEndsTheWaitAndIsToldApartFromExpiry) {
    Timer t;
    Event e;
    ASSERT_EQ(t.enable(60000, &e), 1);
    std::atomic<int> got{-100};
    std::thread waiter([&] { got = e.wait(); });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(t.cancel(), 1);
    waiter.join();
    EXPECT_EQ(got.load(), 0);
    EXPECT_EQ(t.expired(), 0) << "cancelled, not run out";
    EXPECT_EQ(t.ever_armed(), 1);
}

TEST(Timer, CancelAfterARequestPostsNothingMore) {
    // The dispatch pattern: a request posts 1 during the timed wait, then
    // the timer is cancelled and the event reset.
    Timer t;
    Event e;
    ASSERT_EQ(t.enable(60000, &e), 1);
    e.post(1);
    EXPECT_EQ(e.wait(), 1);
    t.cancel();
    e.reset();
    EXPECT_EQ(e.posted(), 0);
}

TEST(Timer, TimersExpireInDeadlineOrder) {
    struct Order : SynchronizationEvent {
        std::atomic<int> *seq;
        std::atomic<int> mine{0};
        void post_ready() override { mine = ++*seq; }
    };
    std::atomic<int> seq{0};
    Order a, b, c;
    a.seq = b.seq = c.seq = &seq;
    Timer ta, tb, tc;
    ta.enable(90, &a);
    tb.enable(30, &b);
    tc.enable(60, &c);
    // Each one's place is stored after the count goes up: wait for the places.
    for (int i = 0; i < 500 && (a.mine == 0 || b.mine == 0 || c.mine == 0); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(b.mine.load(), 1);
    EXPECT_EQ(c.mine.load(), 2);
    EXPECT_EQ(a.mine.load(), 3);
}

TEST(Timer, DestroyingAnArmedTimerNeverPosts) {
    Counter c;
    {
        Timer t;
        t.enable(30, &c);
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(c.posts.load(), 0);
}

TEST(Timer, AnExpiryMayDestroyItsOwnTimer) {
    struct SelfDestroy : SynchronizationEvent {
        Timer *timer = nullptr;
        Event done;
        void post_ready() override {
            delete timer;
            done.post(1);
        }
    } ev;
    ev.timer = new Timer;
    ev.timer->enable(10, &ev);
    EXPECT_EQ(ev.done.wait(), 1);
}

// With the system out of threads the timer thread cannot start: the arming
// is refused and logged, not the end of the process, and the next arming
// once a thread can be had starts it. (Only a process's first arming
// starts the thread: the case runs in a process of its own.)
TEST(Timer, AnArmingWithoutATimerThreadIsRefusedAndTheNextOneStartsIt) {
    MZ_IN_OWN_PROCESS({
        Timer t;
        Event e;
        {
            LogCapture log(D_ALWAYS);
            mztest::RefusedThreadStarts none("timer service");
            EXPECT_EQ(t.enable(20, &e), -1);
            EXPECT_EQ(t.armed(), 0);
            EXPECT_EQ(none.refusals(), 1);
            ASSERT_EQ(log.lines().size(), 1u);
            EXPECT_EQ(log.lines()[0].rfind("timer service: Unable to allocate thread", 0), 0u)
                << log.lines()[0];
        }
        ASSERT_EQ(t.enable(20, &e), 1);
        EXPECT_EQ(e.wait(), 0);
        EXPECT_EQ(t.expired(), 1);
    });
}

TEST(TimerMgr, DefaultOperations) {
    TimerMgr mgr;
    mgr.init();
    mgr.lock();
    mgr.unlock();
    mgr.cancelPost(nullptr);
    Timer::select_timer = nullptr;
    mgr.ready();
    EXPECT_EQ(Timer::select_timer, &Timer::window_time);
    Timer::tod = {0, 0};
    mgr.refetchTod();
    EXPECT_GT(Timer::tod.tv_sec, 1600000000);
}

}  // namespace
