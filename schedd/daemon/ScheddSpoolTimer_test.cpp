// The compaction timer: its threshold, how its period moves, and that a
// compression it performs keeps every live job readable.
#include "schedd/daemon/ScheddSpoolTimer.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "coremz/model/Job.h"
#include "coremz/spool/JobQueue.h"
#include "coremz/model/Step.h"
#include "testing/MzTestCluster.h"

namespace {

TEST(JobQueueTimerTest, ThresholdIsClampedToTenAndNinety) {
    struct Case {
        int given, kept;
    } cases[] = {{5, 10}, {10, 10}, {75, 75}, {90, 90}, {95, 90}};
    for (const Case &c : cases) EXPECT_EQ(c.kept, JobQueueTimer(c.given).threshold) << c.given;
}

TEST(JobQueueTimerTest, PeriodShrinksToAnHourAtLeastAndGrowsToTheLargestInt) {
    struct Case {
        int from, shorter, longer;
    } cases[] = {
        {43200000, 28800000, 64800000},      {12800000, 8533333, 19200000},
        {8533333, 5688888, 12799999},        {4000000, 3600000, 6000000},
        {3600000, 3600000, 5400000},         {1431655763, 954437175, 2147483644},
        {1431655764, 954437176, 2147483647}, {2147483647, 1431655764, 2147483647},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.shorter, JobQueueTimer::shortened(c.from)) << c.from;
        EXPECT_EQ(c.longer, JobQueueTimer::lengthened(c.from)) << c.from;
    }
}

Job *make_job(int key) {
    Job *j = static_cast<Job *>(Job::allocate());
    j->schedd_host = "hostA";
    j->number = key;
    j->queue_key = key;
    j->jcf_text = string(std::string(4000, char('a' + key % 26)).c_str());
    Step *s = static_cast<Step *>(Step::allocate());
    s->number = 0;
    j->addStep(s);
    j->get_ref("test");
    return j;
}

std::vector<Job *> *scanned = nullptr;
int collect(Job *j) {
    j->get_ref("test");
    scanned->push_back(j);
    return 0;
}

// A queue that is mostly dead space is compressed by one pass; the jobs
// left are all read back intact afterwards, also after reopening; a
// compressed queue under a quarter live data shortens the period.
TEST(JobQueueTimerTest, CompressionKeepsEveryLiveJobReadable) {
    mztest::TempDir dir;
    std::string path = dir.path() + "/job_queue";
    auto open = [&] {
        return new JobQueue(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
    };
    JobQueue *q = open();
    std::vector<Job *> made;
    for (int k = 1; k <= 40; k++) {
        made.push_back(make_job(k));
        ASSERT_EQ(0, q->store(*made.back(), 1));
    }
    for (Job *j : made) {
        if (j->queue_key % 10 != 0) {
            ASSERT_EQ(0, q->terminate(*j));
        }
        j->rel_ref("test");
    }
    int64_t before = q->fileSize();
    ASSERT_GT(before, 20000);
    ASSERT_LT(q->efficiency(), 25);

    JobQueueTimer timer(50);
    timer.append(q);
    timer.update_interval(43200000);
    timer.IntervalAction();
    EXPECT_LT(q->fileSize(), before);
    EXPECT_EQ(28800000, timer.interval()) << "under a quarter live data: the period shortens";
    // Now under half dead space: the next pass leaves it alone, and since
    // the queue is not under a quarter dead space either, the period stays.
    int64_t compact = q->fileSize();
    ASSERT_GE(q->efficiency(), 50);
    ASSERT_LE(q->efficiency(), 75);
    timer.IntervalAction();
    EXPECT_EQ(compact, q->fileSize());
    EXPECT_EQ(28800000, timer.interval());
    timer.update_interval(0);

    for (int reopen = 0; reopen < 2; reopen++) {
        SCOPED_TRACE(reopen);
        std::vector<Job *> jobs;
        scanned = &jobs;
        ASSERT_EQ(4, q->scan(&collect));
        std::vector<int> keys;
        for (Job *j : jobs) {
            keys.push_back(j->queue_key);
            EXPECT_EQ(4000u, strlen(j->jcf_text.data()));
            EXPECT_EQ(char('a' + j->queue_key % 26), j->jcf_text.data()[0]);
            EXPECT_EQ(1, j->stepCount());
            j->rel_ref("test");
        }
        std::sort(keys.begin(), keys.end());
        EXPECT_EQ((std::vector<int>{10, 20, 30, 40}), keys);
        delete q;
        q = open();
    }
    delete q;
}

}  // namespace

namespace {

// With nothing to look at every queue counts as calm: the period grows.
TEST(JobQueueTimerTest, APassOverNoQueuesLengthensThePeriod) {
    JobQueueTimer timer(50);
    timer.update_interval(43200000);
    timer.IntervalAction();
    EXPECT_EQ(64800000, timer.interval());
    timer.update_interval(0);
}

}  // namespace
