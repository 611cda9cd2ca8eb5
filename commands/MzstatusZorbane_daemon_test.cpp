// mzstatus's Zorbane listings against the negotiator program driving a
// simulated Zorbane machine of 2 x 2 x 1 base partitions with two
// partitions: the one-line table, the long listing's grid, base partitions
// and partitions as named; a machine that is not active, Zorbane support
// off and a stopped negotiator.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"
#include "testing/RunCommand.h"
#include "zbridge/ZbSimMachine.h"
#include "zbridge/ZbSimProcess.h"

namespace {

// The tests run the built command as its own process, so they see its printed text and exit status
// just as a user would.
const std::string mzstatus_path = MIROZ_BINARY_DIR "/commands/mzstatus";

using mztest::Outcome;

// Gives one partition record for the simulated machine, holding the single base partition named.
// The closing newline is needed because the records are appended one after another to the
// generated text.
std::string partition_line(const char *id, const char *bp) {
    return std::string("partition id=") + id +
           " state=2 conn=0 desc=site small=0 owner=root bps=" + bp + " ionodesets=8\n";
}

// The pieces depend on each other in order: the simulated machine gives the configuration text,
// the negotiator starts from that text, and the command then reads the same cluster configuration
// file to reach it.
class MzstatusZorbaneDaemonTest : public mztest::NegotiatorDaemonFixture {
  protected:
    // The library is a parameter so that a test can name one that does not exist, and the enabled
    // flag changes only ZORBANE_ENABLED, leaving the rest of the text equal between runs.
    std::string zorbane(const std::string &library, bool enabled = true) {
        return std::string("SCHEDULER_TYPE = BACKFILL\n") +
               "Min_CM_cycle_delay = 1\nMax_CM_cycle_delay = 2\n"
               "NEGOTIATOR_DEBUG = D_FULLDEBUG D_PERF_DETAIL\nZORBANE_ENABLED = " +
               (enabled ? "true" : "false") + "\nZORBANE_BRIDGE_LIBRARY = " + library +
               "\nZORBANE_BRIDGE_CONFIG = " + sim.config() + "\n";
    }
    // Starts the negotiator with the simulated machine loaded.
    void start_loaded() {
        // ASSERT macros return from the function they stand in, which is why this helper has to
        // return void.
        ASSERT_TRUE(sim.ok());
        negotiator = start_negotiator(zorbane(ZbSimProcess::library()));
        ASSERT_NE(nullptr, negotiator) << out();
        // Starting the process is not enough, since the machine is loaded afterwards. Without this
        // wait a listing could be asked for before there is a machine to show.
        ASSERT_TRUE(
            cluster.wait_for_log(log_file(), "initializeZorbaneResources: Exiting(3009)", 60000))
            << log();
    }
    // The file is named afresh for each run, so a configuration rewritten between two runs reaches
    // the second one.
    Outcome run(const std::vector<std::string> &args) {
        return mztest::run_command(mzstatus_path, args, cluster.config_file());
    }

    // PA takes R000 and PB takes R100, both at y = 0, which leaves R010 and R110 without a
    // partition for the upper grid row.
    ZbSimProcess sim{zbsim::generate(2, 2, 1) + partition_line("PA", "R000") +
                     partition_line("PB", "R100")};
    // Set by start_loaded and kept so that a test can stop the negotiator; it stays null in a test
    // that starts one directly.
    mztest::Child *negotiator = nullptr;
};

TEST_F(MzstatusZorbaneDaemonTest, TheListingsOfTheLoadedMachine) {
    start_loaded();
    Outcome b = run({"-b"});
    EXPECT_EQ(0, b.status) << b.out;
    // The c-node figure is the machine size times the base partition size: 2x2x1 of 8x8x8 gives
    // 16x16x8. No job was submitted, hence the zeros.
    EXPECT_EQ(
        "Name         Base Partitions c-nodes    InQ Run\n"
        "ZB2x2x1      2x2x1           16x16x8      0   0\n",
        b.out);

    Outcome l = run({"-b", "-l"});
    EXPECT_EQ(0, l.status) << l.out;
    // Only fragments are compared, as the wires come from the simulator. The grid draws the
    // highest y first, with x growing to the right, so R010 and R110 stand above R000 and R100.
    // The total of 2048 is 4 base partitions of 512 nodes.
    for (const char *text :
         {"\tTotal Zorbane Base Partitions  4\n", "\tTotal Zorbane Compute Nodes    2048\n",
          "Z = 0\n=====\n   +-------------------------+\n"
          "   |        R010|        R110|\n",
          "   |        R000|        R100|\n"
          " 0 |       READY|       READY|\n"
          "   |          PA|          PB|\n",
          "\t-- list of wires --\nWire Id: "})
        EXPECT_NE(std::string::npos, l.out.find(text)) << text << "\n" << l.out;
    EXPECT_EQ(std::string::npos, l.out.find("-- list of switches --")) << l.out;

    Outcome bp = run({"-B", "R100", "R010"});
    EXPECT_EQ(0, bp.status) << bp.out;
    // A find result of 0 ties the R100 block to the very start of the output, not merely somewhere
    // in it.
    EXPECT_EQ(0u, bp.out.find("Base Partition Id: R100\n  Base Partition State: UP\n  Location: "
                              "(1,0,0)\n  C-node Memory: 1024 mb\n"))
        << bp.out;
    EXPECT_NE(std::string::npos, bp.out.find("  PartitionState=READY Partition=PB\n")) << bp.out;
    EXPECT_NE(std::string::npos, bp.out.find("Base Partition Id: R010\n")) << bp.out;
    EXPECT_EQ(std::string::npos, bp.out.find("R000\n")) << bp.out;

    Outcome p = run({"-P", "all"});
    EXPECT_EQ(0, p.status) << p.out;
    EXPECT_NE(std::string::npos, p.out.find("Partition Id: PA\n")) << p.out;
    EXPECT_NE(std::string::npos, p.out.find("Partition Id: PB\n")) << p.out;
    EXPECT_NE(std::string::npos, p.out.find("  Base Partition List: R100\n")) << p.out;
    // A name that matches nothing is not an error: the command says there is nothing to report and
    // still ends with status 0.
    Outcome none = run({"-P", "NOSUCH"});
    EXPECT_EQ(0, none.status) << none.out;
    EXPECT_EQ("mzstatus: There is currently no partition status to report.\n", none.out);

    // A stopped negotiator: the cluster query fails first, status 1.
    negotiator->stop();
    Outcome down = run({"-b"});
    EXPECT_EQ(1, down.status) << down.out;
    EXPECT_NE(std::string::npos, down.out.find("2512-301")) << down.out;
}

// A bridge that cannot be loaded leaves the system inactive: the negotiator
// refuses, 2512-306, status 0; with support off 2512-305.
TEST_F(MzstatusZorbaneDaemonTest, InactiveMachineAndSupportOff) {
    ASSERT_TRUE(sim.ok());
    ASSERT_NE(nullptr, start_negotiator(zorbane(sim.base + "/no-such-libmzzbridge.so"))) << out();
    Outcome b = run({"-b"});
    EXPECT_EQ(0, b.status) << b.out;
    EXPECT_EQ("mzstatus: 2512-306 The Zorbane system is not active.\n", b.out);
    // The good library path is put back together with the switch turned off, so the 2512-305 line
    // can come only from the switch and not from a failed load.
    cluster.write_config(zorbane(ZbSimProcess::library(), false));
    Outcome off = run({"-P", "all"});
    EXPECT_EQ(0, off.status) << off.out;
    EXPECT_EQ("mzstatus: 2512-305 Support for Zorbane is not enabled.\n", off.out);
}

}  // namespace
