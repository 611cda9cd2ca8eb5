// Adapters serving a step's requirements, their windows, and the schedule
// result of a step.
#include "coremz/model/MzAdapter.h"

#include <gtest/gtest.h>

#include <climits>

#include "coremz/model/Node.h"
#include "coremz/model/Step.h"
#include "coremz/model/StepScheduleResult.h"

namespace {

class AdapterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        step = new Step;
        step->get_ref("test");
        node = new Node;
        step->addNode(node);
    }
    void TearDown() override { step->rel_ref("test"); }
    AdapterReq *require(const char *name) {
        AdapterReq *r = new AdapterReq;
        r->name = name;
        step->adapters.insert_last(r);
        return r;
    }
    Step *step = nullptr;
    Node *node = nullptr;
};

TEST_F(AdapterTest, APlainAdapterServesWhatNamesItWithoutLimit) {
    require("eth0");
    require("sn_all");
    MzAdapter eth("eth0", "ethernet");
    MzAdapter_Allocation *a = MzAdapter_Allocation::createAdapterAllocation(&eth, nullptr);
    MzError *err = nullptr;
    EXPECT_EQ(eth.canService(*node, a, 1, 0, &err), INT_MAX);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(a->satisfied_count, 1);
    EXPECT_EQ(eth.canService(*node, a, 1, 0, &err), 0) << "nothing new to serve";
    ASSERT_NE(err, nullptr);
    delete err;
    string out;
    EXPECT_STREQ(a->format(out, "  ").data(),
                 "  adapter eth0: 1 requirement(s) satisfied, 0 window(s)");
    delete a;
}

TEST_F(AdapterTest, ASwitchAdapterServesByFreeWindowsWhileReady) {
    AdapterReq *all = require("sn_all");
    require("sw1");
    MzSwitchAdapter sw("sw1", "sn_all", 5);
    MzAdapter_Allocation *a = MzAdapter_Allocation::createAdapterAllocation(&sw, nullptr);
    MzError *err = nullptr;
    EXPECT_EQ(sw.canService(*node, a, 1, 0, &err), 2) << "two windows per instance, five free";
    EXPECT_EQ(a->windows, 2);
    MzAdapterUsage *u = new MzAdapterUsage;
    u->get_ref("test");
    EXPECT_EQ(sw.assign(*all, u, 1, a, 0, 4), nullptr);
    EXPECT_EQ(sw.usableWindows(-1), 1);
    EXPECT_EQ(sw.usableWindows(sw.fabric + 1), 0) << "another fabric has none";
    a->clearSatisfiedReqs();
    EXPECT_EQ(sw.canService(*node, a, 1, 0, &err), 0);
    EXPECT_EQ(a->satisfied_count, 0) << "nothing is kept when no window is free";
    delete err;
    err = nullptr;
    sw.release(*u);
    EXPECT_EQ(sw.usableWindows(-1), 5);
    sw.ready = false;
    EXPECT_FALSE(sw.isReady(*step));
    EXPECT_EQ(sw.canService(*node, a, 1, 0, &err), 0);
    delete err;
    u->rel_ref("test");
    delete a;
}

TEST(StepScheduleResultTest, ResultsAreKeptPerMachineAndHandedToTheStep) {
    Step *s = new Step;
    s->get_ref("test");
    StepScheduleResult::storeGlobalScheduleResult(725, "ignored %d\n", 1);
    EXPECT_EQ(StepScheduleResult::current(), nullptr) << "nothing without a current result";
    StepScheduleResult::setupScheduleResult(s);
    StepScheduleResult::storeGlobalScheduleResult(725, "Not enough %s\n", "machines");
    StepScheduleResult::setupMachineScheduleResult("m1");
    StepScheduleResult::storeMachineTasksMet(3);
    StepScheduleResult::storeMachineResult(807, "%s", "a reason with %s inside\n");
    StepScheduleResult::_current_schedule_phase = 3;
    StepScheduleResult::transferScheduleResult();
    EXPECT_EQ(StepScheduleResult::current(), nullptr);
    ASSERT_NE(s->schedule_result, nullptr);
    EXPECT_EQ(s->schedule_result->global_code, 725);
    EXPECT_STREQ(s->schedule_result->global_text.data(), "Not enough machines\n");
    EXPECT_EQ(s->schedule_result->phase, 3);
    const auto &m1 = s->schedule_result->machines.at("m1");
    EXPECT_EQ(m1.tasks_met, 3);
    ASSERT_EQ(m1.reasons.size(), 1u);
    EXPECT_STREQ(m1.reasons[0].second.data(), "a reason with %s inside\n");
    StepScheduleResult::_current_schedule_phase = 0;
    s->rel_ref("test");
}

}  // namespace
