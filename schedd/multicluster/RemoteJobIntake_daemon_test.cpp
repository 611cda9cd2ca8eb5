// A job sent to the schedd program as an inbound schedd of its cluster
// (home), over the port for other clusters: this process plays the
// outbound schedd of the peer cluster east (whose outbound schedd is this
// host) and of west (whose central manager, but no schedd, is this host),
// each with key material of its own, and home's central manager. The job
// is re-parsed by the real user proxy as its owner "nobody".
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netdb.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "coremz/api/MzClusterAuth.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/ClusterInfo.h"
#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/model/Step.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/ClusterLink.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/net/NetFile.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/runtime/MzError.h"
#include "coremz/wire/MzStream.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/testing/RemoteJobFixture.h"
#include "testing/FakeCentralManager.h"
#include "testing/MzTestCluster.h"

namespace {

namespace fs = std::filesystem;

const char *const schedd_program = MIROZ_BINARY_DIR "/schedd/Miroz_schedd";

// What the inbound schedd answered (-99: nothing came).
struct Answers {
    int a1 = -99, a2 = -99, a3 = -99;
};

class RemoteJobIntakeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root (the user proxy)";
        if (getpwnam("nobody") == nullptr) GTEST_SKIP() << "no account nobody";
        saved_alloc = Step::_allocFcn;
        Step::_allocFcn = &QdStep::createQdStep;
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        side.serve_cm();
        secure_port = mztest::free_loopback_port();
        for (const std::string &n :
             {std::string("home"), std::string("east"), std::string("west")}) {
            MzError *err = nullptr;
            ASSERT_EQ(0, mz_cluster_auth_in(keys(n), n, &err)) << n;
            delete err;
        }
        for (const char *peer : {"east", "west"}) {
            fs::copy_file(keys(peer) + "/cluster_key.pub",
                          keys("home") + "/authorized_keys/" + peer + ".pub");
            fs::copy_file(keys("home") + "/cluster_key.pub",
                          keys(peer) + "/authorized_keys/home.pub");
        }
        jcf = cluster.dir() + "/remote.cmd";
        mztest::TestCluster::write_file(
            jcf, "# @ job_name = remote\n# @ executable = /bin/true\n# @ queue\n");
        chmod(cluster.dir().c_str(), 0755);
        chmod(jcf.c_str(), 0644);
    }
    void TearDown() override {
        side.stop();
        if (HasFailure()) std::cerr << "ScheddLog:\n" << logText() << std::endl;
        side.cm.reset();
        MzConfig::setCurrent(nullptr);
        MzIdentity::setSocket(nullptr);
        unsetenv("MIROZ_CONFIG");
        if (saved_alloc) Step::_allocFcn = saved_alloc;
    }

    std::string keys(const std::string &name) const {
        return name == "home" ? cluster.dir() + "/security" : cluster.dir() + "/keys_" + name;
    }

    // program: the schedd program to run, with env added to its
    // environment.
    void start_schedd(const std::string &extra = "", const std::string &program = schedd_program,
                      const std::vector<std::string> &env = {}) {
        std::string host = cluster.host();
        std::string admin =
            "home: type = cluster\n\tlocal = true\n\tcentral_managers = cm.home\n"
            "\tinbound_hosts = " +
            host + "\n\tsecure_schedd_port = " + std::to_string(secure_port) +
            "\n"
            "east: type = cluster\n\tcentral_managers = " +
            host + "\n\toutbound_hosts = " + host +
            "\n"
            "west: type = cluster\n\tcentral_managers = " +
            host + "\n";
        cluster.write_config(
            "SCHEDD_DEBUG = D_SCHEDD D_FULLDEBUG D_MUSTER\nSCHEDD_INTERVAL = "
            "300\nMIROZ_ADMIN = root\nBIN = " MIROZ_BINARY_DIR "/auxiliary\n" +
                extra,
            admin);
        ASSERT_EQ(0, config.config(cluster.config_file().c_str(), 0));
        MzConfig::setCurrent(&config);
        setenv("MIROZ_CONFIG", cluster.config_file().c_str(), 1);
        side.schedd = cluster.start(program, {"-f"}, env);
        ASSERT_NE(nullptr, side.schedd);
        ASSERT_TRUE(cluster.wait_for_log(log(), "serves other clusters on port", 20000))
            << logText();
    }

    std::unique_ptr<MzStream> link(const std::string &name) {
        return mztest_remote::open_link(keys(name), secure_port, "home", 30000);
    }

    // A job of east's outbound schedd for home, owned by owner; without
    // cluster information when info is false.
    QdJob *make_job(int number, const char *owner = "nobody", bool info = true) {
        QdJob *j = new QdJob();
        j->get_ref("test");
        Credential *c = new Credential();
        c->user_name = owner;
        j->setCredential(c);
        j->schedd_host = "sender.east";
        j->number = number;
        j->queue_key = number;
        j->name = "remote";
        j->submit_dir = cluster.dir().c_str();
        j->executables.insert("/bin/true");
        QdStep *s = static_cast<QdStep *>(Step::allocate());
        s->number = 0;
        s->state_code = Step::IDLE;
        j->addStep(s);
        if (info) {
            ClusterInfo *ci = new ClusterInfo();
            ci->submitting_cluster = "west";  // what the job says; the link says east
            ci->sending_cluster = "west";
            ci->requested_cluster = "home";
            ci->schedd_host = "sender.east";
            ci->cluster_list.insert("home");
            j->setClusterInfo(ci);
        }
        return j;
    }

    bool send_file(MzStream &s, const std::string &path) {
        FileDesc *fd = FileDesc::open(path.c_str(), O_RDONLY);
        if (!fd) return false;
        NetFile f(path.c_str(), fd, &s);
        bool ok = f.send() >= 0;
        delete fd;
        return ok;
    }

    // The remote job conversation as an outbound schedd speaks it; one of
    // a version below 180 (peer180 false) sends no distribution mark and
    // reads no third answer.
    Answers send_job(MzStream &s, QdJob *job, bool peer180 = true) {
        Answers a;
        s.encode();
        int code = MZ_CMD_REMOTE_JOB, distributing = 0;
        Element *e = job;
        bool sent = s.route(code) && (!peer180 || s.route(distributing)) &&
                    Element::route_encode(s, e) && s.endofrecord(TRUE);
        job->rel_ref("test");
        if (!sent) return a;
        s.decode();
        if (!s.skiprecord() || !s.route(a.a1)) return a;
        if (a.a1 != 1) return a;
        s.encode();
        if (!send_file(s, "/bin/true") || !send_file(s, jcf)) return a;
        s.decode();
        if (!s.skiprecord() || !s.route(a.a2)) return a;
        if (a.a2 == 0 || !peer180) return a;
        s.decode();
        if (!s.skiprecord() || !s.route(a.a3)) return a;
        return a;
    }

    // A protocol reset as the master of this machine passes it on: host's
    // daemons speak version. The schedd's answer.
    int protocol_reset(const std::string &host, int version) {
        return mztest_remote::send_order(cluster.host(), cluster.port("SCHEDD_PORT"),
                                         MZ_CMD_PROTOCOL_RESET, [&](MzStream &s) {
                                             string h(host.c_str());
                                             int v = version;
                                             return s.route(h) && s.route(v);
                                         });
    }

    bool logged(const std::string &text, int ms = 20000) { return side.logged(text, ms); }
    std::string log() const { return side.log(); }
    std::string logText() const { return side.logText(); }
    std::vector<std::string> job_files() const { return side.job_files(); }

    mztest_remote::Side side;
    mztest::TestCluster &cluster = side.cluster;
    mztest::FakeCentralManager &cm_fake = side.cm_fake;
    MzConfig config;
    int secure_port = -1;
    std::string jcf;
    Step *(*saved_alloc)() = nullptr;
};

TEST_F(RemoteJobIntakeTest, AJobFromAPeersOutboundScheddIsTakenStoredAndAnnounced) {
    start_schedd();
    std::unique_ptr<MzStream> s = link("east");
    ASSERT_TRUE(s) << logText();
    Answers a = send_job(*s, make_job(7));
    EXPECT_EQ(1, a.a1) << logText();
    EXPECT_EQ(1, a.a2) << logText();
    EXPECT_EQ(0, a.a3) << logText();
    ASSERT_TRUE(mztest::wait_for([&] { return cm_fake.job_count() == 1; }, 20000)) << logText();
    Job *j = cm_fake.jobs[0];
    EXPECT_STREQ(cluster.host().c_str(), j->schedd_host.data());
    EXPECT_STREQ("nobody", j->credential()->user_name.data());
    ASSERT_NE(nullptr, j->clusterInfo());
    // The sending cluster is the one the link proved.
    EXPECT_STREQ("east", j->clusterInfo()->sending_cluster.data());
    EXPECT_TRUE(logged("Job sender.east.7 has been submitted to cluster \"home\"")) << logText();
    EXPECT_FALSE(job_files().empty());

    // The same job again: it is in the trees already.
    std::unique_ptr<MzStream> again = link("east");
    ASSERT_TRUE(again);
    EXPECT_EQ(3, send_job(*again, make_job(7)).a1) << logText();
    EXPECT_TRUE(logged("2539-841")) << logText();
    EXPECT_EQ(1u, cm_fake.job_count());
    s.reset();
    again.reset();
}

TEST_F(RemoteJobIntakeTest, RefusedJobsLeaveNothingBehind) {
    start_schedd();
    const struct {
        const char *what;
        const char *keys;
        const char *owner;
        bool info;
        int a1, a2;
        const char *line;
    } cases[] = {
        {"no cluster information", "east", "nobody", false, 2, -99, "2539-840"},
        {"from a cluster none of whose schedds is this host", "west", "nobody", true, 5, -99,
         "2539-845 The selected inbound Schedd"},
        {"owned by root", "east", "root", true, 1, 0, "2539-829"},
        {"owned by a user this machine does not have", "east", "nosuchuser42", true, 1, 0,
         "2539-829"},
    };
    int number = 20;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<MzStream> s = link(c.keys);
        ASSERT_TRUE(s) << logText();
        Answers a = send_job(*s, make_job(number++, c.owner, c.info));
        EXPECT_EQ(c.a1, a.a1) << logText();
        EXPECT_EQ(c.a2, a.a2) << logText();
        EXPECT_TRUE(logged(c.line)) << logText();
    }
    EXPECT_EQ(0u, cm_fake.job_count());
    // The refusals are answered first and cleaned up after.
    mztest::wait_for([&] { return job_files().empty(); }, 20000);
    EXPECT_EQ(std::vector<std::string>{}, job_files());
    // Each of those jobs can come again: nothing of it stayed in the trees.
    std::unique_ptr<MzStream> s = link("east");
    ASSERT_TRUE(s);
    EXPECT_EQ(0, send_job(*s, make_job(22)).a3) << logText();
    s.reset();
}

// A drained schedd takes no job from another cluster: the first answer is
// 6 with its text, and nothing of the job stays.
TEST_F(RemoteJobIntakeTest, ADrainedScheddRefusesAJobWithItsTextAndKeepsNothing) {
    start_schedd();
    mztest_remote::send_order(cluster.host(), cluster.port("SCHEDD_PORT"), MZ_CMD_DRAIN_SCHEDD,
                              [](MzStream &) { return 1; });
    ASSERT_TRUE(logged("DRAIN_COMMAND: Schedd is Drain")) << logText();
    std::unique_ptr<MzStream> s = link("east");
    ASSERT_TRUE(s) << logText();
    EXPECT_EQ(6, send_job(*s, make_job(31)).a1) << logText();
    EXPECT_TRUE(logged("2539-844 The selected inbound Schedd " + cluster.host() +
                       " is in the drained state."))
        << logText();
    EXPECT_EQ(0u, cm_fake.job_count());
    mztest::wait_for([&] { return job_files().empty(); }, 20000);
    EXPECT_EQ(std::vector<std::string>{}, job_files());
    s.reset();
}

// A peer cluster's schedd made known at version 179 by a protocol reset:
// what it sends has no distribution mark and it gets no third answer (the
// next record it reads is the answer to its next request); a host that is
// no schedd of another cluster changes nothing, and once the version is
// forgotten the peer is spoken to in the current form again.
TEST_F(RemoteJobIntakeTest, APeerScheddOfVersion179SendsNoMarkAndGetsNoThirdAnswer) {
    start_schedd();
    EXPECT_EQ(0, protocol_reset("nosuch.example", 179)) << logText();
    EXPECT_TRUE(logged("nosuch.example is not a schedd host of another cluster")) << logText();
    {
        std::unique_ptr<MzStream> s = link("east");
        ASSERT_TRUE(s) << logText();
        EXPECT_EQ(0, send_job(*s, make_job(60)).a3) << logText();
    }

    ASSERT_EQ(0, protocol_reset(cluster.host(), 179)) << logText();
    ASSERT_TRUE(
        logged("The schedd on " + cluster.host() + " of cluster east speaks protocol version 179."))
        << logText();
    std::unique_ptr<MzStream> s = link("east");
    ASSERT_TRUE(s) << logText();
    // Had the schedd answered job 61 a third time, that answer (0) would
    // be read as job 62's first.
    for (int number : {61, 62}) {
        SCOPED_TRACE(number);
        Answers a = send_job(*s, make_job(number), false);
        EXPECT_EQ(1, a.a1) << logText();
        EXPECT_EQ(1, a.a2) << logText();
        EXPECT_TRUE(logged("Job sender.east." + std::to_string(number) +
                           " has been submitted to cluster \"home\""))
            << logText();
    }
    ASSERT_TRUE(mztest::wait_for([&] { return cm_fake.job_count() == 3; }, 20000)) << logText();
    s.reset();

    ASSERT_EQ(0, protocol_reset(cluster.host(), 0)) << logText();
    std::unique_ptr<MzStream> again = link("east");
    ASSERT_TRUE(again) << logText();
    Answers a = send_job(*again, make_job(63));
    EXPECT_EQ(1, a.a1) << logText();
    EXPECT_EQ(0, a.a3) << logText();
    again.reset();
}

// A job taken out of the trees between its insertion and its look-up (the
// test schedd's seam does it) is answered 4 with its text, and nothing of
// it stays: not in the trees (it can come again), not in the spool, and
// nothing of the job this schedd stored under the key the peer's copy
// carried is touched.
TEST_F(RemoteJobIntakeTest, AJobGoneFromTheTreesBeforeItsLookUpIsAnsweredFourAndLeavesNothing) {
    start_schedd("", MIROZ_BINARY_DIR "/schedd/Miroz_schedd_seams",
                 {"MIROZ_TEST_LOSE_REMOTE_JOB=sender.east.41"});
    {
        std::unique_ptr<MzStream> s = link("east");
        ASSERT_TRUE(s) << logText();
        EXPECT_EQ(0, send_job(*s, make_job(40)).a3) << logText();
    }
    ASSERT_TRUE(mztest::wait_for([&] { return cm_fake.job_count() == 1; }, 20000)) << logText();
    const std::vector<std::string> stored = job_files();
    ASSERT_FALSE(stored.empty());
    // The key job 40 has here, from its files' names ("job000001.jcf").
    int key = std::stoi(stored[0].substr(3, 6));

    QdJob *lost = make_job(41);
    lost->queue_key = key;
    {
        std::unique_ptr<MzStream> s = link("east");
        ASSERT_TRUE(s) << logText();
        EXPECT_EQ(4, send_job(*s, lost).a1) << logText();
    }
    EXPECT_TRUE(
        logged("2539-843 The Schedd cannot find the recently arrived job sender.east.41 "
               "in the job tree. No further processing of the job will occur."))
        << logText();
    // The same job again waits for the first arrival's end, and is taken.
    QdJob *again = make_job(41);
    again->queue_key = key;
    {
        std::unique_ptr<MzStream> s = link("east");
        ASSERT_TRUE(s) << logText();
        EXPECT_EQ(0, send_job(*s, again).a3) << logText();
    }
    ASSERT_TRUE(mztest::wait_for([&] { return cm_fake.job_count() == 2; }, 20000)) << logText();
    // Job 40's files are all there.
    std::vector<std::string> now = job_files();
    for (const std::string &f : stored)
        EXPECT_TRUE(std::find(now.begin(), now.end(), f) != now.end()) << f << " is gone";
}

TEST_F(RemoteJobIntakeTest, WhatIsNoJobGetsNoAnswer) {
    start_schedd();
    std::unique_ptr<MzStream> s = link("east");
    ASSERT_TRUE(s);
    s->encode();
    int code = MZ_CMD_REMOTE_JOB, distributing = 0;
    string junk("not a job");
    Element *e = Element::allocate_string(junk);
    ASSERT_TRUE(s->route(code) && s->route(distributing) && Element::route_encode(*s, e) &&
                s->endofrecord(TRUE));
    Element::discard(e);
    EXPECT_TRUE(logged("Cannot receive job from outbound Schedd")) << logText();
    s->decode();
    int a1 = -99;
    EXPECT_FALSE(s->skiprecord() && s->route(a1));
    EXPECT_EQ(0u, cm_fake.job_count());
    s.reset();
}

}  // namespace
