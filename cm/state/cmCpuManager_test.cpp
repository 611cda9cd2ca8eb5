// The CPU check ("RSet/CPU") and the CPU booking on hand-built machines.
#include <gtest/gtest.h>

#include "cm/testing/AffinityTestMachines.h"

namespace {

class CpuManagerTest : public AffinityTest {};

// Every row gets its own machine and checks the count, the usages, their references and the stored
// reason. In the row where usages wrap, CPUs 2 and 3 are free and make one task, the scan adds 0
// and 1 for a second, and the four wanted tasks then go twice round 0-3.
TEST_F(CpuManagerTest, CheckTable) {
    struct Case {
        const char *what;
        int n;
        bool cc;
        std::vector<int> used_v1;  // CPUs used in V1 (the window is V0..V1)
        // With all four CPUs busy and 1 released last, the scan starts at CPU 2, hence the usages
        // 2 and 3 in that row.
        int last_released;
        std::vector<int> mask;  // empty: no mask
        // Kept apart from mask because an empty mask that is passed differs from none: it allows
        // no CPU and yields 0 without a reason.
        bool use_mask;
        // These go to check_usage as CPUs per task, fewest and most tasks; when is 0 to respect
        // use and 1 to ignore it.
        int when, R, min, wanted;
        // With a mask this can be above 0 while usages is empty, as in the partial shortfall row:
        // 2 tasks fit, 3 are needed.
        int result;
        std::vector<std::string> usages;
        bool reason;  // 826 stored
    } cases[] = {
        {"consumable: used CPUs of a planned space are busy",
         8,
         true,
         {6, 7},
         -1,
         {},
         false,
         0,
         2,
         3,
         4,
         3,
         {"0 1", "2 3", "4 5"},
         false},
        {"consumable: a shortfall without a mask",
         8,
         true,
         {6, 7},
         -1,
         {},
         false,
         0,
         2,
         4,
         4,
         0,
         {},
         true},
        {"consumable: the mask limits the CPUs",
         8,
         true,
         {},
         -1,
         {4, 5, 6, 7},
         true,
         0,
         2,
         1,
         4,
         2,
         {"4 5", "6 7"},
         false},
        {"consumable: a shortfall with a mask is partial and binds nothing",
         8,
         true,
         {},
         -1,
         {4, 5, 6, 7},
         true,
         0,
         2,
         3,
         4,
         2,
         {},
         false},
        {"an empty mask binds nothing, without a reason",
         8,
         true,
         {},
         -1,
         {},
         true,
         0,
         2,
         1,
         4,
         0,
         {},
         false},
        {"not consumable: free CPUs first, then shared, usages wrap",
         4,
         false,
         {0, 1},
         -1,
         {},
         false,
         0,
         2,
         1,
         4,
         4,
         {"0 1", "2 3", "0 1", "2 3"},
         false},
        {"not consumable: sharing starts after the last released CPU",
         4,
         false,
         {0, 1, 2, 3},
         1,
         {},
         false,
         0,
         1,
         1,
         2,
         2,
         {"2", "3"},
         false},
        {"ideal service ignores use",
         8,
         true,
         {0, 1, 2, 3, 4, 5, 6, 7},
         -1,
         {},
         false,
         1,
         2,
         1,
         4,
         4,
         {"0 1", "2 3", "4 5", "6 7"},
         false},
        {"ideal service is bounded by the CPUs",
         8,
         true,
         {},
         -1,
         {},
         false,
         1,
         3,
         1,
         4,
         2,
         {"0-2", "3-5"},
         false},
        {"other service times find nothing", 8, true, {}, -1, {}, false, 2, 2, 1, 4, 0, {}, true},
        {"no CPUs per task: each usage holds every CPU",
         4,
         true,
         {},
         -1,
         {},
         false,
         0,
         0,
         1,
         2,
         2,
         {"0-3", "0-3"},
         false},
        {"more tasks than the machine can hold",
         4,
         true,
         {},
         -1,
         {},
         false,
         0,
         8,
         1,
         1,
         0,
         {},
         true},
    };
    for (const Case &c : cases) {
        spaces(2);
        cmMachine *m = machine(c.n, {}, {}, RSET_CONSUMABLE_CPUS, SMT_DISABLED, c.cc);
        // Use is booked in V1 and not in V0, so the rows with busy CPUs hold only if the check
        // looks at the whole window.
        used_in(m, 1, c.used_v1);
        cpus(m)->last_released_cpu = c.last_released;
        BitArray mask = bits(c.mask, c.n);
        std::vector<CpuUsage *> got;
        EXPECT_EQ(
            cpus(m)->check_usage(c.R, c.min, c.wanted, got, c.use_mask ? &mask : nullptr, c.when),
            c.result)
            << c.what;
        EXPECT_EQ(usage_texts(got), c.usages) << c.what;
        // The single reference is the one check_usage takes for its caller.
        for (CpuUsage *u : got) EXPECT_EQ(u->display_ref(), 1) << c.what;
        EXPECT_EQ(reason_codes(), c.reason ? std::vector<int>{826} : std::vector<int>{}) << c.what;
        if (c.reason) {
            EXPECT_NE(reason_texts().find("RSet/CPU"), std::string::npos) << reason_texts();
        }
        release(got);
    }
}

// Busy CPUs are 0 and 1 and the usage holds 4 and 5, so nothing overlaps at first. Each later step
// then creates exactly one of the three overlaps, which shows that every one of them is enough to
// refuse.
TEST_F(CpuManagerTest, RequirementTest) {
    spaces(2);
    cmMachine *m = machine(8, {}, {}, RSET_CONSUMABLE_CPUS, SMT_DISABLED, true);
    used_in(m, 1, {0, 1});
    cmCpuManager *c = cpus(m);
    CpuUsage *u = new CpuUsage(bits({4, 5}));
    u->get_ref("test");
    EXPECT_TRUE(c->test_schedule_with_requirements(u));
    // CPU 5 is in the usage but not busy, so the requirement meets the usage alone.
    c->usedCpusBArray().requirement().set(5);
    EXPECT_FALSE(c->test_schedule_with_requirements(u)) << "the usage meets the requirement";
    c->initializeRequirementsOnResources();
    // CPU 1 is busy but not in the usage, so the requirement meets the busy set alone.
    c->usedCpusBArray().requirement().set(1);
    EXPECT_FALSE(c->test_schedule_with_requirements(u)) << "the requirement meets the busy CPUs";
    // Emptying the requirement leaves the usage against the busy CPUs as the one possible overlap.
    c->initializeRequirementsOnResources();
    CpuUsage *busy = new CpuUsage(bits({1}));
    busy->get_ref("test");
    EXPECT_FALSE(c->test_schedule_with_requirements(busy)) << "the usage meets the busy CPUs";
    busy->rel_ref("test");
    u->rel_ref("test");
}

TEST_F(CpuManagerTest, BookingGrowsRestoresAndRecordsTheLastReleasedCpu) {
    // Three spaces with the window starting at V1: bookings by window must leave V0 alone, while
    // real bookings must reach all three.
    spaces(3, 1);
    cmMachine *m = machine(4, {}, {}, RSET_CONSUMABLE_CPUS, SMT_DISABLED, true);
    cmCpuManager *c = cpus(m);
    auto slot = [&](int p) { return text(c->usedCpusBArray().slot(virtual_spaces()->slot(p))); };
    // CPU 5 does not exist on the 4-CPU machine, so the sets have to grow to 8 before the bits can
    // be booked.
    CpuUsage *big = new CpuUsage(bits({3, 5}, 8));
    big->get_ref("test");
    c->decreaseRealResources(big);
    EXPECT_EQ(c->usedCpusBArray().real().size(), 8) << "the sets grow to the usage";
    EXPECT_EQ(c->usedCpusBArray().requirement().size(), 8);
    EXPECT_EQ(text(c->usedCpusBArray().real()), "3 5");
    for (int p = 0; p < 3; p++) EXPECT_EQ(slot(p), "3 5") << p;
    CpuUsage *empty = new CpuUsage;
    empty->get_ref("test");
    // Nothing was freed before this, so the value must still be -1 afterwards.
    c->increaseRealResources(empty);
    EXPECT_EQ(c->lastReleasedCpu(), -1) << "an empty usage leaves it";
    c->increaseRealResources(big);
    EXPECT_EQ(c->lastReleasedCpu(), 5);
    EXPECT_EQ(text(c->usedCpusBArray().real()), "");
    for (int p = 0; p < 3; p++) EXPECT_EQ(slot(p), "") << p;

    // Requirements: applied to the window only, or to real and every space.
    c->initializeRequirementsOnResources();
    // The requirement becomes 3 and 5 while real use and the spaces are still empty, so the bits
    // seen below come from applying it.
    c->increaseRequirementsOnResources(big);
    c->decreaseVirtualResourcesByRequirements();
    EXPECT_EQ(slot(0), "");
    EXPECT_EQ(slot(1), "3 5");
    EXPECT_EQ(slot(2), "3 5");
    c->increaseVirtualResourcesByRequirements();
    EXPECT_EQ(slot(2), "");
    // Takes the same usage out of the requirement, which must leave it empty before the next part
    // fills it again.
    c->decreaseRequirementsOnResources(big);
    EXPECT_EQ(text(c->usedCpusBArray().requirement()), "");
    c->increaseRequirementsOnResources(big);
    c->decreaseRealResourcesByRequirements();
    EXPECT_EQ(text(c->usedCpusBArray().real()), "3 5");
    EXPECT_EQ(slot(0), "3 5");
    c->increaseRealResourcesByRequirements();
    EXPECT_EQ(text(c->usedCpusBArray().real()), "");

    // A new space copies the one before it, V0 copies real.
    c->decreaseRealResources(empty);
    // Set directly in the real set, so CPU 2 can reach V0 only through the copy.
    c->usedCpusBArray().real().set(2);
    c->initializeVirtualResources(0);
    EXPECT_EQ(slot(0), "2");
    // V1 now holds CPU 1 and real holds CPU 2, so V2 matches V1 only if it is copied from its
    // predecessor and not from real.
    c->usedCpusBArray().slot(virtual_spaces()->slot(1)).set(1);
    c->initializeVirtualResources(2);
    EXPECT_EQ(slot(2), slot(1));
    c->decreaseRealResources(nullptr);  // books nothing
    empty->rel_ref("test");
    big->rel_ref("test");
}

}  // namespace
