// A machine allocation taken again as a new one (recycle) and the
// placement's spare allocations handed out by new_allocation.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "cm/backfill/HardPlacementSteps.h"
#include "cm/scheduler/Machine_Allocation.h"
#include "coremz/model/MzAdapter.h"

namespace {

cmMachine *fake_machine(int n) {
    return reinterpret_cast<cmMachine *>(static_cast<uintptr_t>(n * 64));
}

// Only a record that carries nothing beyond a new one's values and that
// nobody else holds stands for a new one; when it does, every value is a
// new record's.
TEST(MachineAllocationReuseTest, RecyclesOnlyARecordNobodyElseHoldsWithNothingOfItsOwn) {
    MzAdapter adapter("en0", "ethernet");
    std::vector<MzAdapter *> many;
    struct Case {
        const char *what;
        std::function<void(Machine_Allocation &)> set;
        bool recycled;
    } cases[] = {
        {"counts and slots only",
         [](Machine_Allocation &a) {
             a.free_slots = 7;
             a.num_tasks = 3;
             a.pref_level = -2;
             a.rset_instances = 4;
         },
         true},
        {"another holder", [](Machine_Allocation &a) { a.get_ref("other"); }, false},
        {"a CPU usage",
         [](Machine_Allocation &a) {
             std::vector<CpuUsage *> cpus{new CpuUsage};
             cpus[0]->get_ref("test");
             std::vector<MzAdapterUsage *> none;
             const int inst = 1, level = 0;
             a.addUsages(cpus.begin(), cpus.end(), none.begin(), none.end(), inst, level);
             cpus[0]->rel_ref("test");
         },
         false},
        {"an adapter allocation", [&](Machine_Allocation &a) { a.getAdapterAllocation(adapter); },
         false},
        {"adapter allocations cleared, the table grown",
         [&](Machine_Allocation &a) {
             for (int i = 0; i < 64; i++) {
                 many.push_back(new MzAdapter("en", "ethernet"));
                 a.getAdapterAllocation(*many.back());
             }
             a.clearAdpAllocations();
         },
         false},
        {"adapter allocations cleared, the table as new",
         [&](Machine_Allocation &a) {
             a.getAdapterAllocation(adapter);
             a.clearAdpAllocations();
         },
         true},
    };
    for (Case &c : cases) {
        auto *a = new Machine_Allocation;
        a->machine = fake_machine(1);
        a->get_ref("test");
        c.set(*a);
        EXPECT_EQ(a->recycle(), c.recycled) << c.what;
        if (c.recycled) {
            Machine_Allocation fresh;
            EXPECT_EQ(a->machine, nullptr) << c.what;
            EXPECT_EQ(a->free_slots, fresh.free_slots) << c.what;
            EXPECT_EQ(a->num_tasks, fresh.num_tasks) << c.what;
            EXPECT_EQ(a->pref_level, fresh.pref_level) << c.what;
            EXPECT_EQ(a->rset_instances, fresh.rset_instances) << c.what;
            EXPECT_EQ(a->adp_allocations.bucket_count(), fresh.adp_allocations.bucket_count());
            EXPECT_EQ(a->display_ref(), 1) << c.what << ": the caller's reference stays";
        }
        while (a->display_ref() > 1) a->rel_ref("other");
        a->clearAdpAllocations();
        a->rel_ref("test");
    }
    for (MzAdapter *x : many) delete x;
}

// new_allocation hands out what drop_allocation kept, as a new record of
// the machine asked for; what another holder still has, or what carries
// usages, is released and never handed out again.
TEST(MachineAllocationReuseTest, DroppedAllocationsComeBackAsNewOnesOfTheMachineAsked) {
    using placement::drop_allocation;
    using placement::new_allocation;
    Machine_Allocation *a = new_allocation(fake_machine(1), "test");
    a->free_slots = 5;
    a->num_tasks = 9;
    drop_allocation(a, "test");
    Machine_Allocation *b = new_allocation(fake_machine(2), "test");
    EXPECT_EQ(b, a) << "the kept one comes back";
    EXPECT_EQ(b->machine, fake_machine(2));
    EXPECT_EQ(b->free_slots, 0);
    EXPECT_EQ(b->num_tasks, 1);
    EXPECT_EQ(b->display_ref(), 1);

    // Still held elsewhere: only the caller's reference goes.
    b->get_ref("list");
    drop_allocation(b, "test");
    EXPECT_EQ(b->display_ref(), 1);
    Machine_Allocation *c = new_allocation(fake_machine(3), "test");
    EXPECT_NE(c, b);
    EXPECT_EQ(c->machine, fake_machine(3));
    b->rel_ref("list");

    // With a usage it is released, not kept.
    std::vector<CpuUsage *> cpus{new CpuUsage};
    cpus[0]->get_ref("test");
    std::vector<MzAdapterUsage *> none;
    const int inst = 1, level = 0;
    c->addUsages(cpus.begin(), cpus.end(), none.begin(), none.end(), inst, level);
    cpus[0]->rel_ref("test");
    drop_allocation(c, "test");
    Machine_Allocation *d = new_allocation(fake_machine(4), "test");
    EXPECT_TRUE(d->cpu_usages.empty());
    EXPECT_EQ(d->machine, fake_machine(4));
    drop_allocation(d, "test");
    drop_allocation(nullptr, "test");
}

}  // namespace
