// The backfill scheduler's time axis: adding, moving and removing virtual
// spaces, and the ranges of spaces a step's planned run touches.
#include <cstdlib>

#include "cm/backfill/ClusterAvailabilitySpace.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/PreemptResourcesTracker.h"
#include "cm/backfill/ReservationAllocation.h"
#include "cm/backfill/ResourceAllocation.h"
#include "cm/backfill/ResourceUpdatingContainer.h"
#include "cm/backfill/BackfillContext.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmReservation.h"
#include "cm/state/cmStep.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "util/VirtualSpaces.h"

namespace {

SimpleVector<ResourceAllocation *> *allocations() {
    return BackfillContext::the() != nullptr ? &BackfillContext::the()->resource_list : nullptr;
}

// Moves by delta the index of every allocation whose index passes test.
template <class P>
void renumber_if(P test, int delta) {
    SimpleVector<ResourceAllocation *> *l = allocations();
    if (l == nullptr) return;
    for (int i = 0; i < l->size(); i++) {
        ResourceAllocation *a = (*l)[i];
        if (a != nullptr && test(a->virtual_space_index)) a->virtual_space_index += delta;
    }
}

void swap_order(VirtualSpaces *vs, int a, int b) {
    int t = vs->order[a];
    vs->order[a] = vs->order[b];
    vs->order[b] = t;
}

// Made on first use: the walk of every step takes the step index, which
// sits above the steps. The step being placed, when the calling thread
// holds it as the cycle does (promotable read), is given up for the walk
// and taken back so.
ClusterAvailabilityVSpace *availability_space(const Hard &h) {
    BackfillContext *n = BackfillContext::the();
    if (n == nullptr) return nullptr;
    cmStep *held = h.interfere_step;
    if (held != nullptr && !held->stepLock().promotable_held_by_caller()) held = nullptr;
    return n->getClusterAvailabilityVSpace(held);
}

int move_space(Hard &h, int i, long t, bool known_empty);

}  // namespace

int Hard::addVirtualSpace(long t) {
    VirtualSpaces *vs = virtual_spaces();
    if (t < vs->time(0)) return -1;
    dprintfx(D_PERF_DETAIL, "addVirtualSpace: Entered\n");
    availability_space(*this);
    const int saved_first = vs->current_index;

    while (vs->order.size() < vs->count + 1) {
        int slot;
        if (vs->free_slots.size() > 0) {
            slot = vs->free_slots[vs->free_slots.size() - 1];
            vs->free_slots.resize(vs->free_slots.size() - 1);
        } else {
            slot = vs->order.size();
        }
        vs->order.insert(slot);
    }
    vs->count++;
    int n = vs->count - 1;
    while (n > 1 && t < vs->time(n - 1)) {
        swap_order(vs, n - 1, n);
        n--;
    }
    vs->current_index = vs->last_index = n;
    renumber_if([n](int i) { return i >= n; }, +1);
    vs->times[vs->slot(n)] = vs->time(n - 1);
    PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(n);

    // Every allocation at position n or after it has moved up by one: none
    // is at the new space.
    const int r = move_space(*this, n, t, true);
    if (r == -1) {
        dprintfx(D_ALWAYS,
                 "BF PR: VR tried to add a new virtual space and move it, but encountered a data "
                 "integrity violation. Aborting.\n");
        abort();
    }
    vs->current_index = vs->last_index = saved_first;
    dprintfx(D_FULLDEBUG, "BF PR: VR add  V%d at time %d\n", r, static_cast<int>(t));
    dprintfx(D_PERF_DETAIL, "addVirtualSpace: Exiting(%d)\n", r);
    return r;
}

int Hard::removeVirtualSpace(int i) {
    VirtualSpaces *vs = virtual_spaces();
    if (i < 0 || i > vs->count - 1) {
        dprintfx(D_ALWAYS,
                 "BF PR: VR ERROR: remove V%d failed - virtual space is outside currently "
                 "allocated range [V%d, V%d]\n",
                 i, 0, vs->count - 1);
        return 1;
    }
    if (i == 0) {
        dprintfx(D_ALWAYS,
                 "BF PR: VR ERROR: remove V%d failed - virtual space V0 is not allowed to be "
                 "removed\n",
                 i);
        return 1;
    }
    if (!isEmptyVirtualSpace(i)) {
        dprintfx(D_ALWAYS,
                 "BF PR: VR ERROR: remove V%d failed - ResourceAllocation present at this virtual "
                 "space\n",
                 i);
        return 1;
    }
    dprintfx(D_PERF_DETAIL, "removeVirtualSpace: Entered\n");
    renumber_if([i](int k) { return k > i; }, -1);
    for (int p = i; p < vs->count - 1; p++) swap_order(vs, p, p + 1);
    vs->count--;
    if (vs->current_index > vs->count - 1) vs->current_index = vs->count - 1;
    if (vs->last_index > vs->count - 1) vs->last_index = vs->count - 1;
    dprintfx(D_FULLDEBUG, "BF PR: VR remove V%d\n", i);
    dprintfx(D_PERF_DETAIL, "removeVirtualSpace: Exiting(%d)\n", 1);
    return 1;
}

namespace {

// The move of space i to time t. known_empty: the caller knows that no
// allocation is at the space (a space just added, whose position every
// allocation at or after it left), so the list of allocations is not
// searched for one.
int move_space(Hard &h, int i, long t, bool known_empty) {
    VirtualSpaces *vs = virtual_spaces();
    if (i < 0 || i > vs->count - 1) {
        dprintfx(D_ALWAYS,
                 "BF PR: VR ERROR: move V%d to %d failed - virtual space is outside currently "
                 "allocated range [V%d, V%d]\n",
                 i, static_cast<int>(t), 0, vs->count - 1);
        return -1;
    }
    if (i == 0) {
        dprintfx(D_ALWAYS,
                 "BF PR: VR ERROR: move V%d to time %d failed - virtual space V0 is not allowed "
                 "to be moved\n",
                 i, static_cast<int>(t));
        return -1;
    }
    if (!known_empty && !h.isEmptyVirtualSpace(i)) {
        dprintfx(D_ALWAYS,
                 "BF PR: VR ERROR: move V%d to time %d failed - ResourceAllocation present at "
                 "this virtual space\n",
                 i, static_cast<int>(t));
        return -1;
    }
    if (t < vs->time(0)) {
        dprintfx(D_ALWAYS,
                 "BF PR: VR ERROR: move V%d to time %d failed - requested time is before now, "
                 "%d\n",
                 i, static_cast<int>(t), static_cast<int>(vs->time(0)));
        return -1;
    }
    dprintfx(D_PERF_DETAIL, "moveVirtualSpace: Entered\n");
    const int saved_first = vs->current_index, saved_last = vs->last_index;
    vs->current_index = vs->last_index = i;
    const long old = vs->time(i);
    int n = i;
    if (ClusterAvailabilityVSpace *space = availability_space(h)) {
        space->setCurrentIndexNoUpdate(space->computeIndexAtTime(old));
        space->setCurrentIndex(space->computeIndexAtTime(t), static_cast<int>(t));
        n = vs->current_index;
    }
    vs->times[vs->slot(n)] = t;
    vs->current_index = saved_first;
    vs->last_index = saved_last;
    dprintfx(D_FULLDEBUG, "BF PR: VR move V%d at time %d to V%d at time %d\n", i,
             static_cast<int>(old), n, static_cast<int>(t));
    dprintfx(D_PERF_DETAIL, "moveVirtualSpace: Exiting(%d)\n", n);
    return n;
}

}  // namespace

int Hard::moveVirtualSpace(int i, long t) { return move_space(*this, i, t, false); }

int Hard::isEmptyVirtualSpace(int i) {
    if (i < 1 || i >= virtual_spaces()->count) return 0;
    SimpleVector<ResourceAllocation *> *l = allocations();
    if (l != nullptr)
        for (int k = 0; k < l->size(); k++)
            if ((*l)[k] != nullptr && (*l)[k]->virtual_space_index == i) return 0;
    return 1;
}

int Hard::computeLastInterferingVirtualSpace(cmStep *step) {
    VirtualSpaces *vs = virtual_spaces();
    const int first = vs->current_index;
    const long end = saturated_end(vs->time(first), step->expectedWallClockRemaining());
    // The spaces are in time order: the first at or past the end is found
    // by halving, and the last interfering one is the space before it.
    int lo = 0, hi = vs->count;
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (vs->time(mid) >= end)
            hi = mid;
        else
            lo = mid + 1;
    }
    const int result = lo == vs->count ? vs->count - 1 : (lo == 0 ? 0 : lo - 1);
    if (dprintf_flag_is_set(D_FULLDEBUG))
        dprintfx(D_FULLDEBUG, "BF PR: last interfering virtual space for %s end=%d is V%d..%d\n",
                 step->id().data(), static_cast<int>(end), first, result);
    return result;
}

int Hard::computeLastInterferingVirtualSpace_coschedule(cmJob *job) {
    int best = 0;
    if (job == nullptr) return best;
    UiLink<Step> *cur = nullptr;
    for (cmStep *s = job->getFirstCoscheduleStep(cur); s != nullptr;
         s = job->getNextCoscheduleStep(cur)) {
        int k = computeLastInterferingVirtualSpace(s);
        if (k > best) best = k;
    }
    return best;
}

void Hard::calculateInterfereTime(cmStep *step, int mode) {
    if (mode == 1) return;
    struct Placing {
        Hard &h;
        cmStep *was;
        Placing(Hard &hard, cmStep *s) : h(hard), was(hard.interfere_step) { h.interfere_step = s; }
        ~Placing() { h.interfere_step = was; }
    } placing(*this, step);
    VirtualSpaces *vs = virtual_spaces();
    const long t0 = vs->time(vs->current_index);
    RefHolder<cmReservation> res = RefHolder<cmReservation>::adopt(
        step->getCurrentReservation(), "void Hard::calculateInterfereTime(cmStep*, int)");
    // Within the range the top-dog search placed at its start nothing is
    // left to place (the walk of the reservations logs its lines).
    const bool logged = dprintf_flag_is_set(D_RESERVATION);
    auto placed = [&](long from, long to) { return !logged && windows_placed_over(from, to); };
    if (!res) {
        const long t1 = saturated_end(t0, step->expectedWallClockRemaining());
        if (placed(t0, t1))
            ;
        else if (!reservation_probe_guard)
            insert_reservation_virtual_space(t0, t1, nullptr, -1, 0);
        else if (reservations_to_place(t0, t1))
            reservation_probe_refused = true;
    } else {
        // A step of a reservation is never placed under the guard (the
        // top-dog search's quick pass does not run for it).
        if (reservation_probe_guard) reservation_probe_refused = true;
        string id = res->id;
        const int mode_bits = res->mode;
        const long res_end = saturated_end(res->start_time, res->duration);
        res.release();
        if (mode_bits & Reservation::BIND_SOFT) {
            dprintfx(D_RESERVATION, "%s: step %s soft bind to %s\n",
                     "void Hard::calculateInterfereTime(cmStep*, int)", step->id().data(),
                     id.data());
            const int64_t hard = step->stepVars().wall_clock_limit._hard;
            const int limit = hard > 0x7fffffff ? 0x7fffffff : static_cast<int>(hard);
            if (!placed(t0, saturated_end(t0, limit)))
                insert_reservation_virtual_space(t0, saturated_end(t0, limit), &id, -1, 0);
        } else if (mode_bits & Reservation::BIND_FIRM) {
            const long longest =
                saturated_end(t0, BackfillContext::the() != nullptr
                                      ? BackfillContext::the()->longest_wall_clock_limit
                                      : 0);
            if (res_end > 0 && longest > 0 && res_end < longest && !placed(res_end, longest))
                insert_reservation_virtual_space(res_end, longest, &id, -1, 0);
        } else if (!placed(t0, t0)) {
            insert_reservation_virtual_space(t0, t0, &id, -1, 0);
        }
    }
    vs->last_index = computeLastInterferingVirtualSpace(step);
}

long Hard::compute_top_dog_search_interval(ClusterAvailabilityVSpace &space) {
    const long longest =
        BackfillContext::the() != nullptr ? BackfillContext::the()->longest_wall_clock_limit : 0;
    const long now = virtual_spaces()->time(0);
    // Told by the container's type: a cast of every container for each
    // search costs more than the rest of the walk.
    auto window = [](ResourceUpdatingContainer *c) {
        return c->type() == ResourceUpdatingContainer::CM_RESERVATION
                   ? static_cast<ResourceUpdatingCMReservationContainer *>(c)
                   : nullptr;
    };
    // The base: what holds resources whatever the searches placed (the
    // running and starting steps, the top dogs made so far, the data-staging
    // windows).
    long last = now;
    if (space.containers != nullptr)
        for (ResourceUpdatingContainer *c : *space.containers)
            if (window(c) == nullptr && c->getExpectedEndTime() > last)
                last = c->getExpectedEndTime();
    const long base = saturated_end(last, longest);
    if (space.containers == nullptr) return base;
    // A reservation window counts when it holds machines before the base
    // horizon (from now on, or from within the range): a step that can only
    // start after it must still find its start. Those windows are put on the
    // axis first, so the horizon is the same whichever searches of the cycle
    // came before; a window starting past the base counts for no search,
    // so one search's windows do not push the next search's horizon on.
    insert_reservation_virtual_space(now, base, nullptr, -1, 0);
    for (ResourceUpdatingContainer *c : *space.containers) {
        ResourceUpdatingCMReservationContainer *w = window(c);
        if (w == nullptr || w->allocation == nullptr || w->allocation->reservation == nullptr)
            continue;
        const long from =
            w->getStartTime() - static_cast<long>(w->allocation->reservation->setup_lead);
        if (from < base && c->getExpectedEndTime() > last) last = c->getExpectedEndTime();
    }
    return saturated_end(last, longest);
}

ReservationAllocation *Hard::reservation_in_resource_list(cmReservation *res, long start) {
    SimpleVector<ResourceAllocation *> *l = allocations();
    if (res == nullptr || l == nullptr) return nullptr;
    for (int k = 0; k < l->size(); k++) {
        ReservationAllocation *a = dynamic_cast<ReservationAllocation *>((*l)[k]);
        if (a != nullptr && a->reservation != nullptr && a->reservation->id == res->id &&
            a->getStartTime() == start)
            return a;
    }
    return nullptr;
}
