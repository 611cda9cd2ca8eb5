// The schedd program's link to the central manager: the machine update on
// every interval tick, and at once toward the central manager that a
// change notice names, when the configuration knows it; the fair-share
// setting that follows the update's answer; the master told of a silent
// central manager; job notices that follow a new central manager.
#include <gtest/gtest.h>
#include <signal.h>

#include <pwd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "coremz/net/AllCommands.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/net/CommandTable.h"
#include "coremz/wire/Element.h"
#include "coremz/model/Job.h"
#include "coremz/api/JobManagement.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/config/MzConfig.h"
#include "coremz/runtime/MzError.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/model/MzMachine.h"
#include "coremz/wire/MzStream.h"
#include "coremz/api/MzSubmit.h"
#include "coremz/net/OutboundTransAction.h"
#include "testing/HostileJobs.h"
#include "testing/MzTestCluster.h"

namespace {

const char *const schedd_program = MIROZ_BINARY_DIR "/schedd/Miroz_schedd";

Element *accept_any(Element *e) { return e; }

// The fake collector: decodes each machine update and answers with the
// fair-share interval `interval_answer`.
std::atomic<int> updates{0};
std::atomic<int> interval_answer{0};
// Takes the update and closes the connection without an answer.
std::atomic<bool> silent{false};
std::mutex seen_mutex;
std::string seen_machine;
int seen_state = -1;
int take_update(MzStream &s, Machine *, void *) {
    s.decode();
    datum block{nullptr, 0};
    if (!s.route(block)) return 0;
    {
        MzStream in(&block, 1);
        in.setRouteFlag(0x23000013);
        Element *e = nullptr;
        if (Element::route_decode(in, e, &accept_any)) {
            if (MzMachine *m = dynamic_cast<MzMachine *>(e)) {
                std::lock_guard<std::mutex> l(seen_mutex);
                seen_machine = m->name().data();
                seen_state = m->schedd_state;
            }
            Element::discard(e);
        }
    }
    free(block.dptr);
    if (silent) return 0;
    s.encode();
    int interval = interval_answer.load();
    int ok = s.route(interval) && s.endofrecord(1);
    updates++;
    return ok;
}

// The fake master: the central manager names of the time-out notices.
std::mutex timeout_mutex;
std::vector<std::string> timeouts;
int take_timeout(MzStream &s, Machine *, void *) {
    s.decode();
    string name;
    if (!s.route(name)) return 0;
    std::lock_guard<std::mutex> l(timeout_mutex);
    timeouts.push_back(name.data());
    return 1;
}
size_t timeout_count() {
    std::lock_guard<std::mutex> l(timeout_mutex);
    return timeouts.size();
}

// The fake negotiator: the job ids of the new-job notices, and the reset
// notices.
std::mutex job_mutex;
std::vector<std::string> job_new;
std::atomic<int> resets{0};
int take_job_new(MzStream &s, Machine *, void *) {
    s.decode();
    Element *e = nullptr;
    std::string id = "<undecoded>";
    if (Element::route_decode(s, e,
                              [](Element *x) -> Element * { return dynamic_cast<Job *>(x); }) &&
        e) {
        if (Job *j = dynamic_cast<Job *>(e)) id = j->id().data();
        Element::discard(e);
    }
    Element *end = nullptr;
    if (Element::route_decode(s, end) && end) Element::discard(end);
    {
        std::lock_guard<std::mutex> l(job_mutex);
        job_new.push_back(id);
    }
    s.encode();
    int ack = 1;
    return s.route(ack) && s.endofrecord(1);
}
int take_reset(MzStream &, Machine *, void *) {
    resets++;
    return 1;
}
size_t job_new_count() {
    std::lock_guard<std::mutex> l(job_mutex);
    return job_new.size();
}

// Code 67 with a central manager's name.
class Notify : public OutboundTransAction {
  public:
    explicit Notify(const char *name) : OutboundTransAction(67, MZ_SOCKET_STREAM), _name(name) {}
    void do_command() override { _result = _stream->route(_name) && _stream->endofrecord(1); }
    int reInit(int) override { return 0; }

  private:
    string _name;
};

class CmLinkDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        table.registerCommand(19, "ScheddInfo", &take_update);
        master_table.registerCommand(66, "CMtimeout", &take_timeout);
        negotiator_table.registerCommand(MZ_CMD_JOB_NEW, "JobNew", &take_job_new);
        negotiator_table.registerCommand(22, "ScheddReset", &take_reset);
        master_info.port = cluster.port("MASTER_PORT");
        negotiator_info.port = cluster.port("NEGOTIATOR_PORT");
        // The submit call's environment, set before any listener thread
        // runs: setenv beside a thread's getenv (a host name looked up for
        // a connection) is a race.
        setenv("MIROZ_CONFIG", cluster.config_file().c_str(), 1);
        setenv("MZ_CLUSTER_LIST", "", 1);
        setenv("MZ_CLUSTER_OPTION", "", 1);
        updates = 0;
        interval_answer = 0;
        silent = false;
        resets = 0;
        timeouts.clear();
        job_new.clear();
        start_collector();
        master = new Listener(&master_table);
        ASSERT_EQ(0, master->startStream(&master_info, 1));
    }
    void TearDown() override {
        if (child) {
            // It ran clean (a sanitizer report goes to its output).
            EXPECT_EQ("", mztest::read_file(cluster.dir() + "/Miroz_schedd.out"));
            if (child->running()) kill(child->pid(), SIGKILL);
        }
        stop_collector();
        master->stop();
        delete master;
        if (negotiator) {
            negotiator->stop();
            delete negotiator;
        }
        delete ApiProcess::theApiProcess;
        MzConfig::setCurrent(nullptr);
        MzIdentity::setSocket(nullptr);
        unsetenv("MIROZ_CONFIG");
    }
    void start_collector() {
        collector = new Listener(&table);
        info = std::make_unique<InetListenInfo>(cluster.port("NEGOTIATOR_UPDATE_PORT"));
        ASSERT_EQ(0, collector->startStream(info.get(), 1));
    }
    void stop_collector() {
        if (!collector) return;
        collector->stop();
        delete collector;
        collector = nullptr;
    }
    void start_negotiator() {
        negotiator = new Listener(&negotiator_table);
        negotiator->setConnectionTimeout(5000);
        ASSERT_EQ(0, negotiator->startStream(&negotiator_info, 1));
    }
    std::string log() const { return cluster.dir() + "/log/ScheddLog"; }
    std::string logText() const { return mztest::read_file(log()); }
    // The schedd with extra configuration lines and env added to its
    // environment (never to this process's: its listeners' threads read it).
    void start(const std::string &extra, const std::vector<std::string> &env = {}) {
        cluster.write_config("SCHEDD_DEBUG = D_SCHEDD\n" + extra);
        // The configuration this process's listeners read identities with.
        ASSERT_EQ(0, config.config(cluster.config_file().c_str(), 0));
        MzConfig::setCurrent(&config);
        child = cluster.start(schedd_program, {"-f"}, env);
        ASSERT_NE(nullptr, child);
        ASSERT_TRUE(cluster.wait_for_log(log(), "init_wakeup_timers:", 10000))
            << mztest::read_file(log());
    }
    void notify(const char *name) {
        MachineQueue *q =
            new MachineQueue(cluster.host().c_str(), cluster.port("SCHEDD_PORT"), MZ_SOCKET_STREAM);
        q->setTimeout(5000);
        q->enQueue(new Notify(name), nullptr);
        mztest::wait_for([&] { return q->pending() == 0; }, 60000);
        q->rel_ref("test");
    }
    // Submits a one-step job with the submit call; its id ("" on failure).
    std::string submit() {
        std::string path = cluster.dir() + "/one.cmd";
        mztest::TestCluster::write_file(path, "# @ executable = /bin/true\n# @ queue\n");
        std::vector<char> name(path.begin(), path.end());
        name.push_back('\0');
        MzError *err = nullptr;
        JobManagement *jm = nullptr;
        Job *job = nullptr;
        int rc = mz_submit_xtnd(name.data(), &jm, &job, nullptr, nullptr, 10, nullptr, &err, 1);
        std::string id;
        if (rc == 0 && job) id = job->id().data();
        if (err) {
            string e;
            err->explain(1, e);
            ADD_FAILURE() << e.data();
            delete err;
        }
        delete jm;
        return id;
    }

    mztest::TestCluster cluster;
    CommandTable table;
    CommandTable master_table;
    CommandTable negotiator_table;
    Listener *collector = nullptr;
    Listener *master = nullptr;
    Listener *negotiator = nullptr;
    std::unique_ptr<InetListenInfo> info;
    InetListenInfo master_info;
    InetListenInfo negotiator_info;
    MzConfig config;
    mztest::Child *child = nullptr;
};

TEST_F(CmLinkDaemonTest, EveryTickSendsTheMachineUpdate) {
    start("SCHEDD_INTERVAL = 1\n");
    ASSERT_TRUE(mztest::wait_for([] { return updates.load() >= 2; }, 8000))
        << mztest::read_file(log());
    std::lock_guard<std::mutex> l(seen_mutex);
    char host[256] = {0};
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(host, seen_machine);
    EXPECT_EQ(0, seen_state);
}

TEST_F(CmLinkDaemonTest, AChangeNoticeSendsTheUpdateToAConfiguredCentralManagerOnly) {
    start("SCHEDD_INTERVAL = 300\nCENTRAL_MANAGERS = " + cluster.host() + " 127.0.0.1\n");
    // The start-up update, long before the first tick.
    ASSERT_TRUE(mztest::wait_for([] { return updates.load() == 1; }, 30000)) << logText();
    notify("cm.invalid");
    ASSERT_TRUE(cluster.wait_for_log(log(), "CM_NOTIFY: cm.invalid is not a central manager", 5000))
        << mztest::read_file(log());
    EXPECT_EQ(1, updates.load());
    notify("127.0.0.1");
    EXPECT_TRUE(mztest::wait_for([] { return updates.load() == 2; }, 5000))
        << mztest::read_file(log());
    EXPECT_NE(std::string::npos,
              mztest::read_file(log()).find("CM_NOTIFY: Received new central manager 127.0.0.1."));
}

TEST_F(CmLinkDaemonTest, FairShareFollowsTheIntervalTheCentralManagerAnswers) {
    interval_answer = 120;
    start("SCHEDD_INTERVAL = 1\n");
    ASSERT_TRUE(cluster.wait_for_log(log(), "Turn on Fair Share Scheduling on this Schedd.", 5000))
        << logText();
    EXPECT_NE(
        std::string::npos,
        logText().find(
            "FAIR_SHARE_INTERVAL has been changed from 0 to 120 to be consistent with the CM."))
        << logText();
    interval_answer = 0;
    ASSERT_TRUE(cluster.wait_for_log(log(), "Turn off Fair Share Scheduling on this Schedd.", 5000))
        << logText();
    // Unchanged answers change nothing and warn no more.
    int seen = updates.load();
    ASSERT_TRUE(mztest::wait_for([&] { return updates.load() >= seen + 2; }, 5000)) << logText();
    std::string text = logText();
    auto count = [&](const std::string &what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    };
    EXPECT_EQ(1u, count("Turn on Fair Share Scheduling")) << text;
    EXPECT_EQ(1u, count("Turn off Fair Share Scheduling")) << text;
}

// A schedd that starts after its master's change notice went out (the
// notice is lost to it) still tells the central manager of itself at once,
// long before its first tick, and learns that fair share is on there.
TEST_F(CmLinkDaemonTest, AtStartTheUpdateGoesOutAndFairShareFollowsItsAnswer) {
    interval_answer = 5;
    start("SCHEDD_INTERVAL = 3600\n");
    ASSERT_TRUE(mztest::wait_for([] { return updates.load() == 1; }, 30000)) << logText();
    EXPECT_TRUE(cluster.wait_for_log(log(), "Turn on Fair Share Scheduling on this Schedd.", 30000))
        << logText();
    EXPECT_EQ(std::string::npos, logText().find("CM_NOTIFY:")) << logText();
}

TEST_F(CmLinkDaemonTest, SilentCentralManagerIsReportedToTheMasterAndTheNoticeBringsItBack) {
    start(
        "SCHEDD_INTERVAL = 1\nCENTRAL_MANAGER_HEARTBEAT_INTERVAL = 1\nCENTRAL_MANAGER_TIMEOUT = "
        "1\n");
    ASSERT_TRUE(mztest::wait_for([] { return updates.load() >= 1; }, 5000)) << logText();
    silent = true;
    ASSERT_TRUE(mztest::wait_for([] { return timeout_count() >= 1; }, 8000)) << logText();
    {
        std::lock_guard<std::mutex> l(timeout_mutex);
        EXPECT_EQ(cluster.host(), timeouts[0]);
    }
    EXPECT_NE(std::string::npos,
              logText().find("cmRecovery: CM \"" + cluster.host() + "\" timed out after "));
    // The master names the central manager, which is back.
    silent = false;
    int before = updates.load();
    notify(cluster.host().c_str());
    ASSERT_TRUE(mztest::wait_for([&] { return updates.load() > before; }, 5000)) << logText();
    EXPECT_NE(std::string::npos,
              logText().find("CM_NOTIFY: Received new central manager " + cluster.host() + "."));
    // Answered again: the master is not told any more.
    ASSERT_TRUE(mztest::wait_for([&] { return updates.load() > before + 2; }, 5000)) << logText();
    size_t told = timeout_count();
    ASSERT_TRUE(mztest::wait_for([&] { return updates.load() > before + 4; }, 5000)) << logText();
    EXPECT_EQ(told, timeout_count());
}

TEST_F(CmLinkDaemonTest, QueuedJobNoticesGoToTheCentralManagerTheNoticeNames) {
    // The first central manager does not answer on its negotiator port.
    start("SCHEDD_INTERVAL = 300\nCENTRAL_MANAGERS = " + cluster.host() + " 127.0.0.1\n");
    std::string id = submit();
    ASSERT_FALSE(id.empty()) << logText();
    notify("127.0.0.1");
    ASSERT_TRUE(
        cluster.wait_for_log(log(), "CM_NOTIFY: Received new central manager 127.0.0.1.", 5000))
        << logText();
    // The notice is logged on receipt, before the queues change over.
    EXPECT_TRUE(cluster.wait_for_log(
        log(), "queued job notices go to the central manager 127.0.0.1 now.", 5000))
        << logText();
    // Only the new central manager's queues are left to carry them (the
    // job may come twice: the central manager answered on its other port
    // meanwhile, and the schedd sends what it holds again).
    start_negotiator();
    ASSERT_TRUE(mztest::wait_for([] { return job_new_count() >= 1; }, 8000)) << logText();
    {
        std::lock_guard<std::mutex> l(job_mutex);
        EXPECT_EQ(id, job_new[0]);
    }
    // The start-up reset notice followed too.
    EXPECT_TRUE(mztest::wait_for([] { return resets.load() >= 1; }, 5000)) << logText();
    EXPECT_EQ(std::string::npos, logText().find("Giving up."));
}

// The queues move with the process-wide control given up while the old
// queues' threads end; the notice holds no configuration lock then (a
// reconfiguration that had the control meanwhile would wait for it, and the
// notice for the control). The schedd runs with the lock-order check ending
// it on a break of the order.
TEST_F(CmLinkDaemonTest, ANoticeMovesTheQueuesWithoutTheConfigurationLock) {
    start("SCHEDD_INTERVAL = 1\nCENTRAL_MANAGERS = " + cluster.host() + " 127.0.0.1\n",
          {"MIROZ_LOCK_ORDER=abort"});
    // The update queue to the first central manager exists.
    ASSERT_TRUE(mztest::wait_for([] { return updates.load() >= 1; }, 8000)) << logText();
    notify("127.0.0.1");
    ASSERT_TRUE(cluster.wait_for_log(
        log(), "queued job notices go to the central manager 127.0.0.1 now.", 5000))
        << logText();
    notify(cluster.host().c_str());
    ASSERT_TRUE(cluster.wait_for_log(
        log(), "queued job notices go to the central manager " + cluster.host() + " now.", 5000))
        << logText();
    int before = updates.load();
    EXPECT_TRUE(mztest::wait_for([&] { return updates.load() > before + 1; }, 8000)) << logText();
    EXPECT_TRUE(child->running());
}

TEST_F(CmLinkDaemonTest, NoticesInQuickSuccessionEachSwitchTheCentralManager) {
    // Each notice sends an update at once on the new queues while the
    // previous notice's update may still be going out on the old ones.
    start("SCHEDD_INTERVAL = 1\nCENTRAL_MANAGERS = " + cluster.host() + " 127.0.0.1\n");
    const int rounds = 12;
    // One batch: the schedd runs them back to back.
    MachineQueue *q =
        new MachineQueue(cluster.host().c_str(), cluster.port("SCHEDD_PORT"), MZ_SOCKET_STREAM);
    q->setTimeout(5000);
    q->drain();
    for (int i = 0; i < rounds; i++)
        q->enQueue(new Notify(i % 2 ? cluster.host().c_str() : "127.0.0.1"), nullptr);
    q->unBlockQueue(nullptr);
    EXPECT_TRUE(mztest::wait_for([&] { return q->pending() == 0; }, 5000));
    q->rel_ref("test");
    auto changes = [&] {
        std::string text = logText();
        int n = 0;
        for (size_t at = text.find("CM_NOTIFY: Received new central manager");
             at != std::string::npos;
             at = text.find("CM_NOTIFY: Received new central manager", at + 1))
            n++;
        return n;
    };
    EXPECT_TRUE(mztest::wait_for([&] { return changes() == rounds; }, 5000)) << logText();
    // And the schedd goes on reporting.
    int before = updates.load();
    EXPECT_TRUE(mztest::wait_for([&] { return updates.load() > before + 1; }, 5000)) << logText();
}

// A negotiator that asked for every job and died before it let the schedd's
// queues go again: the notice of the negotiator started anew lets them go,
// and the new one hears from the schedd.
TEST_F(CmLinkDaemonTest, ANoticeOfANewNegotiatorEndsTheHoldOfAResendThatDiedHalfWay) {
    start("SCHEDD_INTERVAL = 300\n");
    ASSERT_TRUE(mztest::wait_for([] { return updates.load() == 1; }, 30000)) << logText();
    // The order for all jobs, as the negotiator sends it; no
    // EnableNegotiatorQueue follows.
    std::string said = mztest::answer_of(
        cluster.port("SCHEDD_PORT"), MZ_CMD_SEND_ALL_JOBS, [](MzStream &) { return true; },
        [](MzStream &s) {
            int type = 0, count = -1;
            return s.skiprecord() && s.route(type) && s.route(count) ? std::to_string(count)
                                                                     : std::string("no answer");
        });
    ASSERT_EQ("0", said) << logText();
    notify(cluster.host().c_str());
    EXPECT_TRUE(mztest::wait_for([] { return updates.load() >= 2; }, 30000)) << logText();
    EXPECT_NE(std::string::npos,
              logText().find("CM_NOTIFY: The queues toward the central manager, held for a "
                             "resend the negotiator did not finish, send again."))
        << logText();
}

// The job notices' link broke (the negotiator was away) and the central
// manager answers again: the reset notice made for the held jobs waits on
// the queue toward the negotiator, which, started anew, asks for every job
// by itself meanwhile. That answer carries the jobs the notice is for: the
// notice is not sent after it (the negotiator would read the whole queue a
// second time), and the held job notice still goes.
TEST_F(CmLinkDaemonTest, AResetForTheHeldJobsIsNotSentOnceTheNegotiatorHasAskedForEveryJob) {
    start_negotiator();
    start("SCHEDD_INTERVAL = 300\n");
    ASSERT_TRUE(mztest::wait_for([] { return resets.load() == 1; }, 30000)) << logText();
    ASSERT_TRUE(mztest::wait_for([] { return updates.load() >= 1; }, 30000)) << logText();
    negotiator->stop();
    delete negotiator;
    negotiator = nullptr;
    std::string id = submit();
    ASSERT_FALSE(id.empty()) << logText();
    ASSERT_TRUE(cluster.wait_for_log(log(), "could not be sent to the central manager", 30000))
        << logText();
    notify(cluster.host().c_str());
    ASSERT_TRUE(cluster.wait_for_log(log(), "JOB_NEW: The central manager answers again", 30000))
        << logText();

    // The negotiator's own resend: the job, then the count.
    std::string said = mztest::answer_of(
        cluster.port("SCHEDD_PORT"), MZ_CMD_SEND_ALL_JOBS, [](MzStream &) { return true; },
        [](MzStream &s) {
            if (!s.skiprecord()) return std::string("no answer");
            int jobs = 0;
            for (;;) {
                Element *e = nullptr;
                if (!Element::route_decode(s, e, &accept_any) || e == nullptr)
                    return std::string("broken");
                if (e->sub_type() == MZ_IntegerElement) {
                    e->deallocate();
                    return std::to_string(jobs);
                }
                jobs++;
                Element::discard(e);
            }
        });
    ASSERT_EQ("1", said) << logText();
    start_negotiator();
    said = mztest::answer_of(
        cluster.port("SCHEDD_PORT"), MZ_CMD_ENABLE_NEGOTIATOR_QUEUE,
        [](MzStream &) { return true; },
        [](MzStream &s) {
            int ack = 0;
            return s.skiprecord() && s.route(ack) ? std::to_string(ack) : std::string("none");
        });
    ASSERT_EQ("1", said) << logText();

    EXPECT_TRUE(mztest::wait_for([] { return job_new_count() >= 1; }, 30000)) << logText();
    EXPECT_TRUE(cluster.wait_for_log(
        log(),
        "The reset notice for the held jobs is not sent: the negotiator has asked for every job "
        "since the link to it failed.",
        30000))
        << logText();
    EXPECT_EQ(1, resets.load()) << logText();
}

}  // namespace
