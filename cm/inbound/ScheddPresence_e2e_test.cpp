// The schedd program and the negotiator program on loopback: the schedd's
// reset brings it the negotiator's resend of all its jobs and the enabling
// of its queue, its updates get the fair-share interval back (so it never
// finds its central manager silent), and its shut-down marks it down.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "coremz/net/MzIdentity.h"
#include "testing/MzTestCluster.h"

namespace {

const std::string negotiator_path = MIROZ_BINARY_DIR "/cm/Miroz_negotiator";
const std::string schedd_path = MIROZ_BINARY_DIR "/schedd/Miroz_schedd";

class ScheddPresenceE2eTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        cluster.write_config(
            "NEGOTIATOR_DEBUG = D_FULLDEBUG D_PERF\n"
            "SCHEDD_DEBUG = D_SCHEDD D_FULLDEBUG D_PERF D_FAIRSHARE\nSCHEDD_INTERVAL = 2\n");
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "CMLog:\n" << cm_log() << "\nScheddLog:\n" << schedd_log();
        MzIdentity::setSocket(nullptr);
    }
    std::string cm_log() const { return mztest::read_file(cluster.dir() + "/log/CMLog"); }
    std::string schedd_log() const { return mztest::read_file(cluster.dir() + "/log/ScheddLog"); }
    bool in_cm_log(const std::string &text) {
        return cluster.wait_for_log(cluster.dir() + "/log/CMLog", text, 10000);
    }
    bool in_schedd_log(const std::string &text) {
        return cluster.wait_for_log(cluster.dir() + "/log/ScheddLog", text, 10000);
    }

    mztest::TestCluster cluster;
};

TEST_F(ScheddPresenceE2eTest, AResetIsServedUpdatesAnsweredAndTheShutdownMarksTheScheddDown) {
    const std::string host = cluster.host();
    ASSERT_NE(nullptr, cluster.start(negotiator_path, {"-f"}));
    ASSERT_TRUE(in_cm_log("MIROZ_NEGOTIATOR STARTING UP"));
    mztest::Child *schedd = cluster.start(schedd_path, {"-f"});
    ASSERT_NE(nullptr, schedd);

    EXPECT_TRUE(in_cm_log("Got ScheddReset command from " + host + "\n"));
    EXPECT_TRUE(in_schedd_log("@@@ SEND_ALL_JOBS from CM\n"));
    EXPECT_TRUE(in_schedd_log("@@@ EnableNegotiatorQueue\n"));
    EXPECT_TRUE(in_cm_log("SCHEDD update for \"" + host + "\"\n"));
    EXPECT_TRUE(in_schedd_log("FAIR_SHARE_INTERVAL = 0 in the CM.\n"));

    kill(schedd->pid(), SIGTERM);
    EXPECT_TRUE(schedd->wait_exit(15000));
    EXPECT_TRUE(in_cm_log("@@@ ScheddShutdown machine " + host + "\n"));
    EXPECT_TRUE(in_cm_log("Schedd on machine " + host + " is down\n"));
    EXPECT_EQ(std::string::npos, schedd_log().find("timed out after"))
        << "a silent central manager";
}

}  // namespace
