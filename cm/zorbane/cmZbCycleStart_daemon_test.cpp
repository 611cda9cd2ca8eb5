// The Zorbane pass at the cycle start against a running simulator: running
// steps linked to their bridge partitions and jobs, reservations charged,
// reusable partitions freed with reuse off, the interfering partitions of
// starting steps freed and marked soon free in V0, and the fair share told
// the machine's compute nodes; and the pass's failures.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cm/state/cmFairShare.h"
#include "cm/state/cmStep.h"
#include "cm/testing/ZbSimFixture.h"
#include "cm/zorbane/cmZbCycleStart.h"
#include "cm/zorbane/cmZbPartition.h"
#include "cm/zorbane/cmZbPartitionManager.h"
#include "testing/LogCapture.h"
#include "util/VirtualSpaces.h"

namespace {

std::string state_in_bridge(cmZbTestMachine &t, const std::string &id) {
    std::string out;
    t.sim.ctl("dump", &out);
    const size_t at = out.find("partition " + id + " ");
    if (at == std::string::npos) return "gone";
    const size_t s = out.find("state=", at);
    return s == std::string::npos ? "?" : out.substr(s + 6, out.find_first_of(" \n", s) - s - 6);
}

std::string line(const char *id, int state, const char *bp, const char *rest = "") {
    return std::string("partition id=") + id + " state=" + std::to_string(state) +
           " conn=0 desc=Mirozen%20Partition small=0 owner=root bps=" + bp + " ionodesets=8" +
           rest + "\n";
}

// R000 runs a step's partition with its bridge job; R100 holds an idle
// booted partition of ours; R200 is free for a planned partition; R300 is
// a reservation's.
std::string machine() {
    return zbsim::generate(4, 1, 1) + line("RUN1", 2, "R000") + line("IDLE2", 2, "R100") +
           "job id=.1 partition=RUN1 state=2 dbid=17\n";  // the id of the test's step 1
}

struct CycleStart : ::testing::Test {
    CycleStart() : t(machine()), pm(t.model.get()) {}
    void SetUp() override {
        ASSERT_TRUE(t.sim.ok());
        virtual_spaces()->reset(0);
        cmZbCycleStart::partition_reuse = false;
        cmFairShare::number_of_ZB_cnodes = 0;
    }
    void TearDown() override {
        for (auto &s : steps) {
            if (s->_zb_partition != nullptr) {
                s->_zb_partition->step = nullptr;
                s->_zb_partition->rel_ref(nullptr);
                s->_zb_partition = nullptr;
            }
        }
        cmZbCycleStart::partition_reuse = false;
    }

    // A Zorbane step assigned the partition id at its start, holding
    // resources unless told otherwise.
    cmStep *step(int number, const char *assigned, bool holds = true) {
        steps.push_back(std::make_unique<cmStep>());
        cmStep *s = steps.back().get();
        s->get_ref("test");
        s->number = number;
        s->job_type = 4;
        s->rare().zb_assigned_partition = assigned;
        s->_zb_size_counted = holds ? 1 : 0;
        return s;
    }

    void run(cmZbCycleStart &pass, std::vector<cmStep *> zsteps,
             std::vector<cmZbCycleStart::Starting> starting = {}, const string *rid = nullptr) {
        pass.zorbane_steps = [zsteps](std::vector<cmStep *> &out) {
            for (cmStep *s : zsteps) {
                s->get_ref("pass");
                out.push_back(s);
            }
        };
        pass.starting_steps = [starting](std::vector<cmZbCycleStart::Starting> &out) {
            for (const auto &s : starting) {
                s.step->get_ref("pass");
                out.push_back(s);
            }
        };
        pass.run(rid);
    }

    cmZbTestMachine t;
    cmZbPartitionManager pm;
    std::vector<std::unique_ptr<cmStep>> steps;
};

TEST_F(CycleStart, RunningStepsAreLinkedToTheirPartitionsAndBridgeJobs) {
    cmStep *running = step(1, "RUN1");
    cmStep *vanished = step(2, "GONE");
    cmStep *not_holding = step(3, "RUN1", false);
    cmStep *planned = step(4, "");
    cmZbPartition *plan = new cmZbPartition(t.model.get());
    plan->id = "PLAN1";
    plan->get_ref(nullptr);         // the step's
    planned->_zb_partition = plan;  // not read from the bridge
    cmZbCycleStart pass(&t.manager, t.model.get(), &pm);
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    run(pass, {running, vanished, not_holding, planned});

    cmZbPartition *run1 = pm.findPartition("RUN1");
    ASSERT_NE(nullptr, run1);
    EXPECT_EQ(run1, running->_zb_partition);
    EXPECT_EQ(running, run1->step);
    EXPECT_EQ(17, running->rareOrDefaults().zb_job_id);
    EXPECT_EQ(int(rm_to_ZbJobState_t(2)), running->rareOrDefaults().zb_job_state);
    EXPECT_EQ(int(ZB_PARTITION_READY), running->rareOrDefaults().zb_partition_state);
    EXPECT_TRUE(log.hasLineWith("ZB: step's assigned partition id = RUN1; it is in the"));
    EXPECT_TRUE(log.hasLineWith("ZB: step " + std::string(running->id().data()) +
                                " assigned to partition RUN1"));
    // The one the bridge no longer has: two lines, no partition.
    EXPECT_TRUE(log.hasLineWith("ZB: step's assigned partition id = GONE; it is not in the"));
    EXPECT_TRUE(log.hasLineWith("cannot load step's " + std::string(vanished->id().data()) +
                                " partition GONE. Maybe it is not in database."));
    EXPECT_TRUE(log.hasLineWith("ZB: partition GONE was not found in database."));
    EXPECT_EQ(nullptr, vanished->_zb_partition);
    EXPECT_EQ(nullptr, not_holding->_zb_partition);
    EXPECT_EQ(-1, not_holding->rareOrDefaults().zb_job_id);
    EXPECT_EQ(plan, planned->_zb_partition);
    // The running partition is charged; the pass gave back every reference
    // it took on the steps.
    EXPECT_EQ(1, t.bp("R000")->exclusive.getReal());
    for (auto &s : steps) EXPECT_EQ(1, s->display_ref()) << s->number;

    // The next cycle reads the partition anew and links the step again.
    LogCapture again(D_FULLDEBUG);
    run(pass, {running});
    EXPECT_EQ(pm.findPartition("RUN1"), running->_zb_partition);
    EXPECT_TRUE(again.hasLineWith("assigned to partition RUN1"));
}

TEST_F(CycleStart, WithReuseOffAnIdleBootedPartitionIsFreedAndListedAsEnding) {
    cmZbCycleStart pass(&t.manager, t.model.get(), &pm);
    run(pass, {});
    EXPECT_EQ("0", state_in_bridge(t, "IDLE2"));
    EXPECT_TRUE(pm.isOnTerminatingAndAvailablePartitions("IDLE2"));
    EXPECT_FALSE(pm.isOnTerminatingAndAvailablePartitions("RUN1"));  // it runs a bridge job
    EXPECT_EQ("2", state_in_bridge(t, "RUN1"));
}

TEST_F(CycleStart, WithReuseOnItIsKept) {
    cmZbCycleStart::partition_reuse = true;
    cmZbCycleStart pass(&t.manager, t.model.get(), &pm);
    run(pass, {});
    EXPECT_EQ("2", state_in_bridge(t, "IDLE2"));
    EXPECT_FALSE(pm.isOnTerminatingAndAvailablePartitions("IDLE2"));
    // No idle step claims it: the weight of an unclaimed reusable one.
    EXPECT_EQ(2, pm.findPartition("IDLE2")->reuse_weight);
}

TEST_F(CycleStart, AStartingStepFreesItsInterferingPartitionsAndTakesV0) {
    cmZbCycleStart::partition_reuse = true;
    ASSERT_EQ(0, t.load());
    cmStep *starting = step(5, "");
    cmZbPartition *plan = new cmZbPartition(t.model.get());
    plan->id = "PLAN1";
    plan->get_ref(nullptr);
    plan->base_partitions.insert("R200");
    plan->bps.push_back(t.bp("R200"));
    starting->_zb_partition = plan;
    cmZbCycleStart pass(&t.manager, t.model.get(), &pm);
    LogCapture log(D_NEGOTIATE);
    // An unknown id and the partition itself are passed over.
    run(pass, {starting}, {{starting, {"IDLE2", "NOSUCH", "PLAN1"}}});

    EXPECT_EQ("0", state_in_bridge(t, "IDLE2"));
    EXPECT_TRUE(pm.isOnTerminatingAndAvailablePartitions("IDLE2"));
    cmZbPartition *idle = pm.findPartition("IDLE2");
    EXPECT_EQ(1, idle->reuse_weight);
    EXPECT_EQ(1, t.bp("R100")->reuse_weight);
    EXPECT_TRUE(log.hasLineWith("ZB: +V0..0(zb_part=IDLE2)"));
    EXPECT_TRUE(log.hasLineWith("ZB: -V0..0(step=" + std::string(starting->id().data()) +
                                ",zb_part=PLAN1)"));
    EXPECT_FALSE(log.hasLineWith("+V0..0(zb_part=PLAN1)"));
    // Now IDLE2 still holds R100; in V0 it is free and R200 is taken.
    EXPECT_EQ(1, t.bp("R100")->exclusive.getReal());
    EXPECT_EQ(0, t.bp("R100")->exclusive.getVirtual(0));
    EXPECT_EQ(0, t.bp("R200")->exclusive.getReal());
    EXPECT_EQ(1, t.bp("R200")->exclusive.getVirtual(0));
    EXPECT_EQ(plan, starting->_zb_partition);
    t.model->initializeRequirementsOnResources();  // the model's references go
}

TEST_F(CycleStart, ReservedPartitionsAreChargedTheGivenReservationLeftOutAndTheFairShareTold) {
    ZbPartition *reserved = new ZbPartition();
    reserved->get_ref(nullptr);
    reserved->id = "RES1";
    reserved->base_partitions.insert("R300");
    cmZbCycleStart pass(&t.manager, t.model.get(), &pm);
    const string *given = nullptr;
    bool asked = false;
    pass.reserved_partitions = [&](const string *rid, std::vector<ZbPartition *> &out) {
        asked = true;
        given = rid;
        out.push_back(reserved);
    };
    run(pass, {});
    EXPECT_TRUE(asked);
    EXPECT_EQ(nullptr, given);
    EXPECT_EQ(1, t.bp("R300")->reserved_whole.getReal());
    EXPECT_EQ(0, t.bp("R200")->reserved_whole.getReal());
    EXPECT_EQ(cmZbCycleStart::computeNodes(t.model.get()), cmFairShare::number_of_ZB_cnodes.load());
    EXPECT_GT(cmFairShare::number_of_ZB_cnodes.load(), 0);

    // Preparing the space of the reservation whose step runs on RUN1: the
    // reservation walk leaves it out, and its step's partition is not in use.
    cmStep *bound = step(1, "RUN1");
    bound->requested_reservation_id = "res.1";
    const string rid("res.1");
    run(pass, {bound}, {}, &rid);
    EXPECT_EQ(&rid, given);
    EXPECT_EQ(pm.findPartition("RUN1"), bound->_zb_partition);
    EXPECT_EQ(0, t.bp("R000")->exclusive.getReal());
    run(pass, {bound});
    EXPECT_EQ(1, t.bp("R000")->exclusive.getReal());
    reserved->rel_ref(nullptr);
}

TEST_F(CycleStart, TheComputeNodesAreTheBasePartitionSizeTimesTheMachine) {
    cmZbMachine m;
    m.bp_size.x = m.bp_size.y = m.bp_size.z = 8;
    m.machine_size.x = m.machine_size.y = 1;
    m.machine_size.z = 2;
    EXPECT_EQ(1024, cmZbCycleStart::computeNodes(&m));
    EXPECT_EQ(0, cmZbCycleStart::computeNodes(nullptr));
}

TEST_F(CycleStart, FailuresAreLoggedAndTheRestOfThePassSkipped) {
    {
        cmZbCycleStart pass(&t.manager, t.model.get(), nullptr);
        LogCapture log(D_ALWAYS);
        pass.run(nullptr);
        EXPECT_TRUE(log.hasLineWith("ZB: ERROR - Zorbane is enabled but not configured properly."));
    }
    {
        cmZbCycleStart pass(nullptr, nullptr, nullptr);
        LogCapture log(D_ALWAYS);
        pass.run(nullptr);  // nothing to count either
        EXPECT_EQ(1, log.countLinesWith("ZB: ERROR - Zorbane is enabled but not configured"));
    }
    ASSERT_EQ(0, t.sim.ctl("fail rm_get_ZB 1"));
    cmStep *running = step(1, "RUN1");
    cmZbCycleStart pass(&t.manager, t.model.get(), &pm);
    bool walked = false;
    pass.zorbane_steps = [&](std::vector<cmStep *> &) { walked = true; };
    LogCapture log(D_ALWAYS);
    pass.run(nullptr);
    EXPECT_TRUE(log.hasLineWith("ZB: ERROR on loading Zorbane resources (code="));
    EXPECT_FALSE(walked);
    EXPECT_EQ(nullptr, running->_zb_partition);
    EXPECT_EQ(0u, pm.count());
    EXPECT_EQ("2", state_in_bridge(t, "IDLE2"));
}

}  // namespace
