// mzclass against the real negotiator: the classes of this host's machine
// stanza once its startd reported, in the table and the long listing, with
// the notes on the classes that MAXJOBS holds down; a class selection; no
// central manager; the option refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/NegotiatorPeers.h"
#include "testing/RunCommand.h"

namespace {

const std::string program = MIROZ_BINARY_DIR "/commands/mzclass";

const char *const usage =
    "mzclass: Usage: mzclass [-?] [-H] [-v] [-W] [-l] [-X {cluster_list | all}] [-c classlist | "
    "classlist]\n";

class MzclassDaemonTest : public mztest::NegotiatorDaemonFixture {
  protected:
    // Classes small (4 slots), big and full (maxjobs 0) and data_stage on
    // this host's machine, which has reported.
    void start_with_classes(const std::string &more_admin = "") {
        ASSERT_NE(nullptr, start_negotiator("NEGOTIATOR_DEBUG = D_FULLDEBUG\n",
                                            " class = small(4) big(2) full(3) data_stage(1)\n"
                                            "default: type = class\n"
                                            "small: type = class\n class_comment = \"short jobs\"\n"
                                            " job_cpu_limit = 1:00:00\n"
                                            " user_stanza = alice maxjobs = 2 maxidle = 4\n"
                                            "big: type = class\n maxjobs = 0\n"
                                            "full: type = class\n maxjobs = 0\n"
                                            "data_stage: type = class\n" +
                                                more_admin))
            << out();
        ASSERT_EQ(1, idle_startd_update());
        ASSERT_TRUE(cluster.wait_for_log(
            log_file(), "Marking startd available in machine object for " + cluster.host(), 10000))
            << log();
    }
    mztest::Outcome run(const std::vector<std::string> &args) {
        return mztest::run_command(program, args, cluster.config_file());
    }
};

TEST_F(MzclassDaemonTest, TableLongListingAndNotes) {
    start_with_classes();
    // The machine's classes come in name order of the machines and in the
    // order of the stanza's class list.
    mztest::Outcome table = run({});
    ASSERT_EQ(0, table.status) << table.out;
    const std::string notes =
        std::string(80, '-') +
        "\n\"Free Slots\" values of the classes \"big\", \"full\" are constrained by the MAXJOBS "
        "limit(s).\n";
    EXPECT_EQ(
        "Name                 MaxJobCPU     MaxProcCPU  Free   Max Description          \n"
        "                    d+hh:mm:ss     d+hh:mm:ss Slots Slots                      \n"
        "--------------- -------------- -------------- ----- ----- ---------------------\n"
        "small                 01:00:00      undefined     4     4 short jobs           \n"
        "big                  undefined      undefined     0     2                      \n"
        "full                 undefined      undefined     0     3                      \n"
        "*data_stage          undefined      undefined     1     1                      \n" +
            notes,
        table.out);

    // A selection lists the selected classes; its notes name only them.
    mztest::Outcome one = run({"-c", "full", "small"});
    ASSERT_EQ(0, one.status) << one.out;
    EXPECT_EQ(std::string::npos, one.out.find("big ")) << one.out;
    EXPECT_NE(std::string::npos, one.out.find("\nfull ")) << one.out;
    EXPECT_NE(std::string::npos,
              one.out.find("\"Free Slots\" value of the class \"full\" is constrained by the "
                           "MAXJOBS limit.\n"))
        << one.out;
    // Operands select as -c does.
    mztest::Outcome operands = run({"big"});
    EXPECT_EQ(0, operands.status) << operands.out;
    EXPECT_NE(std::string::npos, operands.out.find("\nbig ")) << operands.out;
    EXPECT_EQ(std::string::npos, operands.out.find("small")) << operands.out;

    mztest::Outcome longer = run({"-l", "-c", "small"});
    ASSERT_EQ(0, longer.status) << longer.out;
    for (const char *line : {
             "=============== Class small ===============\n                Name: small\n",
             "       Class_comment: short jobs\n",
             "       Job_cpu_limit: 01:00:00 (3600 seconds), 01:00:00 (3600 seconds)\n",
             "          Free_slots: 4\n       Maximum_slots: 4\n",
             "          User alice: maxidle(4) maxqueued(-1) maxjobs(2) max_total_tasks(-1)\n",
         })
        EXPECT_NE(std::string::npos, longer.out.find(line)) << line << "\n" << longer.out;
    EXPECT_EQ(std::string::npos, longer.out.find(std::string(80, '-'))) << longer.out;
}

TEST_F(MzclassDaemonTest, RefusalsAndNoCentralManager) {
    // No negotiator: the command cannot connect.
    cluster.write_config();
    mztest::Outcome none = run({});
    EXPECT_EQ(1, none.status) << none.out;
    EXPECT_EQ("mzclass: 2512-041 Failed to connect to Mirozen.\n", none.out);

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{"-?"}, 0, usage},
        {{"-z"}, 1, usage},
        {{"a", "-l", "b"}, 1, usage},  // a second run of operands
        {{"-H"}, 0, "\t        -c  classlist | classlist\n"},
        {{"-X", "all"}, 0, "mzclass: No multicluster environment found.\n"},
    };
    for (const Case &c : cases) {
        mztest::Outcome r = run(c.args);
        EXPECT_EQ(c.status, r.status) << c.args[0] << "\n" << r.out;
        EXPECT_NE(std::string::npos, r.out.find(c.out)) << c.args[0] << "\n" << r.out;
    }
    mztest::Outcome v = run({"-v"});
    EXPECT_EQ(0, v.status);
    EXPECT_EQ(0u, v.out.find("mzclass")) << v.out;
}

TEST_F(MzclassDaemonTest, EachClusterInTurnAndOtherClustersAreNotAvailable) {
    start_with_classes(
        "east: type = cluster\n local = true\n"
        "west: type = cluster\n central_managers = west-cm\n");
    mztest::Outcome r = run({"-X", "west", "east", "-c", "small"});
    // west cannot be asked from here; east, the local cluster, is listed
    // after it all the same, and the run ends with status 1.
    EXPECT_EQ(1, r.status) << r.out;
    const size_t west = r.out.find("=================== Cluster west ");
    const size_t failed = r.out.find("mzclass: Failed to connect to Mirozen in west.\n");
    const size_t east = r.out.find("\n\n=================== Cluster east ");
    const size_t row = r.out.find("\nsmall ");
    ASSERT_NE(std::string::npos, west) << r.out;
    ASSERT_NE(std::string::npos, failed) << r.out;
    ASSERT_NE(std::string::npos, east) << r.out;
    ASSERT_NE(std::string::npos, row) << r.out;
    EXPECT_LT(west, failed);
    EXPECT_LT(failed, east);
    EXPECT_LT(east, row);
    // No schedd of east is a gateway to west.
    EXPECT_NE(std::string::npos,
              r.out.find("No schedd of this cluster took the query for cluster west."))
        << r.out;
}

}  // namespace
