// A job submitted with -X in one cluster travels to another: two schedd
// programs on loopback, each a cluster of its own (home, whose schedd is
// its outbound schedd; east, whose schedd is its inbound schedd), each with
// its own MUNGE key and key material, the link between them TLS. This
// process plays both central managers. The owner is "nobody".
#include <gtest/gtest.h>

#include <future>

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
    // The command heard the job's road as it went, and ended once east
    // had it.
    ASSERT_TRUE(mztest::wait_for([&] { return east.cm_fake.job_count() == 1; }, 60000)) << sub.out;
    Job *j = east.cm_fake.jobs[0];
    std::string id = j->id().data(), host = home.cluster.host();
    std::string::size_type at = 0;
    for (const std::string &line :
         {"Job " + id + " assigned to local outbound Schedd " + host + ".",
          "Job " + id + " assigned to remote inbound Schedd " + east.cluster.host() + ".",
          "Job " + id + " has been submitted to cluster \"east\"",
          std::string("has been submitted.")}) {
        at = sub.out.find(line, at);
        ASSERT_NE(std::string::npos, at) << line << "\n" << sub.out;
    }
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
    // The command waited for the end: -2 and the reason.
    EXPECT_EQ(254, sub.status) << sub.out;
    EXPECT_NE(std::string::npos, sub.out.find("2539-837 The job")) << sub.out;
    EXPECT_NE(std::string::npos, sub.out.find("2512-051")) << sub.out;
    EXPECT_TRUE(home.logged("to Schedd on localhost, 6 times.", 0));
    EXPECT_TRUE(home.logged("to Schedd on " + home.cluster.host() + ", 6 times.", 0));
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
    // The command waits for the job's end on its way: it is told when its
    // schedd ends before that.
    std::future<mztest::Outcome> waiting = std::async(std::launch::async, [&] {
        return submit({"-X", "east"});
    });
    // east is not up yet: the first attempts fail, then home stops.
    ASSERT_TRUE(home.logged("on port " + std::to_string(east_port) + ":")) << home.logText();
    home.stop();
    mztest::Outcome sub = waiting.get();
    EXPECT_EQ(3, sub.status) << sub.out;
    EXPECT_NE(std::string::npos, sub.out.find("did not come before the schedd ended")) << sub.out;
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
        const char *told;  // what the command says of the job's end
    } cases[] = {
        {"empty", "installation exit returned NULL cluster name",
         "installation exit returned NULL cluster name"},
        {"fails", "metric program exited with 1", "2539-827"},
        {"slow", "metric program did not end in 3 seconds", "2539-827"},
        {"two", "", "has been submitted to cluster \"east\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        mztest::TestCluster::write_file(mode, std::string(c.mode) + "\n");
        chmod(mode.c_str(), 0644);
        mztest::Outcome sub = submit({"-X", "east", "north"});
        EXPECT_NE(std::string::npos, sub.out.find(c.told)) << sub.out;
        if (*c.line) {
            EXPECT_EQ(255, sub.status) << sub.out;
            EXPECT_TRUE(home.logged(c.line)) << home.logText();
            EXPECT_TRUE(mztest::wait_for([&] { return home.job_files().empty(); }, 20000));
        } else {
            EXPECT_EQ(0, sub.status) << sub.out;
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
    EXPECT_EQ(255, sub.status) << sub.out;
    // The user reads the refusal in east's own words.
    EXPECT_NE(std::string::npos,
              sub.out.find("mzsubmit: 2539-845 The selected inbound Schedd " + east.cluster.host() +
                           " is not configured to receive remote jobs from cluster home."))
        << sub.out;
    EXPECT_EQ(std::string::npos, sub.out.find("(answer 5)")) << sub.out;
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

namespace {

// east cannot take a job's input file: the user reads east's own account
// of it, whether east refused the file before it came (no directory for
// it) or only after it had it whole (a directory stands in its place), and
// the job is in neither queue.
TEST_F(RemoteJobOutboundTest, AnInputFileTheInboundScheddCannotTakeEndsWithItsOwnWords) {
    configure_home(home.cluster.host());
    configure_east();
    east.start();
    ASSERT_TRUE(east.logged("serves other clusters on port")) << east.logText();
    home.start();
    std::string input = jobdir + "/in1";
    mztest::TestCluster::write_file(input, "input\n");
    chmod(input.c_str(), 0644);
    std::string taken = jobdir + "/taken";
    fs::create_directories(taken);
    chmod(taken.c_str(), 0755);
    const struct {
        const char *name;
        std::string there;  // the file's path in east
        const char *told;   // east's words the command gives
    } cases[] = {
        {"no directory", "/nonexistent-miroz-dir/in1", "2539-866 Cannot open output file"},
        {"a directory in its place", taken, "cannot rename"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        jcf = jobdir + "/staged.cmd";
        mztest::TestCluster::write_file(jcf,
                                        "# @ job_name = staged\n# @ executable = /bin/true\n"
                                        "# @ output = /dev/null\n# @ error = /dev/null\n"
                                        "# @ initialdir = " +
                                            jobdir + "\n# @ cluster_input_file = " + input + "," +
                                            c.there + "\n# @ queue\n");
        chmod(jcf.c_str(), 0644);
        mztest::Outcome sub = submit({"-X", "east"});
        EXPECT_NE(0, sub.status) << sub.out;
        EXPECT_NE(
            std::string::npos,
            sub.out.find("mzsubmit: 2539-890 The mzuserproxy child process of the Schedd on " +
                         east.cluster.host() + " could not copy all files."))
            << sub.out;
        EXPECT_NE(std::string::npos, sub.out.find(c.told)) << sub.out;
        // Not this side's account of it.
        EXPECT_EQ(std::string::npos, sub.out.find("could not be sent to the remote Schedd"))
            << sub.out;
        EXPECT_EQ(std::string::npos, sub.out.find("did not say whether it took job")) << sub.out;
        EXPECT_TRUE(mztest::wait_for([&] { return home.job_files().empty(); }, 20000));
        EXPECT_TRUE(mztest::wait_for([&] { return east.job_files().empty(); }, 20000));
        EXPECT_EQ(0u, east.cm_fake.job_count());
        EXPECT_TRUE(fs::is_directory(taken));
    }
}

}  // namespace
