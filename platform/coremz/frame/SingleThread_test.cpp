// The single-threaded dispatcher: descriptors, timers, signals and child
// ends served on one thread, one callback at a time.
#include "coremz/frame/SingleThread.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "coremz/runtime/Process.h"
#include "coremz/runtime/ProcessMgr.h"

namespace {

// Stops the dispatcher after at most ms, so that no test can hang.
int guard_timer(int ms, bool *fired) {
    return SingleThread::addTimer(ms, [fired] {
        *fired = true;
        SingleThread::stop();
    });
}

class SingleThreadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!ProcessQueuedInterrupt::process_manager)
            ProcessQueuedInterrupt::process_manager = new ProcessMgr;
        ProcessQueuedInterrupt::process_manager->init();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    }
    void TearDown() override {
        SingleThread::removeInput(sv[0]);
        close(sv[0]);
        close(sv[1]);
    }
    int sv[2] = {-1, -1};
};

TEST_F(SingleThreadTest, ServesASocketATimerAndAChildEndInOneLoop) {
    std::vector<std::string> events;
    std::thread::id loop_thread = std::this_thread::get_id();
    std::vector<std::thread::id> threads;
    int child_status = -1;
    auto done = [&] {
        if (events.size() == 3) SingleThread::stop();
    };

    ASSERT_EQ(
        SingleThread::registerInput(sv[0],
                                    [&](int fd) {
                                        char buf[16] = {};
                                        ssize_t n = read(fd, buf, sizeof buf - 1);
                                        events.push_back("read " + std::string(buf, n > 0 ? n : 0));
                                        threads.push_back(std::this_thread::get_id());
                                        SingleThread::removeInput(fd);
                                        done();
                                    }),
        0);
    // The timer writes what the socket callback then reads.
    SingleThread::addTimer(20, [&] {
        events.push_back("timer");
        threads.push_back(std::this_thread::get_id());
        ASSERT_EQ(write(sv[1], "ping", 4), 4);
    });
    Process child;
    PostEvent child_end([&] {
        child_status = child.exit_status();
        events.push_back("child " + std::to_string(child_status));
        threads.push_back(std::this_thread::get_id());
        done();
    });
    char *const argv[] = {(char *)"sh", (char *)"-c", (char *)"sleep 0.1; exit 7", nullptr};
    ASSERT_EQ(child.spawnv(&child_end, 0, nullptr, "/bin/sh", argv), 0);

    bool guard = false;
    int g = guard_timer(5000, &guard);
    EXPECT_EQ(SingleThread::dispatcher(), 0);
    SingleThread::cancelTimer(g);
    EXPECT_FALSE(guard) << "the dispatcher was stopped by its guard";

    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], "timer");
    EXPECT_EQ(events[1], "read ping");
    EXPECT_EQ(events[2], "child 7");
    for (auto id : threads) EXPECT_EQ(id, loop_thread);
    EXPECT_FALSE(SingleThread::running());
}

TEST_F(SingleThreadTest, CallbacksMayRemoveInputsAndCancelTimers) {
    int other[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
    int first_calls = 0, second_calls = 0, repeats = 0, cancelled_runs = 0;
    // Both descriptors are readable in the same round; the first callback
    // removes the second, which then must not run.
    ASSERT_EQ(write(sv[1], "a", 1), 1);
    ASSERT_EQ(write(other[1], "b", 1), 1);
    int cancelled = SingleThread::addTimer(40, [&] { ++cancelled_runs; });
    SingleThread::registerInput(sv[0], [&](int fd) {
        char c;
        ASSERT_EQ(read(fd, &c, 1), 1);
        ++first_calls;
        SingleThread::removeInput(other[0]);
        SingleThread::removeInput(fd);
        EXPECT_EQ(SingleThread::cancelTimer(cancelled), 1);
    });
    SingleThread::registerInput(other[0], [&](int fd) {
        char c;
        ASSERT_EQ(read(fd, &c, 1), 1);
        ++second_calls;
        SingleThread::removeInput(other[0]);
        SingleThread::removeInput(sv[0]);
    });
    // A repeating timer that stops the loop on its third run.
    int rep = 0;
    rep = SingleThread::addTimer(
        10,
        [&] {
            if (++repeats == 3) {
                SingleThread::cancelTimer(rep);
                SingleThread::stop();
            }
        },
        10);
    bool guard = false;
    int g = guard_timer(5000, &guard);
    SingleThread::dispatcher();
    SingleThread::cancelTimer(g);
    EXPECT_FALSE(guard);
    EXPECT_EQ(first_calls + second_calls, 1);
    EXPECT_EQ(repeats, 3);
    EXPECT_EQ(cancelled_runs, 0);
    EXPECT_EQ(SingleThread::inputCount(), 0);
    EXPECT_EQ(SingleThread::timerCount(), 0);
    close(other[0]);
    close(other[1]);
}

TEST_F(SingleThreadTest, SignalsAndPostsFromOtherThreadsRunOnTheDispatcherThread) {
    std::thread::id loop_thread = std::this_thread::get_id();
    std::vector<std::string> events;
    bool same_thread = true;
    ASSERT_EQ(SingleThread::registerSignal(SIGUSR2,
                                           [&](int sig) {
                                               events.push_back("signal " + std::to_string(sig));
                                               same_thread &=
                                                   std::this_thread::get_id() == loop_thread;
                                               SingleThread::stop();
                                           }),
              0);
    std::thread other([&] {
        SingleThread::post([&] {
            events.push_back("posted");
            same_thread &= std::this_thread::get_id() == loop_thread;
            kill(getpid(), SIGUSR2);
        });
    });
    bool guard = false;
    int g = guard_timer(5000, &guard);
    SingleThread::dispatcher();
    SingleThread::cancelTimer(g);
    other.join();
    SingleThread::registerSignal(SIGUSR2, nullptr);
    EXPECT_FALSE(guard);
    EXPECT_EQ(events, (std::vector<std::string>{"posted", "signal " + std::to_string(SIGUSR2)}));
    EXPECT_TRUE(same_thread);
    EXPECT_EQ(SingleThread::registerSignal(SIGKILL, [](int) {}), -1);
}

TEST_F(SingleThreadTest, StopBeforeTheLoopRunsMakesItReturnAtOnce) {
    SingleThread::stop();
    bool guard = false;
    int g = guard_timer(5000, &guard);
    EXPECT_EQ(SingleThread::dispatcher(), 0);
    SingleThread::cancelTimer(g);
    EXPECT_FALSE(guard);
    EXPECT_EQ(SingleThread::registerInput(-1, [](int) {}), -1);
}

}  // namespace
