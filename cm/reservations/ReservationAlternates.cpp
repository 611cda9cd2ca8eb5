/*
 * Looks for machines for a repeating reservation, first as one set that serves all examined
 * occurrences and otherwise as a set per occurrence, and tells whether two reservations share
 * resources. The start times are listed and their windows checked before the time axis is touched.
 * Then each window in turn is laid on the same axis and gathered into the same context, so its
 * result is copied out before the next window replaces it. A scope guard undoes the axis changes
 * on each way out. A changed series feeds its current machines through the same search and stores
 * the alternates that the overlap test reads.
 */
#include "cm/reservations/ReservationAlternates.h"

#include <algorithm>
#include <climits>
#include <mutex>

#include "cm/backfill/Hard.h"
#include "cm/reservations/MakeReservation.h"
#include "cm/reservations/ReservationSelection.h"
#include "cm/state/cmReservation.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "coremz/model/RecurringSchedule.h"
#include "coremz/model/ZbPartition.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "util/VirtualSpaces.h"

namespace {

bool holds(const std::vector<cmMachine *> &v, const cmMachine *m) {
    return std::find(v.begin(), v.end(), m) != v.end();
}

// Order and counts do not matter, and an empty list is among any set, so callers that treat "no
// machines" as a failure test for it separately.
bool all_among(const std::vector<cmMachine *> &some, const std::vector<cmMachine *> &set) {
    for (cmMachine *m : some)
        if (!holds(set, m)) return false;
    return true;
}

// The machines of the request for the window [begin, end), with the
// other reservations of the window on the axis; candidates, when asked
// for, gets every machine free for the window (for a count) or the
// selection itself. rc is 0 or the host-list selection's code.
std::vector<cmMachine *> select_for_window(ReservationContext *n, const AlternateSearch &s,
                                           int64_t begin, int64_t end,
                                           std::vector<cmMachine *> *candidates, int &rc) {
    std::vector<cmMachine *> out;
    rc = 0;
    // The axis works in int. Later windows fit because later_occurrences stops before a start plus
    // duration would pass INT_MAX.
    const int b = static_cast<int>(begin), e = static_cast<int>(end);
    // The previous window's reservations must go first, or they would still occupy machines in
    // this one.
    if (s.hard != nullptr) s.hard->clearReservationVirtualSpace();
    const string leave_out = s.existing != nullptr ? cut_occurrence_id(s.existing->id) : string();
    placeReservationsOfWindow(
        n, b, e, s.existing != nullptr ? &leave_out : nullptr,
        s.data_type == RESERVATION_BY_HOSTLIST || s.data_type == RESERVATION_BY_NODE);
    switch (s.data_type) {
        case RESERVATION_BY_HOSTLIST:
            out = selectMachinesForReservation(n, s.node_list, rc, b, e, s.existing,
                                               s.who_can_reserve, 0);
            break;
        case RESERVATION_BY_NODE:
            // Gathering comes first: the two calls after it are given only the context, not the
            // window, so they depend on what this call left there.
            gatherMachinesAvailableForReservation(n, b, e, s.existing, s.who_can_reserve);
            if (candidates != nullptr) *candidates = candidatesForReservation(n);
            out = selectMachinesForReservation(n, s.number_of_nodes);
            break;
        case RESERVATION_BY_JOBSTEP: {
            if (s.step == nullptr ||
                gatherMachinesAvailableForReservation(n, b, e, s.existing, s.who_can_reserve) <= 0)
                break;
            // The step's own selection is not given the window, so its result is checked against
            // this list. One machine outside it empties the whole result, which the search then
            // treats as no resources for the occurrence.
            const std::vector<cmMachine *> free = candidatesForReservation(n);
            const string id = s.step->id();
            {
                // The step lock covers only the selection. The id is copied beforehand so that the
                // name given to the lock outlives the hold.
                MZ_WRITE_HOLD(hold, s.step->stepLock(), id.data());
                out = selectMachinesForReservation(n, s.step);
            }
            // Where the step would run, when each of those machines is free.
            if (!all_among(out, free)) out.clear();
            break;
        }
        default:
            break;
    }
    // For a host list or a step no other machines may stand in, so the selection is the whole
    // candidate list.
    if (candidates != nullptr && s.data_type != RESERVATION_BY_NODE) *candidates = out;
    return out;
}

// Takes the windows' reservations off the axis again when the search
// ends, with the spaces it opened that nothing else uses.
class AxisRestorer {
  public:
    // Times are recorded rather than indexes, because opening and removing spaces shifts the
    // indexes.
    explicit AxisRestorer(Hard *hard) : _hard(hard) {
        const VirtualSpaces *vs = virtual_spaces();
        for (int i = 0; i < vs->count; i++) _before.push_back(vs->time(i));
    }
    ~AxisRestorer() {
        if (_hard == nullptr) return;
        _hard->clearReservationVirtualSpace();
        // Spaces may share a time: those beyond the number at a time there
        // were before go, when empty.
        const VirtualSpaces *vs = virtual_spaces();
        // Walking downwards keeps the indexes still to be visited valid after a removal. The
        // lowest index reached is 1, so space 0 stays.
        for (int i = vs->count; i-- > 1;) {
            const long t = vs->time(i);
            int now = 0;
            // Counted again for each space, since a removal lowers it. With times 0, 100 before
            // and 0, 100, 100, 200 now, the empty spaces at 200 and the second 100 go; the
            // remaining 100 then counts 1 against 1 and stays.
            for (int k = 0; k < vs->count; k++) now += vs->time(k) == t;
            const long before = std::count(_before.begin(), _before.end(), t);
            if (now > before && _hard->isEmptyVirtualSpace(i)) _hard->removeVirtualSpace(i);
        }
    }
    AxisRestorer(const AxisRestorer &) = delete;
    AxisRestorer &operator=(const AxisRestorer &) = delete;

  private:
    Hard *_hard;
    std::vector<long> _before;
};

// The start times after the first that the search looks at.
std::vector<int64_t> later_occurrences(const AlternateSearch &s) {
    std::vector<int64_t> starts;
    int64_t cur = s.first;
    for (int i = 1; i < ALTERNATE_SEARCH_OCCURRENCES; i++) {
        // Asking from a minute past the current start moves the search on to a later occurrence.
        const int64_t next = s.schedule->nextOccurrence(cur + 60);
        if (next <= 0 || next - s.setup >= s.horizon) break;
        if (s.expiration > 0 && next > s.expiration) break;
        if (next + int64_t(s.duration) > INT_MAX) break;
        starts.push_back(next);
        cur = next;
    }
    return starts;
}

// Whether an occurrence's window (from its setup time) begins before the
// previous one ends; the line names the two.
bool windows_run_into_each_other(const AlternateSearch &s, const std::vector<int64_t> &starts) {
    // Comparing neighbours is enough: the starts ascend and share one duration, so the previous
    // window is the one that ends last.
    int64_t previous_end = s.first + int64_t(s.duration);
    int previous = s.schedule->indexAtTime(s.first);
    for (int64_t t : starts) {
        const int index = s.schedule->indexAtTime(t);
        // Windows may touch. With a first start of 1000 and a duration of 600 the end is 1600; a
        // next start of 2000 with a setup of 400 begins at 1600 and passes, while a setup of 500
        // begins at 1500 and fails.
        if (t - s.setup < previous_end) {
            dprintfx(D_ALWAYS,
                     "%s: selectAltResourceForRecurringReservation: the windows of occurrences %d "
                     "and %d run into each other.\n",
                     s.request, previous, index);
            return true;
        }
        previous_end = t + int64_t(s.duration);
        previous = index;
    }
    return false;
}

}  // namespace

std::vector<int64_t> laterOccurrenceStarts(const AlternateSearch &s) {
    if (s.schedule == nullptr) return std::vector<int64_t>();
    return later_occurrences(s);
}

int checkOccurrenceWindows(const AlternateSearch &s) {
    if (s.schedule == nullptr) return 0;
    return windows_run_into_each_other(s, later_occurrences(s)) ? -38 : 0;
}

int checkChangedSeriesWindows(const RecurringSchedule *schedule, int64_t first, int duration,
                              int setup, int64_t expiration) {
    AlternateSearch s;
    s.request = "RES: ChangeReservationCmd";
    s.schedule = schedule;
    s.first = first;
    s.duration = duration;
    s.setup = setup;
    // No horizon applies here, so the series is checked up to the occurrence limit, the expiration
    // or the int range, whichever comes first.
    s.horizon = INT64_MAX;
    s.expiration = expiration;
    return checkOccurrenceWindows(s);
}

int selectAltResourceForRecurringReservation(ReservationContext *n, const AlternateSearch &s,
                                             std::vector<cmMachine *> &selection,
                                             ReservationAlternates &alternates) {
    alternates.clear();
    if (s.schedule == nullptr) return 0;
    const std::vector<int64_t> starts = later_occurrences(s);
    if (starts.empty()) return 0;
    if (windows_run_into_each_other(s, starts)) {
        alternates.clear();
        selection.clear();
        return -38;
    }
    // Empties both outputs, so alternates collected before a later occurrence fails do not reach
    // the caller.
    auto fail = [&](int rc) {
        alternates.clear();
        selection.clear();
        return rc;
    };
    // Declared before the axis guard and so destroyed after it: the spaces are removed first, then
    // the range is put back. Both come after the early returns, which leave the axis alone.
    VirtualRangeKeeper range;
    AxisRestorer restore(s.hard);

    // One set for all: the first window's candidates (for a count; else
    // the selection) that every occurrence looked at has free.
    int rc = 0;
    std::vector<cmMachine *> common;
    std::vector<cmMachine *> first =
        select_for_window(n, s, s.first - s.setup, s.first + int64_t(s.duration), &common, rc);
    // The caller's choice replaces the one just made. A new request by count still keeps all
    // first-window candidates in common, so its final set may differ from that choice; a change, a
    // host list or a step is tied to the given machines.
    if (!selection.empty()) {
        first = selection;
        if (s.data_type != RESERVATION_BY_NODE || s.existing != nullptr) common = selection;
    }
    std::vector<std::vector<cmMachine *>> per(starts.size());
    for (size_t k = 0; k < starts.size(); k++) {
        std::vector<cmMachine *> candidates;
        per[k] = select_for_window(n, s, starts[k] - s.setup, starts[k] + int64_t(s.duration),
                                   &candidates, rc);
        // Filtering keeps the order of common, so the machines preferred in the first window stay
        // in front. If 2 are wanted from A, B, C, D and a later window has only B, C, D free, B
        // and C are taken.
        std::vector<cmMachine *> kept;
        for (cmMachine *m : common)
            if (holds(candidates, m)) kept.push_back(m);
        common = kept;
    }
    // A new request by count needs the number asked for; otherwise the whole first selection must
    // survive.
    const size_t wanted = s.data_type == RESERVATION_BY_NODE && s.existing == nullptr
                              ? static_cast<size_t>(s.number_of_nodes)
                              : first.size();
    if (!first.empty() && common.size() >= wanted &&
        (s.data_type == RESERVATION_BY_NODE || common == first)) {
        common.resize(wanted);
        selection = common;
        dprintfx(D_RESERVATION,
                 "%s: selectAltResourceForRecurringReservation: %d machines are free for every "
                 "occurrence examined.\n",
                 s.request, static_cast<int>(wanted));
        return 0;
    }
    // Occurrence by occurrence: an alternate where the machines differ.
    if (first.empty()) return fail(-13);
    // From here the first occurrence's machines are the base that the others are compared with.
    selection = first;
    for (size_t k = 0; k < starts.size(); k++) {
        if (per[k].empty()) {
            dprintfx(D_ALWAYS,
                     "%s: selectAltResourceForRecurringReservation: No enough resource for %d "
                     "occurrence.\n",
                     s.request, s.schedule->indexAtTime(starts[k]));
            return fail(-13);
        }
        // An occurrence that needs nothing outside the base gets no entry. With base A, B, a
        // result of B, A is skipped, while B, C is recorded as the full list B, C, not just the
        // difference.
        if (all_among(per[k], selection)) continue;
        std::vector<string> names;
        for (cmMachine *m : per[k]) names.push_back(m->name());
        alternates.times.push_back(starts[k]);
        alternates.machines.push_back(names);
    }
    dprintfx(D_RESERVATION, "%s: selectAltResourceForRecurringReservation: %d alternates.\n",
             s.request, static_cast<int>(alternates.times.size()));
    return 0;
}

int recomputeSeriesAlternates(ReservationContext *n, Hard *hard, cmReservation *series,
                              int64_t first, int who_can_reserve) {
    if (series == nullptr || !series->recurs() || series->schedule == nullptr) return 0;
    AlternateSearch s;
    s.hard = hard;
    s.request = "RES: ChangeReservationCmd";
    s.schedule = series->schedule.get();
    s.first = first;
    s.duration = series->duration;
    s.setup = static_cast<int>(series->setup_lead);
    // The series' own id is passed so that its own windows do not push the horizon out.
    s.horizon = cmReservation::latestWindowEnd(&series->id);
    s.expiration = series->expiration;
    s.data_type = RESERVATION_BY_NODE;
    s.existing = series;
    s.who_can_reserve = who_can_reserve;
    std::vector<cmMachine *> selection;
    {
        // The machines are copied in a scope of their own, so the list's lock is released before
        // the search starts.
        BTreeManager<cmMachine, cmMachine>::PathList list(0, 5);
        SemaphoreHolder hold(series->machines.lock, SemaphoreHolder::READ, "machines.lock",
                             "recomputeSeriesAlternates");
        for (void *e = series->machines.path.locate_first(list); e != nullptr;
             e = series->machines.path.locate_next(list))
            selection.push_back(static_cast<cmMachine *>(e));
    }
    s.number_of_nodes = static_cast<int>(selection.size());
    ReservationAlternates alternates;
    // A series without machines skips the search and ends with this code.
    int rc = -13;
    if (!selection.empty())
        rc = selectAltResourceForRecurringReservation(n, s, selection, alternates);
    // Old alternates are dropped whatever the outcome, since they were worked out for the series
    // before the change. The selection is not written back: on success it still equals the series'
    // machines.
    series->clearAlternates();
    if (rc != 0) {
        dprintfx(D_ALWAYS,
                 "RES: ChangeReservationCmd: reservation %s keeps no alternates: return code = "
                 "%d(%s).\n",
                 series->id.data(), rc, reservation_rc_name(rc));
        return rc;
    }
    for (size_t k = 0; k < alternates.times.size(); k++)
        series->addAlternate(alternates.times[k], alternates.machines[k]);
    return 0;
}

namespace {

// The alternate of r for the occurrence starting at t, or -1.
int alternate_at(const cmReservation *r, int64_t t) {
    // The start must match exactly; a time between occurrences finds no alternate, and the
    // reservation's own resources are used.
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
    // The partition list is consulted only when no machine list exists at this index. The entry
    // may be null, which overlap_resource reports as -1.
    if (k >= 0 && static_cast<size_t>(k) >= r->alternate_machines.size() &&
        static_cast<size_t>(k) < r->alternate_partitions.size())
        return r->alternate_partitions[static_cast<size_t>(k)];
    return r->zb_partition;
}

}  // namespace

int overlap_resource(cmReservation *a, int64_t ta, cmReservation *b, int64_t tb) {
    if (a == nullptr || b == nullptr) return 0;
    const int ka = alternate_at(a, ta), kb = alternate_at(b, tb);
    // The kind of the first reservation decides the comparison for both: without a partition of
    // its own, machine names are compared even if the second has one.
    if (a->zb_partition == nullptr) {
        const std::vector<string> ma = machines_for(a, ka), mb = machines_for(b, kb);
        for (const string &x : ma)
            if (std::find(mb.begin(), mb.end(), x) != mb.end()) return 1;
        return 0;
    }
    ZbPartition *pa = partition_for(a, ka), *pb = partition_for(b, kb);
    if (pa == nullptr) return -1;
    // A missing partition on the second side counts as no overlap, unlike on the first.
    return pb != nullptr && pa->overlapWith(pb) ? 1 : 0;
}
