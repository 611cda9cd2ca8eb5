// Group commit on its own: one sync serves every ticket noted before it
// began, a failed sync fails exactly the tickets it covered (also for a
// waiter that looks only after later syncs succeeded), and waiters that
// arrive while a sync runs are served by one more sync.
#include "coremz/spool/GroupSync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace {

TEST(GroupSyncTest, ASyncCoversWhatWasNotedBeforeItAndFailuresStayFailed) {
    GroupSync g;
    std::vector<int> results;  // what each sync returns, in turn
    size_t next = 0;
    int runs = 0;
    GroupSync::SyncFunction sync = [&](uint64_t &through) {
        runs++;
        through = g.noted();
        return next < results.size() ? results[next++] : 0;
    };

    uint64_t a = g.note(), b = g.note();
    EXPECT_EQ(0, g.wait(b, sync));
    EXPECT_EQ(0, g.wait(a, sync));  // covered by the same sync
    EXPECT_EQ(1, runs);

    results = {EIO, 0};
    uint64_t c = g.note(), d = g.note();
    EXPECT_EQ(EIO, g.wait(c, sync));
    uint64_t e = g.note();
    EXPECT_EQ(0, g.wait(e, sync));
    // d was covered by the failed sync: a later success does not save it.
    EXPECT_EQ(EIO, g.wait(d, sync));
    EXPECT_EQ(3, runs);
    EXPECT_EQ(3u, g.rounds());
}

TEST(GroupSyncTest, WaitersThatArriveDuringASyncShareTheNextOne) {
    GroupSync g;
    std::atomic<int> runs{0};
    std::atomic<bool> first_running{false}, release{false};
    GroupSync::SyncFunction sync = [&](uint64_t &through) {
        through = g.noted();
        if (runs++ == 0) {
            first_running = true;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return 0;
    };
    uint64_t first = g.note();
    std::thread leader([&] { EXPECT_EQ(0, g.wait(first, sync)); });
    while (!first_running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<std::thread> others;
    for (int i = 0; i < 6; i++) {
        uint64_t t = g.note();
        others.emplace_back([&, t] { EXPECT_EQ(0, g.wait(t, sync)); });
    }
    // All six are waiting behind the first sync (none can run its own).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(1, runs.load());
    release = true;
    leader.join();
    for (auto &t : others) t.join();
    EXPECT_EQ(2, runs.load());
}

}  // namespace
