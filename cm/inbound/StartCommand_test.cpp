// The external scheduler's start request on an in-process negotiator: the
// layout check of machine and window lists, the machine check, a start
// node by node with its counters, the undo of a start whose last node
// cannot be placed, and the resume of a preempted step.
#include "cm/inbound/StartCommand.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "cm/state/ClassRec.h"
#include "coremz/model/MzAdapter.h"
#include "coremz/wire/datum.h"
#include "testing/StepFixture.h"

namespace {

// A scheduler whose adapter check finds no adapter for any step.
class NoAdapters : public HoldandDefer {
  public:
    // Answers 0 whatever the step, node or machine, so once this scheduler is installed a resume
    // that needs an adapter is refused with -12.
    int check_adapter_usage(cmStep *, Node *, Machine_Allocation *, int, int) override { return 0; }
};

// Gives each test machines that a start can accept, so that a test can spoil one condition and
// look for the answer it brings. The requests go straight to verifyUsage, check_mach and
// start_step as ready lists rather than through do_command.
class StartCommandTest : public StepFixture {
  protected:
    void SetUp() override {
        StepFixture::SetUp();
        for (cmMachine *m : machines) {
            // Without this mark check_mach answers -10 before anything else about the machine can
            // be tested.
            m->state_flags |= cmMachine::ON_SERVERPATH;
            // More than any test here starts on one machine, so starters run out only where a case
            // sets the limit to 0.
            m->max_starters = 8;
            // Two adapters of different kinds let one request mix subsystems: the window cases use
            // US on sw0 and IP on en0.
            m->adapter_list.insert_last(new MzSwitchAdapter("sw0", "switch", 4));
            m->adapter_list.insert_last(new MzAdapter("en0", "ethernet"));
        }
        // A machine without a run class of class small.
        bare = new cmMachine("m9");
        // Set up like the other machines in state and starters, so that the lacking run class is
        // the one reason left to refuse it, with -11.
        bare->state_flags |= cmMachine::ON_SERVERPATH;
        bare->max_starters = 8;
        Machine::add_machine(bare);
        command = new StartCommand(stream, nullptr);
    }
    // Undoes SetUp in reverse: the command goes before the stream it was built on, and the extra
    // machine is taken off the machine list before the base fixture is torn down.
    void TearDown() override {
        delete command;
        Machine::remove_machine(bare);
        StepFixture::TearDown();
    }

    // An admitted Idle step of class small with one node per entry of
    // {min instances, max instances, initiator count}.
    cmStep *step_with(const std::vector<std::array<int, 3>> &nodes, int blocking = 0,
                      int factor = 0) {
        // The number is raised on each call because some tests create several steps in a loop, and
        // each needs a job of its own.
        cmJob *job = routed_job("bob", {{"small", "physics", Step::IDLE}}, ++job_number);
        cmStep *s = steps_of(job)[0];
        // A null cursor starts the walk at the head of the list, so next() yields the node the
        // routed job already has.
        UiLink<Node> *cur = nullptr;
        Node *first = s->nodes._list.next(cur);
        for (size_t i = 0; i < nodes.size(); i++) {
            Node *n = i == 0 ? first : new Node;
            n->min_instances = nodes[i][0];
            n->max_instances = nodes[i][1];
            n->initiator_count = nodes[i][2];
            // The first node is already in the step's list and is only given new values; adding it
            // as well would enter it twice.
            if (i > 0) s->addNode(n);
        }
        // Type 2 with factor 2 stands for blocks of two tasks in the cases below, and type 1 with
        // factor 0 for unlimited blocking.
        s->editStepVars().blocking_type = blocking;
        s->editStepVars().blocking_factor = factor;
        EXPECT_EQ(s->initialize(), 1);
        string id = s->id();
        // A start answers -9 for a step that is not queued, so the step is put on the global step
        // path here and on the step queue below.
        EXPECT_EQ(negotiator->global_steppath.enqueue(s, &id), 1);
        admitted.push_back(s);
        EXPECT_EQ(negotiator->add_step_queue(s), 1);
        return s;
    }

    // Turns indices into the request's machine list, one entry per task; a repeated index repeats
    // the machine, so {0, 0, 1} means two tasks on machines[0] and one on machines[1]. Index 9
    // stands for the machine without the run class.
    std::vector<cmMachine *> list(const std::vector<int> &indices) {
        std::vector<cmMachine *> out;
        for (int i : indices) out.push_back(i == 9 ? bare : machines[i]);
        return out;
    }

    static Vector<string> texts(const std::vector<const char *> &v) {
        Vector<string> out(0, 5);
        for (const char *t : v) out.insert(string(t));
        return out;
    }

    // Every counter a start raises, and every association it makes.
    struct Snapshot {
        // Six values per machine, in the order snapshot() writes them: running tasks, running
        // steps, initiators in use, not-shared amount, assigned mark, preempted initiators.
        std::vector<std::array<int, 6>> per_machine;
        int init_avail, node_avail, run_count, usages, state;
        bool operator==(const Snapshot &o) const {
            return per_machine == o.per_machine && init_avail == o.init_avail &&
                   node_avail == o.node_avail && run_count == o.run_count && usages == o.usages &&
                   state == o.state;
        }
    };
    Snapshot snapshot(cmStep *s) {
        Snapshot out;
        for (cmMachine *m : machines)
            out.per_machine.push_back({m->tasks_running.getReal(), m->steps_running.getReal(),
                                       in_use(m), m->exclusive_use.getReal(),
                                       (m->state_flags & cmMachine::STEPS_ASSIGNED) != 0,
                                       m->preempted_initiators});
        out.init_avail = small->num_init_avail.getReal();
        out.node_avail = small->num_node_avail.getReal();
        out.run_count = s->_run_mach_count;
        // Usages are summed over the nodes, so a step whose node lists were emptied compares equal
        // to one that never had any: both give 0.
        int usages = 0;
        for (const auto &node : s->_node_usages) usages += static_cast<int>(node.size());
        out.usages = usages;
        out.state = s->state_code;
        return out;
    }

    // Declared before stream, whose initialiser takes its address; members are initialised in
    // order of declaration.
    datum block{nullptr, 0};
    MzStream stream{&block, 0};
    StartCommand *command = nullptr;
    cmMachine *bare = nullptr;
};

TEST_F(StartCommandTest, TheLayoutOfMachinesAndWindowsIsCheckedAgainstTheNodes) {
    struct Case {
        const char *what;
        std::vector<std::array<int, 3>> nodes;
        // With blocks of two, {0, 0, 1, 1} fits and {0, 1, 1, 1} breaks the first block, while {0,
        // 0, 1} passes because only the last block is short.
        int blocking, factor;
        // Entries are grouped by instance. A node {2, 2, 2} takes 2 instances of 2 tasks, so 4
        // entries: {0, 0, 1, 1} fits, three or five entries give -13, and {0, 1, 0, 1} gives -15
        // because machine 0 returns after 1. Unlimited blocking accepts that last list.
        std::vector<int> machines;
        // One entry per window, task after task. Four devices for two tasks make two windows each:
        // entries 0 and 1 belong to the first task, 2 and 3 to the second, whose protocols must
        // repeat the first's. Three protocols do not divide by two windows per task and give -22.
        std::vector<const char *> devices, protocols, subsystems;
        int expected;
    } cases[] = {
        {"two instances of two tasks", {{2, 2, 2}}, 0, 0, {0, 0, 1, 1}, {}, {}, {}, 0},
        {"a machine comes back", {{2, 2, 2}}, 0, 0, {0, 1, 0, 1}, {}, {}, {}, -15},
        {"one machine for both instances", {{2, 2, 2}}, 0, 0, {0, 0, 0, 0}, {}, {}, {}, -13},
        {"a task short", {{2, 2, 2}}, 0, 0, {0, 0, 1}, {}, {}, {}, -13},
        {"a task too many", {{2, 2, 2}}, 0, 0, {0, 0, 1, 1, 2}, {}, {}, {}, -13},
        {"an instance split over two machines", {{2, 2, 2}}, 0, 0, {0, 1, 1, 2}, {}, {}, {}, -13},
        {"two nodes, one machine each", {{1, 1, 1}, {1, 1, 1}}, 0, 0, {0, 1}, {}, {}, {}, 0},
        {"two nodes on one machine", {{1, 1, 1}, {1, 1, 1}}, 0, 0, {0, 0}, {}, {}, {}, -13},
        {"blocks of two", {{1, 4, 1}}, 2, 2, {0, 0, 1, 1}, {}, {}, {}, 0},
        {"a block broken", {{1, 4, 1}}, 2, 2, {0, 1, 1, 1}, {}, {}, {}, -13},
        {"a last block cut short", {{1, 4, 1}}, 2, 2, {0, 0, 1}, {}, {}, {}, 0},
        {"unlimited blocking", {{1, 4, 1}}, 1, 0, {0, 1, 0, 1}, {}, {}, {}, 0},
        {"one window per task",
         {{2, 2, 1}},
         0,
         0,
         {0, 1},
         {"sw0", "sw0"},
         {"MPI", "MPI"},
         {"US", "US"},
         0},
        {"a task with another protocol",
         {{2, 2, 1}},
         0,
         0,
         {0, 1},
         {"sw0", "sw0"},
         {"MPI", "PVM"},
         {"US", "US"},
         -1},
        {"the pattern is compared exactly",
         {{2, 2, 1}},
         0,
         0,
         {0, 1},
         {"sw0", "sw0"},
         {"mpi", "MPI"},
         {"US", "US"},
         -1},
        {"names and subsystems ignore case",
         {{2, 2, 1}},
         0,
         0,
         {0, 1},
         {"sw0", "sw0"},
         {"mpi", "mpi"},
         {"ip", "ip"},
         0},
        {"an unknown protocol",
         {{2, 2, 1}},
         0,
         0,
         {0, 1},
         {"sw0", "sw0"},
         {"FOO", "FOO"},
         {"US", "US"},
         -24},
        {"an unknown subsystem",
         {{2, 2, 1}},
         0,
         0,
         {0, 1},
         {"sw0", "sw0"},
         {"MPI", "MPI"},
         {"XX", "XX"},
         -26},
        {"an adapter the machine lacks",
         {{2, 2, 1}},
         0,
         0,
         {0, 1},
         {"sw0", "sw9"},
         {"MPI", "MPI"},
         {"US", "US"},
         -21},
        {"two windows per task",
         {{2, 2, 1}},
         0,
         0,
         {0, 1},
         {"sw0", "en0", "sw0", "en0"},
         {"MPI", "VOLI", "MPI", "VOLI"},
         {"US", "IP", "US", "IP"},
         0},
        {"one protocol in both subsystems",
         {{2, 2, 1}},
         0,
         0,
         {0, 1},
         {"sw0", "sw0", "sw0", "sw0"},
         {"MPI", "MPI", "MPI", "MPI"},
         {"US", "IP", "US", "IP"},
         -23},
        {"MPI_VOLI with another protocol",
         {{2, 2, 1}},
         0,
         0,
         {0, 1},
         {"sw0", "sw0", "sw0", "sw0"},
         {"MPI_VOLI", "MPI", "MPI_VOLI", "MPI"},
         {"US", "US", "US", "US"},
         -25},
        {"protocols not a multiple of the windows per task",
         {{2, 2, 1}},
         0,
         0,
         {0, 1},
         {"sw0", "sw0", "sw0", "sw0"},
         {"MPI", "MPI", "MPI"},
         {"US", "US", "US"},
         -22},
    };
    for (const Case &c : cases) {
        // A new step per case, since the node shape differs; the machines need no reset because
        // verifyUsage changes nothing.
        cmStep *s = step_with(c.nodes, c.blocking, c.factor);
        EXPECT_EQ(c.expected, StartCommand::verifyUsage(s, list(c.machines), texts(c.devices),
                                                        texts(c.protocols), texts(c.subsystems)))
            << c.what;
    }
}

TEST_F(StartCommandTest, AMachineIsCheckedForAvailabilityInitiatorsRequirementsAndStarters) {
    cmStep *s = step_with({{1, 1, 1}});
    RunClassRec *r = machines[0]->runclasses.do_find("small");
    ASSERT_NE(nullptr, r);
    struct Case {
        const char *what;
        // A plain function pointer, so the lambdas capture nothing and get the step, machine and
        // class record as arguments. The same function makes the change and, with undo set, takes
        // it back.
        void (*change)(cmStep *, cmMachine *, RunClassRec *, bool undo);
        int expected;
    } cases[] = {
        {"a free machine", [](cmStep *, cmMachine *, RunClassRec *, bool) {}, 0},
        {"off the server path",
         [](cmStep *, cmMachine *m, RunClassRec *, bool undo) {
             if (undo)
                 m->state_flags |= cmMachine::ON_SERVERPATH;
             else
                 m->state_flags &= ~cmMachine::ON_SERVERPATH;
         },
         -10},
        {"every initiator of the class in use",
         [](cmStep *, cmMachine *, RunClassRec *r, bool undo) {
             // In use equal to the class's limit leaves no initiator free.
             r->initiators_in_use.setReal(undo ? 0 : r->initiators);
         },
         -11},
        {"requirements not met",
         [](cmStep *s, cmMachine *, RunClassRec *, bool undo) {
             UiLink<Node> *cur = nullptr;
             s->nodes._list.next(cur)->requirements = undo ? "" : "(Machine == \"elsewhere\")";
         },
         -12},
        {"requirements that cannot be read",
         [](cmStep *s, cmMachine *, RunClassRec *, bool undo) {
             UiLink<Node> *cur = nullptr;
             // Opening and closing parentheses are equal in number but out of order, so counting
             // them would not find the error. An expression that cannot be read is answered like
             // one that is not met.
             s->nodes._list.next(cur)->requirements = undo ? "" : "(Machine == \"m0\")) || (1";
         },
         -12},
        {"every starter busy",
         [](cmStep *, cmMachine *m, RunClassRec *, bool undo) { m->max_starters = undo ? 8 : 0; },
         -10},
    };
    for (const Case &c : cases) {
        c.change(s, machines[0], r, false);
        // A new list for each case, because check_mach appends: one entry after success, none
        // after a refusal.
        std::vector<cmMachine *> accepted;
        EXPECT_EQ(c.expected, command->check_mach(s, machines[0], accepted)) << c.what;
        EXPECT_EQ(c.expected == 0 ? 1u : 0u, accepted.size()) << c.what;
        // Must run before the next case, which expects a machine with only its own condition
        // spoiled.
        c.change(s, machines[0], r, true);
    }
    std::vector<cmMachine *> accepted;
    EXPECT_EQ(-11, command->check_mach(s, bare, accepted));
    EXPECT_TRUE(accepted.empty());
}

TEST_F(StartCommandTest, AStartRaisesTheCountersNodeByNodeAndSendsTheStartOrder) {
    cmStep *s = step_with({{1, 1, 2}, {1, 1, 1}});
    s->node_usage = 3;  // not shared
    const int before = schedd->schedd_queue->pending();
    const int init_avail = small->num_init_avail.getReal();
    // The first node takes one instance of two tasks, both on machines[0]; the second takes one
    // task on machines[1].
    std::vector<cmMachine *> entries = list({0, 0, 1});
    ASSERT_EQ(0, command->start_step(s, entries));
    EXPECT_EQ(Step::PENDING, s->state_code);
    // One start order for the whole step, not one per node or machine.
    EXPECT_EQ(before + 1, schedd->schedd_queue->pending());
    EXPECT_EQ(machines[0], s->_first_machine);
    ASSERT_EQ(2u, s->_node_usages.size());
    EXPECT_EQ(machines[0], s->_node_usages[0][0].machine);
    EXPECT_EQ(machines[1], s->_node_usages[1][0].machine);
    EXPECT_EQ(2, machines[0]->tasks_running.getReal());
    EXPECT_EQ(2, in_use(machines[0]));
    EXPECT_EQ(1, in_use(machines[1]));
    EXPECT_EQ(1, machines[1]->exclusive_use.getReal());
    // Two initiators for the first node and one for the second.
    EXPECT_EQ(init_avail - 3, small->num_init_avail.getReal());
}

TEST_F(StartCommandTest, AStartWhoseLastNodeCannotBePlacedLeavesEverythingAsBefore) {
    // Run once shared and once not shared, so that the undo of the machines' not-shared amount is
    // covered too.
    for (int usage : {0, 3}) {
        cmStep *s = step_with({{1, 1, 1}, {1, 1, 2}, {1, 1, 1}});
        s->node_usage = usage;
        // The mark is there before the start, so the undo has to restore it; simply clearing it
        // would fail the snapshot comparison.
        machines[1]->state_flags |= cmMachine::STEPS_ASSIGNED;  // assigned to another step
        const Snapshot before = snapshot(s);
        const int orders = schedd->schedd_queue->pending();
        // The third node's machine has no run class of the step's class.
        std::vector<cmMachine *> entries = list({0, 1, 1, 9});
        EXPECT_EQ(-11, command->start_step(s, entries)) << usage;
        EXPECT_TRUE(before == snapshot(s)) << usage;
        // The undo may leave a list per node as long as the first one holds no machine.
        EXPECT_TRUE(s->_node_usages.empty() || s->_node_usages[0].empty()) << usage;
        EXPECT_EQ(nullptr, s->_first_machine) << usage;
        EXPECT_EQ(orders, schedd->schedd_queue->pending()) << usage;
        EXPECT_EQ(Step::IDLE, s->state_code) << usage;
        machines[1]->state_flags &= ~cmMachine::STEPS_ASSIGNED;
    }
}

TEST_F(StartCommandTest, APreemptedStepIsResumedOnlyWhenTheSystemPreemptedIt) {
    for (bool by_system : {true, false}) {
        SCOPED_TRACE(by_system ? "system" : "user");
        cmStep *s = step_with({{1, 1, 1}});
        std::vector<cmMachine *> entries = list({2});
        // A real start comes first, because a resume returns to the machines the step already has.
        ASSERT_EQ(0, command->start_step(s, entries));
        move(s, Step::RUNNING);
        s->_preemptor = by_system ? "sched1.99.0" : "";
        move(s, Step::PREEMPTED);
        // Read after the preemption, so the differences checked below come from the resume alone:
        // one initiator, for the step's one task.
        const int preempted = machines[2]->preempted_initiators;
        const int orders = schedd->schedd_queue->pending();
        // No machines are named for a resume; the step's own are used.
        std::vector<cmMachine *> none;
        int rc = command->start_step(s, none);
        if (by_system) {
            EXPECT_EQ(0, rc);
            EXPECT_EQ(Step::RESUME_PENDING, s->state_code);
            EXPECT_EQ(orders + 1, schedd->schedd_queue->pending());
            EXPECT_EQ(preempted - 1, machines[2]->preempted_initiators);
            EXPECT_TRUE(s->_preemptor.empty());
            EXPECT_EQ(0, negotiator->systempreemptedpath.count());
        } else {
            EXPECT_EQ(-5, rc);
            EXPECT_EQ(Step::PREEMPTED, s->state_code);
            EXPECT_EQ(orders, schedd->schedd_queue->pending());
            EXPECT_EQ(preempted, machines[2]->preempted_initiators);
        }
        move(s, Step::COMPLETED);
    }
}

TEST_F(StartCommandTest, AResumeWhoseAdaptersDoNotFitLeavesTheStepPreemptedAndUncounted) {
    cmStep *s = step_with({{1, 1, 1}});
    std::vector<cmMachine *> entries = list({3});
    ASSERT_EQ(0, command->start_step(s, entries));
    move(s, Step::RUNNING);
    s->_preemptor = "sched1.99.0";
    move(s, Step::PREEMPTED);
    // The adapter requirement and the new scheduler come after the start and the preemption, so
    // only the resume meets them.
    AdapterReq *req = new AdapterReq;
    req->name = "sn_all";
    s->adapters.insert_last(req);
    delete negotiator->scheduler;
    negotiator->scheduler = new NoAdapters;
    const Snapshot before = snapshot(s);
    const int orders = schedd->schedd_queue->pending();
    std::vector<cmMachine *> none;
    EXPECT_EQ(-12, command->start_step(s, none));
    EXPECT_TRUE(before == snapshot(s));
    EXPECT_EQ(Step::PREEMPTED, s->state_code);
    // The preemptor must survive the failed resume, as must the entry on the system-preempted
    // path: a successful resume clears both.
    EXPECT_EQ(string("sched1.99.0"), s->_preemptor);
    EXPECT_EQ(1, negotiator->systempreemptedpath.count());
    EXPECT_EQ(orders, schedd->schedd_queue->pending());
    move(s, Step::COMPLETED);
}

}  // namespace
