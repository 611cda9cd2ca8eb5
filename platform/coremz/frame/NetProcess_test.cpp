// The process-wide effective user switch of the frame, and a listener start
// that meets the shut-down.
#include "coremz/frame/NetProcess.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "coremz/net/ListenInfo.h"
#include "testing/LogCapture.h"
#include "testing/NetProcessHelpers.h"
#include "testing/RefusedThreadStarts.h"

namespace {

// Runs in a child: the switch changes the whole process.
TEST(NetProcessEuidTest, SwitchesNestAndKeepOtherThreadsOutUntilUndone) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch the effective user";
    ForkedChild child;
    ASSERT_TRUE(child.start([](int fd) {
        auto say = [fd](const std::string &s) { ForkedChild::note(fd, s); };
        if (NetProcess::setEuid(65534) != 0) return 10;
        say("euid " + std::to_string(geteuid()));
        // Nested: to root and back.
        if (NetProcess::setEuid(0) != 0) return 11;
        say("euid " + std::to_string(geteuid()));
        // Another thread's switch waits until this one is undone.
        std::atomic<int> other_euid{-1};
        std::atomic<int> other_undo{0};
        std::thread t([&] {
            // Undoing the switch this thread does not hold is refused.
            other_undo = NetProcess::unsetEuid();
            NetProcess::setEuid(0);
            other_euid = (int)geteuid();
            NetProcess::unsetEuid();
        });
        usleep(100 * 1000);
        say("other " + std::to_string(other_euid.load()) + " undo " +
            std::to_string(other_undo.load()));
        if (NetProcess::unsetEuid() != 0) return 12;
        say("euid " + std::to_string(geteuid()));
        if (NetProcess::unsetEuid() != 0) return 13;
        say("euid " + std::to_string(geteuid()));
        t.join();
        say("other " + std::to_string(other_euid.load()));
        // Nothing left to undo.
        say("again " + std::to_string(NetProcess::unsetEuid()));
        return 0;
    }));
    int status = 0;
    ASSERT_TRUE(child.wait_exit(5000, &status)) << child.output();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << child.output();
    EXPECT_EQ(child.output(),
              "euid 65534\neuid 0\nother -1 undo -1\neuid 65534\neuid 0\nother 0\nagain -1\n");
}

// A signal can stop a daemon while its start-up still opens listeners on
// the main thread. Every round races one start against the shut-down: the
// start is either refused or its endpoint is stopped with the others, and
// the stop never waits for an endpoint nobody told to end.
TEST(NetProcessShutdownTest, AListenerStartedWhileTheProcessStopsIsStoppedOrNotStarted) {
    LogCapture log(D_ALWAYS);
    for (int round = 0; round < 500; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        NetProcess *p = new NetProcess();
        p->setShutdownWait(2000);
        InetListenInfo info(0);
        std::atomic<int> ready{0};
        int rc = -2;
        std::thread starter([&] {
            ready++;
            while (ready.load() < 2) {
            }
            rc = p->startStreamConnectionThread(&info);
        });
        ready++;
        while (ready.load() < 2) {
        }
        // Spread the meeting point over the start's own steps.
        for (int spin = 0; spin < (round % 50) * 200; ++spin)
            std::atomic_signal_fence(std::memory_order_seq_cst);
        p->shutdown();
        starter.join();
        for (const std::string &line : log.lines())
            ASSERT_EQ(std::string::npos, line.find("the listeners did not stop")) << line;
        // A started endpoint was told to end (0 is serving).
        if (rc == 0) {
            EXPECT_NE(0, info.state);
        }
        delete p;
    }
}

// Out of threads at the shut-down, the bounded wait for the listeners has
// no thread to run on: they are stopped on the stopping thread instead, so
// none is left serving while the process ends.
TEST(NetProcessShutdownTest, WithoutAThreadForTheBoundedWaitTheListenersAreStoppedHere) {
    LogCapture log(D_ALWAYS);
    // Made before any thread of the test starts, ended after they are gone.
    mztest::RefusedThreadStarts none("listener stop");
    NetProcess *p = new NetProcess();
    InetListenInfo info(0);
    ASSERT_EQ(0, p->startStreamConnectionThread(&info));
    p->shutdown();
    EXPECT_EQ(none.refusals(), 1);
    EXPECT_NE(0, info.state) << "told to end";
    bool refused = false, stopped_here = false;
    for (const std::string &line : log.lines()) {
        refused |= line.rfind("listener stop: Unable to allocate thread", 0) == 0;
        stopped_here |=
            line.find("stopping the listeners without a bound on the wait") != std::string::npos;
        EXPECT_EQ(std::string::npos, line.find("the listeners did not stop")) << line;
    }
    EXPECT_TRUE(refused);
    EXPECT_TRUE(stopped_here);
    delete p;
}

// Notes its destruction on the test's pipe.
struct DestructionNote {
    int fd;
    ~DestructionNote() { ForkedChild::note(fd, "static destroyed"); }
};

// exit may come on any thread while others still use the process's static
// objects (a signal ends a daemon whose negotiate loop is at work).
TEST(NetProcessShutdownTest, ExitEndsTheProcessWithItsStatusAndLeavesStaticObjectsStanding) {
    ForkedChild child;
    ASSERT_TRUE(child.start([](int fd) {
        static DestructionNote note{fd};
        (void)note;
        NetProcess *p = new NetProcess();
        std::thread ender([p] { p->exit(4); });
        ender.join();
        return 1;
    }));
    int status = 0;
    ASSERT_TRUE(child.wait_exit(5000, &status)) << child.output();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(4, WEXITSTATUS(status));
    EXPECT_EQ("", child.output());
}

}  // namespace
