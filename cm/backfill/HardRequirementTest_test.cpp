// The requirement test of the backfill scheduler against hand-built counts:
// each counter overbooked by one more step (and the same counter with its
// maximum switched off), the accumulated requirement counted, SUSPEND
// testing only preemptable consumables, exclusive use, a coscheduled set
// tested in end-time order; the preemption dependencies of waiting steps in
// queue order; the machines of a starting step on the server path.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cm/testing/BackfillTestCluster.h"
#include "cm/state/cmJob.h"
#include "coremz/model/MzResource.h"
#include "testing/LogCapture.h"

namespace {

typedef PreemptResourcesTracker PRT;

// Joins the captured lines in log order with nothing between them, so one find covers the whole
// log and the offset of a match tells which message was written first.
std::string all(LogCapture &log) {
    std::string out;
    for (const std::string &l : log.lines()) out += l;
    return out;
}

// Opens the limits that would get in the way, so that a test sets just the one it is about. Steps
// that go into a waiting queue are remembered here, because they have to leave it before the base
// fixture is torn down.
class RequirementTest : public BackfillTestCluster {
  public:
    void SetUp() override {
        BackfillTestCluster::SetUp();
        for (auto &mach : machines) mach->state_flags |= cmMachine::ON_SERVERPATH;
        // A maximum of -1 means no limit, so the schedd and class counters can't refuse a step
        // until a test gives them a maximum.
        schedd->max_jobs_scheduled = -1;
        cls->maxjobs = -1;
        cls->max_total_tasks = -1;
        // This value is itself the number of free initiators and not a use count, so it has to be
        // large enough for the tasks of the steps tested; a step with two tasks needs 2 of the
        // 100.
        cls->num_init_avail.setReal(100);
    }
    void TearDown() override {
        // The queues must let go of the steps before the base tear-down. Each list holds the steps
        // of one queue, so a step is taken off the queue it was put on.
        for (cmStep *s : queued) negotiator->globalwaitpath.dequeue(s);
        for (cmStep *s : sys_queued) negotiator->systempreemptedpath.dequeue(s);
        BackfillTestCluster::TearDown();
    }
    // The test as the preemption attempt calls it: the requirements of the
    // step's counters cleared first, the others' added by the test.
    bool fits(cmStep *s, int method = PRT::TERMINATE) {
        // Clearing first keeps the result independent of an earlier call. Tests that want another
        // step's requirement to stay counted call do_test_schedule_with_requirements instead,
        // which judges the counters as they stand.
        PRT::initializeRequirementsOnResources(s, method);
        return hard->test_schedule_with_requirements(s, method);
    }
    // Adds the request to the first task of the first node. The step must have been made with at
    // least one machine, since neither pointer is checked; the null cursors start both lists at
    // their head.
    void wants(cmStep *s, const char *resource, int64_t amount) {
        UiLink<Node> *nc = nullptr;
        Node *n = s->nodes._list.next(nc);
        UiLink<Task> *tc = nullptr;
        Task *t = n->tasks._list.next(tc);
        t->resources.insert_last(new ResourceReq(string(resource), amount));
    }
    // A waiting step of class c at queue position by sysprio.
    cmStep *waiting(ClassRec *c, int prio, bool system_preempted = false) {
        cmStep *s = make_step({}, system_preempted ? Step::PREEMPTED : Step::IDLE, 100);
        // Class and priority are set before the step is enqueued, because its place in the queue
        // is decided on entry. A higher sysprio stands further ahead: 90 comes before 80.
        s->_class_rec = c;
        s->sysprio = prio;
        s->_sequence_number = static_cast<uint32_t>(steps.size());
        if (system_preempted) {
            EXPECT_EQ(1, negotiator->systempreemptedpath.enqueue(s, nullptr));
            sys_queued.push_back(s);
        } else {
            EXPECT_EQ(1, negotiator->globalwaitpath.enqueue(s, nullptr));
            queued.push_back(s);
        }
        return s;
    }
    // Appends one rule to the parallel lists of class c, where the same index in each list belongs
    // to the same rule. The target may be null when the name is not that of a class, as with
    // allclasses.
    static void may_preempt(ClassRec *c, ClassRec *target, const char *name) {
        if (c->preempt_rules == nullptr) c->preempt_rules = new PreemptClassRec;
        PreemptClassRec *r = c->preempt_rules;
        r->class_names.insert_last(new string(name));
        r->classes.insert_last(target);
        r->kinds.insert(0);
        r->methods.insert(0);
        // The size is read before the insert, so the first rule gets position 0 and the second
        // position 1.
        r->positions.insert(r->positions.size());
    }
    std::vector<cmStep *> queued, sys_queued;
};

// One row of the table: how to use up a counter, and the text the failing test must log for it.
struct Counter {
    const char *name;
    // Makes one more step overbook the counter with a maximum of max (max
    // -1: no maximum).
    std::function<void(RequirementTest &, int max)> fill;
    // Looked for as a part of the log, directly after the common prefix, so a row may stop after
    // the counter's name or go on to the numbers.
    const char *message;
};

TEST_F(RequirementTest, EachCounterOverbookedByOneMoreStepFailsWithItsLineAndNotWithoutAMaximum) {
    const std::vector<Counter> counters = {
        {"schedd steps",
         [](RequirementTest &t, int max) {
             // Each row sets the maximum and enters one real use. With max 1 the sum is 1 in use +
             // 0 required + 1 needed = 2, which is over; with -1 the same use does no harm.
             t.schedd->max_jobs_scheduled = max;
             t.schedd->steps_scheduled.increaseReal(1);
         },
         "cmMachine::steps_scheduled overbooked (step needs 1 req=0 virt=1 max=1)"},
        {"user steps",
         [](RequirementTest &t, int max) {
             t.user->maxjobs = max;
             t.user->steps_running.increaseReal(1);
         },
         "UserRec::steps_running overbooked (step needs 1 req=0 virt=1 max=1)"},
        {"group steps",
         [](RequirementTest &t, int max) {
             t.group->maxjobs = max;
             t.group->steps_running.increaseReal(1);
         },
         "GroupRec::steps_running overbooked"},
        {"class-user steps",
         [](RequirementTest &t, int max) {
             t.uclass->maxjobs = max;
             t.uclass->steps_running.increaseReal(1);
         },
         "AuxClassRec::steps_running (user) overbooked"},
        {"class steps",
         [](RequirementTest &t, int max) {
             t.cls->maxjobs = max;
             t.cls->steps_running.increaseReal(1);
         },
         "ClassRec::steps_running overbooked"},
        {"user tasks",
         [](RequirementTest &t, int max) {
             t.user->max_total_tasks = max;
             t.user->cur_total_tasks.increaseReal(1);
         },
         "UserRec::cur_total_steps overbooked (step needs 1 req=0 virt=1 max=1)"},
        {"group tasks",
         [](RequirementTest &t, int max) {
             t.group->max_total_tasks = max;
             t.group->cur_total_tasks.increaseReal(1);
         },
         "GroupRec::cur_total_steps overbooked"},
        {"class-user tasks",
         [](RequirementTest &t, int max) {
             t.uclass->max_total_tasks = max;
             t.uclass->cur_total_tasks.increaseReal(1);
         },
         "AuxClassRec::cur_total_tasks (user) overbooked"},
        {"class tasks",
         [](RequirementTest &t, int max) {
             t.cls->max_total_tasks = max;
             t.cls->cur_total_tasks.increaseReal(1);
         },
         "ClassRec::cur_total_steps overbooked"},
        {"machine steps",
         [](RequirementTest &t, int max) {
             // This limit sits on the negotiator and applies per machine. Here INT_MAX takes the
             // place of -1 for no maximum.
             t.negotiator->max_steps_running_per_machine = max < 0 ? INT_MAX : max;
             t.m(0)->steps_running.increaseReal(1);
         },
         "machine::steps_running overbooked (mach=m0 step needs 1 req=0 virt=1 max=1)"},
        {"machine tasks",
         [](RequirementTest &t, int max) {
             t.m(0)->max_starters = max;
             t.m(0)->tasks_running.increaseReal(1);
         },
         "machine::tasks_running overbooked (mach=m0 step needs 1 req=0 virt=1 max=1)"},
        {"run class",
         [](RequirementTest &t, int max) {
             // The initiators are counted per class on each machine, so the record is fetched from
             // m0, the machine the step is assigned to.
             RunClassRec *r = t.m(0)->get_runclass(t.cls);
             r->initiators = max;
             r->initiators_in_use.increaseReal(1);
         },
         "mach->rcr::count overbooked (mach=m0 rcr=small step needs 1 req=0 virt=1 max=1)"},
    };
    for (const Counter &c : counters) {
        // The second pass repeats the same use without a maximum, which shows that the refusal in
        // the first came from this limit and from nothing else in the cluster.
        for (int max : {1, -1}) {
            SCOPED_TRACE(std::string(c.name) + " max " + std::to_string(max));
            cmStep *s = make_step({0}, Step::IDLE, 100);
            c.fill(*this, max);
            LogCapture log(D_NEGOTIATE | D_FULLDEBUG);
            EXPECT_EQ(fits(s), max < 0);
            if (max > 0)
                EXPECT_NE(
                    all(log).find(std::string("PMPT LOG: test_schedule_with_requirements() - ") +
                                  c.message),
                    std::string::npos)
                    << all(log);
            else
                EXPECT_NE(all(log).find("There is solution."), std::string::npos) << all(log);
            // Back to an empty cluster for the next row.
            TearDown();
            // Needed after the last row too, since the framework calls TearDown once more when the
            // test body ends. Steps and counters are new from here on, so no pointer from this row
            // may be kept.
            SetUp();
        }
    }
}

TEST_F(RequirementTest, TheRequirementsOfOtherStepsCountAndTheFirstFailureEndsTheTest) {
    user->maxjobs = 1;
    cmStep *other = make_step({1}, Step::IDLE, 100);
    cmStep *s = make_step({0}, Step::IDLE, 100);
    PRT::initializeRequirementsOnResources(s, PRT::TERMINATE);
    // Alone the step just fits: 0 required + 0 in use + 1 needed is not above the maximum of 1.
    EXPECT_TRUE(hard->do_test_schedule_with_requirements(s, PRT::TERMINATE));
    // The other step is not running, so it shows up in req and not in virt: 1 + 0 + 1 = 2 is now
    // above 1.
    PRT::increaseRequirementsOnResourcesBy(other, PRT::TERMINATE);
    // Sets up a second reason to fail. If the test went on after the user counter, the log would
    // also name num_init_avail, which the last check rules out.
    cls->num_init_avail.setReal(0);
    LogCapture log(D_NEGOTIATE | D_FULLDEBUG);
    EXPECT_FALSE(hard->do_test_schedule_with_requirements(s, PRT::TERMINATE));
    EXPECT_NE(all(log).find("UserRec::steps_running overbooked (step needs 1 req=1 virt=0 max=1)"),
              std::string::npos)
        << all(log);
    EXPECT_EQ(all(log).find("num_init_avail"), std::string::npos) << "tested after the user";
}

TEST_F(RequirementTest, ClassInitiatorsAMachineOffTheServerPathAndAReservationFail) {
    // One task on each of two machines, so the step needs 2 initiators of its class.
    cmStep *s = make_step({0, 1}, Step::IDLE, 100);
    cls->num_init_avail.setReal(1);
    {
        LogCapture log(D_NEGOTIATE);
        EXPECT_FALSE(fits(s)) << "two tasks, one initiator";
        EXPECT_NE(all(log).find("ClassRec::num_init_avail overbooked (step needs 2 req=0 max=1)"),
                  std::string::npos)
            << all(log);
    }
    // Exactly as many initiators as tasks is enough: the test fails on 2 needed against 1, not on
    // 2 against 2.
    cls->num_init_avail.setReal(2);
    EXPECT_TRUE(fits(s));
    // ON_SERVERPATH stays set; the move flag beside it is enough for the machine to count as off
    // the path.
    m(1)->state_flags |= cmMachine::SERVERPATH_MOVE;
    {
        LogCapture log(D_NEGOTIATE);
        EXPECT_FALSE(fits(s));
        EXPECT_NE(all(log).find("machine m1 is not on serverpath"), std::string::npos) << all(log);
    }
    // The check of the assigned machines has to agree with the requirement test: it refuses while
    // m1 is moving and accepts once the flag is cleared.
    EXPECT_FALSE(hard->verify_assigned_resources(s));
    m(1)->state_flags &= ~cmMachine::SERVERPATH_MOVE;
    EXPECT_TRUE(hard->verify_assigned_resources(s));
    // Both machines are on the path again and the initiators suffice, so the reservation's use of
    // m0 is what makes the step fail.
    m(0)->reservation_use.increaseReal(1);
    {
        LogCapture log(D_NEGOTIATE);
        EXPECT_FALSE(fits(s));
        EXPECT_NE(all(log).find("PMPT LOG: test_schedule_with_requirements() - overlap with"),
                  std::string::npos)
            << all(log);
    }
}

TEST_F(RequirementTest, ExclusiveUseFailsOnAnyMachineWithAStepRunningOrPlanned) {
    cmStep *s = make_step({0}, Step::IDLE, 100);
    m(0)->steps_running.increaseReal(1);
    EXPECT_TRUE(fits(s)) << "a shared step fits beside another";
    // From here the log reports the step as exclusive=TRUE, and the step already running on m0,
    // which a shared step tolerated, becomes a reason to refuse.
    s->node_usage = 3;
    {
        LogCapture log(D_NEGOTIATE);
        EXPECT_FALSE(fits(s));
        EXPECT_NE(all(log).find("machine::exclusive overbooked (mach=m0 step needs "
                                "exclusive=TRUE req=0 virt=0 step_running_req=0 "
                                "steps_running_virtual=1)"),
                  std::string::npos)
            << all(log);
    }
    m(0)->steps_running.decreaseReal(1);
    EXPECT_TRUE(fits(s)) << "alone on the machine";
    // A planned step counted by its requirement, then one holding the
    // machine exclusively: both keep even a shared step off.
    cmStep *planned = make_step({0}, Step::IDLE, 100);
    PRT::initializeRequirementsOnResources(s, PRT::TERMINATE);
    // Nothing runs on m0 any more, but the planned step's requirement of 1 counts like a running
    // step against exclusive use.
    PRT::increaseRequirementsOnResourcesBy(planned, PRT::TERMINATE);
    EXPECT_FALSE(hard->do_test_schedule_with_requirements(s, PRT::TERMINATE));
    s->node_usage = 0;
    m(0)->exclusive_use.increaseReal(1);
    // fits clears the requirement left by the planned step, and no step is running, so the
    // exclusive hold on m0 alone keeps the now shared step off.
    EXPECT_FALSE(fits(s));
}

TEST_F(RequirementTest, SuspendTestsOnlyPreemptableConsumables) {
    // The expected answers for one resource type under the two preemption methods.
    struct Row {
        int type;
        bool suspend_fits, terminate_fits;
    };
    const std::vector<Row> rows = {
        {MzResource::RESOURCE_CONSUMABLE, true, false},
        {MzResource::RESOURCE_PREEMPTABLE, false, false},
    };
    for (const Row &row : rows) {
        for (bool on_cluster : {false, true}) {
            SCOPED_TRACE(std::to_string(row.type) + (on_cluster ? " cluster" : " machine"));
            cmStep *s = make_step({0}, Step::IDLE, 100);
            MzResourceSet &set = on_cluster ? cluster.resources : m(0)->resources;
            MzResource *r = set.add(string("licence"), 4, row.type);
            // Leaves 1 of 4 free while the step asks for 2: 3 + 2 = 5 is above 4, so a method that
            // tests this resource has to refuse.
            r->consume(3, string("someone"));
            wants(s, "licence", 2);
            LogCapture log(D_NEGOTIATE);
            EXPECT_EQ(fits(s, PRT::SUSPEND), row.suspend_fits);
            EXPECT_EQ(fits(s, PRT::TERMINATE), row.terminate_fits);
            // The log spans both calls above. For the plain consumable the message can come from
            // the TERMINATE call alone, as the SUSPEND call passes.
            EXPECT_NE(
                all(log).find(on_cluster ? "() - mzres overbooked" : "mach->mzres overbooked"),
                std::string::npos)
                << all(log);
            r->release(3, string("someone"));
            EXPECT_TRUE(fits(s, PRT::TERMINATE)) << "2 of 4 free";
            // The next round adds a resource of the same name, perhaps of another type, so the set
            // is emptied first.
            set.clear();
        }
    }
}

TEST_F(RequirementTest, ACoscheduledSetIsTestedInEndTimeOrderWithTheEarlierStepsCounted) {
    cmJob *job = new cmJob;
    job->get_ref("test");
    user->maxjobs = 2;
    // The steps are made and added to the job in an order other than that of their end times, so a
    // test that followed the job's list would log them the wrong way round.
    cmStep *late = make_step({0}, Step::IDLE, 100);
    cmStep *early = make_step({1}, Step::IDLE, 100);
    cmStep *middle = make_step({2}, Step::IDLE, 100);
    late->_expected_end_time = 300;
    early->_expected_end_time = 100;
    middle->_expected_end_time = 200;
    for (cmStep *s : {late, early, middle}) {
        s->editStepVars().flags |= StepVars::FLAG_COSCHEDULE;
        job->addStep(s);
        s->_cm_job = job;
    }
    {
        LogCapture log(D_NEGOTIATE);
        // Asking for one step tests the whole set. With a maximum of 2, early passes with req=0,
        // middle with req=1 (1 + 1 = 2), and late fails with req=2 (2 + 1 = 3).
        EXPECT_FALSE(fits(late)) << "three steps, two allowed";
        const std::string text = all(log);
        const size_t e = text.find("requirements(" + std::string(early->id().data()) + ") - There");
        const size_t m =
            text.find("requirements(" + std::string(middle->id().data()) + ") - There");
        EXPECT_NE(e, std::string::npos) << text;
        EXPECT_NE(m, std::string::npos) << text;
        // The joined log keeps the order of writing, so a smaller offset means that early was
        // passed before middle.
        EXPECT_LT(e, m);
        EXPECT_NE(text.find("UserRec::steps_running overbooked (step needs 1 req=2 virt=0 max=2)"),
                  std::string::npos)
            << "the last to end is tested with the two before it\n"
            << text;
    }
    user->maxjobs = 3;
    // Asked through another member, the set gives one common answer; the last step now reaches 2 +
    // 1 = 3, which the maximum allows.
    EXPECT_TRUE(fits(middle));
    // The job lets go of its steps and they of it.
    for (cmStep *s : {late, early, middle}) s->_cm_job = nullptr;
    job->rel_ref("test");
}

TEST_F(RequirementTest, WaitingStepsAreMarkedWhenALaterStepsClassMayPreemptTheirs) {
    ClassRec *big = negotiator->classpath.do_get("big");
    ClassRec *other = negotiator->classpath.do_get("other");
    may_preempt(big, cls, "small");
    // small before big: small is marked, big is not.
    cmStep *first = waiting(cls, 90);
    cmStep *second = waiting(big, 80);
    hard->initializeStepPreemptDependencies();
    EXPECT_EQ(first->_preempt_dependency, 1);
    EXPECT_EQ(second->_preempt_dependency, 0);
    // Swapped: neither.
    negotiator->globalwaitpath.dequeue(first);
    // The priority is changed while the step is off the queue, so that entering it again puts it
    // at its new place behind big.
    first->sysprio = 70;
    negotiator->globalwaitpath.enqueue(first, nullptr);
    hard->initializeStepPreemptDependencies();
    EXPECT_EQ(first->_preempt_dependency, 0);
    EXPECT_EQ(second->_preempt_dependency, 0);
    // The system-preempted queue comes first: a preempted step of class
    // small ahead of big is marked; a step of an unnamed class is not; a
    // data-staging step is not marked by a class rule.
    cmStep *preempted = waiting(cls, 10, true);
    cmStep *unnamed = waiting(other, 95);
    cmStep *staging = waiting(cls, 96);
    staging->editStepVars().flags |= 0x800;
    hard->initializeStepPreemptDependencies();
    // The preempted step has the lowest priority, 10, yet is marked, because its queue is walked
    // before the global one.
    EXPECT_EQ(preempted->_preempt_dependency, 1);
    EXPECT_EQ(unnamed->_preempt_dependency, 0);
    EXPECT_EQ(staging->_preempt_dependency, 0);
    // The walk is preempted 1, staging 2, unnamed 3, second (big) 4, first 5. The level keeps the
    // position of the last step whose class may preempt small, so small steps ahead of 4 are the
    // ones to mark.
    EXPECT_EQ(cls->preempt_dependency_level, 4) << "the last step naming small is big at 4";
    // With no rules left the marks are cleared all the same (the steps are
    // visited once).
    PreemptClassRec *rules = big->preempt_rules;
    // The rules are set aside and not deleted; the class gets the same object back at the end of
    // the test.
    big->preempt_rules = nullptr;
    hard->initializeStepPreemptDependencies();
    for (cmStep *s : {preempted, first, second, unnamed, staging})
        EXPECT_EQ(s->_preempt_dependency, 0);
    EXPECT_EQ(cls->preempt_dependency_level, 0);
    big->preempt_rules = rules;
}

TEST_F(RequirementTest, AllclassesMarksEveryEarlierStepDataStagingAndScaleAcrossIncluded) {
    ClassRec *big = negotiator->classpath.do_get("big");
    ClassRec *other = negotiator->classpath.do_get("other");
    // Neither rule has a class pointer, so the name alone tells them apart: allclasses is accepted
    // as a keyword, nosuchclass is reported.
    may_preempt(big, nullptr, "allclasses");
    may_preempt(big, nullptr, "nosuchclass");
    cmStep *a = waiting(other, 90);
    cmStep *staging = waiting(cls, 85);
    staging->editStepVars().flags |= 0x1000;
    cmStep *wide = waiting(cls, 84);
    wide->editStepVars().sv_flags |= StepVars::SV_SCALE_ACROSS;
    cmStep *preemptor = waiting(big, 80);
    cmStep *after = waiting(other, 70);
    LogCapture log(D_ALWAYS);
    hard->initializeStepPreemptDependencies();
    for (cmStep *s : {a, staging, wide}) EXPECT_EQ(s->_preempt_dependency, 1) << s->id().data();
    // The preemptor is not marked by its own rule, although allclasses covers its class too: a
    // mark needs a preempting step further back in the queue, and behind it there is just a step
    // of a class without rules.
    EXPECT_EQ(preemptor->_preempt_dependency, 0);
    EXPECT_EQ(after->_preempt_dependency, 0);
    // The bad name costs a log line and no more; the allclasses rule beside it has still marked
    // the three steps ahead.
    EXPECT_NE(all(log).find("BF PR: computeStepPreemptDependencies() ERROR nosuchclass "
                            "*pclass==NULL for "),
              std::string::npos)
        << all(log);
}

}  // namespace

namespace {

// The classes' rules are read once for the queue: without any, every mark of
// an earlier cycle is cleared; a rule in any class of the tree (the first or
// the last by name) still marks the steps it names.
TEST_F(RequirementTest, TheClassTreesRulesDecideTheMarksWhereverTheRuleSits) {
    struct Row {
        const char *rule_on;  // the class whose rule names small; null: none
        // Expected marks in the order small, a, z, which is also their order in the queue.
        std::vector<int> marks;
    };
    const std::vector<Row> rows = {
        {nullptr, {0, 0, 0}},
        {"aaa", {1, 0, 0}},
        {"zzz", {1, 0, 0}},
    };
    ClassRec *first = negotiator->classpath.do_get("aaa");
    ClassRec *last = negotiator->classpath.do_get("zzz");
    cmStep *small = waiting(cls, 90);
    cmStep *a = waiting(first, 80);
    cmStep *z = waiting(last, 70);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.rule_on ? row.rule_on : "no rule");
        ClassRec *owner = row.rule_on == nullptr ? nullptr : row.rule_on[0] == 'a' ? first : last;
        // Either owner is queued behind small, so small is marked.
        if (owner != nullptr) may_preempt(owner, cls, "small");
        // Marks as an earlier cycle might have left them. Starting from 1 makes an expected 0
        // prove that the mark was cleared and not merely never set.
        for (cmStep *s : {small, a, z}) s->_preempt_dependency = 1;
        hard->initializeStepPreemptDependencies();
        EXPECT_EQ(std::vector<int>(
                      {small->_preempt_dependency, a->_preempt_dependency, z->_preempt_dependency}),
                  row.marks);
        if (owner != nullptr) {
            delete owner->preempt_rules;
            // may_preempt allocates the rules when this pointer is null, so without the reset a
            // later rule for this class would be written into the deleted object.
            owner->preempt_rules = nullptr;
        }
    }
}

}  // namespace
