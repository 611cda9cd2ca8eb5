// The RSet check of a machine: the type rules, bad requests, and a
// randomized run over small machines whose every successful answer is
// checked for validity.
#include <gtest/gtest.h>

#include <climits>
#include <random>

#include "cm/testing/AffinityTestMachines.h"
#include "cm/state/cmStep.h"
#include "coremz/config/ConfigStanza.h"
#include "testing/LogCapture.h"

namespace {

// Shared builders for the tests below: a machine whose layout stays the same while its support
// type and ConsumableCpus setting vary, and a request whose fields agree with each other, so that
// a test changes just the field it is about.
class RSetCheckTest : public AffinityTest {
  protected:
    // 8 CPUs, MCMs {0-3} {4-7}, cores of 2, SMT on.
    cmMachine *standard(int support, bool cc) {
        return machine(8, even_groups(8, 4), even_groups(8, 2), support, SMT_ENABLED, cc);
    }
    // The CPU count goes both into the request and into its MCM part, so one helper serves the
    // consumable and the MCM types alike. Task affinity is asked for by naming one core; without
    // it the pcore part stays as constructed.
    static RSetReq request(int type, int cpus, bool task_affinity) {
        RSetReq r;
        r.type = type;
        r.cpu_req = cpus;
        r.mcm.cpu_req = cpus;
        r.mcm.mem_option = MCM_MEM_REQ;
        r.mcm.adp_option = MCM_SNI_NONE;
        if (task_affinity) {
            r.pcore.kind = PCoreReq::CORE;
            r.pcore.count = 1;
        }
        return r;
    }
};

// Each row pairs a step's type with a machine's. A return of 0 with met at INT_MAX means the check
// sets no limit and binds nothing, 0 with met 2 means both tasks were bound, and -2 is a refusal
// with met 0.
TEST_F(RSetCheckTest, TypeRules) {
    struct Case {
        int step_type, machine_type;
        bool ta, cc;
        int cpus;
        int reason, met;
        std::vector<int> codes;
        const char *text_part;
    } cases[] = {
        {RSET_NONE, RSET_USER_DEFINED, false, true, 2, 0, INT_MAX, {}, nullptr},
        {RSET_USER_DEFINED, RSET_USER_DEFINED, false, false, 0, 0, INT_MAX, {}, nullptr},
        {RSET_USER_DEFINED,
         RSET_CONSUMABLE_CPUS,
         false,
         true,
         2,
         -2,
         0,
         {731},
         "type RSET_USER_DEFINED does not match with this machine's rset support type "
         "RSET_CONSUMABLE_CPUS"},
        {RSET_CONSUMABLE_CPUS,
         RSET_MCM_AFFINITY,
         false,
         true,
         2,
         -2,
         0,
         {731},
         "type RSET_CONSUMABLE_CPUS does not match with this machine's rset support type "
         "RSET_MCM_AFFINITY"},
        {RSET_MCM_AFFINITY, RSET_NONE, false, true, 2, -2, 0, {731}, "RSET_NONE"},
        {RSET_CONSUMABLE_CPUS, RSET_CONSUMABLE_CPUS, false, true, 2, 0, 2, {}, nullptr},
        {RSET_NONE, RSET_NONE, true, true, 2, -2, 0, {826}, "Task Affinity"},
        {RSET_CONSUMABLE_CPUS, RSET_CONSUMABLE_CPUS, true, true, 2, -2, 0, {826}, "Task Affinity"},
        {RSET_CONSUMABLE_CPUS, RSET_MCM_AFFINITY, true, true, 2, 0, 2, {}, nullptr},
        {RSET_NONE, RSET_MCM_AFFINITY, false, true, 2, 0, 2, {}, nullptr},
        {RSET_NONE, RSET_MCM_AFFINITY, false, false, 2, 0, INT_MAX, {}, nullptr},
        {RSET_NONE, RSET_CONSUMABLE_CPUS, false, true, 0, 0, 2, {}, nullptr},
        {RSET_NONE, RSET_MCM_AFFINITY, true, true, 0, 0, 2, {}, nullptr},
        {RSET_MCM_AFFINITY, RSET_MCM_AFFINITY, false, true, 2, 0, 2, {}, nullptr},
        {RSET_MCM_AFFINITY,
         RSET_MCM_AFFINITY,
         true,
         false,
         2,
         -2,
         0,
         {807},
         "ConsumableCpus is not configured on machine node1"},
        {5, 5, false, true, 2, -2, 0, {}, nullptr},
    };
    for (const Case &c : cases) {
        cmMachine *m = standard(c.machine_type, c.cc);
        RSetReq req = request(c.step_type, c.cpus, c.ta);
        std::vector<RSetUsagePair> got;
        // No row expects -1, so a call that returned without setting met would fail the comparison
        // below.
        int met = -1, pref = 0;
        const std::string what = std::to_string(c.step_type) + " on " +
                                 std::to_string(c.machine_type) + (c.ta ? " TA" : "") +
                                 (c.cc ? " CC" : "");
        EXPECT_EQ(m->checkRSetUsage(req, 2, 2, got, 0, met, pref), c.reason)
            << what << " " << reason_texts();
        EXPECT_EQ(met, c.met) << what;
        // The whole list is compared, so a message too many fails a row just as a missing one
        // does.
        EXPECT_EQ(reason_codes(), c.codes) << what;
        if (c.text_part != nullptr) {
            EXPECT_NE(reason_texts().find(c.text_part), std::string::npos) << reason_texts();
        }
        // One pair per bound task: met 2 goes with two pairs, while INT_MAX and 0 both go with
        // none.
        EXPECT_EQ(got.size(), c.met == 2 ? 2u : 0u) << what;
        release(got);
    }
}

// The same kind of refusal as in the type rules, but with a step in the request, whose own
// messages must then carry the text. Both refusals use one request, so the step stays attached for
// the second.
TEST_F(RSetCheckTest, UserTextsGoToTheStepMessages) {
    cmMachine *m = standard(RSET_MCM_AFFINITY, false);
    cmStep step;
    RSetReq req = request(RSET_MCM_AFFINITY, 2, true);
    req.step = &step;
    std::vector<RSetUsagePair> got;
    int met = 0, pref = 0;
    EXPECT_EQ(m->checkRSetUsage(req, 1, 1, got, 0, met, pref), -2);
    string msgs;
    step.getMessages(msgs);
    EXPECT_NE(std::string(msgs.data()).find("ConsumableCpus is not configured on machine node1"),
              std::string::npos)
        << msgs.data();
    // Parallel threads beyond the cores' CPUs on a machine with SMT off.
    m = machine(8, even_groups(8, 4), even_groups(8, 2), RSET_MCM_AFFINITY, SMT_DISABLED, true);
    req.pcore.count = 1;
    // One core of this layout has two CPUs, so three threads on the one core asked for are too
    // many even if both CPUs counted.
    req.pcore.parallel_threads = 3;
    EXPECT_EQ(m->checkRSetUsage(req, 1, 1, got, 0, met, pref), -2);
    step.getMessages(msgs);
    // Looking for a part of the text keeps this true whether or not the first refusal's words are
    // still in msgs.
    EXPECT_NE(std::string(msgs.data())
                  .find("Machine node1 has 1 cpu required, Not enough cpus to bind 3 Parallel "
                        "Threads."),
              std::string::npos)
        << msgs.data();
}

// Rows with -2 are requests wrong in themselves, such as a negative count or fewer tasks wanted
// than needed. Rows with -1 are well formed but too big for the machine: 100 CPUs for a task or
// 1000 tasks against 8 CPUs, or any task at all on a machine with none.
TEST_F(RSetCheckTest, BadRequestsAreRefusedWithAReason) {
    struct Case {
        const char *what;
        int type, cpus, min, wanted, core_count;
        bool layout;
        int reason;
    } cases[] = {
        {"no tasks", RSET_CONSUMABLE_CPUS, 2, 0, 0, 0, true, -2},
        {"negative tasks", RSET_CONSUMABLE_CPUS, 2, -3, 2, 0, true, -2},
        {"fewer wanted than needed", RSET_CONSUMABLE_CPUS, 2, 3, 2, 0, true, -2},
        {"negative CPUs", RSET_CONSUMABLE_CPUS, -1, 1, 1, 0, true, -2},
        {"no CPUs per task", RSET_CONSUMABLE_CPUS, 0, 1, 1, 0, true, -2},
        {"negative cores", RSET_NONE, 2, 1, 1, -1, true, -2},
        {"more CPUs per task than the machine", RSET_CONSUMABLE_CPUS, 100, 1, 1, 0, true, -1},
        {"more tasks than the machine", RSET_CONSUMABLE_CPUS, 1, 1000, 1000, 0, true, -1},
        {"a machine that reported no CPUs", RSET_CONSUMABLE_CPUS, 1, 1, 1, 0, false, -1},
    };
    for (const Case &c : cases) {
        cmMachine *m = c.layout ? standard(RSET_CONSUMABLE_CPUS, true)
                                : machine(0, {}, {}, RSET_CONSUMABLE_CPUS, SMT_ENABLED, true);
        RSetReq req = request(c.type, c.cpus, false);
        req.pcore.count = c.core_count;
        std::vector<RSetUsagePair> got;
        int met = -1, pref = 0;
        EXPECT_EQ(m->checkRSetUsage(req, c.min, c.wanted, got, 0, met, pref), c.reason) << c.what;
        EXPECT_EQ(met, 0) << c.what;
        EXPECT_TRUE(got.empty()) << c.what;
        // One refusal gives one reason: the check must stop at the first thing it finds wrong
        // instead of adding further messages.
        EXPECT_EQ(reason_codes().size(), 1u) << c.what << " " << reason_texts();
    }
    // Task affinity on an MCM machine that reported no cores, or no MCMs.
    cmMachine *m = machine(8, {}, {}, RSET_MCM_AFFINITY, SMT_ENABLED, true);
    for (int type : {RSET_NONE, RSET_MCM_AFFINITY}) {
        // Both types run on the one machine made above, so the reasons of the first pass go first;
        // left in place, they could satisfy the last check of the second pass.
        clear_reasons();
        RSetReq req = request(type, 2, true);
        std::vector<RSetUsagePair> got;
        int met = -1, pref = 0;
        EXPECT_LT(m->checkRSetUsage(req, 1, 1, got, 0, met, pref), 0) << type;
        EXPECT_EQ(met, 0);
        EXPECT_TRUE(got.empty());
        EXPECT_FALSE(reason_codes().empty()) << type;
    }
}

TEST_F(RSetCheckTest, TheMachineStanzaGivesTheLayout) {
    auto m = std::make_unique<cmMachine>("node1");
    ConfigStanza s("node1", STANZA_MACHINE, "admin", 3);
    s.set("rset_support", "RSET_MCM_affinity");
    s.set("smt", "yes");
    // Blanks part the groups, and a group may mix single numbers and ranges: "4,5,6-7" becomes
    // 4-7. The third group is malformed and must cost only itself, which leaves two MCMs.
    s.set("mcms", "0-3 4,5,6-7 9-x");
    s.set("processor_cores", "0,1 2,3 4,5 6,7");
    s.set("resources", "ConsumableCpus(8)");
    // The capture has to be in place before the stanza is read, or the line about the bad group
    // would be missed.
    LogCapture log(D_ALWAYS);
    m->readRunpolicy(s);
    // The stanza spells the value in mixed case, so this also shows that case does not matter.
    EXPECT_EQ(m->rset_support_type, RSET_MCM_AFFINITY);
    EXPECT_EQ(m->smt_state, SMT_ENABLED);
    ASSERT_NE(cpus(m.get()), nullptr);
    EXPECT_EQ(cpus(m.get())->cpuCount(), 8);
    ASSERT_EQ(mcms(m.get())->count(), 2) << "the bad group is left out";
    EXPECT_EQ(text(mcms(m.get())->getMCM(1)->cpus()), "4-7");
    EXPECT_EQ(cores(m.get())->count(), 4);
    bool reported = false;
    for (const std::string &l : log.lines())
        reported = reported || l.find("9-x") != std::string::npos;
    EXPECT_TRUE(reported);
    // Read into the same machine, so values that are not recognized must put the settings back to
    // none and not supported, not leave those of the first stanza standing.
    ConfigStanza bad("node1", STANZA_MACHINE, "admin", 4);
    bad.set("rset_support", "fancy");
    bad.set("smt", "maybe");
    m->readRunpolicy(bad);
    EXPECT_EQ(m->rset_support_type, RSET_NONE);
    EXPECT_EQ(m->smt_state, SMT_NOT_SUPPORT);
}

// Small random machines and requests; every success is checked.
TEST_F(RSetCheckTest, RandomizedAnswersAreValid) {
    int successes = 0, bound = 0;
    for (unsigned seed = 1; seed <= 2000; seed++) {
        // Each round has a generator of its own, so the seed in a failure message is enough to
        // repeat that round alone. The order of the draws is part of this: a pick added or moved
        // changes the machines of nearly every seed, and another standard library may draw
        // differently.
        std::mt19937 rng(seed);
        auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        const int n = pick(1, 16);
        const int parts = pick(1, 4);
        // Rounding up keeps the groups within parts: 10 CPUs in 4 parts give groups of 3, where
        // groups of 2 would make five.
        std::vector<std::vector<int>> mcm_list = even_groups(n, (n + parts - 1) / parts);
        if (mcm_list.size() > 4) mcm_list.resize(4);
        if (pick(0, 5) == 0) mcm_list.clear();
        std::vector<std::vector<int>> core_list = even_groups(n, pick(1, 2));
        // Cutting the list leaves CPUs that belong to no core: 16 CPUs in cores of one keep cores
        // for 0-7 only.
        if (core_list.size() > 8) core_list.resize(8);
        const bool cc = pick(0, 3) != 0;
        const int nspaces = pick(1, 3);
        spaces(nspaces);
        cmMachine *m = machine(n, mcm_list, core_list, pick(0, 3), pick(0, 2), cc);
        for (int p = 0; p < nspaces; p++)
            for (int i = 0; i < n; i++)
                if (pick(0, 5) == 0) used_in(m, p, {i});

        // The fields are drawn independently, so many requests contradict themselves or the
        // machine. Those are expected to end in the refusal branch below, not to be avoided here.
        RSetReq req;
        req.type = pick(0, 3);
        req.cpu_req = pick(0, 4);
        req.mcm.cpu_req = req.cpu_req;
        req.mcm.mem_option = pick(0, 2);
        req.mcm.adp_option = pick(0, 1) ? MCM_SNI_NONE : MCM_NOT_SPECIFIED;
        req.mcm.alloc_option = pick(0, 1) ? MCM_ACCUMULATE : MCM_NOT_SPECIFIED;
        req.pcore.kind = pick(0, 2);
        req.pcore.count = pick(0, 3);
        req.pcore.cpus_per_core = pick(0, 2);
        req.pcore.fallback = pick(0, 1);
        req.pcore.parallel_threads = pick(0, 2);
        // Wanted is at least min in every round; the opposite case has its row among the bad
        // requests.
        const int min = pick(1, 4), wanted = min + pick(0, 3);

        // The managers as they were.
        cmCpuManager *c = cpus(m);
        // Taken before the check runs, so the comparison at the end covers the check itself as
        // well as the booking and releasing.
        std::vector<std::string> slots_before;
        for (int p = 0; p < nspaces; p++)
            slots_before.push_back(text(c->usedCpusBArray().slot(virtual_spaces()->slot(p))));

        std::vector<RSetUsagePair> got;
        int met = -1, pref = 0;
        const int reason = m->checkRSetUsage(req, min, wanted, got, 0, met, pref);
        const std::string what = "seed " + std::to_string(seed) + " " + reason_texts();
        // Refusals and answers without a limit bind nothing, so there is no pair to examine. Only
        // a refusal must also say 0 tasks.
        if (reason != 0 || met == INT_MAX) {
            EXPECT_TRUE(got.empty()) << what;
            if (reason != 0) {
                EXPECT_EQ(met, 0) << what;
            }
            continue;
        }
        successes++;
        // A successful answer whose last reason is 825 may bind fewer tasks than min, so the lower
        // bound is not applied to it; the upper one still is.
        const bool preference = !reason_codes().empty() && reason_codes().back() == 825;
        EXPECT_LE(met, wanted) << what;
        if (!preference) {
            EXPECT_GE(met, min) << what;
        }
        EXPECT_EQ(static_cast<int>(got.size()), met) << what;
        const BitArray busy = c->busyInWindow();
        BitArray seen(n);
        bool disjoint = true;
        for (const RSetUsagePair &p : got) {
            ASSERT_NE(p.cpu, nullptr) << what;
            const BitArray &u = p.cpu->cpuBArray();
            EXPECT_GE(u.ones(), 1) << what;
            EXPECT_LE(bits_highest(u), n - 1) << what << " outside the machine";
            // CPUs must be free and unshared only where the machine has ConsumableCpus and the
            // task asks for some; otherwise pairs may overlap.
            if (cc && req.cpu_req > 0) {
                EXPECT_FALSE(bits_intersect(u, busy)) << what << " a busy CPU";
                // The exact count is held against this type alone; for the others the check above
                // asks just for at least one CPU.
                if (req.type == RSET_CONSUMABLE_CPUS) {
                    EXPECT_EQ(u.ones(), req.cpu_req) << what;
                }
                // Compared before this pair is added to seen; the other way round, each pair would
                // collide with itself.
                disjoint = disjoint && !bits_intersect(u, seen);
            }
            seen |= u;
        }
        EXPECT_TRUE(disjoint) << what;
        if (cc && req.cpu_req > 0 && disjoint) {
            // Booking then releasing leaves the managers as before.
            bound++;
            const PCoreReq &pc = req.pcore;
            // Every pair is booked before the first is released, so the managers pass through the
            // load of all tasks together. The cores get the same pcore request both times, since
            // what is taken off must match what was added.
            for (RSetUsagePair &p : got) {
                c->decreaseRealResources(p.cpu);
                mcms(m)->decreaseRealResources(p.cpu);
                cores(m)->decreaseRealResources(p.cpu, pc);
            }
            for (RSetUsagePair &p : got) {
                c->increaseRealResources(p.cpu);
                mcms(m)->increaseRealResources(p.cpu);
                cores(m)->increaseRealResources(p.cpu, pc);
            }
            EXPECT_EQ(text(c->usedCpusBArray().real()), "") << what;
            for (int p = 0; p < nspaces; p++)
                EXPECT_EQ(text(c->usedCpusBArray().slot(virtual_spaces()->slot(p))),
                          slots_before[p])
                    << what;
            for (MzMcm *x : mcms(m)->mcms())
                EXPECT_EQ(dynamic_cast<cmMcm *>(x)->tasks.getReal(), 0) << what;
            // A core counts all its tasks and its affinity tasks apart, and both must come back to
            // zero whatever kind of request was booked.
            for (MzPCore *x : cores(m)->cores()) {
                EXPECT_EQ(dynamic_cast<cmPCore *>(x)->all_tasks.getReal(), 0) << what;
                EXPECT_EQ(dynamic_cast<cmPCore *>(x)->affinity_tasks.getReal(), 0) << what;
            }
        }
        release(got);
    }
    // Without these floors a check that refused everything would pass, as most of the assertions
    // above run only for successful answers.
    EXPECT_GT(successes, 100);
    EXPECT_GT(bound, 50);
}

}  // namespace
