// Step counts and preemption bookkeeping on hand-built machines and steps:
// what a count charges and its release gives back under both scheduler
// kinds, the end times a count rebuilds, the preemption rules and the
// preemption log.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cm/state/AuxClassRec.h"
#include "cm/state/ChargedCluster.h"
#include "cm/state/ClassRec.h"
#include "cm/state/GroupRec.h"
#include "cm/backfill/Hard.h"
#include "cm/state/UserRec.h"
#include "cm/daemon/cm.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmQueueSupport.h"
#include "cm/state/cmStep.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzRunpolicy.h"
#include "coremz/model/Node.h"
#include "coremz/model/Task.h"
#include "coremz/runtime/Thread.h"
#include "testing/LogCapture.h"
#include "util/VirtualSpaces.h"

namespace {

bool logged(LogCapture &log, const std::string &text) {
    for (const std::string &l : log.lines())
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// Machines m0 and m1 (4 slots of class small, 1000 Memory, 8 preemptable
// scratch each), schedd machine s0; the step: node A (2 tasks: 10 Memory,
// 1 scratch each) on m0 and m1, node B (1 task, 10 Memory) on m0.
class CountsTest : public ::testing::Test {
  public:
    // The steps and counters the tests compare depend on these numbers: two machines with 4
    // initiators of class small each, one user, one group, one class and one user-class record.
    // All counters start from fresh objects, so no test inherits charges from another.
    void SetUp() override {
        // Counts are taken and released by the threads that hold the
        // process-wide control (the cycle, a transaction's body): a count
        // locks each of the step's machines in turn.
        Thread::gainControl();
        virtual_spaces()->reset(0);
        negotiator = std::make_unique<cm>();
        // The hook is a plain pointer to a member of this fixture, so TearDown has to clear it
        // before the fixture and its cluster are destroyed.
        ChargedCluster::hook = &cluster;
        cls = negotiator->classpath.do_get("small");
        for (auto &m : machines) {
            // The index comes from the element's distance to the start of the array, which yields
            // the names m0 and m1 that the log test looks for.
            m = std::make_unique<cmMachine>(
                string((std::string("m") + std::to_string(&m - machines)).c_str()));
            auto p = std::make_unique<MzRunpolicy>("general");
            p->runclasses.emplace_back("small", 4);
            m->setOwnRunpolicy(std::move(p));
            m->set_initiators();
            m->resources.add("Memory", 1000);
            // Only scratch carries the preemptable flag. The preemption test relies on that
            // difference: scratch goes back at the preemption, Memory stays charged until the step
            // ends.
            m->resources.add("scratch", 8, MzResource::RESOURCE_PREEMPTABLE);
        }
        // The schedd machine is reference counted instead of held by a unique_ptr. This reference
        // keeps it alive for the whole test, and each step from make_step() adds one of its own.
        schedd = new cmMachine("s0");
        schedd->get_ref("fixture");
        user = std::make_unique<UserRec>("ann", nullptr);
        group = std::make_unique<GroupRec>("physics", nullptr);
        uclass = std::make_unique<AuxClassRec>(cls, nullptr);
        uclass->user = user.get();
    }
    // The step goes first because it points at the machines, the records and the schedd machine.
    // Control is given back last, so the release of the step still runs under it.
    void TearDown() override {
        step.reset();
        schedd->rel_ref("fixture");
        ChargedCluster::hook = nullptr;
        virtual_spaces()->reset(0);
        Thread::loseControl();
    }
    // The negotiator's scheduler is a raw pointer, so the old one is deleted before it is
    // replaced. Call this before a step is counted: a count and its release have to see the same
    // scheduler kind, since the two kinds charge different records.
    void use_backfill(bool on) {
        delete negotiator->scheduler;
        negotiator->scheduler =
            on ? static_cast<Scheduler *>(new Hard) : static_cast<Scheduler *>(new HoldandDefer);
    }
    cmMachine *m(int i) { return machines[i].get(); }
    // Builds a step in the given state without charging anything; the charges begin with
    // increment_count(). The step borrows the fixture's records and machines and so must be
    // destroyed before them.
    std::unique_ptr<cmStep> make_step(int state) {
        auto s = std::make_unique<cmStep>();
        s->get_ref("test");
        s->_class_rec = cls;
        s->_user_rec = user.get();
        s->_group_rec = group.get();
        s->_user_class_rec = uclass.get();
        s->_schedd_machine = schedd;
        schedd->get_ref("test");
        s->node_usage = 3;
        s->state_code = state;
        // The trailing parentheses set all four entries to null. Two distinct machines are used,
        // so there is room to spare, and the release test expects entry 0 to be null again.
        s->_run_mach = new cmMachine *[4]();
        s->_run_mach_size = 4;
        Node *a = new Node;
        Task *ta = new Task;
        ta->num_tasks = 2;
        ta->resources.insert_last(new ResourceReq("Memory", 10));
        ta->resources.insert_last(new ResourceReq("scratch", 1));
        a->tasks.insert_last(ta);
        s->addNode(a);
        Node *b = new Node;
        Task *tb = new Task;
        tb->num_tasks = 1;
        tb->resources.insert_last(new ResourceReq("Memory", 10));
        b->tasks.insert_last(tb);
        s->addNode(b);
        // One inner list per node, in the order of the addNode() calls, so m0 appears under both
        // nodes. That gives m0 2 + 1 = 3 tasks, 30 Memory and 2 scratch, and m1 2 tasks, 20 Memory
        // and 2 scratch. The step has 5 tasks in all.
        s->_node_usages = {{{m(0), 1}, {m(1), 1}}, {{m(0), 1}}};
        return s;
    }
    RunClassRec *rc(int i) { return m(i)->runclasses.do_find(cls->name); }
    // The amount is looked up by the id of the current step, so the member step has to be set
    // before this or counts() is called.
    uint64_t used(int i, const char *r) {
        return m(i)->resources.getResource(r, 0)->amountUsedByStep(step->id());
    }

    // Every count a step can hold, in one vector.
    std::vector<long> counts() {
        // The order is fixed, so the index in a failed comparison tells which counter is off: 0 to
        // 7 belong to m0, 8 to 15 to m1, and the nine record amounts follow. Index 9 is m1's
        // steps_running, index 17 the user's cur_total_tasks.
        std::vector<long> v;
        for (int i = 0; i < 2; i++) {
            v.push_back(m(i)->tasks_running.getReal());
            v.push_back(m(i)->steps_running.getReal());
            v.push_back(m(i)->exclusive_use.getReal());
            v.push_back(rc(i)->initiators_in_use.getReal());
            v.push_back(static_cast<long>(used(i, "Memory")));
            v.push_back(static_cast<long>(used(i, "scratch")));
            v.push_back(m(i)->unaccounted_recovery_steps_list.count());
            v.push_back(m(i)->assigned_steps.count());
        }
        for (ResourceAmount<int> *a :
             {&user->steps_running, &user->cur_total_tasks, &group->steps_running,
              &group->cur_total_tasks, &cls->steps_running, &cls->cur_total_tasks,
              &uclass->steps_running, &uclass->cur_total_tasks, &schedd->steps_scheduled})
            v.push_back(a->getReal());
        return v;
    }

    // Declared first and therefore destroyed last, after the machines, records and step below that
    // refer to the class taken from its classpath.
    std::unique_ptr<cm> negotiator;
    MzCluster cluster;
    // Borrowed from the negotiator's classpath; the fixture never deletes it.
    ClassRec *cls = nullptr;
    std::unique_ptr<cmMachine> machines[2];
    cmMachine *schedd = nullptr;
    std::unique_ptr<UserRec> user;
    std::unique_ptr<GroupRec> group;
    std::unique_ptr<AuxClassRec> uclass;
    std::unique_ptr<cmStep> step;
};

// Each row counts a new step, checks a few counters against the table, then ends the step and
// compares the full vector with the one taken before the count. The table catches a wrong charge,
// the vector a charge that is not given back or is given back twice.
TEST_F(CountsTest, CountAndReleaseOverStatesAndSchedulers) {
    struct Case {
        const char *what;
        bool backfill;
        int state;
        bool startd_reported;
        long m0_tasks;  // after the count
        // The expected 2 for a single step matches m0's two entries in _node_usages, one for node
        // A and one for node B.
        long m0_steps;
        // Two tasks of node A on each of two machines plus one of node B: 2 * 2 + 1 = 5. A
        // Preempted step charges no tasks, so those rows expect 0.
        long user_tasks;  // user's cur_total_tasks after the count
        // Only the backfill rows with a running step expect 1 here; under the default scheduler
        // the count leaves the user-class record's running steps alone.
        long class_member_steps;
        // Expected when the startd has not reported yet. The Preempted rows show the exception:
        // the default scheduler still lists such a step, the backfill scheduler does not.
        bool unaccounted;
    } cases[] = {
        {"default, Running", false, Step::RUNNING, false, 3, 2, 5, 0, true},
        {"default, Pending, startd reported", false, Step::PENDING, true, 3, 2, 5, 0, false},
        {"default, Preempted", false, Step::PREEMPTED, false, 0, 0, 0, 0, true},
        {"backfill, Running", true, Step::RUNNING, false, 3, 2, 5, 1, true},
        {"backfill, Preempted", true, Step::PREEMPTED, false, 0, 0, 0, 0, false},
        {"backfill, Running, startd reported", true, Step::RUNNING, true, 3, 2, 5, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        use_backfill(c.backfill);
        // The machines live through all rows, so the flag is set or cleared explicitly each time;
        // otherwise a row would inherit it from the row before.
        for (int i = 0; i < 2; i++) {
            if (c.startd_reported)
                m(i)->state_flags |= cmMachine::FIRST_STARTD_UPDATE;
            else
                m(i)->state_flags &= ~cmMachine::FIRST_STARTD_UPDATE;
        }
        step = make_step(c.state);
        // The count may take references on the step. The release has to bring the number back to
        // this one, or the step would be kept or freed at the wrong time.
        const int refs = step->display_ref();
        const std::vector<long> before = counts();

        step->increment_count();
        // Distinct machines are counted, not usages: the step has three usages, but two of them
        // are on m0.
        EXPECT_EQ(step->_run_mach_count, 2);
        EXPECT_EQ(step->_first_machine, m(0));
        EXPECT_EQ(m(0)->tasks_running.getReal(), c.m0_tasks);
        EXPECT_EQ(m(0)->steps_running.getReal(), c.m0_steps);
        EXPECT_EQ(user->cur_total_tasks.getReal(), c.user_tasks);
        EXPECT_EQ(uclass->steps_running.getReal(), c.class_member_steps);
        EXPECT_EQ(user->steps_running.getReal(), 0) << "the queues count the running step";
        EXPECT_EQ(used(0, "Memory"), 30u) << "consumables are held in every state";
        EXPECT_EQ(m(0)->unaccounted_recovery_steps_list.count(), c.unaccounted ? 1 : 0)
            << "once per machine";

        // The order matters: previous_state has to take the state the step was counted in before
        // state_code is overwritten with COMPLETED.
        step->previous_state = step->state_code;
        step->state_code = Step::COMPLETED;
        step->decrement_count();
        EXPECT_EQ(counts(), before) << "the release gives back what the count took";
        EXPECT_EQ(step->display_ref(), refs);
        EXPECT_EQ(step->_run_mach[0], nullptr);
        step.reset();
    }
}

// The release happens in two parts here. The preemption returns tasks, initiators and scratch, and
// decrement_count() returns the Memory that is left. If the second part repeated any of the first,
// the final counters would fall below the ones taken at the start.
TEST_F(CountsTest, PreemptionReleasesThePreemptablePartOnce) {
    for (bool backfill : {false, true}) {
        SCOPED_TRACE(backfill ? "backfill" : "default");
        use_backfill(backfill);
        step = make_step(Step::RUNNING);
        const std::vector<long> before = counts();
        step->increment_count();
        // Under the backfill scheduler the running queue counts the step in
        // its records, and the release at the preemption takes that back.
        if (backfill) change_running_amounts(step.get(), 1);
        step->preempt_used_resources();
        // The mark that the preemptable part is already gone; the later decrement_count() must not
        // return it a second time.
        EXPECT_EQ(step->_preempt_released, 1);
        EXPECT_EQ(m(0)->tasks_running.getReal(), 0);
        EXPECT_EQ(rc(0)->initiators_in_use.getReal(), 0);
        // The starting 4 plus one initiator for each of m0's three tasks gives 7. The count itself
        // has not lowered the reported figure, so the freed ones come on top of the full 4.
        EXPECT_EQ(rc(0)->free_initiators_reported, 4 + 3) << "the freed initiators are reported";
        EXPECT_EQ(used(0, "scratch"), 0u) << "preemptable consumables go back";
        EXPECT_EQ(used(0, "Memory"), 30u) << "the others stay until the end";
        EXPECT_EQ(m(0)->assigned_steps.count(), 0);
        // At the end only what is left comes back.
        step->previous_state = Step::PREEMPTED;
        step->state_code = Step::COMPLETED;
        step->decrement_count();
        EXPECT_EQ(counts(), before);
        step.reset();
        // The reported figure is not part of counts(), so the comparison above does not cover it.
        // The machines serve both rounds, and the second round's 4 + 3 needs the base of 4 again.
        rc(0)->free_initiators_reported = 4;
        rc(1)->free_initiators_reported = 4;
    }
}

// Queueing through m0 is enough to list the step on m1 as well. The second call returns 0 and adds
// nothing, which is why both lists are still at one entry afterwards.
TEST_F(CountsTest, RunningQueueListsTheStepOnEachOfItsMachinesOnce) {
    use_backfill(false);
    step = make_step(Step::RUNNING);
    step->increment_count();
    EXPECT_EQ(m(0)->enqueue_running(step.get()), 1);
    EXPECT_EQ(m(0)->enqueue_running(step.get()), 0);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(m(i)->assigned_steps.count(), 1);
        ASSERT_EQ(m(i)->step_list.size(), 1);
        // The list holds the step's id as text, not a pointer, so the comparison is made on the
        // characters.
        EXPECT_STREQ(m(i)->step_list[0].data(), step->id().data());
    }
    // Dequeuing comes before the release, and the lists are checked after both, so the test proves
    // the end result of the pair and not which of the two calls empties which list.
    EXPECT_EQ(m(0)->dequeue_running(step.get()), 1);
    step->state_code = Step::COMPLETED;
    step->decrement_count();
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(m(i)->assigned_steps.count(), 0);
        EXPECT_EQ(m(i)->step_list.size(), 0);
    }
}

// No count is taken before the log is written: the figures are worked out from the step's nodes
// and usages, not from what the counters hold.
TEST_F(CountsTest, PreemptionDetailLogNamesWhatThePreemptionReleases) {
    step = make_step(Step::RUNNING);
    LogCapture log(D_NEGOTIATE);
    step->log_preempted_resources();
    // Each text has to occur within one captured line, in any order. The 5 tasks are 2 * 2 + 1,
    // the Memory 5 * 10 = 50; m0 has 2 + 1 = 3 tasks, and m1 only the 2 of node A.
    for (const char *line :
         {"PMPT LOG: .0 RELEASE 1 step(s) scheduled in schedd machine s0",
          "PMPT LOG: .0 RELEASE 1 running step(s), 5 total tasks in user record (ann)",
          "PMPT LOG: .0 RELEASE 1 running step(s), 5 total tasks in user class record (ann, "
          "small)",
          "PMPT LOG: .0 RELEASE Memory(50) scratch(5) ",
          "PMPT LOG: .0 RELEASE 1 running step(s), 3 total tasks in MACHINE m0",
          "PMPT LOG: .0 RELEASE 1 running step(s), 2 total tasks in MACHINE m1"})
        EXPECT_TRUE(logged(log, line)) << line;
}

// The step is released without ever being counted. The release has to stop at the logged message,
// because taking away charges that were never made would push the counters below their starting
// values.
TEST_F(CountsTest, BackfillReleaseOfAStepThatHoldsNothing) {
    use_backfill(true);
    step = make_step(Step::RUNNING);
    const std::vector<long> before = counts();
    LogCapture log(D_JOB);
    step->decrement_count();
    EXPECT_TRUE(logged(log, "Step .0 does not consume real resources. No action taken."));
    EXPECT_EQ(counts(), before);
}

// A scale-across step's release on the main cluster asks the cluster about
// its multicluster object, once per release: the question leaves no
// reference behind (a leaked one kept the object for ever).
TEST_F(CountsTest, AScaleAcrossReleaseLeavesTheMulticlusterObjectAsItWas) {
    use_backfill(true);
    cluster.multicluster = 1;
    MzMCluster *mc = new MzMCluster("main");
    mc->get_ref("test");
    mc->setFlags(MzMCluster::SCALE_ACROSS_MAIN | MzMCluster::SCALE_ACROSS_LOCAL, true);
    cluster.setMCluster(mc);
    // Read only after the object is attached to the cluster, so that a reference taken by
    // setMCluster() is already included and does not look like a leak.
    const int refs = mc->display_ref();
    step = make_step(Step::RUNNING);
    // Set by hand because the step is not counted first. Without the flag the backfill release
    // would end early with no action, as in the test before, and the cluster would never be asked.
    step->_cm_flags |= cmStep::CM_REAL_RESOURCES;
    step->decrement_count();
    EXPECT_EQ(mc->display_ref(), refs);
    // Detached before the test's own reference goes, so the cluster is not left pointing at an
    // object that this release may destroy.
    cluster.setMCluster(nullptr);
    mc->rel_ref("test");
}

// A rebuilt end is the dispatch time plus the suspended time plus the limit. In the second row 50
// + 600 gives now + 650 for the hard end and 50 + 300 gives now + 350 for the soft one.
TEST_F(CountsTest, EndTimesAreRebuiltFromTheDispatchTime) {
    const int64_t now = time(nullptr);
    struct Case {
        const char *what;
        // A limit of -1 stands for no limit; the first row uses it to show that the end times set
        // beforehand survive the count.
        int64_t dispatch, hard, soft, suspended;
        // The ends are ints while the inputs have 64 bits. The sum of the present time and
        // 0x7ffffff0 does not fit, so the third row expects 0x7fffffff instead of a wrapped
        // negative value.
        int end, soft_end;
        // In the last row the step was dispatched 1000 seconds ago with a soft limit of 100, so
        // its soft end lies 900 seconds back and the mark is expected; the hard end is still 2600
        // seconds ahead.
        int passed;
    } cases[] = {
        {"no limits keep the end times", now, -1, -1, 0, 77, 88, 0},
        {"dispatch plus suspension plus limit", now, 600, 300, 50, int(now + 650), int(now + 350),
         0},
        {"a huge limit saturates", now, 0x7ffffff0LL, 0x7ffffff0LL, 0, 0x7fffffff, 0x7fffffff, 0},
        {"a passed soft end marks the step", now - 1000, 3600, 100, 0, int(now + 2600),
         int(now - 900), 1},
    };
    // The external scheduler keeps no wall-clock queues: a passed end does
    // not fire while the test looks at the step.
    delete negotiator->scheduler;
    negotiator->scheduler = new API_scheduler;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        step = make_step(Step::RUNNING);
        step->dispatch_time = c.dispatch;
        step->rare().accumulated_times[0] = c.suspended;
        step->editStepVars().wall_clock_limit._hard = c.hard;
        step->editStepVars().wall_clock_limit._soft = c.soft;
        // Recognisable values that no calculation here could give, so the first row can tell a
        // kept end time from a rebuilt one.
        step->_expected_end_time = 77;
        step->_soft_limit_end_time = 88;
        step->increment_count();
        EXPECT_EQ(step->_expected_end_time, c.end);
        EXPECT_EQ(step->_soft_limit_end_time, c.soft_end);
        EXPECT_EQ(step->_soft_limit_passed, c.passed);
        step->state_code = Step::COMPLETED;
        step->decrement_count();
        step.reset();
    }
}

// ------------------------------------------------------------ rules

class RulesTest : public ::testing::Test {
  public:
    void SetUp() override {
        negotiator = std::make_unique<cm>();
        // The order fixes the indexes used throughout these tests: 0 is A, 1 is B and 2 is C. B
        // gets no rules at all.
        for (const char *n : {"A", "B", "C"}) classes.push_back(negotiator->classpath.do_get(n));
        // Class A: first B with ENOUGH (1) and method 4, then allclasses
        // with ALL (0) and method 2.
        PreemptClassRec *r = new PreemptClassRec;
        // A rule is spread over four parallel lists: entry i of the names, classes, kinds and
        // methods belongs together. Every rule must add to all four, or later rules would pair
        // with the wrong values.
        r->class_names.insert_last(new string("B"));
        r->classes.insert_last(classes[1]);
        r->kinds.insert(1);
        r->methods.insert(4);
        r->class_names.insert_last(new string("allclasses"));
        // The name allclasses stands for no single class, so its class pointer is null, but the
        // entry is still needed to keep the lists aligned.
        r->classes.insert_last(nullptr);
        r->kinds.insert(0);
        r->methods.insert(2);
        classes[0]->preempt_rules = r;
        // Class C preempts B with ENOUGH and method 1.
        PreemptClassRec *rc = new PreemptClassRec;
        rc->class_names.insert_last(new string("B"));
        rc->classes.insert_last(classes[1]);
        rc->kinds.insert(1);
        rc->methods.insert(1);
        classes[2]->preempt_rules = rc;
        job = new cmJob;
        job->get_ref("test");
    }
    void TearDown() override {
        // The steps are owned by the vector and the job by its reference. Both directions of the
        // link are cut first, the steps' job pointers and the job's list, so neither side reaches
        // the other while it is destroyed.
        for (auto &s : steps) s->_cm_job = nullptr;
        while (job->steps._list.delete_first() != nullptr) {
        }
        job->rel_ref("test");
        steps.clear();
    }
    // Coscheduled steps made within one test all join the same job and so form one set; the others
    // get no job. The returned pointer stays valid as the vector grows, because only the
    // unique_ptrs move.
    cmStep *step(int cls, bool cosched = false, int state = Step::IDLE) {
        auto s = std::make_unique<cmStep>();
        s->get_ref("test");
        s->_class_rec = classes[cls];
        s->state_code = state;
        if (cosched) {
            s->editStepVars().flags |= StepVars::FLAG_COSCHEDULE;
            s->_cm_job = job;
            job->steps._list.insert_last(s.get());
        }
        steps.push_back(std::move(s));
        return steps.back().get();
    }
    std::unique_ptr<cm> negotiator;
    std::vector<ClassRec *> classes;
    std::vector<std::unique_ptr<cmStep>> steps;
    cmJob *job = nullptr;
};

TEST_F(RulesTest, SingleStepsTakeTheFirstMatchingRule) {
    struct Case {
        int preemptor, preemptee;
        // The kind and method are compared only when a rule matched; the -1 values in the other
        // rows are fillers.
        int result, kind, method;
    } cases[] = {
        {0, 1, 1, 1, 4},    // A over B: the rule naming B
        {0, 2, 1, 0, 2},    // A over C: allclasses
        {0, 0, 0, -1, -1},  // the same class never
        {1, 0, 0, -1, -1},  // B has no rules
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.preemptor) + " over " + std::to_string(c.preemptee));
        cmStep *a = step(c.preemptor), *b = step(c.preemptee);
        int kind = -1, method = -1;
        EXPECT_EQ(a->getPreemptRuleForSingleStep(b, kind, method), c.result);
        if (c.result) {
            EXPECT_EQ(kind, c.kind);
            EXPECT_EQ(method, c.method);
        }
        EXPECT_EQ(a->canPreemptStep(b), c.result);
        // This asks only whether the preemptor has rules at all, whoever the other step is. A over
        // A shows the difference: result is 0, yet canPreempt() is still 1.
        EXPECT_EQ(a->canPreempt(), c.preemptor != 1 ? 1 : 0);
    }
}

TEST_F(RulesTest, CoscheduledSetsCombineByStrengthAndNeedEveryPair) {
    // A preemptor set of A and C against a B step: methods 4 and 1 give 1
    // (strength 3 over 1), kinds 1 and 1 stay 1.
    cmStep *a = step(0, true), *c = step(2, true);
    cmStep *b = step(1);
    int kind = -1, method = -1;
    EXPECT_EQ(a->getPreemptRuleForStep(b, kind, method), 1);
    EXPECT_EQ(method, 1);
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(c->canPreempt(), 1);
    // A finished member of the set does not count.
    cmStep *done = step(1, true, Step::COMPLETED);
    EXPECT_EQ(a->canPreempt(), 1);
    // A member without rules makes the whole set unable to preempt.
    done->state_code = Step::RUNNING;
    EXPECT_EQ(a->canPreempt(), 0);
    EXPECT_EQ(a->getPreemptRuleForStep(b, kind, method), 0) << "B cannot preempt B";
    // The question is put to a, but the member that may not be preempted is another one: a single
    // such member protects the whole set.
    done->preemptable = 0;
    EXPECT_EQ(a->isStepPreemptable(), 0);
}

TEST_F(RulesTest, KindsCombineAllOverEnough) {
    // A over a coscheduled pair of B and C: B gives kind 1 / method 4, C
    // (allclasses) kind 0 / method 2: ALL and the stronger method win.
    cmStep *a = step(0);
    cmStep *b = step(1, true);
    // The result is not needed: the step is found through the job it shares with b.
    step(2, true);
    int kind = -1, method = -1;
    EXPECT_EQ(a->getPreemptRuleForStep(b, kind, method), 1);
    EXPECT_EQ(kind, 0);
    // Strength does not follow the size of the number: 2 wins over 4 here, as 1 wins over 4 in the
    // test above.
    EXPECT_EQ(method, 2);
}

TEST(PreemptionLog, ResumeReplacesTheResumeThatEndsTheLog) {
    cmStep s;
    // 17 April, local time.
    struct tm t = {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 3;
    t.tm_mday = 17;
    t.tm_hour = 10;
    t.tm_min = 2;
    t.tm_sec = 33;
    // A negative value lets mktime() find out whether daylight saving applies. The fields are read
    // as local time and the log prints local time, so the expected text does not depend on the
    // time zone.
    t.tm_isdst = -1;
    time_t at = mktime(&t);
    s._preemptor = "X";
    // Kind 0 writes a line starting with P, kind 1 one starting with R. The fields that follow are
    // the event time, the preemptor, the resume time and the preemptor's kind, each ended by a #
    // sign.
    s._preempt_event_kind = 0;
    s._preempt_event_time = at;
    // 7047 seconds are 1 h 57 min 27 s, which takes 10:02:33 to exactly 12:00:00.
    s._resume_event_time = at + 7047;  // 12:00:00
    s._preemptor_kind = 0;
    s.generatePreemptionLog();
    EXPECT_STREQ(s.preemption_log.data(), "P#04/17 10:02:33#X#04/17 12:00:00#RN#\n");
    // The job query carries the same text.
    EXPECT_STREQ(s.preempt_history.data(), s.preemption_log.data());

    s._preemptor = "user";
    s._preempt_event_kind = 1;
    s._preempt_event_time = at + 3452;  // 11:00:05
    // A time of -1 is printed as N/A.
    s._resume_event_time = -1;
    s._preemptor_kind = 1;
    s.generatePreemptionLog();
    // The log already ends with an R line for 11:00:05. Another resume one second later takes that
    // line's place, while the P line before it stays.
    s._preempt_event_time = at + 3453;
    s.generatePreemptionLog();
    EXPECT_STREQ(s.preemption_log.data(),
                 "P#04/17 10:02:33#X#04/17 12:00:00#RN#\nR#04/17 11:00:06#user#N/A#PM#\n")
        << "the second resume replaced the first";

    s._preempt_event_kind = 0;
    s._preempt_event_time = -1;
    // A preemptor kind without a text of its own is printed as N/A, where 0 gave RN and 1 gave PM.
    s._preemptor_kind = 7;
    s.generatePreemptionLog();
    // The search text begins with a line break, so it is found only if the new entry starts a line
    // of its own after the R line.
    EXPECT_NE(std::string(s.preemption_log.data()).find("\nP#N/A#user#N/A#N/A#\n"),
              std::string::npos)
        << "a preemption after a resume adds a line";
}

}  // namespace
