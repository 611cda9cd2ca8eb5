// The start order and the resynchronisation against the schedd program on
// loopback, with this process as its central manager: the negotiator's
// start order for an idle step, for a step the schedd does not hold and
// for a step already dispatched; SendAllJobs with the reports it holds back
// until EnableNegotiatorQueue; orders whose items cannot be read.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "coremz/api/JobManagement.h"
#include "coremz/api/MzSubmit.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/Status.h"
#include "coremz/model/Step.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/MzError.h"
#include "coremz/spool/JobQueue.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "schedd/QdStep.h"
#include "testing/FakeCentralManager.h"
#include "testing/MzTestCluster.h"

namespace {

const char *const schedd_program = MIROZ_BINARY_DIR "/schedd/Miroz_schedd";

// Passed to Element::route_decode as the hook that sees the decoded element. Handing it back
// unchanged lets elements of whatever type through, so SendAll can tell jobs from the trailer
// itself.
Element *any_element(Element *e) { return e; }

using FakeCM = mztest::FakeCentralManager;
using mztest::CmStartOrder;

// The startd of this machine: takes the fan-out messages (start orders)
// and answers 1.
std::atomic<int> startd_messages{0};
// The message body is not read. The count goes up before the answer is written, so a test may see
// it rise while the sender is still waiting for its 1.
int take_message(MzStream &s, Machine *, void *) {
    startd_messages++;
    s.encode();
    int ack = 1;
    return s.route(ack) && s.endofrecord(1);
}

// SendAllJobs (25): the ids of the jobs and the count of the trailer.
class SendAll : public OutboundTransAction {
  public:
    SendAll() : OutboundTransAction(25, MZ_SOCKET_STREAM) { setRouteLevels(3, 2); }
    // The request has no items: the record is closed at once and the stream is turned round to
    // read. Jobs follow one by one until the first element that is not a Job. With two jobs held
    // the reply is Job, Job, integer 2.
    void do_command() override {
        MzStream &s = *_stream;
        if (!(_result = s.endofrecord(1))) return;
        s.decode();
        s.skiprecord();
        for (;;) {
            Element *e = nullptr;
            // A failed read or a null element ends the list without a trailer, so trailer keeps
            // its -1 and the test can tell a cut-off reply from a complete one.
            if (!Element::route_decode(s, e, &any_element) || !e) break;
            if (Job *j = dynamic_cast<Job *>(e)) {
                ids.push_back(j->id().data());
                Element::discard(e);
                continue;
            }
            int n = -1;
            if (e->type() == MZ_IntegerElement && e->to_int(n)) trailer = n;
            Element::discard(e);
            break;
        }
        // Set last, after ids and trailer are filled, and also when the list broke off early. It
        // stays false only if the request could not be sent, so a test has to check ids and
        // trailer as well.
        done = true;
    }
    int reInit(int) override { return 0; }
    std::vector<std::string> ids;
    std::atomic<int> trailer{-1};
    std::atomic<bool> done{false};
};

// An order answered with one int (EnableNegotiatorQueue).
class Simple : public OutboundTransAction {
  public:
    // The pointer is kept until the reply arrives, so the caller's atomic has to outlive the
    // transaction.
    Simple(int code, std::atomic<int> *answer)
        : OutboundTransAction(code, MZ_SOCKET_STREAM), _answer(answer) {
        setRouteLevels(3, 2);
    }
    void do_command() override {
        if (!(_result = _stream->endofrecord(1))) return;
        _stream->decode();
        int v = 0;
        // The answer is stored only when an int was really read; otherwise the caller's starting
        // value (1000 in these tests) stays and shows that no answer came.
        if (_stream->skiprecord() && _stream->route(v)) _answer->store(v);
    }
    int reInit(int) override { return 0; }

  private:
    std::atomic<int> *_answer;
};

// Runs a real schedd as a child process while this process plays its peers: the central manager
// (cm with fake), the startd, and the submitting client. SetUp starts the listeners before the
// schedd, and TearDown stops the schedd before it takes them down.
class JobStartTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The factory is a static shared by the whole process, so the old one is kept for TearDown
        // to put back.
        saved_alloc = Step::_allocFcn;
        // The central manager keeps the steps it is sent as the schedd's
        // class, which routes the machines of a start order.
        Step::_allocFcn = &QdStep::createQdStep;
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        fake.registerOn(table);
        cm = std::make_unique<Listener>(&table, &fake);
        cm->setConnectionTimeout(5000);
        info = std::make_unique<InetListenInfo>(cluster.port("NEGOTIATOR_PORT"));
        ASSERT_EQ(0, cm->startStream(info.get(), 1));
        // Registered before startStream, so that the first connection already finds its handler.
        startd_table.registerCommand(103, "HierarchicalMessage", &take_message);
        startd = std::make_unique<Listener>(&startd_table);
        startd->setConnectionTimeout(5000);
        // The port has to be known before the configuration is written below, because
        // MIROZ_STARTD_PORT is what directs the schedd's start orders to this listener.
        int startd_port = mztest::free_loopback_port(SOCK_STREAM);
        startd_info = std::make_unique<InetListenInfo>(startd_port);
        ASSERT_EQ(0, startd->startStream(startd_info.get(), 1));
        // The counter is global and outlives a fixture, so each test starts it from zero.
        startd_messages = 0;
        cluster.write_config("SCHEDD_DEBUG = D_SCHEDD D_FULLDEBUG\nSCHEDD_INTERVAL = 300\n" +
                             std::string("MIROZ_STARTD_PORT = ") + std::to_string(startd_port) +
                             "\n");
        ASSERT_EQ(0, config.config(cluster.config_file().c_str(), 0));
        MzConfig::setCurrent(&config);
        setenv("MIROZ_CONFIG", cluster.config_file().c_str(), 1);
        setenv("MZ_CLUSTER_LIST", "", 1);
        setenv("MZ_CLUSTER_OPTION", "", 1);
        schedd = cluster.start(schedd_program, {"-f"});
        ASSERT_NE(nullptr, schedd);
        ASSERT_TRUE(cluster.wait_for_log(log(), "init_wakeup_timers:", 10000)) << logText();
        // The start-up reset notice.
        ASSERT_TRUE(mztest::wait_for([&] { return fake.resets.load() >= 1; }, 8000)) << logText();
    }
    void TearDown() override {
        stop();
        if (schedd) {
            // The program is expected to write to its log only; output in this file fails the
            // test.
            EXPECT_EQ("", mztest::read_file(cluster.dir() + "/Miroz_schedd.out"));
        }
        if (HasFailure()) std::cerr << "ScheddLog:\n" << logText() << std::endl;
        cm.reset();
        startd.reset();
        delete jm;
        delete ApiProcess::theApiProcess;
        // Drops the references that dispatched() took.
        for (MzMachine *m : machines) m->rel_ref("test");
        MzConfig::setCurrent(nullptr);
        MzIdentity::setSocket(nullptr);
        unsetenv("MIROZ_CONFIG");
        Step::_allocFcn = saved_alloc;
    }
    std::string log() const { return cluster.dir() + "/log/ScheddLog"; }
    std::string logText() const { return mztest::read_file(log()); }
    // May be called twice: a test stops the schedd before it reads the spool, and the call from
    // TearDown then finds no running child and returns.
    void stop() {
        if (!schedd || !schedd->running()) return;
        kill(schedd->pid(), SIGTERM);
        EXPECT_TRUE(schedd->wait_exit(10000)) << logText();
    }
    // Submits a one-step job; the job the central manager was told of.
    Job *submit() {
        // Counted before the submit, since the central manager may be told of the job before
        // mz_submit_xtnd returns.
        size_t before = fake.job_count();
        std::string path = cluster.dir() + "/one.cmd";
        mztest::TestCluster::write_file(path, "# @ executable = /bin/true\n# @ queue\n");
        std::vector<char> name(path.begin(), path.end());
        name.push_back('\0');
        MzError *err = nullptr;
        Job *job = nullptr;
        delete jm;
        // Cleared so that TearDown does not delete the old object a second time if the submit
        // fails without setting a new one.
        jm = nullptr;
        int rc = mz_submit_xtnd(name.data(), &jm, &job, nullptr, nullptr, 10, nullptr, &err, 1);
        if (err) {
            string e;
            err->explain(1, e);
            ADD_FAILURE() << e.data();
            delete err;
        }
        EXPECT_EQ(0, rc);
        if (!mztest::wait_for([&] { return fake.job_count() > before; }, 8000)) return nullptr;
        // Handlers of the listener add to fake.jobs while the test runs, hence the lock. The job
        // returned is the fake's copy, not the one the submit call filled in.
        std::lock_guard<std::mutex> l(fake.m);
        return fake.jobs.back();
    }
    // The negotiator's copy of the job's first step, dispatched to this
    // machine at dispatch time `when`.
    QdStep *dispatched(Job *job, int64_t when) {
        UiLink<Step> *cur = nullptr;
        // The cast works because SetUp made QdStep::createQdStep the step factory. Null comes back
        // for a job without steps or a step of another class.
        QdStep *st = dynamic_cast<QdStep *>(job->getFirstStep(cur));
        if (!st) return nullptr;
        MzMachine *m = new MzMachine(string(cluster.host().c_str()));
        // A reference of the fixture's own keeps the machine valid until TearDown, whatever the
        // step does with its list.
        m->get_ref("test");
        machines.push_back(m);
        st->addMachine(*m, 0);
        st->dispatch_time = when;
        st->state_code = Step::PENDING;  // the negotiator made it Pending
        return st;
    }
    MachineQueue *queue() {
        MachineQueue *q =
            new MachineQueue(cluster.host().c_str(), cluster.port("SCHEDD_PORT"), MZ_SOCKET_STREAM);
        q->setTimeout(5000);
        return q;
    }
    // Sends tx on a queue of its own and waits until it is done.
    void send(OutboundTransAction *tx) {
        MachineQueue *q = queue();
        q->enQueue(tx, nullptr);
        // A timeout is not reported here; the caller notices it by an answer or a done flag that
        // has not changed.
        mztest::wait_for([&] { return q->pending() == 0; }, 8000);
        q->rel_ref("test");
    }
    int start(int code, const std::string &id, Step *st) {
        // 1000 is neither of the answers the tests expect from the schedd: 1 means taken, -1
        // refused, and 1000 that nothing was read.
        std::atomic<int> answer{1000};
        send(new CmStartOrder(code, id, st, &answer));
        return answer.load();
    }
    // The first step of the jobs in the job queue (the schedd stopped).
    std::vector<std::pair<std::string, int>> spooled_steps() {
        std::vector<std::pair<std::string, int>> out;
        JobQueue q((cluster.dir() + "/spool/job_queue").c_str(), O_RDWR, 0600, nullptr, nullptr);
        SimpleVector<Job *> *jobs = q.scan_all();
        if (!jobs) return out;
        for (int i = 0; i < jobs->size(); i++) {
            Job *j = (*jobs)[i];
            UiLink<Step> *cur = nullptr;
            // Id and state are copied out before the job's reference is dropped, so the result
            // does not depend on the job records.
            if (Step *s = j->getFirstStep(cur)) out.push_back({s->id().data(), s->state_code});
            j->get_ref("test");
            j->rel_ref("test");
        }
        delete jobs;
        return out;
    }

    mztest::TestCluster cluster;
    MzConfig config;
    FakeCM fake;
    CommandTable table;
    // The listeners point at the tables and the fake, which are declared before them and therefore
    // destroyed after them.
    std::unique_ptr<Listener> cm;
    std::unique_ptr<InetListenInfo> info;
    CommandTable startd_table;
    std::unique_ptr<Listener> startd;
    std::unique_ptr<InetListenInfo> startd_info;
    mztest::Child *schedd = nullptr;
    JobManagement *jm = nullptr;
    std::vector<MzMachine *> machines;
    Step *(*saved_alloc)() = nullptr;
};

TEST_F(JobStartTest, AnIdleStepIsTakenAndStoredPendingAndASecondStartResetsTheCentralManager) {
    Job *job = submit();
    ASSERT_NE(nullptr, job);
    QdStep *st = dispatched(job, 1700000000);
    ASSERT_NE(nullptr, st);
    std::string id = st->id().data();
    EXPECT_EQ(1, start(3, id, st));
    EXPECT_NE(
        std::string::npos,
        logText().find("MZ: Step " + id + ": state change Idle(old)->Idle(cur)->Pending(new)"))
        << logText();
    EXPECT_NE(std::string::npos, logText().find("JOB_START: Step " + id + " on (1) servers:"));
    // Its start order went down the tree to the startd.
    EXPECT_TRUE(mztest::wait_for([] { return startd_messages.load() >= 1; }, 8000)) << logText();
    // The step is no longer idle: the two sides disagree, and the central
    // manager is asked to fetch everything again, once.
    int resets = fake.resets.load();
    // The very same order again: the first made the step Pending, so this one is refused with -1
    // and resets goes from its noted value to that value plus one.
    EXPECT_EQ(-1, start(3, id, st));
    ASSERT_TRUE(mztest::wait_for([&] { return fake.resets.load() == resets + 1; }, 8000))
        << logText();
    EXPECT_NE(std::string::npos, logText().find("JOB_START:  CM sent start order for Step " + id +
                                                " whose state is Pending."));
    stop();
    std::vector<std::pair<std::string, int>> steps = spooled_steps();
    ASSERT_EQ(1u, steps.size());
    EXPECT_EQ(id, steps[0].first);
    EXPECT_EQ(Step::PENDING, steps[0].second);
    // Checked again once the schedd has exited, when no further notice can come: one refused order
    // caused exactly one reset.
    EXPECT_EQ(resets + 1, fake.resets.load());
}

TEST_F(JobStartTest, AStepTheScheddDoesNotHoldIsRefusedAndReportedRemoved) {
    Job *job = submit();
    ASSERT_NE(nullptr, job);
    QdStep *st = dispatched(job, 1700000000);
    ASSERT_NE(nullptr, st);
    std::string unknown = cluster.host() + ".999.0";
    // The order carries a real step under an id that the schedd has no record of, so it is the id
    // that decides the refusal.
    EXPECT_EQ(-1, start(3, unknown, st));
    ASSERT_TRUE(mztest::wait_for([&] { return !fake.reports_of(8).empty(); }, 8000)) << logText();
    std::vector<FakeCM::Report> removed = fake.reports_of(8);
    ASSERT_EQ(1u, removed.size());
    EXPECT_EQ(unknown, removed[0].step);
    // The report's dispatch time is 0, not the 1700000000 that the order's step carried.
    EXPECT_EQ(0, removed[0].dispatch);
    EXPECT_NE(std::string::npos,
              logText().find("JOB_START:  Step " + unknown + " cannot be found in Schedd."));
    // The schedd's own step is left as it was.
    stop();
    std::vector<std::pair<std::string, int>> steps = spooled_steps();
    ASSERT_EQ(1u, steps.size());
    EXPECT_EQ(Step::IDLE, steps[0].second);
}

TEST_F(JobStartTest, OrdersWhoseItemsCannotBeReadAreNotAnswered) {
    Job *job = submit();
    ASSERT_NE(nullptr, job);
    UiLink<Step> *cur = nullptr;
    std::string id = job->getFirstStep(cur)->id().data();
    // A scale-across start without its cluster list.
    EXPECT_EQ(1000, start(110, id, nullptr));
    EXPECT_NE(std::string::npos,
              logText().find("JOB_START: Cannot receive cluster list for step " + id + " from CM."))
        << logText();
    stop();
    std::vector<std::pair<std::string, int>> steps = spooled_steps();
    ASSERT_EQ(1u, steps.size());
    EXPECT_EQ(Step::IDLE, steps[0].second);
}

TEST_F(JobStartTest, SendAllJobsHoldsTheReportsBackUntilEnableNegotiatorQueue) {
    std::vector<std::string> ids;
    for (int i = 0; i < 2; i++) {
        Job *j = submit();
        ASSERT_NE(nullptr, j);
        ids.push_back(j->id().data());
    }
    SendAll *all = new SendAll();
    // The test reads ids, trailer and done after the queue has finished with the transaction; this
    // reference keeps it alive until then.
    all->get_ref("test");
    send(all);
    ASSERT_TRUE(all->done.load()) << logText();
    // Compares the order too: the jobs have to arrive as they were submitted.
    EXPECT_EQ(ids, all->ids);
    EXPECT_EQ(2, all->trailer.load());
    all->rel_ref("test");
    EXPECT_NE(std::string::npos, logText().find("SendAllJobs completed, sent 2 jobs."));
    // A report made meanwhile waits on the blocked queues.
    Job *job;
    {
        std::lock_guard<std::mutex> l(fake.m);
        job = fake.jobs.back();
    }
    std::string unknown = cluster.host() + ".998.0";
    // The order itself is still answered with -1 straight away; what is held back is the removal
    // report to the central manager.
    EXPECT_EQ(-1, start(3, unknown, dispatched(job, 1)));
    // The log line shows that the schedd has handled the order, so the wait that follows tests a
    // report that is held, not one that is yet to be made.
    ASSERT_TRUE(cluster.wait_for_log(log(), "JOB_START:  Step " + unknown, 5000));
    // A pass takes the full 1.5 seconds, because the report must stay away for the whole wait.
    EXPECT_FALSE(mztest::wait_for([&] { return !fake.reports_of(8).empty(); }, 1500));
    std::atomic<int> ack{1000};
    send(new Simple(118, &ack));
    EXPECT_EQ(1, ack.load());
    ASSERT_TRUE(mztest::wait_for([&] { return !fake.reports_of(8).empty(); }, 8000)) << logText();
    // The report made while the queues were blocked was kept, not dropped, and still names the
    // unknown step.
    EXPECT_EQ(unknown, fake.reports_of(8)[0].step);
}

}  // namespace
