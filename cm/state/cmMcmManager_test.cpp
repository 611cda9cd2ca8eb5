// The MCM affinity check on hand-built machines: memory required and
// preferred, adapter affinity, dealing one task per MCM, relaxation to
// groups of MCMs, the "sn_single" answer and the refusals.
#include <gtest/gtest.h>

#include <climits>

#include "cm/testing/AffinityTestMachines.h"
#include "coremz/model/AdapterReq.h"

namespace {

// The machines, the used CPUs and the collected reasons come from the shared test support; this
// class adds only what an MCM request needs.
class McmManagerTest : public AffinityTest {
  protected:
    // The CPUs per task are stored twice because the tests enter at two levels: checkRSetUsage()
    // gets the whole request, check_usage() just its mcm part. The adapter request is not set
    // here, so a test of adapter affinity has to set req.mcm.adapter itself.
    static RSetReq mcm_request(int cpus_per_task, int mem, int adp, int alloc = MCM_NOT_SPECIFIED) {
        RSetReq r;
        r.type = RSET_MCM_AFFINITY;
        r.cpu_req = cpus_per_task;
        r.mcm.cpu_req = cpus_per_task;
        r.mcm.mem_option = mem;
        r.mcm.adp_option = adp;
        r.mcm.alloc_option = alloc;
        return r;
    }
    // Gives one id list per record in the order the records were appended, so a comparison also
    // checks the order of the walk. Each record must have a CPU usage.
    static std::vector<std::vector<int>> ids_of(const std::vector<RSetUsagePair> &u) {
        std::vector<std::vector<int>> out;
        for (const RSetUsagePair &p : u) out.push_back(p.cpu->mcmIds());
        return out;
    }
};

// In the second row 9 CPUs form three MCMs of 3 and a task needs 2. Each MCM serves one task and
// keeps one CPU over, so the fourth task gets CPUs 2 and 5 from MCMs 0 and 1 and the preference
// level becomes -1. In the MCM_DISTRIBUTE row an MCM has a single CPU, so both tasks need a pair
// and the level becomes -2.
TEST_F(McmManagerTest, PlacementTable) {
    // The rows are filled by position. min, wanted, reason, met and pref are all plain ints, so a
    // swapped pair still compiles and shows up only as a wrong expectation.
    struct Case {
        const char *what;
        int n;
        std::vector<std::vector<int>> mcms;
        RSetReq req;
        int min, wanted;
        int reason, met, pref;
        std::vector<std::string> usages;
        std::vector<std::vector<int>> ids;
    } cases[] = {
        {"memory required: each MCM serves one task",
         6,
         even_groups(6, 2),
         mcm_request(2, MCM_MEM_REQ, MCM_SNI_NONE),
         3,
         3,
         0,
         3,
         0,
         {"0 1", "2 3", "4 5"},
         {{0}, {1}, {2}}},
        {"memory preferred: the fourth task spans the first pair",
         9,
         even_groups(9, 3),
         mcm_request(2, MCM_MEM_PREF, MCM_SNI_NONE),
         4,
         4,
         0,
         4,
         -1,
         {"0 1", "3 4", "6 7", "2 5"},
         {{0}, {1}, {2}, {0, 1}}},
        {"allocation option 7 deals one task per MCM and wraps",
         8,
         even_groups(8, 4),
         mcm_request(1, MCM_MEM_REQ, MCM_SNI_NONE, MCM_ACCUMULATE),
         4,
         4,
         0,
         4,
         0,
         {"0", "4", "1", "5"},
         {{0}, {1}, {0}, {1}}},
        {"without it the first MCM takes what it can",
         8,
         even_groups(8, 4),
         mcm_request(1, MCM_MEM_REQ, MCM_SNI_NONE),
         4,
         4,
         0,
         4,
         0,
         {"0", "1", "2", "3"},
         {{0}, {0}, {0}, {0}}},
        {"singles and pairs too small: all MCMs together",
         3,
         even_groups(3, 1),
         mcm_request(3, MCM_MEM_PREF, MCM_SNI_NONE),
         1,
         1,
         0,
         1,
         -1,
         {"0-2"},
         {{0, 1, 2}}},
        {"memory not wanted: the walk goes MCM by MCM as well",
         6,
         even_groups(6, 2),
         mcm_request(2, MCM_MEM_NONE, MCM_SNI_NONE),
         3,
         3,
         0,
         3,
         0,
         {"0 1", "2 3", "4 5"},
         {{0}, {1}, {2}}},
        {"memory not wanted with an allocation option is a preference",
         4,
         even_groups(4, 1),
         mcm_request(2, MCM_MEM_NONE, MCM_SNI_NONE, MCM_DISTRIBUTE),
         2,
         2,
         0,
         2,
         -2,
         {"0 1", "2 3"},
         {{0, 1}, {2, 3}}},
        {"memory required and no MCM large enough",
         3,
         even_groups(3, 1),
         mcm_request(3, MCM_MEM_REQ, MCM_SNI_NONE),
         1,
         1,
         -2,
         0,
         0,
         {},
         {}},
    };
    for (Case &c : cases) {
        cmMachine *m = machine(c.n, c.mcms, {}, RSET_MCM_AFFINITY, SMT_DISABLED, true);
        std::vector<RSetUsagePair> got;
        // No row expects -7 tasks, so a check that leaves met unwritten fails.
        int met = -7, pref = 0;
        EXPECT_EQ(m->checkRSetUsage(c.req, c.min, c.wanted, got, 0, met, pref), c.reason)
            << c.what << " " << reason_texts();
        EXPECT_EQ(met, c.met) << c.what;
        EXPECT_EQ(pref, c.pref) << c.what;
        EXPECT_EQ(usage_texts(got), c.usages) << c.what;
        EXPECT_EQ(ids_of(got), c.ids) << c.what;
        // The record must hold the sole reference, because release() below is what gives it back.
        for (const RSetUsagePair &p : got) EXPECT_EQ(p.cpu->display_ref(), 1) << c.what;
        release(got);
    }
}

// The checks build on each other: sw stays without windows after the first one, and the second
// adapter is added to the same machine.
TEST_F(McmManagerTest, AdapterAffinityAndTheSnSingleAnswer) {
    cmMachine *m = machine(4, even_groups(4, 2), {}, RSET_MCM_AFFINITY, SMT_DISABLED, true);
    MzSwitchAdapter sw("sn0", "sn_single", 2);
    mcms(m)->getMCM(0)->adapters().push_back(&sw);
    AdapterReq net;
    net.name = "sn_single";
    RSetReq req = mcm_request(1, MCM_MEM_REQ, MCM_SNI_REQ);
    // The request points to net, so the later changes of its name and instances reach req without
    // building it again.
    req.mcm.adapter = &net;
    std::vector<RSetUsagePair> got;
    int met = 0, pref = 0;
    EXPECT_EQ(m->checkRSetUsage(req, 2, 2, got, 0, met, pref), 0) << reason_texts();
    EXPECT_EQ(met, 2);
    ASSERT_EQ(got.size(), 2u);
    for (const RSetUsagePair &p : got) {
        ASSERT_NE(p.adapter, nullptr);
        EXPECT_EQ(p.adapter->adapter, &sw);
        // MCM 1 has two free CPUs as well but no adapter, so both tasks must share MCM 0.
        EXPECT_EQ(p.cpu->mcmIds(), std::vector<int>{0}) << "near the adapter";
    }
    release(got);

    // The adapter has no window left: the CPUs would do, another network
    // may serve an "sn_single" request.
    sw.used_windows = 2;
    // reason_codes() is compared as a whole list, so reasons of earlier checks must be gone.
    clear_reasons();
    EXPECT_EQ(m->checkRSetUsage(req, 2, 2, got, 0, met, pref), 1);
    EXPECT_EQ(met, 0);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(reason_codes(), std::vector<int>{826});
    EXPECT_NE(reason_texts().find("memory/adapter affinity(adp)"), std::string::npos)
        << reason_texts();
    MzSwitchAdapter other("en0", "ethernet", 4);
    mcms(m)->getMCM(1)->adapters().push_back(&other);
    // Under another network name the answer 1 does not apply, and the same kind of shortage shows
    // up as -1.
    net.name = "ethernet";
    clear_reasons();
    EXPECT_EQ(m->checkRSetUsage(req, 8, 8, got, 0, met, pref), -1)
        << "a machine too small for every task is not refused for good";
    EXPECT_TRUE(got.empty());
    // Two instances of the network: adapter affinity is not wanted then.
    net.instances = 2;
    clear_reasons();
    EXPECT_EQ(m->checkRSetUsage(req, 2, 2, got, 0, met, pref), 0);
    ASSERT_EQ(got.size(), 2u);
    // The request still carries MCM_SNI_REQ, so success without an adapter usage shows that the
    // option was dropped, not met.
    EXPECT_EQ(got[0].adapter, nullptr);
    release(got);
}

TEST_F(McmManagerTest, RefusalsAndTheIdealShortcut) {
    cmMachine *m = machine(8, even_groups(8, 4), {}, RSET_MCM_AFFINITY, SMT_ENABLED, true);
    // With every CPU of space 0 in use, no MCM can serve a task.
    used_in(m, 0, {0, 1, 2, 3, 4, 5, 6, 7});
    RSetReq req = mcm_request(2, MCM_MEM_REQ, MCM_SNI_NONE);
    std::vector<RSetUsagePair> got;
    int met = 5, pref = 0;
    // Calls the MCM manager directly, because the machine's own pre-check would otherwise answer
    // first. met starts at 5 to show that a refusal sets it to 0.
    EXPECT_EQ(mcms(m)->check_usage(req.mcm, 1, 2, got, nullptr, 0, met, pref), -2);
    EXPECT_EQ(met, 0);
    EXPECT_EQ(reason_codes(), std::vector<int>{826});
    // A preference only: the machine may still be used.
    req = mcm_request(2, MCM_MEM_PREF, MCM_SNI_NONE);
    clear_reasons();
    // An answer of 0 does not mean that tasks were placed: a missed preference gives 0 with no
    // records, and reason 825 instead of 826.
    EXPECT_EQ(mcms(m)->check_usage(req.mcm, 1, 2, got, nullptr, 0, met, pref), 0);
    EXPECT_EQ(reason_codes(), std::vector<int>{825});
    EXPECT_TRUE(got.empty());
    // Ideal service without required affinity counts CPUs only.
    clear_reasons();
    // All CPUs are still in use, yet 3 tasks of 2 CPUs count as met, since 6 of the machine's 8
    // CPUs would do. No record backs this count.
    EXPECT_EQ(mcms(m)->check_usage(req.mcm, 1, 3, got, nullptr, 1, met, pref), 0);
    EXPECT_EQ(met, 3);
    EXPECT_TRUE(got.empty());
    // The pre-check of the machine: 8 CPUs free, 3 per task, 3 tasks: not
    // now; 2 CPUs free: never.
    m->cpuManager()->usedCpusBArray().slot(0).clearAll();
    req = mcm_request(3, MCM_MEM_REQ, MCM_SNI_NONE);
    // Three tasks need 9 CPUs and 8 are free, but one task would fit, hence -1 and not -2.
    EXPECT_EQ(m->checkRSetUsage(req, 3, 3, got, 0, met, pref), -1);
    EXPECT_EQ(met, 0);
    // Leaves CPUs 6 and 7, too few for even one task of 3.
    used_in(m, 0, {0, 1, 2, 3, 4, 5});
    EXPECT_EQ(m->checkRSetUsage(req, 3, 3, got, 0, met, pref), -2);
    EXPECT_EQ(met, 0);
    EXPECT_TRUE(got.empty());
}

TEST_F(McmManagerTest, AMachineWithoutMcmsIsRefusedWithAReason) {
    cmMachine *m = machine(4, {}, {}, RSET_MCM_AFFINITY, SMT_DISABLED, true);
    RSetReq req = mcm_request(1, MCM_MEM_REQ, MCM_SNI_NONE);
    std::vector<RSetUsagePair> got;
    // A record already in the list before the check, which must survive the refusal.
    RSetUsagePair theirs;
    theirs.cpu = new CpuUsage(bits({3}));
    // This is the reference that release(got) drops at the end.
    theirs.cpu->get_ref("test");
    got.push_back(theirs);
    int met = 0, pref = 0;
    EXPECT_EQ(m->checkRSetUsage(req, 1, 2, got, 0, met, pref), -2);
    EXPECT_EQ(met, 0);
    EXPECT_EQ(reason_codes(), std::vector<int>{826});
    ASSERT_EQ(got.size(), 1u) << "records of others stay";
    EXPECT_EQ(got[0].cpu, theirs.cpu);
    release(got);
}

TEST_F(McmManagerTest, BookingCountsEachMcmAUsageTouches) {
    // Two spaces, because the amounts are also read at virtual index 1.
    spaces(2);
    cmMachine *m = machine(8, even_groups(8, 4), {}, RSET_MCM_AFFINITY, SMT_DISABLED, true);
    auto *a = dynamic_cast<cmMcm *>(mcms(m)->getMCM(0));
    auto *b = dynamic_cast<cmMcm *>(mcms(m)->getMCM(1));
    ASSERT_NE(a, nullptr);
    // CPU 3 is the last of MCM 0 and CPU 4 the first of MCM 1, so this one usage counts once in
    // both.
    CpuUsage *across = new CpuUsage(bits({3, 4}));
    across->get_ref("test");
    CpuUsage *one = new CpuUsage(bits({0}));
    one->get_ref("test");
    // Decreasing the resources raises the task counts: MCM 0 gets both usages and MCM 1 only the
    // one across.
    mcms(m)->decreaseRealResources(across);
    mcms(m)->decreaseRealResources(one);
    EXPECT_EQ(a->tasks.getReal(), 2);
    EXPECT_EQ(b->tasks.getReal(), 1);
    EXPECT_EQ(b->tasks.getVirtual(1), 1);
    mcms(m)->initializeRequirementsOnResources();
    mcms(m)->increaseRequirementsOnResources(across);
    // The real booking already shows as 1 in the virtual amount; the requirement of the same usage
    // makes it 2.
    mcms(m)->decreaseVirtualResourcesByRequirements();
    EXPECT_EQ(b->tasks.getVirtual(1), 2);
    // Undone in reverse, requirements first, so that the counts can return to 0.
    mcms(m)->increaseVirtualResourcesByRequirements();
    mcms(m)->increaseRealResources(across);
    mcms(m)->increaseRealResources(one);
    EXPECT_EQ(a->tasks.getReal(), 0);
    EXPECT_EQ(b->tasks.getVirtual(1), 0);
    // A null usage has to be accepted without effect.
    mcms(m)->decreaseRealResources(nullptr);
    one->rel_ref("test");
    across->rel_ref("test");
}

}  // namespace
