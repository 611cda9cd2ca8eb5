// The processor-core affinity check on hand-built machines: kinds core and
// cpu, CPUs per core, SMT on, off and unsupported, parallel threads, the
// fallback to plain CPUs and the bounded search.
#include <gtest/gtest.h>

#include "cm/testing/AffinityTestMachines.h"
#include "testing/LogCapture.h"

namespace {

// The machines, the request checks and the reason store come from AffinityTest; this layer adds
// only a builder for requests and keeps no state of its own.
class PCoreManagerTest : public AffinityTest {
  protected:
    // The defaulted arguments leave a field at 0, so a test names just what it varies. They are
    // positional: core_request(CORE, 2, 0, 0, 5) asks for two cores and 5 parallel threads, with
    // no CPUs per core and no fallback.
    static PCoreReq core_request(int kind, int count, int cpc = 0, int fallback = 0,
                                 int threads = 0) {
        PCoreReq r;
        r.kind = kind;
        r.count = count;
        r.cpus_per_core = cpc;
        r.fallback = fallback;
        r.parallel_threads = threads;
        return r;
    }
};

// Runs check_usage once per row on a machine built for that row, then compares the task count, the
// CPUs of each usage and the stored reason.
TEST_F(PCoreManagerTest, CheckTable) {
    struct Case {
        const char *what;
        // n CPUs are cut into cores of core_width: 8 and 2 give the cores 0-1, 2-3, 4-5 and 6-7.
        int n, core_width, smt;
        // ConsumableCpus: when true, tasks get separate cores; when false, a core may be handed
        // out again, so four tasks all get CPUs 0 and 1.
        bool cc;
        PCoreReq req;
        // The two are equal in each row, so a row is met in full or fails with 0.
        int min, wanted;
        int result;
        // One text per task, in the order appended. With 16 CPUs in cores of 4, a task of 3 CPUs
        // at 2 per core needs two cores: it takes 0 and 1 of the first and 4 of the second. The
        // next task starts at core 8-11 and gets 8, 9 and 12, not the CPUs left over in the first
        // two cores.
        std::vector<std::string> usages;
        int reason;  // 0: none stored
        const char *reason_part;
    } cases[] = {
        {"kind core: one whole core per task",
         8,
         2,
         SMT_ENABLED,
         true,
         core_request(PCoreReq::CORE, 1),
         4,
         4,
         4,
         {"0 1", "2 3", "4 5", "6 7"},
         0,
         nullptr},
        {"without ConsumableCpus the first core serves every task",
         8,
         2,
         SMT_ENABLED,
         false,
         core_request(PCoreReq::CORE, 1),
         4,
         4,
         4,
         {"0 1", "0 1", "0 1", "0 1"},
         0,
         nullptr},
        {"kind cpu, 3 CPUs over two cores of 2 per core",
         16,
         4,
         SMT_ENABLED,
         true,
         core_request(PCoreReq::CPU, 3, 2),
         2,
         2,
         2,
         {"0 1 4", "8 9 12"},
         0,
         nullptr},
        {"kind cpu with SMT off works as kind core",
         8,
         2,
         SMT_DISABLED,
         true,
         core_request(PCoreReq::CPU, 1),
         2,
         2,
         2,
         {"0 1", "2 3"},
         0,
         nullptr},
        {"more cores than the machine has",
         8,
         2,
         SMT_ENABLED,
         true,
         core_request(PCoreReq::CORE, 5),
         1,
         1,
         0,
         {},
         807,
         "not enough processor cores available on this machine"},
        {"SMT not supported without the fallback",
         8,
         2,
         SMT_NOT_SUPPORT,
         true,
         core_request(PCoreReq::CORE, 1),
         1,
         1,
         0,
         {},
         807,
         "SMT is not support on this machine"},
        {"CPUs per core with SMT off",
         8,
         2,
         SMT_DISABLED,
         true,
         core_request(PCoreReq::CPU, 2, 1),
         1,
         1,
         0,
         {},
         807,
         "SMT is not enabled on this machine"},
        {"more than 2 CPUs per core",
         8,
         4,
         SMT_ENABLED,
         true,
         core_request(PCoreReq::CPU, 3, 3),
         1,
         1,
         0,
         {},
         807,
         "The number of cpus per core requested cannot be met"},
        {"more than 2 CPUs per core with the fallback goes on",
         8,
         4,
         SMT_ENABLED,
         true,
         core_request(PCoreReq::CPU, 3, 3, 1),
         1,
         1,
         1,
         {"0-2"},
         0,
         nullptr},
        {"parallel threads beyond two per CPU with SMT on",
         8,
         2,
         SMT_ENABLED,
         true,
         core_request(PCoreReq::CORE, 2, 0, 0, 5),
         1,
         1,
         0,
         {},
         802,
         "Parallel Threads"},
        {"parallel threads are not limited without SMT support",
         8,
         2,
         SMT_NOT_SUPPORT,
         true,
         core_request(PCoreReq::CORE, 2, 0, 1, 5),
         1,
         1,
         1,
         {"0-3"},
         0,
         nullptr},
        {"the fallback binds plain CPUs when the cores do not serve",
         8,
         2,
         SMT_ENABLED,
         true,
         core_request(PCoreReq::CORE, 5, 0, 1),
         1,
         1,
         1,
         {"0-4"},
         0,
         nullptr},
    };
    for (Case &c : cases) {
        cmMachine *m =
            machine(c.n, {}, even_groups(c.n, c.core_width), RSET_MCM_AFFINITY, c.smt, c.cc);
        std::vector<CpuUsage *> got;
        int pref = 0;
        // The null mask sets no limit on the CPUs, and 0 for when makes the check look at present
        // use.
        EXPECT_EQ(cores(m)->check_usage(c.req, c.min, c.wanted, got, nullptr, 0, pref), c.result)
            << c.what << " " << reason_texts();
        EXPECT_EQ(usage_texts(got), c.usages) << c.what;
        // The whole list is compared, so a second reason, or one left by an earlier row, fails the
        // row too.
        EXPECT_EQ(reason_codes(), c.reason ? std::vector<int>{c.reason} : std::vector<int>{})
            << c.what;
        if (c.reason_part != nullptr) {
            EXPECT_NE(reason_texts().find(c.reason_part), std::string::npos) << reason_texts();
        }
        // The usages belong to the caller, so each row gives its own back.
        release(got);
    }
}

TEST_F(PCoreManagerTest, AccumulatorsAndTheMaskOfCpusPerCore) {
    cmMachine *m = machine(8, {}, even_groups(8, 2), RSET_MCM_AFFINITY, SMT_ENABLED, true);
    std::vector<CpuUsage *> got;
    int pref = 0;
    EXPECT_EQ(cores(m)->check_usage(core_request(PCoreReq::CORE, 1), 3, 3, got, nullptr, 0, pref),
              3);
    std::vector<int> acc;
    for (MzPCore *c : cores(m)->cores()) acc.push_back(c->tasksRunningAcc());
    // The check leaves its bookings in the cores' accumulators: three tasks of one core each mark
    // the first three cores and leave the fourth at 0.
    EXPECT_EQ(acc, (std::vector<int>{1, 1, 1, 0}));
    release(got);
    // CPUs 1 and 2 lie in different cores, so cores 0 and 1 each keep one free CPU, 0 and 3.
    used_in(m, 0, {1, 2});
    // One CPU per core: the free one of cores 0 and 1, and the first of the two untouched cores, 4
    // and 6.
    EXPECT_EQ(text(cores(m)->getCpusPerPCoreMask(1, 0)), "0 3 4 6");
    // Cores 0 and 1 have one free CPU each, too few for 2 per core, so they drop out whole.
    EXPECT_EQ(text(cores(m)->getCpusPerPCoreMask(2, 0)), "4-7");
    EXPECT_EQ(text(cores(m)->getCpusPerPCoreMask(2, 1)), "0-7") << "ideal ignores use";
    EXPECT_EQ(text(cores(m)->getCpusPerPCoreMask(0, 0)), "");
    // An empty mask is refused with a reason.
    BitArray none(8);
    EXPECT_EQ(cores(m)->check_usage(core_request(PCoreReq::CORE, 1), 1, 1, got, &none, 0, pref), 0);
    EXPECT_EQ(reason_codes(), std::vector<int>{826});
}

TEST_F(PCoreManagerTest, TheSearchOverCombinationsIsBounded) {
    // 20 cores of 2 CPUs; the mask leaves one CPU of each core, so no
    // group of 5 whole cores ever serves a task: C(20, 5) = 15504
    // combinations, of which 10002 are tried.
    cmMachine *m = machine(40, {}, even_groups(40, 2), RSET_MCM_AFFINITY, SMT_ENABLED, true);
    // Every even CPU is set, so each core has exactly one usable CPU and no core is whole.
    BitArray even(40);
    for (int i = 0; i < 40; i += 2) even.set(i);
    LogCapture log(D_FULLDEBUG);
    std::vector<CpuUsage *> got;
    // Starts at -1 so that the 0 expected below must have been written by the check.
    int pref = -1;
    EXPECT_EQ(cores(m)->check_usage(core_request(PCoreReq::CORE, 5), 1, 1, got, &even, 0, pref), 0);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(pref, 0);
    EXPECT_TRUE(log.contains(
        "AFNT:#cmPCoreManager# The maximium iterations over processor core combinations "
        "reached. Could not find enough processor cores.\n"));
}

TEST_F(PCoreManagerTest, BookingCountsCoreAffinityOnlyWithoutTheFallback) {
    cmMachine *m = machine(8, {}, even_groups(8, 2), RSET_MCM_AFFINITY, SMT_ENABLED, true);
    auto *c0 = dynamic_cast<cmPCore *>(cores(m)->cores()[0]);
    auto *c1 = dynamic_cast<cmPCore *>(cores(m)->cores()[1]);
    // The booking counters exist only in cmPCore, so a core of another type must stop the test
    // before the pointer is used.
    ASSERT_NE(c0, nullptr);
    // CPUs 1 and 2 straddle cores 0 and 1, so one usage books a task on both cores.
    CpuUsage *u = new CpuUsage(bits({1, 2}));
    u->get_ref("test");
    const PCoreReq strict = core_request(PCoreReq::CORE, 1);
    const PCoreReq loose = core_request(PCoreReq::CORE, 1, 0, 1);
    // Decrease is meant from the side of what is free: the counts of booked tasks go up. Both
    // calls raise all_tasks, but only the strict one raises affinity_tasks.
    cores(m)->decreaseRealResources(u, strict);
    cores(m)->decreaseRealResources(u, loose);
    EXPECT_EQ(c0->all_tasks.getReal(), 2);
    EXPECT_EQ(c0->affinity_tasks.getReal(), 1);
    EXPECT_EQ(c1->all_tasks.getReal(), 2);
    // The requirement amounts are set up before they are raised and lowered; they are counted
    // apart from the real amounts.
    cores(m)->initializeRequirementsOnResources();
    cores(m)->increaseRequirementsOnResources(u, strict);
    EXPECT_EQ(c1->affinity_tasks.getAmountRequirement(), 1);
    cores(m)->decreaseRequirementsOnResources(u, strict);
    EXPECT_EQ(c1->affinity_tasks.getAmountRequirement(), 0);
    // Each booking is given back with the request it was made with, since the request decides
    // whether affinity_tasks is touched.
    cores(m)->increaseRealResources(u, strict);
    cores(m)->increaseRealResources(u, loose);
    EXPECT_EQ(c0->all_tasks.getReal(), 0);
    EXPECT_EQ(c0->affinity_tasks.getReal(), 0);
    EXPECT_EQ(cores(m)->cores()[2]->tasksRunningAcc(), 0);
    u->rel_ref("test");
}

}  // namespace
