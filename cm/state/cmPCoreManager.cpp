/*
 * Places the tasks of a step on processor cores and keeps count of the tasks that each core runs.
 * check_usage() first turns away requests that the SMT state or the numbers rule out, then walks
 * combinations of candidate cores and hands the CPUs of each to the CPU manager, which fills the
 * usages. When too few tasks fit, it releases what it appended and, if the request has a fallback,
 * tries again by CPU count alone. The booking methods find the cores of a usage by CPU overlap and
 * change their real amounts or their requirements. Requirements are reset first, then gathered
 * usage by usage, and applied to the real or virtual amounts in one go.
 */
#include "cm/state/cmPCoreManager.h"

#include <algorithm>

#include "cm/state/cmCpuManager.h"
#include "coremz/model/MzAdapter.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/ResourceAmountDiscrete.h"
#include "coremz/model/StepScheduleResult.h"
#include "coremz/runtime/debug.h"
#include "util/VirtualSpaces.h"

namespace {

// Bounds the whole walk of one check, not the search for one task, because the combinations grow
// fast: 8 cores out of 32 can be chosen in over ten million ways. Tasks placed before the limit
// still count.
const int COMBINATION_LIMIT = 10002;

// Both texts take the requirement, the reason, the tasks met and the tasks needed, in this order,
// and differ only by a blank.
#define MSG_A                                                                                  \
    "The \" %s \"  requirement of this job step cannot be satisfied on this machine because "  \
    "of  the following reason : \" %s \". The resource requirement can be satisfied for only " \
    "%d of the %d tasks requested.\n"
#define MSG_B                                                                                 \
    "The \" %s \"  requirement of this job step cannot be satisfied on this machine because " \
    "of  the following reason : \" %s \".  The resource requirement can be satisfied for "    \
    "only %d of the %d tasks requested.\n"

// Gives back the reference of each usage from the end down to index first; entries before it
// belong to the caller and stay.
void release_from(std::vector<CpuUsage *> &usages, size_t first) {
    while (usages.size() > first) {
        if (usages.back() != nullptr) usages.back()->rel_ref("cmPCoreManager::check_usage");
        usages.pop_back();
    }
}

// With a fallback the task may have been placed without regard to cores, so it does not count as
// an affinity task. Booking and its undoing must get the same request, or affinity_tasks no longer
// balances.
bool core_affinity(const PCoreReq &r) { return r.taskAffinity() && r.fallback == 0; }

}  // namespace

// Null without a machine and also when its CPU manager is of another class.
cmCpuManager *cmPCoreManager::cpuManager() const {
    return machine != nullptr ? dynamic_cast<cmCpuManager *>(machine->cpuManager()) : nullptr;
}

int cmPCoreManager::machineCpus() const {
    cmCpuManager *c = cpuManager();
    return c != nullptr ? c->availCpusBArray().size() : 0;
}

// Takes the cpc lowest usable CPUs of each core, and nothing from a core that has fewer. With
// cores {0,1} and {2,3} and CPU 0 busy, cpc 1 gives {1,2} and cpc 2 gives {2,3}. Busy CPUs count
// as usable when when is 1. For cpc 0 the result is empty, so a caller must not apply it then.
BitArray cmPCoreManager::getCpusPerPCoreMask(int const &cpc, int const &when) const {
    const int N = machineCpus();
    BitArray out(N);
    cmCpuManager *c = cpuManager();
    if (cpc <= 0 || c == nullptr) return out;
    BitArray free = c->availCpusBArray();
    if (when != 1) free = bits_minus(free, c->busyInWindow());
    for (MzPCore *core : core_list) {
        const int low = bits_lowest(core->cpus());
        // A core without CPUs would start the loop below at a negative index.
        if (low < 0) continue;
        BitArray got(N);
        int n = 0;
        for (int i = low; i < N && n < cpc; i++)
            if (core->cpus().test(i) && free.test(i)) {
                got.set(i);
                n++;
            }
        if (n == cpc) out |= got;
    }
    return out;
}

void cmPCoreManager::getPCoreCpuArray(std::vector<MzPCore *> const &cores, BitArray &cpus) const {
    cpus = BitArray(machineCpus());
    for (MzPCore *c : cores)
        if (c != nullptr) cpus |= c->cpus();
}

// Returns the number of tasks placed, or 0 with usages as it was on entry. A null mask sets no
// limit. prefLevel is written only at the last exit, so it keeps the caller's value on success and
// after the early refusals.
int cmPCoreManager::check_usage(PCoreReq const &req, int const &minTasks, int const &wantedTasks,
                                std::vector<CpuUsage *> &usages, BitArray const *mask,
                                int const &when, int &prefLevel) const {
    dprintfx(D_PERF_DETAIL, "cmPCoreManager::check_usage: Entered\n");
    // __LINE__ is passed in by the callers so that the trace names the exit taken and not this
    // lambda.
    auto leave = [](int line, int v) {
        dprintfx(D_PERF_DETAIL, "cmPCoreManager::check_usage: Exiting(%d)\n", line);
        return v;
    };
    const int smt = machine != nullptr ? machine->smt_state : SMT_NOT_SUPPORT;
    const bool F = req.fallback != 0;
    const int cpc = req.cpus_per_core;
    const int count = req.count;
    cmCpuManager *cpu = cpuManager();
    if (!F && smt == SMT_NOT_SUPPORT) {
        StepScheduleResult::storeMachineResult(807, MSG_B, "processor core affinity",
                                               "SMT is not support on this machine", 0, minTasks);
        return leave(__LINE__, 0);
    }
    if (mask != nullptr && mask->ones() == 0) {
        StepScheduleResult::storeMachineResult(
            826,
            "This machine cannot meet the \" %s \" request of this step. The number of tasks "
            "meeting the requirement = %d, needed = %d .\n",
            "processor core affinity", 0, minTasks);
        return leave(__LINE__, 0);
    }
    // Unlike the SMT test above, this one also stops a request with a fallback.
    if (cpc != 0 && smt != SMT_ENABLED) {
        StepScheduleResult::storeMachineResult(807, MSG_A, "processor core affinity",
                                               "SMT is not enabled on this machine", 0, minTasks);
        return leave(__LINE__, 0);
    }
    // Past this point machine is set too, because cpuManager() gives null without one, and the
    // code below dereferences it. minTasks may still be 0.
    if (cpu == nullptr || count < 0 || cpc < 0 || req.parallel_threads < 0 || wantedTasks < 1 ||
        minTasks > wantedTasks) {
        StepScheduleResult::storeMachineResult(807, MSG_B, "processor core affinity",
                                               "the processor core request cannot be used", 0,
                                               minTasks);
        return leave(__LINE__, 0);
    }
    // With SMT disabled, CPUs are asked for as cores: count 4 then takes 4 cores, where with SMT
    // enabled and no cpus_per_core it would take 2.
    const int mode = (req.kind == PCoreReq::CPU && smt == SMT_DISABLED) ? PCoreReq::CORE : req.kind;
    const BitArray free = bits_minus(cpu->availCpusBArray(), cpu->busyInWindow());
    const bool cc = machine->isConsumableCpusEnabled();
    // Here all wanted tasks count as met without any usage being appended, so the result can
    // exceed the records added.
    if (when == 1 && (!cc || F)) return leave(__LINE__, wantedTasks);
    if (cpc > 2 && !F) {
        dprintfx(D_FULLDEBUG,
                 "AFNT:#cmPCoreManager# not enough processor cores with sufficient cpus \n");
        StepScheduleResult::storeMachineResult(
            807, MSG_B, "processor core affinity",
            "The number of cpus per core requested cannot be met", 0, minTasks);
        return leave(__LINE__, 0);
    }
    const int threads = req.parallel_threads;
    // With count 3, up to 6 threads pass when SMT is enabled and up to 3 when it is disabled.
    const bool too_many_threads =
        (smt == SMT_ENABLED && threads > 2 * count) || (smt == SMT_DISABLED && threads > count);
    if (too_many_threads) {
        dprintfx(D_FULLDEBUG,
                 "AFNT:#cmPCoreManager# Not enough processor cores with sufficient cpus to bind "
                 "all Parallel Threads. \n");
        StepScheduleResult::storeMachineResult(
            802, MSG_B, "Parallel Threads",
            "The number of cpus from requested Cores are not enough to bind requested Parallel "
            "Threads",
            0, minTasks);
        return leave(__LINE__, 0);
    }
    int cpt;    // cores per task
    int R = 0;  // CPUs per task
    if (mode == PCoreReq::CORE) {
        cpt = std::max(count, 1);
    } else {
        R = std::max(count, 1);
        // A core is reckoned at two CPUs at most. Five CPUs per task need (5+1)/2 = 3 cores when
        // cpc is 0 or 2, and 5 cores when cpc is 1.
        const int per = cpc == 0 ? 2 : std::min(cpc, 2);
        cpt = (R + per - 1) / per;
    }

    const size_t first = usages.size();
    int met = 0;
    bool done = false;
    std::vector<MzPCore *> cand;
    for (MzPCore *c : core_list) {
        BitArray b = c->cpus();
        if (when != 1) b = cpus_in_both(b, free);
        if (mask != nullptr) b = cpus_in_both(b, *mask);
        // At least one usable CPU is required even when cpc is 0, so a fully busy core never
        // enters a combination.
        if (b.ones() >= std::max(cpc, 1)) cand.push_back(c);
    }
    if (static_cast<int>(cand.size()) >= cpt) {
        for (MzPCore *c : cand) c->setTasksRunningAcc(0);
        std::vector<MzPCore *> comb(cand.begin(), cand.begin() + cpt);
        // Computed once for all rounds. It stays valid although tasks are placed meanwhile,
        // because their cores leave the candidates.
        const BitArray per_core = getCpusPerPCoreMask(cpc, when);
        for (int tries = 1;; tries++) {
            if (tries > COMBINATION_LIMIT) {
                dprintfx(D_FULLDEBUG,
                         "AFNT:#cmPCoreManager# The maximium iterations over processor core "
                         "combinations reached. Could not find enough processor cores.\n");
                break;
            }
            BitArray sel(machineCpus());
            for (MzPCore *c : comb) sel |= c->cpus();
            if (cpc != 0) sel = cpus_in_both(sel, per_core);
            // R has to be taken before the mask is applied. For a core {0,1} and a mask {0}, R is
            // 2 and one CPU is left, so the core is refused; the other way round the task would
            // get half a core.
            if (mode == PCoreReq::CORE) R = sel.ones();
            if (mask != nullptr) sel = cpus_in_both(sel, *mask);
            int got = 0;
            if (R >= 1 && sel.ones() >= R) {
                // Never more than the tasks still wanted.
                const int rest = wantedTasks - met;
                // One combination may take several tasks: with R 1 and cpc 0, a core with two free
                // CPUs has room for two.
                got = cpu->check_usage(R, 1, rest, usages, &sel, when);
                met += got;
            }
            if (got != 0)
                for (MzPCore *c : comb) c->setTasksRunningAcc(c->tasksRunningAcc() + 1);
            if (met >= wantedTasks) {
                done = true;
                break;
            }
            if (got == 0) {
                if (next_combination(cand.begin(), cand.end(), comb.begin(), comb.end(), cpt))
                    continue;
                // No set of cpt cores was enough, which happens when cores are partly busy: a task
                // of 2 CPUs may need two cores with one free CPU each. The larger cpt stays for
                // the tasks that follow. In CORE mode the number of cores is the request itself
                // and must not grow.
                if (mode == PCoreReq::CPU && cpt < static_cast<int>(cand.size())) {
                    cpt++;
                    comb.assign(cand.begin(), cand.begin() + cpt);
                    continue;
                }
                break;
            }
            // No two combinations that received tasks share a core. The size test must follow,
            // since cand.begin() + cpt would otherwise pass the end.
            for (MzPCore *c : comb) cand.erase(std::find(cand.begin(), cand.end(), c));
            if (static_cast<int>(cand.size()) < cpt) break;
            comb.assign(cand.begin(), cand.begin() + cpt);
        }
    }
    // The test for at least one task keeps an empty result from counting as success when minTasks
    // is 0.
    if (done || (met >= minTasks && met >= 1)) return leave(__LINE__, met);

    // The fallback has to place all tasks itself, so the partial result goes first; met is kept
    // for the report below.
    release_from(usages, first);
    if (F) {
        const int per_task = smt == SMT_ENABLED ? req.cpuReq() : count;
        const int got = cpu->check_usage(per_task, minTasks, wantedTasks, usages, mask, when);
        if (got >= minTasks && got >= 1) return leave(__LINE__, got);
        release_from(usages, first);
    }
    // Reports what the core walk reached, even though those usages are released and a fallback may
    // have been tried since.
    prefLevel = met;
    StepScheduleResult::storeMachineResult(807, MSG_B, "processor core affinity",
                                           "not enough processor cores available on this machine",
                                           met, minTasks);
    return leave(__LINE__, 0);
}

// Calls f once for each core that shares at least one CPU with the usage: CPUs {1,2} reach both of
// the cores {0,1} and {2,3}. A null usage does nothing.
template <class F>
void cmPCoreManager::eachCoreOf(CpuUsage *usage, F f) {
    if (usage == nullptr) return;
    for (MzPCore *c : core_list)
        if (cmPCore *p = dynamic_cast<cmPCore *>(c))
            if (bits_intersect(p->cpus(), usage->cpuBArray())) f(*p);
}

// The amounts count tasks, so taking resources away increases them.
void cmPCoreManager::decreaseRealResources(CpuUsage *usage, PCoreReq const &req) {
    const bool aff = core_affinity(req);
    eachCoreOf(usage, [aff](cmPCore &p) {
        p.all_tasks.increaseReal(1, virtual_spaces()->last_index);
        if (aff) p.affinity_tasks.increaseReal(1, virtual_spaces()->last_index);
    });
}

void cmPCoreManager::increaseRealResources(CpuUsage *usage, PCoreReq const &req) {
    const bool aff = core_affinity(req);
    eachCoreOf(usage, [aff](cmPCore &p) {
        p.all_tasks.decreaseReal(1, virtual_spaces()->last_index);
        if (aff) p.affinity_tasks.decreaseReal(1, virtual_spaces()->last_index);
    });
}

void cmPCoreManager::initializeRequirementsOnResources() {
    for (MzPCore *c : core_list)
        if (cmPCore *p = dynamic_cast<cmPCore *>(c)) {
            p->all_tasks.resetRequirement();
            p->affinity_tasks.resetRequirement();
        }
}

// Only notes the need; the real amounts change when the requirements are applied.
void cmPCoreManager::increaseRequirementsOnResources(CpuUsage *usage, PCoreReq const &req) {
    const bool aff = core_affinity(req);
    eachCoreOf(usage, [aff](cmPCore &p) {
        p.all_tasks.increaseRequirement(1);
        if (aff) p.affinity_tasks.increaseRequirement(1);
    });
}

void cmPCoreManager::decreaseRequirementsOnResources(CpuUsage *usage, PCoreReq const &req) {
    const bool aff = core_affinity(req);
    eachCoreOf(usage, [aff](cmPCore &p) {
        p.all_tasks.decreaseRequirement(1);
        if (aff) p.affinity_tasks.decreaseRequirement(1);
    });
}

void cmPCoreManager::initializeVirtualResources(int space) {
    for (MzPCore *c : core_list)
        if (cmPCore *p = dynamic_cast<cmPCore *>(c)) {
            p->all_tasks.resetVirtual(space);
            p->affinity_tasks.resetVirtual(space);
        }
}

// Keeps the two amounts of a core in step. It is a macro because op is the name of a method.
#define EACH_AMOUNT(op)                                \
    for (MzPCore * c : core_list)                      \
        if (cmPCore *p = dynamic_cast<cmPCore *>(c)) { \
            p->all_tasks.op();                         \
            p->affinity_tasks.op();                    \
        }

// The direction is left to the amount here, whereas decreaseRealResources() turns it round itself
// by calling increaseReal().
void cmPCoreManager::decreaseRealResourcesByRequirements() {
    EACH_AMOUNT(decreaseRealResourcesByRequirements)
}
void cmPCoreManager::increaseRealResourcesByRequirements() {
    EACH_AMOUNT(increaseRealResourcesByRequirements)
}
void cmPCoreManager::decreaseVirtualResourcesByRequirements() {
    EACH_AMOUNT(decreaseVirtualResourcesByRequirements)
}
void cmPCoreManager::increaseVirtualResourcesByRequirements() {
    EACH_AMOUNT(increaseVirtualResourcesByRequirements)
}
