// A test past its bound ends failed, saying where it hangs; one within it
// is left alone.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "testing/HangWatch.h"
#include "testing/MzTestCluster.h"

namespace {

// Kept out of line so that a frame of this name stands in the stacks the test looks for; the loop
// is there because pause() returns after a handled signal.
[[noreturn]] __attribute__((noinline)) void stuck_for_good() {
    for (;;) pause();
}

TEST(HangWatchDeathTest, AHungTestEndsFailedWithItsStacksAndFiles) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    mztest::TempDir dir("mzhang");
    std::string log = dir.path() + "/DaemonLog";
    mztest::TestCluster::write_file(log, "the daemon's last words\n");
    // Where gdb is not found the pattern asks for the message and the file alone, as stacks() then
    // has no frames to give.
    bool gdb = system("command -v gdb >/dev/null 2>&1") == 0;
    EXPECT_EXIT(
        {
            mztest::HangWatch watch(1);
            watch.show_file(log);
            stuck_for_good();
        },
        testing::ExitedWithCode(1),
        std::string("still runs after 1 s(.|\n)*") + (gdb ? "stuck_for_good(.|\n)*" : "") +
            "DaemonLog:\nthe daemon's last words");
}

TEST(HangWatchDeathTest, ATestWithinItsBoundIsLeftAlone) {
    // The 600 s limit against the 60 s bound shows that the destructor wakes the waiting thread
    // instead of sitting out its limit.
    auto start = std::chrono::steady_clock::now();
    { mztest::HangWatch watch(600); }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

}  // namespace
