// The daemon states as a table of event and busy or idle; the performance
// counters from a known set of steps; the fair-share merge of a step's
// usage into the schedd's table.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "coremz/config/MzConfig.h"
#include "coremz/model/Credential.h"
#include "coremz/model/FairShareData.h"
#include "coremz/model/FairShareHashtable.h"
#include "coremz/model/StepVars.h"
#include "coremz/spool/JobQueue.h"
#include "schedd/daemon/QdDaemon.h"
#include "schedd/records/QdJob.h"
#include "schedd/fanout/ExtendWallClockLimitsOutboundTransaction.h"
#include "schedd/records/QdStep.h"
#include "schedd/commands/ScheddDaemonControl.h"
#include "schedd/history/ScheddFairShareOrder.h"
#include "schedd/records/ScheddJob.h"
#include "schedd/testing/SpoolSchedd.h"
#include "testing/MzTestCluster.h"

namespace {

// The rows are independent calls of scheddNextState, so no daemon is built. A drain from NORMAL
// ends in DRAINED when idle is true and in DRAINING when it is false; a resume gives NORMAL from
// each state listed. STEP_END completes a drain once idle is true, yet leaves FLUSHING as it is
// even then.
TEST(ScheddStates, EachEventMovesTheStateByWhetherStepsAreInFlight) {
    enum {
        A = QdDaemon::NORMAL,
        D = QdDaemon::DRAINED,
        DG = QdDaemon::DRAINING,
        F = QdDaemon::FLUSHED,
        FG = QdDaemon::FLUSHING
    };
    struct Case {
        int from;
        ScheddStateEvent event;
        bool idle;
        int to;
    } cases[] = {
        {A, SCHEDD_EVENT_DRAIN, true, D},      {A, SCHEDD_EVENT_DRAIN, false, DG},
        {F, SCHEDD_EVENT_DRAIN, false, DG},    {FG, SCHEDD_EVENT_DRAIN, true, D},
        {A, SCHEDD_EVENT_FLUSH, true, F},      {A, SCHEDD_EVENT_FLUSH, false, FG},
        {D, SCHEDD_EVENT_FLUSH, true, F},      {DG, SCHEDD_EVENT_RESUME, false, A},
        {F, SCHEDD_EVENT_RESUME, true, A},     {D, SCHEDD_EVENT_RESUME, true, A},
        {DG, SCHEDD_EVENT_STEP_END, true, D},  {DG, SCHEDD_EVENT_STEP_END, false, DG},
        {FG, SCHEDD_EVENT_STEP_END, true, FG}, {A, SCHEDD_EVENT_STEP_END, true, A},
        {D, SCHEDD_EVENT_STEP_END, false, D},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the message
    // identifies the row that failed.
    for (const Case &c : cases)
        EXPECT_EQ(c.to, scheddNextState(c.from, c.event, c.idle))
            << "from " << c.from << " event " << c.event << " idle " << c.idle;
}

class PerfDataTest : public ::testing::Test {
  protected:
    // The spool directory and the config file have to exist before config() reads them. theConfig
    // is set last, so a failed read leaves the global pointer alone.
    void SetUp() override {
        mkdir((dir.path() + "/spool").c_str(), 0700);
        std::ofstream(dir.path() + "/config") << "SPOOL = " << dir.path() << "/spool\n";
        ASSERT_EQ(0, config.config((dir.path() + "/config").c_str(), 0));
        MzNetProcess::theConfig = &config;
    }
    // theConfig points at a member of this fixture and would dangle in the next test if it were
    // not reset. The jobs go first, while the configuration can still be reached.
    void TearDown() override {
        mztest::delete_registered_jobs(daemon);
        MzNetProcess::theConfig = nullptr;
    }
    // Builds one job with a step per entry of states, numbered from 0. The job number comes from
    // ++key, so several calls in one test give distinct jobs; the local reference keeps the job
    // alive across insertJob.
    void add(std::vector<int> states) {
        QdJob *j = new QdJob();
        j->get_ref("test");
        j->schedd_host = "h";
        j->number = ++key;
        for (size_t n = 0; n < states.size(); n++) {
            QdStep *s = new QdStep();
            s->number = static_cast<int>(n);
            s->state_code = states[n];
            j->addStep(s);
        }
        ASSERT_EQ(0, daemon.insertJob(j, 1));
        j->rel_ref("test");
    }
    // Members are destroyed in reverse order, so the directory outlasts the daemon and the
    // configuration that use it.
    mztest::TempDir dir;
    MzConfig config;
    QdDaemon daemon;
    int key = 0;
};

TEST_F(PerfDataTest, TheCountersComeFromTheStepsAndReports) {
    ScheddPerfData empty = daemon.control.performanceData();
    EXPECT_EQ(std::vector<int>(16, 0), std::vector<int>(empty.counters, empty.counters + 16))
        << "a schedd without steps or machines";
    // Idle and unexpanded count together, giving 2, while pending and starting give 1 each and
    // running gives 2. The completed step appears in none of these four but does count in the tree
    // total, 3 + 4 = 7.
    add({Step::IDLE, Step::UNEXPANDED, Step::PENDING});
    add({Step::RUNNING, Step::RUNNING, Step::STARTING, Step::COMPLETED});
    // Received, completed, removed, vacated and rejected are read from these five slots, not
    // derived from step states: completed is expected to be 3 although a single step is COMPLETED.
    daemon.performanceCounts[0] = 7;
    daemon.performanceCounts[1] = 3;
    daemon.performanceCounts[2] = 2;
    daemon.performanceCounts[3] = 1;
    daemon.performanceCounts[4] = 4;
    ScheddPerfData p = daemon.control.performanceData();
    std::vector<int> first(p.counters, p.counters + 10);
    // idle (0 and 15), pending, starting, running, tree, received,
    // completed, removed, vacated, rejected
    EXPECT_EQ((std::vector<int>{2, 1, 1, 2, 7, 7, 3, 2, 1, 4}), first);
}

// Follows one step's usage from its record to the merged table. The step belongs to a job because
// the user name is taken from the job's credential, while the group comes from the step's own
// variables.
TEST(ScheddFairShareMerge, AStepsUsageIsAddedToItsUserAndGroup) {
    QdJob *j = new QdJob();
    j->get_ref("test");
    j->schedd_host = "h";
    j->number = 3;
    j->credential()->user_name = "ann";
    QdStep *s = new QdStep();
    s->editStepVars().group = "staff";
    s->completion_date = 5000;
    // User and system time of the step and of its starter are summed: 30 + 10 + 0.5 = 40.5
    // seconds. The completion date becomes the time stamp of the usage.
    s->usage_total().step_rusage.ru_utime.tv_sec = 30;
    s->usage_total().step_rusage.ru_stime.tv_sec = 10;
    s->usage_total().starter_rusage.ru_utime.tv_usec = 500000;
    j->addStep(s);

    FairShareHashtable *usage = scheddStepUsage(s, 0, "test");
    ASSERT_NE(nullptr, usage);
    EXPECT_EQ(2, usage->size());
    FairShareData *u = usage->do_find(FairShareData::formKey(FairShareData::USER, "ann"));
    ASSERT_NE(nullptr, u);
    EXPECT_DOUBLE_EQ(40.5, u->cpu);
    EXPECT_EQ(5000, u->time_stamp);

    // The table starts with ann at 100 and no entry for staff, so the merge has to add to one
    // record (100 + 40.5 = 140.5) and create the other at 40.5.
    FairShareHashtable mine("mine");
    mine.insert(FairShareData::formKey(FairShareData::USER, "ann"),
                new FairShareData(string("ann"), 100, 5000, FairShareData::USER), "test");
    FairShareHashtable *sent = scheddMergeUsage(&mine, usage, "h.3.0", "test");
    EXPECT_EQ(2, mine.size());
    EXPECT_DOUBLE_EQ(140.5, mine.do_find(FairShareData::formKey(FairShareData::USER, "ann"))->cpu);
    EXPECT_DOUBLE_EQ(40.5,
                     mine.do_find(FairShareData::formKey(FairShareData::GROUP, "staff"))->cpu);
    // What goes to the central manager is the merged figure, in a table
    // of its own.
    ASSERT_EQ(2, sent->size());
    EXPECT_DOUBLE_EQ(140.5, sent->do_find(FairShareData::formKey(FairShareData::USER, "ann"))->cpu);
    // Distinct objects are required, so that a later change to the schedd's own record cannot
    // alter the table being sent.
    EXPECT_NE(mine.do_find(FairShareData::formKey(FairShareData::USER, "ann")),
              sent->do_find(FairShareData::formKey(FairShareData::USER, "ann")));
    delete sent;
    delete usage;
    // Usage already charged (a vacate merged it) is not charged again.
    FairShareHashtable *again = scheddStepUsage(s, 40.0, "test");
    ASSERT_NE(nullptr, again);
    // The second argument is the CPU time already charged: 40.5 - 40.0 leaves 0.5.
    EXPECT_DOUBLE_EQ(0.5, again->do_find(FairShareData::formKey(FairShareData::USER, "ann"))->cpu);
    delete again;
    j->rel_ref("test");
}

// The step is not added to a job, so there is no user to charge, and the result is null rather
// than an empty table. It takes a reference of its own because no job holds it.
TEST(ScheddFairShareMerge, AStepWithoutAnOwnerYieldsNothing) {
    QdStep *s = new QdStep();
    s->get_ref("test");
    EXPECT_EQ(nullptr, scheddStepUsage(s, 0, "test"));
    s->rel_ref("test");
}

TEST(ExtendWallClockOrder, IsRetriedFiveTimesThenDropped) {
    ExtendWallClockLimitsOutboundTransaction *t =
        new ExtendWallClockLimitsOutboundTransaction(nullptr, 600, 0, string("m1"));
    t->get_ref("test");
    EXPECT_EQ(600, t->hardSeconds());
    EXPECT_EQ(0, t->softSeconds());
    EXPECT_EQ(35, t->command());
    // A result of 1 asks for another try and 0 drops the request, so 5 is the last count accepted.
    for (int n = 1; n <= 5; n++) EXPECT_EQ(1, t->reInit(n)) << n;
    EXPECT_EQ(0, t->reInit(6));
    t->rel_ref("test");
}

}  // namespace
