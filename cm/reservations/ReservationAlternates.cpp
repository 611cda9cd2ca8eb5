#include "cm/reservations/ReservationAlternates.h"

#include <algorithm>
#include <mutex>

#include "cm/backfill/Hard.h"
#include "cm/reservations/MakeReservation.h"
#include "cm/reservations/ReservationSelection.h"
#include "cm/reservations/cmReservation.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "coremz/model/RecurringSchedule.h"
#include "coremz/model/ZbPartition.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "util/VirtualSpaces.h"

namespace {

// The space before the first one at or after end (the first when that is
// the first), or the last space when none is.
int last_interfering(const VirtualSpaces *vs, long end) {
    for (int i = 0; i < vs->count; i++)
        if (vs->time(i) >= end) return i == 0 ? 0 : i - 1;
    return vs->count - 1;
}

// The machines of the request for the window [begin, end): a space is
// opened at begin for the gathering and taken out again afterwards.
std::vector<cmMachine *> select_for_window(cm *n, Hard *hard, const AlternateSearch &s, long begin,
                                           long end) {
    std::vector<cmMachine *> out;
    VirtualSpaces *vs = virtual_spaces();
    if (begin < vs->time(0)) begin = vs->time(0);
    string leave_out = s.existing != nullptr ? s.existing->id : string();
    hard->insert_reservation_virtual_space(begin, end, s.existing != nullptr ? &leave_out : nullptr,
                                           -1, 1);
    int at = hard->addVirtualSpace(begin);
    if (at < 0) return out;
    const int last = last_interfering(vs, end);
    vs->current_index = at;
    vs->last_index = last < at ? at : last;
    const int found = gatherMachinesAvailableForReservation(
        n, static_cast<int>(begin), static_cast<int>(end), s.existing, s.who_can_reserve);
    if (s.data_type == RESERVATION_BY_NODE) {
        if (found >= s.number_of_nodes) out = selectMachinesForReservation(n, s.number_of_nodes);
    } else if (s.data_type == RESERVATION_BY_JOBSTEP && s.step != nullptr && found > 0) {
        const string id = s.step->id();
        {
            MZ_WRITE_HOLD(hold, s.step->stepLock(), id.data());
            out = selectMachinesForReservation(n, s.step);
        }
        // Where the step would run, when each of those machines is free.
        const std::vector<cmMachine *> free = candidatesForReservation(n);
        for (cmMachine *m : out)
            if (std::find(free.begin(), free.end(), m) == free.end()) {
                out.clear();
                break;
            }
    }
    if (hard->isEmptyVirtualSpace(at)) hard->removeVirtualSpace(at);
    return out;
}

bool all_among(const std::vector<cmMachine *> &some, const std::vector<cmMachine *> &set) {
    for (cmMachine *m : some)
        if (std::find(set.begin(), set.end(), m) == set.end()) return false;
    return true;
}

// Whether some occurrence of the axis' spaces lies after t.
bool space_after(const VirtualSpaces *vs, long t) {
    for (int i = 0; i < vs->count; i++)
        if (vs->time(i) > t) return true;
    return false;
}

}  // namespace

int selectAltResourceForRecurringReservation(cm *n, const AlternateSearch &s,
                                             std::vector<cmMachine *> &selection,
                                             ReservationAlternates &alternates) {
    if (s.schedule == nullptr || !selection.empty()) return 0;
    Hard *hard = s.hard;
    if (hard == nullptr) return -13;
    VirtualRangeKeeper range;
    alternates.clear();
    auto fail = [&](int rc) {
        alternates.clear();
        selection.clear();
        return rc;
    };
    // Every reservation that the occurrences up to the horizon can meet is
    // put on the axis (the changed one left out), so that a change of
    // resources further on shows as a space.
    const int64_t last_end = std::max(s.horizon, s.first) + s.duration;
    string leave_out = s.existing != nullptr ? s.existing->id : string();
    hard->insert_reservation_virtual_space(static_cast<long>(s.first - s.setup),
                                           static_cast<long>(last_end),
                                           s.existing != nullptr ? &leave_out : nullptr, -1, 1);
    VirtualSpaces *vs = virtual_spaces();
    selection = select_for_window(n, hard, s, static_cast<long>(s.first - s.setup),
                                  static_cast<long>(s.first + s.duration));
    if (selection.empty()) return fail(-13);

    int64_t current = s.first;
    for (;;) {
        const int64_t begin = current - s.setup;
        if (begin >= s.horizon || !space_after(vs, static_cast<long>(begin))) break;
        const int64_t next = s.schedule->nextOccurrence(current + 60);
        if (next <= 0) break;
        const int64_t next_begin = next - s.setup, next_end = next + s.duration;
        if (next_begin < current + s.duration) {
            dprintfx(D_ALWAYS,
                     "%s: selectAltResourceForRecurringReservation: occurrence %d begins "
                     "before occurrence %d ends.\n",
                     s.request, s.schedule->indexAtTime(next), s.schedule->indexAtTime(current));
            return fail(-38);
        }
        std::vector<cmMachine *> own = select_for_window(n, hard, s, static_cast<long>(next_begin),
                                                         static_cast<long>(next_end));
        if (own.empty()) {
            dprintfx(D_ALWAYS,
                     "%s: selectAltResourceForRecurringReservation: No enough resource for %d "
                     "occurrence.\n",
                     s.request, s.schedule->indexAtTime(next));
            return fail(-13);
        }
        if (!all_among(own, selection)) {
            std::vector<string> names;
            for (cmMachine *m : own) names.push_back(m->name());
            alternates.times.push_back(next);
            alternates.machines.push_back(names);
        }
        current = next;
    }
    return 0;
}

namespace {

// The alternate of r for the occurrence starting at t, or -1.
int alternate_at(const cmReservation *r, int64_t t) {
    if (!r->recurs()) return -1;
    for (size_t k = 0; k < r->alternate_times.size(); k++)
        if (r->alternate_times[k] == t) return static_cast<int>(k);
    return -1;
}

std::vector<string> machines_for(const cmReservation *r, int k) {
    if (k >= 0 && static_cast<size_t>(k) < r->alternate_machines.size())
        return r->alternate_machines[static_cast<size_t>(k)];
    std::vector<string> out;
    for (int i = 0; i < r->reserved_nodes.size(); i++) out.push_back(r->reserved_nodes[i]);
    return out;
}

ZbPartition *partition_for(const cmReservation *r, int k) {
    if (k >= 0 && static_cast<size_t>(k) >= r->alternate_machines.size() &&
        static_cast<size_t>(k) < r->alternate_partitions.size())
        return r->alternate_partitions[static_cast<size_t>(k)];
    return r->zb_partition;
}

}  // namespace

int overlap_resource(cmReservation *a, int64_t ta, cmReservation *b, int64_t tb) {
    if (a == nullptr || b == nullptr) return 0;
    const int ka = alternate_at(a, ta), kb = alternate_at(b, tb);
    if (a->zb_partition == nullptr) {
        const std::vector<string> ma = machines_for(a, ka), mb = machines_for(b, kb);
        for (const string &x : ma)
            if (std::find(mb.begin(), mb.end(), x) != mb.end()) return 1;
        return 0;
    }
    ZbPartition *pa = partition_for(a, ka), *pb = partition_for(b, kb);
    if (pa == nullptr) return -1;
    return pb != nullptr && pa->overlapWith(pb) ? 1 : 0;
}
