/*
 * Checks the schedd's job class against the core job: storing its items by number, tracing its
 * counters, routing it in several forms and receiving it from a stream. Jobs are built by
 * job_with_steps, written to a memory block by write_job and read back by read_job. The fixture
 * owns a daemon whose factories make decoding yield schedd types, and it compares the number of
 * live objects before and after. A test must therefore drop each reference it takes, or it fails
 * at the end.
 */
#include "schedd/records/QdJob.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/LogCapture.h"
#include "coremz/wire/MzStream.h"
#include "schedd/daemon/QdDaemon.h"
#include "schedd/records/QdStep.h"

namespace {

// Owns the bytes a writing stream leaves in block. The destructor releases them with free, which
// also accepts the null of a block never written.
struct Wire {
    datum block{nullptr, 0};
    ~Wire() { std::free(block.dptr); }
};

// Writes a job on a memory stream under a route flag; the bytes written.
int write_job(Job *j, uint32_t routeFlag, Wire &w) {
    MzStream out(&w.block, 0);
    out.setRouteFlag(routeFlag);
    EXPECT_TRUE(Element::route_encode(out, j));
    out.endofrecord(1);
    return w.block.dsize;
}

// The job comes back with one reference that the caller must drop; null when the stream held
// something else.
Job *read_job(Wire &w) {
    MzStream in(&w.block, 1);
    Element *got = nullptr;
    EXPECT_TRUE(Element::route_decode(
        in, got, [](Element *e) -> Element * { return dynamic_cast<Job *>(e); }));
    Job *j = dynamic_cast<Job *>(got);
    if (j) j->get_ref("test");
    return j;
}

// J is QdJob or the plain Job, with the same host, number and QdSteps, so that two jobs can differ
// by class alone. The caller drops the reference taken at the end.
template <class J>
J *job_with_steps(int steps) {
    J *j = new J();
    j->schedd_host = "hostQ";
    j->number = 3;
    for (int i = 0; i < steps; i++) {
        Step *s = new QdStep();
        s->number = i;
        j->addStep(s);
    }
    j->get_ref("test");
    return j;
}

class QdJobTest : public ::testing::Test {
  protected:
    // The daemon is a member and exists before SetUp runs, so its own objects are part of the
    // starting count.
    void SetUp() override { live_at_start = Context::live_objects(); }
    void TearDown() override { EXPECT_EQ(Context::live_objects(), live_at_start); }
    int live_at_start = 0;
    QdDaemon daemon;  // installs the schedd's factories
};

TEST_F(QdJobTest, ClusterFileFlagsAndMoveSpoolCountByNumber) {
    QdJob *j = job_with_steps<QdJob>(0);
    // 6 is both copy bits, 0x2 and 0x4.
    EXPECT_EQ(j->insert(MZ_JobClusterFileFlags, Element::allocate_int64(6)), 1);
    EXPECT_EQ(j->insert(MZ_JobMoveSpoolStepCount, Element::allocate_int(4)), 1);
    EXPECT_EQ(j->clusterFileFlags(), 6);
    EXPECT_EQ(j->moveSpoolStepCount(), 4);
    Element *e = j->fetch(MZ_JobClusterFileFlags);
    long v = 0;
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type(), MZ_Int64Element);
    EXPECT_TRUE(e->to_int64(v));
    EXPECT_EQ(v, 6);
    e->deallocate();
    e = j->fetch(MZ_JobMoveSpoolStepCount);
    int n = 0;
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->to_int(n));
    EXPECT_EQ(n, 4);
    e->deallocate();
    // Deleting the cluster files clears the two copy bits only.
    j->clusterFileFlags(QdJobStructure::CLUSTER_FILES_REWRITE | 6);
    // The flags are 7 here; clearing 0x2 and 0x4 leaves 1, the rewrite bit.
    j->clearClusterFileCopies();
    EXPECT_EQ(j->clusterFileFlags(), QdJobStructure::CLUSTER_FILES_REWRITE);
    // Other numbers reach the core job.
    EXPECT_EQ(j->insert(MZ_JobNumber, Element::allocate_int(77)), 1);
    EXPECT_EQ(j->number, 77);
    j->rel_ref("test");
}

TEST_F(QdJobTest, MoveSpoolCountersTraceTheirNewValue) {
    // The counters trace at D_FULLDEBUG, so the capture has to take that level; the count goes 1,
    // 2, 1.
    LogCapture log(D_FULLDEBUG);
    QdJob *j = job_with_steps<QdJob>(1);
    j->incrementMoveSpoolStepCount();
    j->incrementMoveSpoolStepCount();
    j->decrementMoveSpoolStepCount();
    EXPECT_EQ(j->moveSpoolStepCount(), 1);
    EXPECT_TRUE(log.contains(
        "void QdJobStructure::decrementMoveSpoolStepCount(): movespool_step_count = 1\n"));
    UiLink<Step> *cur = nullptr;
    QdStep *s = dynamic_cast<QdStep *>(j->getFirstStep(cur));
    s->incrementMoveSpoolMachineCount();
    EXPECT_EQ(s->moveSpoolMachineCount(), 1);
    EXPECT_TRUE(log.contains(
        "void QdStep::incrementMoveSpoolMachineCount(): movespool_machine_count = 1\n"));
    j->rel_ref("test");
}

// The full form appends the two items; every other form is the core job's.
TEST_F(QdJobTest, FullFormCarriesTheScheddItemsAndOtherFormsAreTheCoreJobs) {
    QdJob *q = job_with_steps<QdJob>(2);
    Job *plain = job_with_steps<Job>(2);
    // 5 is the rewrite bit and the output copies bit. Both jobs get equal flags and counts, so a
    // difference in size can come only from the class.
    q->clusterFileFlags(5);
    plain->cluster_file_flags = 5;
    for (Job *j : {static_cast<Job *>(q), plain}) j->move_spool_step_count = 2;
    for (uint32_t flag : {0u, 0x23000019u, 0x2100001fu}) {
        Wire a, b;
        EXPECT_EQ(write_job(q, flag, a), write_job(plain, flag, b)) << std::hex << flag;
    }
    Wire full, base;
    int fullSize = write_job(q, QdJobStructure::FULL_FORM_ROUTE_FLAG, full);
    // Only the QdJob appends its flags and count here, so its record must be the longer one.
    EXPECT_GT(fullSize, write_job(plain, QdJobStructure::FULL_FORM_ROUTE_FLAG, base));

    // Decoding in the schedd makes a QdJob with QdSteps and keeps the items.
    Job *got = read_job(full);
    QdJob *qgot = dynamic_cast<QdJob *>(got);
    ASSERT_NE(qgot, nullptr);
    EXPECT_EQ(qgot->clusterFileFlags(), 5);
    EXPECT_EQ(qgot->moveSpoolStepCount(), 2);
    EXPECT_EQ(qgot->stepCount(), 2);
    UiLink<Step> *cur = nullptr;
    EXPECT_NE(dynamic_cast<QdStep *>(qgot->getFirstStep(cur)), nullptr);
    got->rel_ref("test");
    q->rel_ref("test");
    plain->rel_ref("test");
}

TEST_F(QdJobTest, NotificationOfTheOwner) {
    struct Case {
        std::vector<int> settings;
        int want;
    } cases[] = {
        {{}, 0},
        {{StepVars::NOTIFY_ERROR, StepVars::NOTIFY_NEVER}, 0},
        {{StepVars::NOTIFY_NEVER, StepVars::NOTIFY_START}, 1},
        {{StepVars::NOTIFY_ALWAYS}, 1},
        {{StepVars::NOTIFY_ERROR, StepVars::NOTIFY_COMPLETE}, 1},
    };
    for (const Case &c : cases) {
        // One step for each setting, so the walk below runs out of settings and steps together.
        QdJob *j = job_with_steps<QdJob>(static_cast<int>(c.settings.size()));
        UiLink<Step> *cur = nullptr;
        Step *s = j->getFirstStep(cur);
        for (int n : c.settings) {
            s->editStepVars().notification = n;
            s = j->getNextStep(cur);
        }
        EXPECT_EQ(j->jobNotification(), c.want) << c.settings.size() << " steps";
        j->rel_ref("test");
    }
}

// A step whose core items cannot be written must not be reported as sent.
TEST_F(QdJobTest, StepEncodeReportsTheCoreItemsFailure) {
    QdStep *s = new QdStep();
    s->get_ref("test");
    for (uint32_t flag : {0u, QdStep::FULL_FORM_ROUTE_FLAG, QdStep::RESEND_ALL_ROUTE_FLAG,
                          QdStep::JOB_QUERY_ROUTE_FLAG}) {
        // The writable stream comes first, to show that the 0 below is due to the stream and not
        // to the step or the flag.
        Wire good;
        {
            MzStream out(&good.block, 0);
            out.setRouteFlag(flag);
            EXPECT_EQ(s->encode(out), 1);
        }
        // A stream that cannot take the items (it reads).
        datum empty{nullptr, 0};
        MzStream broken(&empty, 1);
        broken.setRouteFlag(flag);
        EXPECT_EQ(s->encode(broken), 0) << std::hex << flag;
    }
    s->rel_ref("test");
}

// Only a job is taken off the wire: any other element, a step or a plain
// value, is refused and nothing it made is left.
TEST_F(QdJobTest, ReceiveTakesAJobAndNothingElse) {
    QdJob *q = job_with_steps<QdJob>(2);
    Wire w;
    write_job(q, 0, w);
    {
        MzStream in(&w.block, 1);
        QdJob *got = QdJob::receive(in);
        ASSERT_NE(got, nullptr);
        // receive takes no reference; taking one and dropping it frees the job.
        got->get_ref("test");
        EXPECT_EQ(got->stepCount(), 2);
        got->rel_ref("test");
    }
    q->rel_ref("test");

    QdStep *step = new QdStep();
    step->get_ref("test");
    Element *value = Element::allocate_int(7);
    // Neither type is MZ_Job, so both are refused by type number. Encoding does not use up the
    // elements, and each is released once after the loop.
    for (Element *e : {static_cast<Element *>(step), value}) {
        Wire other;
        {
            MzStream out(&other.block, 0);
            EXPECT_TRUE(Element::route_encode(out, e));
            out.endofrecord(1);
        }
        MzStream in(&other.block, 1);
        EXPECT_EQ(QdJob::receive(in), nullptr);
    }
    Element::discard(value);
    step->rel_ref("test");
}

}  // namespace
