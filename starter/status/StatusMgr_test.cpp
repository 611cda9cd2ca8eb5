// The status manager on a step of three task instances: task starts, the
// reports they send and the state each report carries, preemption holding
// changes back, termination, and the status file written and read back.
#include "starter/status/StatusMgr.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "coremz/model/Job.h"
#include "coremz/model/Status.h"
#include "coremz/runtime/ProcessMgr.h"
#include "starter/managers/JobMgr.h"
#include "starter/outbound/StarterOutbound.h"
#include "starter/process/StarterProcess.h"
#include "starter/status/StarterStep.h"
#include "testing/MzTestCluster.h"

namespace {

// Gives each test a job with one step, whose single task has three READY instances with ids 0 to
// 2, and a manager writing to a status file in a temporary directory. Reports are caught before
// they reach a startd, and reports keeps the state each one carried, in order.
class StatusMgrTest : public ::testing::Test {
  protected:
    void SetUp() override {
        job = new Job();
        job->get_ref("test");
        job->schedd_host = "sched.example";
        job->number = 7;
        step = new StarterStep();
        Node *node = new Node();
        Task *task = new Task();
        for (int i = 0; i < 3; i++) {
            TaskInstance *ti = new TaskInstance();
            ti->task_id = i;
            ti->state = TaskInstance::READY;
            task->addInstance(ti);
            tis.push_back(ti);
        }
        task->vars().executable = "/bin/job";
        node->addTask(task);
        step->addNode(node);
        job->addStep(step);
        file = new StatusFile(string(dir.path().c_str()), step->id());
        // With no owner the texts begin with "Miroz_starter", which the expected messages below
        // rely on.
        mgr = new StatusMgr(step, file, nullptr);
        // enqueue is static and shared by all managers, so the earlier value is kept for TearDown;
        // the function set here captures this fixture and must not outlive it.
        saved_enqueue = StatusMgr::enqueue;
        StatusMgr::enqueue = [this](OutboundTransAction *tx) {
            auto *st = dynamic_cast<StarterStatusOutboundTransaction *>(tx);
            tx->get_ref("test");
            // The captured state is read while the reference is held, as dropping it may free the
            // transaction. A report that is no status report, or that captured no status, is noted
            // as -1.
            reports.push_back(st && st->captured() ? st->captured()->state_code : -1);
            tx->rel_ref("test");
            return 0;
        };
    }
    void TearDown() override {
        StatusMgr::enqueue = saved_enqueue;
        // The manager goes first because it points to the file and to the job's step.
        delete mgr;
        delete file;
        job->rel_ref("test");
    }

    mztest::TempDir dir{"statusmgr"};
    Job *job = nullptr;
    StarterStep *step = nullptr;
    std::vector<TaskInstance *> tis;
    StatusFile *file = nullptr;
    StatusMgr *mgr = nullptr;
    std::vector<int> reports;
    std::function<int(OutboundTransAction *)> saved_enqueue;
};

// Under MPICH a task other than the master task (id -1) that changes the
// state to some running is not reported; the master task's start and the
// last one are.
TEST_F(StatusMgrTest, MpichTaskStartsReportOnlyTheMasterTasksAndTheLast) {
    tis[1]->task_id = -1;
    struct {
        std::vector<int> order;
        std::vector<int> reported;
    } cases[] = {
        {{0, 1, 2}, {Status::RUNNING}},
        {{1, 0, 2}, {Status::SOME_RUNNING, Status::RUNNING}},
    };
    // In the first row task 0 makes the step SOME_RUNNING unreported; the master task then starts
    // without changing the state, so only the last start is reported. In the second the master
    // task makes that change itself, and two reports result.
    for (auto &c : cases) {
        // The rows share one manager, so the step and its instances are set back before each.
        mgr->statusRec()->state_code = Status::IDLE;
        for (TaskInstance *ti : tis) ti->state = TaskInstance::READY;
        reports.clear();
        for (int i : c.order) mgr->mpichTaskStarted(tis[i]);
        EXPECT_EQ(Status::RUNNING, mgr->state());
        EXPECT_EQ(c.reported, reports) << "first " << c.order[0];
    }
}

TEST_F(StatusMgrTest, TaskStartsGiveSomeRunningThenRunningAndEachReportKeepsItsState) {
    mgr->taskStarted(tis[0]);
    EXPECT_EQ(Status::SOME_RUNNING, mgr->state());
    mgr->taskStarted(tis[1]);  // no change: no report
    EXPECT_EQ(Status::SOME_RUNNING, mgr->state());
    mgr->taskStarted(tis[2]);
    EXPECT_EQ(Status::RUNNING, mgr->state());
    EXPECT_EQ((std::vector<int>{Status::SOME_RUNNING, Status::RUNNING}), reports);
    EXPECT_EQ(3, mgr->started_tasks);
    for (TaskInstance *ti : tis) EXPECT_EQ(TaskInstance::STARTED, ti->state);

    // A report built now and sent after a later change carries this state.
    StarterStatusOutboundTransaction early(step, mgr->statusRec());
    early.get_ref("test");
    mgr->stepTerminated(string("done"), Status::REMOVED);
    // The report captured the status when it was built, so it still says RUNNING although the step
    // is now REMOVED.
    EXPECT_EQ(Status::RUNNING, early.captured()->state_code);
    EXPECT_EQ(Status::REMOVED, mgr->state());
    // Removing the step moves every instance to 5, the state that noteTaskEnd's comment gives for
    // an end by the hard CPU limit.
    for (TaskInstance *ti : tis) EXPECT_EQ(5, ti->state);
    EXPECT_EQ(1, mgr->statusRec()->messages.size());
}

TEST_F(StatusMgrTest, ChangesWhilePreemptedAreHeldBackUntilUnpreemptOrCompletion) {
    mgr->allTasksStarted();
    EXPECT_EQ(Status::RUNNING, mgr->state());
    mgr->stepPreempt();
    mgr->stepPreempt();  // already preempted: nothing
    EXPECT_EQ(Status::PREEMPTED, mgr->state());
    EXPECT_EQ((std::vector<int>{Status::RUNNING, Status::PREEMPTED}), reports);

    // Held back: the saved state changes, nothing is reported.
    mgr->changeStepState(Status::SOME_RUNNING);
    EXPECT_EQ(Status::PREEMPTED, mgr->state());
    EXPECT_EQ(Status::SOME_RUNNING, mgr->saved_state);
    EXPECT_EQ(0, mgr->setupComplete());
    // Still the two reports from before: neither the held-back change nor setupComplete added one.
    EXPECT_EQ(2u, reports.size());

    mgr->stepUnpreempt();
    // Leaving preemption gives READY here, not the SOME_RUNNING that saved_state held, and this
    // change is reported.
    EXPECT_EQ(Status::READY, mgr->state());
    EXPECT_EQ(Status::READY, reports.back());

    // A step that ends while preempted ends in the state it would have had.
    mgr->stepPreempt();
    mgr->stepTerminated(Status::VACATED);
    EXPECT_EQ(Status::VACATED, mgr->state());
    // The final VACATED report is checked only after stepComplete; whether stepTerminated sent one
    // before it is not tested.
    mgr->stepComplete();
    EXPECT_EQ(Status::VACATED, reports.back());
}

TEST_F(StatusMgrTest, SuspendAndResumeRestoreTheStateAndClearTheMessages) {
    mgr->allTasksStarted();
    mgr->softLimitExceeded(string("soft limit"), 1);
    EXPECT_EQ(1, mgr->limit_exceeded);
    mgr->stepSuspended();
    EXPECT_EQ(Status::SUSPENDED, mgr->state());
    mgr->stepResumed();
    EXPECT_EQ(Status::RUNNING, mgr->state());
    EXPECT_EQ(0, mgr->statusRec()->messages.size());
    // The one report is RUNNING from allTasksStarted; the soft limit, the suspension and the
    // resumption add none.
    EXPECT_EQ(1u, reports.size());  // neither is reported
}

TEST_F(StatusMgrTest, TheStatusFileIsReadBackWithAndWithoutTheOptionalRecords) {
    // Nothing written at all: every flag reads as 0 and reading goes on.
    mgr->rset_allocated = 1;
    EXPECT_EQ(0, mgr->restore());
    EXPECT_EQ(0, mgr->prolog_running);
    EXPECT_EQ(0, mgr->rset_allocated);

    mgr->prologProcessingStarted();
    mgr->switchTableLoaded({{3, 1}, {4, 2}, {5, 1}}, 1);
    mgr->rsetAllocated(string("rset.7"));
    mgr->vipInterfaceMounted(string("vip0"));
    mgr->vipInterfaceMounted(string("vip1"));
    // The list picks the entries whose second number matches the argument: 3 and 5 carry 1, 4
    // carries 2. An argument that matches no entry gives an empty list.
    EXPECT_EQ((std::vector<int>{3, 5}), mgr->adapterWindowList(1));
    EXPECT_TRUE(mgr->adapterWindowList(9).empty());

    // A second manager on the same file plays the starter that takes over. Its fields begin at
    // their defaults, so the values found below can only come from the records.
    StatusMgr back(step, file, nullptr);
    EXPECT_EQ(0, back.restore());
    EXPECT_EQ(1, back.prolog_running);
    EXPECT_EQ(0, back.ue_prolog_running);  // never written
    EXPECT_EQ(1, back.switch_table_loaded);
    EXPECT_EQ((std::vector<int>{3, 5}), back.adapterWindowList(1));
    EXPECT_EQ(1, back.rset_allocated);
    EXPECT_EQ(string("rset.7"), back.rsetList());
    EXPECT_EQ(1, back.vip_mounted);
    EXPECT_EQ((std::vector<string>{string("vip0"), string("vip1")}), back.vip_names);

    // Unloaded and freed: the lists that belong to them are not read.
    mgr->switchTableUnloaded();
    mgr->rsetFreed();
    mgr->vipInterfacesUnmounted();
    // A fresh manager again, since one that had already restored would still hold the old lists in
    // memory.
    StatusMgr again(step, file, nullptr);
    EXPECT_EQ(0, again.restore());
    EXPECT_TRUE(again.adapter_windows.empty());
    EXPECT_TRUE(again.vip_names.empty());

    // A damaged record stops the reading with 1.
    file->save(StatusMgr::REC_UE_PROLOG_RUNNING, string("not a flag"));
    // The same manager restored with 0 just before, so the 1 comes from the record overwritten
    // above.
    EXPECT_EQ(1, again.restore());
}

}  // namespace

namespace {

// The texts of the step's messages, in order.
std::vector<std::string> message_texts(Status *s) {
    std::vector<std::string> out;
    // A null status gives an empty list, the same as a status without messages.
    for (int i = 0; s && i < s->messages.size(); i++) out.push_back(s->messages[i].data());
    return out;
}

}  // namespace

TEST_F(StatusMgrTest, TheMainTasksEndGivesTheStepItsStateAndItsMessage) {
    struct Case {
        const char *name;
        int wait_status;
        int hard_cpu_limit;  // the startd told of an exceeded CPU limit
        int state;
        const char *message;  // the one message noted; null: none
    };
    // The statuses are raw wait values: 3 << 8 is 768, an exit with code 3, while a bare signal
    // number is an end by that signal without a core. The two SIGXCPU rows differ only in the
    // limit mark, which decides between REMOVED and COMPLETED.
    const Case cases[] = {
        {"exit 0", 0, 0, Status::COMPLETED,
         "Miroz_starter: The program, /bin/job, exited normally and returned an exit code of 0.\n"},
        {"exit 3", 3 << 8, 0, Status::COMPLETED,
         "Miroz_starter: The program, /bin/job, exited normally and returned an exit code of 3.\n"},
        {"hard cpu limit", SIGXCPU, 1, Status::REMOVED, nullptr},
        {"soft cpu limit", SIGXCPU, 0, Status::COMPLETED, "Soft cpu limit exceeded"},
        {"file limit", SIGXFSZ, 0, Status::COMPLETED, "Soft file limit exceeded"},
        {"killed", SIGKILL, 0, Status::COMPLETED, nullptr},
        {"other signal", SIGSEGV, 0, Status::COMPLETED,
         "Miroz_starter: The program, /bin/job, terminated with a signal 11.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a fresh fixture. The framework has already called SetUp and will call
        // TearDown after the body, so tearing down first keeps the calls paired.
        TearDown();
        // SetUp appends to tis, so without this the list would still begin with pointers from the
        // earlier fixture.
        tis.clear();
        reports.clear();
        SetUp();
        mgr->allTasksStarted();
        mgr->limit_exceeded = c.hard_cpu_limit;
        mgr->masterTaskEndedUnwatched(c.wait_status);
        EXPECT_EQ(c.state, mgr->state());
        // exit_status keeps the undecoded wait status: 768 for exit 3, not 3.
        EXPECT_EQ(c.wait_status, mgr->statusRec()->exit_status);
        std::vector<std::string> texts = message_texts(mgr->statusRec());
        if (!c.message) {
            EXPECT_TRUE(texts.empty());
        } else {
            // ASSERT stops the test here, as indexing texts[0] on an empty list would be
            // undefined. The text is then searched for, not compared whole, so a row may give just
            // a part of it.
            ASSERT_EQ(1u, texts.size());
            EXPECT_NE(std::string::npos, texts[0].find(c.message)) << texts[0];
        }
    }
}

TEST_F(StatusMgrTest, AnotherTasksCleanExitNotesAnEmptyTextAndLeavesTheStepRunning) {
    // A process manager that already exists is kept; one made here stays for later tests.
    if (!ProcessQueuedInterrupt::process_manager)
        ProcessQueuedInterrupt::process_manager = new ProcessMgr;
    mgr->allTasksStarted();
    // Instance 1 keeps its id 1 here, not the master task's -1, so its end must leave the step
    // RUNNING.
    TaskProcess p(nullptr, StarterProcess::TASK, tis[1]);
    p.command = "/bin/job";
    mgr->taskCompleted(&p);
    EXPECT_EQ(TaskInstance::ENDED, tis[1]->state);
    EXPECT_EQ(Status::RUNNING, mgr->state());
    // One message with an empty text is expected, which is not the same as no message.
    EXPECT_EQ(std::vector<std::string>{""}, message_texts(mgr->statusRec()));
}
