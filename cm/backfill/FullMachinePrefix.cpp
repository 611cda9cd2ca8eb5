/*
 * Keeps, for one cycle on one thread, what placement walks learned about machines without free
 * starters. The methods that read or extend the record go through current() first, which empties
 * it when a release or a new requirement generation was counted, and turns them away outside V0.
 */
#include "cm/backfill/FullMachinePrefix.h"

#include <algorithm>

#include "cm/state/cmMachine.h"
#include "cm/state/cmMachineRequirements.h"
#include "util/VirtualSpaces.h"

namespace {
thread_local FullMachinePrefix *current_prefix = nullptr;

// The walk reads V0 alone.
bool in_v0() {
    VirtualSpaces *vs = virtual_spaces();
    return vs != nullptr && vs->current_index == 0 && vs->last_index == 0;
}
}  // namespace

FullMachinePrefix *FullMachinePrefix::active() { return current_prefix; }

// own() is null unless this scope made the record; the counts taken here are the baseline for
// current().
FullMachinePrefix::Scope::Scope() : CycleScope(current_prefix) {
    if (FullMachinePrefix *made = own()) {
        made->_seen_releases = StarterReleases::count();
        made->_seen_generation = RequirementMemo::generation();
    }
}

bool FullMachinePrefix::current() {
    const uint64_t releases = StarterReleases::count();
    const uint64_t generation = RequirementMemo::generation();
    if (releases != _seen_releases || generation != _seen_generation) {
        _prefix.clear();
        _free.free.clear();
        _free.machine.clear();
        _seen_releases = releases;
        _seen_generation = generation;
    }
    // Outside V0 the record is only withheld, not emptied, so it serves again once the walk is
    // back in V0.
    return in_v0();
}

size_t FullMachinePrefix::usable(const std::vector<cmMachine *> &order) {
    if (!current()) return 0;
    // Only the part of the record that the order still starts with.
    const size_t n = std::min(order.size(), _prefix.size());
    const auto end =
        std::mismatch(_prefix.begin(), _prefix.begin() + static_cast<long>(n), order.begin()).first;
    // With [A, B, C] recorded and an order of A, B, D, this leaves [A, B] and the result is 2.
    _prefix.erase(end, _prefix.end());
    return _prefix.size();
}

size_t FullMachinePrefix::known_full(const std::vector<cmMachine *> &order) {
    if (!current()) return 0;
    const size_t n = std::min(order.size(), _prefix.size());
    return static_cast<size_t>(
        std::mismatch(_prefix.begin(), _prefix.begin() + static_cast<long>(n), order.begin())
            .first -
        _prefix.begin());
}

void FullMachinePrefix::learned(const std::vector<cmMachine *> &order, size_t position, bool full) {
    // Only the next position may be added; a gap would pass off an unvisited machine as full.
    if (!current() || !full || position != _prefix.size() || position >= order.size()) return;
    _prefix.push_back(order[position]);
}

void FullMachinePrefix::learned_free(const cmMachine *m, int free, bool master) {
    const int i = m->machine_index;
    if (i < 0 || !current()) return;
    const size_t at = static_cast<size_t>(i);
    if (at >= _free.free.size()) {
        _free.free.resize(at + 1, INT_MAX);
        _free.machine.resize(at + 1, nullptr);
    }
    _free.free[at] = master ? INT_MAX : free;
    // The machine is kept beside its count so that Bounds::of does not apply it to another machine
    // at the same index.
    _free.machine[at] = m;
}

const FullMachinePrefix::Bounds *FullMachinePrefix::free_bounds() {
    return current() ? &_free : nullptr;
}
