#include "testing/Eventually.h"
#include "coremz/runtime/Event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "coremz/runtime/Thread.h"

namespace {

using namespace std::chrono_literals;

using testing_util::eventually;

TEST(Event, PostReadyPostsZeroOnlyOnce) {
    Event e;
    e.post(1);
    e.post_ready();  // already posted: nothing changes
    EXPECT_EQ(e.wait(), 1);

    Event f;
    f.post_ready();
    f.post_ready();
    f.post(7);
    EXPECT_EQ(f.posted(), 1);
    EXPECT_EQ(f.simple_wait(), 0);
}

TEST(Event, WaitersGetThePostedValue) {
    Event e;
    std::vector<int> got(3, -100);
    std::atomic<int> started{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; ++i)
        ts.emplace_back([&, i] {
            ++started;
            got[i] = e.wait();
        });
    ASSERT_TRUE(eventually([&] { return started.load() == 3; }));
    std::this_thread::sleep_for(50ms);
    e.post(1);
    for (auto &t : ts) t.join();
    EXPECT_EQ(got, (std::vector<int>{1, 1, 1}));
}

TEST(Event, ResetRearmsAndWakesAWaiterWithZero) {
    Event e;
    e.post(1);
    e.reset();
    EXPECT_EQ(e.posted(), 0);

    std::atomic<int> got{-100};
    std::thread waiter([&] { got = e.simple_wait(); });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(got.load(), -100) << "a reset event blocks again";
    e.reset();  // not posted: posts 0 first, which wakes the waiter
    waiter.join();
    EXPECT_EQ(got.load(), 0);
    EXPECT_EQ(e.posted(), 0);
}

TEST(Event, DestroyingAnUnpostedEventWakesWaitersWithMinusOne) {
    Event *e = new Event;
    std::atomic<int> started{0};
    std::vector<int> got(4, -100);
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([&, i] {
            ++started;
            got[i] = e->simple_wait();
        });
    ASSERT_TRUE(eventually([&] { return started.load() == 4; }));
    std::this_thread::sleep_for(50ms);
    // The destructor returns only after the waiters left; ASan would catch
    // a waiter touching the freed event.
    delete e;
    for (auto &t : ts) t.join();
    EXPECT_EQ(got, (std::vector<int>{-1, -1, -1, -1}));
}

TEST(Event, DestroyingAPostedEventPostsNothing) {
    // A waiter that arrives after the post sees the post's value, not -1.
    Event *e = new Event;
    e->post(1);
    int got = e->simple_wait();
    delete e;
    EXPECT_EQ(got, 1);
}

TEST(Event, WaitGivesUpTheControlWhileWaiting) {
    Event e;
    ASSERT_EQ(Thread::gainControl(), 0);
    std::thread poster([&] {
        // Needs the control to post: would deadlock if wait() kept it.
        Thread::gainControl();
        e.post(1);
        Thread::loseControl();
    });
    EXPECT_EQ(e.wait(), 1);
    EXPECT_EQ(Thread::hasControl(), 1) << "the control is taken back after the wait";
    poster.join();
    Thread::loseControl();
}

}  // namespace
