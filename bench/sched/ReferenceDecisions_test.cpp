// The decisions of a small backfill main pass (MAX_TOP_DOGS 0) and of a
// small full pass (a running step on every slot, MAX_TOP_DOGS 2) against a
// stored list: which steps start, on which machines, and which become top
// dogs with what start. A change to the scheduler that alters a decision
// fails here, not only in the benchmark figures. When the list no longer
// matches, the actual one is written to the build directory
// (bench/sched/<name>.actual.txt) for review; copy it over the stored one
// only when the new decisions are the intended ones.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "bench/sched/SchedWorkload.h"
#include "coremz/runtime/ControlHold.h"

namespace {

class ReferenceDecisionsTest : public SchedWorkload {
  protected:
    void TestBody() override {}

    void check(const std::string &name) {
        const std::string got = decisions();
        std::ifstream in(std::string(MIROZ_SOURCE_DIR) + "/bench/sched/testdata/" + name + ".txt");
        std::stringstream want;
        want << in.rdbuf();
        if (got != want.str()) {
            const std::string actual =
                std::string(MIROZ_BINARY_DIR) + "/bench/sched/" + name + ".actual.txt";
            std::ofstream(actual) << got;
            ADD_FAILURE() << "the decisions differ from bench/sched/testdata/" << name
                          << ".txt; the actual list is in " << actual;
        }
    }
};

TEST_F(ReferenceDecisionsTest, ASmallMainPassDecidesAsStored) {
    sched_workload::Plan plan;
    plan.machines = 8;
    plan.group_size = 4;
    plan.steps = 60;
    plan.expressions = true;
    plan.scheduler = Scheduler::BACKFILL;
    plan.max_top_dogs = 0;
    build(plan);
    ASSERT_EQ(queued.size(), 60u);
    {
        sched_workload::QuietLog quiet(0);
        // With the process-wide control, as the dispatching thread runs it.
        ControlHold control;
        negotiator->scheduler->do_dispatching();
    }
    EXPECT_GT(started(), 0);
    EXPECT_EQ(top_dogs(), 0) << "MAX_TOP_DOGS 0 makes none";
    check("backfill_main_pass");
}

TEST_F(ReferenceDecisionsTest, ASmallFullPassDecidesAsStored) {
#if defined(MIROZ_BENCH_PendingTopDog)
    GTEST_SKIP() << "the top-dog search is not built in this tree (cm/PendingTopDog.cpp)";
#endif
    sched_workload::Plan plan;
    plan.machines = 8;
    plan.group_size = 4;
    plan.steps = 40;
    plan.expressions = true;
    plan.full = true;
    plan.scheduler = Scheduler::BACKFILL;
    plan.max_top_dogs = 2;
    build(plan);
    ASSERT_EQ(running.size(), 32u);
    {
        sched_workload::QuietLog quiet(0);
        // With the process-wide control, as the dispatching thread runs it.
        ControlHold control;
        negotiator->scheduler->do_dispatching();
    }
    EXPECT_EQ(started(), 0) << "every slot is taken";
    EXPECT_LE(top_dogs(), 2);
    check("backfill_full_pass");
}

}  // namespace
