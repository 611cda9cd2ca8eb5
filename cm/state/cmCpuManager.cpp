/*
 * Tracks CPU use as bit sets, one for real space, one per virtual space and one for accumulated
 * requirements, and cuts the usable CPUs into one usage per task. Booking adds a usage's bits and
 * releasing removes them; these are plain sets, with no count per CPU. check_usage and the
 * requirement test read the window's combined use, while the booking methods change the sets
 * through applyEverySpace or applyWindow. A release in real space also records its highest CPU,
 * which later decides where check_usage starts sharing busy CPUs.
 */
#include "cm/state/cmCpuManager.h"

#include <algorithm>

#include "coremz/model/MzAdapter.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/StepScheduleResult.h"
#include "coremz/runtime/debug.h"
#include "util/VirtualSpaces.h"

namespace {

// Index scans stop after this many steps.
const int SCAN_LIMIT = 10002;

void add_bits(BitArray &to, const BitArray &set) { to |= set; }

void remove_bits(BitArray &from, const BitArray &set) {
    // Bits of set beyond the end of from need no clearing, so the shorter length bounds the loop.
    const int n = std::min(from.size(), set.size());
    for (int i = 0; i < n; i++)
        if (set.test(i)) from.clear(i);
}

string bits_text(const BitArray &b) {
    string s;
    b.output_vector(s);
    return s;
}

}  // namespace

BitArray cpus_in_both(const BitArray &a, const BitArray &b) {
    BitArray out(std::max(a.size(), b.size()));
    const int n = std::min(a.size(), b.size());
    for (int i = 0; i < n; i++)
        if (a.test(i) && b.test(i)) out.set(i);
    return out;
}

cmCpuManager::cmCpuManager() {
    last_released_cpu = -1;
    used_cpus.clearAll();
    VirtualSpaces *vs = virtual_spaces();
    // Running to count rather than last_index also empties the slots that are not in use yet.
    for (int p = 0; p < vs->count; p++) used_cpus.slot(vs->slot(p)).clearAll();
}

cmCpuManager::~cmCpuManager() {}

BitArray cmCpuManager::busyInWindow() const { return used_cpus.usedInWindow(avail_cpus.size()); }

// Narrows avail to the usable CPUs, derives the task count, then walks avail in index order and
// closes a usage at every R CPUs. With 8 consumable CPUs, 6 and 7 busy, R = 2 and wantedTasks = 4,
// avail is 0-5, result is min(4, 6 / 2) = 3 and the usages are 0 1, 2 3 and 4 5.
int cmCpuManager::check_usage(int const &R, int const &minTasks, int const &wantedTasks,
                              std::vector<CpuUsage *> &usages, BitArray const *mask,
                              int const &when) const {
    dprintfx(D_PERF_DETAIL, "cmCpuManager::check_usage: Entered\n");
    const int N = avail_cpus.size();
    MzMachine *m = machine;
    const bool cc = m != nullptr && m->isConsumableCpusEnabled();
    BitArray avail = mask != nullptr ? cpus_in_both(avail_cpus, *mask) : avail_cpus;
    // These requests end before shortfall, so no reason is stored for them even without a mask.
    if (avail.ones() == 0 || R < 0 || wantedTasks < 1) {
        dprintfx(D_PERF_DETAIL, "cmCpuManager::check_usage: Exiting(%d)\n", __LINE__);
        return 0;
    }
    int result = 0;
    // Shared CPUs, or tasks that ask for none, are not bounded by the CPU count. Otherwise whole
    // tasks count: 8 CPUs with R = 3 give 8 / 3 = 2.
    if (when == 1) result = (!cc || R == 0) ? wantedTasks : std::min(wantedTasks, avail.ones() / R);
    const BitArray busy = busyInWindow();
    const BitArray free = bits_minus(avail_cpus, busy);
    if (when == 0) {
        if (!cc && R != 0) {
            // CPUs are shared: free ones first, then busy ones from the CPU
            // after the last released one on.
            BitArray chosen = cpus_in_both(avail, free);
            int tasks = chosen.ones() / std::max(R, 1);
            // Without a usable last released CPU the scan starts at CPU 0 and stops at the end
            // instead of wrapping.
            const int last =
                (last_released_cpu >= 0 && last_released_cpu < N) ? last_released_cpu : -1;
            int added = 0;
            int i = last + 1;
            for (int steps = 0; steps < SCAN_LIMIT; steps++) {
                if (tasks >= wantedTasks) break;
                if (i >= N) {
                    if (last == -1) break;
                    i = 0;
                }
                // Meeting last again ends the round: with N = 4 and last = 1 the scan visits 2, 3,
                // 0.
                if (i == last) break;
                if (avail.test(i) && !chosen.test(i)) {
                    chosen.set(i);
                    if (++added % R == 0) tasks++;
                }
                i++;
            }
            // When even sharing does not reach minTasks, avail keeps every CPU the mask allows.
            if (tasks >= minTasks) avail = chosen;
        } else if (cc && R != 0) {
            avail = cpus_in_both(avail, free);
        }
        result = (!cc || R == 0) ? wantedTasks : std::min(wantedTasks, avail.ones() / R);
    }
    auto shortfall = [&](int got) {
        if (mask == nullptr) {
            StepScheduleResult::storeMachineResult(
                826,
                "This machine cannot not meet the %s request of this step. The number of tasks "
                "meeting the requirement = %d, needed = %d.",
                "RSet/CPU", got, minTasks);
            dprintfx(D_PERF_DETAIL, "cmCpuManager::check_usage: Exiting(%d)\n", __LINE__);
            return 0;
        }
        dprintfx(D_PERF_DETAIL, "cmCpuManager::check_usage: Exiting(%d)\n", __LINE__);
        return got;
    };
    // minTasks may be 0 or less, so a result below 1 needs its own test.
    if (result < minTasks || result < 1) return shortfall(result);

    const size_t first = usages.size();
    int built = 0;
    if (R != 0) {
        BitArray cur(N);
        int counted = 0;
        int i = 0;
        for (int steps = 0; steps < SCAN_LIMIT && built < result; steps++) {
            if (i >= N) {
                // Consumable CPUs are handed out once, so the walk ends at the last CPU. Shared
                // ones wrap, even inside a task: N = 4 and R = 3 give 0-2, then 3, 0 and 1.
                if (cc) break;
                i = 0;
            }
            if (avail.test(i)) {
                cur.set(i);
                if (++counted == R) {
                    CpuUsage *u = new CpuUsage(cur);
                    u->get_ref("cmCpuManager::check_usage");
                    usages.push_back(u);
                    built++;
                    cur = BitArray(N);
                    counted = 0;
                }
            }
            i++;
        }
    } else {
        for (; built < result && built < SCAN_LIMIT; built++) {
            CpuUsage *u = new CpuUsage(avail);
            u->get_ref("cmCpuManager::check_usage");
            usages.push_back(u);
        }
    }
    if (built < minTasks || built < 1) {
        // The scan ended early: nothing is handed out.
        while (usages.size() > first) {
            // Gives back the reference taken above; usages that were in the vector before the call
            // lie below first and stay.
            usages.back()->rel_ref("cmCpuManager::check_usage");
            usages.pop_back();
        }
        return shortfall(built);
    }
    dprintfx(D_PERF_DETAIL, "cmCpuManager::check_usage: Exiting(%d)\n", __LINE__);
    return built;
}

// Busy CPUs, requirement and usage must be pairwise disjoint. A null usage counts as an empty set,
// so it still fails when the requirement meets busy CPUs.
bool cmCpuManager::test_schedule_with_requirements(CpuUsage *usage) {
    const BitArray busy = busyInWindow();
    const BitArray &req = used_cpus.requirement();
    BitArray none;
    const BitArray &u = usage != nullptr ? usage->cpuBArray() : none;
    const BitArray a = cpus_in_both(busy, req), b = cpus_in_both(u, busy), c = cpus_in_both(u, req);
    if (dprintf_flag_is_set(D_FULLDEBUG))
        dprintfx(D_FULLDEBUG,
                 "AFNT #cmCpuManager# %s:  used_cpus = %s used_req_cpus = %s  used_cu_cpus = %s "
                 "req_cu_cpus %s \n",
                 "Boolean cmCpuManager::test_schedule_with_requirements(CpuUsage*)",
                 bits_text(busy).data(), bits_text(a).data(), bits_text(b).data(),
                 bits_text(c).data());
    return a.ones() == 0 && b.ones() == 0 && c.ones() == 0;
}

void cmCpuManager::growForUsage(const CpuUsage *usage) {
    const int n = usage->cpuBArray().size();
    // Runs before bits are added or removed, so that the sets can hold the highest CPU of the
    // usage.
    if (n > used_cpus.real().size() || n > used_cpus.requirement().size()) used_cpus.growTo(n);
}

void cmCpuManager::applyEverySpace(const BitArray &set, bool add, bool withReal) {
    if (withReal) {
        if (add)
            add_bits(used_cpus.real(), set);
        else
            remove_bits(used_cpus.real(), set);
    }
    VirtualSpaces *vs = virtual_spaces();
    // The test against count keeps the walk inside the table should last_index lie beyond it.
    for (int p = 0; p <= vs->last_index && p < vs->count; p++) {
        BitArray &b = used_cpus.slot(vs->slot(p));
        if (add)
            add_bits(b, set);
        else
            remove_bits(b, set);
    }
}

void cmCpuManager::applyWindow(const BitArray &set, bool add) {
    VirtualSpaces *vs = virtual_spaces();
    for (int p = vs->current_index; p <= vs->last_index && p < vs->count; p++) {
        // A window that starts below 0 has no slots there, so the walk begins in effect at V0.
        if (p < 0) continue;
        BitArray &b = used_cpus.slot(vs->slot(p));
        if (add)
            add_bits(b, set);
        else
            remove_bits(b, set);
    }
}

void cmCpuManager::decreaseRealResources(CpuUsage *usage) {
    if (usage == nullptr) return;
    growForUsage(usage);
    applyEverySpace(usage->cpuBArray(), true, true);
}

void cmCpuManager::increaseRealResources(CpuUsage *usage) {
    if (usage == nullptr) return;
    const int high = bits_highest(usage->cpuBArray());
    // A usage without CPUs has no highest one and leaves the earlier value in place.
    if (high >= 0) last_released_cpu = high;
    growForUsage(usage);
    applyEverySpace(usage->cpuBArray(), false, true);
}

void cmCpuManager::initializeRequirementsOnResources() { used_cpus.requirement().clearAll(); }

void cmCpuManager::increaseRequirementsOnResources(CpuUsage *usage) {
    if (usage == nullptr) return;
    growForUsage(usage);
    add_bits(used_cpus.requirement(), usage->cpuBArray());
}

void cmCpuManager::decreaseRequirementsOnResources(CpuUsage *usage) {
    if (usage == nullptr) return;
    growForUsage(usage);
    remove_bits(used_cpus.requirement(), usage->cpuBArray());
}

void cmCpuManager::initializeVirtualResources(int space) {
    VirtualSpaces *vs = virtual_spaces();
    if (space < 0 || space >= vs->count) return;
    // Space 0 starts from real use and any other space from the one before it. Spaces must
    // therefore be initialized in ascending order for earlier bookings to carry forward.
    BitArray from = space == 0 ? used_cpus.real() : used_cpus.slot(vs->slot(space - 1));
    used_cpus.slot(vs->slot(space)) = from;
}

void cmCpuManager::decreaseRealResourcesByRequirements() {
    const BitArray req = used_cpus.requirement();
    applyEverySpace(req, true, true);
}

void cmCpuManager::increaseRealResourcesByRequirements() {
    const BitArray req = used_cpus.requirement();
    applyEverySpace(req, false, true);
}

void cmCpuManager::decreaseVirtualResourcesByRequirements() {
    const BitArray req = used_cpus.requirement();
    applyWindow(req, true);
}

void cmCpuManager::increaseVirtualResourcesByRequirements() {
    const BitArray req = used_cpus.requirement();
    applyWindow(req, false);
}
