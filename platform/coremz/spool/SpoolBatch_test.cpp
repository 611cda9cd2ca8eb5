// The spool batch on its own: syncs left with it run once per file at the
// commit, in the order of their last registration, before the actions;
// actions run outside the batch; nesting; no batch; a failed sync.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "coremz/spool/SpoolBatch.h"

namespace {

// A file's sync that records its name in log and answers rc.
SpoolBatch::Sync recording(std::vector<std::string> &log, const std::string &name, int rc = 0) {
    return [&log, name, rc](bool) {
        log.push_back(name);
        return rc;
    };
}

TEST(SpoolBatchTest, SyncsRunOncePerFileInTheOrderOfTheirLastRegistrationThenTheActions) {
    std::vector<std::string> log;
    int queue = 0, history = 0, fair = 0;  // the files' keys
    {
        SpoolBatch batch;
        ASSERT_TRUE(SpoolBatch::open());
        EXPECT_TRUE(SpoolBatch::defer(&fair, recording(log, "fair")));
        EXPECT_TRUE(SpoolBatch::defer(&queue, recording(log, "queue-1")));
        EXPECT_TRUE(SpoolBatch::defer(&history, recording(log, "history")));
        SpoolBatch::afterCommit([&] {
            // The actions see every sync done and no batch open.
            log.push_back(SpoolBatch::open() ? "answer in batch" : "answer");
        });
        // The step record marked as written to the history goes after it.
        EXPECT_TRUE(SpoolBatch::defer(&queue, recording(log, "queue-2")));
        EXPECT_EQ(3u, SpoolBatch::pendingSyncs());
        EXPECT_EQ(1u, SpoolBatch::pendingActions());
        EXPECT_TRUE(log.empty());
        EXPECT_EQ(0, batch.commit());
        EXPECT_EQ((std::vector<std::string>{"fair", "history", "queue-2", "answer"}), log);
        EXPECT_TRUE(SpoolBatch::open());
        EXPECT_EQ(0u, SpoolBatch::pendingSyncs());

        // After a commit the batch goes on; its end commits what came since.
        log.clear();
        SpoolBatch::defer(&history, recording(log, "history-again"));
        SpoolBatch::afterCommit([&] { log.push_back("second answer"); });
    }
    EXPECT_FALSE(SpoolBatch::open());
    EXPECT_EQ((std::vector<std::string>{"history-again", "second answer"}), log);
}

TEST(SpoolBatchTest, WithoutABatchNothingIsKeptAndAnInnerBatchJoinsTheOuterOne) {
    std::vector<std::string> log;
    int key = 0;
    EXPECT_FALSE(SpoolBatch::defer(&key, recording(log, "kept?")));
    SpoolBatch::afterCommit([&] { log.push_back("at once"); });
    EXPECT_EQ((std::vector<std::string>{"at once"}), log);

    log.clear();
    {
        SpoolBatch outer;
        {
            SpoolBatch inner;
            SpoolBatch::defer(&key, recording(log, "sync"));
            SpoolBatch::afterCommit([&] { log.push_back("action"); });
        }
        // The inner end commits nothing: the outer batch holds it all.
        EXPECT_TRUE(log.empty());
        EXPECT_EQ(1u, SpoolBatch::pendingSyncs());
    }
    EXPECT_EQ((std::vector<std::string>{"sync", "action"}), log);

    // A batch is the thread's own: another thread has none.
    SpoolBatch mine;
    bool other_open = true;
    std::thread([&] { other_open = SpoolBatch::open(); }).join();
    EXPECT_FALSE(other_open);
}

TEST(SpoolBatchTest, AFailedSyncIsReportedAndTheOthersAndTheActionsStillRun) {
    std::vector<std::string> log;
    int a = 0, b = 0, c = 0;
    SpoolBatch batch;
    SpoolBatch::defer(&a, recording(log, "a"));
    SpoolBatch::defer(&b, recording(log, "b", EIO));
    SpoolBatch::defer(&c, recording(log, "c", ENOSPC));
    SpoolBatch::afterCommit([&] {
        // What an action writes is synced by its writer, not kept back.
        int d = 0;
        log.push_back(SpoolBatch::defer(&d, recording(log, "d")) ? "kept" : "own sync");
    });
    EXPECT_EQ(EIO, batch.commit());
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "own sync"}), log);
    EXPECT_EQ(0, batch.commit());
}

}  // namespace
