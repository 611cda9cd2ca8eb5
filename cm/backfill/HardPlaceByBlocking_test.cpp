// The placements by packing and by blocking on hand-built machines with
// chosen free task slots: which machine gets how many tasks, what happens to
// the machines that get none, the cluster-wide task limit, remainder blocks,
// repeated sweeps and the verdict when tasks are left over.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cm/testing/PlacementMethodsFixture.h"
#include "coremz/model/AdapterReq.h"
#include "coremz/model/MzAdapter.h"
#include "coremz/runtime/debug.h"
#include "testing/LogCapture.h"

namespace {

using Strings = std::vector<std::string>;

class PackingTest : public PlacementMethodsFixture {};

// Slots are drained from the largest machine down. With 4, 8 and 2 slots and 10 tasks, m1 takes 8,
// m0 takes min(4, 2) = 2, and nothing is left for m2.
TEST_F(PackingTest, MostFreeSlotsFirstWithinTheTaskLimits) {
    struct Case {
        const char *what;
        std::vector<int> slots;  // free task slots of m0, m1, m2
        int tasks;
        // The value 1 << 20 is far above the task counts used here, so it leaves the limit without
        // effect; a case that tests the limit sets it below its task count.
        int cluster_limit;  // max_cluster_tasks_virtual
        // 0 when all tasks were placed, 1 when some are left over although machines were reusable.
        int result;
        Strings placed;
        int task_count;
    } cases[] = {
        {"10 tasks on 4, 8, 2: 8 then 2; the machine with 2 gets nothing",
         {4, 8, 2},
         10,
         1 << 20,
         0,
         {"m1:8", "m0:2"},
         10},
        {"equal counts keep machine order", {3, 3, 3}, 7, 1 << 20, 0, {"m0:3", "m1:3", "m2:1"}, 7},
        {"the cluster limit of 6 stops at 6 of 10", {4, 8, 2}, 10, 6, 1, {"m1:6"}, 6},
        {"not enough slots anywhere", {1, 2, 1}, 10, 1 << 20, 1, {"m1:2", "m0:1", "m2:1"}, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The reasons are kept in static state, so text left by an earlier run would otherwise
        // satisfy or spoil the check on the reason below.
        SchedulingReasons::clear();
        for (int i = 0; i < 3; i++) set_slots(m(i), c.slots[static_cast<size_t>(i)]);
        cmStep *s = tasks_step(c.tasks, 1);
        s->max_cluster_tasks_virtual = c.cluster_limit;
        usable(s, {m(0), m(1), m(2)});
        Accumulator *acc = accumulator(s);
        EXPECT_EQ(run(PACKING, s, acc, 0), c.result);
        EXPECT_EQ(runlist(acc, 0), c.placed);
        EXPECT_EQ(acc->task_count, c.task_count);
        // The accumulator's worker count runs down as tasks are placed: 10 tasks with 6 placed
        // under the cluster limit leave 4.
        EXPECT_EQ(acc->worker, c.tasks - c.task_count);
        EXPECT_EQ(acc->master, 0);
        // Being reusable does not depend on receiving tasks: in the first case m2 gets none and
        // still counts among the three.
        EXPECT_EQ(acc->reusable[0]->ones(), 3) << "every machine that had slots is reusable";
        EXPECT_EQ(SchedulingReasons::has("Not enough resources to run all tasks.\n"),
                  c.result != 0);
        // next() moves this cursor, so both calls in the loop must be given the same variable;
        // null starts at the head of the list.
        UiLink<Machine_Allocation> *cur = nullptr;
        for (Machine_Allocation *a = acc->runlist[0].next(cur); a != nullptr;
             a = acc->runlist[0].next(cur))
            EXPECT_EQ(a->display_ref(), 1) << "the list holds the only reference";
    }
}

// With no reusable machine at all the result is -1, which differs from the 1 of a placement that
// merely ran out of slots.
TEST_F(PackingTest, AStepNoMachineCanServeIsNotTriedOnAnotherFabric) {
    cmStep *s = tasks_step(4, 1);
    usable(s, {m(0)});
    m(0)->state_flags |= cmMachine::SERVERPATH_MOVE;  // refused by the eligibility check
    Accumulator *acc = accumulator(s);
    // The capture must exist before run(), since the lines checked below are logged during that
    // call.
    LogCapture log(D_NEGOTIATE);
    EXPECT_EQ(run(PACKING, s, acc, 0), -1);
    EXPECT_TRUE(acc->unusable->test(m(0)->machine_index));
    EXPECT_EQ(acc->reusable[0]->ones(), 0);
    EXPECT_TRUE(acc->runlist[0].count() == 0);
    EXPECT_TRUE(
        log.contains("by_packing: Node 0 has NO reusable machines, requires 1 as minimal.\n"));
    EXPECT_TRUE(log.contains("\tNo need to try next fabric.\n"));
    // The expectations above do not leave the test when they fail, so this reset is reached either
    // way.
    m(0)->state_flags &= ~cmMachine::SERVERPATH_MOVE;
}

// m1 has the most slots and would come first if it were surveyed. The expected m0:4 rests on the
// slots the fixture gives m0, as none are set here.
TEST_F(PackingTest, MachinesOutsideTheVectorMapAreNotSurveyed) {
    set_slots(m(1), 8);
    cmStep *s = tasks_step(6, 1);
    usable(s, {m(0), m(2)});
    Accumulator *acc = accumulator(s);
    EXPECT_EQ(run(PACKING, s, acc, 0), 0);
    EXPECT_EQ(runlist(acc, 0), (Strings{"m0:4", "m2:2"}));
    EXPECT_FALSE(acc->reusable[0]->test(m(1)->machine_index));
}

// A last argument of 1 to run() selects the reservation path. There m0 offers the 2 slots of its
// map entry, m1 and m2 offer none, and so 2 of 5 tasks are placed and the result is 1.
TEST_F(PackingTest, ForAReservationTheTaskSlotMapGivesTheSlots) {
    cmStep *s = tasks_step(5, 1);
    usable(s, {m(0), m(1), m(2)});
    s->_node_map[m(0)->machine_index] = 2;
    s->_node_map[m(1)->machine_index] = -3;  // counts as none
    // m2 has no entry: one of 0 slots is made
    Accumulator *acc = accumulator(s);
    EXPECT_EQ(run(PACKING, s, acc, 1), 1);
    EXPECT_EQ(runlist(acc, 0), (Strings{"m0:2"}));
    // This has to come before the lookup below: operator[] would itself create a missing entry
    // with 0 and hide that the placement had made none.
    ASSERT_EQ(s->_node_map.count(m(2)->machine_index), 1u);
    EXPECT_EQ(s->_node_map[m(2)->machine_index], 0);
}

class BlockingTest : public PlacementMethodsFixture {};

// Each sweep gives a machine at most one block. For 12 tasks by 2 on 4, 6 and 2 slots, the first
// sweep places 2, 2, 2, the second 2 on m0 and m1, and the third 2 on m1, which makes 4, 6, 2.
TEST_F(BlockingTest, BlocksAreDealtOnePerMachineAndSweep) {
    struct Case {
        const char *what;
        std::vector<int> slots;  // free task slots of m0, m1, m2 (0: not usable)
        int tasks;
        int factor;
        int cluster_limit;
        // Allows the remainder to be placed without a whole block: 6 tasks by 4 leave a remainder
        // of 2, which fits on m0 with 3 slots, while the other 4 tasks stay unplaced and the
        // result is 1.
        bool scale_across;
        int result;
        Strings placed;
        // The text {step} stands for the step's id, which is not known until the step is made
        // inside the loop.
        const char *logged;  // a line the placement logs, or null
    } cases[] = {
        {"10 by 4 on three machines of 8: 4, 4 and the remainder 2",
         {8, 8, 8},
         10,
         4,
         1 << 20,
         false,
         0,
         {"m0:4", "m1:4", "m2:2"},
         "schedule_by_blocking : Assigning remainder block of 2 tasks to machine m2, index = 2\n"},
        {"8 by 4 on one machine of 8: two sweeps",
         {8, 0, 0},
         8,
         4,
         1 << 20,
         false,
         0,
         {"m0:8"},
         "schedule_by_blocking: Subsequent block assignment of 4 more tasks of Step "
         "{step} to machine m0\n"},
        {"12 by 2 over three sweeps",
         {4, 6, 2},
         12,
         2,
         1 << 20,
         false,
         0,
         {"m0:4", "m1:6", "m2:2"},
         nullptr},
        {"no machine has room for a block of 4",
         {3, 3, 3},
         8,
         4,
         1 << 20,
         false,
         1,
         {},
         "schedule_by_blocking: Step {step} can start 0 tasks, needed 8\n"},
        {"scale-across: one remainder block when no whole block fits",
         {3, 3, 3},
         6,
         4,
         1 << 20,
         true,
         1,
         {"m0:2"},
         "SA: schedule_by_blocking : could not find any block, try remainder for SA job.\n"},
        {"the cluster limit stops after two blocks",
         {8, 8, 8},
         10,
         4,
         8,
         false,
         1,
         {"m0:4", "m1:4"},
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A 0 in the table becomes 1 slot here; what keeps such a machine out is that it is left
        // off the usable list below.
        for (int i = 0; i < 3; i++) set_slots(m(i), std::max(1, c.slots[static_cast<size_t>(i)]));
        cmStep *s = tasks_step(c.tasks, 2, c.factor);
        if (c.scale_across) s->editStepVars().sv_flags |= StepVars::SV_SCALE_ACROSS;
        s->max_cluster_tasks_virtual = c.cluster_limit;
        std::vector<cmMachine *> on;
        for (int i = 0; i < 3; i++)
            if (c.slots[static_cast<size_t>(i)] > 0) on.push_back(m(i));
        usable(s, on);
        Accumulator *acc = accumulator(s);
        LogCapture log(D_NEGOTIATE);
        EXPECT_EQ(run(BLOCKING, s, acc, 0), c.result);
        EXPECT_EQ(runlist(acc, 0), c.placed);
        int placed = 0;
        // The expected total comes from the placed list itself: "m0:4" and "m1:4" give 8, and an
        // empty list gives 0.
        for (const std::string &p : c.placed) placed += std::stoi(p.substr(p.find(':') + 1));
        EXPECT_EQ(acc->task_count, placed);
        EXPECT_EQ(acc->worker, c.tasks - placed);
        if (c.logged != nullptr) {
            std::string line = c.logged;
            const std::string id = s->id().data();
            if (size_t at = line.find("{step}"); at != std::string::npos) line.replace(at, 6, id);
            EXPECT_TRUE(log.contains(line)) << line;
        }
    }
}

// A factor of 0 cannot divide the tasks into blocks, so the result is -1 with an empty run list,
// even though m0 is usable.
TEST_F(BlockingTest, ABadBlockingFactorPlacesNothing) {
    cmStep *s = tasks_step(4, 2, 0);
    usable(s, {m(0)});
    Accumulator *acc = accumulator(s);
    EXPECT_EQ(run(BLOCKING, s, acc, 0), -1);
    EXPECT_EQ(acc->runlist[0].count(), 0);
}

// Both machines must end up marked unusable, so the survey has to go on after the first refusal.
TEST_F(BlockingTest, AStepWithoutReusableMachinesStopsTheFabricAttempts) {
    cmStep *s = tasks_step(4, 2, 2);
    usable(s, {m(0), m(1)});
    m(0)->state_flags |= cmMachine::SERVERPATH_MOVE;
    m(1)->state_flags |= cmMachine::SERVERPATH_MOVE;
    Accumulator *acc = accumulator(s);
    EXPECT_EQ(run(BLOCKING, s, acc, 0), -1);
    EXPECT_TRUE(acc->unusable->test(m(0)->machine_index));
    EXPECT_TRUE(acc->unusable->test(m(1)->machine_index));
    m(0)->state_flags &= ~cmMachine::SERVERPATH_MOVE;
    m(1)->state_flags &= ~cmMachine::SERVERPATH_MOVE;
}

}  // namespace

// ------------------------------------------------------ through the driver

namespace {

// Machines serve the step's adapters only on one fabric, and some are
// refused by their start-class rules.
class FabricHard : public Hard {
  public:
    // Calls with a nonzero when are answered with 1000 and not recorded, so fabrics_seen lists
    // just the calls with when 0, in order. The answer 1000 exceeds the task counts used here, so
    // adapters never limit a placement; 0 means the current fabric cannot serve the machine. A
    // good_fabric of 0 accepts any fabric.
    int check_adapter_usage(cmStep *, Node *, Machine_Allocation *, int when, int) override {
        const uint64_t f = MzSwitchAdapter::_use_fabric_global;
        if (when != 0) return 1000;
        fabrics_seen.push_back(f);
        return good_fabric == 0 || good_fabric == f ? 1000 : 0;
    }
    // Counts the call before answering, so refused machines are counted too.
    int checkStartClass(cmStep *, cmMachine *m, int) override {
        start_checks[std::string(m->name().data())]++;
        return refuse_all ? -1 : 0;
    }
    uint64_t good_fabric = 0;
    bool refuse_all = false;
    std::vector<uint64_t> fabrics_seen;
    std::map<std::string, int> start_checks;
};

class DriverTest : public PlacementMethodsFixture {
  public:
    // Keeps the derived type of the scheduler handed to the fixture, so that tests can set its
    // answers and read what it recorded.
    Hard *makeScheduler() override { return fabric_hard = new FabricHard; }
    void SetUp() override {
        PlacementMethodsFixture::SetUp();
        open_limits();
    }
    // A user-space requirement of network sn0 on a cluster of two networks.
    void needs_switch(cmStep *s) {
        // A test may call this for more than one step; the count check keeps a machine from
        // getting a second adapter.
        for (int i = 0; i < 3; i++)
            if (m(i)->adapter_list.count() == 0)
                m(i)->adapter_list.insert_last(new MzSwitchAdapter("sn0", "sn_all", 8));
        AdapterReq *r = new AdapterReq;
        r->name = "sn0";
        r->subsystem = AdapterReq::US;
        s->adapters.insert_last(r);
        Vector<unsigned long> ids(0, 5);
        ids.insert(11);
        ids.insert(22);
        cluster.set_networkid_list(ids);
    }
    // Runs the whole driver and checks its outcome both ways: a returned accumulator must describe
    // a valid placement, and a null one must leave the machines as the snapshot found them. The
    // snapshot is therefore taken before scheduling. The caller owns the result.
    std::unique_ptr<Accumulator> place(cmStep *s) {
        PlacementChecker::Snapshot before(all_machines());
        std::unique_ptr<Accumulator> acc(hard->do_schedule_step(s, 0));
        if (acc) {
            std::vector<std::string> p = PlacementChecker::problems(s, acc.get());
            EXPECT_TRUE(p.empty()) << PlacementChecker::text(p);
        } else {
            std::vector<std::string> c = before.changes();
            EXPECT_TRUE(c.empty()) << PlacementChecker::text(c);
        }
        return acc;
    }
    FabricHard *fabric_hard = nullptr;
};

TEST_F(DriverTest, EachShapeReachesItsMethod) {
    set_slots(m(0), 4);
    set_slots(m(1), 8);
    set_slots(m(2), 2);
    cmStep *packed = tasks_step(10, 1);
    usable(packed, {m(0), m(1), m(2)});
    std::unique_ptr<Accumulator> acc = place(packed);
    ASSERT_NE(acc, nullptr);
    EXPECT_EQ(runlist(acc.get(), 0), (Strings{"m1:8", "m0:2"}));

    // All three machines need room for a block of 4, which the 2 slots given to m2 for the packed
    // step would not allow.
    for (int i = 0; i < 3; i++) set_slots(m(i), 8);
    cmStep *blocked = tasks_step(10, 2, 4);
    usable(blocked, {m(0), m(1), m(2)});
    acc = place(blocked);
    ASSERT_NE(acc, nullptr);
    EXPECT_EQ(runlist(acc.get(), 0), (Strings{"m0:4", "m1:4", "m2:2"}));

    // Groups are served by size, not by position: the 4 at index 1 gets m0, the 2 at index 0 gets
    // m1 and the 1 at index 2 gets m2.
    cmStep *geometry = geometry_step({2, 4, 1});
    usable(geometry, {m(0), m(1), m(2)});
    acc = place(geometry);
    ASSERT_NE(acc, nullptr);
    EXPECT_EQ(names(acc.get(), 1), (Strings{"m0"})) << "row 0 is the group of 4";
    EXPECT_EQ(names(acc.get(), 0), (Strings{"m1"}));
    EXPECT_EQ(names(acc.get(), 2), (Strings{"m2"}));
}

TEST_F(DriverTest, AFabricWithoutFreeAdaptersLeadsToTheNextOneButNoReusableMachineEndsIt) {
    for (int i = 0; i < 3; i++) set_slots(m(i), 8);
    cmStep *s = tasks_step(10, 2, 4);
    usable(s, {m(0), m(1), m(2)});
    needs_switch(s);
    fabric_hard->good_fabric = 11;
    hard->placement_counter = 0;  // 1 % 2: fabric 22 first
    std::unique_ptr<Accumulator> acc = place(s);
    ASSERT_NE(acc, nullptr);
    EXPECT_EQ(acc->fabric, 11u);
    EXPECT_EQ(runlist(acc.get(), 0), (Strings{"m0:4", "m1:4", "m2:2"}));
    // Fabric 22 is asked about on all three machines and yields 0 each time, so the driver goes on
    // to 11, where the placement succeeds.
    EXPECT_EQ(fabric_hard->fabrics_seen, (std::vector<uint64_t>{22, 22, 22, 11, 11, 11}));
    EXPECT_EQ(fabric_hard->start_checks["m0"], 1) << "a reusable machine is not checked again";

    // Every machine refused: no reusable machine, so one attempt only.
    fabric_hard->fabrics_seen.clear();
    // The records add up over placements, so they are emptied before the second step; otherwise
    // the count for m0 would include the check made for the first.
    fabric_hard->start_checks.clear();
    fabric_hard->refuse_all = true;
    cmStep *t = tasks_step(10, 1);
    usable(t, {m(0), m(1), m(2)});
    needs_switch(t);
    EXPECT_EQ(place(t), nullptr);
    EXPECT_EQ(fabric_hard->start_checks["m0"], 1);
    EXPECT_EQ(fabric_hard->start_checks["m1"], 1);
    // A machine refused by its start class is dropped before its adapters are looked at, so no
    // fabric is recorded.
    EXPECT_TRUE(fabric_hard->fabrics_seen.empty());
}

}  // namespace
