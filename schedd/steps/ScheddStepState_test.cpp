// Step state changes in the schedd: the step counters through a step's
// road, the held count, the purge of queued orders on the return to idle,
// the move to Starting once every machine is set up, and the reports the
// changes send.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "coremz/model/MzMachine.h"
#include "coremz/model/Node.h"
#include "coremz/model/Task.h"
#include "coremz/model/TaskInstance.h"
#include "coremz/model/Status.h"
#include "coremz/model/Step.h"
#include "coremz/net/OutboundTransAction.h"
#include "schedd/steps/JobStatusOutboundTransaction.h"
#include "schedd/fanout/OutboundStepTransAction.h"
#include "schedd/daemon/QdDaemon.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddJob.h"
#include "schedd/records/ScheddMachine.h"
#include "schedd/records/ScheddStep.h"
#include "testing/LogCapture.h"

namespace {

std::string text_of(LogCapture &log) {
    std::string out;
    for (const std::string &l : log.lines()) out += l;
    return out;
}

// The schedd with its reports to the central manager recorded (code and
// state) instead of queued.
class ReportingDaemon : public QdDaemon {
  public:
    void doTellCM(OutboundTransAction *t, ScheddStep *r, int state) override {
        {
            std::lock_guard<std::mutex> l(m);
            codes.push_back(t->command());
            states.push_back(state);
        }
        QdDaemon::doTellCM(t, r, state);
    }
    void sendInitiateExec(ScheddStep *, int i) override { execs.push_back(i); }
    std::mutex m;
    std::vector<int> codes, states, execs;
};

class StepStateTest : public ::testing::Test {
  protected:
    // A job of two steps (so that one step's end does not end the job);
    // the first step's record.
    ScheddStep *insert(int hold = 0) {
        job = new QdJob();
        job->get_ref("test");
        job->schedd_host = "hostA";
        job->number = 3;
        for (int n : {0, 1}) {
            QdStep *s = new QdStep();
            s->number = n;
            s->editStepVars().hold = n == 0 ? hold : 0;
            job->addStep(s);
        }
        UiLink<Step> *cur = nullptr;
        step = dynamic_cast<QdStep *>(job->getFirstStep(cur));
        EXPECT_EQ(0, daemon.insertJob(job, 0));
        return daemon.findStep(step->id(), "test");
    }
    // The step dispatched to machines m0.. in the given statuses, as a
    // start gives it them (the step's lock held).
    void dispatch(ScheddStep *r, std::vector<int> statuses) {
        for (size_t i = 0; i < statuses.size(); i++) {
            ScheddMachine *m = new ScheddMachine(string::format("m%d", int(i)));
            m->get_ref("test");
            step->addMachine(*m, 0);
            machines.push_back(m);
        }
        r->createMachineList();
        for (size_t i = 0; i < statuses.size(); i++) r->enqueueStep(int(i), statuses[i]);
    }
    void TearDown() override {
        daemon.workers.synchronize();
        if (job) {
            daemon.deleteJob(job);
            job->rel_ref("test");
        }
        for (ScheddMachine *m : machines) m->rel_ref("test");
    }
    int count(int c) { return daemon.stepCounts[c]; }

    ReportingDaemon daemon;
    QdJob *job = nullptr;
    QdStep *step = nullptr;
    std::vector<ScheddMachine *> machines;
};

TEST_F(StepStateTest, CountersFollowTheStepAlongItsRoad) {
    ScheddStep *r = insert(1);
    ASSERT_NE(nullptr, r);
    // Both steps are idle; the first is on user hold.
    EXPECT_EQ(2, count(QdDaemon::IDLE_COUNT));
    EXPECT_EQ(1, count(QdDaemon::HELD_COUNT));
    struct Stage {
        int state;
        int idle, pending, starting, running, completed, held;
    } stages[] = {
        {Step::PENDING, 1, 1, 0, 0, 0, 1},   {Step::STARTING, 1, 0, 1, 0, 0, 1},
        {Step::RUNNING, 1, 0, 0, 1, 0, 1},   {Step::RUNNING, 1, 0, 0, 1, 0, 1},
        {Step::COMPLETED, 1, 0, 0, 0, 1, 0},
    };
    for (const Stage &s : stages) {
        SCOPED_TRACE(Step::stateName(s.state));
        r->Lock("test");
        int64_t changed = step->state_time;
        int previous = step->previous_state;
        bool same = step->state_code == s.state;
        daemon.requeueStep(r, s.state);
        if (same) {
            // Not a change: the history stays as it was.
            EXPECT_EQ(changed, step->state_time);
            EXPECT_EQ(previous, step->previous_state);
        }
        r->UnLock("test");
        EXPECT_EQ(s.idle, count(QdDaemon::IDLE_COUNT));
        EXPECT_EQ(s.pending, count(QdDaemon::PENDING_COUNT));
        EXPECT_EQ(s.starting, count(QdDaemon::STARTING_COUNT));
        EXPECT_EQ(s.running, count(QdDaemon::RUNNING_COUNT));
        EXPECT_EQ(s.completed, count(QdDaemon::COMPLETED_COUNT));
        EXPECT_EQ(s.held, count(QdDaemon::HELD_COUNT));
    }
    EXPECT_EQ(Step::RUNNING, step->previous_state);
    EXPECT_EQ(Step::COMPLETED, step->recorded_state);
    // The job waits for its second step.
    EXPECT_EQ(1, r->jobRecord()->completedStepCount());
    r->rel_stepRef("test");
}

TEST_F(StepStateTest, AStartIsRefusedBeforeAnythingIsQueued) {
    ScheddStep *r = insert();
    ASSERT_NE(nullptr, r);
    r->Lock("test");
    // A parallel step whose master task runs on a machine it was not given.
    Node *n = new Node();
    Task *t = new Task();
    t->parallel_type = Task::MASTER;
    TaskInstance *ti = new TaskInstance();
    ti->task_id = 0;
    ti->machine_name = "elsewhere";
    t->addInstance(ti);
    n->addTask(t);
    step->addNode(n);
    dispatch(r, {0});
    EXPECT_EQ(-1, daemon.initiateStepStart(r, step));
    string text;
    EXPECT_NE(nullptr, strstr(step->getMessages(text).data(), "its master machine is not among"));
    EXPECT_EQ(Step::IDLE, step->state_code);
    EXPECT_EQ(0, machines[0]->queuedCount(r));
    // A step that is not idle, and one that ran and may not restart: no
    // machine is queued, nothing is counted as Pending.
    ti->machine_name = "m0";
    daemon.requeueStep(r, Step::RUNNING);
    EXPECT_EQ(-1, daemon.markStepPending(r));
    EXPECT_EQ(0, count(QdDaemon::PENDING_COUNT));
    EXPECT_EQ(0, machines[0]->queuedCount(r));
    daemon.requeueStep(r, Step::IDLE);
    step->start_count = 1;
    EXPECT_EQ(-1, daemon.markStepPending(r));
    EXPECT_NE(Step::PENDING, step->state_code);
    EXPECT_EQ(0, count(QdDaemon::PENDING_COUNT));
    EXPECT_EQ(0, machines[0]->queuedCount(r));
    r->UnLock("test");
    r->rel_stepRef("test");
}

TEST_F(StepStateTest, TheMachineUpdateCarriesTheStepCounts) {
    ScheddStep *r = insert(1);
    ASSERT_NE(nullptr, r);
    r->Lock("test");
    daemon.requeueStep(r, Step::PENDING);
    r->UnLock("test");
    daemon.updateMzMachine();
    MzMachine *m = daemon.ownMachine();
    EXPECT_EQ(1, m->schedd_idle);
    EXPECT_EQ(1, m->schedd_pending);
    EXPECT_EQ(1, m->schedd_held);
    EXPECT_EQ(0, m->schedd_running);
    EXPECT_EQ(2, m->schedd_queued);
    EXPECT_EQ(0, m->schedd_completed);
    r->rel_stepRef("test");
}

TEST_F(StepStateTest, BackAtIdleTheStepPurgesItsOrdersAndLeavesTheMachineQueues) {
    ScheddStep *r = insert();
    ASSERT_NE(nullptr, r);
    r->Lock("test");
    dispatch(r, {1, 1});
    daemon.requeueStep(r, Step::RUNNING);
    step->start_time = 12345;
    step->flags |= Step::FLAG_SCALE_ACROSS_WAIT;
    struct Order : OutboundStepTransAction {
        Order(ScheddStep *s, std::atomic<int> *p)
            : OutboundStepTransAction(56, MZ_SOCKET_STREAM, s, NO_REQUEUE), purged(p) {}
        void do_command() override {}
        void purge() override { (*purged)++; }
        std::atomic<int> *purged;
    };
    std::atomic<int> purged{0};
    std::vector<Order *> orders;
    for (int i = 0; i < 2; i++) {
        Order *o = new Order(r, &purged);
        o->get_ref("queue");
        o->enqueued(nullptr);
        orders.push_back(o);
    }
    EXPECT_EQ(1, machines[0]->queuedCount(r));
    LogCapture log(D_ALWAYS | D_SCHEDD);
    daemon.requeueStep(r, Step::IDLE);
    EXPECT_NE(std::string::npos,
              text_of(log).find("being moved to IDLE state, purging 2 transactions."))
        << text_of(log);
    EXPECT_EQ(2, purged.load());
    EXPECT_EQ(0, r->activeTransactions.count());
    EXPECT_EQ(0, step->start_time);
    EXPECT_EQ(0, step->flags & Step::FLAG_SCALE_ACROSS_WAIT);
    EXPECT_EQ(0, machines[0]->queuedCount(r));
    EXPECT_EQ(0, machines[1]->queuedCount(r));
    EXPECT_EQ(0, r->flags & ScheddStep::PURGING_TRANSACTIONS);
    r->UnLock("test");
    for (Order *o : orders) o->rel_ref("queue");
    r->rel_stepRef("test");
}

TEST_F(StepStateTest, StartingOnceEveryMachineIsSetUp) {
    ScheddStep *r = insert();
    ASSERT_NE(nullptr, r);
    r->Lock("test");
    dispatch(r, {2, 4});
    daemon.requeueStep(r, Step::PENDING);
    daemon.tryToEnqueue(r);
    EXPECT_EQ(Step::PENDING, step->state_code);
    r->requeueStep(1, Status::READY);
    daemon.tryToEnqueue(r);
    EXPECT_EQ(Step::STARTING, step->state_code);
    EXPECT_TRUE(daemon.execs.empty());  // a serial step needs no start order
    // A parallel step gets its start-executable order to machine 0.
    daemon.requeueStep(r, Step::PENDING);
    step->job_type = 1;
    daemon.tryToEnqueue(r);
    EXPECT_EQ(std::vector<int>{0}, daemon.execs);
    r->UnLock("test");
    r->rel_stepRef("test");
}

TEST_F(StepStateTest, ReportsGoByTheStateAndItsOverload) {
    ScheddStep *r = insert();
    ASSERT_NE(nullptr, r);
    LogCapture log(D_ALWAYS | D_SCHEDD);
    daemon.tellCM(r, Step::PENDING);
    daemon.tellCM(r, Step::RUNNING, Step::RESUME_PENDING);
    daemon.tellCM(r, Step::RUNNING, Step::RUNNING);
    daemon.tellCM(r, Step::COMPLETED, 3, nullptr);
    daemon.tellCM(r, Step::REJECTED, string("m9"), nullptr);
    daemon.tellCM(r, Step::REJECTED);
    daemon.tellCM(r, Step::REMOVED);
    daemon.tellCM(r, Step::VACATED);
    daemon.tellCM(r, Step::PREEMPTED);
    daemon.tellCM(r, Step::NOTRUN);                        // no code: nothing
    daemon.tellCM(r, Step::IDLE, 3, nullptr);              // not Completed: nothing
    daemon.tellCM(r, Step::COMPLETED, string(), nullptr);  // not Rejected: nothing
    daemon.tellCM(r, Step::PENDING, Step::RUNNING);        // not Running: nothing
    EXPECT_EQ((std::vector<int>{114, 99, 9, 10, 11, 11, 8, 12, 98}), daemon.codes);
    // Completed, removed, vacated and rejected reports are counted.
    EXPECT_EQ(1, daemon.performanceCounts[1]);
    EXPECT_EQ(1, daemon.performanceCounts[2]);
    EXPECT_EQ(1, daemon.performanceCounts[3]);
    EXPECT_EQ(2, daemon.performanceCounts[4]);
    std::string text = text_of(log);
    EXPECT_NE(std::string::npos, text.find("reports status (JOB_RESUMED) to CM.")) << text;
    EXPECT_NE(std::string::npos, text.find("(dispatched at UNKNOWN)")) << text;
    EXPECT_NE(std::string::npos, text.find("ERROR JobCompleteCmd not sent.")) << text;
    EXPECT_NE(std::string::npos, text.find("ERROR JobRejectedCmd not sent.")) << text;
    EXPECT_NE(std::string::npos, text.find("ERROR JobResumedCmd/JobStartedCmd not sent.")) << text;
    // No central manager is known here: each report was dropped after the
    // two catalog messages.
    EXPECT_NE(std::string::npos, text.find("2539-436 Cannot find central manager.")) << text;
    EXPECT_NE(std::string::npos, text.find("Unable to queue command (114) to central manager."))
        << text;
    r->rel_stepRef("test");
}

}  // namespace
