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
#include "coremz/model/Node.h"
#include "coremz/model/TaskInstance.h"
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
#include "schedd/records/QdStep.h"
#include "testing/FakeCentralManager.h"
#include "testing/MzTestCluster.h"
#include "schedd/testing/Probe.h"
#include "schedd/testing/ScheddDaemonFixture.h"

namespace {

Element *any_element(Element *e) { return e; }

using mztest::CmStartOrder;

// The startd of this machine: takes the fan-out messages (start orders)
// and answers 1.
std::atomic<int> startd_messages{0};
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
    void do_command() override {
        MzStream &s = *_stream;
        if (!(_result = s.endofrecord(1))) return;
        s.decode();
        s.skiprecord();
        for (;;) {
            Element *e = nullptr;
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
        done = true;
    }
    int reInit(int) override { return 0; }
    std::vector<std::string> ids;
    std::atomic<int> trailer{-1};
    std::atomic<bool> done{false};
};

class JobStartTest : public mztest::ScheddDaemonFixture {
  protected:
    // This machine's startd is played by the test (take_message).
    void SetUp() override {
        mztest::ScheddDaemonFixture::SetUp();
        if (HasFatalFailure()) return;
        startd_table.registerCommand(103, "HierarchicalMessage", &take_message);
        startd_listener = std::make_unique<Listener>(&startd_table);
        startd_listener->setConnectionTimeout(5000);
        startd_info = std::make_unique<InetListenInfo>(startd_port);
        ASSERT_EQ(0, startd_listener->startStream(startd_info.get(), 1));
        startd_messages = 0;
        start_schedd();
    }
    void TearDown() override {
        stop_schedd();
        startd_listener.reset();
        mztest::ScheddDaemonFixture::TearDown();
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
            if (Step *s = j->getFirstStep(cur)) out.push_back({s->id().data(), s->state_code});
            j->get_ref("test");
            j->rel_ref("test");
        }
        delete jobs;
        return out;
    }

    CommandTable startd_table;
    std::unique_ptr<Listener> startd_listener;
    std::unique_ptr<InetListenInfo> startd_info;
};

TEST_F(JobStartTest, AnIdleStepIsTakenAndStoredPendingAndASecondStartResetsTheCentralManager) {
    Job *job = submit();
    ASSERT_NE(nullptr, job);
    QdStep *st = dispatched(job, 1700000000);
    ASSERT_NE(nullptr, st);
    std::string id = st->id().data();
    EXPECT_EQ(1, start(id, st));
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
    EXPECT_EQ(-1, start(id, st));
    ASSERT_TRUE(mztest::wait_for([&] { return fake.resets.load() == resets + 1; }, 8000))
        << logText();
    EXPECT_NE(std::string::npos, logText().find("JOB_START:  CM sent start order for Step " + id +
                                                " whose state is Pending."));
    stop_schedd();
    std::vector<std::pair<std::string, int>> steps = spooled_steps();
    ASSERT_EQ(1u, steps.size());
    EXPECT_EQ(id, steps[0].first);
    EXPECT_EQ(Step::PENDING, steps[0].second);
    EXPECT_EQ(resets + 1, fake.resets.load());
}

TEST_F(JobStartTest, AStepTheScheddDoesNotHoldIsRefusedAndReportedRemoved) {
    Job *job = submit();
    ASSERT_NE(nullptr, job);
    QdStep *st = dispatched(job, 1700000000);
    ASSERT_NE(nullptr, st);
    std::string unknown = cluster.host() + ".999.0";
    EXPECT_EQ(-1, start(unknown, st));
    ASSERT_TRUE(mztest::wait_for([&] { return !fake.reports_of(8).empty(); }, 8000)) << logText();
    std::vector<mztest::FakeCentralManager::Report> removed = fake.reports_of(8);
    ASSERT_EQ(1u, removed.size());
    EXPECT_EQ(unknown, removed[0].step);
    EXPECT_EQ(0, removed[0].dispatch);
    EXPECT_NE(std::string::npos,
              logText().find("JOB_START:  Step " + unknown + " cannot be found in Schedd."));
    // The schedd's own step is left as it was.
    stop_schedd();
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
    EXPECT_EQ(1000, start(id, nullptr, 110));
    EXPECT_NE(std::string::npos,
              logText().find("JOB_START: Cannot receive cluster list for step " + id + " from CM."))
        << logText();
    stop_schedd();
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
    all->get_ref("test");
    send(all);
    ASSERT_TRUE(all->done.load()) << logText();
    EXPECT_EQ(ids, all->ids);
    EXPECT_EQ(2, all->trailer.load());
    all->rel_ref("test");
    // The schedd writes its line after the last record has left, so the
    // client can have read everything before it is written.
    EXPECT_TRUE(cluster.wait_for_log(log(), "SendAllJobs completed, sent 2 jobs.", 5000))
        << logText();
    // A report made meanwhile waits on the blocked queues.
    Job *job;
    {
        std::lock_guard<std::mutex> l(fake.m);
        job = fake.jobs.back();
    }
    std::string unknown = cluster.host() + ".998.0";
    EXPECT_EQ(-1, start(unknown, dispatched(job, 1)));
    ASSERT_TRUE(cluster.wait_for_log(log(), "JOB_START:  Step " + unknown, 5000));
    EXPECT_FALSE(mztest::wait_for([&] { return !fake.reports_of(8).empty(); }, 1500));
    std::atomic<int> ack{1000};
    // EnableNegotiatorQueue, routed as the central manager routes it.
    auto *enable = new mztest::Probe(118, &ack);
    enable->setRouteLevels(3, 2);
    send(enable);
    EXPECT_EQ(1, ack.load());
    ASSERT_TRUE(mztest::wait_for([&] { return !fake.reports_of(8).empty(); }, 8000)) << logText();
    EXPECT_EQ(unknown, fake.reports_of(8)[0].step);
}

// A parallel step's start: the order must say where its master task runs
// (the negotiator's task instances). Without that the start is refused
// once: the answer carries the reason, the step is Idle again with the
// reason among its messages, and the central manager hears Rejected with a
// machine to keep the step away from, so that it does not send the same
// order again in its next cycle.
TEST_F(JobStartTest, AParallelStepStartsOnlyWithItsMastersMachineAndARefusalSaysWhy) {
    struct Case {
        const char *what;
        bool instances;
        int answer;
    } cases[] = {
        {"no task instances", false, -1},
        {"the master on the first machine", true, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Job *job = submit(
            "# @ job_type = parallel\n# @ node = 2\n# @ executable = /bin/true\n# @ queue\n");
        ASSERT_NE(nullptr, job);
        QdStep *st = dispatched(job, 1700000000);
        ASSERT_NE(nullptr, st);
        MzMachine *other = new MzMachine(string("other.invalid"));
        other->get_ref("test");
        machines.push_back(other);
        st->addMachine(*other, 0);
        if (c.instances) {
            UiLink<Node> *nc = nullptr;
            Node *n = st->nodes._list.next(nc);
            ASSERT_NE(nullptr, n);
            UiLink<Task> *tc = nullptr;
            int id = 0;
            for (Task *t = n->tasks._list.next(tc); t; t = n->tasks._list.next(tc)) {
                if (t->parallel_type == Task::MASTER) {
                    TaskInstance *ti = new TaskInstance();
                    ti->task_id = -1;
                    ti->machine_name = cluster.host().c_str();
                    t->addInstance(ti);
                    continue;
                }
                for (const char *m : {cluster.host().c_str(), "other.invalid"}) {
                    TaskInstance *ti = new TaskInstance();
                    ti->task_id = id++;
                    ti->machine_name = m;
                    t->addInstance(ti);
                }
            }
        }
        std::string id = st->id().data();
        std::string reason;
        EXPECT_EQ(c.answer, start_with_reason(id, st, reason)) << logText();
        if (c.answer == 1) {
            EXPECT_EQ("", reason);
            EXPECT_TRUE(
                logHas("MZ: Step " + id + ": state change Idle(old)->Idle(cur)->Pending(new)"))
                << logText();
            EXPECT_TRUE(mztest::wait_for([] { return startd_messages.load() >= 1; }, 8000));
            continue;
        }
        EXPECT_NE(std::string::npos, reason.find("its master machine is not among the machines"))
            << reason;
        EXPECT_NE(std::string::npos, logText().find("MACHINELIST IS CORRUPTED"));
        ASSERT_TRUE(mztest::wait_for([&] { return !fake.reports_of(11).empty(); }, 8000))
            << logText();
        std::vector<mztest::FakeCentralManager::Report> rejected = fake.reports_of(11);
        ASSERT_EQ(1u, rejected.size());
        EXPECT_EQ(id, rejected[0].step);
        EXPECT_EQ(cluster.host(), rejected[0].machine) << "the rejecting machine is named";
        EXPECT_EQ(0, startd_messages.load()) << "nothing went to the startds";
    }
    // The refused step is Idle in the spool, the started one Pending.
    stop_schedd();
    std::vector<std::pair<std::string, int>> steps = spooled_steps();
    ASSERT_EQ(2u, steps.size());
    EXPECT_EQ(Step::IDLE, steps[0].second);
    EXPECT_EQ(Step::PENDING, steps[1].second);
}

}  // namespace
