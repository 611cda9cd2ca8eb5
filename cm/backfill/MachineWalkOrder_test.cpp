/*
 * Checks the walk order outside a cycle and within one, on machines a, b and c that each test
 * creates. The expected orders derive from a now() call made before any scope opens, so the tests
 * pin where a freed machine goes rather than how priorities sort. Names are compared for content,
 * the shared pointers for whether a rebuild took place.
 */
#include "cm/backfill/MachineWalkOrder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cm/state/cmMachine.h"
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
    // Both now() calls built an order, but builds() counts only within a scope.
    EXPECT_EQ(MachineWalkOrder::builds(), 0u);
}

TEST_F(MachineWalkOrderTest, ACycleBuildsTheOrderOnceAndAgainOnlyAfterAChange) {
    machine("a", {"batch"}, 1, true, 3);
    cmMachine *b = machine("b", {"batch"}, 1, true, 2);
    machine("c", {"batch"}, 1, true, 1);
    // Built before the scope opens, so it is not part of the counts below.
    const std::vector<std::string> by_priority = names(now());

    MachineWalkOrder::Scope cycle;
    MachineWalkOrder::Scope nested;  // does not replace the cycle's
    // Holding this pointer keeps the first vector alive, so a rebuilt order cannot reuse its
    // address and compare equal.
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
    // No now() follows until d is added, so one build covers both changes.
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
    // The four builds: the first order, b freed, b restored together with d added, and d removed.
    EXPECT_EQ(built, 4u);
    now();
    EXPECT_EQ(MachineWalkOrder::builds(), built) << "nothing changed since";
}

}  // namespace
