// A step spread over two peer clusters against the schedd program on
// loopback: this process plays the main cluster's negotiator (the
// scale-across dispatch, 110, and the step reports), the negotiators of
// the clusters east and west (their machines, 109, and what the schedd
// queues back to them) and the startd that takes the start orders. The
// job is stored in the spool before the schedd starts, with its two
// clusters, as the distribution of the job leaves it. The schedd learns
// each peer's contact as a daemon would: east's and west's inbound schedds
// are played here (mztest::ContactAnswerer, over authenticated links with
// each cluster's key material), and a peer's negotiator can make its first
// contact with this schedd.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <climits>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "coremz/api/MzClusterAuth.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/Status.h"
#include "coremz/model/Step.h"
#include "coremz/model/StepVars.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/runtime/MzError.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/spool/JobQueue.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "schedd/records/QdClusterAttribute.h"
#include "schedd/records/QdStep.h"
#include "schedd/testing/ScheddDaemonFixture.h"
#include "testing/ContactAnswerer.h"
#include "testing/FakeCentralManager.h"
#include "testing/MzTestCluster.h"

namespace {

const char *const schedd_program = MIROZ_BINARY_DIR "/schedd/Miroz_schedd";
const int64_t dispatched_at = 1700000000;

using FakeCM = mztest::FakeCentralManager;

std::atomic<int> startd_messages{0};
int take_message(MzStream &s, Machine *, void *) {
    startd_messages++;
    s.encode();
    int ack = 1;
    return s.route(ack) && s.endofrecord(1);
}

// A peer cluster's negotiator: the reports of steps it no longer has
// (RemoteJobRemoved, 176), of the states of the steps that run there
// (RemoteStartingJob, 179) and the resets (RemoteScheddReset, 180) the
// schedd queues to it.
struct PeerNegotiator {
    FakeCM fake;
    CommandTable table;
    std::unique_ptr<Listener> listener;
    std::unique_ptr<InetListenInfo> info;
    int port = -1;
    bool start() {
        table.registerCommand(176, "RemoteJobRemoved", &FakeCM::take_report);
        table.registerCommand(177, "RemoteJobVacated", &FakeCM::take_report);
        table.registerCommand(179, "RemoteStartingJob", &FakeCM::take_report);
        table.registerCommand(180, "RemoteScheddReset", &FakeCM::take_reset);
        listener = std::make_unique<Listener>(&table, &fake);
        listener->setConnectionTimeout(5000);
        port = mztest::free_loopback_port(SOCK_STREAM);
        info = std::make_unique<InetListenInfo>(port);
        return port > 0 && listener->startStream(info.get(), 1) == 0;
    }
};

using mztest::CmOrder;

// The main cluster's scale-across dispatch (110): the step id, the names
// of the clusters that take part, the step; one int answers it.
CmOrder *scale_across_dispatch(const std::string &id, const std::vector<std::string> &clusters,
                               Step *step, std::atomic<int> *answer) {
    return new CmOrder(
        110,
        [=](MzStream &s) {
            string i(id.c_str());
            Vector<string> names(0, 5);
            for (const std::string &c : clusters) names.insert(string(c.c_str()));
            int ok = s.route(i) && names.route(s) && Element::route_encode(s, step);
            s.setRouteFlag(0);
            return ok;
        },
        answer);
}

// A cluster's machines for the step (109): the step id, the cluster's
// name, the dispatch time, then the step with the machines.
CmOrder *local_resources(const std::string &id, const std::string &cluster, int dispatch,
                         Step *step, std::atomic<int> *answer) {
    return new CmOrder(
        109,
        [=](MzStream &s) {
            string i(id.c_str()), c(cluster.c_str());
            int when = dispatch;
            int ok = s.route(i) && s.route(c) && s.route(when) && Element::route_encode(s, step);
            s.setRouteFlag(0);
            return ok;
        },
        answer);
}

// SendJobMapCmd (108): the cluster, the job, a job map, no credential map.
CmOrder *send_job_map(const std::string &cluster, const std::string &job,
                      std::atomic<int> *answer) {
    return new CmOrder(
        108,
        [=](MzStream &s) {
            string c(cluster.c_str()), j(job.c_str());
            char bytes[] = "new-map";
            datum map{bytes, 7};
            int yes = 1, no = 0;
            return s.route(c) && s.route(j) && s.route(yes) && s.route(map) && s.route(no);
        },
        answer);
}

class ScaleAcrossTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_alloc = Step::_allocFcn;
        Step::_allocFcn = &QdStep::createQdStep;
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        main_cm.registerOn(table);
        cm = std::make_unique<Listener>(&table, &main_cm);
        cm->setConnectionTimeout(5000);
        info = std::make_unique<InetListenInfo>(cluster.port("NEGOTIATOR_PORT"));
        ASSERT_EQ(0, cm->startStream(info.get(), 1));
        ASSERT_TRUE(east.start());
        ASSERT_TRUE(west.start());
        startd_table.registerCommand(103, "HierarchicalMessage", &take_message);
        startd = std::make_unique<Listener>(&startd_table);
        startd->setConnectionTimeout(5000);
        startd_port = mztest::free_loopback_port(SOCK_STREAM);
        startd_info = std::make_unique<InetListenInfo>(startd_port);
        ASSERT_EQ(0, startd->startStream(startd_info.get(), 1));
        startd_messages = 0;
        // home knows east and west; each knows home.
        for (const char *n : {"home", "east", "west"}) {
            MzError *err = nullptr;
            ASSERT_EQ(0, mz_cluster_auth_in(keys(n), n, &err)) << n;
            delete err;
        }
        for (const char *peer : {"east", "west"}) {
            std::filesystem::copy_file(keys(peer) + "/cluster_key.pub",
                                       keys("home") + "/authorized_keys/" + peer + ".pub");
            std::filesystem::copy_file(keys("home") + "/cluster_key.pub",
                                       keys(peer) + "/authorized_keys/home.pub");
        }
        home_secure_port = mztest::free_loopback_port(SOCK_STREAM);
    }
    // home's key material is the schedd's (MIROZ_BASE/security).
    std::string keys(const std::string &name) const {
        return name == "home" ? cluster.dir() + "/security" : cluster.dir() + "/keys_" + name;
    }
    // east's negotiator makes its first contact with this schedd.
    bool east_contacts_the_schedd() {
        ClusterContact self;
        self.cluster = "east";
        self.central_manager = cluster.host().c_str();
        self.port = east.port;
        return mztest::send_first_contact(home_secure_port, keys("east"), "home", self);
    }
    void TearDown() override {
        stop();
        if (schedd) {
            EXPECT_EQ("", mztest::read_file(cluster.dir() + "/Miroz_schedd.out"));
        }
        if (HasFailure()) std::cerr << "ScheddLog:\n" << logText() << std::endl;
        cm.reset();
        startd.reset();
        east.listener.reset();
        west.listener.reset();
        east_inbound.stop();
        west_inbound.stop();
        for (Job *j : jobs) j->rel_ref("test");
        for (MzMachine *m : machines) m->rel_ref("test");
        MzConfig::setCurrent(nullptr);
        MzIdentity::setSocket(nullptr);
        unsetenv("MIROZ_CONFIG");
        Step::_allocFcn = saved_alloc;
    }

    // The configuration with the clusters (this one is home; far's
    // negotiator is on a host that is not this one), the job in the spool,
    // and the schedd started.
    void start_schedd(int timeout_seconds) {
        std::string host = cluster.host();
        ASSERT_TRUE(east_inbound.start(keys("east"), "east", host, east.port));
        ASSERT_TRUE(west_inbound.start(keys("west"), "west", host, west.port));
        std::string admin = "home: type = cluster\n\tlocal = true\n\tinbound_hosts = " + host +
                            "\n\tsecure_schedd_port = " + std::to_string(home_secure_port) +
                            "\n"
                            "east: type = cluster\n\tcentral_managers = " +
                            host + "\n\tnegotiator_port = " + std::to_string(east.port) +
                            "\n\tallow_scale_across_jobs = true\n\tinbound_hosts = " + host +
                            "\n\tsecure_schedd_port = " + std::to_string(east_inbound.port()) +
                            "\n"
                            "west: type = cluster\n\tcentral_managers = localhost " +
                            host + "\n\tnegotiator_port = " + std::to_string(west.port) +
                            "\n\tinbound_hosts = " + host +
                            "\n\tsecure_schedd_port = " + std::to_string(west_inbound.port()) +
                            "\n"
                            "far: type = cluster\n\tcentral_managers = 192.0.2.1\n";
        cluster.write_config(
            "SCHEDD_DEBUG = D_SCHEDD D_FULLDEBUG D_MUSTER\nSCHEDD_INTERVAL = "
            "300\nSCALE_ACROSS_TIMEOUT = " +
                std::to_string(timeout_seconds) +
                "\nMIROZ_STARTD_PORT = " + std::to_string(startd_port) + "\n",
            admin);
        ASSERT_EQ(0, config.config(cluster.config_file().c_str(), 0));
        MzConfig::setCurrent(&config);
        setenv("MIROZ_CONFIG", cluster.config_file().c_str(), 1);
        store_job();
        schedd = cluster.start(schedd_program, {"-f"});
        ASSERT_NE(nullptr, schedd);
        ASSERT_TRUE(cluster.wait_for_log(log(), "init_wakeup_timers:", 10000)) << logText();
        ASSERT_TRUE(cluster.wait_for_log(log(), "serves other clusters on port", 10000))
            << logText();
        ASSERT_TRUE(mztest::wait_for([&] { return main_cm.resets.load() >= 1; }, 8000))
            << logText();
    }

    // A restartable one-step job of this host spread over east and west
    // (each cluster's entry with the job map its negotiator sent).
    Job *make_job() {
        Job *j = static_cast<Job *>(Job::allocate());
        j->get_ref("test");
        jobs.push_back(j);
        j->schedd_host = cluster.host().c_str();
        j->number = 5;
        j->queue_key = 5;
        QdStep *s = static_cast<QdStep *>(Step::allocate());
        s->number = 0;
        s->state_code = Step::IDLE;
        s->editStepVars().flags |= StepVars::FLAG_SCALE_ACROSS | StepVars::FLAG_RESTART;
        j->addStep(s);
        return j;
    }
    QdStep *step_of(Job *j) {
        UiLink<Step> *cur = nullptr;
        return dynamic_cast<QdStep *>(j->getFirstStep(cur));
    }
    void store_job() {
        Job *j = make_job();
        QdStep *s = step_of(j);
        char bytes[] = "job-map";
        datum map{bytes, 7};
        for (const char *name : {"east", "west"}) {
            MzMCluster *c = MzMCluster::find_cluster(name);
            ASSERT_NE(nullptr, c) << name;
            s->addStepCluster(c);
            c->rel_ref("test");
            QdStep::ClusterCursor cur = nullptr;
            s->stepCluster(string(name), cur);
            s->clusterAttribute(cur)->setJobMap(&map);
        }
        JobQueue q((cluster.dir() + "/spool/job_queue").c_str(), O_RDWR | O_CREAT, 0660, nullptr,
                   nullptr);
        ASSERT_EQ(0, q.store(*j, 1));
        id = s->id().data();
    }
    // The negotiators' copy of the step: machines named as given.
    QdStep *copy_with(std::initializer_list<const char *> names) {
        QdStep *s = step_of(make_job());
        s->dispatch_time = dispatched_at;
        for (const char *n : names) {
            MzMachine *m = new MzMachine(string(n));
            m->get_ref("test");
            machines.push_back(m);
            s->addMachine(*m, 0);
        }
        return s;
    }

    MachineQueue *queue() {
        MachineQueue *q =
            new MachineQueue(cluster.host().c_str(), cluster.port("SCHEDD_PORT"), MZ_SOCKET_STREAM);
        q->setTimeout(5000);
        return q;
    }
    // Sends the transactions in one batch (one connection), in order.
    void send(std::vector<OutboundTransAction *> txs) {
        MachineQueue *q = queue();
        for (OutboundTransAction *t : txs) q->enQueue(t, nullptr);
        mztest::wait_for([&] { return q->pending() == 0; }, 10000);
        q->waitIdle(5000);
        q->rel_ref("test");
    }
    int dispatch(std::vector<std::string> clusters) {
        std::atomic<int> answer{1000};
        send({scale_across_dispatch(id, clusters, copy_with({}), &answer)});
        return answer.load();
    }
    int resources(const std::string &cl, std::initializer_list<const char *> names,
                  int64_t when = dispatched_at, const std::string &step = "") {
        std::atomic<int> answer{1000};
        send({local_resources(step.empty() ? id : step, cl, int(when), copy_with(names), &answer)});
        return answer.load();
    }
    bool logged(const std::string &text, int ms = 8000) {
        return cluster.wait_for_log(log(), text, ms);
    }

    std::string log() const { return cluster.dir() + "/log/ScheddLog"; }
    std::string logText() const { return mztest::read_file(log()); }
    void stop() {
        if (!schedd || !schedd->running()) return;
        kill(schedd->pid(), SIGTERM);
        EXPECT_TRUE(schedd->wait_exit(10000)) << logText();
    }

    mztest::TestCluster cluster;
    MzConfig config;
    FakeCM main_cm;
    CommandTable table;
    std::unique_ptr<Listener> cm;
    std::unique_ptr<InetListenInfo> info;
    PeerNegotiator east, west;
    mztest::ContactAnswerer east_inbound, west_inbound;
    int home_secure_port = -1;
    CommandTable startd_table;
    std::unique_ptr<Listener> startd;
    std::unique_ptr<InetListenInfo> startd_info;
    int startd_port = -1;
    mztest::Child *schedd = nullptr;
    std::vector<Job *> jobs;
    std::vector<MzMachine *> machines;
    std::string id;
    Step *(*saved_alloc)() = nullptr;
};

TEST_F(ScaleAcrossTest, TheStepStartsWhenTheLastClusterHasSentItsMachines) {
    start_schedd(120);
    EXPECT_EQ(1, dispatch({"east", "west"}));
    EXPECT_TRUE(logged("Dispatching step " + id + " on cluster east.")) << logText();
    EXPECT_TRUE(logged("Dispatching step " + id + " on cluster west."));

    // east's machines: recorded, nothing starts. A second report from east,
    // a report naming far from here (not far's negotiator) and one naming
    // no configured cluster are refused; the last report of the batch, on
    // the same connection, shows the stream stayed in step.
    std::atomic<int> first{1000}, again{1000}, forged{1000}, unknown{1000}, last{1000};
    send({local_resources(id, "east", int(dispatched_at), copy_with({"localhost"}), &first),
          local_resources(id, "east", int(dispatched_at), copy_with({"localhost"}), &again),
          local_resources(id, "far", int(dispatched_at), copy_with({"localhost"}), &forged),
          local_resources(id, "nowhere", int(dispatched_at), copy_with({"localhost"}), &unknown),
          local_resources(id, "west", int(dispatched_at), copy_with({cluster.host().c_str()}),
                          &last)});
    EXPECT_EQ(1, first.load());
    EXPECT_EQ(-1, again.load());
    EXPECT_TRUE(logged("on cluster east unexpectedly sent resources for Step " + id));
    EXPECT_TRUE(logged("1 machines have already been received from cluster east."));
    EXPECT_EQ(-1, forged.load());
    EXPECT_TRUE(logged("names cluster far, but does not come from a negotiator of that cluster"));
    EXPECT_EQ(-1, unknown.load());
    EXPECT_TRUE(
        logged("Transaction received from cluster nowhere, which is not a configured "
               "cluster."));
    // west was the last: the step starts, one start order per cluster.
    EXPECT_EQ(1, last.load()) << logText();
    EXPECT_TRUE(logged("All clusters are ready to start step " + id + "."));
    EXPECT_TRUE(logged("MZ: Step " + id + ": state change Idle(old)->Idle(cur)->Pending(new)"));
    EXPECT_TRUE(mztest::wait_for([] { return startd_messages.load() >= 2; }, 8000)) << logText();
    // The main's negotiator hears that the step is starting, and so does
    // each cluster's, in its remote form.
    EXPECT_TRUE(mztest::wait_for([&] { return !main_cm.reports_of(114).empty(); }, 8000));
    for (PeerNegotiator *p : {&east, &west}) {
        ASSERT_TRUE(mztest::wait_for([&] { return !p->fake.reports_of(179).empty(); }, 8000))
            << logText();
        EXPECT_EQ(id, p->fake.reports_of(179)[0].step);
        EXPECT_EQ(int(dispatched_at), p->fake.reports_of(179)[0].dispatch);
    }
    // Nothing was queued to the clusters for the refused reports.
    EXPECT_EQ(0, east.fake.resets.load());
    EXPECT_TRUE(east.fake.reports_of(176).empty());

    // The step is Pending now: a further report is answered -1 and the
    // cluster's negotiator is asked to fetch everything again.
    EXPECT_EQ(-1, resources("east", {"localhost"}));
    EXPECT_TRUE(logged("Step " + id +
                       " is not ready to receive resources. Step is in Pending "
                       "state."));
    EXPECT_TRUE(mztest::wait_for([&] { return east.fake.resets.load() == 1; }, 8000)) << logText();
    EXPECT_EQ(0, west.fake.resets.load());
}

TEST_F(ScaleAcrossTest, AReportForAStepTheScheddDoesNotHoldQueuesRemoteJobRemoved) {
    start_schedd(120);
    // A cluster's job map reaches the step's entry for that cluster only.
    std::atomic<int> kept{1000}, none{1000};
    std::string job = id.substr(0, id.rfind('.'));
    send({send_job_map("west", job, &kept), send_job_map("nowhere", job, &none)});
    EXPECT_EQ(1, kept.load()) << logText();
    EXPECT_EQ(0, none.load());
    EXPECT_TRUE(logged("SA: Step " + id + " does not contain a cluster entry for nowhere."));

    std::string other = cluster.host() + ".77.0";
    EXPECT_EQ(-1, resources("west", {"localhost"}, dispatched_at, other));
    EXPECT_TRUE(logged("Step " + other + " cannot be found for resources sent by CM at"));
    ASSERT_TRUE(mztest::wait_for([&] { return !west.fake.reports_of(176).empty(); }, 8000))
        << logText();
    EXPECT_EQ(other, west.fake.reports_of(176)[0].step);
    EXPECT_TRUE(east.fake.reports_of(176).empty());
}

TEST_F(ScaleAcrossTest, AStepWhoseClustersDoNotAllReportInTimeIsVacated) {
    start_schedd(2);
    EXPECT_EQ(1, dispatch({"east", "west"}));
    EXPECT_EQ(1, resources("east", {"localhost"}));
    EXPECT_TRUE(logged("Step " + id + " timed out waiting for resources.", 15000)) << logText();
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            std::vector<int> c = main_cm.codes(id);
            return std::find(c.begin(), c.end(), 12) != c.end();
        },
        8000))
        << logText();
    EXPECT_EQ(0, startd_messages.load());
    // Back to Idle with the clusters' machines forgotten: a new dispatch
    // waits for both again.
    EXPECT_EQ(1, dispatch({"east", "west"}));
    EXPECT_EQ(1, resources("east", {"localhost"}));
    EXPECT_EQ(0, startd_messages.load());
}

TEST_F(ScaleAcrossTest, DispatchTimesThatDisagreeVacateTheStep) {
    start_schedd(120);
    EXPECT_EQ(1, dispatch({"east", "west"}));
    EXPECT_EQ(1, resources("east", {"localhost"}));
    EXPECT_EQ(-1, resources("west", {cluster.host().c_str()}, dispatched_at + 5));
    EXPECT_TRUE(logged("sent by cluster west for step " + id +
                       " is inconsistent with the step dispatch time"))
        << logText();
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            std::vector<int> c = main_cm.codes(id);
            return std::find(c.begin(), c.end(), 12) != c.end();
        },
        8000))
        << logText();
    EXPECT_EQ(0, startd_messages.load());
}

TEST_F(ScaleAcrossTest, AClusterTheDispatchDoesNotNameIsDroppedAndToldTheStepIsRemoved) {
    start_schedd(120);
    // Only west takes part: east is told the step is removed there, and
    // west's machines alone start the step. The schedd does not know
    // east's contact yet: the report waits until east's inbound schedd
    // has answered.
    EXPECT_EQ(1, dispatch({"west"}));
    EXPECT_TRUE(logged("Removing cluster east from step " + id + ".")) << logText();
    ASSERT_TRUE(mztest::wait_for([&] { return !east.fake.reports_of(176).empty(); }, 8000))
        << logText();
    EXPECT_TRUE(logged("The contact with cluster east is not known yet")) << logText();
    EXPECT_EQ(1, east_inbound.answered.load());
    EXPECT_EQ(1, resources("west", {"localhost"}));
    EXPECT_TRUE(mztest::wait_for([] { return startd_messages.load() >= 1; }, 8000)) << logText();
}

// RefetchJobsTx (116): the list flag and, when it is 1, the cluster names.
CmOrder *refetch_jobs(const std::vector<std::string> &clusters, std::atomic<int> *answer) {
    return new CmOrder(
        116,
        [=](MzStream &s) {
            int flag = clusters.empty() ? 0 : 1;
            if (!s.route(flag)) return 0;
            if (flag == 0) return 1;
            Vector<string> names(0, 5);
            for (const std::string &c : clusters) names.insert(string(c.c_str()));
            return names.route(s);
        },
        answer);
}

TEST_F(ScaleAcrossTest, RefetchJobsResetsThePeersCentralManagers) {
    start_schedd(120);
    // Without a list: every peer taking part that is up with its contact
    // known. Nothing is known yet: nobody is reset.
    int east_before = east.fake.resets.load(), west_before = west.fake.resets.load();
    std::atomic<int> first{1000};
    send({refetch_jobs({}, &first)});
    EXPECT_EQ(1, first.load());
    EXPECT_FALSE(logged("Queuing reset to cluster east.", 2000)) << logText();
    // east's negotiator makes its first contact here: east is up, and the
    // next refetch resets it.
    ASSERT_TRUE(east_contacts_the_schedd()) << logText();
    EXPECT_TRUE(logged("Cluster east is marked UP")) << logText();
    std::atomic<int> second{1000};
    send({refetch_jobs({}, &second)});
    EXPECT_EQ(1, second.load());
    EXPECT_TRUE(mztest::wait_for([&] { return east.fake.resets.load() > east_before; }, 10000))
        << logText();
    EXPECT_TRUE(logged("Queuing reset to cluster east.")) << logText();
    // A list names the peers to reset, whether they take part or not. The
    // schedd does not know west's contact yet: it asks west's inbound
    // schedd, and the reset goes once the answer is taken.
    std::atomic<int> third{1000};
    send({refetch_jobs({"west"}, &third)});
    EXPECT_EQ(1, third.load());
    EXPECT_TRUE(mztest::wait_for([&] { return west.fake.resets.load() > west_before; }, 10000))
        << logText();
    EXPECT_TRUE(logged("waits for it.")) << logText();
    EXPECT_EQ(1, west_inbound.answered.load());
    EXPECT_EQ(east_before + 1, east.fake.resets.load());
}

TEST_F(ScaleAcrossTest, AReconfigurationKeepsWhatTheScheddLearnedOfItsPeers) {
    start_schedd(120);
    ASSERT_TRUE(east_contacts_the_schedd()) << logText();
    ASSERT_TRUE(logged("Cluster east is marked UP")) << logText();
    // Nobody answers for east any more: after the configuration is read
    // again, east is up with its contact known only as learned before.
    east_inbound.stop();
    const char *timers = "init_wakeup_timers: Set SCHEDD_INTERVAL to";
    auto count = [&](const std::string &what) {
        std::string text = logText();
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    };
    const int read = count(timers);
    kill(schedd->pid(), SIGHUP);
    ASSERT_TRUE(mztest::wait_for([&] { return count(timers) > read; }, 10000)) << logText();
    // A refetch resets the peers taking part that are up with their
    // contact known: east.
    const int before = east.fake.resets.load();
    std::atomic<int> answer{1000};
    send({refetch_jobs({}, &answer)});
    EXPECT_EQ(1, answer.load());
    EXPECT_TRUE(mztest::wait_for([&] { return east.fake.resets.load() > before; }, 10000))
        << logText();
}

}  // namespace
