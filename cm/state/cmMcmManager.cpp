/*
 * Works out how many tasks of a step one machine can run with memory and adapter affinity to its
 * MCMs, and hands out the CPU and adapter usages for them. check_usage measures each MCM alone,
 * then walks single MCMs and groups of them, first treating preferences as requirements and then
 * relaxing them one step at a time. Its helpers share one McmSearch, which holds each usage until
 * it is paired into the caller's list or released. The methods at the end keep the task counters
 * of the MCMs in step with usages that are taken, given back or planned.
 */
#include "cm/state/cmMcmManager.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "cm/state/cmCpuManager.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmPCoreManager.h"
#include "coremz/model/AdapterReq.h"
#include "coremz/model/MzAdapter.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/ResourceAmountDiscrete.h"
#include "coremz/model/StepScheduleResult.h"
#include "coremz/runtime/debug.h"
#include "util/VirtualSpaces.h"

// What one check works with; everything it still holds is released at its
// end.
struct McmSearch {
    // The request as the caller gave it; r below is a copy whose two affinity options change as
    // preferences are relaxed.
    const McmReq *req = nullptr;
    McmReq r;  // the working options
    PCoreReq pcore;
    bool ta = false;
    // Set when the step asks for CPUs and the machine treats them as consumable; only then are
    // handed_out and the overlap checks used.
    bool cc = false;
    int smt = SMT_NOT_SUPPORT;
    int wanted = 0;
    // With 0 usages are handed out; with other values collectMcmUsages only lowers the counts.
    int when = 0;
    int pref_level = 0;
    cmCpuManager *cpu = nullptr;
    cmPCoreManager *pcores = nullptr;
    std::vector<int> count;  // per MCM id: tasks it alone can serve
    std::vector<std::deque<CpuUsage *>> cpus;
    std::vector<int> adp_count;
    std::vector<std::deque<MzAdapterUsage *>> adps;
    // Usages measured over a whole group of MCMs, so one of them may span several. They belong to
    // the current combination only.
    std::vector<CpuUsage *> multi;
    // CPUs already given to tasks in this check, so that a single MCM and a group cannot both hand
    // out the same one.
    BitArray handed_out;
};

namespace {

// A walk of MCM combinations ends after this many passes.
const int PASS_LIMIT = 10002;

// True for a preference as well as for a requirement.
bool adapter_counts(int option) { return option != MCM_SNI_NONE && option != MCM_NOT_SPECIFIED; }

// Null is let through, so both halves of a pair can be released without asking whether the task
// got an adapter.
void release(CpuUsage *u) {
    if (u != nullptr) u->rel_ref("cmMcmManager::check_usage");
}
void release(MzAdapterUsage *u) {
    if (u != nullptr) u->rel_ref("cmMcmManager::check_usage");
}

}  // namespace

// Each adapter is asked for the full wanted number, not for what is still open, so the sum can
// pass it: with 4 wanted, two adapters that answer 3 each give 6. Callers have to cap the result.
int affinity_adapter_tasks(AdapterReq *req, int wanted, std::vector<MzAdapterUsage *> &usages,
                           std::list<MzSwitchAdapter *> const &adapters, int when) {
    if (req == nullptr) return 0;
    int sum = 0;
    for (MzSwitchAdapter *a : adapters) {
        if (a == nullptr) continue;
        sum += a->check_affinity_usage(req, wanted, usages, when, 1);
        if (sum >= wanted) return sum;
    }
    return sum;
}

// The union is as long as the machine's available CPU array, so it can be combined with other
// masks of that machine. Ids without an MCM add nothing, and without a CPU manager the result has
// length 0.
BitArray cmMcmManager::mcmsCpuArray(std::vector<int> const &ids) const {
    const int n = machine != nullptr && machine->cpuManager() != nullptr
                      ? machine->cpuManager()->availCpusBArray().size()
                      : 0;
    BitArray out(n);
    for (int id : ids)
        if (MzMcm *m = getMCM(id)) out |= m->cpus();
    return out;
}

void cmMcmManager::mcmsAdpList(std::vector<int> const &ids,
                               std::list<MzSwitchAdapter *> &out) const {
    out.clear();
    for (int id : ids)
        if (MzMcm *m = getMCM(id))
            for (MzSwitchAdapter *a : m->adapters()) out.push_back(a);
}

// Counts tasks within mask in one of three ways. Without task affinity it asks for the CPUs of
// each task. With it, whole cores are counted if SMT is enabled or CPUs per core are given.
// Otherwise a core counts as one CPU, so a task with a pcore.count of 2 needs 2 CPUs; the same
// count is used when there is no core manager.
int cmMcmManager::measure(McmSearch &s, BitArray const *mask, std::vector<CpuUsage *> &out) const {
    if (s.cpu == nullptr) return 0;
    if (!s.ta) return s.cpu->check_usage(s.req->cpuReq(), 1, s.wanted, out, mask, s.when);
    if ((s.smt == SMT_ENABLED || s.pcore.cpus_per_core != 0) && s.pcores != nullptr)
        return s.pcores->check_usage(s.pcore, 1, s.wanted, out, mask, s.when, s.pref_level);
    return s.cpu->check_usage(s.pcore.count, 1, s.wanted, out, mask, s.when);
}

// Fills the tables that the whole walk draws on. They are indexed by MCM id, while mcm_list is
// read by position, so the ids must be 0 to n-1 in list order.
void cmMcmManager::createSingleMcmUsages(McmSearch &s) const {
    const int n = count();
    s.count.assign(n, 0);
    s.cpus.assign(n, {});
    s.adp_count.assign(n, 0);
    s.adps.assign(n, {});
    for (int i = 0; i < n; i++) {
        const BitArray mask = mcmsCpuArray({i});
        std::vector<CpuUsage *> got;
        // A negative answer counts as 0, so that it cannot pull down the sums over several MCMs.
        s.count[i] = std::max(0, measure(s, &mask, got));
        s.cpus[i].assign(got.begin(), got.end());
        // This looks at the caller's option, not at the working one, because the adapter usages
        // are measured once and must last through all relaxations.
        if (adapter_counts(s.req->adp_option)) {
            std::vector<MzAdapterUsage *> a;
            s.adp_count[i] = std::max(0, affinity_adapter_tasks(s.req->adpReq(), s.wanted, a,
                                                                mcm_list[i]->adapters(), s.when));
            s.adps[i].assign(a.begin(), a.end());
        }
    }
}

// A task that counts adapters needs both a CPU and an adapter share, so the scarcer one decides.
// CPU counts of 3 and 2 with adapter counts of 1 and 2 give min(5, 3) = 3. Once the adapter option
// is relaxed to MCM_SNI_NONE, the same MCMs give 5.
int cmMcmManager::checkSingleMcmUsages(McmSearch &s, std::vector<int> const &comb) const {
    int cpu = 0, adp = 0;
    for (int id : comb) {
        cpu += s.count[id];
        adp += s.adp_count[id];
    }
    return adapter_counts(s.r.adp_option) ? std::min(cpu, adp) : cpu;
}

int cmMcmManager::check_createMultiMcmsUsages(McmSearch &s, std::vector<int> const &comb) const {
    const McmReq &r = s.r;
    const bool pref = r.mem_option == MCM_MEM_PREF || r.adp_option == MCM_SNI_PREF;
    // Tasks may span MCMs only when nothing is required any more and at least one preference is
    // left.
    if (r.mem_option == MCM_MEM_REQ || r.adp_option == MCM_SNI_REQ || !pref) return 0;
    // CPUs handed out in earlier passes are masked out, and the usages left from the previous
    // combination are released before new ones are measured.
    const BitArray mask = bits_minus(mcmsCpuArray(comb), s.handed_out);
    for (CpuUsage *u : s.multi) release(u);
    s.multi.clear();
    const int got = std::max(0, measure(s, &mask, s.multi));
    std::vector<int> ids;
    for (CpuUsage *u : s.multi) {
        getMcmIds(u, ids);
        u->addMcmIds(ids);
    }
    return got;
}

// Turns up to found tasks into pairs for the caller and lowers found to what was really obtained,
// so the caller must read it again afterwards. Tasks that fit into one MCM come first, and usages
// spanning a group fill the rest.
void cmMcmManager::collectMcmUsages(McmSearch &s, std::vector<int> const &comb, int &found,
                                    std::vector<RSetUsagePair> &usages) const {
    const bool adp = adapter_counts(s.r.adp_option);
    int cap = 0, adp_cap = 0;
    for (int id : comb) {
        cap += s.count[id];
        adp_cap += s.adp_count[id];
    }
    if (s.r.adp_option == MCM_SNI_REQ) cap = std::min(cap, adp_cap);
    // With found at 5 and CPU counts of 2 and 1, n is 3: three tasks come from single MCMs, and at
    // most two from s.multi.
    const int n = std::min(found, cap);
    std::vector<CpuUsage *> cpus;
    std::vector<MzAdapterUsage *> adps;
    // upto limits the total over all MCMs, not the share of one. With n at 3 and counts of 2 and
    // 1, the first MCM gives two usages and the second gives one.
    auto take_cpu = [&](int id, int upto) {
        while (static_cast<int>(cpus.size()) < upto && !s.cpus[id].empty() && s.count[id] > 0) {
            CpuUsage *u = s.cpus[id].front();
            s.cpus[id].pop_front();
            if (s.cc && bits_intersect(u->cpuBArray(), s.handed_out)) {
                // A group of MCMs took some of these CPUs meanwhile.
                release(u);
                // The MCM can serve one task fewer now, although this usage went to nobody.
                s.count[id]--;
                continue;
            }
            u->addMcmIds({id});
            if (s.cc) s.handed_out |= u->cpuBArray();
            cpus.push_back(u);
            s.count[id]--;
        }
    };
    auto take_adp = [&](int id, int upto) {
        while (static_cast<int>(adps.size()) < upto && !s.adps[id].empty()) {
            adps.push_back(s.adps[id].front());
            s.adps[id].pop_front();
            if (s.adp_count[id] > 0) s.adp_count[id]--;
        }
    };
    if (s.when == 0) {
        for (int id : comb) take_cpu(id, n);
        if (adp)
            for (int id : comb) take_adp(id, n);
    } else {
        // Nothing is handed out: the counts only keep the later passes of
        // this check from counting the same tasks again.
        int left = n;
        for (int id : comb) {
            // With 5 left and counts of 3 and 4, the first MCM drops to 0 and the second to 2.
            const int d = std::min(left, s.count[id]);
            s.count[id] -= d;
            left -= d;
        }
        if (adp) {
            left = n;
            for (int id : comb) {
                const int d = std::min(left, s.adp_count[id]);
                s.adp_count[id] -= d;
                left -= d;
            }
        }
    }
    // The single usages above may have taken CPUs that a spanning usage was measured on, so each
    // one is checked again before it is kept. Those not kept are released here, which empties
    // s.multi for the next combination.
    for (CpuUsage *u : s.multi) {
        if (s.when == 0 && static_cast<int>(cpus.size()) < found &&
            (!s.cc || !bits_intersect(u->cpuBArray(), s.handed_out))) {
            if (s.cc) s.handed_out |= u->cpuBArray();
            cpus.push_back(u);
        } else {
            release(u);
        }
    }
    s.multi.clear();
    if (s.when != 0) return;  // found stays as capped
    // The first round took adapters for n tasks only; tasks that span MCMs get theirs here, as far
    // as there are any.
    if (adp && static_cast<int>(adps.size()) < found)
        for (int id : comb) take_adp(id, found);
    const int fc = static_cast<int>(cpus.size());
    // A required adapter caps the result: four CPU usages and three adapter usages make three
    // tasks, and the fourth CPU usage is released below. With a preferred adapter all four tasks
    // stand, and the last goes without one.
    found = s.r.adp_option == MCM_SNI_REQ ? std::min(fc, static_cast<int>(adps.size())) : fc;
    for (int i = 0; i < found; i++) {
        RSetUsagePair p;
        p.cpu = cpus[i];
        if (adp && i < static_cast<int>(adps.size())) p.adapter = adps[i];
        usages.push_back(p);
    }
    for (size_t i = found; i < cpus.size(); i++) release(cpus[i]);
    for (size_t i = (adp ? found : 0); i < adps.size(); i++) release(adps[i]);
}

// Moves comb to the next group of the same size or, when none is left, to the first group with one
// member more: with ids 0, 1, 2 and no pair left, comb becomes 0, 1, 2. Both lists must be sorted
// for this, so the caller's ids lose their search order.
bool cmMcmManager::getNextMultiMcmCombination(std::vector<int> &ids, std::vector<int> &comb) const {
    std::sort(ids.begin(), ids.end());
    std::sort(comb.begin(), comb.end());
    const int k = static_cast<int>(comb.size());
    if (next_combination(ids.begin(), ids.end(), comb.begin(), comb.end(), k)) return true;
    if (k < static_cast<int>(ids.size())) {
        comb.assign(ids.begin(), ids.begin() + k + 1);
        return true;
    }
    return false;
}

// Names a resource only if it is still required and its count is 0 on every MCM. The counts are
// those left after the walk, so an MCM whose tasks were all taken reads 0 too. check_usage
// compares the last text literally, so the two must change together.
const char *cmMcmManager::determineLackingResource(McmSearch &s) const {
    bool cpu_lacking = s.r.mem_option == MCM_MEM_REQ, adp_lacking = s.r.adp_option == MCM_SNI_REQ;
    for (int c : s.count) cpu_lacking = cpu_lacking && c == 0;
    for (int c : s.adp_count) adp_lacking = adp_lacking && c == 0;
    if (cpu_lacking && adp_lacking) return "memory/adapter affinity(cpu & adapter)";
    if (adp_lacking) return "memory/adapter affinity(adp)";
    if (cpu_lacking) return "memory/adapter affinity(cpu)";
    return "memory/adapter affinity";
}

// count and adp_count are left alone, because determineLackingResource reads them after this call.
void cmMcmManager::deleteSingleMcmUsages(McmSearch &s) const {
    for (auto &q : s.cpus)
        for (CpuUsage *u : q) release(u);
    for (auto &q : s.adps)
        for (MzAdapterUsage *u : q) release(u);
    for (CpuUsage *u : s.multi) release(u);
    s.cpus.clear();
    s.adps.clear();
    s.multi.clear();
}

namespace {

// The tasks of an ideal service without required memory or adapter
// affinity: only the CPUs (or cores) are counted, when they are consumable.
int ideal_service_tasks(McmSearch &s, McmReq const &req, int wantedTasks, int when,
                        int &prefLevel) {
    // Where CPUs are not consumable, nothing limits the tasks and all the wanted ones count as
    // met.
    int got = wantedTasks;
    if (s.cc) {
        std::vector<CpuUsage *> tmp;
        if (s.cpu == nullptr)
            got = 0;
        else if (!s.ta)
            got = s.cpu->check_usage(req.cpuReq(), 1, wantedTasks, tmp, nullptr, when);
        else if (s.smt == SMT_NOT_SUPPORT && s.pcore.cpus_per_core == 0)
            got = s.cpu->check_usage(s.pcore.count, 1, wantedTasks, tmp, nullptr, when);
        else
            got = s.pcores != nullptr ? s.pcores->check_usage(s.pcore, 1, wantedTasks, tmp, nullptr,
                                                              when, prefLevel)
                                      : 0;
        // Only the number matters here, so the usages are given back at once.
        for (CpuUsage *u : tmp) release(u);
    }
    return got;
}

// The answer of a failed search: 1 where the CPUs would do and another
// fabric may, -1 where the CPUs would do or are too few, -2 with none free.
int failure_reason(McmReq const &req, int total, int met, int minTasks, const char *mname) {
    int reason;
    AdapterReq *a = req.adpReq();
    // total is what the single MCMs could serve before the walk, not what was met. With minTasks
    // at 2, a total of 4 gives 1 for "sn_single" and -1 for other adapters, a total of 1 gives -1,
    // and 0 gives -2. The test for at least 1 matters when minTasks is 0.
    if (total >= minTasks && total >= 1 && a != nullptr && a->name == "sn_single") {
        dprintfx(D_NEGOTIATE,
                 "AFNT:#McmManager# FAIL on machine %s! CPU resource is sufficient, try next "
                 "fabric.\n",
                 mname);
        reason = 1;
    } else if (total >= minTasks && total >= 1) {
        dprintfx(D_NEGOTIATE,
                 "AFNT:#McmManager# FAIL on machine %s! CPU resource is sufficient. (%s)\n", mname,
                 a != nullptr ? a->name.data() : "<NULL>");
        reason = -1;
    } else if (total > 0) {
        dprintfx(D_NEGOTIATE,
                 "AFNT:#McmManager# FAIL on machine %s! CPU resource is not sufficient, %d (can "
                 "provid) < %d (minimal required).\n",
                 mname, met, minTasks);
        reason = -1;
    } else {
        dprintfx(D_NEGOTIATE, "AFNT:#McmManager# FAIL on machine %s! NO free CPU resource.\n",
                 mname);
        reason = -2;
    }
    return reason;
}

}  // namespace

// Returns 0 when the machine will do, else the value from failure_reason, or -1 if the early count
// finds no task. tasksMet is set on each way out. New pairs are appended to usages, and a failed
// search takes its own pairs off again.
int cmMcmManager::check_usage(McmReq const &req, int const &minTasks, int const &wantedTasks,
                              std::vector<RSetUsagePair> &usages, cmMcm const *, int const &when,
                              int &tasksMet, int &prefLevel) const {
    dprintfx(D_PERF_DETAIL, "cmMcmManager::check_usage: Entered\n");
    const char *mname = machine != nullptr ? machine->name().data() : "";
    McmSearch s;
    s.req = &req;
    s.r = req;
    if (req.owner != nullptr) s.pcore = req.owner->pcore;
    s.ta = s.pcore.taskAffinity();
    s.smt = machine != nullptr ? machine->smt_state : SMT_NOT_SUPPORT;
    const int rset_cpus = req.owner != nullptr ? req.owner->cpuReq() : req.cpuReq();
    s.cc = rset_cpus != 0 && machine != nullptr && machine->isConsumableCpusEnabled();
    s.wanted = wantedTasks;
    s.when = when;
    // A missing manager, or one of another type, gives null here; measure then counts 0 tasks
    // without a CPU manager and falls back to plain CPUs without a core manager.
    s.cpu = machine != nullptr ? dynamic_cast<cmCpuManager *>(machine->cpuManager()) : nullptr;
    s.pcores =
        machine != nullptr ? dynamic_cast<cmPCoreManager *>(machine->pcoreManager()) : nullptr;
    s.handed_out = BitArray(s.cpu != nullptr ? s.cpu->availCpusBArray().size() : 0);
    auto leave = [&](int line, int reason) {
        dprintfx(D_PERF_DETAIL, "cmMcmManager::check_usage: Exiting(%d)\n", line);
        return reason;
    };

    // Ideal service without required memory or adapter affinity: only the
    // CPUs (or cores) are counted.
    if (when == 1 && req.mem_option != MCM_MEM_REQ && req.adp_option != MCM_SNI_REQ) {
        const int got = ideal_service_tasks(s, req, wantedTasks, when, prefLevel);
        tasksMet = got;
        return leave(__LINE__, got > 0 ? 0 : -1);
    }

    // The caller's list may already hold pairs; a failure must remove only those added after this
    // point.
    const size_t first = usages.size();
    createSingleMcmUsages(s);
    const int n = count();
    // Summed before the walk, because collectMcmUsages lowers the counts.
    int total = 0;
    for (int c : s.count) total += c;
    // Only a copy is sorted, since the tables of the search rely on the positions in mcm_list.
    // MCMs that compare equal keep their list order.
    std::vector<MzMcm *> order(mcm_list.begin(), mcm_list.end());
    std::stable_sort(order.begin(), order.end(),
                     [](const MzMcm *a, const MzMcm *b) { return *a < *b; });
    std::vector<int> sorted;
    for (MzMcm *m : order) sorted.push_back(m->mcmId());

    // Preferences are first searched as requirements.
    const int adp0 = req.adp_option, mem0 = req.mem_option;
    s.r.adp_option = (adp0 == MCM_SNI_NONE || adp0 == MCM_NOT_SPECIFIED) ? adp0 : MCM_SNI_REQ;
    // Memory keeps its option only if both options are none or both are unspecified. Otherwise it
    // is searched as required, even for a step that only prefers adapters.
    s.r.mem_option = ((mem0 == MCM_MEM_NONE && adp0 == MCM_SNI_NONE) ||
                      (mem0 == MCM_NOT_SPECIFIED && adp0 == MCM_NOT_SPECIFIED))
                         ? mem0
                         : MCM_MEM_REQ;

    int met = 0, pref_met = 0, miss = 0;
    std::vector<int> comb;
    size_t pos = 0;
    if (n > 0) comb.push_back(sorted[0]);
    bool ended = n == 0;
    int passes = 0;
    while (!ended) {
        if (++passes > PASS_LIMIT) {
            dprintfx(D_FULLDEBUG,
                     "AFNT:#McmManager# the walk over the MCMs of %s ends after %d passes.\n",
                     mname, PASS_LIMIT);
            break;
        }
        const bool pref = s.r.mem_option == MCM_MEM_PREF || s.r.adp_option == MCM_SNI_PREF;
        int found = checkSingleMcmUsages(s, comb);
        // Groups are measured only when single MCMs cannot cover the tasks still open.
        if (pref && met + found < wantedTasks && comb.size() > 1)
            found += check_createMultiMcmsUsages(s, comb);
        if (found >= 1) {
            // Accumulating gives each MCM one task per round. With 4 tasks wanted and room for 3
            // on each of two MCMs, the split is 2 and 2; without it, the first MCM gets 3 and the
            // second 1.
            if (req.alloc_option == MCM_ACCUMULATE && comb.size() == 1) found = 1;
            found = std::min(found, wantedTasks - met);
            collectMcmUsages(s, comb, found, usages);
        } else {
            for (CpuUsage *u : s.multi) release(u);
            s.multi.clear();
        }
        // found is tested again because collectMcmUsages can bring it down to 0 when the CPUs have
        // gone to other tasks.
        if (found < 1) {
            miss++;
        } else {
            // Counts the tasks placed after a relaxation; the negated sum becomes prefLevel, so
            // three such tasks give -3.
            if (pref || (adp0 == MCM_SNI_PREF && s.r.adp_option == MCM_SNI_NONE)) pref_met += found;
            met += found;
            miss--;
        }
        if (met >= wantedTasks) break;

        bool next = false;
        if (comb.size() == 1 && pos + 1 < sorted.size()) {
            comb.assign(1, sorted[++pos]);
            next = true;
        } else if (comb.size() == 1 && req.alloc_option == MCM_ACCUMULATE && miss < n) {
            // Another round starts as long as the last one placed something. An empty pass raises
            // miss and a hit lowers it, so it reaches n only when all n MCMs gave nothing; that
            // ends the rounds.
            pos = 0;
            comb.assign(1, sorted[0]);
            miss = 0;
            next = true;
        } else if (pref && n >= 2) {
            // Pairs are walked in full, but only the first triple is tried before the jump to the
            // whole set. With four MCMs, 0 1 2 follows the last pair, and then comes 0 1 2 3. This
            // keeps the walk short on machines with many MCMs.
            if (comb.size() < 3) {
                next = getNextMultiMcmCombination(sorted, comb);
            } else if (static_cast<int>(comb.size()) < n) {
                comb = sorted;
                std::sort(comb.begin(), comb.end());
                next = true;
            }
        }
        // A relaxation comes only when no combination is left. If both are preferred, there are up
        // to four walks: both required, adapter preferred, both preferred, and last the adapter
        // ignored. Tasks met in earlier walks are kept.
        if (next) continue;
        // Relax one preference and walk again from the first MCM.
        if (adp0 == MCM_SNI_PREF && s.r.adp_option == MCM_SNI_REQ)
            s.r.adp_option = MCM_SNI_PREF;
        else if (mem0 == MCM_MEM_PREF && s.r.mem_option == MCM_MEM_REQ)
            s.r.mem_option = MCM_MEM_PREF;
        else if (adp0 == MCM_SNI_PREF && s.r.adp_option == MCM_SNI_PREF)
            s.r.adp_option = MCM_SNI_NONE;
        else
            ended = true;
        if (ended) break;
        // The walk restarts in the search order taken at the start.
        sorted.clear();
        // getNextMultiMcmCombination has sorted the list by id, so it is rebuilt from order.
        for (MzMcm *m : order) sorted.push_back(m->mcmId());
        pos = 0;
        comb.assign(1, sorted[0]);
        miss = 0;
    }
    // Frees only what was not handed out; the pairs in usages keep their references.
    deleteSingleMcmUsages(s);
    prefLevel = -pref_met;

    // Reaching minTasks is enough: with 8 wanted, at least 4 needed and 5 met, the machine is
    // accepted with tasksMet at 5.
    if (n > 0 && (met >= wantedTasks || met >= minTasks)) {
        dprintfx(D_NEGOTIATE,
                 "AFNT:#McmManager# finished checking mcm resources on %s, total_insts_met %d \n",
                 mname, met);
        tasksMet = met;
        return leave(__LINE__, 0);
    }
    const char *lacking = determineLackingResource(s);
    // From here prefLevel no longer holds the negated count: it becomes the size of the last
    // combination if no single resource is to blame, else 0.
    prefLevel = strcmp(lacking, "memory/adapter affinity") == 0 ? static_cast<int>(comb.size()) : 0;
    const char *smt_text = enum_to_string(static_cast<SmtStateType>(s.smt));
    const bool only_prefers = ((mem0 == MCM_MEM_PREF && adp0 != MCM_SNI_REQ) ||
                               (adp0 == MCM_SNI_PREF && mem0 != MCM_MEM_REQ)) &&
                              !s.ta;
    // A step that only prefers affinity is not turned down for missing it. The result is 0 and the
    // pairs stay, though tasksMet is below minTasks.
    if (only_prefers && n > 0) {
        StepScheduleResult::storeMachineResult(
            825,
            "The \" %s \"  preference of this job step cannot be satisfied on this machine. The "
            "resource preference can be satisfied for only %d of the %d tasks requested. This "
            "job step can run on this machine because the request is a preference. The SMT "
            "status for this machine is \" %s \". \n",
            lacking, 0, minTasks, smt_text);
        dprintfx(D_NEGOTIATE,
                 "AFNT:#McmManager# finished checking mcm resources on %s, total_insts_met %d \n",
                 mname, met);
        tasksMet = met;
        return leave(__LINE__, 0);
    }
    // Both references of each pair are given back before it is dropped, as nobody else would
    // release them.
    while (usages.size() > first) {
        release(usages.back().cpu);
        release(usages.back().adapter);
        usages.pop_back();
    }
    StepScheduleResult::storeMachineResult(
        826,
        "The \" %s \"  requirement of this job step cannot be satisfied by this machine. The "
        "resource requirement can be satisfied for only %d of the %d tasks requested. The SMT "
        "status for this machine is \" %s \". \n",
        lacking, 0, minTasks, smt_text);
    tasksMet = 0;
    const int reason = failure_reason(req, total, met, minTasks, mname);
    return leave(__LINE__, reason);
}

// Calls f once for each MCM that shares a CPU with the usage. If MCM 0 has CPUs 0-3 and MCM 1 has
// 4-7, a usage of CPUs 3 and 4 counts as one task on both. A null usage changes nothing.
template <class F>
void cmMcmManager::eachMcmOf(CpuUsage *usage, F f) {
    if (usage == nullptr) return;
    for (MzMcm *m : mcm_list)
        if (cmMcm *c = dynamic_cast<cmMcm *>(m))
            if (bits_intersect(c->cpus(), usage->cpuBArray())) f(*c);
}

template <class F>
void cmMcmManager::eachMcm(F f) {
    for (MzMcm *m : mcm_list)
        if (cmMcm *c = dynamic_cast<cmMcm *>(m)) f(*c);
}

// The counter holds tasks, not free room, so taking resources away raises it by one on each MCM
// touched.
void cmMcmManager::decreaseRealResources(CpuUsage *usage) {
    eachMcmOf(usage, [](cmMcm &m) { m.tasks.increaseReal(1, virtual_spaces()->last_index); });
}
// Undoes decreaseRealResources; the usage must cover the same CPUs as it did then, or the counters
// of some MCMs drift.
void cmMcmManager::increaseRealResources(CpuUsage *usage) {
    eachMcmOf(usage, [](cmMcm &m) { m.tasks.decreaseReal(1, virtual_spaces()->last_index); });
}
// Clears the planned tasks of all MCMs, so that increaseRequirementsOnResources can add up a new
// plan from zero.
void cmMcmManager::initializeRequirementsOnResources() {
    eachMcm([](cmMcm &m) { m.tasks.resetRequirement(); });
}
void cmMcmManager::increaseRequirementsOnResources(CpuUsage *usage) {
    eachMcmOf(usage, [](cmMcm &m) { m.tasks.increaseRequirement(1); });
}
void cmMcmManager::decreaseRequirementsOnResources(CpuUsage *usage) {
    eachMcmOf(usage, [](cmMcm &m) { m.tasks.decreaseRequirement(1); });
}
void cmMcmManager::initializeVirtualResources(int space) {
    eachMcm([space](cmMcm &m) { m.tasks.resetVirtual(space); });
}
// Applies the planned tasks of each MCM in one go, so the plan must be complete before this call.
void cmMcmManager::decreaseRealResourcesByRequirements() {
    eachMcm([](cmMcm &m) { m.tasks.decreaseRealResourcesByRequirements(); });
}
void cmMcmManager::increaseRealResourcesByRequirements() {
    eachMcm([](cmMcm &m) { m.tasks.increaseRealResourcesByRequirements(); });
}
void cmMcmManager::decreaseVirtualResourcesByRequirements() {
    eachMcm([](cmMcm &m) { m.tasks.decreaseVirtualResourcesByRequirements(); });
}
// Counterpart of the method above; it relies on the requirements being unchanged between the two
// calls.
void cmMcmManager::increaseVirtualResourcesByRequirements() {
    eachMcm([](cmMcm &m) { m.tasks.increaseVirtualResourcesByRequirements(); });
}
