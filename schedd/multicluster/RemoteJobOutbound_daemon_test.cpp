// A job submitted with -X in one cluster travels to another: two schedd
// programs on loopback, each a cluster of its own (home, whose schedd is
// its outbound schedd; east, whose schedd is its inbound schedd), each with
// its own MUNGE key and key material, the link between them TLS. This
// process plays both central managers. The owner is "nobody".
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "coremz/api/MzClusterAuth.h"
#include "coremz/model/ClusterInfo.h"
#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/model/Step.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/runtime/MzError.h"
#include "schedd/records/QdStep.h"
#include "testing/FakeCentralManager.h"
#include "testing/MzTestCluster.h"
#include "testing/RunAs.h"

namespace {

namespace fs = std::filesystem;

const std::string bin = MIROZ_BINARY_DIR;
const std::string schedd_program = bin + "/schedd/Miroz_schedd";
const std::string mzsubmit_path = bin + "/commands/mzsubmit";

// One cluster: its files, its MUNGE daemon and its central manager.
struct Side {
    mztest::TestCluster cluster;
    mztest::FakeCentralManager cm_fake;
    CommandTable cm_table;
    std::unique_ptr<InetListenInfo> cm_info;
    std::unique_ptr<Listener> cm;
    mztest::Child *schedd = nullptr;

    std::string keys() const { return cluster.dir() + "/security"; }
    std::string log() const { return cluster.dir() + "/log/ScheddLog"; }
    std::string logText() const { return mztest::read_file(log()); }
    bool logged(const std::string &text, int ms = 30000) const {
        return cluster.wait_for_log(log(), text, ms);
    }
    void serve_cm() {
        cm_fake.registerOn(cm_table);
        cm = std::make_unique<Listener>(&cm_table, &cm_fake);
        cm->setConnectionTimeout(5000);
        cm_info = std::make_unique<InetListenInfo>(cluster.port("NEGOTIATOR_PORT"));
        ASSERT_EQ(0, cm->startStream(cm_info.get(), 1));
    }
    void start() {
        schedd = cluster.start(schedd_program, {"-f"});
        ASSERT_NE(nullptr, schedd);
        ASSERT_TRUE(logged("init_wakeup_timers:", 20000)) << logText();
    }
    void stop() {
        if (!schedd || !schedd->running()) return;
        kill(schedd->pid(), SIGTERM);
        EXPECT_TRUE(schedd->wait_exit(20000)) << logText();
    }
    // The job files in the spool (the job queue's own pair aside).
    std::vector<std::string> job_files() const {
        std::vector<std::string> out;
        for (const auto &e : fs::directory_iterator(cluster.dir() + "/spool")) {
            std::string n = e.path().filename().string();
            if (n.rfind("job", 0) == 0 && n.find("job_queue") == std::string::npos)
                out.push_back(n);
        }
        return out;
    }
};

class RemoteJobOutboundTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root (the user proxy)";
        struct passwd *pw = getpwnam("nobody");
        if (pw == nullptr) GTEST_SKIP() << "no account nobody";
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        saved_alloc = Step::_allocFcn;
        Step::_allocFcn = &QdStep::createQdStep;
        // One MUNGE daemon: this process plays both central managers, and
        // its credential checks go to one socket. Between the clusters only
        // the link's TLS identities count.
        ASSERT_TRUE(home.cluster.start_munge());
        for (Side *s : {&home, &east}) s->serve_cm();
        MzIdentity::setSocket(home.cluster.munge_socket().c_str());
        MzError *err = nullptr;
        ASSERT_EQ(0, mz_cluster_auth_in(home.keys(), "home", &err));
        delete err;
        err = nullptr;
        ASSERT_EQ(0, mz_cluster_auth_in(east.keys(), "east", &err));
        delete err;
        fs::copy_file(east.keys() + "/cluster_key.pub", home.keys() + "/authorized_keys/east.pub");
        fs::copy_file(home.keys() + "/cluster_key.pub", east.keys() + "/authorized_keys/home.pub");
        east_port = mztest::free_loopback_port();
        jobdir = home.cluster.dir() + "/jobs";
        fs::create_directories(jobdir);
        chmod(home.cluster.dir().c_str(), 0755);
        chmod(jobdir.c_str(), 0777);
        jcf = jobdir + "/remote.cmd";
        mztest::TestCluster::write_file(jcf,
                                        "# @ job_name = remote\n# @ executable = /bin/true\n"
                                        "# @ output = /dev/null\n# @ error = /dev/null\n"
                                        "# @ initialdir = " +
                                            jobdir + "\n# @ queue\n");
        chmod(jcf.c_str(), 0644);
    }
    void TearDown() override {
        home.stop();
        east.stop();
        if (HasFailure())
            std::cerr << "home ScheddLog:\n"
                      << home.logText() << "\neast ScheddLog:\n"
                      << east.logText() << std::endl;
        for (Side *s : {&home, &east}) s->cm.reset();
        MzIdentity::setSocket(nullptr);
        if (saved_alloc) Step::_allocFcn = saved_alloc;
    }

    // home's configuration; east's inbound schedds are inbound (blank
    // separated).
    void configure_home(const std::string &inbound, const std::string &extra = "") {
        std::string host = home.cluster.host();
        home.cluster.write_config(
            "SCHEDD_DEBUG = D_SCHEDD D_FULLDEBUG D_MUSTER\nSCHEDD_INTERVAL = 300\n"
            "MIROZ_ADMIN = root\nBIN = " +
                bin + "/auxiliary\n" + extra,
            "home: type = cluster\n\tlocal = true\n\tcentral_managers = " + host +
                "\n\toutbound_hosts = " + host +
                "\n"
                "east: type = cluster\n\tcentral_managers = " +
                host + "\n\tinbound_hosts = " + inbound +
                "\n\tsecure_schedd_port = " + std::to_string(east_port) + "\n");
    }
    // east; with homeSchedds false its stanza of home names no schedd
    // host (home's central manager is still this host, so the link holds).
    void configure_east(bool homeSchedds = true) {
        std::string host = east.cluster.host();
        east.cluster.write_config(
            "SCHEDD_DEBUG = D_SCHEDD D_FULLDEBUG D_MUSTER\nSCHEDD_INTERVAL = 300\n"
            "MIROZ_ADMIN = root\nMUNGE_SOCKET = " +
                home.cluster.munge_socket() + "\nBIN = " + bin + "/auxiliary\n",
            "east: type = cluster\n\tlocal = true\n\tcentral_managers = " + host +
                "\n\tinbound_hosts = " + host +
                "\n\tsecure_schedd_port = " + std::to_string(east_port) +
                "\n"
                "home: type = cluster\n\tcentral_managers = " +
                host + (homeSchedds ? "\n\toutbound_hosts = " + host : std::string()) + "\n");
    }

    mztest::Outcome submit(const std::vector<std::string> &args) {
        std::vector<std::string> all = args;
        all.push_back(jcf);
        return mztest::run_as(uid, gid, mzsubmit_path, all, home.cluster.config_file());
    }

    Side home, east;
    int east_port = -1;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string jobdir, jcf;
    Step *(*saved_alloc)() = nullptr;
};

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
