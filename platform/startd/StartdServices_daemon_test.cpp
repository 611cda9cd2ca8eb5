// The step services of a startd in this process, with the stand-in starter
// and a schedd of the test's own: the relays of 156, 35, 94 and the master
// port to the starter, the usage report at a step's end, the recovery of a
// step whose starter was killed (SendJobStep), the job CPU limit timed
// here, and the master's class drain, logging, savelog, protocol reset and
// accounting event orders.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coremz/config/MzConfig.h"
#include "coremz/model/CkptParms.h"
#include "coremz/model/HierMasterPort.h"
#include "coremz/model/Job.h"
#include "coremz/model/Node.h"
#include "coremz/model/Status.h"
#include "coremz/model/Step.h"
#include "coremz/net/HierarchicalCommunique.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/wire/CtlParms.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "startd/Startd.h"
#include "startd/StartdMasterOrders.h"
#include "startd/StartdServices.h"
#include "startd/StartdSteps.h"
#include "startd/testing/StepOrder.h"
#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"

namespace {

const std::string fake_starter = MIROZ_BINARY_DIR "/platform/startd/startd_fake_starter";
const int64_t dispatched = 1700000000;

// What the schedd got: statuses (63) and usage reports (60), in order.
struct Report {
    int code;
    std::string id;
    int state;
    bool usage;
};

struct FakeSchedd {
    std::mutex m;
    std::vector<Report> got;
    bool serve(MzStream &s) {
        for (;;) {
            s.decode();
            int code = 0;
            if (!s.skiprecord() || !s.route(code) || (code != 63 && code != 60)) return true;
            string id;
            int when = 0;
            Status *st = new Status();
            st->get_ref("test");
            Element *e = st;
            bool ok = s.route(id) && (code == 60 || s.route(when)) && Element::route_decode(s, e);
            if (ok) {
                std::lock_guard<std::mutex> l(m);
                got.push_back({code, id.data(), st->state_code, st->dispatchUsage() != nullptr});
            }
            st->rel_ref("test");
            if (!ok) return true;
            s.encode();
            int one = 1;
            if (!s.route(one) || !s.endofrecord(1)) return true;
        }
    }
    // "63:state" and "60:state" for the step, in order.
    std::vector<std::string> of(const std::string &id) {
        std::lock_guard<std::mutex> l(m);
        std::vector<std::string> v;
        for (auto &r : got)
            if (r.id == id) v.push_back(std::to_string(r.code) + ":" + std::to_string(r.state));
        return v;
    }
    bool usage_reported(const std::string &id) {
        std::lock_guard<std::mutex> l(m);
        for (auto &r : got)
            if (r.id == id && r.code == 60) return r.usage;
        return false;
    }
};

// An order whose request the writer puts on the stream; answered with one
// int unless told otherwise.
class WrittenOrderOut : public startdtest::AnsweredOrderOut {
  public:
    WrittenOrderOut(int code, std::function<int(MzStream &)> writer, bool answered,
                    std::atomic<int> *answer, std::atomic<int> *done)
        : AnsweredOrderOut(code, answer, done), _writer(std::move(writer)), _answered(answered) {}
    void do_command() override {
        _result = _writer(*_stream) && _stream->endofrecord(TRUE);
        if (_result && _answered) read_answer();
    }

  private:
    std::function<int(MzStream &)> _writer;
    bool _answered;
};

MachineQueue *the_queue(const string &, void *arg) {
    MachineQueue *q = static_cast<MachineQueue *>(arg);
    q->get_ref("test");
    return q;
}

class StartdServicesTest : public ::testing::Test {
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
        d = new Startd();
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
    static Step *step_of(Job *job) {
        UiLink<Step> *cur = nullptr;
        return job->getFirstStep(cur);
    }
    int start_job(Job *job, const std::string &id) {
        int rc = d->startStep(job, string(id.c_str()), dispatched, string(cluster.host().c_str()));
        job->rel_ref("test");
        return rc;
    }
    int start(int number, std::string &id) { return start_job(make_job(number, id), id); }
    // Started and running (its READY and RUNNING reached the schedd).
    void start_running(int number, std::string &id) {
        ASSERT_EQ(1, start(number, id));
        ASSERT_TRUE(mztest::wait_for([&] { return seen.of(id).size() >= 2; }, 10000))
            << mztest::read_file(log());
    }
    pid_t starter_of(const std::string &id) {
        StartdStep s;
        return d->steps().find(string(id.c_str()), s) ? s.starter : -1;
    }
    std::string notes(pid_t pid) {
        return mztest::read_file(comm() + "/fake_starter." + std::to_string(pid));
    }
    bool noted(pid_t pid, const std::string &text, int ms = 30000) {
        return mztest::wait_for([&] { return notes(pid).find(text) != std::string::npos; }, ms);
    }
    int send(int code, std::function<int(MzStream &)> writer, bool answered = true) {
        std::atomic<int> answer{INT_MIN}, done{0};
        MachineQueue *q = new MachineQueue("127.0.0.1", port, MZ_SOCKET_STREAM);
        q->setRetryDelay(100);
        q->enQueue(new WrittenOrderOut(code, std::move(writer), answered, &answer, &done), nullptr);
        mztest::wait_for([&] { return done.load() != 0; }, 5000);
        q->rel_ref("test");
        return answer.load();
    }
    // A step order in the direct form with what the code adds.
    int step_order(int code, const std::string &id, int64_t when,
                   std::function<int(MzStream &)> more) {
        return send(code, [=](MzStream &s) {
            string sid(id.c_str());
            int64_t w = when;
            return s.route(sid) && s.route(w) && more(s);
        });
    }
    // The step id, the new schedd's host and the dispatch time in 32 bits.
    int move_spool(const std::string &id, const std::string &host, int64_t when = dispatched) {
        return send(156, [=](MzStream &s) {
            string sid(id.c_str()), h(host.c_str());
            int w = int(when);
            return s.route(sid) && s.route(h) && s.route(w);
        });
    }
    int extend(const std::string &id, int64_t hard, int64_t soft, int64_t when = dispatched) {
        return step_order(35, id, when, [=](MzStream &s) {
            int64_t h = hard, so = soft;
            return s.route(h) && s.route(so);
        });
    }
    int ckpt(const std::string &id, int type) {
        return send(94, [=](MzStream &s) {
            CkptParms p;
            p.ckpt_type = type;
            p.step_id = id.c_str();
            return p.route(s);
        });
    }
    int ctl(int code, const std::vector<std::string> &classes, const std::string &event = "") {
        return send(
            code,
            [=](MzStream &s) {
                CtlParms p;
                for (auto &c : classes) p.classes.insert(string(c.c_str()));
                p.event = event.c_str();
                return p.route(s);
            },
            false);
    }
    int binary(int code, int value) {
        return send(code, [=](MzStream &s) {
            Element *e = Element::allocate_int(value);
            int ok = Element::route_encode(s, e);
            Element::discard(e);
            return ok;
        });
    }

    mztest::TestCluster cluster;
    int port = 0;
    FakeSchedd seen;
    std::unique_ptr<mztest::FakePeer> schedd;
    Startd *d = nullptr;
};

// 156, 35 and 94 from the step's schedd reach its starter; unknown steps,
// stale dispatch times, hosts outside the configuration and negative
// increments get their answers and reach nothing.
TEST_F(StartdServicesTest, OrdersAboutARunningStepAreRelayedToItsStarter) {
    std::string id;
    Job *job = make_job(3, id);
    step_of(job)->editStepVars().wall_clock_limit._hard = 600;
    step_of(job)->editStepVars().wall_clock_limit._soft = 500;
    ASSERT_EQ(1, start_job(job, id));
    ASSERT_TRUE(mztest::wait_for([&] { return seen.of(id).size() >= 2; }, 10000));
    pid_t pid = starter_of(id);

    struct Case {
        const char *what;
        int answer;
        std::function<int()> send;
    } refused[] = {
        {"move, unknown step", 2, [&] { return move_spool("nohost.1.0", cluster.host()); }},
        {"move, stale", 2, [&] { return move_spool(id, cluster.host(), dispatched + 1); }},
        {"move, host outside", -1, [&] { return move_spool(id, "elsewhere.example"); }},
        {"move, host not the sender", -1, [&] { return move_spool(id, "localhost"); }},
        {"extend, unknown step", 0, [&] { return extend("nohost.1.0", 10, 10); }},
        {"extend, stale", -1, [&] { return extend(id, 10, 10, dispatched - 1); }},
        {"extend, negative", -1, [&] { return extend(id, -10, 0); }},
        {"ckpt, unknown step", 0, [&] { return ckpt("nohost.1.0", 0); }},
    };
    for (const Case &c : refused) EXPECT_EQ(c.answer, c.send()) << c.what;
    EXPECT_TRUE(mztest::wait_for_log_line(log(), "is not a machine of the configuration", 30000));

    EXPECT_EQ(1, move_spool(id, cluster.host()));
    EXPECT_TRUE(noted(pid, "move " + cluster.host()));
    EXPECT_EQ(1, extend(id, 60, 60));
    EXPECT_TRUE(noted(pid, "limit 6 resource 18 hard 660 soft 560"));
    EXPECT_EQ(1, ckpt(id, CkptParms::CKPT_AND_VACATE));
    EXPECT_TRUE(noted(pid, "ckpt " + std::to_string(int(CkptParms::CKPT_AND_VACATE)) + " " + id));
    std::string n = notes(pid);
    EXPECT_EQ(1, mztest::count_of(n, "move ")) << n;
    EXPECT_EQ(1, mztest::count_of(n, "limit 6")) << n;
    EXPECT_EQ(1, mztest::count_of(n, "ckpt ")) << n;

    // The master port down the fan-out tree, from the step's schedd.
    MachineQueue *queue = new MachineQueue("127.0.0.1", port, MZ_SOCKET_STREAM);
    queue->setRetryDelay(100);
    HierMasterPort *mp = new HierMasterPort();
    mp->get_ref("test");
    mp->stepId = id.c_str();
    mp->port = 4711;
    mp->masterHost = "master.example";
    HierarchicalCommunique *m = new HierarchicalCommunique(2, 4, 0);
    m->addDestination(d->machineName());
    m->originator(string(cluster.host().c_str()));
    m->data(mp);
    ASSERT_EQ(1, m->rootSend(&the_queue, queue));
    m->rel_ref("test");
    EXPECT_TRUE(noted(pid, "master master.example 4711"));
    mztest::wait_for([&] { return queue->pending() == 0; }, 5000);
    queue->rel_ref("test");
    mp->rel_ref("test");
}

// A step that ends gives its last status and then its usage, in order.
TEST_F(StartdServicesTest, AnEndedStepsUsageFollowsItsLastStatus) {
    mztest::TestCluster::write_file(comm() + "/fake_starter.complete", "3\n");
    std::string id;
    ASSERT_EQ(1, start(4, id));
    // Generous bounds: on a busy machine the fake starter and the reports
    // take their time.
    ASSERT_TRUE(mztest::wait_for([&] { return seen.of(id).size() >= 4; }, 60000))
        << mztest::read_file(log());
    EXPECT_EQ((std::vector<std::string>{"63:2", "63:4", "63:11", "60:11"}), seen.of(id));
    EXPECT_TRUE(seen.usage_reported(id));
    EXPECT_TRUE(mztest::wait_for([&] { return d->steps().count() == 0; }, 60000));
}

// A starter killed while its step runs is replaced once by a recovering
// starter, which gets the step with SendJobStep and reports it; its end
// gives the usage report. A second kill is not recovered again.
TEST_F(StartdServicesTest, AKilledStartersStepIsRecoveredThroughSendJobStep) {
    std::string id;
    start_running(5, id);
    pid_t first = starter_of(id);
    ASSERT_GT(first, 0);
    kill(first, SIGKILL);
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            pid_t p = starter_of(id);
            return p > 0 && p != first;
        },
        10000));
    pid_t second = starter_of(id);
    EXPECT_TRUE(noted(second, "argv " + fake_starter + " -p 195 -c " + comm() + " -r -s " + id));
    EXPECT_TRUE(noted(second, "send job step answered 1"));
    EXPECT_TRUE(noted(second, "recovered job " + id));
    ASSERT_TRUE(mztest::wait_for([&] { return seen.of(id).size() >= 4; }, 10000));
    EXPECT_EQ((std::vector<std::string>{"63:2", "63:4", "63:15", "60:15"}), seen.of(id));
    EXPECT_TRUE(mztest::wait_for([&] { return d->steps().count() == 0; }, 10000));

    std::string other;
    start_running(6, other);
    pid_t p = starter_of(other);
    kill(p, SIGKILL);
    ASSERT_TRUE(mztest::wait_for([&] { return starter_of(other) != p; }, 10000));
    pid_t again = starter_of(other);
    ASSERT_GT(again, 0);
    ASSERT_TRUE(noted(again, "recovered job " + other));
    kill(again, SIGKILL);
    EXPECT_TRUE(mztest::wait_for([&] { return d->steps().count() == 0; }, 10000));
}

// A starter that dies before its first status (the signal of an order comes
// before it could take the step, or it is killed): the startd ends what it
// left of the step and reports the step's end to the schedd, the usage
// first: removed after a removal order, rejected otherwise, as it never
// ran. Without it the schedd would wait for an end that never comes.
TEST_F(StartdServicesTest, AStarterThatDiesBeforeItsFirstStatusStillEndsItsStep) {
    mztest::TestCluster::write_file(comm() + "/fake_starter.mute", "");
    struct Case {
        const char *what;
        int order;  // 0: the starter is killed
        int state;
    } cases[] = {
        {"removed", 53, Status::REMOVED},
        {"vacated", 56, Status::REJECTED},
        {"killed", 0, Status::REJECTED},
    };
    auto runs = [](pid_t pid) {
        std::string stat = mztest::read_file("/proc/" + std::to_string(pid) + "/stat");
        size_t close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
               stat[close + 2] != 'X';
    };
    int number = 20;
    for (const Case &c : cases) {
        std::string id;
        ASSERT_EQ(1, start(number++, id)) << c.what;
        pid_t starter = starter_of(id);
        ASSERT_TRUE(noted(starter, "mute")) << c.what << "\n" << notes(starter);
        std::string n = notes(starter);
        pid_t child = pid_t(atoi(n.c_str() + n.find("child ") + 6));
        ASSERT_GT(child, 1) << c.what;
        EXPECT_TRUE(runs(child)) << c.what;
        if (c.order)
            EXPECT_EQ(1, startdtest::step_order(port, c.order, id, dispatched)) << c.what;
        else
            ASSERT_EQ(0, kill(starter, SIGKILL));
        std::string st = std::to_string(c.state);
        ASSERT_TRUE(mztest::wait_for([&] { return seen.of(id).size() >= 2; }, 60000))
            << c.what << "\n"
            << mztest::read_file(log());
        EXPECT_EQ((std::vector<std::string>{"60:" + st, "63:" + st}), seen.of(id)) << c.what;
        // Killed before the report went; it may take a moment to die.
        EXPECT_TRUE(mztest::wait_for([&] { return !runs(child); }, 30000)) << c.what;
        EXPECT_EQ(-1, starter_of(id)) << c.what;
    }
    EXPECT_TRUE(mztest::wait_for_log_line(log(), "before it reported the step's end", 1000));
}

// A starter that had the step and exits without its end (it gave up sending
// its final status): the step goes to a recovering starter, which reads what
// became of it, rather than being ended here on a guess.
TEST_F(StartdServicesTest, AStarterThatExitsWithTheEndUnreportedIsRecoveredNotGuessed) {
    mztest::TestCluster::write_file(comm() + "/fake_starter.quit", "");
    std::string id;
    start_running(30, id);
    pid_t first = starter_of(id);
    ASSERT_GT(first, 0);
    ASSERT_TRUE(noted(first, "quit"));
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            pid_t p = starter_of(id);
            return p > 0 && p != first;
        },
        30000))
        << mztest::read_file(log());
    pid_t second = starter_of(id);
    EXPECT_TRUE(noted(second, "recovered job " + id));
    ASSERT_TRUE(mztest::wait_for([&] { return seen.of(id).size() >= 4; }, 60000))
        << mztest::read_file(log());
    EXPECT_EQ((std::vector<std::string>{"63:2", "63:4", "63:15", "60:15"}), seen.of(id));
    EXPECT_TRUE(mztest::wait_for_log_line(
        log(), "ended (status 0) before it reported the step's end; recovering starter", 1000));
    EXPECT_EQ(std::string::npos, mztest::read_file(log()).find("the step goes to the schedd"));
}

// The job CPU limit: past the soft limit the starter gets JobLimit kind 1,
// past the hard one kind 0, each once.
TEST_F(StartdServicesTest, TheJobCpuLimitIsTimedHere) {
    mztest::TestCluster::write_file(comm() + "/fake_starter.burn", "4\n");
    std::string id;
    Job *job = make_job(7, id);
    step_of(job)->editStepVars().job_cpu_limit._soft = 1;
    step_of(job)->editStepVars().job_cpu_limit._hard = 3;
    ASSERT_EQ(1, start_job(job, id));
    ASSERT_TRUE(mztest::wait_for([&] { return seen.of(id).size() >= 2; }, 10000));
    pid_t pid = starter_of(id);
    EXPECT_TRUE(noted(pid, "limit 1 resource 17 hard 3 soft 1", 15000));
    EXPECT_TRUE(noted(pid, "limit 0 resource 17 hard 3 soft 1", 15000));
    mztest::wait_for([] { return false; }, 1500);
    std::string n = notes(pid);
    EXPECT_EQ(1, mztest::count_of(n, "limit 1 resource 17")) << n;
    EXPECT_EQ(1, mztest::count_of(n, "limit 0 resource 17")) << n;
}

// The master's orders: a drained class refuses its starts until it is
// resumed; logging off and on answers the state before; savelog and
// protocol reset are answered; an accounting event reaches the usage.
TEST_F(StartdServicesTest, MasterOrdersClassDrainLoggingAndTheRest) {
    ctl(85, {"short", "night"});
    ASSERT_TRUE(mztest::wait_for_log_line(log(), "class night drained", 5000));
    std::string id;
    Job *job = make_job(8, id);
    step_of(job)->editStepVars().step_class = "short";
    EXPECT_EQ(-1,
              d->startStep(job, string(id.c_str()), dispatched, string(cluster.host().c_str())));
    EXPECT_TRUE(mztest::wait_for_log_line(log(), "class short is drained here", 30000));
    std::string other;
    Job *other_job = make_job(9, other);
    step_of(other_job)->editStepVars().step_class = "long";
    EXPECT_EQ(1, start_job(other_job, other));
    ctl(86, {"short"});
    ASSERT_TRUE(mztest::wait_for_log_line(log(), "class short resumed", 5000));
    EXPECT_TRUE(d->classDrained("night"));
    EXPECT_EQ(1, start_job(job, id));
    ctl(86, {});
    ASSERT_TRUE(mztest::wait_for([&] { return !d->classDrained("night"); }, 5000));

    EXPECT_EQ(1, binary(111, 0));  // it was on
    EXPECT_FALSE(startdLogging());
    EXPECT_EQ(0, binary(111, 1));  // it was off
    EXPECT_TRUE(startdLogging());
    EXPECT_EQ(1, binary(112, 0));
    EXPECT_FALSE(startdSaveLogs());
    EXPECT_EQ(1, binary(112, 1));
    EXPECT_EQ(1, send(36, [](MzStream &s) {
                  string h("cm.example");
                  int v = 90;
                  return s.route(h) && s.route(v);
              }));
    EXPECT_TRUE(mztest::wait_for_log_line(log(), "cm.example speaks version 90", 30000));

    ASSERT_TRUE(mztest::wait_for([&] { return seen.of(other).size() >= 2; }, 10000));
    ctl(61, {}, "nightly");
    EXPECT_TRUE(mztest::wait_for_log_line(log(), "event nightly noted for", 5000));
}

// An accounting event is added to each step's last status, which may be on
// its way to the schedd at that moment: the two never overlap (the thread
// sanitizer's build sees it if they do), and every status arrives whole.
TEST_F(StartdServicesTest, AccountingEventsAddedWhileStatusesGoOutLeaveEachStatusWhole) {
    std::string id;
    start_running(10, id);
    StartdStep step;
    ASSERT_TRUE(d->steps().find(string(id.c_str()), step));
    const size_t before = seen.of(id).size();
    const int statuses = 20;
    std::atomic<bool> sent{false};
    std::atomic<int> noted{0};
    // The events go on until the schedd has every status (at most 5,000).
    std::thread events([&] {
        while (!sent.load() && noted.load() < 5000) {
            d->accountingEvent(string("nightly"));
            noted.fetch_add(1);
        }
    });
    for (int i = 0; i < statuses; ++i) {
        RefHolder<Status> st(new Status(), "test");
        st->state_code = Status::RUNNING;
        d->relayStatus(step, st.get());
    }
    bool all = mztest::wait_for([&] { return seen.of(id).size() >= before + statuses; }, 30000);
    sent.store(true);
    events.join();
    ASSERT_TRUE(all) << mztest::read_file(log());
    std::vector<std::string> got = seen.of(id);
    for (size_t i = before; i < got.size(); ++i) EXPECT_EQ("63:4", got[i]) << i;
    EXPECT_GT(noted.load(), 0);
}

}  // namespace
