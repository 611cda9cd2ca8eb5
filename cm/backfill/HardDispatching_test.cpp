// The backfill cycle on an in-process negotiator: the decision's early
// exits and the reasons they leave for the job query, the top-dog limits,
// the cycle time limit, the fast-path interrupt, the coscheduled-set check,
// the cycle initialisation's counts and the immediate steps.
#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <string>
#include <vector>

#include "cm/state/ClassRec.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/state/cmJob.h"
#include "testing/LogCapture.h"
#include "testing/SchedulingFixture.h"
#include "util/VirtualSpaces.h"

namespace {

// Calls the cycle's parts directly on the fixture's negotiator. A test usually builds machines and
// steps, sets limits, runs initialize() and then pass(), and reads the outcome from the step's
// messages, its considered_at and the captured log.
class HardCycleTest : public SchedulingFixture {
  protected:
    // The cycle's code runs on the dispatching thread, which holds the
    // process-wide control.
    bool runs_with_control() const override { return true; }

    // The base goes first because the negotiator used here comes from it. The virtual spaces are
    // reset to the present, which gives v0() its value for the test.
    void SetUp() override {
        SchedulingFixture::SetUp();
        hard = new Hard;
        negotiator->scheduler = hard;
        virtual_spaces()->reset(time(nullptr));
        coll = JobStartPreemptCollection::instance();
    }
    // The immediate list holds bare step pointers, so it is emptied before the base takes its
    // state down. The virtual spaces are reached through a global function and are put back to 0
    // so that this test's time does not linger.
    void TearDown() override {
        negotiator->immediate_steps.clear();
        SchedulingFixture::TearDown();
        virtual_spaces()->reset(0);
    }

    // Copies the text into a std::string, so that comparisons go by content and a later change to
    // the step does not alter what a test has saved.
    static std::string messages(cmStep *s) {
        string out;
        return s->getMessages(out).data();
    }
    // The start of the first virtual space. A pass stamps it into considered_at of a step it
    // decides, which is how the tests tell a decided step from an untouched one.
    static time_t v0() { return static_cast<time_t>(virtual_spaces()->time(0)); }

    // The cycle's initialisation, as the cycle runs it.
    void initialize() {
        time_t now = time(nullptr);
        // The counts land in Hard's own members, where the tests read them afterwards.
        hard->initializeResources(now, hard->machines_with_free_initiators,
                                  hard->machines_with_free_dstg_initiators, hard->number_of_domains,
                                  false, nullptr);
    }
    // One pass over the global wait queue with no deadline.
    void pass(time_t deadline = 0) {
        // A deadline of 0 means none; a time already past ends the pass after one step.
        hard->do_dispatching(negotiator->globalwaitpath, deadline, nullptr);
    }

    // The steps of one job, all coscheduled, initialised; admitted to the
    // queues when asked (one flag per step).
    std::vector<cmStep *> coscheduled_job(std::vector<bool> admit) {
        // One spec per flag: {true, false} gives two idle steps of one job, of which only the
        // first is queued.
        std::vector<StepSpec> specs(admit.size(), StepSpec{"batch", "physics", Step::IDLE});
        cmJob *job = routed_job("ann", specs, ++job_numbers);
        std::vector<cmStep *> out = steps_of(job);
        for (size_t i = 0; i < out.size(); i++) {
            cmStep *s = out[i];
            // Set on each step before its initialize(), so that the step is initialised as a
            // member of a coscheduled set.
            s->editStepVars().flags |= StepVars::FLAG_COSCHEDULE;
            first_node(s)->max_instances = 1;
            first_node(s)->initiator_count = 1;
            EXPECT_EQ(s->initialize(), 1);
            // A step not admitted still belongs to the job, and so to the set, but is found in no
            // queue.
            if (!admit[i]) continue;
            string id = s->id();
            EXPECT_EQ(negotiator->global_steppath.enqueue(s, &id), 1);
            admitted.push_back(s);
            EXPECT_EQ(negotiator->add_step_queue(s), 1);
        }
        return out;
    }

    // A machine that runs batch but whose one batch initiator is taken:
    // the step is usable there but cannot start now.
    cmMachine *full_batch_machine(const char *name) {
        cmMachine *m = machine(name, {"batch"}, 1);
        // One initiator configured and one in use leaves none free for the class, while the
        // machine's starters are untouched.
        m->runclasses.do_find("batch")->initiators_in_use.setReal(1, 0);
        return m;
    }

    Hard *hard = nullptr;
    JobStartPreemptCollection *coll = nullptr;
};

// The step's priority is 10. A threshold of 10 lets it through, since equal is not below; 11 skips
// it, and the negative thresholds and INT_MIN never reach it.
TEST_F(HardCycleTest, SysprioThresholdSkipsOnlyStepsBelowIt) {
    struct Case {
        int threshold;
        bool skipped;
    };
    for (const Case c : {Case{INT_MIN, false}, Case{10, false}, Case{11, true}, Case{-5, false}}) {
        SCOPED_TRACE(c.threshold);
        // No machine runs class other: a step that gets past the threshold
        // is left with its static reasons.
        cmStep *s = idle_step("ann", "other");
        s->sysprio = 10;
        // The mark of a step that arrived during the running cycle. Cleared, the step counts as
        // one that was already waiting when the cycle began.
        s->_cm_flags &= ~static_cast<uint32_t>(cmStep::CM_NEW);
        negotiator->sysprio_threshold = c.threshold;
        initialize();
        pass();
        const std::string text = messages(s);
        if (c.skipped) {
            EXPECT_EQ("Step " + std::string(s->id().data()) +
                          " can not be run because its q_sysprio (10) is below the threshold "
                          "(11) specified by the SYSPRIO_THRESHOLD_TO_IGNORE_STEP keyword.\n",
                      text);
        } else {
            EXPECT_EQ(text.find("q_sysprio"), std::string::npos);
            // Past the threshold the step has its static reasons and nothing more, so the two
            // texts must be equal and not merely overlap.
            EXPECT_EQ(std::string(s->_query_message.data()), text);
        }
        // Holds for both outcomes: a skipped step counts as considered too.
        EXPECT_EQ(v0(), static_cast<time_t>(s->considered_at));
        // Takes the step out of play so that the next case sees only its own. It leaves its queue
        // while still idle, changes state, and is filed again under the new one, all within the
        // context lock.
        s->contextLock(nullptr);
        negotiator->dequeue_step(s);
        s->changeState(Step::TERMINATED);
        negotiator->enqueue_step(s);
        s->contextUnLock(nullptr);
    }
}

TEST_F(HardCycleTest, StepThatMayNotBecomeATopDogGetsTheLimitTextAfterItsReasons) {
    // A class whose name carries conversions (its record comes from the
    // default class stanza): every text that names it is stored as written.
    const char *odd = "p%s%n";
    ClassRec *c = negotiator->do_get_class(odd);
    ASSERT_NE(nullptr, c);
    // With a global limit of 5 and no top dogs yet, only the class limit of 0 can refuse, so the
    // text has to name the class.
    c->max_top_dogs = 0;
    negotiator->max_top_dogs = 5;
    cmMachine *m = machine("m1", {odd}, 1);
    // The class's only initiator is taken, which keeps the step from starting and leads it on to
    // the top-dog question.
    m->runclasses.do_find(odd)->initiators_in_use.setReal(1, 0);
    cmStep *s = idle_step("ann", odd);
    s->_cm_flags &= ~static_cast<uint32_t>(cmStep::CM_NEW);
    initialize();
    LogCapture log(D_ALWAYS | D_NEGOTIATE);
    pass();
    const std::string text = messages(s);
    const std::string statics = s->_query_message.data();
    // An empty text would be found at position 0 of any other, and the next check would prove
    // nothing.
    ASSERT_FALSE(statics.empty());
    EXPECT_EQ(0u, text.find(statics)) << text;
    EXPECT_NE(statics.find("Machine sched1 does not support job class p%s%n.\n"), std::string::npos)
        << statics;
    // Searched from the end of the static reasons, so the match belongs to what the pass itself
    // added.
    const size_t now = text.find("Not enough resources to start now.\n", statics.size());
    const size_t backfill = text.find("Not enough resources for this step to be backfilled.\n");
    const std::string limit =
        "This step can not become a top-dog. MAX_TOP_DOGS limit of 0 reached for class "
        "\"p%s%n\".\n";
    ASSERT_NE(now, std::string::npos) << text;
    ASSERT_NE(backfill, std::string::npos) << text;
    EXPECT_LT(now, backfill);
    // The refusal has to be the last line: its last occurrence begins exactly its own length
    // before the end.
    EXPECT_EQ(text.size() - limit.size(), text.rfind(limit)) << text;
    EXPECT_EQ(v0(), static_cast<time_t>(s->considered_at));
    // The name's %s and %n must come through the log unexpanded as well, so the same literal text
    // is expected there.
    EXPECT_TRUE(log.contains("BF PR: " + limit));
    EXPECT_TRUE(
        log.contains("BF PR: Not enough resources for " + std::string(s->id().data()) + "\n"));
}

// Steps of one shape share their static reasons: the job query still
// reads each step's own whole text, the same bytes as one step alone gets,
// and what changes one step's messages leaves the others' as they were.
TEST_F(HardCycleTest, StepsOfOneShapeShareTheirStaticReasonsAndReadTheirOwnMessages) {
    // The batch initiator is taken and the global top-dog limit is 0, so each of the three steps
    // ends with the same reasons and none starts.
    full_batch_machine("m1");
    negotiator->max_top_dogs = 0;
    std::vector<cmStep *> steps;
    for (int i = 0; i < 3; i++) {
        steps.push_back(idle_step());
        steps.back()->_cm_flags &= ~static_cast<uint32_t>(cmStep::CM_NEW);
    }
    const std::string tail =
        "Not enough resources to start now.\n"
        "Not enough resources for this step to be backfilled.\n"
        "This step can not become a top-dog. Global MAX_TOP_DOGS limit of 0 reached.\n";
    // The second round shows that a cycle builds the text anew; if it were added to the old one,
    // the tail would appear twice.
    for (int cycle = 0; cycle < 2; cycle++) {
        SCOPED_TRACE(cycle);
        initialize();
        pass();
        const std::string statics = steps[0]->_query_message.data();
        EXPECT_EQ(0u, statics.find("Minimum initiators needed: 1 per machine, 1 total.\n"))
            << statics;
        for (cmStep *s : steps) {
            // Both sides are character pointers, so this compares addresses: the steps must share
            // one stored text, not hold equal copies.
            EXPECT_EQ(steps[0]->_query_message.data(), s->_query_message.data())
                << "one text for the shape";
            EXPECT_EQ(statics + tail, messages(s)) << "the whole text, once";
        }
    }
    // One step's messages changed in place: the others read as before.
    const std::string before = messages(steps[1]);
    // messages() adds to a step's text and setMessages() replaces it. Steps 0 and 2 are changed in
    // these two ways while step 1 is left alone as the witness.
    steps[0]->messages(string("held by the test\n"));
    steps[2]->setMessages(string("other\n"));
    EXPECT_EQ(before + "held by the test\n", messages(steps[0]));
    EXPECT_EQ(before, messages(steps[1]));
    EXPECT_EQ("other\n", messages(steps[2]));
    // The shared static text itself must be unchanged too, not just the whole text read through
    // step 1.
    EXPECT_EQ(std::string(steps[1]->_query_message.data()) + tail, before);
}

// A global limit of 0 or below refuses outright and is tested ahead of the class. A class count of
// 2 reaches a limit of 2 and is refused, while 1 is below it and gives an empty text, meaning no
// refusal.
TEST_F(HardCycleTest, TopDogRefusalNamesTheLimitThatHolds) {
    cmStep *s = loose_step();
    ClassRec *batch = s->_class_rec;
    struct Case {
        int global, class_limit, class_count;
        std::string text;
    };
    const std::vector<Case> cases = {
        {0, -1, 0, "This step can not become a top-dog. Global MAX_TOP_DOGS limit of 0 reached.\n"},
        {-1, -1, 0,
         "This step can not become a top-dog. Global MAX_TOP_DOGS limit of -1 reached.\n"},
        {5, 0, 0,
         "This step can not become a top-dog. MAX_TOP_DOGS limit of 0 reached for class "
         "\"batch\".\n"},
        {5, 2, 2,
         "This step can not become a top-dog. MAX_TOP_DOGS limit of 2 reached for class "
         "\"batch\".\n"},
        {5, 2, 1, ""},
        {1, -1, 100, ""},  // a negative class limit is no limit
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        negotiator->max_top_dogs = c.global;
        batch->max_top_dogs = c.class_limit;
        // Limits and count are set straight on the records, so no cycle has to run to reach them.
        batch->top_dogs = c.class_count;
        EXPECT_EQ(c.text, std::string(hard->topDogRefusal(s, nullptr).data()));
    }
}

TEST_F(HardCycleTest, WithoutFreeStartersAndTopDogsAStepIsGivenUpBeforePlacement) {
    cmMachine *m = machine("m1", {"batch"}, 1);
    // The class still has a free initiator, but without a starter the machine cannot take a step
    // and is not counted as free.
    m->max_starters = 0;
    cmStep *s = idle_step();
    s->_cm_flags &= ~static_cast<uint32_t>(cmStep::CM_NEW);
    // Written by hand with a conversion in it: the text must survive the initialisation and reach
    // the query without being used as a format.
    s->_query_message = "static 100%s reason\n";
    negotiator->max_top_dogs = 0;
    initialize();
    EXPECT_EQ(0, hard->machines_with_free_initiators);
    LogCapture log(D_ALWAYS);
    pass();
    // No line about backfilling stands between the two, unlike in a pass that tried to place the
    // step; that shows the step was given up earlier.
    EXPECT_EQ(
        "static 100%s reason\nNot enough resources to start now.\nThis step can not become a "
        "top-dog. Global MAX_TOP_DOGS limit of 0 reached.\n",
        messages(s));
    EXPECT_EQ(v0(), static_cast<time_t>(s->considered_at));
    EXPECT_TRUE(log.contains("There are no machines with available initiators, skipping step " +
                             std::string(s->id().data()) + ".\n"));
}

TEST_F(HardCycleTest, ClearQueryDataClearsOnlyTheLimitFlags) {
    cmStep *s = loose_step();
    s->flags = static_cast<int>(0xFFFFFFFFu);
    s->stepLock().pr_promote();
    hard->clearQueryData(s);
    s->stepLock().v();
    // The difference from all ones is 0x1C002F00, so just these eight bits are cleared and the
    // other twenty-four stay.
    EXPECT_EQ(0xE3FFD0FFu, static_cast<uint32_t>(s->flags));
    s->flags = static_cast<int>(0x80000100u);
    hard->clearQueryData(s);
    // 0x100 is among the cleared bits and 0x80000000 is not, so only the high bit is left.
    EXPECT_EQ(0x80000000u, static_cast<uint32_t>(s->flags));
}

// Each call names only the first step, and the other two must receive the same text and time
// through their set.
TEST_F(HardCycleTest, QueryDataOfACoscheduledStepReachesEveryStepOfItsSet) {
    std::vector<cmStep *> set = coscheduled_job({true, true, true});
    set[0]->stepLock().pr_promote();
    hard->setQueryMessage(set[0], "first\n", true);
    // Passing false keeps the line already there. The %s has to be stored as it stands.
    hard->setQueryMessage(set[0], "second %s\n", false);
    hard->setConsideredAt(set[0], 4242);
    set[0]->stepLock().v();
    for (cmStep *s : set) {
        EXPECT_EQ("first\nsecond %s\n", messages(s));
        EXPECT_EQ(4242, s->considered_at);
    }
}

TEST_F(HardCycleTest, ACoscheduledSetWithAMemberOutsideTheQueueIsBlocked) {
    std::vector<cmStep *> set = coscheduled_job({true, false});
    initialize();
    // The first step is queued, but its partner is not, so the set cannot be decided and the
    // answer is false.
    EXPECT_FALSE(hard->isStepPrimaryCoSchedule(set[0], negotiator->globalwaitpath));
    const std::string expected = "Step " + std::string(set[0]->id().data()) +
                                 " cannot be scheduled because coschedule step " +
                                 set[1]->id().data() + "(state Idle) is not in the same queue.\n";
    // The queued step and the missing one both get the text, so a query on either explains the
    // block.
    for (cmStep *s : set) EXPECT_EQ(expected, messages(s));
    EXPECT_EQ(v0(), static_cast<time_t>(set[0]->considered_at));
    EXPECT_EQ(1, set[1]->_considered_in_pass);
}

// The first step asked about stands for the set and marks its partner; the partner then gets false
// because of that mark, which keeps the set from being decided twice in a pass.
TEST_F(HardCycleTest, ACoscheduledSetIsDecidedOnceThroughItsFirstStep) {
    std::vector<cmStep *> set = coscheduled_job({true, true});
    initialize();
    EXPECT_TRUE(hard->isStepPrimaryCoSchedule(set[0], negotiator->globalwaitpath));
    EXPECT_EQ(1, set[1]->_considered_in_pass);
    EXPECT_FALSE(hard->isStepPrimaryCoSchedule(set[1], negotiator->globalwaitpath));

    // A member waiting in the start collection blocks the set.
    set[1]->_considered_in_pass = 0;
    set[1]->_waiting_start = 1;
    EXPECT_FALSE(hard->isStepPrimaryCoSchedule(set[0], negotiator->globalwaitpath));
    EXPECT_NE(messages(set[0]).find("(state Idle) is waiting to be started.\n"), std::string::npos);
    // The mark was set without a matching entry in the start collection, so it is taken back
    // before the fixture cleans up.
    set[1]->_waiting_start = 0;
}

TEST_F(HardCycleTest, APassForgetsTheSetMarksOfTheLastOne) {
    std::vector<cmStep *> set = coscheduled_job({true, true});
    initialize();
    // Both marked by an earlier pass: this one decides the set again
    // through its first step, which marks the second anew.
    for (cmStep *s : set) s->_considered_in_pass = 1;
    // If the old marks were kept, both steps would look already decided and the set would be
    // passed over, leaving considered_at and the messages unset.
    pass();
    // The step that the set is decided through does not keep a mark; only its partner does.
    EXPECT_EQ(0, set[0]->_considered_in_pass);
    EXPECT_EQ(1, set[1]->_considered_in_pass);
    EXPECT_EQ(v0(), static_cast<time_t>(set[0]->considered_at));
    EXPECT_FALSE(messages(set[0]).empty());
}

TEST_F(HardCycleTest, TimeIsUpOnlyAfterASetDeadline) {
    // Used only for the number in the log text; whether time is up depends on the deadline passed
    // in.
    negotiator->cycle_time_limit = 7;
    LogCapture log(D_ALWAYS);
    EXPECT_FALSE(hard->do_dispatching_time_is_up(0, "global wait"));
    EXPECT_FALSE(hard->do_dispatching_time_is_up(time(nullptr) + 100, "global wait"));
    EXPECT_TRUE(hard->do_dispatching_time_is_up(time(nullptr) - 1, "global wait"));
    EXPECT_TRUE(
        log.contains("Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of 7, ending this dispatching cycle "
                     "without examining steps in the global wait queue.\n"));
    // A single line in all: the two calls that answered false logged nothing.
    EXPECT_EQ(1u, log.lines().size());
}

TEST_F(HardCycleTest, APassEndsAfterTheStepInHandOnceTheDeadlineHasPassed) {
    cmStep *a = idle_step("ann", "other");
    cmStep *b = idle_step("ann", "other");
    for (cmStep *s : {a, b}) s->_cm_flags &= ~static_cast<uint32_t>(cmStep::CM_NEW);
    initialize();
    // The deadline has passed before the pass begins, yet one step is still decided, so a cycle
    // makes progress even then.
    pass(time(nullptr) - 1);
    // One of the two (the queue's first) was decided, the other waits.
    EXPECT_EQ(1, (a->considered_at != 0) + (b->considered_at != 0));
    pass(0);
    EXPECT_NE(0, a->considered_at);
    EXPECT_NE(0, b->considered_at);
}

TEST_F(HardCycleTest, AFastPathArrivalIsDecidedWithinThePassAndTheStepInHandAgain) {
    // Set before the step is made, so that its arrival files it in the fast-path queue.
    negotiator->do_get_class("other")->fastpath = 1;
    cmStep *waiting = idle_step("ann", "batch");
    waiting->_cm_flags &= ~static_cast<uint32_t>(cmStep::CM_NEW);
    initialize();
    // Arrives after the initialisation: newly arrived, in the fast-path queue.
    cmStep *fast = idle_step("ann", "other");
    ASSERT_EQ(1, negotiator->fastpath.count());
    ASSERT_TRUE(fast->_cm_flags & cmStep::CM_NEW);
    // Raises by hand the signal of an arrival; the pass sees it when it is about to schedule the
    // waiting step.
    negotiator->fastpath_step_arrived = true;
    LogCapture log(D_NEGOTIATE);
    pass();
    EXPECT_TRUE(log.contains(
        "FASTPATH: do_dispatching() interrupted in location 1 (before schedule_step)\n"));
    EXPECT_TRUE(log.contains("FASTPATH: do_dispatching processing fastpath interrupt\n"));
    // No initialisation ran after the arrival, so the interrupt handling itself must have cleared
    // the new mark.
    EXPECT_FALSE(fast->_cm_flags & cmStep::CM_NEW);
    EXPECT_EQ(v0(), static_cast<time_t>(fast->considered_at));
    // The step that was in hand when the interrupt came is still decided in the same pass.
    EXPECT_EQ(v0(), static_cast<time_t>(waiting->considered_at));
    // Afterwards the signals are back at rest: no interruption in progress, the arrival consumed,
    // and interrupts allowed for the next one.
    EXPECT_FALSE(negotiator->dispatch_interrupted.load());
    EXPECT_FALSE(negotiator->fastpath_step_arrived.load());
    EXPECT_TRUE(negotiator->fastpath_interrupt_enabled.load());
}

TEST_F(HardCycleTest, NoInterruptWhileTheCycleIsNotInterruptible) {
    negotiator->do_get_class("other")->fastpath = 1;
    initialize();
    cmStep *fast = idle_step("ann", "other");
    negotiator->fastpath_step_arrived = true;
    negotiator->fastpath_interrupt_enabled = false;
    int position = 0;
    time_t t = 0;
    // Called directly, with an arrival pending but interrupts disabled, so it has to return
    // without touching the step.
    hard->do_dispatching_process_interrupt(nullptr, position, t, nullptr);
    EXPECT_TRUE(fast->_cm_flags & cmStep::CM_NEW);
    EXPECT_EQ(0, fast->considered_at);
    // The arrival stays signalled, so it is not lost and can be handled once interrupts are
    // allowed again.
    EXPECT_TRUE(negotiator->fastpath_step_arrived.load());
    negotiator->fastpath_interrupt_enabled = true;
}

// Four machines differ in one respect each: one is free, one has its class initiator taken, one is
// full only in V0, and one has no starter. Real and V0 counts therefore come apart.
TEST_F(HardCycleTest, InitialisationCountsFreeStartersAndInitiatorsRealAndInV0) {
    ClassRec *batch = negotiator->do_get_class("batch");
    machine("free", {"batch"}, 2);
    full_batch_machine("classfull");
    cmMachine *v0full = machine("v0full", {"batch"}, 3);
    // Only the virtual counters grow, so the machine stays free and idle in the real counts and
    // drops out of those for V0.
    v0full->tasks_running.increaseVirtual(4, 0, 0);  // every starter planned in V0
    v0full->steps_running.increaseVirtual(1, 0, 0);
    cmMachine *none = machine("nostarter", {"batch"}, 5);
    none->max_starters = 0;
    batch->top_dogs = 3;
    initialize();
    // The schedd machine sched1 is not on the server path.
    EXPECT_EQ(3, hard->machines_with_free_initiators);
    EXPECT_EQ(0, hard->machines_with_free_dstg_initiators);
    // By class, classfull drops out as well: free and v0full have a usable batch initiator in
    // reality, and in V0 only free does.
    EXPECT_EQ(2, batch->num_node_avail.getReal());
    EXPECT_EQ(1, batch->num_node_avail.getVirtual(0));
    // Two initiators on free and three on v0full. The five on nostarter do not count, since no
    // starter could serve them.
    EXPECT_EQ(2 + 3, batch->num_init_avail.getReal());
    EXPECT_EQ(2, batch->num_init_avail.getVirtual(0));
    // The 3 set above is gone, as each cycle counts its top dogs from zero.
    EXPECT_EQ(0, batch->top_dogs);
    // Idle means that no step runs there, so nostarter counts too. In V0 the planned step on
    // v0full brings 4 down to 3.
    EXPECT_EQ(4, hard->idle_machines.getReal());
    EXPECT_EQ(3, hard->idle_machines.getVirtual(0));
    EXPECT_EQ(1, virtual_spaces()->count);
}

TEST_F(HardCycleTest, LongestWallClockLimitIsZeroForEmptyQueues) {
    // A leftover value that the initialisation has to overwrite even when there is no step to take
    // a limit from.
    negotiator->longest_wall_clock_limit = 99;
    initialize();
    EXPECT_EQ(0, negotiator->longest_wall_clock_limit);
    cmStep *s = idle_step("ann", "other");
    s->editStepVars().wall_clock_limit._hard = 600;
    initialize();
    EXPECT_EQ(s->expectedWallClockRemaining(), negotiator->longest_wall_clock_limit);
}

// INT_MAX is followed by 0 and not by a negative number, and counting goes on from there to 1.
TEST_F(HardCycleTest, TheCycleNumberWrapsToZero) {
    negotiator->dispatch_cycle_count = INT_MAX;
    LogCapture log(D_ALWAYS);
    hard->do_dispatching();
    EXPECT_EQ(0, negotiator->dispatch_cycle_count);
    EXPECT_TRUE(log.contains("MZ: Resource inventory completed\n"));
    bool start = false, end = false;
    for (const std::string &l : log.lines()) {
        // The time in the middle of the line varies, so only its beginning and its end are
        // matched. Both the start and the end line carry the number the cycle began with, not the
        // wrapped one.
        start = start || (l.find("MZ: Enter Hard::do_dispatching(). NOW = ") == 0 &&
                          l.find(". Cycle 2147483647 Start.\n") != std::string::npos);
        end = end || (l.find("MZ: Do_hard_dispatching_time = ") == 0 &&
                      l.find("Cycle 2147483647 End.\n") != std::string::npos);
    }
    EXPECT_TRUE(start);
    EXPECT_TRUE(end);
    hard->do_dispatching();
    EXPECT_EQ(1, negotiator->dispatch_cycle_count);
    // Zero is allowed, as a cycle may be too short for the clock to show.
    EXPECT_GE(hard->cumulative_dispatch_time, 0.0);
}

// Two immediate steps that differ only in the new mark: the one the cycle could have considered is
// refused, and the one that came during it gets another chance.
TEST_F(HardCycleTest, ImmediateStepsThatDidNotStartBecomeNotRun) {
    cmStep *considered = idle_step("ann", "other");
    cmStep *arrived = idle_step("ann", "other");
    for (cmStep *s : {considered, arrived}) {
        s->flags |= Step::FLAG_IMMEDIATE;
        negotiator->immediate_steps.insert(s);
    }
    considered->_cm_flags &= ~static_cast<uint32_t>(cmStep::CM_NEW);
    // Without reasons of its own the step is given the general text, which is checked whole below.
    considered->clearMessages();
    LogCapture log(D_ALWAYS | D_NEGOTIATE);
    hard->interactive_steps_post_process();
    const std::string id = considered->id().data();
    EXPECT_EQ(Step::NOTRUN, considered->state_code);
    EXPECT_EQ("Step " + id +
                  " was not considered to be run in this scheduling cycle due to its relatively "
                  "low priority or because there are not enough free resources.\n",
              messages(considered));
    EXPECT_TRUE(log.contains("Sent JobNotRunCommand to schedd on sched1 for immediate step " + id +
                             " that was not scheduled in this cycle\n"));
    EXPECT_EQ(Step::IDLE, arrived->state_code);
    EXPECT_TRUE(log.contains("Immediate step " + std::string(arrived->id().data()) +
                             " arrived during this cycle and will be considered for scheduling "
                             "in the next dispatching cycle.\n"));
    // The refused step has left the list, while the newcomer stays on it for the next cycle.
    ASSERT_EQ(1, negotiator->immediate_steps.size());
    EXPECT_EQ(arrived, negotiator->immediate_steps[0]);
}

}  // namespace
