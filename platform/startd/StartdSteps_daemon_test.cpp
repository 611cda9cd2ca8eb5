// Steps under a startd in this process, with the stand-in starter program
// and a schedd of the test's own on loopback: the starter's command line,
// environment and descriptors, the AvailableStarter / JobStepCmd exchange,
// the statuses relayed with the dispatch time, the orders that signal the
// starter, and the senders that are refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "coremz/config/MzConfig.h"
#include "coremz/model/Job.h"
#include "coremz/model/Node.h"
#include "coremz/model/Status.h"
#include "coremz/model/Step.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/MzError.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "startd/Startd.h"
#include "startd/StartdSteps.h"
#include "startd/testing/StepOrder.h"
#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"

namespace {

const std::string fake_starter = MIROZ_BINARY_DIR "/platform/startd/startd_fake_starter";
const int64_t dispatched = 1700000000;

struct Relayed {
    std::string id;
    int when;
    int state;
};

// The schedd's side of the status relay: each 63 read and answered 1.
struct FakeSchedd {
    std::mutex m;
    std::vector<Relayed> got;
    bool serve(MzStream &s) {
        for (;;) {
            s.decode();
            int code = 0;
            if (!s.skiprecord() || !s.route(code) || code != 63) return true;
            string id;
            int when = 0;
            Status *st = new Status();
            st->get_ref("test");
            Element *e = st;
            bool ok = s.route(id) && s.route(when) && Element::route_decode(s, e);
            if (ok) {
                std::lock_guard<std::mutex> l(m);
                got.push_back({id.data(), when, st->state_code});
            }
            st->rel_ref("test");
            if (!ok) return true;
            s.encode();
            int one = 1;
            if (!s.route(one) || !s.endofrecord(1)) return true;
        }
    }
    std::vector<int> states(const std::string &id) {
        std::lock_guard<std::mutex> l(m);
        std::vector<int> v;
        for (auto &r : got)
            if (r.id == id) v.push_back(r.state);
        return v;
    }
    bool all_dispatched_at(int64_t when) {
        std::lock_guard<std::mutex> l(m);
        for (auto &r : got)
            if (r.when != int(when)) return false;
        return !got.empty();
    }
};

// A central manager's order: StepLimitCmd (step id, kind; one int) or
// VerifyJobs (nothing, no answer); the master's orders as VerifyJobs.
class CmOrderOut : public startdtest::AnsweredOrderOut {
  public:
    CmOrderOut(int code, const std::string &id, int kind, std::atomic<int> *answer,
               std::atomic<int> *done)
        : AnsweredOrderOut(code, answer, done), _id(id.c_str()), _kind(kind) {}
    void do_command() override {
        if (command() == 67) {
            _result = _stream->route(_id) && _stream->endofrecord(TRUE);
            return;
        }
        if (command() != 90) {
            _result = _stream->endofrecord(TRUE);
            return;
        }
        _result = _stream->route(_id) && _stream->route(_kind) && _stream->endofrecord(TRUE);
        if (_result) read_answer();
    }

  private:
    string _id;
    int _kind;
};

// An AvailableStarter from a process that is no starter.
class AvailableOut : public OutboundTransAction {
  public:
    explicit AvailableOut(std::atomic<int> *done)
        : OutboundTransAction(129, MZ_SOCKET_STREAM), _done(done) {}
    void do_command() override {
        int pid = int(getpid());
        _result = _stream->route(pid) && _stream->endofrecord(1);
    }
    int reInit(int) override { return 0; }
    void dequeued() override {
        *_done = 1;
        OutboundTransAction::dequeued();
    }

  private:
    std::atomic<int> *_done;
};

// A startd whose configuration read can be made to throw, as a read of a
// setting that cannot be used may.
class ReadFailingStartd : public Startd {
  public:
    bool fail = false;
    void init_params() override {
        if (fail) throw MzError(0, MzError::ERROR, nullptr, "%s", "a setting cannot be used");
        Startd::init_params();
    }
};

class StartdStepsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        port = mztest::free_loopback_port();
        cluster.write_config(
            "STARTD_DEBUG = D_FULLDEBUG\nSTARTD_INTERVAL = 60\n"
            "MIROZ_STARTD_PORT = " +
            std::to_string(port) + "\nSTARTER = " + fake_starter + "\n");
        setenv("MIROZ_CONFIG", cluster.config_file().c_str(), 1);
        schedd = std::make_unique<mztest::FakePeer>(
            cluster.port("SCHEDD_PORT"), [this](MzStream &s, bool) { return seen.serve(s); });
        ASSERT_TRUE(schedd->ok());
        d = failing = new ReadFailingStartd();
        std::string comm_dir = comm();
        std::vector<std::string> words{"Miroz_startd", "-f", "-c", comm_dir};
        std::vector<char *> argv;
        for (auto &w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        ASSERT_EQ(0, d->initialize(4, argv.data()));
        d->config();
        d->startThreads();
    }
    void TearDown() override {
        if (d)
            for (const std::string &id : d->steps().ids()) d->steps().forget(string(id.c_str()));
        delete d;
        unsetenv("MIROZ_CONFIG");
        MzIdentity::setSocket(nullptr);
    }

    std::string comm() const { return cluster.dir() + "/comm"; }
    std::string log() const { return cluster.dir() + "/log/StartLog"; }

    // A one-step job of this host's schedd; its step id in id.
    Job *make_job(int number, std::string &id) {
        Job *job = new Job();
        job->get_ref("test");
        job->schedd_host = cluster.host().c_str();
        job->number = number;
        Step *st = new Step();
        st->number = 0;
        st->addNode(new Node());
        job->addStep(st);
        id = st->id().data();
        return job;
    }
    int start(int number, std::string &id, const std::string &from) {
        Job *job = make_job(number, id);
        int rc = d->startStep(job, string(id.c_str()), dispatched, string(from.c_str()));
        job->rel_ref("test");
        return rc;
    }
    std::string notes(const std::string &id) {
        StartdStep s;
        if (!d->steps().find(string(id.c_str()), s)) return "";
        return mztest::read_file(comm() + "/fake_starter." + std::to_string(s.starter));
    }
    int cm_order(int code, const std::string &id = "", int kind = 0) {
        std::atomic<int> answer{INT_MIN}, done{0};
        MachineQueue *q = new MachineQueue("127.0.0.1", port, MZ_SOCKET_STREAM);
        q->setRetryDelay(100);
        q->enQueue(new CmOrderOut(code, id, kind, &answer, &done), nullptr);
        mztest::wait_for([&] { return done.load() != 0; }, 5000);
        q->rel_ref("test");
        return answer.load();
    }
    int order(int code, const std::string &id, int64_t when = dispatched) {
        return startdtest::step_order(port, code, id, when);
    }

    mztest::TestCluster cluster;
    int port = 0;
    FakeSchedd seen;
    std::unique_ptr<mztest::FakePeer> schedd;
    Startd *d = nullptr;
    ReadFailingStartd *failing = nullptr;
};

TEST_F(StartdStepsTest, StartedStepGetsItsStarterAndItsStatusesReachTheSchedd) {
    std::string id;
    ASSERT_EQ(1, start(4, id, cluster.host()));
    ASSERT_TRUE(mztest::wait_for(
        [&] { return notes(id).find("job " + id + " nodes 1") != std::string::npos; }, 10000))
        << mztest::read_file(log()) << "\n---\n"
        << notes(id);
    ASSERT_TRUE(mztest::wait_for([&] { return seen.states(id).size() >= 2; }, 10000));
    EXPECT_EQ((std::vector<int>{Status::READY, Status::RUNNING}), seen.states(id));
    EXPECT_TRUE(seen.all_dispatched_at(dispatched));

    // Exactly the command line, the fixed environment and no descriptor
    // beyond the standard three.
    std::istringstream lines(notes(id));
    std::vector<std::string> env;
    std::string line, argv, fds;
    while (std::getline(lines, line)) {
        if (line.rfind("argv ", 0) == 0) argv = line;
        if (line.rfind("env ", 0) == 0) env.push_back(line.substr(4));
        if (line.rfind("fds", 0) == 0) fds = line;
    }
    EXPECT_EQ("argv " + fake_starter + " -p 195 -c " + comm(), argv);
    EXPECT_EQ((std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/",
                                        "MIROZ_CONFIG=" + cluster.config_file()}),
              env);
    EXPECT_EQ("fds 0 1 2", fds);

    // The same start again does nothing; another dispatch is refused.
    Job *again = make_job(4, id);
    EXPECT_EQ(0,
              d->startStep(again, string(id.c_str()), dispatched, string(cluster.host().c_str())));
    EXPECT_EQ(-1, d->startStep(again, string(id.c_str()), dispatched + 5,
                               string(cluster.host().c_str())));
    again->rel_ref("test");
    EXPECT_EQ(1, d->steps().count());
}

// The start order of one step of a job of three: the starter gets a job
// that holds that step alone, and the step's own limits are the ones kept;
// an order whose job lacks its step starts nothing.
TEST_F(StartdStepsTest, EachStepOfAMultiStepJobGoesToItsStarterAlone) {
    auto three_steps = [&](int number) {
        Job *job = new Job();
        job->get_ref("test");
        job->schedd_host = cluster.host().c_str();
        job->number = number;
        for (int n = 0; n < 3; n++) {
            Step *st = new Step();
            st->number = n;
            st->addNode(new Node());
            st->editStepVars().wall_clock_limit._hard = 1000 + n;
            st->editStepVars().wall_clock_limit._soft = 500 + n;
            job->addStep(st);
        }
        return job;
    };
    std::string prefix = cluster.host() + ".7.";
    for (int n : {1, 2}) {
        std::string id = prefix + std::to_string(n);
        Job *job = three_steps(7);
        EXPECT_EQ(
            1, d->startStep(job, string(id.c_str()), dispatched, string(cluster.host().c_str())));
        job->rel_ref("test");
        ASSERT_TRUE(mztest::wait_for(
            [&] { return notes(id).find("job " + id + " nodes 1 steps 1") != std::string::npos; },
            10000))
            << notes(id) << "\n---\n"
            << mztest::read_file(log());
        int64_t hard = 0, soft = 0;
        ASSERT_TRUE(d->steps().wallClockLimit(string(id.c_str()), hard, soft));
        EXPECT_EQ(1000 + n, hard);
        EXPECT_EQ(500 + n, soft);
    }
    Job *job = three_steps(7);
    EXPECT_EQ(-1, d->startStep(job, string((prefix + "5").c_str()), dispatched,
                               string(cluster.host().c_str())));
    job->rel_ref("test");
    EXPECT_EQ(2, d->steps().count());
}

// Each order reaches the starter as its signal when it names the running
// step with its dispatch time; unknown steps and stale dispatch times get
// their answers and change nothing.
TEST_F(StartdStepsTest, OrdersSignalTheStarterAndStaleOrUnknownOnesAreRefused) {
    std::string vacated, removed;
    ASSERT_EQ(1, start(5, vacated, cluster.host()));
    ASSERT_EQ(1, start(6, removed, cluster.host()));
    ASSERT_TRUE(mztest::wait_for(
        [&] { return seen.states(vacated).size() >= 2 && seen.states(removed).size() >= 2; },
        10000));

    struct Case {
        int code;
        std::string step;
        int64_t when;
        int answer;
    } refused[] = {
        {56, vacated, dispatched + 1, -1},   // stale
        {53, removed, dispatched - 1, -1},   // stale
        {56, "nohost.9.0", dispatched, -1},  // unknown
        {53, "nohost.9.0", dispatched, -1},
        {161, "nohost.9.0", dispatched, 0},
        {161, vacated, dispatched + 1, -1},
        {55, vacated, dispatched + 1, -1},
        {55, vacated, dispatched, 1},  // runs here
        {55, "nohost.9.0", dispatched, 0},
        {17, vacated, dispatched, -1},  // still runs: its files stay
    };
    for (const Case &c : refused)
        EXPECT_EQ(c.answer, order(c.code, c.step, c.when)) << c.code << " " << c.step;
    EXPECT_EQ(2, d->steps().count());
    EXPECT_EQ(std::string::npos, notes(vacated).find("signal"));
    EXPECT_TRUE(mztest::wait_for_log_line(log(), "runs here under another dispatch", 30000));

    EXPECT_EQ(1, order(56, vacated));
    EXPECT_EQ(1, order(53, removed));
    EXPECT_TRUE(mztest::wait_for(
        // The verify of the vacated step sent its status once more.
        [&] { return seen.states(vacated).size() == 4 && seen.states(removed).size() == 3; },
        10000));
    EXPECT_EQ(Status::VACATED, seen.states(vacated).back());
    EXPECT_EQ(Status::REMOVED, seen.states(removed).back());
    // The starters end; the startd reaps them and forgets their steps.
    EXPECT_TRUE(mztest::wait_for([&] { return d->steps().count() == 0; }, 10000));
    EXPECT_EQ(0, order(55, vacated));
    EXPECT_TRUE(mztest::wait_for_log_line(log(), "its starter ended (status 0)", 30000));
}

// The schedd orders the files of a step away as soon as its final status
// comes, while the starter may still clean up: the order is taken and the
// files go once the starter has ended. An order for another dispatch of
// the step is still refused.
TEST_F(StartdStepsTest, FilesOrderedAwayAfterTheFinalStatusGoWhenTheStarterEnds) {
    mztest::TestCluster::write_file(comm() + "/fake_starter.complete", "0\n");
    mztest::TestCluster::write_file(comm() + "/fake_starter.linger", "");
    std::string id;
    ASSERT_EQ(1, start(8, id, cluster.host()));
    std::string dir = cluster.dir() + "/execute/" + id;
    ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
    mztest::TestCluster::write_file(dir + "/executable", "#!/bin/sh\n");
    mztest::TestCluster::write_file(dir + ".status", "state\n");
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            std::vector<int> st = seen.states(id);
            return !st.empty() && st.back() == Status::COMPLETED;
        },
        10000))
        << mztest::read_file(log());
    ASSERT_EQ(1, d->steps().count());  // the starter lingers

    EXPECT_EQ(-1, order(17, id, dispatched + 1));
    EXPECT_EQ(1, order(17, id));
    struct stat st;
    EXPECT_EQ(0, stat(dir.c_str(), &st)) << "the files went before the starter ended";

    unlink((comm() + "/fake_starter.linger").c_str());
    EXPECT_TRUE(mztest::wait_for([&] { return d->steps().count() == 0; }, 10000));
    EXPECT_TRUE(mztest::wait_for(
        [&] { return stat(dir.c_str(), &st) != 0 && stat((dir + ".status").c_str(), &st) != 0; },
        10000))
        << mztest::read_file(log());
    // Nothing is left to remove: done again.
    EXPECT_EQ(1, order(17, id));
}

// The central manager's orders: a wall-clock limit reaches the starter as
// JobLimit with the step's limit, and a verify sends every step's last
// status again, as the schedd's verify of one step does.
TEST_F(StartdStepsTest, LimitAndVerifyOrdersOfTheCentralManager) {
    std::string id;
    Job *job = make_job(9, id);
    UiLink<Step> *cur = nullptr;
    Step *st = job->getFirstStep(cur);
    st->editStepVars().wall_clock_limit._hard = 600;
    st->editStepVars().wall_clock_limit._soft = 500;
    ASSERT_EQ(1, d->startStep(job, string(id.c_str()), dispatched, string(cluster.host().c_str())));
    job->rel_ref("test");
    ASSERT_TRUE(mztest::wait_for([&] { return seen.states(id).size() >= 2; }, 10000));

    EXPECT_EQ(1, cm_order(90, id, 2));
    EXPECT_EQ(1, cm_order(90, id, 7));  // any other kind: the soft limit
    EXPECT_EQ(0, cm_order(90, "nohost.1.0", 2));
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            std::string n = notes(id);
            return n.find("limit 2 resource 18 hard 600 soft 500") != std::string::npos &&
                   n.find("limit 3 resource 18 hard 600 soft 500") != std::string::npos;
        },
        5000));

    cm_order(50);
    EXPECT_TRUE(mztest::wait_for([&] { return seen.states(id).size() == 3; }, 5000));
    EXPECT_EQ(1, order(55, id));
    EXPECT_TRUE(mztest::wait_for([&] { return seen.states(id).size() == 4; }, 5000));
    EXPECT_EQ((std::vector<int>{Status::READY, Status::RUNNING, Status::RUNNING, Status::RUNNING}),
              seen.states(id));
    EXPECT_TRUE(seen.all_dispatched_at(dispatched));

    // Kill and forget: the starter gets SIGQUIT and the step is gone.
    EXPECT_EQ(1, order(161, id));
    EXPECT_EQ(0, d->steps().count());
    EXPECT_EQ(0, order(55, id));
}

// Statuses wait, in order, for a schedd that is away.
TEST_F(StartdStepsTest, StatusesAreKeptWhileTheScheddIsAway) {
    schedd.reset();
    std::string id;
    ASSERT_EQ(1, start(10, id, cluster.host()));
    // "Cannot connect to <host> (<address>) on port <port>: ..."
    std::string to = "Cannot connect to " + cluster.host() + " ";
    std::string port = " on port " + std::to_string(cluster.port("SCHEDD_PORT")) + ":";
    auto failed_connections = [&] {
        std::istringstream lines(mztest::read_file(log()));
        int n = 0;
        for (std::string line; std::getline(lines, line);)
            n += line.find(to) != std::string::npos && line.find(port) != std::string::npos;
        return n;
    };
    ASSERT_TRUE(mztest::wait_for([&] { return failed_connections() >= 2; }, 60000));
    schedd = std::make_unique<mztest::FakePeer>(
        cluster.port("SCHEDD_PORT"), [this](MzStream &s, bool) { return seen.serve(s); });
    ASSERT_TRUE(schedd->ok());
    EXPECT_TRUE(mztest::wait_for([&] { return seen.states(id).size() >= 2; }, 10000));
    EXPECT_EQ((std::vector<int>{Status::READY, Status::RUNNING}), seen.states(id));
}

// The master's orders: drain refuses new starts until resume; suspend and
// flush reach every starter as their signals.
TEST_F(StartdStepsTest, MasterOrdersDrainSuspendFlushAndResume) {
    std::string id, refused;
    ASSERT_EQ(1, start(11, id, cluster.host()));
    ASSERT_TRUE(mztest::wait_for([&] { return seen.states(id).size() >= 2; }, 10000));
    cm_order(45);
    ASSERT_TRUE(mztest::wait_for([&] { return d->drained(); }, 5000));
    EXPECT_EQ(-1, start(12, refused, cluster.host()));
    EXPECT_EQ(1, d->steps().count());
    cm_order(48);
    EXPECT_TRUE(mztest::wait_for(
        [&] { return notes(id).find("signal " + std::to_string(SIGUSR1)) != std::string::npos; },
        5000));
    cm_order(46);
    ASSERT_TRUE(mztest::wait_for([&] { return !d->drained(); }, 5000));
    EXPECT_EQ(1, start(12, refused, cluster.host()));
    ASSERT_TRUE(mztest::wait_for([&] { return seen.states(refused).size() >= 2; }, 10000));
    cm_order(47);
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            return notes(id).find("signal " + std::to_string(SIGUSR2)) != std::string::npos &&
                   notes(refused).find("signal " + std::to_string(SIGUSR2)) != std::string::npos;
        },
        5000));
    EXPECT_TRUE(d->drained());
    EXPECT_TRUE(
        mztest::wait_for_log_line(log(), "the startd is drained; the start is refused", 30000));

    // A new central manager: only one of the configuration is taken.
    cm_order(67, "othercm.example");
    EXPECT_TRUE(mztest::wait_for_log_line(
        log(), "othercm.example is not a central manager of the configuration", 5000));
    EXPECT_EQ(cluster.host(), std::string(d->currentCentralManager().data()));
    cm_order(67, cluster.host());
    EXPECT_TRUE(
        mztest::wait_for_log_line(log(), "the new central manager is " + cluster.host(), 5000));
}

// A step's orders come only from the machine that started it; the startd's
// Unix socket takes AvailableStarter only from its own starters; a starter
// that cannot be run leaves nothing behind.
TEST_F(StartdStepsTest, StrangersAreRefused) {
    std::string id;
    ASSERT_EQ(1, start(7, id, "othermachine.example"));
    ASSERT_TRUE(
        mztest::wait_for([&] { return notes(id).find("job ") != std::string::npos; }, 10000));
    EXPECT_EQ(-1, order(56, id));
    EXPECT_EQ(-1, order(161, id));
    EXPECT_EQ(1, d->steps().count());
    EXPECT_EQ(std::string::npos, notes(id).find("signal"));
    EXPECT_TRUE(mztest::wait_for_log_line(log(), "was not started by", 1000));

    std::atomic<int> done{0};
    MachineQueue *q = new MachineQueue((comm() + "/startd_unix_stream").c_str(), MZ_SOCKET_STREAM);
    q->enQueue(new AvailableOut(&done), nullptr);
    mztest::wait_for([&] { return done.load() != 0; }, 5000);
    q->rel_ref("test");
    EXPECT_TRUE(mztest::wait_for_log_line(
        log(), "refused: the sender is not a starter of this startd", 5000));

    // The step id names a directory: one that is not a file name starts
    // nothing.
    std::string bad = "../x";
    Job *job = make_job(8, id);
    EXPECT_EQ(-1, d->startStep(job, string(bad.c_str()), dispatched, string("x")));
    job->rel_ref("test");
    EXPECT_EQ(1, d->steps().count());
}

// A starter named by a relative path is not looked for anywhere.
TEST_F(StartdStepsTest, AStarterThatIsNotAnAbsolutePathIsNotRun) {
    cluster.write_config(
        "STARTER = startd_fake_starter\nMIROZ_STARTD_PORT = " + std::to_string(port) + "\n");
    d->handleSighup();
    std::string id;
    EXPECT_EQ(-1, start(13, id, cluster.host()));
    EXPECT_EQ(0, d->steps().count());
    EXPECT_TRUE(mztest::wait_for_log_line(log(), "is not an absolute path; not started", 1000));
}

// A re-read that throws gives the configuration lock back: a reader after it
// does not wait for ever, and the next re-read goes through.
TEST_F(StartdStepsTest, AReReadThatThrowsGivesTheConfigurationLockBack) {
    failing->fail = true;
    EXPECT_THROW(d->handleSighup(), MzError);
    EXPECT_FALSE(d->configLock().held());
    ASSERT_TRUE(d->configLock().try_pr()) << "a reader would wait for ever";
    d->configLock().v();

    failing->fail = false;
    cluster.write_config(
        "STARTER = startd_fake_starter\nMIROZ_STARTD_PORT = " + std::to_string(port) + "\n");
    d->handleSighup();
    EXPECT_FALSE(d->configLock().held());
    std::string id;
    EXPECT_EQ(-1, start(14, id, cluster.host()));
    EXPECT_TRUE(mztest::wait_for_log_line(log(), "is not an absolute path; not started", 1000));
}

TEST(StartdSpawn, AProgramThatCannotRunIsReportedAndLeavesNoChild) {
    errno = 0;
    EXPECT_EQ(-1, StartdSteps::spawn({"/nonexistent/Miroz_starter", "-p", "195"},
                                     StartdSteps::starterEnvironment()));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(-1, StartdSteps::spawn({}, {}));
    EXPECT_EQ((std::vector<std::string>{"/bin/st", "-p", "195", "-c", "/c", "-C", "/core"}),
              StartdSteps::starterArgv("/bin/st", "/c", "/core"));
    EXPECT_EQ((std::vector<std::string>{"/bin/st", "-p", "195", "-c", "/c"}),
              StartdSteps::starterArgv("/bin/st", "/c", ""));
}

}  // namespace
