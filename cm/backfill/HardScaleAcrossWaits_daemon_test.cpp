// The main cluster's cycle keeps its machines and queues ("serverpath",
// "Update Queues") across its scale-across waits, which give up the
// process-wide control. A report that comes meanwhile and takes one of
// them runs with the control: the running main (east) with its local
// (west) up, a scale-across step distributed and never arriving at west
// (so that each cycle waits for it up to the time-out), and the step's
// schedd's shut-down notice arriving during that wait. (With a schedd's
// notice that waited for the queues with the control, the cycle never got
// its control back once its wait was over.) The wait ends at its
// timer, the cycle ends, and the notice is served after it: the
// negotiator does not stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "coremz/api/MzClusterAuth.h"
#include "coremz/model/ClusterInfo.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/MzError.h"
#include "coremz/wire/MzStream.h"
#include "testing/ContactAnswerer.h"
#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"

namespace {

namespace fs = std::filesystem;

const char *const names[] = {"east", "west"};
constexpr int kTimeout = 8;  // SCALE_ACROSS_TIMEOUT

// A schedd's shut-down notice (24): nothing but the end of the record.
class ShutdownNoticeOut : public OutboundTransAction {
  public:
    explicit ShutdownNoticeOut(std::atomic<int> *done)
        : OutboundTransAction(MZ_CMD_SCHEDD_SHUTDOWN, MZ_SOCKET_STREAM), _done(done) {}
    void do_command() override { _result = _stream->endofrecord(1); }
    int reInit(int count) override { return count < 20 ? 1 : 0; }
    void dequeued() override {
        *_done = 1;
        OutboundTransAction::dequeued();
    }

  private:
    std::atomic<int> *_done;
};

class ScaleAcrossWaitsTest : public ::testing::Test {
  protected:
    struct Site {
        std::unique_ptr<mztest::TestCluster> cluster;
        std::unique_ptr<mztest::FakeScheddPort> schedd;
        // The cluster's inbound schedd as far as the negotiators' first
        // contact goes (the stand-in above answers no contact order).
        std::unique_ptr<mztest::ContactAnswerer> inbound;
        int secure_port = 0;
        mztest::Child *negotiator = nullptr;
        std::string log_file() const { return cluster->dir() + "/log/CMLog"; }
        std::string log() const { return mztest::read_file(log_file()); }
        std::string security() const { return cluster->dir() + "/security"; }
    };

    void SetUp() override {
        for (int i = 0; i < 2; i++) {
            sites[i].cluster = std::make_unique<mztest::TestCluster>();
            sites[i].secure_port = mztest::free_loopback_port();
            MzError *err = nullptr;
            ASSERT_EQ(0, mz_cluster_auth_in(sites[i].security(), names[i], &err));
            delete err;
        }
        ASSERT_TRUE(sites[0].cluster->start_munge());
        MzIdentity::setSocket(sites[0].cluster->munge_socket().c_str());
        for (int i = 0; i < 2; i++)
            fs::copy_file(sites[1 - i].security() + "/cluster_key.pub",
                          sites[i].security() + "/authorized_keys/" + names[1 - i] + ".pub");
        for (int i = 0; i < 2; i++) {
            // The schedds take the distribution (173 answered 0).
            sites[i].schedd =
                std::make_unique<mztest::FakeScheddPort>(sites[i].cluster->port("SCHEDD_PORT"), 0);
            ASSERT_TRUE(sites[i].schedd->ok());
            known.push_back(
                std::make_unique<mztest::KnownCluster>(names[i], sites[i].cluster->host()));
            sites[i].inbound = std::make_unique<mztest::ContactAnswerer>();
            ASSERT_TRUE(sites[i].inbound->start(sites[i].security(), names[i],
                                                sites[i].cluster->host(), sites[i].secure_port));
        }
        for (int i = 0; i < 2; i++) write_config(i);
    }
    void TearDown() override { MzIdentity::setSocket(nullptr); }

    void write_config(int i) {
        std::string admin = "  class = small(1)\ndefault: type = class\nsmall: type = class\n";
        for (int j = 0; j < 2; j++) {
            const mztest::TestCluster &c = *sites[j].cluster;
            admin += std::string(names[j]) + ": type = cluster\n";
            if (i == j) admin += "\tlocal = true\n";
            admin += "\tcentral_managers = " + c.host() + "\n";
            admin += "\tnegotiator_port = " + std::to_string(c.port("NEGOTIATOR_PORT")) + "\n";
            admin += "\tsecure_negotiator_port = " + std::to_string(sites[j].secure_port) + "\n";
            // The inbound schedd answers the negotiators' contact orders,
            // which alone make a cluster's contact known.
            admin += "\tinbound_hosts = " + c.host() + "\n";
            admin += "\tsecure_schedd_port = " + std::to_string(sites[j].inbound->port()) + "\n";
            admin += j == 0 ? "\tmain_scale_across_cluster = true\n"
                            : "\tallow_scale_across_jobs = true\n";
        }
        sites[i].cluster->write_config(
            "SCHEDULER_TYPE = BACKFILL\nNEGOTIATOR_DEBUG = D_NEGOTIATE D_FULLDEBUG D_MUSTER\n"
            "LOCAL_CM_POLLING_INTERVAL = 1\nMin_CM_cycle_delay = 1\nMax_CM_cycle_delay = 3\n"
            "SCALE_ACROSS_TIMEOUT = " +
                std::to_string(kTimeout) + "\nMUNGE_SOCKET = " + sites[0].cluster->munge_socket() +
                "\n",
            admin);
    }

    bool start(int i) {
        Site &s = sites[i];
        s.negotiator = s.cluster->start(MIROZ_BINARY_DIR "/cm/Miroz_negotiator", {"-f"});
        return s.negotiator != nullptr &&
               s.cluster->wait_for_log(s.log_file(), "serves other clusters on port", 30000);
    }
    bool says(int i, const std::string &text, int timeout_ms = 60000) {
        return sites[i].cluster->wait_for_log(sites[i].log_file(), text, timeout_ms);
    }
    int count(int i, const std::string &text) { return mztest::count_of(sites[i].log(), text); }
    bool idle_startd(int i) {
        MzMachine *m = new MzMachine(string(sites[i].cluster->host().c_str()));
        m->get_ref("test");
        m->set_cpus(2);
        m->set_startd_state(string("Idle"));
        m->set_startd_configtime(1000);
        int answer = mztest::report_machine(sites[i].cluster->port("NEGOTIATOR_UPDATE_PORT"), m);
        m->rel_ref("test");
        return answer == 1 && says(i, "Marking startd available in machine object for " +
                                          sites[i].cluster->host());
    }
    std::string logs() const {
        return std::string("east:\n") + sites[0].log() + "\nwest:\n" + sites[1].log() + "\n";
    }

    // A scale-across job of bob's from east's schedd: one step of one node
    // and one task in class small.
    Job *scale_across_job(int number) const {
        Job *j = new Job;
        j->schedd_host = sites[0].cluster->host().c_str();
        j->number = number;
        j->queue_date = time(nullptr);
        Credential *cred = new Credential;
        cred->user_name = "bob";
        j->setCredential(cred);
        ClusterInfo *info = new ClusterInfo;
        info->submitting_cluster = "east";
        info->scheduling_cluster = "east";
        j->setClusterInfo(info);
        JobStep *st = new JobStep;
        st->number = 0;
        st->vars.step_class = "small";
        st->vars.flags |= StepVars::FLAG_SCALE_ACROSS;
        st->vars.wall_clock_limit._hard = 3600;
        Node *node = new Node;
        node->min_instances = node->max_instances = 1;
        Task *t = new Task;
        t->num_tasks = 1;
        node->addTask(t);
        st->addNode(node);
        j->addStep(st);
        j->get_ref("test");
        return j;
    }
    int send_job(Job *job) {
        std::atomic<int> answer{INT_MIN}, done{0};
        MachineQueue *q = new MachineQueue("localhost", sites[0].cluster->port("NEGOTIATOR_PORT"),
                                           MZ_SOCKET_STREAM);
        q->setRetryDelay(100);
        q->enQueue(new mztest::JobNewOut(std::vector<Job *>{job}, &answer, &done), nullptr);
        mztest::wait_for([&] { return done.load() != 0; }, 5000);
        q->rel_ref("test");
        return answer.load();
    }
    bool send_shutdown_notice() {
        std::atomic<int> done{0};
        MachineQueue *q = new MachineQueue("localhost", sites[0].cluster->port("NEGOTIATOR_PORT"),
                                           MZ_SOCKET_STREAM);
        q->setRetryDelay(100);
        q->enQueue(new ShutdownNoticeOut(&done), nullptr);
        bool sent = mztest::wait_for([&] { return done.load() != 0; }, 10000);
        q->rel_ref("test");
        return sent;
    }

    // The clusters the contact answerers check their askers against.
    std::vector<std::unique_ptr<mztest::KnownCluster>> known;
    Site sites[2];
};

TEST_F(ScaleAcrossWaitsTest, AScheddShutDownDuringTheDistributionWaitLeavesTheCyclesGoingOn) {
    ASSERT_TRUE(start(1) && start(0) && says(0, "Cluster west is marked UP") && idle_startd(0))
        << logs();
    const std::string id = sites[0].cluster->host() + ".1.0";
    const std::string waiting = "SA: wait(), waiting for a post() to " + id;
    const std::string timed_out = "SA: Distribute: step " + id + " timeout waiting for StepArrived";
    ASSERT_EQ(1, send_job(scale_across_job(1))) << logs();
    // The job never arrives at west: the cycle waits for it up to the
    // time-out. During the wait the step's schedd says it shuts down.
    ASSERT_TRUE(says(0, waiting)) << logs();
    ASSERT_EQ(0, count(0, timed_out)) << logs();
    ASSERT_TRUE(send_shutdown_notice()) << logs();
    ASSERT_TRUE(says(0, "@@@ ScheddShutdown machine ")) << logs();
    // The wait ends at its timer, its cycle ends, and another one starts.
    ASSERT_TRUE(says(0, timed_out, 3 * kTimeout * 1000)) << logs();
    const int cycles = count(0, "Cycle ");
    EXPECT_TRUE(mztest::wait_for([&] { return count(0, "Cycle ") > cycles + 1; }, 60000)) << logs();
}

}  // namespace
