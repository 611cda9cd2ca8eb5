/*
 * Checks how the negotiator takes a step in and what it keeps on it afterwards. The StepInitTest
 * cases route a job through the fixture, pick its steps with steps_of, change fields where a case
 * needs it and then call initialize, which links the records, settles the state and computes the
 * priority. The other suites build steps directly and exercise arrival from a schedd, decoding,
 * end times, scale-across data and the schedulable test. Fields that influence initialize have to
 * be set between routing and that call. Log lines are checked through a LogCapture that is opened
 * just before the call under test.
 */
#include "cm/state/cmStep.h"
#include "cm/state/ScaleAcrossStepData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "cm/state/AuxClassRec.h"
#include "cm/state/ClassRec.h"
#include "cm/state/GroupRec.h"
#include "testing/NegotiatorFixture.h"
#include "cm/state/UserRec.h"
#include "cm/outbound/JobTerminateCommand.h"
#include "testing/LogCapture.h"
#include "coremz/model/Task.h"
#include "coremz/runtime/Thread.h"
#include "coremz/net/TransAction.h"

namespace {

class StepInitTest : public NegotiatorFixture {};

TEST_F(StepInitTest, RoutedStepIsLinkedToTheRecordsOfItsUserGroupAndClass) {
    cmJob *job =
        routed_job("ann", {{"small", "physics", Step::IDLE}, {"other", "nobody", Step::IDLE}});
    ASSERT_NE(job, nullptr);
    std::vector<cmStep *> steps = steps_of(job);
    ASSERT_EQ(steps.size(), 2u);
    ASSERT_NE(steps[0], nullptr) << "the routed step is not the negotiator's step";
    // Both steps are initialized before anything is compared, because the user record is shared
    // and its steps_held count of 2 further down needs both of them.
    for (cmStep *s : steps) ASSERT_EQ(s->initialize(), 1);

    cmStep *s = steps[0];
    EXPECT_EQ(s->_cm_job, job);
    EXPECT_EQ(s->_schedd_machine, schedd);
    ASSERT_NE(s->_user_rec, nullptr);
    ASSERT_NE(s->_group_rec, nullptr);
    ASSERT_NE(s->_class_rec, nullptr);
    EXPECT_STREQ(s->_user_rec->name, "ann");
    EXPECT_STREQ(s->_group_rec->name, "physics");
    EXPECT_STREQ(s->_class_rec->name, "small");
    // Limits from the records' own stanzas...
    EXPECT_EQ(s->_user_rec->max_steps_queued, 2);
    EXPECT_EQ(s->_user_rec->max_steps_idle, 1);
    EXPECT_EQ(s->_user_rec->fair_shares, 7);
    EXPECT_EQ(s->_group_rec->maxjobs, 4);
    EXPECT_EQ(s->_class_rec->maxjobs, 5);
    EXPECT_EQ(s->_class_rec->max_total_tasks, 64);
    EXPECT_TRUE(s->_class_rec->flags & ClassRec::FLAG_MASTER_NODE);
    // ... and the user's limits in the class from the class's user entry.
    ASSERT_NE(s->_user_class_rec, nullptr);
    EXPECT_EQ(s->_user_class_rec->max_steps_queued, 4);
    EXPECT_EQ(s->_user_class_rec->max_steps_idle, 2);
    // The user's record in the class points back to the same user record the step holds, not to a
    // copy of it.
    EXPECT_EQ(s->_user_class_rec->user, s->_user_rec);
    // The group's class record only queues: no limits, no user.
    ASSERT_NE(s->_group_class_rec, nullptr);
    EXPECT_EQ(s->_group_class_rec->max_steps_queued, -1);
    EXPECT_EQ(s->_group_class_rec->user, nullptr);

    // The second step's group and class have no stanza: "default" serves,
    // under their own names.
    cmStep *t = steps[1];
    EXPECT_STREQ(t->_group_rec->name, "nobody");
    EXPECT_EQ(t->_group_rec->max_steps_queued, 20);
    EXPECT_STREQ(t->_class_rec->name, "other");
    EXPECT_EQ(t->_class_rec->maxjobs, 9);
    EXPECT_EQ(t->_user_rec, s->_user_rec) << "one record per user";
    EXPECT_EQ(s->_user_rec->steps_held, 2);

    // Per-step preparation.
    EXPECT_TRUE(s->_cm_flags & cmStep::CM_INITIALIZED);
    EXPECT_EQ(s->_run_mach_size, 2);
    EXPECT_EQ(s->_node_machines.size(), 1);
    EXPECT_EQ(s->_queue_date, static_cast<int>(negotiator->start_time - 100));
    // QDate counts from the negotiator's start and not from the epoch: the queue date is
    // start_time - 100, so the value is -100. A step queued before the start therefore has a
    // negative QDate.
    EXPECT_EQ(s->QDate, -100);
    // Sequence numbers are handed out in the order of the initialize calls, so the second step
    // gets the next one.
    EXPECT_EQ(t->_sequence_number, s->_sequence_number + 1);
}

TEST_F(StepInitTest, TransientStatesAreNormalisedWithOneStateChangeLine) {
    // Each pair gives the state a step arrives in and the state initialize leaves it in. The last
    // three rows arrive in states that must stay as they are, among them Vacate Pending, which is
    // not normalised although it is a pending state.
    struct Case {
        int arrives;
        int becomes;
    } cases[] = {
        {Step::UNEXPANDED, Step::IDLE},          {Step::PENDING, Step::STARTING},
        {Step::COMPLETE_PENDING, Step::RUNNING}, {Step::REJECT_PENDING, Step::RUNNING},
        {Step::REMOVE_PENDING, Step::REMOVED},   {Step::IDLE, Step::IDLE},
        {Step::RUNNING, Step::RUNNING},          {Step::VACATE_PENDING, Step::VACATE_PENDING},
    };
    int number = 1;
    for (const Case &c : cases) {
        cmJob *job = routed_job("bob", {{"small", "physics", c.arrives}}, number++);
        cmStep *s = steps_of(job)[0];
        // Opened after the job is routed, so only the lines written by initialize are counted.
        LogCapture log(D_ALWAYS);
        ASSERT_EQ(s->initialize(), 1);
        EXPECT_EQ(s->state_code, c.becomes) << Step::stateName(c.arrives);
        int changes = 0;
        for (const std::string &l : log.lines())
            if (l.find("state change") != std::string::npos) changes++;
        // One line is expected for a changed state and none for an unchanged one, so a step that
        // needs no change must not log a change to the same state.
        EXPECT_EQ(changes, c.arrives == c.becomes ? 0 : 1) << Step::stateName(c.arrives);
        if (c.arrives != c.becomes) {
            // After a change the arrival state is kept as the previous one, and the recorded state
            // already equals the new one.
            EXPECT_EQ(s->previous_state, c.arrives);
            EXPECT_EQ(s->recorded_state, c.becomes);
        }
    }
    cmJob *job = routed_job("bob", {{"small", "physics", Step::REMOVE_PENDING}}, 99);
    LogCapture log(D_ALWAYS);
    steps_of(job)[0]->initialize();
    // The line names three states: the previous one (Idle), the one the step arrived in and the
    // one it gets. The job number 99 reappears in the step's id.
    EXPECT_TRUE(log.contains(
        "MZ: Step sched1.99.0: state change Idle(old)->Remove Pending(cur)->Removed(new)\n"));
}

TEST_F(StepInitTest, SysprioComesFromTheConfiguredExpression) {
    // Worked values: one job held by the user gives 1 * 100 + 5 = 105. In the mixed-case row the
    // queued and total counts add up to 1, and the constant makes it 2. With job type 4
    // JobIsZorbane is 1 and gives 7, with type 0 it gives 0. The fixed row would compute 2 but
    // must stay at 77.
    struct Case {
        const char *global;  // global keywords
        int job_type;
        bool fixed;  // priority fixed at 77
        int expected;
    } cases[] = {
        {"", 0, false, 0},                                         // default "SYSPRIO = 0"
        {"SYSPRIO = (UserTotalJobs * 100) + 5\n", 0, false, 105},  // the step itself is held
        {"SYSPRIO = userqueuedjobs + GROUPTOTALJOBS + 1\n", 0, false, 2},  // names in any case
        {"SYSPRIO = QDate\n", 0, false, -100},  // negative values are values
        {"SYSPRIO = JobIsZorbane * 7\n", 4, false, 7},
        {"SYSPRIO = JobIsZorbane * 7\n", 0, false, 0},
        {"SYSPRIO = UserTotalJobs + 1\n", 0, true, 77},  // a fixed priority stays
        {"SYSPRIO = NoSuchName + 1\n", 0, false, 0},     // cannot be evaluated: 0
        {"SYSPRIO = (1 +\n", 0, false, 0},               // unparsable: the default
    };
    int number = 1;
    for (const Case &c : cases) {
        configure(c.global);
        // The expression is taken from the configuration here, so this call has to follow
        // configure and precede initialize.
        negotiator->set_sysprio_expression(config);
        // A user and a group of their own per case, so that counts do not
        // carry over.
        std::string owner = "u" + std::to_string(number), group = "g" + std::to_string(number);
        cmJob *job = routed_job(owner.c_str(), {{"small", group.c_str(), Step::IDLE}}, number++);
        cmStep *s = steps_of(job)[0];
        // The job type and the fixed priority are set before initialize, which evaluates the
        // expression and would otherwise work from the routed defaults.
        s->job_type = c.job_type;
        if (c.fixed) {
            s->flags |= Step::FLAG_SYSPRIO_FIXED;
            s->sysprio = 77;
        }
        ASSERT_EQ(s->initialize(), 1) << c.global;
        EXPECT_EQ(s->sysprio, c.expected) << c.global;
        // For a fixed priority only sysprio is checked; what computed_sysprio holds then is left
        // open.
        if (!c.fixed) {
            EXPECT_EQ(s->computed_sysprio, c.expected) << c.global;
        }
    }
}

TEST_F(StepInitTest, SysprioChangeKeepsThePreviousValue) {
    configure("SYSPRIO = 12\n");
    negotiator->set_sysprio_expression(config);
    cmJob *job = routed_job("ann", {{"small", "physics", Step::IDLE}});
    cmStep *s = steps_of(job)[0];
    // A value different from the configured 12, so that the old priority can be told from the new
    // one in previous_sysprio.
    s->sysprio = 3;
    ASSERT_EQ(s->initialize(), 1);
    EXPECT_EQ(s->sysprio, 12);
    EXPECT_EQ(s->previous_sysprio, 3);
}

TEST_F(StepInitTest, FetchByNameAnswersTheInputsInAnyCase) {
    cmJob *job = routed_job("ann", {{"small", "physics", Step::IDLE}});
    cmStep *s = steps_of(job)[0];
    s->QDate = 42;
    s->user_hold_time = 9;
    for (const char *name : {"QDate", "qdate", "QDATE", "UserHoldTime"}) {
        Element *e = s->fetch(name);
        ASSERT_NE(e, nullptr) << name;
        int v = 0;
        EXPECT_TRUE(e->to_int(v));
        EXPECT_EQ(v, std::string(name) == "UserHoldTime" ? 9 : 42) << name;
        // The element fetched belongs to the caller, who gives it back. A name that is no input
        // gives a null pointer, as checked after the loop.
        e->deallocate();
    }
    EXPECT_EQ(s->fetch("NotAnInput"), nullptr);
}

// Two refusals with different causes: first no stanza for the user, then a schedd host without a
// machine. In both initialize returns 0 and leaves the reason in the step's messages.
TEST_F(StepInitTest, StepWithoutStanzasOrScheddIsRefusedWithAReason) {
    // No configuration at all: no user stanza and no "default" one.
    negotiator->cm_config = nullptr;
    cmJob *job = routed_job("ann", {{"small", "physics", Step::IDLE}});
    cmStep *s = steps_of(job)[0];
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(s->initialize(), 0);
    EXPECT_TRUE(log.contains("UserRec: User stanza is NULL.\n"));
    string m;
    EXPECT_NE(std::string(s->getMessages(m).data()).find("no user stanza"), std::string::npos);
    EXPECT_EQ(s->_cm_job, nullptr) << "a refused step is not counted in its job";
    // The flag is set only by an initialize that succeeds, so its absence tells a refused step
    // from one taken in.
    EXPECT_FALSE(s->_cm_flags & cmStep::CM_INITIALIZED);

    // A schedd host the negotiator does not know.
    negotiator->cm_config = config;
    Job *core = nullptr;
    cmJob *other = routed_job("ann", {{"small", "physics", Step::IDLE}}, 2);
    core = other;
    // The host is changed after routing, so the job is already in the tree and only the machine
    // look-up in initialize meets the unknown name.
    core->schedd_host = "elsewhere";
    cmStep *t = steps_of(other)[0];
    EXPECT_EQ(t->initialize(), 0);
    EXPECT_NE(std::string(t->getMessages(m).data()).find("get_machine returned NULL"),
              std::string::npos);
    // The job tree knows the job by its first id.
    core->schedd_host = "sched1";
}

TEST_F(StepInitTest, TaskGeometryNodesAreOrderedByInitiatorCount) {
    cmJob *job = routed_job("ann", {{"small", "physics", Step::IDLE}});
    cmStep *s = steps_of(job)[0];
    // The groups have 2, 4, 4 and 1 tasks, which are the same counts the four nodes get below.
    s->task_geometry = "{(0,1) (2,3,4,5) (6,7,8,9) (10)}";
    // The routed step has one node; give it four with the counts 2 4 4 1.
    UiLink<Node> *cur = nullptr;
    s->nodes.delete_elem(s->nodes._list.next(cur), cur);
    for (int count : {2, 4, 4, 1}) {
        Node *n = new Node;
        n->initiator_count = count;
        s->addNode(n);
    }
    ASSERT_EQ(s->initialize(), 1);
    std::vector<int> order;
    for (int i = 0; i < s->_node_order.size(); i++) order.push_back(s->_node_order[i]);
    // Larger counts come first and equal counts keep their node order: nodes 1 and 2 with 4 each,
    // then node 0 with 2, then node 3 with 1.
    EXPECT_EQ(order, (std::vector<int>{1, 2, 0, 3}));
}

// The parts most steps never use are one record, made by the first writer
// only: a step taken in, read, cleared and asked to drop orders it never had
// makes none, and writers that race make one between them.
TEST_F(StepInitTest, RarelyUsedPartsAreMadeByTheirFirstWriterOnly) {
    cmJob *job = routed_job("ann", {{"small", "physics", Step::IDLE}});
    cmStep *s = steps_of(job)[0];
    ASSERT_EQ(s->initialize(), 1);
    // Even with no record made, reading the wait list must answer an element and not null, and the
    // read itself must not make the record.
    Element *waits = s->fetch(static_cast<MZ_Specification>(cmStep::SPEC_PREEMPT_WAIT_LIST));
    ASSERT_NE(waits, nullptr);
    waits->deallocate();
    s->clearPreemptWaitList();
    s->clearInterferingPartitions();
    s->clearCarriedCompletionCode();
    s->clearHoldOnVacate();
    s->clearRejectingMachine();
    // While there is no record, a hold start of 0 already equals the default, so writing it must
    // not make one.
    s->setUserHoldStart(0);
    s->setSystemHoldStart(0);
    s->purgeTransActions();
    JobTerminateCommand *stray = new JobTerminateCommand(nullptr, string("r"), 0);
    // The test's own reference keeps the command alive across dequeued, which is asked to drop an
    // order the step never had.
    stray->get_ref("test");
    s->dequeued(stray);
    stray->rel_ref("test");
    EXPECT_EQ(s->rareIfMade(), nullptr) << "no writer, no record";
    // Without a record this answers the shared defaults, which is why the reference is const: a
    // write through it would show up in other steps that have no record.
    const cmStep::RareParts &d = s->rareOrDefaults();
    EXPECT_EQ(d.down_machines.size(), 0);
    EXPECT_EQ(d.rejected_machines.count(), 0);
    EXPECT_EQ(d.active_orders.count(), 0);
    EXPECT_TRUE(d.sa_run_clusters.empty());
    EXPECT_EQ(d.accumulated_times[0] + d.accumulated_times[1], 0);
    EXPECT_EQ(s->carriedCompletionCode(), 0);
    EXPECT_EQ(s->holdOnVacate(), 0);
    EXPECT_TRUE(s->rejectingMachine().empty());
    EXPECT_EQ(s->userHoldStart(), 0);
    EXPECT_EQ(s->systemHoldStart(), 0);
    EXPECT_EQ(d.zb_job_id, -1) << "no bridge job";
    EXPECT_EQ(d.zb_partition_state + d.zb_job_state, 0);
    EXPECT_TRUE(d.zb_assigned_partition.empty());

    // One writer makes it; the next writer and the readers find that one.
    cmStep::RareParts *made = &s->rare();
    made->preempt_wait_list.insert(string("other.1"));
    EXPECT_EQ(&s->rare(), made);
    // The lock lives inside the record, so a caller that asks for it gets the lock of the one
    // record the step has.
    EXPECT_EQ(&s->scaleAcrossLock(), &made->scale_across_lock);
    EXPECT_EQ(&s->rareOrDefaults(), made);
    EXPECT_EQ(s->rareOrDefaults().preempt_wait_list.size(), 1);
    // A new step without a record still reads an empty list, which shows that the insert above
    // went to the record of s and not to the defaults.
    EXPECT_EQ(cmStep().rareOrDefaults().preempt_wait_list.size(), 0)
        << "the defaults stay unwritten";
    // Once made, a hold start of 0 is written like any other value.
    s->setUserHoldStart(1700000001);
    EXPECT_EQ(s->userHoldStart(), 1700000001);
    s->setUserHoldStart(0);
    EXPECT_EQ(s->userHoldStart(), 0);
    made->hold_on_vacate = 1;
    s->clearHoldOnVacate();
    EXPECT_EQ(s->holdOnVacate(), 0);

    // First writers that race (the orders' writer holds another lock than
    // the step's) publish one record between them.
    constexpr int kWriters = 4;
    // Only the first write to a step can race, so each round needs a fresh step. Many rounds give
    // the threads more chances to overlap.
    for (int round = 0; round < 50; round++) {
        cmStep fresh;
        std::atomic<int> ready{0};
        std::vector<cmStep::RareParts *> got(kWriters, nullptr);
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; w++)
            writers.emplace_back([&, w] {
                // Each writer counts itself in and spins until all four have arrived, so that the
                // calls to rare start as close together as possible.
                ready.fetch_add(1);
                while (ready.load() < kWriters) {
                }
                // Each thread writes only its own slot and the vector is not resized, so the
                // results need no lock.
                got[static_cast<size_t>(w)] = &fresh.rare();
            });
        // All writers are joined before the slots are read and before the step they use goes out
        // of scope.
        for (std::thread &t : writers) t.join();
        // A writer that lost the race must answer the published record, not one it made itself.
        for (cmStep::RareParts *p : got) ASSERT_EQ(p, fresh.rareIfMade()) << "round " << round;
    }
}

// A transaction that reads steps the way the negotiator reads them from a
// schedd.
class ScheddStepsTx : public TransAction {
  public:
    explicit ScheddStepsTx(uint32_t flag) : TransAction(25), flag(flag) {}
    // The flag is the only thing the test varies in the transaction. It decides whether a step
    // being read counts as coming from a schedd.
    uint32_t routeFlag() override { return flag; }
    void do_command() override {}
    uint32_t flag;
};

TEST(StepVerify, StepsFromAScheddRecordTheirArrivalState) {
    Thread *self = Thread::origin_thread ? Thread::origin_thread->current() : nullptr;
    ASSERT_NE(self, nullptr);
    // The same step is verified under the schedd's flag and under another one. Only under the
    // first does recorded_state move from Idle to the arrival state Running and the log line
    // appear.
    for (uint32_t flag : {cmStep::SCHEDD_STEP_ROUTE_FLAG, 0x3100001fu}) {
        cmStep s;
        s.state_code = Step::RUNNING;
        s.recorded_state = Step::IDLE;
        ScheddStepsTx tx(flag);
        // verify_content takes no argument and finds the transaction through the current thread,
        // so it has to be in place before the call.
        self->current_transaction = &tx;
        LogCapture log(D_ALWAYS);
        s.verify_content();
        // Cleared before tx goes out of scope at the end of the round, or the thread would keep a
        // pointer to a destroyed object.
        self->current_transaction = nullptr;
        bool from_schedd = flag == cmStep::SCHEDD_STEP_ROUTE_FLAG;
        EXPECT_EQ(s.recorded_state, from_schedd ? Step::RUNNING : Step::IDLE);
        // The step was built without a job, so the part of its id before the dot is empty and it
        // prints as .0.
        EXPECT_EQ(log.contains("MZ: Step .0: Running from Schedd\n"), from_schedd);
    }
}

TEST(StepDecode, TheValuesTheStepTakesItselfArriveBesideTheOthers) {
    // The dispatch time (kept a second time as the 64-bit time) and the
    // task total (the scale-across total), among values the core step
    // stores.
    JobStep *sent = new JobStep();
    sent->get_ref("test");
    sent->number = 2;
    sent->dispatch_time = 1700000123;
    sent->total_tasks = 16;
    sent->state_code = Step::RUNNING;
    sent->editStepVars().step_class = "small";
    // Starts empty; the writing stream provides the buffer, the reading stream takes it up, and
    // the test frees it at the end.
    datum block{nullptr, 0};
    {
        MzStream out(&block, 0);
        ASSERT_TRUE(Element::route_encode(out, sent));
        ASSERT_TRUE(out.endofrecord(1));
    }
    cmStep *got = new cmStep();
    got->get_ref("test");
    {
        MzStream in(&block, 1);
        // The existing step is passed as the target, so the values of the core step are decoded
        // into a cmStep and pass through its own handling.
        Element *target = got;
        EXPECT_TRUE(Element::route_decode(in, target));
    }
    EXPECT_EQ(got->number, 2);
    EXPECT_EQ(got->state_code, Step::RUNNING);
    EXPECT_EQ(got->dispatch_time, 1700000123);
    // One value sent fills two fields here, the core step's and the 64-bit one.
    EXPECT_EQ(got->_dispatch_time, 1700000123);
    EXPECT_EQ(got->sa_total_tasks, 16);
    EXPECT_STREQ(got->stepVars().step_class.data(), "small");
    // Freed only after the reading stream's scope has ended, since that stream works on this
    // buffer.
    std::free(block.dptr);
    got->rel_ref("test");
    sent->rel_ref("test");
}

// A dispatch time of any element kind lands in the step's field as in the
// core step's (which stores it by a walk of its fields), and in the 64-bit
// copy when it reads as a non-zero integer.
TEST(StepDecode, ADispatchTimeOfEachKindIsStoredAsTheCoreStepStoresIt) {
    const std::function<Element *()> values[] = {
        [] { return Element::allocate_int(0); },
        [] { return Element::allocate_int(1700000123); },
        [] { return Element::allocate_int(-7); },
        [] { return Element::allocate_int(INT_MAX); },
        [] { return Element::allocate_int(INT_MIN); },
        [] { return Element::allocate_int64(int64_t(1) << 40); },
        [] { return Element::allocate_int64(-(int64_t(1) << 40) - 3); },
        [] { return Element::allocate_string("42"); },
        [] { return Element::allocate_string("soon"); },
        [] { return Element::allocate_float(3.5); },
        [] { return static_cast<Element *>(nullptr); },
    };
    int i = 0;
    for (const auto &make : values) {
        SCOPED_TRACE(i++);
        JobStep *core = new JobStep();
        core->get_ref("test");
        core->dispatch_time = 11;
        // The core step serves as the yardstick, so the test does not spell out what each kind
        // should store. Each insert gets an element of its own, made by a separate call.
        core->insert(MZ_StepDispatchTime, make());
        cmStep *got = new cmStep();
        got->get_ref("test");
        got->dispatch_time = 11;
        // Differs from the 11 above, so a copy that was left alone can be told from one taken from
        // the core field.
        got->_dispatch_time = 12;
        Element *e = make();
        int v = 0;
        // Works out the expected copy before the insert, as the element is not touched after it is
        // handed over. An integer 0 and the null element both leave the 12 in place, while -7 is
        // copied as -7.
        const int64_t copy = e != nullptr && e->to_int(v) && v != 0 ? v : 12;
        EXPECT_EQ(got->insert(MZ_StepDispatchTime, e), 1);
        EXPECT_EQ(got->dispatch_time, core->dispatch_time);
        EXPECT_EQ(got->_dispatch_time, copy);
        got->rel_ref("test");
        core->rel_ref("test");
    }
}

TEST(StepWallClock, EndTimesSaturateInsteadOfWrapping) {
    cmStep s;
    struct Case {
        int end;
        int delta;
        int expected;
    } cases[] = {{0x7fffff00, 512, 0x7fffffff}, {0x7fffff00, 100, 0x7fffff64}, {100, -50, 50}};
    for (const Case &c : cases) {
        s._expected_end_time = c.end;
        s.adj_expected_end_time(c.delta);
        EXPECT_EQ(s._expected_end_time, c.expected);
        s._soft_limit_end_time = c.end;
        s.adj_soft_limit_end_time(c.delta);
        EXPECT_EQ(s._soft_limit_end_time, c.expected);
    }
    s.editStepVars().wall_clock_limit._hard = 3600;
    // The limit of 3600 seconds and the extra 5 are added to the start time. From 0x7ffffff0 that
    // overflows and is held at the maximum, while from 1000 it gives 4605.
    EXPECT_EQ(s.expectedEndTime(0x7ffffff0), 0x7fffffff);
    EXPECT_EQ(s.expectedEndTime(1000), 1000 + 3600 + 5);
    s._wall_clock_fudge = 120;
    s.state_code = Step::PREEMPTED;
    s._expected_end_time = 5000;
    s.preempt_time = 4000;
    // For a preempted step the time left is measured from the preemption and not from now: 5000 -
    // 4000 = 1000, plus the fudge of 120 and the extra 5, gives 1125.
    EXPECT_EQ(s.expectedWallClockRemaining(), 1000 + 120 + 5);
}

// Only a step with the scale-across mark gets scale-across data, once, and
// keeps it; the node and task totals a schedd sends are kept on every step
// (made or not, the data never holds them).
TEST(StepScaleAcross, DataIsMadeOnceAndOnlyForAScaleAcrossStep) {
    cmStep plain;
    plain.initializeScaleAcrossStepData();
    EXPECT_EQ(plain._scale_across_step_data, nullptr);

    cmStep sa;
    sa.editStepVars().sv_flags |= StepVars::SV_SCALE_ACROSS;
    sa.initializeScaleAcrossStepData();
    ASSERT_NE(sa._scale_across_step_data, nullptr);
    ScaleAcrossStepData *made = sa._scale_across_step_data;
    // A mark in the data: if the second call made the data anew, the 7 would be lost even if the
    // new data happened to sit at the same address.
    made->_prior_top_dog_start = 7;
    sa.initializeScaleAcrossStepData();
    EXPECT_EQ(sa._scale_across_step_data, made);
    EXPECT_EQ(sa.getScaleAcross()._prior_top_dog_start, 7);
    EXPECT_EQ(sa.getScaleAcross()._step, &sa);
}

TEST(StepScaleAcross, TotalsAreReadIntoTheStepWithOrWithoutScaleAcrossData) {
    struct Case {
        const char *what;
        bool scale_across;
        int nodes;  // under 40123; -1: not sent
        int tasks;  // under 40124; -1: not sent
    };
    const Case cases[] = {
        {"plain step, both totals", false, 3, 12},
        {"plain step, tasks only", false, -1, 5},
        {"plain step, nothing sent", false, -1, -1},
        {"scale-across step, both totals", true, 2, 9},
        {"scale-across step, nodes only", true, 4, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmStep s;
        if (c.scale_across) s.editStepVars().sv_flags |= StepVars::SV_SCALE_ACROSS;
        // A total of -1 is not inserted at all, so the field must still show its initial 0 in the
        // checks below.
        if (c.nodes >= 0) {
            EXPECT_EQ(s.insert(static_cast<MZ_Specification>(cmStep::SPEC_SCALE_ACROSS_COUNT1),
                               Element::allocate_int(c.nodes)),
                      1);
        }
        if (c.tasks >= 0) {
            EXPECT_EQ(s.insert(static_cast<MZ_Specification>(cmStep::SPEC_SCALE_ACROSS_COUNT2),
                               Element::allocate_int(c.tasks)),
                      1);
        }
        // Reading the totals makes no data; only the mark does.
        EXPECT_EQ(s._scale_across_step_data, nullptr);
        s.initializeScaleAcrossStepData();
        // Data is expected for the rows with the mark alone, whatever totals were sent.
        EXPECT_EQ(s._scale_across_step_data != nullptr, c.scale_across);
        EXPECT_EQ(s.sa_total_nodes, c.nodes >= 0 ? c.nodes : 0);
        EXPECT_EQ(s.sa_total_tasks, c.tasks >= 0 ? c.tasks : 0);
        // The core step's own total is left alone.
        EXPECT_EQ(s.total_tasks, 0);
    }
}

TEST(StepSchedulable, OnlyIdleOrPreemptedStepsThatDoNotWait) {
    cmStep s;
    struct Case {
        int state;
        int waiting;
        bool schedulable;
    } cases[] = {{Step::IDLE, 0, true},  {Step::PREEMPTED, 0, true}, {Step::PREEMPTED, 1, false},
                 {Step::IDLE, 1, false}, {Step::RUNNING, 0, false},  {Step::NOTQUEUED, 0, false}};
    for (const Case &c : cases) {
        s.state_code = c.state;
        // Any step with a waiting start of 1 is refused, even when its state alone would allow it.
        // The same step is reused, so both fields are set for every row.
        s._waiting_start = c.waiting;
        EXPECT_EQ(s.isSchedulable(), c.schedulable) << Step::stateName(c.state) << " " << c.waiting;
    }
}

}  // namespace
