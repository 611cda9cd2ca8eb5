#include "cm/scheduler/MachineWalkOrder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/state/cmMachine.h"
#include "coremz/config/Expr.h"
#include "testing/SchedulingFixture.h"

namespace {

class MachineWalkOrderTest : public SchedulingFixture {
  protected:
    static std::vector<std::string> names(const MachineWalkOrder::Order &o) {
        std::vector<std::string> out;
        for (cmMachine *m : *o) out.push_back(m->name().data());
        return out;
    }
    MachineWalkOrder::Order now() { return MachineWalkOrder::now(negotiator); }

    // The order as the server path gives it now, built here by hand.
    std::vector<std::string> path_order() const {
        std::vector<std::string> freed, others;
        BT_Path::List list(0, 5);
        for (void *e = negotiator->serverpath.path.locate_first(list); e != nullptr;
             e = negotiator->serverpath.path.locate_next(list)) {
            cmMachine *m = static_cast<cmMachine *>(e);
            (m->virtuallyPreemptedStepCount != 0 ? freed : others).push_back(m->name().data());
        }
        freed.insert(freed.end(), others.begin(), others.end());
        return freed;
    }

    // Machines whose priority is 0 - LoadAvg, as the default MACHPRIO.
    void machines_by_load(const std::vector<std::pair<const char *, double>> &loads) {
        free_expr(negotiator->machprio_expr);
        negotiator->machprio_expr = scan("MACHPRIO = 0 - (LoadAvg)");
        negotiator->loadavg_increment = 1;
        for (const auto &[name, load] : loads) {
            cmMachine *m = machine(name, {"batch"}, 1, true, static_cast<float>(-load));
            m->set_load_average(load);
        }
    }
    cmMachine *find(const char *name) const {
        // The latest of that name: each case of a table makes its own.
        for (auto m = machines.rbegin(); m != machines.rend(); ++m)
            if ((*m)->name() == name) return *m;
        return nullptr;
    }
    void start_on(const char *name, int tasks) {
        Vector<cmMachine *> ms;
        Vector<int> counts;
        ms.insert(find(name));
        counts.insert(tasks);
        negotiator->adjust_loadavg_machs(&ms, &counts);
    }
};

TEST_F(MachineWalkOrderTest, OutsideACycleEveryWalkSeesTheMachinesAsTheyAreNow) {
    machine("a", {"batch"}, 1, true, 3);
    cmMachine *b = machine("b", {"batch"}, 1, true, 2);
    machine("c", {"batch"}, 1, true, 1);
    const std::vector<std::string> by_priority = names(now());
    ASSERT_EQ(by_priority.size(), 3u);
    // A freed machine leads, even when nothing announced the change.
    b->virtuallyPreemptedStepCount = 1;
    std::vector<std::string> freed_first = {"b"};
    for (const std::string &n : by_priority)
        if (n != "b") freed_first.push_back(n);
    EXPECT_EQ(names(now()), freed_first);
    EXPECT_EQ(MachineWalkOrder::builds(), 0u);
}

TEST_F(MachineWalkOrderTest, ACycleBuildsTheOrderOnceAndAgainOnlyAfterAChange) {
    machine("a", {"batch"}, 1, true, 3);
    cmMachine *b = machine("b", {"batch"}, 1, true, 2);
    machine("c", {"batch"}, 1, true, 1);
    const std::vector<std::string> by_priority = names(now());

    MachineWalkOrder::Scope cycle;
    MachineWalkOrder::Scope nested;  // does not replace the cycle's
    const MachineWalkOrder::Order first = now();
    EXPECT_EQ(now(), first) << "shared by the walks of the cycle";
    EXPECT_EQ(names(first), by_priority);
    EXPECT_EQ(MachineWalkOrder::builds(), 1u);

    // A virtual preemption moves the freed machine to the front.
    b->virtuallyPreemptedStepCount = 1;
    MachineWalkOrder::preemption_moved();
    const MachineWalkOrder::Order freed = now();
    ASSERT_NE(freed, first);
    EXPECT_EQ(names(freed).front(), "b");
    EXPECT_EQ(names(first), by_priority) << "a walk keeps the order it started with";
    b->virtuallyPreemptedStepCount = 0;
    MachineWalkOrder::preemption_moved();

    // A machine added to and removed from the server path.
    cmMachine *d = machine("d", {"batch"}, 1, true, 0);
    std::vector<std::string> with_d = names(now());
    EXPECT_EQ(with_d.size(), 4u);
    EXPECT_NE(std::find(with_d.begin(), with_d.end(), "d"), with_d.end());
    negotiator->serverpath.do_dequeue(d);
    d->state_flags &= ~cmMachine::ON_SERVERPATH;
    EXPECT_EQ(names(now()), by_priority);
    const uint64_t built = MachineWalkOrder::builds();
    EXPECT_EQ(built, 4u);
    now();
    EXPECT_EQ(MachineWalkOrder::builds(), built) << "nothing changed since";
}

// A start moves its machine on the server path; the kept order follows
// without being built again and stays the path's order.
TEST_F(MachineWalkOrderTest, AStartMovesItsMachineWithinTheKeptOrder) {
    struct Move {
        const char *machine;
        int tasks;
    };
    struct Case {
        const char *what;
        std::vector<const char *> freed;  // virtually preempted steps on them
        std::vector<Move> moves;
        const char *leaves = nullptr;  // marked to leave the server path
    };
    const std::vector<Case> cases = {
        {"to the end", {}, {{"a", 9}}},
        {"into the middle", {}, {{"a", 2}}},
        {"not past an equal rank of a later name", {}, {{"b", 2}}},
        {"twice in a row and another", {}, {{"a", 1}, {"a", 1}, {"d", 3}}},
        {"a freed machine within the freed ones", {"b", "d"}, {{"b", 5}}},
        {"a machine after the freed ones", {"b", "d"}, {{"a", 9}, {"c", 1}}},
        {"one that leaves the path", {}, {{"c", 1}}, "c"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        machines_by_load({{"a", 0}, {"b", 1}, {"c", 2}, {"d", 3}, {"e", 4}});
        for (const char *f : c.freed) find(f)->virtuallyPreemptedStepCount = 1;
        if (c.leaves != nullptr) find(c.leaves)->state_flags |= cmMachine::SERVERPATH_MOVE;
        {
            MachineWalkOrder::Scope cycle;
            const MachineWalkOrder::Order before = now();
            const std::vector<std::string> before_names = names(before);
            EXPECT_EQ(before_names, path_order());
            for (const Move &m : c.moves) start_on(m.machine, m.tasks);
            ASSERT_NE(path_order(), before_names) << "the case moves something";
            EXPECT_EQ(names(now()), path_order());
            EXPECT_EQ(MachineWalkOrder::builds(), 1u) << "moved, not built again";
            EXPECT_EQ(names(before), before_names) << "a walk keeps the order it started with";
        }
        for (cmMachine *m : machines) {
            if (m->state_flags & cmMachine::ON_SERVERPATH) negotiator->serverpath.do_dequeue(m);
            m->state_flags &= ~cmMachine::ON_SERVERPATH;
        }
    }
}

// The moved machine is looked for where its priority before the move put
// it; told a priority it did not have, the whole order is searched and the
// order still follows, without being built again. Moves go both ways.
TEST_F(MachineWalkOrderTest, AMoveToldAWrongPriorityStillFollowsThePath) {
    machines_by_load({{"a", 0}, {"b", 1}, {"c", 2}, {"d", 3}});
    MachineWalkOrder::Scope cycle;
    now();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Move {
        bool first;        // the first machine of the order, else the last
        float by;          // added to its priority
        double told;       // the priority before, as the caller says
        const char *ends;  // where it ends: "first" or "last"
    };
    for (const Move &mv : std::vector<Move>{{true, -10, 7.0, "last"},
                                            {true, -10, -2.5, "last"},
                                            {true, -10, nan, "last"},
                                            {false, 100, 50.0, "first"},
                                            {false, 100, nan, "first"}}) {
        SCOPED_TRACE(mv.told);
        const std::vector<std::string> was = names(now());
        cmMachine *m = find((mv.first ? was.front() : was.back()).c_str());
        const uint64_t before = negotiator->serverpath.tree.changes();
        ASSERT_TRUE(negotiator->serverpath.do_dequeue(m));
        m->machprio += mv.by;
        ASSERT_TRUE(negotiator->serverpath.do_enqueue(m, m));
        MachineWalkOrder::machine_moved(negotiator, m, before, mv.told);
        const std::vector<std::string> moved = names(now());
        EXPECT_EQ(moved, path_order());
        EXPECT_EQ(std::string(mv.ends) == "first" ? moved.front() : moved.back(), m->name().data());
    }
    EXPECT_EQ(MachineWalkOrder::builds(), 1u);
}

// A change the kept order did not follow (here a machine added behind its
// back) is not patched over: the next walk builds the order again.
TEST_F(MachineWalkOrderTest, AMoveAfterAnUnfollowedChangeLeavesTheOrderToBeBuilt) {
    machines_by_load({{"a", 0}, {"b", 1}, {"c", 2}});
    MachineWalkOrder::Scope cycle;
    now();
    machines_by_load({{"d", 1.5}});
    start_on("a", 2);
    EXPECT_EQ(names(now()), path_order());
    EXPECT_EQ(MachineWalkOrder::builds(), 2u);
}

}  // namespace
