// The relays of a parallel step's orders in a startd of this process, with
// the stand-in starter and a schedd of the test's own: InitiateExecutable
// (64) and the direct SendMasterPort (163) from the step's schedd reach the
// step's starter; an unknown step or another machine's order reaches
// nothing and is answered -1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "coremz/model/Job.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/Node.h"
#include "coremz/model/Step.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/wire/MzStream.h"
#include "startd/Startd.h"
#include "startd/StartdOrders.h"
#include "startd/StartdSteps.h"
#include "startd/testing/StepOrder.h"
#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"

namespace {

const std::string fake_starter = MIROZ_BINARY_DIR "/platform/startd/startd_fake_starter";
// Goes into startStep and again into applyStepOrder, so a later order carries the same dispatch
// time as the start of its step.
const int64_t dispatched = 1700000000;

// The schedd's side: statuses (63) counted and answered 1.
struct Statuses {
    std::atomic<int> count{0};
    // Handles statuses until the connection ends or another code comes. The first skiprecord moves
    // to the next record; the second drops the rest of the status, whose content does not matter
    // here, before the stream turns round for the answer.
    bool serve(MzStream &s) {
        for (;;) {
            s.decode();
            int code = 0;
            if (!s.skiprecord() || !s.route(code) || code != 63) return true;
            ++count;
            s.skiprecord();
            s.encode();
            int one = 1;
            if (!s.route(one) || !s.endofrecord(1)) return true;
        }
    }
};

class OrderOut : public startdtest::AnsweredOrderOut {
  public:
    OrderOut(int code, std::function<int(MzStream &)> writer, std::atomic<int> *answer,
             std::atomic<int> *done)
        : AnsweredOrderOut(code, answer, done), _writer(std::move(writer)) {}
    // The answer is read only after the order went out whole; otherwise the caller's answer keeps
    // its starting value.
    void do_command() override {
        _result = _writer(*_stream) && _stream->endofrecord(TRUE);
        if (_result) read_answer();
    }

  private:
    std::function<int(MzStream &)> _writer;
};

// Runs a real Startd inside the test process, with a schedd peer that takes its statuses, and
// sends it orders over its TCP port as another daemon would.
class StartdExecRelaysTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        // The same port goes into the configuration and is used by send(), so the orders reach
        // this startd.
        port = mztest::free_loopback_port();
        cluster.write_config(
            "STARTD_DEBUG = D_FULLDEBUG\nSTARTD_INTERVAL = 60\n"
            "MIROZ_STARTD_PORT = " +
            std::to_string(port) + "\nSTARTER = " + fake_starter + "\n");
        setenv("MIROZ_CONFIG", cluster.config_file().c_str(), 1);
        // The peer listens before the startd exists, so the first status of a step already finds
        // someone to answer it.
        schedd = std::make_unique<mztest::FakePeer>(
            cluster.port("SCHEDD_PORT"), [this](MzStream &s, bool) { return seen.serve(s); });
        ASSERT_TRUE(schedd->ok());
        d = new Startd();
        std::string comm_dir = comm();
        std::vector<std::string> words{"Miroz_startd", "-f", "-c", comm_dir};
        std::vector<char *> argv;
        for (auto &w : words) argv.push_back(w.data());
        // argv has the shape that main gets: four words and a closing null that the count of 4
        // leaves out. The pointers lead into words, which must outlive the call.
        argv.push_back(nullptr);
        ASSERT_EQ(0, d->initialize(4, argv.data()));
        d->config();
        d->startThreads();
    }
    void TearDown() override {
        // TearDown also runs when an assertion in SetUp failed, perhaps before the startd was
        // made, hence the check. The steps are forgotten while the startd that holds them still
        // exists.
        if (d)
            for (const std::string &id : d->steps().ids()) d->steps().forget(string(id.c_str()));
        delete d;
        unsetenv("MIROZ_CONFIG");
        MzIdentity::setSocket(nullptr);
    }
    std::string comm() const { return cluster.dir() + "/comm"; }
    std::string notes(pid_t pid) {
        return mztest::read_file(comm() + "/fake_starter." + std::to_string(pid));
    }
    // Starts step <host>.<number>.0 from schedd and waits for its statuses.
    pid_t start(int number, const std::string &schedd_host, std::string &id) {
        Job *job = new Job();
        job->get_ref("test");
        job->schedd_host = cluster.host().c_str();
        job->number = number;
        Step *st = new Step();
        st->number = 0;
        st->addNode(new Node());
        job->addStep(st);
        // Read after the step has joined its job, since the id is built from the job's host and
        // number.
        id = st->id().data();
        // The sending host is given apart from the job's own schedd_host. With "elsewhere.example"
        // the id still names this cluster's host, but the step belongs to another machine, which
        // is what the refusals depend on.
        int rc = d->startStep(job, string(id.c_str()), dispatched, string(schedd_host.c_str()));
        job->rel_ref("test");
        if (rc != 1) return -1;
        StartdStep s;
        // A step can be known before its starter runs, so the wait is for a process id above 0 and
        // not just for the entry.
        if (!mztest::wait_for(
                [&] { return d->steps().find(string(id.c_str()), s) && s.starter > 0; }, 10000))
            return -1;
        // Waits until the starter has noted its job, so that orders sent next meet a starter that
        // is already at work.
        mztest::wait_for([&] { return notes(s.starter).find("job ") != std::string::npos; }, 10000);
        return s.starter;
    }
    int send(int code, std::function<int(MzStream &)> writer) {
        // INT_MIN stands for no answer at all, so a lost order cannot pass for a refusal with -1.
        std::atomic<int> answer{INT_MIN}, done{0};
        MachineQueue *q = new MachineQueue("127.0.0.1", port, MZ_SOCKET_STREAM);
        q->setRetryDelay(100);
        q->enQueue(new OrderOut(code, std::move(writer), &answer, &done), nullptr);
        mztest::wait_for([&] { return done.load() != 0; }, 5000);
        q->rel_ref("test");
        return answer.load();
    }
    int initiate(const std::string &id) {
        // The id is captured by value because the writer runs later, from the queue. route wants a
        // string it can modify, so a local one is made inside.
        return send(64, [=](MzStream &s) {
            string sid(id.c_str());
            return s.route(sid);
        });
    }
    int master_port(const std::string &id, int p, const std::string &host) {
        return send(163, [=](MzStream &s) {
            string sid(id.c_str()), h(host.c_str());
            int v = p;
            return s.route(sid) && s.route(v) && s.route(h);
        });
    }

    // Members are destroyed in reverse order, so schedd goes before seen, which its callback uses,
    // and before the cluster.
    mztest::TestCluster cluster;
    int port = 0;
    Statuses seen;
    std::unique_ptr<mztest::FakePeer> schedd;
    Startd *d = nullptr;
};

TEST_F(StartdExecRelaysTest, TheStepsSchedsOrdersReachItsStarterAndNoOneElses) {
    std::string id, other;
    pid_t pid = start(4, cluster.host(), id);
    ASSERT_GT(pid, 0);
    // A step whose start order came from another machine.
    pid_t other_pid = start(5, "elsewhere.example", other);
    ASSERT_GT(other_pid, 0);

    // The refused orders go first and the accepted ones last. Refused port orders carry 4711 and
    // the accepted one 4712, so the notes would show which of them got through.
    struct Case {
        const char *what;
        int answer;
        std::function<int()> send;
    } cases[] = {
        {"64, unknown step", -1, [&] { return initiate("nohost.9.0"); }},
        {"64, another schedd's step", -1, [&] { return initiate(other); }},
        {"163, unknown step", -1, [&] { return master_port("nohost.9.0", 4711, "m.example"); }},
        {"163, another schedd's step", -1, [&] { return master_port(other, 4711, "m.example"); }},
        {"64", 1, [&] { return initiate(id); }},
        {"163", 1, [&] { return master_port(id, 4712, "master.example"); }},
    };
    for (const Case &c : cases) EXPECT_EQ(c.answer, c.send()) << c.what;
    // The answer 1 comes from the startd, not from the starter, so the starter's notes may appear
    // a little later and have to be waited for.
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            std::string n = notes(pid);
            return n.find("initiate executable") != std::string::npos &&
                   n.find("master master.example 4712") != std::string::npos;
        },
        5000))
        << notes(pid);
    std::string n = notes(pid);
    // Exactly one of each shows that nothing was relayed twice. "master " with its blank occurs
    // once in "master master.example 4712", because a dot follows the second master.
    EXPECT_EQ(1, mztest::count_of(n, "initiate executable")) << n;
    EXPECT_EQ(1, mztest::count_of(n, "master ")) << n;
    std::string o = notes(other_pid);
    EXPECT_EQ(0, mztest::count_of(o, "initiate executable")) << o;
    EXPECT_EQ(0, mztest::count_of(o, "master ")) << o;
}

// CompleteJob, JobPreempt and JobResume that come down the fan-out tree
// (the other machines of a parallel step get them so) reach the step's
// starter as the direct orders do; another schedd's step and an unknown
// one get nothing.
TEST_F(StartdExecRelaysTest, StepOrdersDownTheFanOutTreeReachTheStarter) {
    std::string id, other;
    pid_t pid = start(6, cluster.host(), id);
    ASSERT_GT(pid, 0);
    pid_t other_pid = start(7, "elsewhere.example", other);
    ASSERT_GT(other_pid, 0);
    // Plays the machine that the orders come from. It bears the cluster's host name, so it matches
    // the schedd of step 6 and not that of step 7, which was started for elsewhere.example.
    MzMachine *from = new MzMachine(string(cluster.host().c_str()));
    from->get_ref("test");
    struct Case {
        int code;
        std::string step;
        int answer;
    } cases[] = {
        {89, "nohost.9.0", 0}, {89, other, -1}, {89, id, 1}, {95, id, 1}, {96, id, 1},
    };
    // applyStepOrder tells the two failures apart: 0 for a step not known here and -1 for another
    // schedd's step, where the direct relays above answer -1 to both.
    for (const Case &c : cases)
        EXPECT_EQ(c.answer, applyStepOrder(c.code, string(c.step.c_str()), dispatched, from))
            << c.code << " " << c.step;
    from->rel_ref("test");
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            std::string n = notes(pid);
            return n.find("order 89") != std::string::npos &&
                   n.find("order 95") != std::string::npos &&
                   n.find("order 96") != std::string::npos;
        },
        5000))
        << notes(pid);
    // Checked after the other starter has noted all three orders; the refused 89 must have left no
    // trace with this one.
    EXPECT_EQ(0, mztest::count_of(notes(other_pid), "order ")) << notes(other_pid);
}

}  // namespace
