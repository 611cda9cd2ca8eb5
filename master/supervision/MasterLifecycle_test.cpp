// The master's shut-down and reconfiguration state: a shut-down begins once
// whoever asks, with the first asker's status; nothing begins under a hold
// of the running state; a failed restart gives its claim back; the
// reconfigurations run one at a time and are counted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "coremz/runtime/Thread.h"
#include "master/supervision/MasterLifecycle.h"

namespace {

// Records what the lifecycle asked for instead of ending the process.
class RecordingActions : public LifecycleActions {
  public:
    void stopAndExit() override {
        std::lock_guard<std::mutex> l(mutex);
        ++stops;
        changed.notify_all();
    }
    void reconfigure(int count) override {
        int now = ++inside;
        if (now > most_inside) most_inside = now;
        std::this_thread::yield();
        {
            std::lock_guard<std::mutex> l(mutex);
            counts.push_back(count);
        }
        --inside;
    }
    // Waits (bounded) until the stop ran n times.
    bool waitStops(int n) {
        std::unique_lock<std::mutex> l(mutex);
        return changed.wait_for(l, std::chrono::seconds(30), [&] { return stops >= n; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    int stops = 0;
    std::vector<int> counts;
    std::atomic<int> inside{0};
    std::atomic<int> most_inside{0};
};

TEST(MasterLifecycleTest, AShutDownBeginsOnceWithTheFirstStatusWhoeverAsks) {
    RecordingActions actions;
    MasterLifecycle life(&actions);
    EXPECT_FALSE(life.shuttingDown());
    std::atomic<int> firsts{0};
    std::vector<std::thread> askers;
    for (int i = 0; i < 8; ++i)
        askers.emplace_back([&] {
            if (life.begin(1)) ++firsts;
        });
    for (std::thread &t : askers) t.join();
    EXPECT_EQ(firsts.load(), 1);
    ASSERT_TRUE(actions.waitStops(1));
    EXPECT_TRUE(life.shuttingDown());
    EXPECT_EQ(life.status(), 1);
    // Later askers change nothing: neither the status nor a second stop.
    EXPECT_FALSE(life.begin(0));
    EXPECT_FALSE(life.claim(0));
    EXPECT_FALSE(life.claimRestart());
    EXPECT_EQ(life.status(), 1);
    Thread::synchronize();
    EXPECT_EQ(actions.stops, 1);
}

TEST(MasterLifecycleTest, NoShutDownBeginsWhileTheRunningStateIsHeld) {
    RecordingActions actions;
    MasterLifecycle life(&actions);
    std::atomic<bool> begun{false};
    std::thread asker;
    {
        LifecycleRunningHold hold(life);
        ASSERT_TRUE(hold.running());
        asker = std::thread([&] {
            life.begin(0);
            begun = true;
        });
        // The asker waits for the hold: it cannot have claimed the state.
        for (int i = 0; i < 50 && !begun; ++i) std::this_thread::yield();
        EXPECT_FALSE(begun.load());
    }
    asker.join();
    ASSERT_TRUE(actions.waitStops(1));
    {
        LifecycleRunningHold after(life);
        EXPECT_FALSE(after.running());
    }
    EXPECT_EQ(life.status(), 0);
}

TEST(MasterLifecycleTest, ARestartClaimsTheStateAndAFailedOneShutsDownWithOne) {
    RecordingActions actions;
    MasterLifecycle life(&actions);
    ASSERT_TRUE(life.claimRestart());
    EXPECT_TRUE(life.shuttingDown());
    // A second restart or a shut-down asked meanwhile does nothing.
    EXPECT_FALSE(life.claimRestart());
    EXPECT_FALSE(life.begin(0));
    life.restartFailed();
    ASSERT_TRUE(actions.waitStops(1));
    EXPECT_EQ(life.status(), 1);
    Thread::synchronize();
    EXPECT_EQ(actions.stops, 1);
}

TEST(MasterLifecycleTest, ReconfigurationsRunOneAtATimeAndAreCounted) {
    RecordingActions actions;
    MasterLifecycle life(&actions);
    EXPECT_EQ(life.reconfigCount(), 0);
    life.reconfigure();
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) callers.emplace_back([&] { life.reconfigure(); });
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(life.reconfigureAsync());
    for (std::thread &t : callers) t.join();
    Thread::synchronize();
    EXPECT_EQ(life.reconfigCount(), 8);
    EXPECT_EQ(actions.most_inside.load(), 1);
    // Each reconfiguration saw its own number, in the order they ran.
    std::vector<int> expected{1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(actions.counts, expected);
}

}  // namespace
