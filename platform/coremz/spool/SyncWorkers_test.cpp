// The spool's sync workers: every file's sync runs side by side with the
// others and with the caller's own work, each result lands on its file,
// threads are kept and reused rather than started per call, the bound
// holds, and a forked child syncs on its own thread.
#include "coremz/spool/SyncWorkers.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Lets each sync block until every one of them and the caller's own part
// have begun: calls that did not overlap time out and fail the test instead
// of hanging it.
class Rendezvous {
  public:
    explicit Rendezvous(size_t parties) : _parties(parties) {}
    bool arriveAndWait() {
        std::unique_lock<std::mutex> l(_m);
        if (++_arrived == _parties) _cv.notify_all();
        return _cv.wait_for(l, std::chrono::seconds(30), [this] { return _arrived >= _parties; });
    }

  private:
    std::mutex _m;
    std::condition_variable _cv;
    size_t _parties, _arrived = 0;
};

TEST(SyncWorkersTest, EverySyncRunsBesideTheOthersAndTheCallerAndKeepsItsOwnResult) {
    SyncWorkers workers(8);
    const std::vector<int> fds = {10, 11, 12, 13};
    Rendezvous all(fds.size() + 1);
    std::atomic<int> timedOut{0};
    std::vector<int> results;
    int rc = workers.syncEach(
        fds, results,
        [&](int fd) {
            if (!all.arriveAndWait()) timedOut++;
            return fd == 12 ? EIO : 0;
        },
        [&] {
            if (!all.arriveAndWait()) timedOut++;
            return 7;
        });
    EXPECT_EQ(0, timedOut.load());
    EXPECT_EQ(7, rc);
    EXPECT_EQ((std::vector<int>{0, 0, EIO, 0}), results);
}

TEST(SyncWorkersTest, ThreadsAreKeptForTheNextCallsAndNeverPassTheBound) {
    struct Case {
        size_t bound, files, calls, most_threads;
    } cases[] = {
        {8, 2, 20, 2},  // one submission after another: the same two threads
        {8, 3, 5, 3},
        {2, 5, 3, 2},  // more files than the bound: they wait their turn
        {1, 1, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "bound " << c.bound << ", " << c.files << " files");
        SyncWorkers workers(c.bound);
        std::vector<int> fds;
        for (size_t i = 0; i < c.files; i++) fds.push_back(int(100 + i));
        for (size_t k = 0; k < c.calls; k++) {
            std::vector<int> results;
            std::atomic<size_t> ran{0};
            workers.syncEach(fds, results, [&](int fd) {
                ran++;
                return fd;
            });
            EXPECT_EQ(c.files, ran.load());
            EXPECT_EQ(fds, results);
        }
        EXPECT_GE(c.most_threads, workers.started());
        EXPECT_LE(1u, workers.started());
    }
}

TEST(SyncWorkersTest, AForkedChildSyncsOnItsOwnThread) {
    SyncWorkers &workers = SyncWorkers::instance();
    std::vector<int> results;
    workers.syncEach({1, 2}, results, [](int) { return 0; });  // threads in the parent
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::thread::id self = std::this_thread::get_id();
        std::vector<int> r;
        bool here = true;
        workers.syncEach({3, 4, 5}, r, [&](int fd) {
            if (std::this_thread::get_id() != self) here = false;
            return fd;
        });
        _exit(here && r == std::vector<int>{3, 4, 5} ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
