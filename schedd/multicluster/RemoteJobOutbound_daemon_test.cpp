// A job submitted with -X in one cluster travels to another: two schedd
// programs on loopback, each a cluster of its own (home, whose schedd is
// its outbound schedd; east, whose schedd is its inbound schedd), each with
// its own MUNGE key and key material, the link between them TLS. This
// process plays both central managers. The owner is "nobody".
#include <gtest/gtest.h>

#include "schedd/testing/RemoteJobFixture.h"

namespace {

using RemoteJobOutboundTest = mztest_remote::RemoteJobFixture;
namespace fs = std::filesystem;

TEST_F(RemoteJobOutboundTest, AJobSubmittedForAnotherClusterIsTakenThereAndLeavesHere) {
    configure_home(home.cluster.host());
    configure_east();
    east.start();
    ASSERT_TRUE(east.logged("serves other clusters on port")) << east.logText();
    home.start();
    mztest::Outcome sub = submit({"-X", "east"});
    EXPECT_EQ(0, sub.status) << sub.out;
    ASSERT_TRUE(mztest::wait_for([&] { return east.cm_fake.job_count() == 1; }, 60000)) << sub.out;
    Job *j = east.cm_fake.jobs[0];
    EXPECT_STREQ("nobody", j->credential()->user_name.data());
    EXPECT_STREQ(east.cluster.host().c_str(), j->schedd_host.data());
    ASSERT_NE(nullptr, j->clusterInfo());
    EXPECT_STREQ("home", j->clusterInfo()->submitting_cluster.data());
    EXPECT_STREQ("home", j->clusterInfo()->sending_cluster.data());
    EXPECT_TRUE(east.logged("has been submitted to cluster \"east\""));
    // It left home: the local copy is removed and home's central manager
    // never heard of it.
    EXPECT_TRUE(home.logged("is removed.")) << home.logText();
    EXPECT_TRUE(mztest::wait_for([&] { return home.job_files().empty(); }, 20000));
    EXPECT_EQ(0u, home.cm_fake.job_count());
}

TEST_F(RemoteJobOutboundTest, InboundScheddsThatNeverAnswerAreEachTriedSixTimesThenTheJobGoes) {
    // Two inbound schedds of east, neither of which serves.
    configure_home("localhost " + home.cluster.host());
    home.start();
    mztest::Outcome sub = submit({"-X", "east"});
    EXPECT_EQ(0, sub.status) << sub.out;
    EXPECT_TRUE(home.logged("to Schedd on localhost, 6 times.", 60000));
    EXPECT_TRUE(home.logged("to Schedd on " + home.cluster.host() + ", 6 times.", 60000));
    EXPECT_TRUE(home.logged("2539-837 The job", 60000));
    EXPECT_TRUE(mztest::wait_for([&] { return home.job_files().empty(); }, 20000));
    EXPECT_EQ(0u, home.cm_fake.job_count());
}

TEST_F(RemoteJobOutboundTest, AJobForAClusterThisScheddDoesNotServeIsRefused) {
    configure_home(home.cluster.host());
    home.start();
    mztest::Outcome sub = submit({"-X", "north"});
    EXPECT_NE(0, sub.status) << sub.out;
    EXPECT_TRUE(home.logged("\"north\" is not a configured remote cluster")) << sub.out;
    EXPECT_TRUE(home.job_files().empty());
}

}  // namespace

namespace {

TEST_F(RemoteJobOutboundTest, AJobNotYetHandedOverGoesOnItsWayAfterARestart) {
    configure_home(home.cluster.host());
    configure_east();
    home.start();
    mztest::Outcome sub = submit({"-X", "east"});
    ASSERT_EQ(0, sub.status) << sub.out;
    // east is not up yet: the first attempts fail, then home stops.
    ASSERT_TRUE(home.logged("on port " + std::to_string(east_port) + ":")) << home.logText();
    home.stop();
    ASSERT_FALSE(home.job_files().empty());
    east.start();
    ASSERT_TRUE(east.logged("serves other clusters on port")) << east.logText();
    home.start();
    EXPECT_TRUE(home.logged("is sent to cluster east again.")) << home.logText();
    ASSERT_TRUE(mztest::wait_for([&] { return east.cm_fake.job_count() == 1; }, 60000));
    EXPECT_TRUE(mztest::wait_for([&] { return home.job_files().empty(); }, 20000));
    EXPECT_EQ(0u, home.cm_fake.job_count());
}

}  // namespace

namespace {

// The cluster metric exit chooses among the clusters a job names: it runs
// as the daemons' account with the job id, the count and the names, and
// the first line it prints is the cluster.
TEST_F(RemoteJobOutboundTest, TheClusterMetricExitChoosesTheClusterOrTheJobGoes) {
    std::string metric = home.cluster.dir() + "/metric.sh";
    std::string args = jobdir + "/metric.args";  // written as the daemons' account
    std::string mode = home.cluster.dir() + "/metric.mode";
    mztest::TestCluster::write_file(metric, "#!/bin/sh\necho \"$@\" > " + args + "\ncase `cat " +
                                                mode +
                                                "` in\n"
                                                "two) echo east; echo north ;;\n"
                                                "empty) ;;\n"
                                                "fails) echo east; exit 1 ;;\n"
                                                "slow) sleep 30; echo east ;;\n"
                                                "esac\n");
    chmod(metric.c_str(), 0755);
    chmod(home.cluster.dir().c_str(), 0755);
    configure_home(home.cluster.host(), "CLUSTER_METRIC = " + metric +
                                            "\nMIROZ_USER = nobody\nSCALE_ACROSS_TIMEOUT = 3\n");
    configure_east();
    east.start();
    ASSERT_TRUE(east.logged("serves other clusters on port")) << east.logText();
    home.start();
    const struct {
        const char *mode;
        const char *line;  // in home's log; "" when east takes the job
    } cases[] = {
        {"empty", "installation exit returned NULL cluster name"},
        {"fails", "metric program exited with 1"},
        {"slow", "metric program did not end in 3 seconds"},
        {"two", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        mztest::TestCluster::write_file(mode, std::string(c.mode) + "\n");
        chmod(mode.c_str(), 0644);
        mztest::Outcome sub = submit({"-X", "east", "north"});
        ASSERT_EQ(0, sub.status) << sub.out;
        if (*c.line) {
            EXPECT_TRUE(home.logged(c.line)) << home.logText();
            EXPECT_TRUE(mztest::wait_for([&] { return home.job_files().empty(); }, 20000));
        }
    }
    ASSERT_TRUE(mztest::wait_for([&] { return east.cm_fake.job_count() == 1; }, 60000))
        << home.logText();
    EXPECT_STREQ("east", east.cm_fake.jobs[0]->clusterInfo()->scheduling_cluster.data());
    EXPECT_TRUE(mztest::wait_for([&] { return home.job_files().empty(); }, 20000));
    std::string given = mztest::read_file(args);
    EXPECT_NE(std::string::npos, given.find(" 2 east north")) << given;
    EXPECT_TRUE(home.logged("2539-827")) << home.logText();
}

}  // namespace

namespace {

TEST_F(RemoteJobOutboundTest, AJobTheInboundScheddRefusesIsRemovedHereAndNotSentAgain) {
    configure_home(home.cluster.host());
    configure_east(false);
    east.start();
    ASSERT_TRUE(east.logged("serves other clusters on port")) << east.logText();
    home.start();
    mztest::Outcome sub = submit({"-X", "east"});
    ASSERT_EQ(0, sub.status) << sub.out;
    EXPECT_TRUE(east.logged("2539-845")) << east.logText();
    EXPECT_TRUE(home.logged("2512-258 Remote Schedd")) << home.logText();
    EXPECT_TRUE(mztest::wait_for([&] { return home.job_files().empty(); }, 20000));
    EXPECT_TRUE(mztest::wait_for([&] { return east.job_files().empty(); }, 20000));
    EXPECT_EQ(0u, east.cm_fake.job_count());
    // One conversation: an answer is never a reason to try again.
    std::string t = east.logText();
    size_t n = 0;
    for (size_t at = t.find("Receiving remote job from"); at != std::string::npos;
         at = t.find("Receiving remote job from", at + 1))
        n++;
    EXPECT_EQ(1u, n) << t;
}

}  // namespace
