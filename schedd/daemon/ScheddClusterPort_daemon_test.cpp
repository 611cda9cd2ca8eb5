// The schedd's port for other clusters against the schedd program on
// loopback: this process plays the central managers of the peer clusters
// east (whose central manager is this host) and west (whose schedd, but
// not whose central manager, is this host), each with key material of its
// own. The schedd is a gateway of its cluster home and holds one job
// spread over east and west and one ordinary job.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <climits>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "coremz/api/MzClusterAuth.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/model/Step.h"
#include "coremz/model/StepVars.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/ClusterLink.h"
#include "coremz/net/ClusterLinkContact.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/runtime/MzError.h"
#include "coremz/spool/JobQueue.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/Vector.h"
#include "schedd/records/QdClusterAttribute.h"
#include "schedd/records/QdStep.h"
#include "schedd/testing/RemoteJobFixture.h"
#include "testing/FakeCentralManager.h"
#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"

namespace {

namespace fs = std::filesystem;

const char *const schedd_program = MIROZ_BINARY_DIR "/schedd/Miroz_schedd";

// A step as the peer reads it, keeping the run clusters a resend names.
class ReadStep : public QdStep {
  public:
    static Step *make() { return new ReadStep; }
    int decode(MZ_Specification specno, MzStream &s) override {
        if (specno != MZ_StepScaleAcrossClusters) return QdStep::decode(specno, s);
        Vector<string> names(0, 5);
        if (!names.route(s)) return 0;
        for (int i = 0; i < names.size(); i++) run_clusters.push_back(names[i].data());
        return 1;
    }
    std::vector<std::string> run_clusters;
};

class ScheddClusterPortTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_alloc = Step::_allocFcn;
        Step::_allocFcn = &QdStep::createQdStep;
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        cm_fake.registerOn(cm_table);
        cm = std::make_unique<Listener>(&cm_table, &cm_fake);
        cm->setConnectionTimeout(5000);
        cm_info = std::make_unique<InetListenInfo>(cluster.port("NEGOTIATOR_PORT"));
        ASSERT_EQ(0, cm->startStream(cm_info.get(), 1));
        secure_port = mztest::free_loopback_port();
        for (const std::string &n : {std::string("home"), std::string("east"), std::string("west"),
                                     std::string("rogue")}) {
            MzError *err = nullptr;
            ASSERT_EQ(0, mz_cluster_auth_in(keys(n), n, &err)) << n;
            delete err;
        }
        // home knows east and west; each peer knows home.
        for (const char *peer : {"east", "west"}) {
            fs::copy_file(keys(peer) + "/cluster_key.pub",
                          keys("home") + "/authorized_keys/" + peer + ".pub");
            fs::copy_file(keys("home") + "/cluster_key.pub",
                          keys(peer) + "/authorized_keys/home.pub");
        }
        fs::copy_file(keys("home") + "/cluster_key.pub",
                      keys("rogue") + "/authorized_keys/home.pub");
    }
    void TearDown() override {
        stop();
        if (HasFailure()) std::cerr << "ScheddLog:\n" << logText() << std::endl;
        cm.reset();
        for (Job *j : jobs) j->rel_ref("test");
        MzConfig::setCurrent(nullptr);
        MzIdentity::setSocket(nullptr);
        unsetenv("MIROZ_CONFIG");
        Step::_allocFcn = saved_alloc;
    }

    // home's key material is the schedd's (MIROZ_BASE/security).
    std::string keys(const std::string &name) const {
        return name == "home" ? cluster.dir() + "/security" : cluster.dir() + "/keys_" + name;
    }

    // extra_admin: more cluster stanzas for the administration file.
    void start_schedd(const std::string &wait_for = "serves other clusters on port",
                      const std::string &extra_admin = "") {
        std::string host = cluster.host();
        std::string admin =
            "home: type = cluster\n\tlocal = true\n\tcentral_managers = cm.home\n"
            "\tsecure_negotiator_port = 9620\n\tinbound_hosts = " +
            host + "\n\tsecure_schedd_port = " + std::to_string(secure_port) +
            "\n"
            "east: type = cluster\n\tcentral_managers = " +
            host +
            "\n\tallow_scale_across_jobs = true\n"
            "west: type = cluster\n\tcentral_managers = 192.0.2.1\n"
            "\tinbound_hosts = " +
            host + "\n\tallow_scale_across_jobs = true\n" + extra_admin;
        cluster.write_config(
            "SCHEDD_DEBUG = D_SCHEDD D_FULLDEBUG D_MUSTER\nSCHEDD_INTERVAL = 300\n"
            "MIROZ_ADMIN = root\n",
            admin);
        ASSERT_EQ(0, config.config(cluster.config_file().c_str(), 0));
        MzConfig::setCurrent(&config);
        setenv("MIROZ_CONFIG", cluster.config_file().c_str(), 1);
        store_jobs();
        schedd = cluster.start(schedd_program, {"-f"});
        ASSERT_NE(nullptr, schedd);
        ASSERT_TRUE(cluster.wait_for_log(log(), "init_wakeup_timers:", 20000)) << logText();
        ASSERT_TRUE(cluster.wait_for_log(log(), wait_for, 20000)) << logText();
    }

    // Job 5 spread over east and west (each entry with its job map), job 6
    // an ordinary one.
    void store_jobs() {
        JobQueue q((cluster.dir() + "/spool/job_queue").c_str(), O_RDWR | O_CREAT, 0660, nullptr,
                   nullptr);
        for (int number : {5, 6}) {
            Job *j = static_cast<Job *>(Job::allocate());
            j->get_ref("test");
            jobs.push_back(j);
            j->schedd_host = cluster.host().c_str();
            j->number = number;
            j->queue_key = number;
            QdStep *s = static_cast<QdStep *>(Step::allocate());
            s->number = 0;
            s->state_code = Step::IDLE;
            j->addStep(s);
            if (number == 5) {
                s->editStepVars().flags |= StepVars::FLAG_SCALE_ACROSS;
                for (const char *name : {"east", "west"}) {
                    MzMCluster *c = MzMCluster::find_cluster(name);
                    ASSERT_NE(nullptr, c) << name;
                    s->addStepCluster(c);
                    c->rel_ref("test");
                    QdStep::ClusterCursor cur = nullptr;
                    s->stepCluster(string(name), cur);
                    std::string text = std::string(name) + "-map";
                    datum map{text.data(), int(text.size())};
                    s->clusterAttribute(cur)->setJobMap(&map);
                }
                spread_id = j->id().data();
            }
            ASSERT_EQ(0, q.store(*j, 1));
        }
    }

    // A link to the schedd's port for other clusters with the key material
    // of name, from this host; null when the handshake failed.
    std::unique_ptr<MzStream> link(const std::string &name) {
        return mztest_remote::open_link(keys(name), secure_port, "home", 10000);
    }

    // What a 181 answer holds.
    struct Resend {
        bool read = false;  // the closing items came
        std::vector<std::string> jobs;
        std::vector<std::vector<std::string>> run_clusters;
        std::vector<std::string> job_maps;  // "" for an empty slot
        std::vector<int> cred_slots;
        int count = -1;
    };
    // Asks for the jobs spread over cluster, on the link s.
    Resend ask_resend(MzStream &s, const std::string &cluster_name) {
        Resend r;
        s.encode();
        int code = MZ_CMD_REMOTE_SEND_ALL_JOBS;
        string name(cluster_name.c_str());
        if (!(s.route(code) && s.route(name) && s.endofrecord(TRUE))) return r;
        s.decode();
        if (!s.skiprecord()) return r;
        Step *(*was)() = Step::_allocFcn;
        Step::_allocFcn = &ReadStep::make;
        for (;;) {
            Element *e = nullptr;
            if (!Element::route_decode(s, e, &mztest::FakeCentralManager::any_element) || !e) break;
            Job *j = dynamic_cast<Job *>(e);
            if (j == nullptr) {
                // The closing items: the type 29 and the count.
                int n = -1;
                e->to_int(n);
                Element::discard(e);
                r.count = n;
                r.read = true;
                break;
            }
            r.jobs.push_back(j->id().data());
            UiLink<Step> *cur = nullptr;
            auto *st = dynamic_cast<ReadStep *>(j->getFirstStep(cur));
            r.run_clusters.push_back(st ? st->run_clusters : std::vector<std::string>{});
            Element::discard(e);
            int field = -1;
            std::string map;
            if (!s.route(field)) break;
            if (field == MZ_ClusterAttributeJobMap) {
                datum d{nullptr, 0};
                if (!s.route(d)) break;
                map.assign(d.dptr, size_t(d.dsize));
                free(d.dptr);
            }
            r.job_maps.push_back(map);
            if (!s.route(field)) break;
            r.cred_slots.push_back(field);
        }
        Step::_allocFcn = was;
        return r;
    }

    bool logged(const std::string &text, int ms = 10000) {
        return cluster.wait_for_log(log(), text, ms);
    }
    std::string log() const { return cluster.dir() + "/log/ScheddLog"; }
    std::string logText() const { return mztest::read_file(log()); }
    void stop() {
        if (!schedd || !schedd->running()) return;
        kill(schedd->pid(), SIGTERM);
        EXPECT_TRUE(schedd->wait_exit(20000)) << logText();
    }

    mztest::TestCluster cluster;
    MzConfig config;
    mztest::FakeCentralManager cm_fake;
    CommandTable cm_table;
    std::unique_ptr<Listener> cm;
    std::unique_ptr<InetListenInfo> cm_info;
    int secure_port = -1;
    mztest::Child *schedd = nullptr;
    std::vector<Job *> jobs;
    std::string spread_id;
    Step *(*saved_alloc)() = nullptr;
};

TEST_F(ScheddClusterPortTest, APeersCentralManagerGetsTheJobsSpreadOverItsClusterWithTheirMaps) {
    start_schedd();
    std::unique_ptr<MzStream> s = link("east");
    ASSERT_TRUE(s) << logText();
    Resend r = ask_resend(*s, "east");
    ASSERT_TRUE(r.read) << logText();
    ASSERT_EQ(std::vector<std::string>{spread_id}, r.jobs);  // not the ordinary job
    EXPECT_EQ(1, r.count);
    EXPECT_EQ((std::vector<std::string>{"east", "west"}), r.run_clusters[0]);
    EXPECT_EQ(std::vector<std::string>{"east-map"}, r.job_maps);
    EXPECT_EQ(std::vector<int>{0}, r.cred_slots);  // no credential map
    EXPECT_TRUE(logged("Routing job " + spread_id + " to cluster east.")) << logText();

    // east asks for another cluster's jobs: nothing is sent.
    Resend other = ask_resend(*s, "west");
    EXPECT_FALSE(other.read);
    EXPECT_TRUE(other.jobs.empty());
    EXPECT_TRUE(
        logged("The central manager of cluster east asked for the jobs of cluster west; "
               "nothing is sent."))
        << logText();
}

TEST_F(ScheddClusterPortTest, OnlyAPeersCentralManagerIsServedAndOnlyWithItsOwnClustersJobs) {
    start_schedd();
    // west's key, from one of west's hosts, but not its central manager.
    {
        std::unique_ptr<MzStream> s = link("west");
        ASSERT_TRUE(s) << logText();
        Resend r = ask_resend(*s, "west");
        EXPECT_FALSE(r.read);
        EXPECT_TRUE(r.jobs.empty());
        EXPECT_TRUE(logged("west is not the central manager of a configured peer cluster"))
            << logText();
    }
    // A key home does not know: the schedd ends the handshake (the client
    // may have finished its side already) and nothing is answered.
    if (std::unique_ptr<MzStream> s = link("rogue")) {
        EXPECT_FALSE(ask_resend(*s, "east").read);
    }
    EXPECT_TRUE(logged("the peer's key is not an authorised key")) << logText();
    // On the schedd's ordinary port, a daemon's MUNGE credential from
    // east's central-manager host speaks for east (the clusters of a
    // scale-across set share one MUNGE key): east's jobs, and only those.
    std::unique_ptr<MzStream> plain = mztest::open_session(cluster.port("SCHEDD_PORT"), "", 10000);
    ASSERT_TRUE(plain);
    Resend r = ask_resend(*plain, "east");
    ASSERT_TRUE(r.read) << logText();
    EXPECT_EQ(std::vector<std::string>{spread_id}, r.jobs);
    EXPECT_EQ(std::vector<std::string>{"east-map"}, r.job_maps);
    std::unique_ptr<MzStream> again = mztest::open_session(cluster.port("SCHEDD_PORT"), "", 10000);
    ASSERT_TRUE(again);
    EXPECT_FALSE(ask_resend(*again, "west").read);
    EXPECT_TRUE(logged("asked for the jobs of cluster west; nothing is sent.")) << logText();
}

// A host can be the central manager of two peer clusters. A daemon's
// credential from it asking for north's jobs holds north's queue, not the
// first configured cluster of that host (east), and the enable that
// follows ends that hold; east's queue is left alone throughout, also when
// a request for jobs not its own is refused.
TEST_F(ScheddClusterPortTest, AResendHoldsAndTheEnableEndsTheQueueOfTheClusterItNamed) {
    start_schedd("serves other clusters on port",
                 "north: type = cluster\n\tcentral_managers = " + cluster.host() +
                     "\n\tallow_scale_across_jobs = true\n");
    auto plain = [&] { return mztest::open_session(cluster.port("SCHEDD_PORT"), "", 10000); };
    std::unique_ptr<MzStream> refused = plain();
    ASSERT_TRUE(refused);
    EXPECT_FALSE(ask_resend(*refused, "west").read);
    ASSERT_TRUE(logged("asked for the jobs of cluster west; nothing is sent.")) << logText();

    std::unique_ptr<MzStream> s = plain();
    ASSERT_TRUE(s);
    Resend r = ask_resend(*s, "north");
    ASSERT_TRUE(r.read) << logText();
    EXPECT_TRUE(r.jobs.empty());  // the spread job is not north's
    EXPECT_TRUE(logged("The queue toward cluster north is held until it is enabled again."))
        << logText();

    std::unique_ptr<MzStream> e = plain();
    ASSERT_TRUE(e);
    e->encode();
    int code = MZ_CMD_REMOTE_ENABLE_NEGOTIATOR_QUEUE;
    ASSERT_TRUE(e->route(code) && e->endofrecord(TRUE));
    e->decode();
    int ack = 0;
    ASSERT_TRUE(e->skiprecord() && e->route(ack)) << logText();
    EXPECT_EQ(1, ack);
    EXPECT_TRUE(logged("The queue toward cluster north is enabled.")) << logText();
    const std::string text = logText();
    EXPECT_EQ(std::string::npos, text.find("The queue toward cluster east is held")) << text;
    EXPECT_EQ(std::string::npos, text.find("The queue toward cluster east is enabled")) << text;
}

// A first contact (104): what the asker says of itself, and the answer
// (0: none came).
struct ContactAnswer {
    bool answered = false;
    ClusterContact said;
};
ContactAnswer contact(MzStream &s, const std::string &cluster, const std::string &cm) {
    ContactAnswer a;
    s.encode();
    int code = MZ_CMD_REMOTE_CM_CONTACT;
    ClusterContact me;
    me.cluster = cluster.c_str();
    me.central_manager = cm.c_str();
    me.port = 9720;
    if (!(s.route(code) && me.route(s) && s.endofrecord(TRUE))) return a;
    s.decode();
    a.answered = s.skiprecord() && a.said.route(s);
    return a;
}

TEST_F(ScheddClusterPortTest, AFirstContactIsAnsweredWithThisClustersCentralManager) {
    start_schedd();
    std::string host = cluster.host();
    const struct {
        const char *what;
        const char *keys, *cluster, *cm;
        bool answered;
        const char *line;
    } cases[] = {
        {"east, from its central manager", "east", "east", host.c_str(), true,
         "Contact order from cluster east"},
        {"east speaking for west", "east", "west", host.c_str(), false,
         "names cluster \"west\", but the link proved cluster east"},
        {"east naming a central manager it does not have", "east", "east", "cm.elsewhere", false,
         "is not one of the configured central managers of cluster east"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<MzStream> s = link(c.keys);
        ASSERT_TRUE(s);
        ContactAnswer a = contact(*s, c.cluster, c.cm);
        EXPECT_EQ(c.answered, a.answered);
        if (c.answered) {
            EXPECT_STREQ("home", a.said.cluster.data());
            EXPECT_STREQ("cm.home", a.said.central_manager.data());
            EXPECT_EQ(9620, a.said.port);
        }
        EXPECT_TRUE(logged(c.line)) << logText();
    }
}

TEST_F(ScheddClusterPortTest, UnusableKeyMaterialTurnsMultiClusterProcessingOff) {
    // A private key others may read.
    chmod((keys("home") + "/cluster_key.pem").c_str(), 0644);
    start_schedd("Unable to initialize the SSL security environment");
    EXPECT_TRUE(logged("may be read by others")) << logText();
    EXPECT_TRUE(mztest::wait_for([&] { return !fs::is_empty(cluster.dir() + "/mail"); }, 20000));
    EXPECT_EQ(std::string::npos, logText().find("serves other clusters on port"));
    std::unique_ptr<MzStream> s = link("east");
    EXPECT_FALSE(s && ask_resend(*s, "east").read);
}

}  // namespace
