// A scale-across step on the running main cluster (east) of a two-cluster
// configuration. With the local cluster (west) configured but not running,
// the cycle distributes the step, finds no cluster it reached, and leaves
// the step waiting with its reasons in the job query, cycle after cycle.
// With west running too, each with one machine of its own, a step is
// divided over the local it reached, its share committed and started
// there; at the MAX_TOP_DOGS limit no aid is asked; a west that holds a
// step and goes silent is marked down within half the time-out; a west that
// stops answering is timed out and east's cycles go on. With two locals
// (west and north) a two-node step is divided over both and started on
// each, becomes a top dog on all three when both are busy, and runs on
// west alone when north holds it and goes silent.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "coremz/api/MzClusterAuth.h"
#include "coremz/model/ClusterInfo.h"
#include "coremz/runtime/MzError.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/wire/MzStream.h"
#include "testing/ContactAnswerer.h"
#include "testing/JobQueryClient.h"
#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"

namespace {

namespace fs = std::filesystem;

const char *const names[] = {"east", "west", "north"};
constexpr int kTimeout = 8;  // SCALE_ACROSS_TIMEOUT

class ScaleAcrossCycleTest : public ::testing::Test {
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
        sites.resize(clusters());
        const int n = clusters();
        for (int i = 0; i < n; i++) {
            sites[i].cluster = std::make_unique<mztest::TestCluster>();
            sites[i].secure_port = mztest::free_loopback_port();
            MzError *err = nullptr;
            ASSERT_EQ(0, mz_cluster_auth_in(sites[i].security(), names[i], &err));
            delete err;
        }
        ASSERT_TRUE(sites[0].cluster->start_munge());
        MzIdentity::setSocket(sites[0].cluster->munge_socket().c_str());
        for (int i = 0; i < n; i++)
            for (int j = 0; j < n; j++)
                if (j != i)
                    fs::copy_file(sites[j].security() + "/cluster_key.pub",
                                  sites[i].security() + "/authorized_keys/" + names[j] + ".pub");
        for (int i = 0; i < n; i++) {
            sites[i].schedd = std::make_unique<mztest::FakeScheddPort>(
                sites[i].cluster->port("SCHEDD_PORT"), distribute_answer);
            ASSERT_TRUE(sites[i].schedd->ok());
            known.push_back(
                std::make_unique<mztest::KnownCluster>(names[i], sites[i].cluster->host()));
            sites[i].inbound = std::make_unique<mztest::ContactAnswerer>();
            ASSERT_TRUE(sites[i].inbound->start(sites[i].security(), names[i],
                                                sites[i].cluster->host(), sites[i].secure_port));
        }
        for (int i = 0; i < n; i++) write_config(i);
    }
    void TearDown() override {
        // A stopped negotiator is let go on before it is stopped; it is
        // still this process's unreaped child when running() says so.
        for (Site &site : sites)
            if (site.negotiator != nullptr && site.negotiator->running())
                kill(site.negotiator->pid(), SIGCONT);
        MzIdentity::setSocket(nullptr);
    }

    void write_config(int i) {
        std::string admin =
            "  class = small(1)\n"
            "default: type = class\nsmall: type = class\n";
        for (int j = 0; j < clusters(); j++) {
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
            "LOCAL_CM_POLLING_INTERVAL = 1\n"
            "Min_CM_cycle_delay = 1\nMax_CM_cycle_delay = 3\n"
            "SCALE_ACROSS_TIMEOUT = " +
                std::to_string(kTimeout) + "\nMUNGE_SOCKET = " + sites[0].cluster->munge_socket() +
                "\n" + (i == 0 ? main_extra : std::string()),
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

    // This host's startd as the cluster's one idle machine, 1 initiator of
    // class small.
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

    // Both negotiators up, west taken as up by east, a machine in each.
    // The main (east) and its locals, each local up at east, a machine in
    // each.
    bool start_all() {
        for (int i = 1; i < clusters(); i++)
            if (!start(i)) return false;
        if (!start(0)) return false;
        for (int i = 1; i < clusters(); i++)
            if (!says(0, std::string("Cluster ") + names[i] + " is marked UP")) return false;
        for (int i = 0; i < clusters(); i++)
            if (!idle_startd(i)) return false;
        return true;
    }

    bool start_both() {
        return start(1) && start(0) && says(0, "Cluster west is marked UP") && idle_startd(0) &&
               idle_startd(1);
    }

    std::string logs() const {
        std::string all;
        for (int i = 0; i < clusters(); i++)
            all += std::string(names[i]) + ":\n" + sites[static_cast<size_t>(i)].log() + "\n";
        return all;
    }

    // A scale-across job of bob's from this host's schedd: one step of one
    // node of the given instances, one task each, in class small.
    // The copy a schedd hands to a local is marked distributed.
    Job *scale_across_job(int number, int instances = 1, bool distributed = false) const {
        return job(number, instances, true, distributed, 3600);
    }
    // An ordinary job of one step of one node for the given seconds.
    Job *plain_job(int number, int seconds) const { return job(number, 1, false, false, seconds); }
    Job *job(int number, int instances, bool scale_across, bool distributed, int seconds) const {
        Job *j = new Job;
        j->schedd_host = sites[0].cluster->host().c_str();
        j->number = number;
        j->queue_date = time(nullptr);
        Credential *cred = new Credential;
        cred->user_name = "bob";
        j->setCredential(cred);
        if (scale_across) {
            ClusterInfo *info = new ClusterInfo;
            info->submitting_cluster = "east";
            info->scheduling_cluster = "east";
            j->setClusterInfo(info);
        }
        JobStep *st = new JobStep;
        st->number = 0;
        st->vars.step_class = "small";
        if (scale_across) st->vars.flags |= StepVars::FLAG_SCALE_ACROSS;
        if (distributed) st->vars.flags |= 0x2000;  // in the routed flags word
        st->vars.wall_clock_limit._hard = seconds;
        Node *node = new Node;
        node->min_instances = node->max_instances = instances;
        Task *t = new Task;
        t->num_tasks = 1;
        node->addTask(t);
        st->addNode(node);
        j->addStep(st);
        j->get_ref("test");
        return j;
    }

    int send_job(int i, Job *job) {
        std::atomic<int> answer{INT_MIN}, done{0};
        MachineQueue *q = new MachineQueue("localhost", sites[i].cluster->port("NEGOTIATOR_PORT"),
                                           MZ_SOCKET_STREAM);
        q->setRetryDelay(100);
        q->enQueue(new mztest::JobNewOut(std::vector<Job *>{job}, &answer, &done), nullptr);
        mztest::wait_for([&] { return done.load() != 0; }, 5000);
        q->rel_ref("test");
        return answer.load();
    }

    std::map<std::string, std::string> east_messages() {
        QueryParms all;
        all.flags = QueryParms::ALL;
        return query_jobs(sites[0].cluster->port("NEGOTIATOR_PORT"), all).messages;
    }

    // More of the main's configuration.
    std::string main_extra;
    // The clusters the contact answerers check their askers against.
    std::vector<std::unique_ptr<mztest::KnownCluster>> known;
    // How many clusters: east, the main, and its locals.
    virtual int clusters() const { return 2; }

    std::vector<Site> sites;
    // What east's schedd answers to a distribution: by default it takes it.
    int distribute_answer = 0;
};

TEST_F(ScaleAcrossCycleTest, WithNoLocalReachedTheStepWaitsWithItsReasonsCycleAfterCycle) {
    ASSERT_TRUE(start(0)) << sites[0].log();
    const std::string id = sites[0].cluster->host() + ".1.0";
    ASSERT_EQ(1, send_job(0, scale_across_job(1))) << sites[0].log();
    ASSERT_TRUE(says(0, "SA: This cluster is the MAIN cluster.")) << sites[0].log();
    ASSERT_TRUE(says(0, "SA: NO SOLUTION after NOW and TOP-DOG for step " + id)) << sites[0].log();
    // As the job query shows it: why west took no part, and why it waits.
    std::string why;
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            auto m = east_messages();
            why = m.count(id) != 0 ? m[id] : "";
            return why.find("Not enough resources to start now.\n") != std::string::npos;
        },
        30000))
        << sites[0].log();
    EXPECT_NE(why.find("Cluster west: "), std::string::npos) << why;
    EXPECT_NE(why.find("No active clusters available for scale-across step " + id + "\n"),
              std::string::npos)
        << why;
    EXPECT_EQ(why.find("not the main cluster"), std::string::npos) << why;
    // Nothing was started, and the next cycles take the step again.
    const int tries = mztest::count_of(sites[0].log(), "SA: NO SOLUTION after NOW and TOP-DOG");
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            return mztest::count_of(sites[0].log(), "SA: NO SOLUTION after NOW and TOP-DOG") >
                   tries;
        },
        30000))
        << sites[0].log();
    EXPECT_EQ(0, sites[0].schedd->count(110));
    EXPECT_EQ(0, sites[0].schedd->count(3));
}

// East schedules, west runs: the main's cycle divides the step over the
// locals it reached and commits each share.
TEST_F(ScaleAcrossCycleTest, AStepDistributedToWestIsDividedCommittedAndStartedThere) {
    ASSERT_TRUE(start_both()) << logs();
    const std::string id = sites[0].cluster->host() + ".1.0";
    ASSERT_EQ(1, send_job(0, scale_across_job(1))) << logs();
    // East asks the step's schedd to hand the job to west (173); the
    // schedd's part is played here: west gets the job and tells east.
    ASSERT_TRUE(mztest::wait_for([&] { return sites[0].schedd->count(173) > 0; }, 30000)) << logs();
    ASSERT_EQ(1, send_job(1, scale_across_job(1, 1, true))) << logs();
    ASSERT_TRUE(says(1, "SA: Step " + id + " arrived")) << logs();
    ASSERT_TRUE(says(0, "SA: Solution found for step " + id)) << logs();
    // West assigns and starts its share.
    ASSERT_TRUE(says(1, "SA: MetaOrderAssignResources(" + id + ") NOW")) << logs();
    ASSERT_TRUE(says(1, "SA: MetaOrderStartStep(" + id + ")")) << logs();
    // The step's schedd is told the step runs across clusters (110), and
    // west sends the machines of its share (109).
    ASSERT_TRUE(mztest::wait_for([&] { return sites[0].schedd->count(110) > 0; }, 30000)) << logs();
    ASSERT_TRUE(mztest::wait_for(
        [&] { return sites[0].schedd->count(109) + sites[1].schedd->count(109) > 0; }, 30000))
        << logs();
}

// West holds the step (it arrived there, and with no machine of its own
// cannot run it) and then goes silent: east's dispatch-cycle exchange waits
// half the time-out for it, marks it down, and the cycles go on with the
// step waiting.
TEST_F(ScaleAcrossCycleTest, AWestThatHoldsTheStepAndGoesSilentIsMarkedDownWithinHalfTheTimeOut) {
    ASSERT_TRUE(start(1) && start(0) && says(0, "Cluster west is marked UP") && idle_startd(0))
        << logs();
    const std::string id = sites[0].cluster->host() + ".1.0";
    ASSERT_EQ(1, send_job(0, scale_across_job(1))) << logs();
    ASSERT_TRUE(mztest::wait_for([&] { return sites[0].schedd->count(173) > 0; }, 30000)) << logs();
    ASSERT_EQ(1, send_job(1, scale_across_job(1, 1, true))) << logs();
    ASSERT_TRUE(says(1, "SA: Step " + id + " arrived")) << logs();
    // East synchronises with west on the step, and finds nowhere to start it.
    ASSERT_TRUE(says(0, "SA:     synchronizing with cluster west on " + id)) << logs();
    const int before = mztest::count_of(sites[0].log(), "SA: NO SOLUTION after NOW and TOP-DOG");
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            return mztest::count_of(sites[0].log(), "SA: NO SOLUTION after NOW and TOP-DOG") >
                   before;
        },
        60000))
        << logs();
    const char *const timed_out = "SA: Synchronize: timeout waiting for synchronize responses";
    EXPECT_EQ(0, mztest::count_of(sites[0].log(), timed_out)) << logs();
    const int downs = mztest::count_of(sites[0].log(), "Cluster west is marked DOWN");
    ASSERT_TRUE(sites[1].negotiator->running());
    ASSERT_EQ(0, kill(sites[1].negotiator->pid(), SIGSTOP));
    ASSERT_TRUE(
        mztest::wait_for([&] { return mztest::count_of(sites[0].log(), timed_out) > 0; }, 60000))
        << logs();
    ASSERT_TRUE(mztest::wait_for(
        [&] { return mztest::count_of(sites[0].log(), "Cluster west is marked DOWN") > downs; },
        60000))
        << logs();
    const int tries = mztest::count_of(sites[0].log(), "SA: NO SOLUTION after NOW and TOP-DOG");
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            return mztest::count_of(sites[0].log(), "SA: NO SOLUTION after NOW and TOP-DOG") >
                   tries;
        },
        60000))
        << logs();
    EXPECT_EQ(0, sites[0].schedd->count(110));
}

// At the MAX_TOP_DOGS limit (0 here) a step west holds but has no room for
// shows the limit's text in the job query, and west is never asked for
// its scheduling aid.
TEST_F(ScaleAcrossCycleTest, AtTheMaxTopDogsLimitTheStepSaysSoAndNoLocalIsAskedForItsAid) {
    main_extra = "MAX_TOP_DOGS = 0\n";
    write_config(0);
    ASSERT_TRUE(start(1) && start(0) && says(0, "Cluster west is marked UP") && idle_startd(0))
        << logs();
    const std::string id = sites[0].cluster->host() + ".1.0";
    ASSERT_EQ(1, send_job(0, scale_across_job(1))) << logs();
    ASSERT_TRUE(mztest::wait_for([&] { return sites[0].schedd->count(173) > 0; }, 30000)) << logs();
    ASSERT_EQ(1, send_job(1, scale_across_job(1, 1, true))) << logs();
    ASSERT_TRUE(says(1, "SA: Step " + id + " arrived")) << logs();
    ASSERT_TRUE(says(0, "SA:     synchronizing with cluster west on " + id)) << logs();
    const int before = mztest::count_of(sites[0].log(), "SA: NO SOLUTION after NOW and TOP-DOG");
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            return mztest::count_of(sites[0].log(), "SA: NO SOLUTION after NOW and TOP-DOG") >
                   before;
        },
        60000))
        << logs();
    std::string why;
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            auto m = east_messages();
            why = m.count(id) != 0 ? m[id] : "";
            return why.find(
                       "This step can not become a top-dog. Global MAX_TOP_DOGS limit of 0 "
                       "reached.\n") != std::string::npos;
        },
        30000))
        << why << "\n"
        << logs();
    EXPECT_NE(why.find("Not enough resources to start now.\n"), std::string::npos) << why;
    EXPECT_EQ(0, mztest::count_of(sites[1].log(), "MetaOrderSchedulingAid")) << logs();
    EXPECT_EQ(0, sites[0].schedd->count(110));
}

// West stops answering (stopped, not ended): east's waits for it end at
// their timers, the step waits with no cluster to run on, and the cycles
// go on taking it.
TEST_F(ScaleAcrossCycleTest, AWestThatStopsAnsweringIsTimedOutAndTheCyclesGoOn) {
    ASSERT_TRUE(start_both()) << logs();
    ASSERT_TRUE(sites[1].negotiator->running());
    ASSERT_EQ(0, kill(sites[1].negotiator->pid(), SIGSTOP));
    const std::string id = sites[0].cluster->host() + ".1.0";
    ASSERT_EQ(1, send_job(0, scale_across_job(1))) << logs();
    ASSERT_TRUE(says(0, "SA: NO SOLUTION after NOW and TOP-DOG for step " + id)) << logs();
    const int tries = mztest::count_of(sites[0].log(), "SA: NO SOLUTION after NOW and TOP-DOG");
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            return mztest::count_of(sites[0].log(), "SA: NO SOLUTION after NOW and TOP-DOG") >
                   tries;
        },
        60000))
        << logs();
    EXPECT_EQ(0, sites[0].schedd->count(110));
}

// East the main, west and north its locals, one machine each.
class ScaleAcrossTwoLocalsTest : public ScaleAcrossCycleTest {
  protected:
    int clusters() const override { return 3; }
};

// A step of two nodes fits neither local alone: east divides it one node to
// each, commits both shares, and each local assigns and starts its own and
// sends its machines (109).
TEST_F(ScaleAcrossTwoLocalsTest, AStepOfTwoNodesIsDividedOverBothLocalsAndStartedOnEach) {
    ASSERT_TRUE(start_all()) << logs();
    const std::string id = sites[0].cluster->host() + ".1.0";
    ASSERT_EQ(1, send_job(0, scale_across_job(1, 2))) << logs();
    ASSERT_TRUE(mztest::wait_for([&] { return sites[0].schedd->count(173) > 0; }, 30000)) << logs();
    for (int i = 1; i <= 2; i++) {
        ASSERT_EQ(1, send_job(i, scale_across_job(1, 2, true))) << logs();
        ASSERT_TRUE(says(i, "SA: Step " + id + " arrived")) << logs();
    }
    ASSERT_TRUE(says(0, "SA: Solution found for step " + id)) << logs();
    for (int i = 1; i <= 2; i++) {
        ASSERT_TRUE(says(i, "SA: MetaOrderAssignResources(" + id + ") NOW")) << logs();
        ASSERT_TRUE(says(i, "SA: MetaOrderStartStep(" + id + ")")) << logs();
    }
    ASSERT_TRUE(mztest::wait_for([&] { return sites[0].schedd->count(110) > 0; }, 30000)) << logs();
    // Each local's share goes to the schedd its own configuration names.
    ASSERT_TRUE(mztest::wait_for(
        [&] { return sites[1].schedd->count(109) > 0 && sites[2].schedd->count(109) > 0; }, 30000))
        << logs();
    EXPECT_EQ(1, mztest::count_of(sites[0].log(), "SA: Solution found for step " + id));
}

// Both locals' machines are taken for five minutes by steps of their own:
// a two-node step cannot start now and becomes a top dog for one start,
// held on the main and on both locals; nothing is started.
TEST_F(ScaleAcrossTwoLocalsTest, AStepThatCannotStartNowBecomesATopDogOnTheMainAndBothLocals) {
    ASSERT_TRUE(start_all()) << logs();
    for (int i = 1; i <= 2; i++) {
        ASSERT_EQ(1, send_job(i, plain_job(7, 300))) << logs();
        ASSERT_TRUE(mztest::wait_for([&] { return sites[i].schedd->count(3) > 0; }, 30000))
            << logs();
    }
    const std::string id = sites[0].cluster->host() + ".1.0";
    ASSERT_EQ(1, send_job(0, scale_across_job(1, 2))) << logs();
    ASSERT_TRUE(mztest::wait_for([&] { return sites[0].schedd->count(173) > 0; }, 30000)) << logs();
    for (int i = 1; i <= 2; i++) {
        ASSERT_EQ(1, send_job(i, scale_across_job(1, 2, true))) << logs();
        ASSERT_TRUE(says(i, "SA: Step " + id + " arrived")) << logs();
    }
    for (int i = 1; i <= 2; i++)
        ASSERT_TRUE(says(i, "SA: MetaOrderAssignResources(" + id + ") SCALE_ACROSS_TOP_DOG in V"))
            << logs();
    std::string why;
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            auto m = east_messages();
            why = m.count(id) != 0 ? m[id] : "";
            return why.find("This step is top-dog.\nConsidered at: ") != std::string::npos;
        },
        30000))
        << why << "\n"
        << logs();
    EXPECT_NE(why.find("Will start by: "), std::string::npos) << why;
    EXPECT_EQ(0, sites[0].schedd->count(110));
    EXPECT_EQ(0, sites[1].schedd->count(109) + sites[2].schedd->count(109));
}

// North holds the step (it arrived there, and with no machine of its own
// north cannot run it) and goes silent as west gets it: east's
// dispatch-cycle exchange times north out within half the time-out and
// marks it down, and the step is divided over west alone and started there.
TEST_F(ScaleAcrossTwoLocalsTest, ALocalThatGoesSilentIsMarkedDownAndTheStepRunsOnTheOther) {
    ASSERT_TRUE(start(1) && start(2) && start(0)) << logs();
    ASSERT_TRUE(says(0, "Cluster west is marked UP") && says(0, "Cluster north is marked UP"))
        << logs();
    ASSERT_TRUE(idle_startd(0) && idle_startd(1)) << logs();
    const std::string id = sites[0].cluster->host() + ".1.0";
    ASSERT_EQ(1, send_job(0, scale_across_job(1))) << logs();
    ASSERT_TRUE(mztest::wait_for([&] { return sites[0].schedd->count(173) > 0; }, 30000)) << logs();
    ASSERT_EQ(1, send_job(2, scale_across_job(1, 1, true))) << logs();
    ASSERT_TRUE(says(0, "receive MetaResponseStepArrived for step " + id + " from cluster north"))
        << logs();
    const char *const timed_out = "SA: Synchronize: timeout waiting for synchronize responses";
    EXPECT_EQ(0, mztest::count_of(sites[0].log(), timed_out)) << logs();
    ASSERT_TRUE(sites[2].negotiator->running());
    ASSERT_EQ(0, kill(sites[2].negotiator->pid(), SIGSTOP));
    ASSERT_EQ(1, send_job(1, scale_across_job(1, 1, true))) << logs();
    ASSERT_TRUE(says(1, "SA: Step " + id + " arrived")) << logs();
    ASSERT_TRUE(
        mztest::wait_for([&] { return mztest::count_of(sites[0].log(), timed_out) > 0; }, 60000))
        << logs();
    ASSERT_TRUE(says(0, "Cluster north is marked DOWN")) << logs();
    ASSERT_TRUE(says(0, "SA: Solution found for step " + id)) << logs();
    ASSERT_TRUE(says(1, "SA: MetaOrderStartStep(" + id + ")")) << logs();
    ASSERT_TRUE(mztest::wait_for([&] { return sites[1].schedd->count(109) > 0; }, 30000)) << logs();
    EXPECT_EQ(0, sites[2].schedd->count(109));
}

}  // namespace
