// The default scheduler's classic negotiation on an in-process negotiator:
// which step each machine is offered, the two passes, the run and defer
// stamps, the minimum queue, and the safe handling of step expressions.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "cm/outbound/JobStartCommand.h"
#include "cm/scheduler/Machine_Allocation.h"
#include "cm/daemon/Rebalance.h"
#include "cm/state/TimedQueues.h"
#include "cm/state/UserRec.h"
#include "cm/state/cmMachineRequirements.h"
#include "coremz/config/ExprCache.h"
#include "coremz/model/MzResource.h"
#include "coremz/model/Task.h"
#include "coremz/runtime/RefHolder.h"
#include "testing/LogCapture.h"
#include "testing/SchedulingFixture.h"

namespace {

// Tests drive the negotiation at three depths: scan looks at one class queue for one machine,
// negotiate_machs runs one pass, and do_negotiations runs a whole cycle. A scan only chooses: the
// step stays queued and unassigned, so a test can scan the same step again after changing one
// condition.
class ClassicNegotiationTest : public SchedulingFixture {
  protected:
    // A pass runs in the dispatching cycle, with the control.
    bool runs_with_control() const override { return true; }

    // Scans the class queue of cls for machine m as a pass would.
    int scan(cmMachine *m, const char *cls, cmStep *&chosen, int pass = 0) {
        // The allocation is counted by reference, so it is held for the length of the scan and
        // given up with rel_ref rather than deleted. chosen is passed through untouched: a value
        // left from an earlier scan goes into the next one, and a test that wants a fresh start
        // must null it first.
        Machine_Allocation *a = new Machine_Allocation;
        a->machine = m;
        a->get_ref("test");
        // do_find only looks up and gives null for a class the machine does not run, so cls must
        // be one of the classes the machine was made with.
        RunClassRec *rc = m->runclasses.do_find(cls);
        int r = negotiator->classic.negotiate_steps(
            a, rc, &negotiator->do_get_class(cls)->waiting_queue, chosen, pass);
        a->rel_ref("test");
        return r;
    }
    // Matches part anywhere inside a single captured line, for messages whose remaining text
    // (times, ids, counts) a test does not want to spell out.
    static bool logged_with(LogCapture &log, const std::string &part) {
        for (const std::string &l : log.lines())
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
};

// The plain case the others vary: one machine, one step in the class it runs, and nothing that
// refuses either.
TEST_F(ClassicNegotiationTest, AServedStepIsChosenAndTheClassQueueHoldsIt) {
    cmMachine *m = machine("m1", {"batch"});
    cmStep *s = idle_step();
    EXPECT_EQ(negotiator->do_get_class("batch")->waiting_queue.count(), 1);
    cmStep *chosen = nullptr;
    EXPECT_EQ(scan(m, "batch", chosen), 1);
    EXPECT_EQ(chosen, s);
}

TEST_F(ClassicNegotiationTest, TextsThatTryToCloseTheWrapperOrAreHugeCannotYetBeDetermined) {
    cmMachine *m = machine("m1", {"batch"});
    cmStep *s = idle_step();
    // Six characters plus 6666 clauses of nine make exactly 60000, longer than the 40000 open
    // parentheses below that must fail. Length alone is therefore not what makes a text
    // undecidable.
    std::string huge = "1 == 1";
    while (huge.size() < 60000) huge += " && 2 > 1";
    const std::string open_huge(40000, '(');
    // Pasted between parentheses, the first text would read (T) || (T) and be true, and the second
    // would close the wrapper and begin another assignment. Each text must be judged by itself,
    // and one that cannot be answers -1 (undecided), not 0 (refused) or 1.
    for (const std::string &text : {std::string("T) || (T"), std::string("1 == 1) ; X = (1"),
                                    open_huge, std::string("Nobody_Defines_This > 1")}) {
        first_node(s)->requirements = text.c_str();
        // A new capture for each text, so that the message has to come from this scan and not from
        // the one before.
        LogCapture log(D_NEGOTIATE);
        cmStep *chosen = nullptr;
        EXPECT_EQ(scan(m, "batch", chosen), -1) << text.substr(0, 40);
        EXPECT_EQ(chosen, nullptr);
        EXPECT_TRUE(log.contains("\tRequirements cannot yet be determined for step " +
                                 std::string(s->id().data()) + "\n"));
    }
    first_node(s)->requirements = huge.c_str();
    cmStep *chosen = nullptr;
    EXPECT_EQ(scan(m, "batch", chosen), 1) << "a long text that parses is evaluated";
    EXPECT_EQ(chosen, s);
}

// Pass 1 honours preferences and pass 0 drops them, so a step that prefers other machines still
// gets this one when the second pass comes round.
TEST_F(ClassicNegotiationTest, PreferencesCountInPassOneOnly) {
    cmMachine *m = machine("m1", {"batch"});
    cmStep *s = idle_step();
    first_node(s)->requirements = "1 == 1";
    first_node(s)->preferences = "1 == 2";
    cmStep *chosen = nullptr;
    // The requirements hold and the preferences are plainly false, so pass 1 answers 0: the step
    // was decided, and nothing has to be deferred on its account.
    EXPECT_EQ(scan(m, "batch", chosen, 1), 0);
    EXPECT_EQ(scan(m, "batch", chosen, 0), 1);
    // Preferences that do not parse answer 0, where the same text as requirements answers -1. A
    // bad preference therefore costs the step pass 1 only and does not leave the class undecided.
    first_node(s)->preferences = "T) || (T";
    // The pass 0 scan above left the step here, and a choice carried in would blur the next
    // answer.
    chosen = nullptr;
    LogCapture log(D_NEGOTIATE);
    EXPECT_EQ(scan(m, "batch", chosen, 1), 0) << "preferences that do not parse are false";
    EXPECT_TRUE(logged_with(log, "has preferences which cannot yet be determined"));
}

TEST_F(ClassicNegotiationTest, StepsAreSkippedForTheirLimitsStartAndMemory) {
    cmMachine *m = machine("m1", {"batch"});
    cmStep *busy = idle_step("busy");
    cmStep *chosen = nullptr;
    EXPECT_EQ(scan(m, "batch", chosen), 0) << "the user's maxjobs is 0";
    // The scan leaves its finding on the step: this bit records that the user's limit held it
    // back.
    EXPECT_NE(busy->flags & 0x08000000, 0);
    // The busy step is still in the same queue, so the next scan also shows that a step at its
    // limit is skipped without ending the scan.
    cmStep *s = idle_step();
    EXPECT_EQ(scan(m, "batch", chosen), 1);
    EXPECT_EQ(chosen, s);
    // The mask covers 0x80000000, 0x10000000 and 0x08000000, the last being the bit just seen on
    // the busy step. A step that can run carries none of the three.
    EXPECT_EQ(s->flags & 0x98000000, 0);

    set_start(m, "Undefined_Variable > 2");
    chosen = nullptr;
    EXPECT_EQ(scan(m, "batch", chosen), -1) << "a START that cannot be evaluated refuses";
    set_start(m, "");

    configure("", scheduling_admin());
    s->editStepVars().large_page = 2;
    LogCapture log(D_NEGOTIATE);
    // The assignment yields chosen itself as an lvalue, so it both clears the variable and binds
    // to the reference parameter. The answer is 0, not -1, because the refusal is settled by the
    // step's and the configuration's present values.
    EXPECT_EQ(scan(m, "batch", chosen = nullptr), 0);
    EXPECT_TRUE(logged_with(log, "can not be used for this step unless vm_image_algorithm"));
    s->editStepVars().large_page = 0;
    // A schedd that is down is a passing condition, so the step counts as undecided (-1) where a
    // limit or a large page mismatch counts as refused (0).
    s->_schedd_marks |= cmStep::SCHEDD_UNAVAILABLE;
    EXPECT_EQ(scan(m, "batch", chosen = nullptr), -1)
        << "a step whose schedd is down waits, the negotiator goes on";
    s->_schedd_marks &= ~cmStep::SCHEDD_UNAVAILABLE;
}

// A step the cycle passes over on a machine its REQUIREMENTS are known to
// refuse still has its limit bit set as a look at it would: here the first
// machine starts the user's one allowed step, and the second machine's
// look at the refused step finds the user at the limit.
TEST_F(ClassicNegotiationTest, APassedOverStepStillHasItsLimitBitSetAsTheCycleGoes) {
    // One running step is all that user pair may have, so starting either of its two steps puts
    // the other at the limit within the same cycle.
    configure("", (std::string(scheduling_admin()) + "pair: type = user\n  maxjobs = 1\n").c_str());
    cmMachine *m1 = machine("m1", {"batch"});
    cmMachine *m2 = machine("m2", {"batch"});
    cmStep *refused = idle_step("pair");
    first_node(refused)->requirements = "Memory > 100000000";
    // Expected course of the cycle: one machine takes this step, which brings pair to its limit of
    // 1. The other machine then finds the refused step both unfit and over the limit, and takes
    // ann's step instead.
    cmStep *allowed = idle_step("pair");
    cmStep *other = idle_step("ann");
    // Both machines' answers to the text are kept, as an earlier cycle
    // leaves them.
    RequirementMemo &memo = RequirementMemo::mine();
    // The memo is reached through the parsed expression, so the text here has to be the same as
    // the step's requirements for the cycle to find these answers.
    const ParsedExpr e = cached_rhs("REQUIREMENTS", "Memory > 100000000");
    ASSERT_NE(e, nullptr);
    // Asking once per machine fills the memo; -9 is the answer for a machine that the text
    // refuses. With both answers kept, the cycle has no need to evaluate the text again, which is
    // the shortcut under test.
    for (cmMachine *m : {m1, m2}) EXPECT_EQ(memo.check(memo.entry(e), m, refused), -9);

    negotiator->classic.do_negotiations();
    EXPECT_EQ(allowed->state_code, Step::PENDING);
    EXPECT_EQ(other->state_code, Step::PENDING) << "each machine took one step in the first pass";
    EXPECT_EQ(refused->state_code, Step::IDLE);
    // The shortcut must not skip the limit check: without it this bit would stay clear and the
    // step would show no sign of the user's limit.
    EXPECT_NE(refused->flags & 0x08000000, 0) << "the user's maxjobs was reached meanwhile";
}

// The rule is tested from both sides: a machine reserved for masters turns away serial steps, and
// a class that needs a master does not settle for an ordinary machine.
TEST_F(ClassicNegotiationTest, MasterOnlyMachinesAndClassesThatNeedAMaster) {
    cmMachine *m = machine("m1", {"batch", "master"});
    cmStep *serial = idle_step();
    m->state_flags |= cmMachine::MASTER_NODE_EXCLUSIVE;
    cmStep *chosen = nullptr;
    EXPECT_EQ(scan(m, "batch", chosen), 0) << "a serial step never gets a master-only machine";
    m->state_flags &= ~cmMachine::MASTER_NODE_EXCLUSIVE;
    cmStep *needs = idle_step("ann", "master");
    // The machine runs the class but is not set aside for masters at this point, and the step is
    // still serial. The answer is -1, so the step is kept as undecided and not written off.
    EXPECT_EQ(scan(m, "master", chosen), -1);
    m->state_flags |= cmMachine::MASTER_NODE_EXCLUSIVE;
    // With the machine's flag back on and the step no longer serial, the same queue now gives the
    // step.
    needs->job_type = 1;
    EXPECT_EQ(scan(m, "master", chosen), 1);
    EXPECT_EQ(chosen, needs);
    (void)serial;
}

// A machine's classes are scanned one after another with the same chosen, so each scan has to beat
// the best step of the queues before it.
TEST_F(ClassicNegotiationTest, TheHigherPriorityStepWinsAcrossClassQueues) {
    cmMachine *m = machine("m1", {"batch", "other"});
    cmStep *low = idle_step("ann", "batch");
    cmStep *high = idle_step("ann", "other");
    cmStep *chosen = nullptr;
    EXPECT_EQ(scan(m, "batch", chosen), 1);
    EXPECT_EQ(chosen, low);
    // The step of the other queue comes first only with a higher priority.
    EXPECT_EQ(scan(m, "other", chosen), 1);
    EXPECT_EQ(chosen, low) << "equal SYSPRIO: the earlier step stays";
    // Being favored raises the step above an equal SYSPRIO, so the test needs no change to the
    // priorities themselves.
    high->flags |= Step::FLAG_FAVORED;
    EXPECT_EQ(scan(m, "other", chosen), 1);
    EXPECT_EQ(chosen, high);
    high->flags &= ~Step::FLAG_FAVORED;
}

// The machine has two initiators for two steps, so capacity never holds the second step back. Only
// the STEPS_ASSIGNED mark does, which spreads the work: a machine served in pass 1 is left out of
// pass 0.
TEST_F(ClassicNegotiationTest, PassZeroSkipsAMachineThatGotWorkInPassOne) {
    cmMachine *m = machine("m1", {"batch"}, 2);
    idle_step();
    idle_step();
    // Receives the machines whose load average the caller should adjust. These tests have to pass
    // it but do not look at it.
    Vector<cmMachine *> list(0, 5);
    LogCapture log(D_NEGOTIATE);
    EXPECT_EQ(negotiator->classic.negotiate_machs(&list, 1), 1);
    EXPECT_NE(m->state_flags & cmMachine::STEPS_ASSIGNED, 0) << "the assignment marks it";
    EXPECT_EQ(negotiator->classic.negotiate_machs(&list, 0), 0) << "the second step waits";
    EXPECT_FALSE(logged_with(log, "Looking for step to run on machine m1, pass=0"));
    // Clearing the mark belongs to pass 1, so a cycle has to run pass 1 before pass 0. A pass 0
    // run alone would go on skipping every machine marked earlier.
    EXPECT_EQ(negotiator->classic.negotiate_machs(&list, 1), 1)
        << "the next pass 1 clears the mark";
}

// Three separate reasons to withhold a machine are tried in turn, each undone before the next so
// that only one applies at a time. The waiting step could run here but for them.
TEST_F(ClassicNegotiationTest, BusyMachinesAndGoneMachinesAreNotOffered) {
    cmMachine *m = machine("m1", {"batch"});
    idle_step();
    Vector<cmMachine *> list(0, 5);
    // Raising the real count shows in the virtual one too, hence (4, 4) in the message.
    m->steps_running.increaseReal(4);
    LogCapture log(D_NEGOTIATE);
    EXPECT_EQ(negotiator->classic.negotiate_machs(&list, 1), 0);
    EXPECT_TRUE(logged_with(log, "Machine m1 is busy: steps_running(real, virt)=(4, 4)"));
    m->steps_running.setReal(0);
    m->state_flags |= cmMachine::SERVERPATH_MOVE;
    EXPECT_EQ(negotiator->classic.negotiate_machs(&list, 1), 0);
    EXPECT_TRUE(log.contains("Machine m1 is no longer available.\n"));
    m->state_flags &= ~cmMachine::SERVERPATH_MOVE;
    RunClassRec *rc = m->runclasses.do_find("batch");
    // The machine as a whole is free now and only the class is full, at 1 of 1. The check is made
    // for each run class, so other classes of a busy one's machine could still be offered.
    rc->initiators_in_use.increaseReal(1);
    EXPECT_EQ(negotiator->classic.negotiate_machs(&list, 1), 0);
    EXPECT_TRUE(log.contains("\t\tRunClass batch is busy: steps_running=1, max=1\n"));
}

TEST_F(ClassicNegotiationTest, RunStampsMakeRescansIncremental) {
    cmMachine *m = machine("m1", {"batch"});
    cmStep *s = idle_step();
    first_node(s)->requirements = "1 == 2";
    RunClassRec *rc = m->runclasses.do_find("batch");
    Vector<cmMachine *> list(0, 5);
    // The step is refused for certain, so the pass stamps the run class as having seen the queue
    // and starts no deferral.
    EXPECT_EQ(negotiator->classic.negotiate_machs(&list, 0), 0);
    EXPECT_GT(rc->negotiation_mark, 0);
    EXPECT_EQ(rc->deferral_start, 0) << "nothing was left undecided";
    // The step was seen: the run class does not scan again until asked.
    first_node(s)->requirements = "1 == 1";
    // The step could run now, yet it is not even looked at: changing its requirements in place
    // does not by itself bring a rescan. Code that changes what a step needs has to ask for one.
    LogCapture log(D_PROC | D_NEGOTIATE);
    EXPECT_EQ(negotiator->classic.negotiate_machs(&list, 0), 0);
    EXPECT_FALSE(logged_with(log, "looking at step"));
    // Asked to rescan: the step queued before the stamp is passed over.
    rc->negotiation_flags |= 0x2;
    EXPECT_EQ(negotiator->classic.negotiate_machs(&list, 0), 0);
    EXPECT_TRUE(logged_with(log, "bypassed by machine m1"));
    // Requeued since: it is looked at and chosen.
    s->_rescan_time = negotiator->microsecondsSinceStart() + 1;
    rc->negotiation_flags |= 0x2;
    EXPECT_EQ(negotiator->classic.negotiate_machs(&list, 0), 1);
}

TEST_F(ClassicNegotiationTest, ADeferralEndsAfterTheRescanInterval) {
    cmMachine *m = machine("m1", {"batch"});
    cmStep *s = idle_step();
    first_node(s)->requirements = "T) || (T";
    RunClassRec *rc = m->runclasses.do_find("batch");
    Vector<cmMachine *> list(0, 5);
    EXPECT_EQ(negotiator->classic.negotiate_machs(&list, 0), 0);
    // The undecided step (-1 from the scan) is what starts the deferral, in contrast to the
    // refused step of the previous test, which left it at 0.
    EXPECT_GT(rc->deferral_start, 0) << "a step that cannot be decided defers";
    negotiator->rescan_queue_interval = 60;
    // Moving the start back by 61 against an interval of 60 makes the deferral overdue without
    // waiting.
    rc->deferral_start -= 61;
    LogCapture log(D_NEGOTIATE);
    negotiator->classic.do_negotiations();
    EXPECT_TRUE(log.contains("Machine m1 class batch defer time passed, will rescan all steps\n"));
    EXPECT_TRUE(logged_with(log, "Do_negotiations time = "));
}

TEST_F(ClassicNegotiationTest, ASerialStepIsPlacedOnTheOneMachineAndItsStartOrderQueued) {
    cmMachine *m = machine("m1", {"batch"});
    cmStep *s = idle_step();
    HoldandDefer scheduler;
    // Cleared first, so that a post found at the end can only come from the dispatching below.
    negotiator->dispatch_event.reset();
    LogCapture log(D_NEGOTIATE);
    scheduler.do_dispatching();
    EXPECT_EQ(s->state_code, Step::PENDING);
    ASSERT_EQ(s->_run_mach_count, 1);
    EXPECT_EQ(s->_run_mach[0], m);
    int start_orders = 0;
    // A null cursor starts the walk at the head of the list. Orders of other kinds may be queued
    // for the step as well, so only the start orders are counted.
    UiLink<OutboundTransAction> *cur = nullptr;
    for (OutboundTransAction *t = s->rare().active_orders.next(cur); t != nullptr;
         t = s->rare().active_orders.next(cur))
        if (dynamic_cast<JobStartCommand *>(t) != nullptr) start_orders++;
    EXPECT_EQ(start_orders, 1) << "the start order went to the step's schedd";
    EXPECT_NE(m->state_flags & cmMachine::ON_SERVERPATH, 0) << "back on the server path";
    EXPECT_NE(negotiator->dispatch_event.posted(), 0) << "a cycle that placed work asks for more";
    EXPECT_TRUE(logged_with(log, "Do_negotiations time = "));
}

// With a single machine, a step that may take two can collect only one. The first cycle assigns
// that machine and parks the step on the minimum queue, still Idle. The second cycle has nothing
// new to place, so it starts the step with what it holds.
TEST_F(ClassicNegotiationTest, ACycleThatPlacesNothingStartsTheMinimumQueue) {
    machine("m1", {"batch"}, 2);
    cmStep *s = idle_step();
    first_node(s)->max_instances = 2;  // collects one or two machines
    s->job_type = 1;
    negotiator->classic.do_negotiations();
    EXPECT_EQ(s->_run_mach_count, 1);
    EXPECT_EQ(negotiator->minimumpath.count(), 1) << "it holds its minimum";
    EXPECT_EQ(s->state_code, Step::IDLE);
    negotiator->classic.do_negotiations();
    EXPECT_EQ(negotiator->minimumpath.count(), 0) << "started and taken off the minimum queue";
    EXPECT_EQ(s->state_code, Step::PENDING);
}

// ------------------------------------------------ context and reconfiguration

TEST_F(ClassicNegotiationTest, TheSchedulingContextTakesTheStanzaPriorities) {
    configure("",
              "default: type = user\nprio: type = user\n  priority = 7\n"
              "default: type = group\nphysics: type = group\n  priority = 3\n"
              "default: type = class\nbatch: type = class\n  priority = 20\n");
    cmStep *s = loose_step("batch", "prio");
    EXPECT_EQ(s->user_sysprio, 7);
    EXPECT_EQ(s->group_sysprio, 3);
    EXPECT_EQ(s->class_sysprio, 20);
    // QDate counts from the negotiator's start, not from the epoch: started at 1000, a step queued
    // at 1030 has a QDate of 30.
    EXPECT_EQ(s->QDate, s->_queue_date - static_cast<int>(negotiator->start_time));
}

// A rescan is worth its cost only when the new limit lets in a step that the old one kept out.
// With two steps running, going from 2 to 3 makes room for a third, while going from 3 to 2 makes
// none. A limit of -1 means no limit.
TEST_F(ClassicNegotiationTest, AReconfiguredJobLimitThatLetsMoreStepsRunRescansThem) {
    cmStep *s = idle_step("ann");
    UserRec *u = s->_user_rec;
    ClassRec *batch = s->_class_rec;
    u->steps_running.increaseReal(2);
    struct Case {
        int old_limit, new_limit;
        bool rescan;
    } cases[] = {
        {-1, 1, false},  // no limit before
        {2, 2, false},   // unchanged
        {3, 2, false},   // lowered to what runs
        {2, 3, true},    // raised above what runs
        {2, -1, true},   // no limit now
    };
    for (const Case &c : cases) {
        // Cleared for each case, or a rescan asked for by an earlier case would pass for this
        // one's.
        batch->flags &= ~ClassRec::FLAG_RESCAN;
        // The function is given only the old limit and reads the new one from the record, so the
        // new value must be stored before the call.
        u->maxjobs = c.new_limit;
        LogCapture log(D_NEGOTIATE);
        cm::rescan_raised_limit(u, c.old_limit, "user");
        EXPECT_EQ(log.contains("Rescanning all steps for user ann\n"), c.rescan)
            << c.old_limit << " -> " << c.new_limit;
        EXPECT_EQ((batch->flags & ClassRec::FLAG_RESCAN) != 0, c.rescan);
    }
    u->maxjobs = -1;
    u->steps_running.decreaseReal(2);

    // The last case above left the flag set, so it is cleared again before the schedd's limit goes
    // from 1 to 3.
    batch->flags &= ~ClassRec::FLAG_RESCAN;
    schedd->max_jobs_scheduled = 3;
    LogCapture log(D_NEGOTIATE);
    cm::rescan_raised_schedd_limit(schedd, 1);
    EXPECT_TRUE(log.contains("Rescanning all steps for schedd sched1\n"));
    EXPECT_NE(batch->flags & ClassRec::FLAG_RESCAN, 0);
    schedd->max_jobs_scheduled = -1;
}

// ------------------------------------------------------------- rebalance

TEST_F(ClassicNegotiationTest, RebalanceRequeuesOnlyWaitingStepsWhoseSysprioChanged) {
    configure("SYSPRIO = 0 - QDate\n", scheduling_admin());
    // Set before the steps are made, so that their first sysprio already comes from this
    // expression and the later comparison is between like values.
    negotiator->set_sysprio_expression(config);
    cmStep *a = idle_step();
    cmStep *b = idle_step();
    const int before_a = a->sysprio, before_b = b->sysprio;
    // SYSPRIO is 0 - QDate, so 100 more on QDate means 100 less priority: a step at -50 goes to
    // -150. Step b is left alone as the control.
    a->QDate += 100;
    Rebalance &r = negotiator->rebalance_timer;
    r.rebalancing = 1;
    EXPECT_EQ(r.check_step(a), 1);
    EXPECT_EQ(r.check_step(b), 0);
    r.rebalancing = 0;
    const int state = b->state_code;
    b->state_code = Step::RUNNING;
    EXPECT_EQ(r.check_step(b), 0) << "a running step is never requeued";
    b->state_code = state;
    // Opened after the direct check_step calls, so the change it records is made by IntervalAction
    // itself.
    LogCapture log(D_FULLDEBUG);
    r.IntervalAction();
    EXPECT_EQ(a->sysprio, before_a - 100);
    EXPECT_EQ(b->sysprio, before_b);
    EXPECT_TRUE(log.contains("Changed sysprio of step " + std::string(a->id().data()) + " to " +
                             std::to_string(before_a - 100) + "\n"));
    EXPECT_FALSE(logged_with(log, "Changed sysprio of step " + std::string(b->id().data())));
    // Requeuing takes a step out and puts it back; a count of 2 shows that none was lost or
    // entered twice.
    EXPECT_EQ(negotiator->do_get_class("batch")->waiting_queue.count(), 2);
}

// The node's tasks all run on the machine: each task's consumable amounts
// times the task count must be free there.
TEST_F(ClassicNegotiationTest, ConsumableResourcesMustFitOnTheMachine) {
    struct Case {
        const char *global;   // global keywords
        bool defines_cpus;    // the machine has ConsumableCpus(2)
        int used;             // already consumed there
        int per_task, tasks;  // what the step asks
        int want;             // negotiate_steps' answer
    } cases[] = {
        {"", true, 0, 16, 1, -1},  // more than the machine has
        {"", true, 0, 2, 1, 1},
        {"", true, 0, 1, 3, -1},  // three tasks of one each
        {"", true, 1, 2, 1, -1},  // one of the two is in use
        {"", true, 1, 1, 1, 1},
        {"", false, 0, 16, 1, 1},  // a resource nobody defines is not scheduled by
        {"SCHEDULE_BY_RESOURCES = ConsumableCpus\n", false, 0, 1, 1, -1},
        {"SCHEDULE_BY_RESOURCES = ConsumableMemory ConsumableCpus\n", true, 0, 16, 1, -1},
        {"SCHEDULE_BY_RESOURCES = ConsumableCpus\n", true, 0, 2, 1, 1},
    };
    for (const Case &c : cases) {
        configure(c.global, scheduling_admin());
        // Machines of earlier cases stay in the fixture, so the current count gives each new one a
        // name of its own.
        cmMachine *m = machine(("m" + std::to_string(machines.size())).c_str(), {"batch"});
        if (c.defines_cpus) {
            MzResource *r = m->resources.add("ConsumableCpus", 2);
            if (c.used) r->consume(static_cast<uint64_t>(c.used), "other.1.0");
        }
        cmStep *s = idle_step();
        Task *t = new Task;
        t->num_tasks = c.tasks;
        t->resources.insert_last(new ResourceReq(string("ConsumableCpus"), c.per_task));
        first_node(s)->tasks.insert_last(t);
        cmStep *chosen = nullptr;
        const std::string what = std::string(c.global) + " cpus " + std::to_string(c.per_task) +
                                 " x " + std::to_string(c.tasks) + " used " +
                                 std::to_string(c.used);
        EXPECT_EQ(scan(m, "batch", chosen), c.want) << what;
        EXPECT_EQ(chosen, c.want == 1 ? s : nullptr) << what;
        // Out of the queue for the next case.
        s->contextLock(nullptr);
        // The step leaves the queue before its state changes and is filed again under the new one.
        // Left Idle, it would be met by the next case's scan and could be chosen in place of that
        // case's step.
        negotiator->dequeue_step(s);
        s->changeState(Step::TERMINATED);
        negotiator->enqueue_step(s);
        s->contextUnLock(nullptr);
    }
}

// After a cycle the steps left waiting say why: the reasons a job query
// shows under the default scheduler.
TEST_F(ClassicNegotiationTest, WaitingStepsSayWhyNoMachineTakesThem) {
    // The messages are built with the scheduler's own checks, and explain_waiting_steps returns at
    // once when there is none.
    if (negotiator->scheduler == nullptr) negotiator->scheduler = new HoldandDefer;
    cmMachine *rejecting = machine("m1", {"batch"});
    // Off the server path but running batch, so it is reported by the state of its startd instead
    // of being checked for resources.
    cmMachine *drained = machine("m2", {"batch"}, 1, false);
    drained->startd_state = "Drained";
    machine("m3", {"other"});
    // Down, and it does not run batch: no message names it.
    cmMachine *down_other = machine("m5", {"other"}, 1, false);
    down_other->startd_state = "Down";
    cmMachine *full = machine("m4", {"batch"}, 1);
    // m4's one initiator is in use.
    full->runclasses.do_find("batch")->initiators_in_use.increaseReal(1);
    cmStep *rejected = idle_step();
    RejectedStepMach *rejection = new RejectedStepMach(rejected, rejecting);
    rejected->rare().rejected_machines.insert_last(rejection);
    cmStep *unknown = idle_step("ann", "nosuch");
    cmStep *unmet = idle_step();
    first_node(unmet)->requirements = "(Memory > 999999999)";
    negotiator->classic.do_negotiations();
    EXPECT_EQ(rejected->state_code, Step::IDLE);
    auto said = [](cmStep *s) {
        string m;
        s->getMessages(m);
        return std::string(m.data());
    };
    const std::string r = said(rejected), u = said(unknown), q = said(unmet);
    EXPECT_NE(r.find("Step " + std::string(rejected->id().data()) +
                     " was recently rejected by machine m1"),
              std::string::npos)
        << r;
    EXPECT_NE(r.find("Machine m2 cannot be used: its startd is Drained.\n"), std::string::npos)
        << r;
    EXPECT_NE(r.find("Machine m4 cannot be used: class initiators = 1 for class batch"),
              std::string::npos)
        << "a full machine says so: " << r;
    EXPECT_EQ(r.find("Machine m5"), std::string::npos) << r;
    // The explaining code holds the machine's lock for reading only, so it may look the class up
    // but must not create a record for it.
    EXPECT_EQ(down_other->runclasses.do_find("batch"), nullptr)
        << "the messages leave the machine's classes as they are";
    EXPECT_NE(u.find("No machine can be used to run this job step.\n"), std::string::npos) << u;
    EXPECT_NE(u.find("machines do not support job class nosuch.\n"), std::string::npos) << u;
    EXPECT_NE(q.find("REQUIREMENTS not met.\n"), std::string::npos) << q;
    // The stamp orders later cycles: the steps explained longest ago come first when the budget of
    // machine checks runs out.
    EXPECT_NE(rejected->considered_at, 0);
    // The record leaves the step's list before the reference is taken and given up, so the list
    // does not keep pointing at it if that release destroys it.
    rejected->rare().rejected_machines.delete_first();
    rejection->get_ref("test");
    rejection->rel_ref("test");
}

// ---------------------------------------------------- a throw mid-cycle

// A schedd whose queue refuses every order with a throw.
class ThrowingSchedd : public cmMachine {
  public:
    // Up and without a job limit, so the negotiation does not turn the step away earlier and gets
    // as far as queueing the start order, where the throw is wanted.
    ThrowingSchedd() : cmMachine("scheddA") {
        state_flags |= SCHEDD_UP;
        max_jobs_scheduled = -1;
    }
    int queueSchedd(OutboundTransAction *tx) override {
        // Holds the order while it is cancelled and gives it up as the exception unwinds, so the
        // refused order is not leaked.
        RefHolder<OutboundTransAction> dropped(tx, "test");
        tx->cancel();
        throw std::runtime_error("schedd queue refused");
    }
};

// A start order that cannot be queued throws out of the pass or the cycle:
// the step's lock, the machine's and the cycle's are all free again.
struct ThrowingStart {
    const char *name;
    bool minimum;  // started from the minimum queue by the cycle
};

// GoogleTest finds this by its name and uses it to print the parameter, so a failure names the
// case instead of dumping bytes.
void PrintTo(const ThrowingStart &c, std::ostream *os) { *os << c.name; }

class ClassicNegotiationThrowTest : public ClassicNegotiationTest,
                                    public ::testing::WithParamInterface<ThrowingStart> {};

TEST_P(ClassicNegotiationThrowTest, AThrowWhileAStepStartsLeavesNoLockTaken) {
    cmMachine *m = machine("m1", {"batch"}, 2);
    cmStep *s = idle_step();
    // The minimum case needs a first cycle with the working schedd, to park the step with its
    // machine. Swapping the schedd earlier would leave the start from the minimum queue untested.
    if (GetParam().minimum) {
        first_node(s)->max_instances = 2;  // collects one or two machines
        s->job_type = 1;
        negotiator->classic.do_negotiations();
        ASSERT_EQ(negotiator->minimumpath.count(), 1);
    }
    ThrowingSchedd *refusing = new ThrowingSchedd;
    refusing->get_ref("test");
    // Kept so that the step can be given its own schedd again before the refusing one is released;
    // in the other order the step could be left pointing at a destroyed record.
    cmMachine *own = s->_schedd_machine;
    s->_schedd_machine = refusing;
    if (GetParam().minimum) {
        EXPECT_THROW(negotiator->classic.do_negotiations(), std::runtime_error);
    } else {
        Vector<cmMachine *> list(0, 5);
        EXPECT_THROW(negotiator->classic.negotiate_machs(&list, 1), std::runtime_error);
    }
    // Four locks, from the step's up to the cycle's. One still held after the throw would block
    // the next cycle or anyone who asks for that step or machine.
    EXPECT_FALSE(s->stepLock().held());
    EXPECT_FALSE(m->machine_lock.held());
    EXPECT_FALSE(negotiator->serverpath.lock.held());
    EXPECT_FALSE(negotiator->update_queues_lock.held());

    // Left free for the tear-down, whatever was found.
    if (s->stepLock().held()) s->contextUnLock(nullptr);
    // The checks above are EXPECTs, so the test goes on after a failure and frees what is still
    // held; otherwise the tear-down could hang and hide the result.
    if (negotiator->serverpath.lock.held()) negotiator->serverpath.lock.v();
    if (negotiator->update_queues_lock.held()) negotiator->update_queues_lock.v();
    s->_schedd_machine = own;
    refusing->rel_ref("test");
    negotiator->dequeue_minimum(s);  // the throw passed the start's dequeue
}

// The lambda makes the test names end in pass and minimum instead of an index. GoogleTest requires
// these names to be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Starts, ClassicNegotiationThrowTest,
                         ::testing::Values(ThrowingStart{"pass", false},
                                           ThrowingStart{"minimum", true}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
