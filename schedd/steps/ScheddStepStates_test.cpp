// The step state machine and the transitions it drives, with the central
// manager, the startds and the hold request replaced by records of what
// the schedd tells them: a table of (step state, reported status, job
// kind, machine statuses) to (stored statuses, step state, orders,
// reports); the termination rule of a parallel step; the drain; the reject
// limit; the failure reports of the fan-out tree.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "coremz/config/MzConfig.h"
#include "coremz/model/Status.h"
#include "coremz/spool/JobQueue.h"
#include "coremz/spool/SpoolBatch.h"
#include "schedd/steps/JobStatusOutboundTransaction.h"
#include "schedd/daemon/QdDaemon.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddJob.h"
#include "schedd/fanout/ScheddJobCmd.h"
#include "schedd/fanout/ScheddJobStartOrder.h"
#include "schedd/records/ScheddMachine.h"
#include "schedd/records/ScheddStep.h"
#include "schedd/testing/SpoolSchedd.h"
#include "testing/MzTestCluster.h"

namespace {

// Runs the real daemon and notes what it tells others. Local reports, stores, holds and queued
// reports are recorded and passed on to QdDaemon, while hierarchical commands, requests to start
// the executable and preempt orders are recorded and go no further. The tests compare these notes
// as text such as "53:m1" or as plain state numbers.
class RecordingDaemon : public QdDaemon {
  public:
    // The state of each local report, and the completion code it carries.
    void doTellCM(OutboundTransAction *t, ScheddStep *r, int state) override {
        {
            // The inner block gives up the lock before the base class runs: std::mutex is not
            // recursive, and an override that the base class calls in turn would block on it.
            std::lock_guard<std::mutex> l(m);
            reports.push_back(state);
            // Only a completion report matches the cast; any other leaves the last code in place.
            if (auto *c = dynamic_cast<CMCompletionOutboundTransaction *>(t))
                completion = c->completionCode;
        }
        QdDaemon::doTellCM(t, r, state);
    }
    void sendHierJobCmd(string &, int command, Vector<string> &nodes, Vector<string> *,
                        long) override {
        std::lock_guard<std::mutex> l(m);
        std::string to;
        // Machine names are joined with blanks, so command 89 to two machines reads "89:m2 m3". As
        // nothing is sent, the step gets no answer until a test reports one.
        for (int i = 0; i < nodes.size(); i++) to += std::string(i ? " " : "") + nodes[i].data();
        orders.push_back(std::to_string(command) + ":" + to);
    }
    void sendInitiateExec(ScheddStep *, int i) override {
        std::lock_guard<std::mutex> l(m);
        // The number after the colon is the machine's index, not its name: "64:0" is the first
        // machine.
        orders.push_back("64:" + std::to_string(i));
    }
    // Preempt orders are recorded as "95:<machine index>"; the others go.
    void queueStartdOrder(ScheddStep *r, int code, int i) override {
        // Other codes leave before the lock is taken, so the base class runs without it.
        if (code != 95) return QdDaemon::queueStartdOrder(r, code, i);
        std::lock_guard<std::mutex> l(m);
        orders.push_back("95:" + std::to_string(i));
    }
    void holdStep(ScheddStep *r, int holdType) override {
        std::lock_guard<std::mutex> l(m);
        holds.push_back(holdType);
        QdDaemon::holdStep(r, holdType);
    }
    // The steps' stores ("store <state>") and the reports as they leave for
    // the central manager ("report <code>"), in their order.
    void storeStep(Step *step, const char *who) override {
        {
            std::lock_guard<std::mutex> l(m);
            // Notes the state as it is when the store begins. Stores and reports share one vector,
            // which is what lets a test tell which came first.
            sequence.push_back(std::string("store ") + Step::stateName(step->state_code));
        }
        QdDaemon::storeStep(step, who);
    }
    int queueStepReport(JobStatusOutboundTransaction *report) override {
        {
            std::lock_guard<std::mutex> l(m);
            sequence.push_back("report " + std::to_string(report->command()));
        }
        return QdDaemon::queueStepReport(report);
    }
    // Lets one daemon serve many table rows. The completion code is not reset and keeps its last
    // value.
    void clear() {
        std::lock_guard<std::mutex> l(m);
        sequence.clear();
        reports.clear();
        orders.clear();
        holds.clear();
    }
    // Guards the records below, since the overrides can also be called from the daemon's worker
    // threads.
    std::mutex m;
    // The state told, which need not be the step's own: a rejected batch step that is back in Idle
    // shows up here as Rejected.
    std::vector<int> reports;
    std::vector<std::string> orders;
    std::vector<int> holds;
    std::vector<std::string> sequence;
    // Stays -1 until a completion report has passed.
    int completion = -1;
};

// Puts steps straight into a chosen state, feeds them machine statuses and reads the outcome. make
// registers the step with the daemon and its spool; report plays a machine's status message under
// the step's lock. The records made stay referenced until TearDown.
class StepStatesTest : public mztest::SpoolScheddOf<RecordingDaemon> {
  protected:
    // The jobs go as SpoolScheddOf lets them go, and the central-manager
    // update stops between their going and the configuration's.
    void TearDown() override {
        // Work still on the worker threads may use the records, so it ends before make's
        // references are dropped and the jobs deleted.
        daemon.workers.synchronize();
        for (ScheddStep *r : records) r->rel_stepRef("test");
        mztest::delete_registered_jobs(daemon);
        // A drain that ended woke the central-manager update: its action
        // reads the configuration, so it ends before the configuration goes.
        daemon.cmUpdateTimer.update_interval(0);
        daemon.cmUpdateTimer.wait_till_inactive();
        // The update it queued may still be on its way (and, failing, read
        // the configuration): the queues' threads end first.
        daemon.releaseCmQueues();
        // Goes past SpoolScheddOf to the fixture beneath it, because the jobs have already been
        // deleted above.
        SpoolConfigTest::TearDown();
    }

    // A job of one step in state on machines m1.. with the given statuses;
    // its record (released at the end of the test).
    ScheddStep *make(int state, std::vector<int> statuses, bool interactive = false,
                     bool parallel = false, bool restart = true) {
        // A new key for each step lets the rows of a table share one daemon; the first step of a
        // test is hostA.1.0.
        int key = ++next_key;
        QdJob *j = new QdJob();
        // The test's own reference covers the store and the insertion and is given back right
        // after them.
        j->get_ref("test");
        j->schedd_host = "hostA";
        j->number = key;
        j->queue_key = key;
        j->job_type = interactive ? Job::INTERACTIVE : Job::BATCH;
        QdStep *s = new QdStep();
        s->number = 0;
        // Assigned without a transition, so reaching this state gives no orders or reports of its
        // own.
        s->state_code = state;
        // A fixed time for the command failure tests to compare with: 1000 is this dispatch, 999
        // an earlier one.
        s->dispatch_time = 1000;
        // The value 1 is what switchToPreempted asks for before it tells the first machine to
        // stop.
        s->job_type = parallel ? 1 : 0;
        // Without this flag a vacated step is removed instead of going back to Idle.
        if (restart) s->editStepVars().flags |= StepVars::FLAG_RESTART;
        for (size_t i = 0; i < statuses.size(); i++) {
            // Names count from 1 and indexes from 0: an order to "m2 m3" concerns indexes 1 and 2.
            ScheddMachine *m = new ScheddMachine(string::format("m%d", int(i + 1)));
            m->get_ref("test");
            s->addMachine(*m, statuses[i]);
            m->rel_ref("test");
        }
        j->addStep(s);
        // A job whose every step has ended is ended as it is inserted, on a
        // thread of its own; under a batch that end waits until the batch
        // is committed, so its record is found first.
        SpoolBatch batch;
        EXPECT_EQ(0, daemon.jobQueue->store(*j, 1));
        EXPECT_EQ(0, daemon.insertJob(j, 0));
        j->rel_ref("test");
        // The lookup's reference carries the tag "test", the one TearDown releases for the entries
        // of records.
        ScheddStep *r = daemon.findStep(string::format("hostA.%d.0", key), "test");
        batch.commit();
        EXPECT_NE(nullptr, r);
        // A null record is kept out, because TearDown calls through each entry.
        if (r != nullptr) records.push_back(r);
        return r;
    }
    // Walks the machines until machineAt finds none. A machine without a status gives -1, a value
    // no table row expects, so it cannot pass unnoticed.
    static std::vector<int> statuses(ScheddStep *r) {
        std::vector<int> out;
        for (int i = 0;; i++) {
            Status *st = nullptr;
            if (!r->step()->machineAt(i, &st)) break;
            out.push_back(st ? st->state_code : -1);
        }
        return out;
    }
    // Reports status s of machine index i; the step's state afterwards.
    int report(ScheddStep *r, int s, int i) {
        // updateJobStatus needs the caller to hold this lock. The state is read before the lock is
        // released, so a change made afterwards by another thread is not returned.
        r->Lock("test");
        Status *st = nullptr;
        r->step()->machineAt(i, &st);
        // The reported status is in place before the handler runs. Where the handler stores
        // nothing, the reported value remains: Running with a report of 1 ends at {1}. Where it
        // does store, its value wins: a rejected batch machine goes from 12 to 0.
        if (st) st->state(s);
        daemon.updateJobStatus(r, s, i);
        int state = r->step()->state_code;
        r->UnLock("test");
        return state;
    }

    std::vector<ScheddStep *> records;
    int next_key = 0;
};

// Sends one report per row through updateJobStatus and checks all that follows. In the row {2, 1}
// with Ready from index 1, the statuses become {2, 2}, the step goes from Pending to Starting, the
// request for the executable is noted as "64:0", and the central manager is told nothing.
TEST_F(StepStatesTest, EachStateMeetsEachReportedStatus) {
    enum { BATCH = 0, INTERACTIVE = 1 };
    struct Case {
        const char *what;
        int state;
        int kind;
        // Decides whether the step is of the parallel kind, apart from its number of machines: the
        // row "serial of two machines" has two and still gets no preempt order.
        bool parallel;
        // False only in the row where a vacated step must end as Removed.
        bool restart;
        // Statuses by machine index, as plain numbers: 1 is Pending, 2 Ready, 4 Running, 18
        // Preempted, and 11 to 16 are the endings.
        std::vector<int> before;
        int index;
        int reported;
        // Covers the machines that did not report as well: {1, 1, 1} becomes {4, 2, 2}, and {11,
        // 13, 4} ends as {11, 11, 11}.
        std::vector<int> after;
        int new_state;
        // The whole list in order, so an extra or repeated order fails the row.
        std::vector<std::string> orders;
        // Can differ from new_state: a step that returns to Idle is reported as Rejected or
        // Vacated.
        std::vector<int> reports;
    } cases[] = {
        {"pending, ready: starting",
         Step::PENDING,
         BATCH,
         false,
         true,
         {1},
         0,
         2,
         {2},
         Step::STARTING,
         {},
         {}},
        {"pending, one of two ready: still pending",
         Step::PENDING,
         BATCH,
         true,
         true,
         {1, 1},
         0,
         2,
         {2, 1},
         Step::PENDING,
         {},
         {}},
        {"pending, the last of two ready: starting and the executable",
         Step::PENDING,
         BATCH,
         true,
         true,
         {2, 1},
         1,
         2,
         {2, 2},
         Step::STARTING,
         {"64:0"},
         {}},
        {"pending interactive, every machine ready: running",
         Step::PENDING,
         INTERACTIVE,
         false,
         true,
         {1},
         0,
         2,
         {2},
         Step::RUNNING,
         {},
         {Step::RUNNING}},
        {"pending, running: the others are ready and the step runs",
         Step::PENDING,
         BATCH,
         true,
         true,
         {1, 1, 1},
         0,
         4,
         {4, 2, 2},
         Step::RUNNING,
         {},
         {Step::RUNNING}},
        {"starting, running",
         Step::STARTING,
         BATCH,
         false,
         true,
         {2},
         0,
         4,
         {4},
         Step::RUNNING,
         {},
         {Step::RUNNING}},
        {"running, completed",
         Step::RUNNING,
         BATCH,
         false,
         true,
         {4},
         0,
         11,
         {11},
         Step::COMPLETED,
         {"17:m1"},
         {Step::COMPLETED}},
        {"running parallel, the first completes",
         Step::RUNNING,
         BATCH,
         true,
         true,
         {4, 4, 4},
         0,
         11,
         {11, 4, 4},
         Step::COMPLETE_PENDING,
         {"89:m2 m3"},
         {}},
        {"complete pending, the last completes",
         Step::COMPLETE_PENDING,
         BATCH,
         true,
         true,
         {11, 11, 4},
         2,
         11,
         {11, 11, 11},
         Step::COMPLETED,
         {"17:m1 m2 m3"},
         {Step::COMPLETED}},
        {"complete pending, removed machines count as completed",
         Step::COMPLETE_PENDING,
         BATCH,
         true,
         true,
         {11, 13, 4},
         2,
         11,
         {11, 11, 11},
         Step::COMPLETED,
         {"17:m1 m2 m3"},
         {Step::COMPLETED}},
        {"running batch, rejected: back to idle",
         Step::RUNNING,
         BATCH,
         false,
         true,
         {4},
         0,
         12,
         {0},
         Step::IDLE,
         {"17:m1"},
         {Step::REJECTED}},
        {"running parallel, one rejects: the others are stopped",
         Step::RUNNING,
         BATCH,
         true,
         true,
         {4, 4},
         0,
         12,
         {0, 10},
         Step::REJECT_PENDING,
         {"56:m2"},
         {}},
        {"reject pending, the other machine is vacated: idle",
         Step::REJECT_PENDING,
         BATCH,
         true,
         true,
         {0, 10},
         1,
         15,
         {0, 0},
         Step::IDLE,
         {"17:m1 m2"},
         {Step::REJECTED}},
        {"running interactive, rejected: removed",
         Step::RUNNING,
         INTERACTIVE,
         false,
         true,
         {4},
         0,
         12,
         {13},
         Step::REMOVED,
         {"17:m1"},
         {Step::REMOVED}},
        {"running batch, vacated: idle",
         Step::RUNNING,
         BATCH,
         false,
         true,
         {4},
         0,
         15,
         {0},
         Step::IDLE,
         {"17:m1"},
         {Step::VACATED}},
        {"running, vacated, may not restart: removed",
         Step::RUNNING,
         BATCH,
         false,
         false,
         {4},
         0,
         15,
         {13},
         Step::REMOVED,
         {"17:m1"},
         {Step::REMOVED}},
        {"running batch, machine failed: idle",
         Step::RUNNING,
         BATCH,
         false,
         true,
         {4},
         0,
         14,
         {0},
         Step::IDLE,
         {"17:m1"},
         {Step::VACATED}},
        {"running, removed",
         Step::RUNNING,
         BATCH,
         false,
         true,
         {4},
         0,
         13,
         {13},
         Step::REMOVED,
         {"17:m1"},
         {Step::REMOVED}},
        {"running, terminated by the system",
         Step::RUNNING,
         BATCH,
         false,
         true,
         {4},
         0,
         16,
         {13},
         Step::REMOVED,
         {"17:m1"},
         {Step::REMOVED}},
        {"running, a report of 1 changes nothing",
         Step::RUNNING,
         BATCH,
         false,
         true,
         {4},
         0,
         1,
         {1},
         Step::RUNNING,
         {},
         {}},
        {"idle batch, rejected: nothing",
         Step::IDLE,
         BATCH,
         false,
         true,
         {0},
         0,
         12,
         {12},
         Step::IDLE,
         {},
         {}},
        {"idle, removed",
         Step::IDLE,
         BATCH,
         false,
         true,
         {0},
         0,
         13,
         {13},
         Step::REMOVED,
         {"17:m1"},
         {Step::REMOVED}},
        {"remove pending, removed",
         Step::REMOVE_PENDING,
         BATCH,
         false,
         true,
         {8},
         0,
         13,
         {13},
         Step::REMOVED,
         {"17:m1"},
         {Step::REMOVED}},
        {"remove pending, still running: the remove order again",
         Step::REMOVE_PENDING,
         BATCH,
         false,
         true,
         {8},
         0,
         4,
         {8},
         Step::REMOVE_PENDING,
         {"53:m1"},
         {}},
        {"vacate pending, vacated",
         Step::VACATE_PENDING,
         BATCH,
         false,
         true,
         {10},
         0,
         15,
         {0},
         Step::IDLE,
         {"17:m1"},
         {Step::VACATED}},
        {"preempt pending, the last preempted",
         Step::PREEMPT_PENDING,
         BATCH,
         true,
         true,
         {18, 4},
         1,
         18,
         {18, 18},
         Step::PREEMPTED,
         {},
         {Step::PREEMPTED}},
        {"preempt pending, one of two preempted",
         Step::PREEMPT_PENDING,
         BATCH,
         true,
         true,
         {4, 4},
         0,
         18,
         {18, 4},
         Step::PREEMPT_PENDING,
         {},
         {}},
        {"preempt pending parallel, all but the first preempted: the first is told",
         Step::PREEMPT_PENDING,
         BATCH,
         true,
         true,
         {4, 18, 4},
         2,
         18,
         {4, 18, 18},
         Step::PREEMPT_PENDING,
         {"95:0"},
         {}},
        {"preempt pending serial of two machines: no order of its own",
         Step::PREEMPT_PENDING,
         BATCH,
         false,
         true,
         {4, 4},
         1,
         18,
         {4, 18},
         Step::PREEMPT_PENDING,
         {},
         {}},
        {"preempt pending interactive, ready: nothing",
         Step::PREEMPT_PENDING,
         INTERACTIVE,
         false,
         true,
         {18},
         0,
         2,
         {2},
         Step::PREEMPT_PENDING,
         {},
         {}},
        {"preempted, running again: resumed",
         Step::PREEMPTED,
         BATCH,
         false,
         true,
         {18},
         0,
         4,
         {4},
         Step::RUNNING,
         {},
         {Step::RUNNING}},
        {"preempted, ready: resume pending",
         Step::PREEMPTED,
         BATCH,
         false,
         true,
         {18},
         0,
         2,
         {2},
         Step::RESUME_PENDING,
         {},
         {}},
        {"resume pending, 1 and 4: unchanged",
         Step::RESUME_PENDING,
         BATCH,
         true,
         true,
         {18, 4},
         0,
         1,
         {1, 4},
         Step::RESUME_PENDING,
         {},
         {}},
        {"resume pending, 2 and 4: running",
         Step::RESUME_PENDING,
         BATCH,
         true,
         true,
         {18, 4},
         0,
         2,
         {2, 4},
         Step::RUNNING,
         {},
         {Step::RUNNING}},
        {"resume pending, 1 and 2: pending",
         Step::RESUME_PENDING,
         BATCH,
         true,
         true,
         {18, 2},
         0,
         1,
         {1, 2},
         Step::PENDING,
         {},
         {Step::PENDING}},
        {"completed: no handler",
         Step::COMPLETED,
         BATCH,
         false,
         true,
         {11},
         0,
         4,
         {4},
         Step::COMPLETED,
         {},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared before make, so an order or report caused by inserting the step would count
        // against the row as well.
        daemon.clear();
        ScheddStep *r = make(c.state, c.before, c.kind == INTERACTIVE, c.parallel, c.restart);
        ASSERT_NE(nullptr, r);
        EXPECT_EQ(c.new_state, report(r, c.reported, c.index));
        EXPECT_EQ(c.after, statuses(r));
        // Orders and reports may still be on their way on the workers; the vectors are read
        // without the lock only after this.
        daemon.workers.synchronize();
        EXPECT_EQ(c.orders, daemon.orders);
        EXPECT_EQ(c.reports, daemon.reports);
    }
}

// A step that starts running outside any spool batch (a status replayed
// at start-up, an interactive step's last ready machine) is stored Running
// before the central manager is told it runs: a schedd killed between the
// two never leaves the negotiator holding a start its spool does not have.
TEST_F(StepStatesTest, RunningIsStoredBeforeTheCentralManagerHearsOfIt) {
    struct Case {
        const char *what;
        int state;
        bool interactive;
        // Also picks the machine's starting status in the loop below.
        int reported;
    } cases[] = {
        {"starting batch step, running", Step::STARTING, false, Status::RUNNING},
        {"pending interactive step, ready", Step::PENDING, true, Status::READY},
    };
    for (const Case &c : cases) {
        // The machine starts just short of the report: at 2 (Ready) when Running is to come, at 1
        // (Pending) when Ready is.
        ScheddStep *r = make(c.state, {c.reported == Status::RUNNING ? 2 : 1}, c.interactive);
        ASSERT_NE(nullptr, r);
        // Cleared after make, so a store made while the step was being created is not taken for
        // the one under test.
        daemon.clear();
        EXPECT_EQ(Step::RUNNING, report(r, c.reported, 0)) << c.what;
        std::vector<std::string> seen;
        {
            // Copied under the lock, since another thread may still be adding entries.
            std::lock_guard<std::mutex> l(daemon.m);
            seen = daemon.sequence;
        }
        // The text holds the state at the time of the store, so a store made before the step
        // became Running does not match.
        auto stored = std::find(seen.begin(), seen.end(), "store Running");
        auto told =
            std::find(seen.begin(), seen.end(), "report " + std::to_string(MZ_CMD_JOB_STARTED));
        // Both entries must exist before their places are compared. A missing report would give
        // end(), which lies behind every store and would satisfy the comparison.
        ASSERT_NE(seen.end(), stored) << c.what;
        ASSERT_NE(seen.end(), told) << c.what;
        EXPECT_LT(stored - seen.begin(), told - seen.begin()) << c.what;
    }
}

TEST_F(StepStatesTest, ACompletedStepCarriesItsFirstMachinesExitStatus) {
    ScheddStep *r = make(Step::RUNNING, {4});
    Status *st = nullptr;
    r->step()->machineAt(0, &st);
    // Planted ahead of the report, because the completion is worked out during it. The 7 must
    // reach both the step's completion_code and the report to the central manager.
    st->exit_status = 7;
    EXPECT_EQ(Step::COMPLETED, report(r, 11, 0));
    EXPECT_EQ(7, r->step()->completion_code);
    EXPECT_EQ(7, daemon.completion);
}

// The step has to be Running when 16 arrives: only handleRunning adds this text, while other
// states send the status through handleTermination, which adds none.
TEST_F(StepStatesTest, ARunningStepTerminatedByTheSystemSaysSoInItsMessages) {
    ScheddStep *r = make(Step::RUNNING, {4});
    report(r, 16, 0);
    string text;
    r->step()->getMessages(text);
    EXPECT_NE(nullptr, strstr(text.data(), "Mirozen"));
}

// Two steps show that the drain waits for the last one, and that different endings count: the
// first completes (11) while the second still runs, then the second is removed (13).
TEST_F(StepStatesTest, ADrainEndsWhenTheLastStepInFlightEnds) {
    ScheddStep *a = make(Step::RUNNING, {4});
    ScheddStep *b = make(Step::RUNNING, {4});
    // Set by hand once both steps exist, so only the check at the end of updateJobStatus is at
    // work.
    daemon.scheddState = QdDaemon::DRAINING;
    report(a, 11, 0);
    EXPECT_EQ(QdDaemon::DRAINING, daemon.scheddState);
    report(b, 13, 0);
    EXPECT_EQ(QdDaemon::DRAINED, daemon.scheddState);
}

// The limit acts when the count reaches it: with a limit of 3, two rejections leave the step Idle
// and the third removes it. A hold leaves the step Idle and puts the count back to 0, while a
// removal keeps it at 3. With -1 five rejections pass without effect.
TEST_F(StepStatesTest, TheRejectLimitCancelsHoldsOrLetsTheStepGoOn) {
    struct Case {
        const char *what;
        // The two hold rows write the action in capitals and in small letters, so both spellings
        // must work.
        const char *config;
        int rejects;      // rejections reported one after another
        int final_state;  // after the last
        // The types given to holdStep, 0 for a user hold and 1 for a system hold; empty where no
        // hold may be asked for.
        std::vector<int> holds;
        int count_after;
    } cases[] = {
        {"no limit", "MAX_JOB_REJECT = -1\n", 5, Step::IDLE, {}, 5},
        {"cancelled at the limit", "MAX_JOB_REJECT = 3\n", 3, Step::REMOVED, {}, 3},
        {"below the limit", "MAX_JOB_REJECT = 3\n", 2, Step::IDLE, {}, 2},
        {"held at the limit, user hold",
         "MAX_JOB_REJECT = 2\nACTION_ON_MAX_REJECT = HOLD\n",
         2,
         Step::IDLE,
         {0},
         0},
        {"held at the limit, system hold",
         "MAX_JOB_REJECT = 2\nACTION_ON_MAX_REJECT = hold\nREJECT_HOLD_TYPE = SYSTEM\n",
         2,
         Step::IDLE,
         {1},
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Set anew for each row before its step is made, as all rows share one daemon.
        configure(c.config);
        daemon.clear();
        ScheddStep *r = make(Step::RUNNING, {4});
        int state = -1;
        for (int k = 0; k < c.rejects; k++) {
            if (k > 0) {
                // Dispatched again.
                r->Lock("test");
                // The last rejection left the step Idle, and handleIdle ignores a rejected batch
                // step. Without this move to Running the second report would not count towards the
                // limit.
                daemon.requeueStep(r, Step::RUNNING);
                r->UnLock("test");
            }
            state = report(r, 12, 0);
        }
        daemon.workers.synchronize();
        EXPECT_EQ(c.final_state, state);
        EXPECT_EQ(c.holds, daemon.holds);
        EXPECT_EQ(c.count_after, r->rejectCount);
    }
}

// Here the schedd itself rejects, with no answer from a machine, and a limit of 1 makes the first
// rejection reach it. The machine still stands at Pending, so unlike the cancelled row above the
// step stops at Remove Pending with its remove order out.
TEST_F(StepStatesTest, AScheddRejectedBatchStepCountsAgainstTheLimit) {
    configure("MAX_JOB_REJECT = 1\n");
    ScheddStep *r = make(Step::PENDING, {1});
    r->Lock("test");
    daemon.scheddRejectStep(r);
    int state = r->step()->state_code;
    r->UnLock("test");
    // Cancelled: the removal waits for the machine's answer.
    EXPECT_EQ(Step::REMOVE_PENDING, state);
    EXPECT_EQ(std::vector<std::string>{"53:m1"}, daemon.orders);
}

// The failure reports of the fan-out tree, per command.
TEST_F(StepStatesTest, AFailedJobCommandActsByItsCommandAndDispatch) {
    // Each row fails one command to one machine of a step dispatched at 1000. The failure stands
    // in for the answer that will not come: a failed remove (53) gives 13, a vacate (56) gives 0,
    // a complete (89) gives 11, and a verify (55) of a pending step rejects it.
    struct Case {
        const char *what;
        int state;
        std::vector<int> before;
        const char *machine;
        int command;
        // The dispatch the command belonged to. 999 does not match the step's 1000, and the vacate
        // and verify rows with it change nothing; 0 names no dispatch and counts as the current
        // one.
        int64_t sent_for;
        // 0x8 is a machine that cannot be reached and 0x2 a startd that did not carry out the
        // order; the remove is forced through for both.
        int code;
        int new_state;
        // An ended machine is left alone: {4, 11} stays when m2 fails, while {11, 4} becomes {11,
        // 11} and completes the step.
        std::vector<int> after;
    } cases[] = {
        {"remove that cannot reach: removed by force",
         Step::REMOVE_PENDING,
         {8},
         "m1",
         53,
         1000,
         0x8,
         Step::REMOVED,
         {13}},
        {"remove the startd did not carry out: removed by force",
         Step::REMOVE_PENDING,
         {8},
         "m1",
         53,
         1000,
         0x2,
         Step::REMOVED,
         {13}},
        {"vacate that cannot reach: vacated",
         Step::VACATE_PENDING,
         {10},
         "m1",
         56,
         1000,
         0x8,
         Step::IDLE,
         {0}},
        {"vacate of an earlier dispatch: nothing",
         Step::VACATE_PENDING,
         {10},
         "m1",
         56,
         999,
         0x8,
         Step::VACATE_PENDING,
         {10}},
        {"vacate without a dispatch time counts",
         Step::VACATE_PENDING,
         {10},
         "m1",
         56,
         0,
         0x8,
         Step::IDLE,
         {0}},
        {"complete that cannot reach: completed",
         Step::COMPLETE_PENDING,
         {11, 4},
         "m2",
         89,
         1000,
         0x8,
         Step::COMPLETED,
         {11, 11}},
        {"complete of a machine already done: nothing",
         Step::COMPLETE_PENDING,
         {4, 11},
         "m2",
         89,
         1000,
         0x8,
         Step::COMPLETE_PENDING,
         {4, 11}},
        {"verify that cannot reach, pending: rejected",
         Step::PENDING,
         {1},
         "m1",
         55,
         1000,
         0x8,
         Step::IDLE,
         {0}},
        {"verify of an earlier dispatch: nothing",
         Step::RUNNING,
         {4},
         "m1",
         55,
         999,
         0x8,
         Step::RUNNING,
         {4}},
        {"file removal: only logged", Step::RUNNING, {4}, "m1", 17, 1000, 0x8, Step::RUNNING, {4}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A row with two machines becomes a parallel step.
        ScheddStep *r = make(c.state, c.before, false, c.before.size() > 1);
        daemon.jobCommandFailed(r->stepId(), c.command, c.sent_for, string(c.machine), c.code);
        // The failure may be handled on a worker, so state and statuses are read only after this.
        daemon.workers.synchronize();
        EXPECT_EQ(c.new_state, r->step()->state_code);
        EXPECT_EQ(c.after, statuses(r));
    }
}

// The three entries each try one thing: the 0x20 of m1 must not reject the step, the 0x8 of m2
// must, and m9 is no machine of the step and comes after the rejection.
TEST_F(StepStatesTest, AFailedStartOrderRejectsOnTheFirstRealFailureOnly) {
    ScheddStep *r = make(Step::PENDING, {1, 1}, false, true);
    ScheddJobStartOrder *order = new ScheddJobStartOrder(1);
    order->get_ref("test");
    order->setStep(r->step());
    order->reportFailures({{string("m1"), 0x20}, {string("m2"), 0x8}, {string("m9"), 0x8}});
    daemon.workers.synchronize();
    EXPECT_EQ(Step::IDLE, r->step()->state_code);
    Status *first = nullptr, *second = nullptr;
    r->step()->machineAt(0, &first);
    r->step()->machineAt(1, &second);
    // The first machine is back to 0 although its own entry did not count: the rejection takes in
    // the whole step.
    EXPECT_EQ(0, first->state_code);
    // Ends the test here if there is no message, since the next check reads element 0.
    ASSERT_GT(second->messages.size(), 0);
    EXPECT_NE(nullptr, strstr(second->messages[0].data(),
                              "The Schedd daemon forced this step into reject state. "));
    // Exactly one report, so the entry after the rejecting one adds nothing.
    EXPECT_EQ(std::vector<int>{Step::REJECTED}, daemon.reports);

    // An order of an earlier dispatch, and one of a step no longer held,
    // change nothing.
    daemon.clear();
    ScheddStep *again = make(Step::PENDING, {1});
    ScheddJobStartOrder *stale = new ScheddJobStartOrder(1);
    stale->get_ref("test");
    stale->setStep(again->step());
    // Changed after setStep, so the order belongs to dispatch 1000 while the step now stands at
    // 2000.
    again->step()->dispatch_time = 2000;
    stale->reportFailures({{string("m1"), 0x8}});
    // Keys count up from 1, so no step here has this id and the order finds nothing to act on.
    stale->stepId = "hostA.999.0";
    stale->reportFailures({{string("m1"), 0x8}});
    daemon.workers.synchronize();
    EXPECT_EQ(Step::PENDING, again->step()->state_code);
    EXPECT_TRUE(daemon.reports.empty());
    stale->rel_ref("test");
    order->rel_ref("test");
}

// A forced removal acts only on a machine of the step that has not ended. 11 and 13 are both
// endings, and "elsewhere" was never added to the step, so none of the three calls may change
// anything.
TEST_F(StepStatesTest, ForcedRemovalSkipsEndedMachinesAndMachinesOutsideTheStep) {
    ScheddStep *r = make(Step::REMOVE_PENDING, {11, 13});
    ScheddMachine *other = new ScheddMachine("elsewhere");
    other->get_ref("test");
    daemon.forceRemove(r, 0);
    daemon.forceRemove(r, 1);
    daemon.forceRemoveByMachine(r, other);
    daemon.workers.synchronize();
    // The step itself stays too, although both its machines have ended: a skipped machine sets off
    // no transition.
    EXPECT_EQ(Step::REMOVE_PENDING, r->step()->state_code);
    // The outer parentheses keep the comma within the braces from splitting the macro's arguments.
    EXPECT_EQ((std::vector<int>{11, 13}), statuses(r));
    other->rel_ref("test");
}

// The same call ends differently by state: a Pending or Running step is back at Idle with status
// 0, a Remove Pending one is finished as Removed with 13, and an Idle one is left alone.
TEST_F(StepStatesTest, NoVerificationPicksTheTransitionByTheStepsState) {
    struct Case {
        int state;
        int new_state;
        int status;  // the machine's afterwards
    } cases[] = {
        {Step::PENDING, Step::IDLE, 0},
        {Step::RUNNING, Step::IDLE, 0},
        {Step::REMOVE_PENDING, Step::REMOVED, 13},
        {Step::IDLE, Step::IDLE, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Step::stateName(c.state));
        // Every row starts its machine at 4, so the 4 expected in the Idle row means the status
        // was not touched.
        ScheddStep *r = make(c.state, {4});
        // noVerification is called with the step's lock held, as report does for updateJobStatus.
        r->Lock("test");
        daemon.noVerification(r, 0);
        r->UnLock("test");
        daemon.workers.synchronize();
        EXPECT_EQ(c.new_state, r->step()->state_code);
        EXPECT_EQ(std::vector<int>{c.status}, statuses(r));
    }
}

}  // namespace
