// Top dogs of the backfill scheduler: the search for the earliest future
// start of a step that cannot start now, the top dogs it makes, the
// persistent top dogs kept across cycles and the step's recorded top-dog
// data.
#include <algorithm>
#include <cstring>
#include <vector>

#include "cm/backfill/Accumulator.h"
#include "cm/backfill/ClusterAvailabilitySpace.h"
#include "cm/backfill/DstgSchedHelper.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/HardPlacementSteps.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/backfill/PreemptResourcesTracker.h"
#include "cm/backfill/ReservationAllocation.h"
#include "cm/backfill/ResourceAllocation.h"
#include "cm/backfill/ResourceUpdatingContainer.h"
#include "cm/state/ScaleAcrossStepData.h"
#include "cm/backfill/TopDog.h"
#include "cm/backfill/BackfillContext.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmReservation.h"
#include "cm/state/cmStep.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/MzCluster.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "util/VirtualSpaces.h"

namespace {

typedef PreemptResourcesTracker PRT;

bool fastpath_interrupts(BackfillContext *n) {
    return n != nullptr && n->fastpath_interrupt_enabled.load() && n->fastpath_step_arrived.load();
}

bool coscheduled(cmStep *s) {
    return (s->stepVars().flags & StepVars::FLAG_COSCHEDULE) != 0 && s->getCmJob() != nullptr;
}

// The ctime text of t (it ends with its line end).
string ctime_text(time_t t) {
    char buf[64];
    if (ctime_r(&t, buf) == nullptr) return string("\n");
    return string(buf);
}

// The last space before end (the rule of the containers' whole span): the
// space before the first space at or after end, or the last space.
int last_space_before(long end) {
    VirtualSpaces *vs = virtual_spaces();
    for (int k = 0; k < vs->count; k++)
        if (vs->time(k) >= end) return k > 0 ? k - 1 : 0;
    return vs->count - 1;
}

// Whether the top-dog search of step may run its quick pass: the step is
// placed alone (not coscheduled, not preempted, not scale-across) and is
// no step of a reservation (its placements lift its reservation off the
// axis and put it back), no data-staging window adds spaces during the
// search, and no log of the search is on (the quick pass would log other
// lines). Reservation windows may be on the axis: see
// probes_placed_no_reservation.
bool quick_search_allowed(BackfillContext *n, cmStep *step) {
    if (coscheduled(step) || step->state_code == Step::PREEMPTED || step->isScaleAcross())
        return false;
    if (n->global_reservation_path.count() > 0 && step->reservation_id.length() != 0) return false;
    if (DstgSchedHelper::me()->countOfSchedWindows() > 0) return false;
    return !dprintf_flag_is_set(D_NEGOTIATE | D_FULLDEBUG | D_RESERVATION | D_PERF | D_PERF_DETAIL |
                                D_LOCKING);
}

// Whether a probe of the step's full search that is made again where the
// last one was refused may take that refusal: the step is placed alone
// (not coscheduled, not preempted, not scale-across), no data-staging
// window adds spaces during the search, and no log of the search is on
// (the probe logs its lines). The count of placements must leave every
// placement as it is too (fabric_choice_fixed).
bool refusals_repeat_allowed(BackfillContext *n, cmStep *step) {
    if (coscheduled(step) || step->state_code == Step::PREEMPTED || step->isScaleAcross())
        return false;
    if (n == nullptr || DstgSchedHelper::me()->countOfSchedWindows() > 0) return false;
    return !dprintf_flag_is_set(D_NEGOTIATE | D_FULLDEBUG | D_RESERVATION | D_PERF | D_PERF_DETAIL |
                                D_LOCKING);
}

// While it lives, a probe of the search made again where the last one was
// refused takes that refusal when on (cm/backfill/README.md, "A probe made
// again where the last one was refused"); off and nothing kept after.
struct RepeatedRefusals {
    RepeatedRefusals(ClusterAvailabilityVSpace *s, bool on) : space(s) {
        space->repeat_refusals = on;
    }
    ~RepeatedRefusals() {
        space->repeat_refusals = false;
        space->forgetRefusal();
    }
    RepeatedRefusals(const RepeatedRefusals &) = delete;
    RepeatedRefusals &operator=(const RepeatedRefusals &) = delete;
    ClusterAvailabilityVSpace *space;
};

// Whether the number of placements tried leaves every placement as it is:
// a step that needs a switch fabric takes the fabric the count of
// placements points at among the cluster's networks, so with more than one
// network every probe the search makes moves the fabrics of the steps
// placed after it.
bool fabric_choice_fixed(Hard *h) {
    MzCluster *cl = h->resource_cluster != nullptr ? h->resource_cluster.load() : PRT::cluster;
    // The configuration's cluster comes with a reference of its own.
    RefHolder<MzCluster> configured;
    BackfillContext *n = BackfillContext::the();
    if (cl == nullptr && n != nullptr && n->cm_config != nullptr) {
        configured = RefHolder<MzCluster>::adopt(n->cm_config->this_cluster(),
                                                 "bool fabric_choice_fixed(Hard*)");
        cl = configured.get();
    }
    if (cl == nullptr) return true;
    Vector<unsigned long> ids(0, 5);
    cl->get_networkid_list_copy(ids);
    return ids.size() <= 1;
}

// What the forward search of a sub-interval reads besides the space: the
// step's run, the search's horizon and the times at which the planned
// allocations begin to hold what they take (a reservation window from its
// start less its setup lead), sorted.
struct ForwardSearch {
    long run = 0;
    long horizon = 0;
    std::vector<long> holds;
};

// The search of one sub-interval [lo, hi) from its first event forward:
// probes at lo, lo + 1, lo + 3, lo + 7, ... (the last at hi - 1) until one
// places the step, then a binary search between the last refusal and that
// event. Within a sub-interval resources only come back over the run of a
// step started there (a planned allocation that enters that run once the
// start is later ends the sub-interval, and those in it at the first event
// stay in it until they end): the binary search
// takes a step placed at one event there to be placed at every later one,
// and so the first event with a placement is the one it finds, and the one
// found here. The space moves only over the events up to it, not out to the
// middle of the sub-interval and back; top dogs mostly start at one of the
// first events.
//
// Most sub-intervals a search passes through place nothing, and many
// reservations on the axis make them many. So an event `last` a few events
// on is probed first: where the step is refused there it is refused at
// every event before, and the probes of the search up to `last` are
// answered without a placement (a sub-interval of up to kLookAhead + 1
// events is done with that one probe). Where it is placed there, that
// placement is dropped and the search runs as it would have. `last` is
// before anything begins to hold within the run (a window's setup lead
// counted, which the sub-interval's bounds do not count) and within the
// horizon (its probe places no window). The last sub-interval (bounded
// false) runs to the end of the events and holds the start of most top
// dogs: there the look ahead would only move the space out and back.
constexpr int kLookAhead = 8;
void search_forward(ClusterAvailabilityVSpace &space, int lo, int hi, bool bounded,
                    const ForwardSearch &f) {
    int known_refused = lo - 1;  // the events up to it refuse the step
    auto probe = [&space, &known_refused](long at) {
        return at <= known_refused ? 0
                                   : *ClusterAvailabilitySpaceIter(static_cast<int>(at), &space);
    };
    const std::vector<ResourceUpdatingContainer *> &events = *space.containers;
    const long reach = saturated_end(events[static_cast<size_t>(lo)]->getExpectedEndTime(), f.run);
    const auto next_hold = std::upper_bound(f.holds.begin(), f.holds.end(), reach);
    int last = lo;
    for (int k = lo + 1; bounded && k < hi && k <= lo + kLookAhead; k++) {
        const long end = events[static_cast<size_t>(k)]->getExpectedEndTime();
        if (end > f.horizon) break;
        if (next_hold != f.holds.end() && saturated_end(end, f.run) >= *next_hold) break;
        last = k;
    }
    if (last > lo) {
        if (probe(last)) {
            space.resetSchedulingState();
        } else {
            known_refused = last;
            if (last == hi - 1) return;
        }
    }
    int refused = lo - 1;  // the last event probed without a placement
    int placed = hi;       // the first event probed with one
    long at = lo;
    for (long gap = 1; at < hi; gap *= 2) {
        if (probe(at)) {
            placed = static_cast<int>(at);
            break;
        }
        refused = static_cast<int>(at);
        if (at == hi - 1) break;
        at = std::min(static_cast<long>(hi) - 1, lo + 2 * gap - 1);
    }
    if (placed == hi) return;
    // std::lower_bound over (refused, placed), with the events known to
    // refuse the step not probed.
    long first = refused + 1;
    long count = placed - first;
    while (count > 0) {
        const long half = count / 2;
        if (probe(first + half) < 1) {
            first += half + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
}

// The search proper, sub-interval by sub-interval: the index of the first
// event (in the order searched) at which the step is placed, its placement
// held as the space's best accumulator; -1 when none is found before the
// horizon. quick: the placements are probed in the quick pass. forward:
// each sub-interval is searched from its first event (search_forward),
// else by a binary search over it.
int search_top_dog_event(cmStep *step, ClusterAvailabilityVSpace &space,
                         const std::vector<long> &starts, long horizon, long run, bool quick,
                         bool forward, const ForwardSearch *f = nullptr, int *found_end = nullptr) {
    BackfillContext *n = BackfillContext::the();
    const string id = step->id();
    // Both switches are off again however the search ends. The quick
    // pass's probes share the step's machine lists (rebuilt by a probe that
    // finds the step's vector map changed).
    struct QuickPass {
        explicit QuickPass(bool on) {
            placement::QuickTopDogProbe::on = on;
            placement::QuickTopDogProbe::machines = on ? &machines : nullptr;
            SchedulingReasons::muted = on;
        }
        ~QuickPass() {
            placement::QuickTopDogProbe::on = false;
            placement::QuickTopDogProbe::machines = nullptr;
            SchedulingReasons::muted = false;
        }
        placement::SlotMachines machines;
    } pass(quick);
    int result = -1;
    int lo = 0;
    size_t j = 0;
    while (lo < space.container_count) {
        const long t = (*space.containers)[static_cast<size_t>(lo)]->getExpectedEndTime();
        if (t > horizon) {
            dprintfx(D_NEGOTIATE,
                     "BF PR: compute_top_dog_start_time(%s) begin time after top_dog_interval, No "
                     "solution exist.\n",
                     id.data());
            break;
        }
        dprintfx(D_RESERVATION, "RES: Time at beginning of sub-interval: %d.\n",
                 static_cast<int>(t));
        const long latest = saturated_end(t, run);
        while (j < starts.size() && starts[j] <= latest) j++;
        int hi;
        if (j < starts.size()) {
            hi = space.nextInterference(ClusterAvailabilitySpaceIter(lo, &space), run, starts[j])
                     .index;
            dprintfx(D_RESERVATION, "RES: Time at end of sub-interval[%d]: %d.\n",
                     static_cast<int>(j), static_cast<int>(starts[j]));
        } else {
            hi = space.container_count;
            dprintfx(D_RESERVATION, "RES: This is the last sub-interval.\n");
        }
        if (hi <= lo) hi = lo + 1;  // every sub-interval holds its first event
        dprintfx(D_NEGOTIATE, "BF PR: binary searching region [%d, %d]\n", lo, hi);
        if (forward)
            search_forward(space, lo, hi, j < starts.size(), *f);
        else
            std::lower_bound(ClusterAvailabilitySpaceIter(lo, &space),
                             ClusterAvailabilitySpaceIter(hi, &space), 1,
                             [](int solution, int wanted) { return solution < wanted; });
        if (space.best_accumulator != nullptr) {
            // The placement held is the one of the lowest event that has one.
            result = space.best_index;
            if (found_end != nullptr) *found_end = hi;
            break;
        }
        if (fastpath_interrupts(n)) break;
        if (quick && n->scheduler != nullptr) {
            Hard *h = dynamic_cast<Hard *>(n->scheduler);
            if (h != nullptr && h->reservation_probe_refused) break;
        }
        lo = hi;
    }
    return result;
}

}  // namespace

TopDog *Hard::compute_top_dog_start_time(cmStep *step) {
    BackfillContext *n = BackfillContext::the();
    VirtualSpaces *vs = virtual_spaces();
    dprintfx(D_PERF_DETAIL, "compute_top_dog_start_time: Entered\n");
    if (n == nullptr || step == nullptr) {
        dprintfx(D_PERF_DETAIL, "compute_top_dog_start_time: Exiting(%d)\n", 1);
        return nullptr;
    }
    ClusterAvailabilityVSpace *space = n->getClusterAvailabilityVSpace(step);
    space->printResourceContainers();
    const int saved_first = vs->current_index;
    const int saved_last = vs->last_index;
    if (space->container_count == 0) {
        dprintfx(D_PERF_DETAIL, "compute_top_dog_start_time: Exiting(%d)\n", 2);
        return nullptr;
    }
    const long now = vs->time(0);
    const string id = step->id();
    space->setStep(step);
    space->resetSchedulingState();
    const long horizon = compute_top_dog_search_interval(*space);
    const long run = static_cast<long>(step->expectedWallClockRemaining());
    const long window_end = saturated_end(horizon, run);

    insert_reservation_virtual_space(now, window_end, nullptr, -1, 0);
    struct WindowsPlaced {
        Hard *h;
        ~WindowsPlaced() { h->forget_windows_placed(); }
    } placed{this};
    windows_placed_from = now;
    windows_placed_to = window_end;
    DstgSchedHelper *dstg = DstgSchedHelper::me();
    if (dstg->countOfSchedWindows() > 0)
        dstg->insertSchedWindowVirtualSpaces(step, now, window_end);

    const int state = step->state_code;
    dprintfx(D_NEGOTIATE, "BF PR: compute_top_dog_start_time(%s) now = %d\n", id.data(),
             static_cast<int>(now));

    std::vector<long> starts;
    for (int i = 0; i < n->resource_list.size(); i++)
        if (n->resource_list[i] != nullptr) starts.push_back(n->resource_list[i]->getStartTime());
    std::sort(starts.begin(), starts.end());

    // The quick pass first, where it may run: a probe whose placement the
    // free task slots rule out is answered without the placement, no reason
    // is collected, and each sub-interval is searched from its first event
    // forward (search_forward) where the count of placements tried changes
    // no placement. It finds the event and the placement the binary search
    // finds. Only when it finds nothing are the reasons wanted (the job
    // query shows them): the TD space is made again and the search runs in
    // full, by halving, as with a log on.
    const bool quick = quick_search_allowed(n, step);
    const int64_t counter = placement_counter;
    std::vector<string> reasons;
    if (quick) reasons = SchedulingReasons::reasons;
    int tds = addVirtualSpace(now);
    vs->current_index = vs->last_index = tds;
    const bool forward = quick && fabric_choice_fixed(this);
    int result = -1;
    if (quick) {
        // With reservations on the axis the quick pass places none (a probe
        // that would have to ends it), and its start stands only when no
        // probe of the full search could place one either: those probe
        // events of the sub-intervals up to the one the start lies in, so
        // each probe's run lies within now to that sub-interval's last
        // event and the step's run past it.
        const bool guarded = n->global_reservation_path.count() > 0;
        reservation_probe_guard = guarded;
        reservation_probe_refused = false;
        int found_end = -1;
        ForwardSearch f;
        f.run = run;
        f.horizon = horizon;
        for (int i = 0; forward && i < n->resource_list.size(); i++) {
            ResourceAllocation *a = n->resource_list[i];
            if (a == nullptr) continue;
            const ReservationAllocation *w = dynamic_cast<const ReservationAllocation *>(a);
            const long lead = w != nullptr && w->reservation != nullptr
                                  ? static_cast<long>(w->reservation->setup_lead)
                                  : 0;
            f.holds.push_back(a->getStartTime() - lead);
        }
        std::sort(f.holds.begin(), f.holds.end());
        {
            // Searching forward, a probe made again where the last one was
            // refused takes that refusal.
            const RepeatedRefusals repeats(space, forward);
            result = search_top_dog_event(step, *space, starts, horizon, run, true, forward, &f,
                                          &found_end);
        }
        reservation_probe_guard = false;
        if (guarded && !fastpath_interrupts(n)) {
            bool stands = result >= 0 && !reservation_probe_refused && found_end > 0;
            if (stands) {
                const int last = std::min(found_end, space->container_count) - 1;
                const long end =
                    (*space->containers)[static_cast<size_t>(last)]->getExpectedEndTime();
                const long reach = saturated_end(end, run);
                // The search placed every window up to window_end at its
                // start, and any window leaving the list voids that range:
                // within it nothing is left to place.
                if (dprintf_flag_is_set(D_RESERVATION) || !windows_placed_over(now, reach))
                    stands = !reservations_to_place(now, reach);
            }
            if (!stands) result = -1;
        }
        reservation_probe_refused = false;
    }
    if (quick && result < 0 && !fastpath_interrupts(n)) {
        removeVirtualSpace(vs->current_index);
        space->resetSchedulingState();
        placement_counter = counter;
        SchedulingReasons::replace_with(reasons);
        tds = addVirtualSpace(now);
        vs->current_index = vs->last_index = tds;
    }
    if (!quick || (result < 0 && !fastpath_interrupts(n))) {
        // The search whose reasons are kept: a probe made again where the
        // last one was refused takes that refusal.
        const RepeatedRefusals repeats(
            space, refusals_repeat_allowed(n, step) && fabric_choice_fixed(this));
        result = search_top_dog_event(step, *space, starts, horizon, run, false, false);
    }
    bool interrupted = false;

    if (fastpath_interrupts(n)) {
        dprintfx(D_NEGOTIATE,
                 "FASTPATH: do_dispatching() interrupted in location 3 part III (in top-dog, after "
                 "schedule_step, before virtual_assign)\n");
        n->dispatch_interrupted = true;
        interrupted = true;
        result = -1;
    }

    TopDog *made = nullptr;
    if (result < 0) {
        removeVirtualSpace(vs->current_index);
    } else {
        Accumulator *acc = space->best_accumulator;
        space->setCurrentIndex(ClusterAvailabilitySpaceIter(result, space));
        if (state != Step::PREEMPTED) virtual_assign_step(step, acc);
        std::vector<cmStep *> members;
        if (coscheduled(step)) {
            UiLink<Step> *cur = nullptr;
            cmJob *job = step->getCmJob();
            for (cmStep *s = job->getFirstCoscheduleStep(cur); s != nullptr;
                 s = job->getNextCoscheduleStep(cur))
                members.push_back(s);
        }
        if (members.empty()) members.push_back(step);
        const int method = state == Step::PREEMPTED ? PRT::SUSPEND : PRT::TERMINATE;
        for (cmStep *s : members) {
            TopDog *td = new TopDog(s);
            td->virtual_space_index = vs->current_index;
            td->setStartTime(vs->time(vs->current_index));
            td->computed_at = now;
            td->recordUsage();
            const int last = vs->last_index;
            vs->last_index = computeLastInterferingVirtualSpace(s);
            PRT::lockMachinesOf(s, nullptr, false);
            PRT::decreaseVirtualResourcesBy(s, method, false);
            PRT::unlockMachinesOf(s);
            vs->last_index = last;
            made = td;
        }
    }

    vs->current_index = saved_first;
    vs->last_index = saved_last;
    space->setStep(nullptr);
    space->resetSchedulingState();

    if (interrupted) {
        dprintfx(D_NEGOTIATE,
                 "FASTPATH: do_dispatching() was interrupted in location 3 (in top-dog)\n");
        dprintfx(D_PERF_DETAIL, "compute_top_dog_start_time: Exiting(%d)\n", 3);
        return nullptr;
    }
    if (made == nullptr) {
        dprintfx(D_ALWAYS, "BF PR: TopDog = %s, now = %d, NO SOLUTION :-(\n", id.data(),
                 static_cast<int>(now));
        dprintfx(D_PERF_DETAIL, "compute_top_dog_start_time: Exiting(%d)\n", 4);
        return nullptr;
    }
    dprintfx(D_ALWAYS, "BF PR: TopDog = %s, now = %d, future = %d, VS = %d\n", id.data(),
             static_cast<int>(now), static_cast<int>(made->getStartTime()),
             made->virtual_space_index);
    dprintfx(D_PERF_DETAIL, "compute_top_dog_start_time: Exiting(%d)\n", 5);
    return made;
}

void Hard::initializePersistentTopDogs() {
    static const char *sig = "void Hard::initializePersistentTopDogs()";
    BackfillContext *n = BackfillContext::the();
    if (n == nullptr || n->persistent_top_dogs.size() == 0) return;
    dprintfx(D_PERF_DETAIL, "initializePersistentTopDogs: Entered\n");
    VirtualSpaces *vs = virtual_spaces();
    const int saved_first = vs->current_index;
    const int saved_last = vs->last_index;
    SimpleVector<TopDog *> &list = n->persistent_top_dogs;
    dprintfx(D_NEGOTIATE, "TD: Restore %d persistent top-dog step(s).\n", list.size());
    JobStartPreemptCollection *coll = JobStartPreemptCollection::instance();
    mz_write_lock(coll->lock, "JobStartPreemptCollection", sig);
    const long now = vs->time(0);
    for (int i = 0; i < list.size(); i++) {
        TopDog *td = list[i];
        if (td == nullptr || td->_step == nullptr) continue;
        cmStep *step = td->_step;
        const string id = step->id();
        dprintfx(D_FULLDEBUG, "TD: Restore persistent top-dog %s\n", id.data());
        const long start = td->getStartTime();
        bool restore = true;
        if (now >= start) {
            const long late = now + 1 - start;
            const long fudge = step->_wall_clock_fudge;
            if (fudge >= late) {
                step->_wall_clock_fudge = static_cast<int>(fudge - late);
                dprintfx(D_NEGOTIATE,
                         "TD: adjust persistent top-dog fudge for step %s from %ds to %ds\n",
                         id.data(), static_cast<int>(fudge), step->_wall_clock_fudge);
                dprintfx(D_NEGOTIATE,
                         "TD: start_time for persistent top-dog %s, %d, is %s now, %d.\n",
                         id.data(), static_cast<int>(start),
                         start == now ? "equal to" : "earlier than", static_cast<int>(now));
                td->setStartTime(now + 1);
                dprintfx(D_NEGOTIATE,
                         "TD: start_time for persistent top-dog %s is adjusted to %d.\n", id.data(),
                         static_cast<int>(now + 1));
            } else {
                step->_wall_clock_fudge = 0;
                dprintfx(
                    D_NEGOTIATE,
                    "TD: remaining persistent fudge of %ds is not enough to account for %ds of "
                    "increase in start time for step %s\n",
                    static_cast<int>(fudge), static_cast<int>(late), id.data());
                td->setStartTime(now + 1);
                const long end = td->expectedEndTime();
                bool overlap = false;
                for (int k = i + 1; k < list.size() && !overlap; k++) {
                    TopDog *o = list[k];
                    if (o == nullptr || o->_step == nullptr) continue;
                    const long os = o->getStartTime(), oe = o->expectedEndTime();
                    if (os < end && oe >= td->getStartTime()) {
                        overlap = true;
                        dprintfx(
                            D_NEGOTIATE,
                            "TD: top-dog %s with new start_time=%d end_time=%d interferes with "
                            "top-dog %s start_time=%d end_time=%d\n",
                            id.data(), static_cast<int>(td->getStartTime()), static_cast<int>(end),
                            o->_step->id().data(), static_cast<int>(os), static_cast<int>(oe));
                    }
                }
                if (!overlap)
                    dprintfx(D_NEGOTIATE, "TD: top-dog %s can not be moved to a new time.\n",
                             id.data());
                td->setStartTime(start);
                restore = false;
            }
        }
        if (restore) {
            const int k = addVirtualSpace(td->getStartTime());
            if (k < 0) {
                dprintfx(D_ALWAYS,
                         "TD: ERROR: no virtual space could be added at %d for persistent top-dog "
                         "%s.\n",
                         static_cast<int>(td->getStartTime()), id.data());
                restore = false;
            } else {
                td->virtual_space_index = k;
                td->recordUsage();
                vs->current_index = k;
                vs->last_index = computeLastInterferingVirtualSpace(step);
                PRT::decreaseVirtualResourcesWithLockingBy(step, PRT::TERMINATE);
                vs->current_index = saved_first;
                vs->last_index = saved_last;
            }
        }
        if (!restore) {
            dprintfx(D_ALWAYS, "TD: top-dog %s can not be restored. releasing its resources.\n",
                     id.data());
            mz_write_lock(step->stepLock(), id.data(), sig);
            virtual_unassign_single_step(step);
            mz_unlock(step->stepLock(), id.data(), sig);
            td->persistent = 0;
        }
    }
    mz_unlock(coll->lock, "JobStartPreemptCollection", sig);
    list.clear();
    vs->current_index = saved_first;
    vs->last_index = saved_last;
    dprintfx(D_PERF_DETAIL, "initializePersistentTopDogs: Exiting(%d)\n", 1);
}

void Hard::removeTopDogConsumer(TopDog *td) {
    if (td == nullptr || td->_step == nullptr) return;
    cmStep *step = td->_step;
    dprintfx(D_NEGOTIATE, "TD: removeTopDogConsumer(%s) removing step from V%d\n",
             step->id().data(), td->virtual_space_index);
    if (step->_scale_across_step_data != nullptr)
        step->getScaleAcross()._prior_top_dog_start = td->getStartTime();
    VirtualSpaces *vs = virtual_spaces();
    const int saved_first = vs->current_index;
    const int saved_last = vs->last_index;
    if (td->virtual_space_index > 0 && td->virtual_space_index < vs->count) {
        vs->current_index = td->virtual_space_index;
        vs->last_index =
            std::max(td->virtual_space_index, last_space_before(td->expectedEndTime()));
        const int method = step->state_code == Step::PREEMPTED ? PRT::SUSPEND : PRT::TERMINATE;
        PRT::lockMachinesOf(step, nullptr, false);
        PRT::increaseVirtualResourcesBy(step, method, false);
        PRT::unlockMachinesOf(step);
    }
    vs->current_index = saved_first;
    vs->last_index = saved_last;
    td->preempt();
    td->persistent = 0;
    virtual_unassign_single_step(step);
    vs->current_index = saved_first;
    vs->last_index = saved_last;
}

void Hard::setTopDogData(TopDog *td) {
    static const char *sig = "void Hard::setTopDogData(TopDog*)";
    if (td == nullptr || td->_step == nullptr) return;
    cmStep *s = td->_step;
    const string id = s->id();
    mz_write_lock(s->stepLock(), id.data(), sig);
    s->top_dog_mark = 1;
    s->top_dog_start = td->getStartTime();
    s->_top_dog = td->persistent ? td : nullptr;
    mz_unlock(s->stepLock(), id.data(), sig);
}

void Hard::clearTopDogData(TopDog *td) {
    static const char *sig = "void Hard::clearTopDogData(TopDog*)";
    if (td == nullptr || td->_step == nullptr) return;
    cmStep *s = td->_step;
    const string id = s->id();
    mz_write_lock(s->stepLock(), id.data(), sig);
    s->top_dog_mark = 0;
    s->top_dog_start = 0;
    s->_top_dog = nullptr;
    mz_unlock(s->stepLock(), id.data(), sig);
}

void Hard::printTopDogData(TopDog *td) {
    static const char *sig = "void Hard::printTopDogData(TopDog*)";
    if (td == nullptr || td->_step == nullptr) return;
    cmStep *s = td->_step;
    const string id = s->id();
    mz_read_lock(s->stepLock(), id.data(), sig);
    const string when = ctime_text(td->getStartTime());
    if (s->top_dog_mark == 0) {
        dprintfx(D_NEGOTIATE, "TD: Step %s is a new top dog. Start time is %s", id.data(),
                 when.data());
    } else {
        const long d = td->getStartTime() - s->top_dog_start;
        if (d == 0)
            dprintfx(D_NEGOTIATE,
                     "TD: Step %s remains a top dog, no change in start time. Start time is %s",
                     id.data(), when.data());
        else if (d > 0)
            dprintfx(D_NEGOTIATE,
                     "TD: Step %s remains a top dog, start time increased by %d seconds. Start "
                     "time is %s",
                     id.data(), static_cast<int>(d), when.data());
        else
            dprintfx(D_NEGOTIATE,
                     "TD: Step %s remains a top dog, start time decreased by %d seconds. Start "
                     "time is %s",
                     id.data(), static_cast<int>(-d), when.data());
    }
    mz_unlock(s->stepLock(), id.data(), sig);
}

void Hard::formerTopDog(TopDog *td) {
    if (td == nullptr || td->_step == nullptr) return;
    dprintfx(D_NEGOTIATE, "TD: Step %s is no longer a top dog.\n", td->_step->id().data());
}
