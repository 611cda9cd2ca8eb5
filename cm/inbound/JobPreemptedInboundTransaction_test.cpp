// The step-preempted report applied under the backfill scheduler: a Preempt
// Pending step becomes Preempted and gives back its preemptable share of
// the counts and the start collection is told; a step in another state, or
// a data-staging step, is left as it was. The step-id form the report accepts.
#include <gtest/gtest.h>

#include "cm/state/cmJob.h"
#include "cm/testing/BackfillTestCluster.h"
#include "cm/inbound/InboundScheddTransAction.h"

namespace {

TEST(PreemptedReportStepId, OnlyHostJobAndStepNumbersAreAStepId) {
    struct Row {
        const char *id;
        bool ok;
    };
    const Row rows[] = {
        {"node1.example.com.12.0", true},
        {"n.0.0", true},
        {"%s%n.1.2", true},  // an odd host name is still only a name
        {"", false},
        {"node1", false},
        {"node1.12", false},
        {".12.0", false},
        {"node1..0", false},
        {"node1.12.", false},
        {"node1.-1.0", false},
        {"node1.12.0x", false},
        {"node1.12.3000000000", false},
        {"node 1.12.0", false},
        {"node1.12.0\n", false},
    };
    for (const Row &r : rows)
        EXPECT_EQ(JobPreemptedInboundTransaction::wellFormedStepId(string(r.id)), r.ok) << r.id;
}

class PreemptedReportTest : public BackfillTestCluster {};

TEST_F(PreemptedReportTest, APreemptPendingStepBecomesPreemptedAndGivesBackItsCounts) {
    cmStep *s = running_step({0, 1}, NOW + 600);
    ASSERT_EQ(m(0)->steps_running.getReal(), 1);
    ASSERT_EQ(user->steps_running.getReal(), 1);
    s->changeState(Step::PREEMPT_PENDING);
    JobPreemptedInboundTransaction::do_work(s);
    EXPECT_EQ(s->state_code, Step::PREEMPTED);
    EXPECT_EQ(s->previous_state, Step::PREEMPT_PENDING);
    EXPECT_EQ(s->_preempt_released, 1);
    EXPECT_GT(s->preempt_time, 0);
    for (int i : {0, 1}) {
        EXPECT_EQ(m(i)->steps_running.getReal(), 0);
        EXPECT_EQ(m(i)->tasks_running.getReal(), 0);
    }
    EXPECT_EQ(user->steps_running.getReal(), 0);
    EXPECT_EQ(cls->steps_running.getReal(), 0);

    // A second report finds it Preempted: nothing changes.
    s->preempt_time = 1;
    JobPreemptedInboundTransaction::do_work(s);
    EXPECT_EQ(s->state_code, Step::PREEMPTED);
    EXPECT_EQ(s->preempt_time, 1);
    EXPECT_EQ(m(0)->steps_running.getReal(), 0) << "not released twice";
}

TEST_F(PreemptedReportTest, TheStartCollectionLetsGoOfTheStepsPreemptPendingEntry) {
    // As the preempt request leaves an administrator's suspend: an entry
    // without a preemptor.
    cmStep *s = running_step({0}, NOW + 600);
    ASSERT_NE(nullptr, coll->getPreemptPendingCMStepContainer(s));
    s->changeState(Step::PREEMPT_PENDING);
    JobPreemptedInboundTransaction::do_work(s);
    EXPECT_EQ(s->state_code, Step::PREEMPTED);
    EXPECT_EQ(nullptr, coll->findPreemptPendingStep(s));
}

TEST_F(PreemptedReportTest, ARunningOrDataStagingStepIsLeftAsItWas) {
    cmStep *running = running_step({0}, NOW + 600);
    JobPreemptedInboundTransaction::do_work(running);
    EXPECT_EQ(running->state_code, Step::RUNNING);
    EXPECT_EQ(m(0)->steps_running.getReal(), 1);

    cmStep *staging = running_step({1}, NOW + 600);
    staging->editStepVars().flags |= 0x800;
    staging->changeState(Step::PREEMPT_PENDING);
    JobPreemptedInboundTransaction::do_work(staging);
    EXPECT_EQ(staging->state_code, Step::PREEMPT_PENDING);
    EXPECT_EQ(m(1)->steps_running.getReal(), 1);
}

}  // namespace
