/*
 * Checks how the schedd's job and step records count references, lock, trace and keep queued
 * orders. Typically a test takes a held job of two steps, wraps the job or its first step in a
 * record, and gives back the record before the job. The fixture compares the number of live
 * Context objects before and after, so a reference left behind fails a test whose own expectations
 * all passed. Many expectations compare exact trace text, so a change of wording or of a printed
 * count in the records breaks them.
 */
#include "schedd/records/ScheddJob.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testing/LogCapture.h"
#include "coremz/net/OutboundTransAction.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddStep.h"
#include "schedd/testing/HeldJob.h"

namespace {

using mztest::first_step;

// Waits at most 5 s for a condition.
template <class F>
bool eventually(F f) {
    // The condition is tried before the deadline is looked at, so one that already holds returns
    // true at once; a timeout comes back as false.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class RecordTest : public ::testing::Test {
  protected:
    void SetUp() override { live_at_start = Context::live_objects(); }
    void TearDown() override { EXPECT_EQ(Context::live_objects(), live_at_start); }
    int live_at_start = 0;
};

TEST_F(RecordTest, JobRecordHoldsItsJobUntilTheLastRelease) {
    QdJob *j = mztest::held_job(2);
    ScheddJob *r = new ScheddJob(j);
    EXPECT_EQ(r->stepCount(), 2);
    // The job came with one reference and the record took a second, so 2 here. The new record
    // itself starts at 0, which is why its first get_ref gives 1.
    EXPECT_EQ(j->display_ref(), 2);
    EXPECT_EQ(r->get_ref("a"), 1);
    EXPECT_EQ(r->get_ref("b"), 2);
    EXPECT_EQ(r->rel_ref("b"), 1);
    EXPECT_EQ(r->rel_ref("a"), 0);  // frees the record
    EXPECT_EQ(j->display_ref(), 1);
    j->rel_ref("test");
}

TEST_F(RecordTest, CompletedCountGivesTheStepsStillOutstanding) {
    QdJob *j = mztest::held_job(2);
    ScheddJob *r = new ScheddJob(j);
    r->get_ref("test");
    // The return value is what remains, not what is done: 2 steps less 1 gives 1, then 2 less 2
    // gives 0, while completedStepCount goes up to 2.
    EXPECT_EQ(r->incrementCompletedCount(), 1);
    EXPECT_EQ(r->incrementCompletedCount(), 0);
    EXPECT_EQ(r->completedStepCount(), 2);
    r->rel_ref("test");
    j->rel_ref("test");
}

// A plain TEST without the fixture: the record is made in the death test's child process, so there
// is nothing to count here. A new record has count 0, and this rel_ref would take it below zero.
TEST(RecordDeath, ReleasingMoreThanWasTakenEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ScheddJob *r = new ScheddJob(nullptr);
            r->rel_ref("x");
        },
        "");
}

// The job lock excludes: a reader waits for the writer, and the trace
// lines name the operation and the job.
TEST_F(RecordTest, JobLockExcludesAndTraces) {
    QdJob *j = mztest::held_job(2);
    ScheddJob *r = new ScheddJob(j);
    r->get_ref("test");
    {
        LogCapture log(D_LOCKING);
        r->Lock("writer");
        std::atomic<bool> got{false};
        std::thread reader([&] {
            r->ShareLock("reader");
            got = true;
            r->UnLock("reader");
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(got.load());
        r->UnLock("writer");
        EXPECT_TRUE(eventually([&] { return got.load(); }));
        reader.join();
        // The value is 1 while the lock is free, 0 once the writer has it, and still 0 in the
        // UnLock line, which is written before the lock is given up; the reader then reports 1.
        EXPECT_TRUE(
            log.contains("void ScheddJob::Lock(const char*): Attempting to lock Job hostA.12 for "
                         "write, value = 1\n"));
        EXPECT_TRUE(
            log.contains("void ScheddJob::Lock(const char*): Got Job write lock, value = 0\n"));
        EXPECT_TRUE(log.contains(
            "void ScheddJob::UnLock(const char*): Releasing lock on Job hostA.12 , value = 0\n"));
        EXPECT_TRUE(
            log.contains("void ScheddJob::ShareLock(const char*): Got Job read lock, value = 1\n"));
    }
    EXPECT_EQ(j->jobLock().value(), 1);
    EXPECT_EQ(j->jobLock().reader_count(), 0);
    r->rel_ref("test");
    j->rel_ref("test");
}

TEST_F(RecordTest, StepLockIsTheStepsOwnAndExcludes) {
    QdJob *j = mztest::held_job(2);
    ScheddStep *r = new ScheddStep(first_step(j));
    r->get_stepRef("test");
    LogCapture log(D_LOCKING);
    r->ShareLock("reader");
    std::atomic<bool> got{false};
    std::thread writer([&] {
        // The core step's lock is the same lock.
        first_step(j)->contextLock(nullptr);
        got = true;
        first_step(j)->contextUnLock(nullptr);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got.load());
    r->UnLock("reader");
    EXPECT_TRUE(eventually([&] { return got.load(); }));
    writer.join();
    // This write round runs after the writer thread has ended, so nothing contends with it and its
    // release line shows value 0, as looked for below.
    r->Lock("w");
    r->UnLock("w");
    bool attempt = false, release = false;
    for (const std::string &l : log.lines()) {
        // These step lines carry a source line number between the signature and the colon, so head
        // and tail are matched apart and the test does not depend on where the code stands.
        attempt =
            attempt || (l.rfind("void ScheddStep::ShareLock(const char*)-", 0) == 0 &&
                        l.find(": Attempting to lock Step hostA.12.0 for read, value = 1\n") !=
                            std::string::npos);
        release = release || (l.rfind("void ScheddStep::UnLock(const char*)-", 0) == 0 &&
                              l.find(": Releasing lock on Step hostA.12.0 , value = 0\n") !=
                                  std::string::npos);
    }
    EXPECT_TRUE(attempt);
    EXPECT_TRUE(release);
    EXPECT_TRUE(
        log.contains("void ScheddStep::Lock(const char*): Got Step write lock, value = 0\n"));
    r->rel_stepRef("test");
    j->rel_ref("test");
}

// Records without their object only write the null line and lock nothing.
TEST_F(RecordTest, LockingARecordWithoutItsObjectWritesTheNullLineOnly) {
    LogCapture log(D_LOCKING);
    ScheddJob *jr = new ScheddJob(nullptr);
    ScheddStep *sr = new ScheddStep(nullptr);
    jr->get_ref("test");
    sr->get_stepRef("test");
    jr->Lock("t");
    jr->ShareLock("t");
    jr->UnLock("t");
    sr->Lock("t");
    sr->ShareLock("t");
    sr->UnLock("t");
    const char *prefixes[] = {
        "void ScheddJob::Lock(const char*): Attempt to lock null Job exclusive at line ",
        "void ScheddJob::ShareLock(const char*): Attempt to lock null Job shared at line ",
        "void ScheddJob::UnLock(const char*): Attempt to release lock on null Job at line ",
        "void ScheddStep::Lock(const char*): Attempt to lock null Step exclusive at line ",
        "void ScheddStep::ShareLock(const char*): Attempt to lock null Step shared at line ",
        "void ScheddStep::UnLock(const char*): Attempt to release lock on null Step at line ",
    };
    std::vector<std::string> lines = log.lines();
    // Two reference traces of the step record, then the six null lines.
    ASSERT_EQ(lines.size(), 7u);
    // Index 0 is the trace written by get_stepRef, so the null lines start at i + 1. Only prefixes
    // are compared because each of these lines ends in a source line number.
    for (int i = 0; i < 6; i++) EXPECT_EQ(lines[i + 1].rfind(prefixes[i], 0), 0u) << lines[i + 1];
    sr->rel_stepRef("test");
    jr->rel_ref("test");
}

TEST_F(RecordTest, LastStepRecordReleaseTracesAndFreesTheJobRecord) {
    QdJob *j = mztest::held_job(2);
    ScheddJob *jr = new ScheddJob(j);
    jr->get_ref("tree");
    ScheddStep *sr = new ScheddStep(first_step(j));
    // Setting the job record takes no reference, so the one labelled step is taken by hand; the
    // step record's destructor gives it back.
    sr->jobRecord(jr);
    jr->get_ref("step");
    sr->get_stepRef("tree");
    sr->get_stepRef("finder");
    jr->rel_ref("tree");  // the step record keeps it
    // Started only now, so the traces of the references taken above stay out of the exact list
    // below. D_ALWAYS is there for the two deletion lines.
    LogCapture log(D_ALWAYS | D_LOCKING);
    EXPECT_EQ(sr->rel_stepRef("finder"), 1);
    EXPECT_TRUE(log.contains("finder: Step hostA.12.0 stepRef count decremented to 1.\n"));
    // The count falls from 1 to 0: rel_stepRef writes its two lines first, then the destructor
    // drops the job record's last reference and writes the fourth.
    EXPECT_EQ(sr->rel_stepRef("tree"), 0);
    std::vector<std::string> want = {
        "finder: Step hostA.12.0 stepRef count decremented to 1.\n",
        "tree: Step hostA.12.0 stepRef count decremented to 0.\n",
        "tree: Step hostA.12.0 stepRef count decremented to 0. ScheddStep deleted.\n",
        "virtual ScheddStep::~ScheddStep(): Job hostA.12, jobRef count decremented to 0. Job "
        "deleted.\n",
    };
    EXPECT_EQ(log.lines(), want);
    EXPECT_EQ(j->display_ref(), 1);
    j->rel_ref("test");
}

// Counts its own destruction, so a test can tell a freed order from one merely taken off the list.
// The counter must outlive the order.
class CountedOrder : public OutboundTransAction {
  public:
    explicit CountedOrder(std::atomic<int> &gone)
        : OutboundTransAction(17, MZ_SOCKET_STREAM), gone(gone) {}
    ~CountedOrder() override { gone++; }
    void do_command() override {}
    std::atomic<int> &gone;
};

// Each queued order is kept with one reference until it is dequeued; an
// order the record does not hold is left alone.
TEST_F(RecordTest, QueuedOrdersKeepAReferenceUntilDequeued) {
    QdJob *j = mztest::held_job(2);
    ScheddStep *r = new ScheddStep(first_step(j));
    r->get_stepRef("test");
    std::atomic<int> gone{0};
    CountedOrder *a = new CountedOrder(gone);
    CountedOrder *b = new CountedOrder(gone);
    a->get_ref("queue");
    b->get_ref("queue");
    {
        LogCapture log(D_LOCKING);
        r->enqueued(a);
        EXPECT_TRUE(log.contains(
            "void ScheddStep::enqueued(OutboundTransAction*): Transaction reference count "
            "incremented to 2\n"));
        EXPECT_TRUE(log.contains(
            "void ScheddStep::enqueued(OutboundTransAction*): Releasing activeTransactions "
            "lock, value = 0\n"));
    }
    EXPECT_EQ(r->activeTransactions.count(), 1);
    r->dequeued(b);  // not held
    EXPECT_EQ(b->display_ref(), 1);
    // Now only the list's reference keeps the order alive: 2 down to 1, so gone stays 0 until
    // dequeued drops the last one.
    a->rel_ref("queue");
    EXPECT_EQ(gone.load(), 0);
    r->dequeued(a);
    EXPECT_EQ(gone.load(), 1);
    EXPECT_EQ(r->activeTransactions.count(), 0);
    EXPECT_EQ(r->activeTransactionsLock.value(), 1);
    b->rel_ref("queue");
    r->rel_stepRef("test");
    j->rel_ref("test");
}

}  // namespace
