// The running negotiator's dispatch cycle with a Zorbane machine served by
// a simulator: each cycle loads the machine and its partitions, frees an
// idle booted partition of ours when reuse is off (keeps it when on), tells
// the fair share the machine's compute nodes, and goes on cycling when the
// bridge cannot be read.
#include <gtest/gtest.h>

#include <string>

#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"
#include "zbridge/ZbSimMachine.h"
#include "zbridge/ZbSimProcess.h"

namespace {

class ZbCycleStartTest : public mztest::NegotiatorDaemonFixture {
  protected:
    std::string config(bool reuse) {
        return "SCHEDULER_TYPE = BACKFILL\n"
               "NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE D_FAIRSHARE D_PERF_DETAIL\n"
               "Min_CM_cycle_delay = 1\nMax_CM_cycle_delay = 2\n"
               "FAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 24\n"
               "ZORBANE_ENABLED = true\nZORBANE_BRIDGE_LIBRARY = " +
               ZbSimProcess::library() + "\nZORBANE_BRIDGE_CONFIG = " + sim.config() +
               "\nZORBANE_PARTITION_REUSE = " + (reuse ? "true" : "false") + "\n";
    }
    std::string partition_state(const std::string &id) {
        std::string out;
        sim.ctl("dump", &out);
        const size_t at = out.find("partition " + id + " ");
        if (at == std::string::npos) return "gone";
        const size_t s = out.find("state=", at);
        return s == std::string::npos ? "?"
                                      : out.substr(s + 6, out.find_first_of(" \n", s) - s - 6);
    }
    // One booted partition of ours on R000 that nothing runs on.
    ZbSimProcess sim{zbsim::generate(2, 2, 2) +
                     "partition id=IDLE1 state=2 conn=0 desc=Mirozen%20Partition small=0 "
                     "owner=root bps=R000 ionodesets=8\n"};
};

TEST_F(ZbCycleStartTest, EachCycleLoadsTheMachineFreesIdlePartitionsAndCountsTheCnodes) {
    ASSERT_TRUE(sim.ok());
    ASSERT_NE(nullptr, start_negotiator(config(false))) << out();
    EXPECT_TRUE(
        cluster.wait_for_log(log_file(), "initializeZorbaneResources: Exiting(3009)", 60000))
        << log();
    // 2x2x2 base partitions of 8x8x8 compute nodes.
    EXPECT_TRUE(cluster.wait_for_log(log_file(),
                                     "FAIRSHARE: void Hard::initializeZorbaneResources(String*): "
                                     "number_of_ZB_cnodes has been changed from 0 to 4096.",
                                     30000))
        << log();
    EXPECT_TRUE(mztest::wait_for([&] { return partition_state("IDLE1") == "0"; }, 30000))
        << partition_state("IDLE1") << "\n"
        << log();

    // The bridge failing: each cycle says so and the negotiator cycles on.
    ASSERT_EQ(0, sim.ctl("fail rm_get_ZB 1000"));
    EXPECT_TRUE(
        cluster.wait_for_log(log_file(), "ZB: ERROR on loading Zorbane resources (code=", 30000))
        << log();
    const std::string text = log();
    const size_t at = text.rfind(" Cycle ");
    ASSERT_NE(std::string::npos, at);
    const int cycle = atoi(text.c_str() + at + 7);
    EXPECT_TRUE(
        cluster.wait_for_log(log_file(), " Cycle " + std::to_string(cycle + 1) + " End.", 30000))
        << log();
    // The compute nodes were counted once.
    EXPECT_EQ(1, mztest::count_of(log(), "number_of_ZB_cnodes has been changed")) << log();
    EXPECT_EQ(0, mztest::count_of(out(), "Sanitizer")) << out();
}

TEST_F(ZbCycleStartTest, WithReuseOnAnIdlePartitionIsKept) {
    ASSERT_TRUE(sim.ok());
    ASSERT_NE(nullptr, start_negotiator(config(true))) << out();
    // Two whole cycles after the first Zorbane pass.
    ASSERT_TRUE(
        cluster.wait_for_log(log_file(), "initializeZorbaneResources: Exiting(3009)", 60000))
        << log();
    const std::string text = log();
    const size_t at = text.rfind(" Cycle ");
    ASSERT_NE(std::string::npos, at);
    const int cycle = atoi(text.c_str() + at + 7);
    ASSERT_TRUE(
        cluster.wait_for_log(log_file(), " Cycle " + std::to_string(cycle + 2) + " End.", 30000))
        << log();
    EXPECT_EQ("2", partition_state("IDLE1"));
}

}  // namespace
