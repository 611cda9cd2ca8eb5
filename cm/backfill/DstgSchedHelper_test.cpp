// Data staging: window spacing, the inbound step started on the hosts of
// its application step's window, and the data-staging dependencies.
#include "cm/backfill/DstgSchedHelper.h"

#include "cm/testing/TopDogTestCluster.h"
#include "cm/state/UserRec.h"
#include "cm/state/GroupRec.h"
#include "cm/state/cmQueueSupport.h"
#include "testing/LogCapture.h"

namespace {

typedef DstgSchedHelper D;

class DstgTest : public TopDogTestCluster {
  public:
    void SetUp() override {
        TopDogTestCluster::SetUp();
        // Queues ordered as the records' own are.
        uclass = std::make_unique<AuxClassRec>(cls, step_uprio_compare);
        uclass->user = user.get();
        gclass = std::make_unique<AuxClassRec>(cls, step_prio_compare);
        helper = D::me();
    }
    // Each successful find_r is paired with a rel_ref. A step that the test itself already
    // released is no longer found in the not-queued queue and is skipped.
    void TearDown() override {
        for (cmStep *s : held)
            if (s->_user_class_rec->not_queued_queue.find_r(s) != nullptr) {
                s->rel_ref(nullptr);
                remove_from_not_queued_queues(s);
            }
        held.clear();
        TopDogTestCluster::TearDown();
        // The steps point at gclass through _group_class_rec, so it has to outlive the base
        // class's teardown.
        gclass.reset();
    }
    // The step's id ends in number: staged(2, ..., "h.1.1", 1) makes h.1.2, which names h.1.1. In
    // these tests the inbound step keeps sequence 0, the application step gets 1 and a step after
    // it 2.
    cmStep *staged(int number, int state, int run, int marks, const char *depends = "",
                   int sequence = 0) {
        cmStep *s = job_step(number, {}, state, run, marks, depends);
        s->_group_class_rec = gclass.get();
        s->dstg_sequence = sequence;
        s->_sequence_number = static_cast<uint32_t>(number);
        s->_map_time = 1;  // its machine map is current
        return s;
    }
    std::vector<std::string> hosts(cmStep *s) {
        std::vector<std::string> out;
        for (const string &h : s->host_list) out.push_back(h.data());
        return out;
    }
    // Strips spaces at the two ends only, so a comparison does not hang on what striking an id
    // leaves there; separators between ids stay.
    std::string stripped_text(cmStep *s) {
        std::string t = s->stepVars().dstg_dependency.data();
        while (!t.empty() && t.front() == ' ') t.erase(t.begin());
        while (!t.empty() && t.back() == ' ') t.pop_back();
        return t;
    }
    std::unique_ptr<AuxClassRec> gclass;
    D *helper = nullptr;
    std::vector<cmStep *> held;  // taken out of the not-queued queues at the end
};

// ------------------------------------------------------------ windows

TEST_F(DstgTest, RecomputedWindowsKeepTheMinimumIntervalFromOthers) {
    D::dstg_time = D::JIT;
    D::min_scheduling_interval = 60;
    space();
    const long other_start = NOW + 1000;
    cmStep *other = make_step({}, Step::IDLE, 100, false);  // of another job
    SchedWindow *ow = new SchedWindow(other, other_start);
    ASSERT_EQ(helper->insertSchedWindowInList(ow, other), 1);
    SchedWindowAllocation *oa = new SchedWindowAllocation(ow);
    oa->recordUsage();

    cmStep *in = staged(1, Step::IDLE, 100, D::DSTG_INBOUND);
    cmStep *app = staged(2, Step::IDLE, 50, D::DSTG_DEPENDENCY, "h.1.1", 1);
    // With an interval of 60 and a window at 1001000, a request less than 60 after it is pushed to
    // 60 after it (1001030 becomes 1001060), and one less than 60 before it joins it (1000970
    // becomes 1001000). A request exactly on the window, or a full 60 away, stays as asked.
    struct Case {
        long requested;  // the inbound step's end from now
        long expected;
        const char *line;
    } cases[] = {
        {other_start + 30, other_start + 60,
         "DSTG: (h.1.2) Requested start time: 1001030; Modified by minInterval to: 1001060\n"},
        {other_start - 30, other_start,
         "DSTG: (h.1.2) Requested start time: 1000970; Moved to existing window at: 1001000\n"},
        {other_start, other_start, "DSTG: Start time for new SchedWindowAllocation: 1001000\n"},
        {other_start + 60, other_start + 60,
         "DSTG: Start time for new SchedWindowAllocation: 1001060\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.requested - NOW);
        // The window opens 5 seconds after the inbound step's limit has run, so the limit is set 5
        // short: 1025 for a request of 1001030.
        in->editStepVars().wall_clock_limit._hard = c.requested - NOW - 5;
        // This call gives app its first window; only with that in place is the next call a
        // recomputation, which applies the interval.
        SchedWindowAllocation *first = helper->scheduleDstgStep(app);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->window->start_time, c.requested) << "a step's first window is not spaced";
        // Opened after the first call, so the lines looked for come from the recomputation alone.
        LogCapture log(D_NEGOTIATE);
        SchedWindowAllocation *again = helper->scheduleDstgStep(app);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->window->start_time, c.expected);
        // The window lasts as long as the application step's limit of 50: 1001060 to 1001110 in
        // the first case.
        EXPECT_EQ(again->window->end_time, c.expected + 50);
        EXPECT_EQ(virtual_spaces()->time(again->virtual_space_index), c.expected);
        EXPECT_TRUE(log.contains(c.line));
        EXPECT_EQ(helper->findSchedWindowAllocationInResourceList(app), again);
        EXPECT_EQ(fit->placed_at.back(), c.expected) << "placed at the window's start";
        // Without this the next case would start with a window already there, and its first call
        // would be spaced too.
        helper->removeSchedWindowForStep(app);
        EXPECT_EQ(helper->findSchedWindowInList(app), -1);
        EXPECT_EQ(app->_sched_window, nullptr);
    }
    EXPECT_EQ(virtual_spaces()->count, 1) << "the windows' spaces went with them";
    delete oa;
}

TEST_F(DstgTest, AnInboundStepStartsNowOnTheHostsOfItsApplicationStep) {
    D::dstg_time = D::JIT;
    // Machine 0 stays busy until NOW + 100, past the window's start at NOW + 50, which is why the
    // two machines app needs come out as m1 and m2.
    running_step({0}, NOW + 100);
    cmStep *in = staged(1, Step::IDLE, 50, D::DSTG_INBOUND);
    in->dstg_node = 2;
    cmStep *app = staged(2, Step::IDLE, 200, D::DSTG_DEPENDENCY, "h.1.1", 1);
    fit->width[app] = 2;
    space();
    // Promotable read is the mode in which the cycle holds a step's lock while it decides that
    // step.
    in->stepLock().pr();
    const int rc = helper->checkScheduleDstgStep(in);
    in->stepLock().v();
    EXPECT_EQ(rc, 1) << "started";
    // The application step's window opens when the inbound step ends, on
    // the machines free then; the inbound step runs there now.
    SchedWindow *w = helper->schedWindowOf(app);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->start_time, NOW + 50);
    ASSERT_NE(w->accumulator, nullptr);
    EXPECT_EQ(hosts(in), (std::vector<std::string>{"m1", "m2"}));
    EXPECT_EQ(fit->placed_on[in], (std::vector<std::string>{"m1", "m2"}))
        << "placed now on those hosts and handed to the start collection";
    EXPECT_EQ(helper->findSchedWindowInList(in), -1) << "a started step keeps no window";
    // Only the inbound step's window goes when it starts; the application step keeps its
    // allocation, which holds its place for NOW + 50.
    EXPECT_NE(helper->findSchedWindowAllocationInResourceList(app), nullptr);
    string text;
    const std::string shown = app->getMessages(text).data();
    EXPECT_NE(shown.find("This application step is dependent on completion of the inbound data "
                         "staging step h.1.1.\n"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("This step has been scheduled to start at "), std::string::npos);
    // The call was made for the inbound step, yet it also marks the application step as
    // considered, at the time its window was created.
    EXPECT_EQ(app->considered_at, static_cast<int64_t>(w->created_copy));

    // The application step's decision while its inbound step runs: its
    // window is planned for this cycle already.
    in->state_code = Step::RUNNING;
    // The result tells the caller what is left to do: 1 means started, 3 means not to be started
    // now, and 0 leaves the step to ordinary scheduling.
    EXPECT_EQ(helper->checkScheduleDstgStep(app), 3);
    D::dstg_time = D::AT_SUBMIT;
    EXPECT_EQ(helper->checkScheduleDstgStep(app), 0) << "AT_SUBMIT: scheduled as usual";
    EXPECT_EQ(helper->removeAllSchedWindows(), 0);
    EXPECT_EQ(helper->countOfSchedWindows(), 0);
    // Removing the windows must also clear the step's own pointer, or it would be left pointing at
    // a window that is gone.
    EXPECT_EQ(app->_sched_window, nullptr);
}

TEST_F(DstgTest, AnApplicationStepWhoseInboundStepCompletedIsScheduledAsUsual) {
    D::dstg_time = D::JIT;
    space();
    cmStep *in = staged(1, Step::IDLE, 50, D::DSTG_INBOUND);
    cmStep *app = staged(2, Step::IDLE, 50, D::DSTG_DEPENDENCY, "h.1.1", 1);
    ASSERT_NE(helper->scheduleDstgStep(app), nullptr);
    in->state_code = Step::COMPLETED;
    EXPECT_EQ(helper->checkScheduleDstgStep(app), 0);
    // Once the inbound step has ended the reserved start has no purpose, so the decision drops the
    // window before ordinary scheduling takes over.
    EXPECT_EQ(helper->findSchedWindowInList(app), -1);
    in->state_code = Step::IDLE;
    ASSERT_NE(helper->scheduleDstgStep(app), nullptr);
    EXPECT_EQ(helper->checkScheduleDstgStep(app), 3) << "an inbound step not running: not now";
    // The window is dropped with the answer 3 as well, so a plan made earlier does not outlive a
    // decision that finds the inbound step still idle.
    EXPECT_EQ(helper->findSchedWindowInList(app), -1);
}

// ------------------------------------------------------------ dependencies

TEST_F(DstgTest, DependencyTextsAreStruckByWholeStepIds) {
    cmStep *s1 = staged(1, Step::COMPLETED, 50, D::DSTG_INBOUND);
    // Its id begins with the whole of h.1.1, so a plain substring search for h.1.1 would cut
    // h.1.10 down to "0".
    staged(10, Step::RUNNING, 50, 0);
    struct Case {
        const char *text;
        const char *left;
    } cases[] = {
        {"h.1.1 h.1.10", "h.1.10"},         {"h.1.10", "h.1.10"},
        {"h.1.10 h.1.1", "h.1.10"},         {"h.1.1,h.1.10", "h.1.10"},
        {"h.1.11 xh.1.1", "h.1.11 xh.1.1"},
    };
    // Numbers from 20 up keep the dependents' ids apart from h.1.1 and h.1.10.
    int n = 20;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        cmStep *d = staged(n++, Step::RUNNING, 50, D::DSTG_OUTBOUND, c.text);
        EXPECT_EQ(helper->removeDstgDependency(d, s1), 0);
        EXPECT_STREQ(d->stepVars().dstg_dependency.data(), c.left);
        EXPECT_EQ(d->state_code, Step::RUNNING) << "a text left non-empty releases nothing";
    }
}

TEST_F(DstgTest, HeldStepsWaitUntilTheStepsTheyNameEnd) {
    user->steps_held = group->steps_held = 5;
    cmStep *in = staged(1, Step::RUNNING, 50, D::DSTG_INBOUND);
    staged(10, Step::COMPLETED, 50, 0);
    cmStep *app = staged(2, Step::IDLE, 50, D::DSTG_DEPENDENCY, "h.1.1 h.1.10", 1);
    LogCapture log(D_FULLDEBUG);
    // 0 means the step was put into the not-queued queues to wait; 1, seen in the next test, means
    // nothing holds it back.
    EXPECT_EQ(helper->evaluateDstgDependency(app), 0) << "h.1.1 still runs";
    held.push_back(app);
    EXPECT_STREQ(D::me()->getDstgInStep(app)->id().data(), "h.1.1");
    EXPECT_STREQ(stripped_text(app).c_str(), "h.1.1") << "the completed h.1.10 is struck";
    EXPECT_TRUE(log.contains("DSTG: removing h.1.10 from dstg dependencies of h.1.2\n"));
    EXPECT_NE(uclass->not_queued_queue.find_r(app), nullptr);
    app->rel_ref(nullptr);

    in->state_code = Step::COMPLETED;
    // Strikes h.1.1 from the steps that name it. For app that empties the text, and the emptied
    // text is what releases it.
    helper->checkDstgDependentSteps(in);
    EXPECT_STREQ(app->stepVars().dstg_dependency.data(), "");
    EXPECT_TRUE(step_queued(app)) << "released into the queues";
    EXPECT_EQ(uclass->not_queued_queue.find_r(app), nullptr);
    cmStep *q = uclass->queued_queue.find_r(app);
    EXPECT_EQ(q, app);
    // A failed EXPECT does not end the test, so q may still be null here.
    if (q != nullptr) {
        // The release is undone by hand, because TearDown only empties the not-queued queues.
        q->rel_ref(nullptr);
        negotiator->dequeue_step(app);
        remove_from_queued_queues(app);
        negotiator->unqueue_step(app);
    }
}

TEST_F(DstgTest, AQueuedStepWithUnresolvedDependenciesIsHeldBackNotFatal) {
    user->steps_held = group->steps_held = 5;
    user->steps_queued = group->steps_queued = 1;
    uclass->steps_queued = 1;
    staged(1, Step::RUNNING, 50, D::DSTG_INBOUND);
    cmStep *app = staged(2, Step::IDLE, 50, D::DSTG_DEPENDENCY, "h.1.1", 1);
    // The flag, with the queued counts of 1 set above, makes app look already queued; holding it
    // back has to undo both, hence the count of 0 below.
    app->_cm_flags |= cmStep::CM_QUEUED;
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(helper->evaluateDstgDependency(app), 0);
    held.push_back(app);
    EXPECT_FALSE(step_queued(app));
    EXPECT_EQ(user->steps_queued, 0);
    EXPECT_TRUE(
        log.contains("DSTG: Step h.1.2 is queued with unresolved data-staging "
                     "dependencies (h.1.1); it is held back until they end.\n"));
    // JIT holds only steps after the application step.
    D::dstg_time = D::JIT;
    cmStep *later = staged(3, Step::IDLE, 50, D::DSTG_DEPENDENCY, "h.1.1", 2);
    // It has the same text as later and differs in sequence: under JIT, sequence 1 passes although
    // h.1.1 still runs, because a window makes it wait instead of a hold, while sequence 2 is
    // held.
    cmStep *appj = staged(4, Step::IDLE, 50, D::DSTG_DEPENDENCY, "h.1.1", 1);
    EXPECT_EQ(helper->evaluateDstgDependency(appj), 1);
    EXPECT_EQ(helper->evaluateDstgDependency(later), 0);
    held.push_back(later);
    // A text that names no step leaves nothing to wait for.
    cmStep *empty = staged(5, Step::IDLE, 50, D::DSTG_DEPENDENCY, "");
    EXPECT_EQ(helper->evaluateDstgDependency(empty), 1);
}

TEST_F(DstgTest, APreemptedInboundStepLeavesItsDependentsAlone) {
    user->steps_held = group->steps_held = 5;
    // Preemption is not an end, so the dependents are neither released as after COMPLETED nor
    // removed as after CANCELED.
    cmStep *in = staged(1, Step::PREEMPTED, 50, D::DSTG_INBOUND);
    cmStep *app = staged(2, Step::IDLE, 50, D::DSTG_DEPENDENCY, "h.1.1", 1);
    cmStep *out = staged(3, Step::IDLE, 50, D::DSTG_OUTBOUND, "h.1.1 h.1.2");
    for (cmStep *s : {app, out}) {
        EXPECT_EQ(helper->evaluateDstgDependency(s), 0);
        held.push_back(s);
    }
    helper->checkDstgDependentSteps(in);
    EXPECT_EQ(app->state_code, Step::IDLE);
    EXPECT_EQ(out->state_code, Step::IDLE);
    EXPECT_STREQ(app->stepVars().dstg_dependency.data(), "h.1.1");
    EXPECT_STREQ(out->stepVars().dstg_dependency.data(), "h.1.1 h.1.2");
    // Evaluating the text again keeps a preempted step in it too.
    remove_from_not_queued_queues(app);
    // The evaluation enters app into the not-queued queues anew, which is why it was taken out
    // just before; held lists it already.
    EXPECT_EQ(helper->evaluateDstgDependency(app), 0);
    EXPECT_STREQ(app->stepVars().dstg_dependency.data(), "h.1.1");

    // A canceled inbound step ends every step that names it (their
    // schedd's orders are dropped unsent here).
    for (cmStep *s : {app, out}) {
        // The step's reference is given back before the pointer is cleared, since nothing could
        // release it afterwards.
        s->_schedd_machine->rel_ref("test");
        s->_schedd_machine = nullptr;
    }
    in->state_code = Step::CANCELED;
    helper->checkDstgDependentSteps(in);
    EXPECT_EQ(app->state_code, Step::REMOVE_PENDING);
    // One canceled step is enough: out also names h.1.2, which was not itself canceled.
    EXPECT_EQ(out->state_code, Step::REMOVE_PENDING);
    for (cmStep *s : {app, out}) negotiator->dequeue_step(s);
}

}  // namespace
