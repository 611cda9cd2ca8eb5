// A scale-across step on the running main cluster (east) of a two-cluster
// configuration. With the local cluster (west) configured but not running,
// the cycle distributes the step, finds no cluster it reached, and leaves
// the step waiting with its reasons in the job query, cycle after cycle.
// With west running too, each with one machine of its own, a step is
// divided over the local it reached, its share committed and started
// there; at the MAX_TOP_DOGS limit no aid is asked; a west that holds a
// step and goes silent is marked down within half the time-out; a west that
// stops answering is timed out and east's cycles go on. With two locals
// (west and north) a two-node step is divided over both and started on
// each, becomes a top dog on all three when both are busy, and runs on
// west alone when north holds it and goes silent.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "cm/testing/ScaleAcrossSites.h"
#include "testing/JobQueryClient.h"

namespace {

class ScaleAcrossCycleTest : public mztest::ScaleAcrossSites {
  protected:
    // Both negotiators up, west taken as up by east, a machine in each.
    bool start_both() {
        return start(1) && start(0) && says(0, "Cluster west is marked UP") && idle_startd(0) &&
               idle_startd(1);
    }

    std::map<std::string, std::string> east_messages() {
        QueryParms all;
        all.flags = QueryParms::ALL;
        return query_jobs(sites[0].cluster->port("NEGOTIATOR_PORT"), all).messages;
    }
};

TEST_F(ScaleAcrossCycleTest, WithNoLocalReachedTheStepWaitsWithItsReasonsCycleAfterCycle) {
    ASSERT_TRUE(start(0)) << sites[0].log();
    const std::string id = sites[0].cluster->host() + ".1.0";
    ASSERT_EQ(1, send_job(0, scale_across_job(1))) << sites[0].log();
    ASSERT_TRUE(says(0, "SA: This cluster is the MAIN cluster.")) << sites[0].log();
    ASSERT_TRUE(says(0, "SA: NO SOLUTION after NOW and TOP-DOG for step " + id)) << sites[0].log();
    // As the job query shows it: why west took no part, and why it waits.
    std::string why;
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            auto m = east_messages();
            why = m.count(id) != 0 ? m[id] : "";
            return why.find("Not enough resources to start now.\n") != std::string::npos;
        },
        30000))
        << sites[0].log();
    EXPECT_NE(why.find("Cluster west: "), std::string::npos) << why;
    EXPECT_NE(why.find("No active clusters available for scale-across step " + id + "\n"),
              std::string::npos)
        << why;
    EXPECT_EQ(why.find("not the main cluster"), std::string::npos) << why;
    // Nothing was started, and the next cycles take the step again.
    ASSERT_TRUE(says_again(0, "SA: NO SOLUTION after NOW and TOP-DOG", 30000)) << sites[0].log();
    EXPECT_EQ(0, sites[0].schedd->count(110));
    EXPECT_EQ(0, sites[0].schedd->count(3));
}

// East schedules, west runs: the main's cycle divides the step over the
// locals it reached and commits each share.
TEST_F(ScaleAcrossCycleTest, AStepDistributedToWestIsDividedCommittedAndStartedThere) {
    ASSERT_TRUE(start_both()) << logs();
    const std::string id = sites[0].cluster->host() + ".1.0";
    ASSERT_EQ(1, send_job(0, scale_across_job(1))) << logs();
    // East asks the step's schedd to hand the job to west (173); the
    // schedd's part is played here: west gets the job and tells east.
    ASSERT_TRUE(mztest::wait_for([&] { return sites[0].schedd->count(173) > 0; }, 30000)) << logs();
    ASSERT_EQ(1, send_job(1, scale_across_job(1, 1, true))) << logs();
    ASSERT_TRUE(says(1, "SA: Step " + id + " arrived")) << logs();
    ASSERT_TRUE(says(0, "SA: Solution found for step " + id)) << logs();
    // West assigns and starts its share.
    ASSERT_TRUE(says(1, "SA: MetaOrderAssignResources(" + id + ") NOW")) << logs();
    ASSERT_TRUE(says(1, "SA: MetaOrderStartStep(" + id + ")")) << logs();
    // The step's schedd is told the step runs across clusters (110), and
    // west sends the machines of its share (109).
    ASSERT_TRUE(mztest::wait_for([&] { return sites[0].schedd->count(110) > 0; }, 30000)) << logs();
    // The order names the step, which stays east's: the main node holds it.
    EXPECT_EQ(std::vector<std::string>{id}, sites[0].schedd->ids(110)) << logs();
    EXPECT_EQ(0, count(0, "No machines assigned to pending or running step")) << logs();
    ASSERT_TRUE(mztest::wait_for(
        [&] { return sites[0].schedd->count(109) + sites[1].schedd->count(109) > 0; }, 30000))
        << logs();
}

// West holds the step (it arrived there, and with no machine of its own
// cannot run it) and then goes silent: east's dispatch-cycle exchange waits
// half the time-out for it, marks it down, and the cycles go on with the
// step waiting.
TEST_F(ScaleAcrossCycleTest, AWestThatHoldsTheStepAndGoesSilentIsMarkedDownWithinHalfTheTimeOut) {
    ASSERT_TRUE(start(1) && start(0) && says(0, "Cluster west is marked UP") && idle_startd(0))
        << logs();
    const std::string id = sites[0].cluster->host() + ".1.0";
    ASSERT_EQ(1, send_job(0, scale_across_job(1))) << logs();
    ASSERT_TRUE(mztest::wait_for([&] { return sites[0].schedd->count(173) > 0; }, 30000)) << logs();
    ASSERT_EQ(1, send_job(1, scale_across_job(1, 1, true))) << logs();
    ASSERT_TRUE(says(1, "SA: Step " + id + " arrived")) << logs();
    // East synchronises with west on the step, and finds nowhere to start it.
    ASSERT_TRUE(says(0, "SA:     synchronizing with cluster west on " + id)) << logs();
    ASSERT_TRUE(says_again(0, "SA: NO SOLUTION after NOW and TOP-DOG", 60000)) << logs();
    const char *const timed_out = "SA: Synchronize: timeout waiting for synchronize responses";
    EXPECT_EQ(0, mztest::count_of(sites[0].log(), timed_out)) << logs();
    const int downs = mztest::count_of(sites[0].log(), "Cluster west is marked DOWN");
    ASSERT_TRUE(sites[1].negotiator->running());
    ASSERT_EQ(0, kill(sites[1].negotiator->pid(), SIGSTOP));
    ASSERT_TRUE(
        mztest::wait_for([&] { return mztest::count_of(sites[0].log(), timed_out) > 0; }, 60000))
        << logs();
    ASSERT_TRUE(mztest::wait_for(
        [&] { return mztest::count_of(sites[0].log(), "Cluster west is marked DOWN") > downs; },
        60000))
        << logs();
    ASSERT_TRUE(says_again(0, "SA: NO SOLUTION after NOW and TOP-DOG", 60000)) << logs();
    EXPECT_EQ(0, sites[0].schedd->count(110));
}

// At the MAX_TOP_DOGS limit (0 here) a step west holds but has no room for
// shows the limit's text in the job query, and west is never asked for
// its scheduling aid.
TEST_F(ScaleAcrossCycleTest, AtTheMaxTopDogsLimitTheStepSaysSoAndNoLocalIsAskedForItsAid) {
    main_extra = "MAX_TOP_DOGS = 0\n";
    write_config(0);
    ASSERT_TRUE(start(1) && start(0) && says(0, "Cluster west is marked UP") && idle_startd(0))
        << logs();
    const std::string id = sites[0].cluster->host() + ".1.0";
    ASSERT_EQ(1, send_job(0, scale_across_job(1))) << logs();
    ASSERT_TRUE(mztest::wait_for([&] { return sites[0].schedd->count(173) > 0; }, 30000)) << logs();
    ASSERT_EQ(1, send_job(1, scale_across_job(1, 1, true))) << logs();
    ASSERT_TRUE(says(1, "SA: Step " + id + " arrived")) << logs();
    ASSERT_TRUE(says(0, "SA:     synchronizing with cluster west on " + id)) << logs();
    ASSERT_TRUE(says_again(0, "SA: NO SOLUTION after NOW and TOP-DOG", 60000)) << logs();
    std::string why;
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            auto m = east_messages();
            why = m.count(id) != 0 ? m[id] : "";
            return why.find(
                       "This step can not become a top-dog. Global MAX_TOP_DOGS limit of 0 "
                       "reached.\n") != std::string::npos;
        },
        30000))
        << why << "\n"
        << logs();
    EXPECT_NE(why.find("Not enough resources to start now.\n"), std::string::npos) << why;
    EXPECT_EQ(0, mztest::count_of(sites[1].log(), "MetaOrderSchedulingAid")) << logs();
    EXPECT_EQ(0, sites[0].schedd->count(110));
}

// West stops answering (stopped, not ended): east's waits for it end at
// their timers, the step waits with no cluster to run on, and the cycles
// go on taking it.
TEST_F(ScaleAcrossCycleTest, AWestThatStopsAnsweringIsTimedOutAndTheCyclesGoOn) {
    ASSERT_TRUE(start_both()) << logs();
    ASSERT_TRUE(sites[1].negotiator->running());
    ASSERT_EQ(0, kill(sites[1].negotiator->pid(), SIGSTOP));
    const std::string id = sites[0].cluster->host() + ".1.0";
    ASSERT_EQ(1, send_job(0, scale_across_job(1))) << logs();
    ASSERT_TRUE(says(0, "SA: NO SOLUTION after NOW and TOP-DOG for step " + id)) << logs();
    ASSERT_TRUE(says_again(0, "SA: NO SOLUTION after NOW and TOP-DOG", 60000)) << logs();
    EXPECT_EQ(0, sites[0].schedd->count(110));
}

// East the main, west and north its locals, one machine each.
class ScaleAcrossTwoLocalsTest : public ScaleAcrossCycleTest {
  protected:
    int clusters() const override { return 3; }
};

// A step of two nodes fits neither local alone: east divides it one node to
// each, commits both shares, and each local assigns and starts its own and
// sends its machines (109).
TEST_F(ScaleAcrossTwoLocalsTest, AStepOfTwoNodesIsDividedOverBothLocalsAndStartedOnEach) {
    ASSERT_TRUE(start_all()) << logs();
    const std::string id = sites[0].cluster->host() + ".1.0";
    ASSERT_EQ(1, send_job(0, scale_across_job(1, 2))) << logs();
    ASSERT_TRUE(mztest::wait_for([&] { return sites[0].schedd->count(173) > 0; }, 30000)) << logs();
    for (int i = 1; i <= 2; i++) {
        ASSERT_EQ(1, send_job(i, scale_across_job(1, 2, true))) << logs();
        ASSERT_TRUE(says(i, "SA: Step " + id + " arrived")) << logs();
    }
    ASSERT_TRUE(says(0, "SA: Solution found for step " + id)) << logs();
    for (int i = 1; i <= 2; i++) {
        ASSERT_TRUE(says(i, "SA: MetaOrderAssignResources(" + id + ") NOW")) << logs();
        ASSERT_TRUE(says(i, "SA: MetaOrderStartStep(" + id + ")")) << logs();
    }
    ASSERT_TRUE(mztest::wait_for([&] { return sites[0].schedd->count(110) > 0; }, 30000)) << logs();
    // Each local's share goes to the schedd its own configuration names.
    ASSERT_TRUE(mztest::wait_for(
        [&] { return sites[1].schedd->count(109) > 0 && sites[2].schedd->count(109) > 0; }, 30000))
        << logs();
    EXPECT_EQ(1, mztest::count_of(sites[0].log(), "SA: Solution found for step " + id));
}

// Both locals' machines are taken for five minutes by steps of their own:
// a two-node step cannot start now and becomes a top dog for one start,
// held on the main and on both locals; nothing is started.
TEST_F(ScaleAcrossTwoLocalsTest, AStepThatCannotStartNowBecomesATopDogOnTheMainAndBothLocals) {
    ASSERT_TRUE(start_all()) << logs();
    for (int i = 1; i <= 2; i++) {
        ASSERT_EQ(1, send_job(i, plain_job(7, 300))) << logs();
        ASSERT_TRUE(mztest::wait_for([&] { return sites[i].schedd->count(3) > 0; }, 30000))
            << logs();
    }
    const std::string id = sites[0].cluster->host() + ".1.0";
    ASSERT_EQ(1, send_job(0, scale_across_job(1, 2))) << logs();
    ASSERT_TRUE(mztest::wait_for([&] { return sites[0].schedd->count(173) > 0; }, 30000)) << logs();
    for (int i = 1; i <= 2; i++) {
        ASSERT_EQ(1, send_job(i, scale_across_job(1, 2, true))) << logs();
        ASSERT_TRUE(says(i, "SA: Step " + id + " arrived")) << logs();
    }
    for (int i = 1; i <= 2; i++)
        ASSERT_TRUE(says(i, "SA: MetaOrderAssignResources(" + id + ") SCALE_ACROSS_TOP_DOG in V"))
            << logs();
    std::string why;
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            auto m = east_messages();
            why = m.count(id) != 0 ? m[id] : "";
            return why.find("This step is top-dog.\nConsidered at: ") != std::string::npos;
        },
        30000))
        << why << "\n"
        << logs();
    EXPECT_NE(why.find("Will start by: "), std::string::npos) << why;
    EXPECT_EQ(0, sites[0].schedd->count(110));
    EXPECT_EQ(0, sites[1].schedd->count(109) + sites[2].schedd->count(109));
}

// North holds the step (it arrived there, and with no machine of its own
// north cannot run it) and goes silent as west gets it: east's
// dispatch-cycle exchange times north out within half the time-out and
// marks it down, and the step is divided over west alone and started there.
TEST_F(ScaleAcrossTwoLocalsTest, ALocalThatGoesSilentIsMarkedDownAndTheStepRunsOnTheOther) {
    ASSERT_TRUE(start(1) && start(2) && start(0)) << logs();
    ASSERT_TRUE(says(0, "Cluster west is marked UP") && says(0, "Cluster north is marked UP"))
        << logs();
    ASSERT_TRUE(idle_startd(0) && idle_startd(1)) << logs();
    const std::string id = sites[0].cluster->host() + ".1.0";
    ASSERT_EQ(1, send_job(0, scale_across_job(1))) << logs();
    ASSERT_TRUE(mztest::wait_for([&] { return sites[0].schedd->count(173) > 0; }, 30000)) << logs();
    ASSERT_EQ(1, send_job(2, scale_across_job(1, 1, true))) << logs();
    ASSERT_TRUE(says(0, "receive MetaResponseStepArrived for step " + id + " from cluster north"))
        << logs();
    const char *const timed_out = "SA: Synchronize: timeout waiting for synchronize responses";
    EXPECT_EQ(0, mztest::count_of(sites[0].log(), timed_out)) << logs();
    ASSERT_TRUE(sites[2].negotiator->running());
    ASSERT_EQ(0, kill(sites[2].negotiator->pid(), SIGSTOP));
    ASSERT_EQ(1, send_job(1, scale_across_job(1, 1, true))) << logs();
    ASSERT_TRUE(says(1, "SA: Step " + id + " arrived")) << logs();
    ASSERT_TRUE(
        mztest::wait_for([&] { return mztest::count_of(sites[0].log(), timed_out) > 0; }, 60000))
        << logs();
    ASSERT_TRUE(says(0, "Cluster north is marked DOWN")) << logs();
    ASSERT_TRUE(says(0, "SA: Solution found for step " + id)) << logs();
    ASSERT_TRUE(says(1, "SA: MetaOrderStartStep(" + id + ")")) << logs();
    ASSERT_TRUE(mztest::wait_for([&] { return sites[1].schedd->count(109) > 0; }, 30000)) << logs();
    EXPECT_EQ(0, sites[2].schedd->count(109));
}

}  // namespace
