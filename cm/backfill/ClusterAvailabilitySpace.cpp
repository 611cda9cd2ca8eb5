/*
 * Keeps the virtual plan in step with a point in a search: containers stand in order, and moving
 * the current index gives back or takes again the resources of the containers passed. A probe at
 * an index asks the scheduler to place the step there and keeps the accumulator of the lowest
 * index that worked. The V space orders its containers by expected end time and also moves the
 * top-dog space along the time axis, renumbering the planned allocations it passes. Containers
 * must be collected before the index is moved, and the index moved before a probe. The axis and
 * the list of planned allocations are shared with the rest of the scheduler.
 */
#include "cm/backfill/ClusterAvailabilitySpace.h"

#include <algorithm>
#include <ctime>
#include <typeinfo>

#include "cm/backfill/Accumulator.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/HardPlacementSteps.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/backfill/ReservationAllocation.h"
#include "cm/backfill/ResourceAllocation.h"
#include "cm/backfill/ResourceUpdatingContainer.h"
#include "cm/backfill/SchedWindowAllocation.h"
#include "cm/backfill/StartingCMStepContainer.h"
#include "cm/backfill/TopDog.h"
#include "cm/backfill/BackfillContext.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmReservation.h"
#include "cm/state/cmStep.h"
#include "coremz/model/StepScheduleResult.h"
#include "coremz/runtime/debug.h"
#include "util/VirtualSpaces.h"

namespace {

// Both flags must be set; without a context there is nothing to interrupt for. Callers then return
// early, so an answer of 0 from a probe can mean "interrupted" and not "no solution".
bool fastpath_interrupts() {
    BackfillContext *n = BackfillContext::the();
    return n != nullptr && n->fastpath_interrupt_enabled.load() && n->fastpath_step_arrived.load();
}

SimpleVector<ResourceAllocation *> *allocation_list() {
    BackfillContext *n = BackfillContext::the();
    return n != nullptr ? &n->resource_list : nullptr;
}

// Moves by delta the index of every planned allocation at a space from
// first to last. A move of the TD space over k spaces shifts each of the
// allocations it passes by one: one walk of the list, not one per space
// passed (the list holds every reservation window on the axis).
void renumber(int first, int last, int delta) {
    SimpleVector<ResourceAllocation *> *l = allocation_list();
    // A move that passes no space arrives here with first > last, for example first 3 and last 2
    // when the top-dog space stays at position 2, and changes nothing.
    if (l == nullptr || first > last) return;
    for (int i = 0; i < l->size(); i++) {
        ResourceAllocation *a = (*l)[i];
        if (a != nullptr && a->virtual_space_index >= first && a->virtual_space_index <= last)
            a->virtual_space_index += delta;
    }
}

// Exchanges two positions through the order array alone. What is stored for the spaces themselves
// stays where it is, so a space's time has to be reached through its slot and not its position.
void swap_order(VirtualSpaces *vs, int a, int b) {
    int t = vs->order[a];
    vs->order[a] = vs->order[b];
    vs->order[b] = t;
}

bool step_holds_machines(cmStep *s) {
    for (const std::vector<NodeMachineUsage> &n : s->_node_usages)
        for (const NodeMachineUsage &u : n)
            if (u.machine != nullptr) return true;
    return false;
}

// Tells the machine lists of a top-dog search under way which machines a
// charge of container c changes at the TD space: those of the step it
// charges, those whose reservation counters a reservation's window
// charges, or, for a container that charges other holders, any.
void report_charge(ResourceUpdatingContainer *c) {
    // Outside a top-dog search there are no kept lists, and the charge needs no report.
    placement::SlotMachines *kept = placement::QuickTopDogProbe::machines;
    if (kept == nullptr) return;
    // Asked at every move of the space for every container it passes,
    // mostly those of running steps: the exact type is told by the address
    // of its type record first (none of these classes has a subclass), by
    // casts only when that does not tell.
    const std::type_info &type = typeid(*c);
    const bool step_container = &type == &typeid(ResourceUpdatingCMStepContainer);
    ResourceUpdatingCMReservationContainer *reservation =
        step_container ? nullptr : dynamic_cast<ResourceUpdatingCMReservationContainer *>(c);
    if (reservation != nullptr) {
        if (reservation->allocation == nullptr) return;  // it charges nothing
        for (cmMachine *m : reservation->allocation->machines) kept->touched(m);
        return;
    }
    cmStep *s = nullptr;
    if (step_container)
        s = static_cast<ResourceUpdatingCMStepContainer *>(c)->step;
    else if (auto *r = dynamic_cast<ResourceUpdatingCMStepContainer *>(c))
        s = r->step;
    else if (auto *t = dynamic_cast<ResourceUpdatingTopDogContainer *>(c))
        s = t->top_dog != nullptr ? t->top_dog->_step : nullptr;
    // No single step could be named, as for a starting step's container, which none of the casts
    // above matches. Naming no machine would leave the kept lists out of date, so the whole set is
    // reported as changed.
    if (s == nullptr) {
        kept->touched_all();
        return;
    }
    for (const std::vector<NodeMachineUsage> &n : s->_node_usages)
        for (const NodeMachineUsage &u : n) kept->touched(u.machine);
}

// States in which a placed step is given a container in the V space. COMPLETE_PENDING and
// REJECT_PENDING are not among them, so steps in those states free nothing later on the axis.
bool holds_resources_state(int st) {
    return st == Step::RUNNING || st == Step::PENDING || st == Step::STARTING ||
           st == Step::RESUME_PENDING || st == Step::VACATE_PENDING || st == Step::REMOVE_PENDING;
}

}  // namespace

// ------------------------------------------------------------ iterator

int ClusterAvailabilitySpaceIter::operator*() const {
    // Dereferencing is no plain read: it moves the space, and with it the virtual resources, to
    // the iterator's index and then tries a placement there. An iterator without a space, such as
    // computeIndexAtTime returns, gives 0 and moves nothing.
    if (space == nullptr) return 0;
    space->setCurrentIndex(*this);
    return space->solutionExistsAtCurrentIndex();
}

// ------------------------------------------------------------ base space

ClusterAvailabilitySpace::ClusterAvailabilitySpace(Hard *s) : scheduler(s) {}

ClusterAvailabilitySpace::~ClusterAvailabilitySpace() {
    ClusterAvailabilitySpace::freeAllocatedData();
}

// The index is set directly and not through setCurrentIndex, because fresh containers have had
// nothing given back yet; -1 states just that.
void ClusterAvailabilitySpace::initialize() {
    retrieveResourceContainers();
    current_index = -1;
}

// Applies only the difference between two indexes. From 1 to 3, containers 2 and 3 are increased;
// from 3 back to 1 the same two are decreased. The loops stop at the last container, but the index
// is stored as given, so a past-the-end index is undone correctly later. An empty space returns
// before anything changes, its current_index included.
void ClusterAvailabilitySpace::setCurrentIndex(ClusterAvailabilitySpaceIter it) {
    dprintfx(D_NEGOTIATE, "BF PR: cas::setCurrentIndex(thisIndex=%d, lastIndex=%d)\n", it.index,
             current_index);
    if (it.index == current_index || empty || containers == nullptr) return;
    // The plan is about to change, so a refusal remembered for the old one must not be repeated.
    forgetRefusal();
    dprintfx(D_PERF, "setCurrentIndex: Entered\n");
    const int n = static_cast<int>(containers->size());
    if (it.index > current_index) {
        for (int j = current_index + 1; j <= it.index && j < n; j++)
            (*containers)[j]->increaseVirtualResources();
    } else {
        for (int j = it.index + 1; j <= current_index && j < n; j++)
            if (j >= 0) (*containers)[j]->decreaseVirtualResources();
    }
    current_index = it.index;
    dprintfx(D_PERF, "setCurrentIndex: Exiting\n");
}

void ClusterAvailabilitySpace::reset() { setCurrentIndex(ClusterAvailabilitySpaceIter(-1, this)); }

// Has to run before the space is searched for another step or plan: a leftover best_index equal to
// the current index makes solutionExistsAtCurrentIndex answer 1 without trying a placement.
// Containers and current index stay as they are.
void ClusterAvailabilitySpace::resetSchedulingState() {
    forgetRefusal();
    delete best_accumulator;
    best_accumulator = nullptr;
    best_index = NO_BEST_INDEX;
}

// Gathers the inputs by which two probes are held to be the same; they are compared as a whole.
// Time is recorded besides the positions because the top-dog space can get a new time without
// changing its position. If a placement comes to depend on something else that can change between
// probes, it has to show here or the change has to call forgetRefusal, else an outdated refusal is
// repeated.
ClusterAvailabilitySpace::ProbeState ClusterAvailabilitySpace::probe_state() const {
    const VirtualSpaces *vs = virtual_spaces();
    const BackfillContext *n = BackfillContext::the();
    ProbeState p;
    p.step = step;
    p.index = current_index;
    p.first = vs->current_index;
    p.last = vs->last_index;
    p.spaces = vs->count;
    p.time =
        vs->current_index >= 0 && vs->current_index < vs->count ? vs->time(vs->current_index) : 0;
    p.containers = containers != nullptr ? static_cast<int>(containers->size()) : 0;
    p.allocations = n != nullptr ? n->resource_list.size() : 0;
    p.reservation_changes = cmReservation::changeCount();
    p.windows_left = scheduler != nullptr ? scheduler->windows_left : 0;
    return p;
}

int ClusterAvailabilitySpace::solutionExistsAtCurrentIndex() {
    if (empty || containers == nullptr || container_count == 0) return 0;
    // The accumulator for this index is held already, so the placement is not made twice.
    if (best_index == current_index) return 1;
    last_tried_index = current_index;
    if (fastpath_interrupts()) {
        dprintfx(D_NEGOTIATE,
                 "FASTPATH: do_dispatching() interrupted in location 3 part II (in top-dog, "
                 "before schedule_step)\n");
        return 0;
    }
    // The probe made again where the last one was refused: every check
    // reads what that one read, so it is refused again, with the same
    // reasons, each held already (cm/backfill/README.md). A placement that
    // stored machine reasons in the schedule result, or a result that
    // holds any, is made again (its entries would grow or change).
    const bool keep = repeat_refusals && step != nullptr && scheduler != nullptr;
    ProbeState before;
    if (keep) {
        before = probe_state();
        if (kept_refusal.held && kept_refusal.after == before) {
            const StepScheduleResult *r = StepScheduleResult::currentIfMade();
            if (r == nullptr || r->machines.empty()) {
                // The counter moves on as if the placement had been run, so that a repeated
                // refusal counts the same as a fresh one.
                scheduler->placement_counter += kept_refusal.placements;
                return 0;
            }
        }
        kept_refusal.held = false;
    }
    const int64_t placements = keep ? scheduler->placement_counter : 0;
    // Sampled before the placement: if the counter has moved afterwards, the placement asked for
    // machine reasons and its refusal is not kept.
    const uint64_t asked = StepScheduleResult::machine_reasons_asked;
    Accumulator *acc = nullptr;
    if (step != nullptr && scheduler != nullptr) acc = scheduler->schedule_step(step, 0);
    if (acc == nullptr && keep && asked == StepScheduleResult::machine_reasons_asked) {
        // Kept only when the placement put nothing on the axis.
        const ProbeState after = probe_state();
        // A refused placement may still have changed the axis or a list. Equality with the state
        // before it shows that the next probe would start from the same place.
        if (after == before) {
            kept_refusal.held = true;
            kept_refusal.after = after;
            kept_refusal.placements = scheduler->placement_counter - placements;
        }
    }
    if (acc == nullptr) {
        dprintfx(D_NEGOTIATE,
                 "BF PR: solutionExistsAtCurrentIndex(), lo,mid,hi,sol?: %2d %2d %2d %s\n", 0,
                 current_index, container_count - 1, "F");
        return 0;
    }
    dprintfx(D_NEGOTIATE, "BF PR: solutionExistsAtCurrentIndex(), lo,mid,hi,sol?: %2d %2d %2d %s\n",
             0, current_index, container_count - 1, "T");
    // Lower indexes are better. With a best of 5, success at 3 replaces it, while success at 7 is
    // still reported but its accumulator is deleted, since this function owns what schedule_step
    // returned. For the first success to be kept, NO_BEST_INDEX has to be greater than the indexes
    // probed.
    if (best_index <= current_index) {
        delete acc;
        return 1;
    }
    delete best_accumulator;
    best_index = current_index;
    // The step could start when the last container counted as given back ends; at index -1 nothing
    // has to end first, so the time is that of space 0.
    best_time = current_index >= 0 && current_index < container_count
                    ? (*containers)[current_index]->getExpectedEndTime()
                    : virtual_spaces()->time(0);
    best_accumulator = acc;
    return 1;
}

void ClusterAvailabilitySpace::freeAllocatedData() {
    delete best_accumulator;
    best_accumulator = nullptr;
    if (containers != nullptr) {
        for (ResourceUpdatingContainer *c : *containers) delete c;
        delete containers;
        containers = nullptr;
    }
    container_count = 0;
}

// Finds the first container, from the given index on, after whose end a run of this duration would
// pass the limit. With ends 100, 200 and 300, duration 50 and limit 260, the sums are 150, 250 and
// 350, so index 2 is returned. If none passes, the result is container_count, one past the last.
// The plan is not moved.
ClusterAvailabilitySpaceIter ClusterAvailabilitySpace::nextInterference(
    ClusterAvailabilitySpaceIter from, long duration, long limit) {
    const int n = containers != nullptr ? static_cast<int>(containers->size()) : 0;
    for (int j = from.index < 0 ? 0 : from.index; j < n; j++)
        if (saturated_end((*containers)[j]->getExpectedEndTime(), duration) > limit)
            return ClusterAvailabilitySpaceIter(j, from.space);
    return ClusterAvailabilitySpaceIter(container_count, from.space);
}

// ------------------------------------------------------------ the V space

ClusterAvailabilityVSpace::~ClusterAvailabilityVSpace() {
    ClusterAvailabilityVSpace::freeAllocatedData();
}

// Drops only the lists of borrowed pointers. The containers themselves are deleted by the base
// destructor, which runs after this one.
void ClusterAvailabilityVSpace::freeAllocatedData() {
    future_allocations.clear();
    clear_future();
}

namespace {

bool is_window(ResourceUpdatingContainer *c) {
    return &typeid(*c) == &typeid(ResourceUpdatingCMReservationContainer);
}

}  // namespace

// Reservation windows are kept sorted by start, so that each_future_over can reach its range by
// binary search; other containers go into a plain list that is walked. The start is stored as the
// key, so it must not change while the container is tracked, or untrack_future would look in the
// wrong place.
void ClusterAvailabilityVSpace::track_future(ResourceUpdatingContainer *c) {
    if (!is_window(c)) {
        future_others.push_back(c);
        return;
    }
    const std::pair<long, ResourceUpdatingContainer *> e(c->getStartTime(), c);
    // After those of the same start: the order does not matter to the sums,
    // and a window is mostly the latest.
    auto at = std::upper_bound(
        future_windows.begin(), future_windows.end(), e.first,
        [](long t, const std::pair<long, ResourceUpdatingContainer *> &w) { return t < w.first; });
    future_windows.insert(at, e);
}

void ClusterAvailabilityVSpace::untrack_future(ResourceUpdatingContainer *c) {
    if (!is_window(c)) {
        auto f = std::find(future_others.begin(), future_others.end(), c);
        if (f != future_others.end()) future_others.erase(f);
        return;
    }
    // Several windows can start together, so the search goes to the first with this start and then
    // compares pointers: with starts 10, 20, 20, 30 it looks at the two 20s and stops at 30. The
    // start is read from the container, which must therefore still be alive.
    const long start = c->getStartTime();
    auto f = std::lower_bound(
        future_windows.begin(), future_windows.end(), start,
        [](const std::pair<long, ResourceUpdatingContainer *> &w, long t) { return w.first < t; });
    for (; f != future_windows.end() && f->first == start; ++f)
        if (f->second == c) {
            future_windows.erase(f);
            return;
        }
}

void ClusterAvailabilityVSpace::clear_future() {
    future_windows.clear();
    future_others.clear();
}

// Calls f for the tracked containers that start in (after, upto] and still run at upto. For 100
// and 200, one lasting 150 to 250 is visited; 150 to 180 is not, being over by 200, and neither is
// 100 to 250, which was already running at the earlier time. Callers pass the earlier time first,
// whichever way they move.
template <class F>
void ClusterAvailabilityVSpace::each_future_over(long after, long upto, F f) {
    for (ResourceUpdatingContainer *c : future_others)
        if (c->getStartTime() > after && c->getStartTime() <= upto &&
            c->getExpectedEndTime() > upto)
            f(c);
    auto w = std::upper_bound(
        future_windows.begin(), future_windows.end(), after,
        [](long t, const std::pair<long, ResourceUpdatingContainer *> &e) { return t < e.first; });
    for (; w != future_windows.end() && w->first <= upto; ++w)
        if (w->second->getExpectedEndTime() > upto) f(w->second);
}

void ClusterAvailabilityVSpace::retrieveResourceContainers() {
    static const char *sig = "virtual void ClusterAvailabilityVSpace::retrieveResourceContainers()";
    JobStartPreemptCollection *coll = JobStartPreemptCollection::instance();
    // These lists point into containers, so they are emptied before the containers are deleted.
    future_allocations.clear();
    clear_future();
    if (containers != nullptr) {
        for (ResourceUpdatingContainer *c : *containers) delete c;
        delete containers;
        containers = nullptr;
    }
    const long now = virtual_spaces()->time(0);
    std::vector<ResourceUpdatingContainer *> found;

    for (StartingCMStepContainer *e : coll->starting_steps) {
        if (e == nullptr || e->step == nullptr || e->step->state_code == Step::REMOVE_PENDING)
            continue;
        found.push_back(
            new ResourceUpdatingStartingCMStepContainer(e, now, e->step->expectedEndTime(now), 1));
    }

    // The step tree is taken under the collection, before the step: the
    // step the caller holds is given up meanwhile and taken back as the
    // cycle holds it (promotable read).
    if (step != nullptr) mz_unlock(step->stepLock(), "step", sig);
    BackfillContext *n = BackfillContext::the();
    if (n != nullptr) mz_read_lock(n->global_steppath.lock, "global_steppath", sig);
    if (step != nullptr) step->stepLock().pr_promote();

    if (n != nullptr) {
        BTreeManager<cmStep, string>::PathList list(0, 5);
        for (void *e = n->global_steppath.path.locate_first(list); e != nullptr;
             e = n->global_steppath.path.locate_next(list)) {
            cmStep *s = static_cast<cmStep *>(e);
            if (!holds_resources_state(s->state_code)) continue;
            if (!step_holds_machines(s)) {
                dprintfx(D_FULLDEBUG,
                         "BF PR: CAS skip step %s in state %s that doesn't hold any resource.\n",
                         s->id().data(), Step::stateName(s->state_code));
                continue;
            }
            // Its resources have already been let go; a container would give them back a second
            // time at the step's end.
            if (s->_preempt_released) continue;
            // The end is pushed out by the step's own fudge plus 5: an expected end of 1000 with a
            // fudge of 10 becomes 1015. At now = 1015 or later the step is overdue and its end is
            // set to now + 1. It has to lie after now, because a move to the time the top-dog
            // space already has returns without giving anything back.
            long end =
                saturated_end(s->_expected_end_time, static_cast<long>(s->_wall_clock_fudge) + 5);
            if (now >= end) {
                dprintfx(D_ALWAYS,
                         "BF PR: expected_end_time for terminating job step %s, %d, is %s now, "
                         "%d.\n",
                         s->id().data(), static_cast<int>(end),
                         end < now ? "earlier than" : "equal to", static_cast<int>(now));
                end = now + 1;
                dprintfx(D_ALWAYS, "BF PR: expected_end_time for job step %s is adjusted to %d.\n",
                         s->id().data(), static_cast<int>(end));
            }
            found.push_back(new ResourceUpdatingCMStepContainer(s, end, now, 1));
        }
        mz_unlock(n->global_steppath.lock, "global_steppath", sig);

        for (int i = 0; i < n->resource_list.size(); i++) {
            ResourceAllocation *a = n->resource_list[i];
            if (a == nullptr) continue;
            ResourceUpdatingContainer *c = a->createResourceUpdatingContainer();
            if (c == nullptr) continue;
            found.push_back(c);
            // The same pointer now stands in found, future_allocations and the tracking lists.
            // Ownership goes with found, which becomes containers; the others only refer to it.
            future_allocations.push_back(c);
            track_future(c);
        }

        mz_read_lock(n->global_reservation_path.lock, "global_reservation_path.lock", sig);
        BTreeManager<Reservation, string>::PathList rlist(0, 5);
        for (void *e = n->global_reservation_path.path.locate_first(rlist); e != nullptr;
             e = n->global_reservation_path.path.locate_next(rlist)) {
            cmReservation *r = dynamic_cast<cmReservation *>(static_cast<Reservation *>(e));
            if (r == nullptr || !r->include_first_occurrence) continue;
            // A recurring reservation is represented by its current occurrence, whose state, start
            // and machines are used from here on; without one it is passed over.
            if (r->recurs()) {
                r = r->currentOccurrence();
                if (r == nullptr) continue;
            }
            if (r->state != Reservation::SETUP && r->state != Reservation::ACTIVE) continue;
            ReservationAllocation *a = new ReservationAllocation(r, r->start_time);
            // The reservation is already in force, so its allocation is placed at the first space
            // and not at a later position on the axis.
            a->virtual_space_index = 0;
            if (r->zb_partition != nullptr) {
                a->zb_partition = r->zb_partition;
            } else {
                BTreeManager<cmMachine, cmMachine>::PathList mlist(0, 5);
                r->machines.lock.pr();
                for (void *m = r->machines.path.locate_first(mlist); m != nullptr;
                     m = r->machines.path.locate_next(mlist))
                    a->addMachine(static_cast<cmMachine *>(m));
                r->machines.lock.v();
            }
            auto *c = new ResourceUpdatingCMReservationContainer(a, a->expectedEndTime(), 1);
            // The allocation was created a few lines above and stands on no shared list, so the
            // container is marked as its owner.
            c->owns_allocation = 1;
            found.push_back(c);
        }
        mz_unlock(n->global_reservation_path.lock, "global_reservation_path.lock", sig);
    }

    containers = new std::vector<ResourceUpdatingContainer *>;
    if (found.empty()) {
        // containers is a valid empty vector here and not null, and the counts are zeroed along
        // with the flag, so leftovers of an earlier collection are not read.
        empty = 1;
        container_count = unique_end_times = running_steps = 0;
        return;
    }
    empty = 0;
    // Moving the index relies on this order. Being stable, the sort keeps containers with equal
    // ends as they were found: starting steps, placed steps, planned allocations, then
    // reservations.
    std::stable_sort(found.begin(), found.end(),
                     [](ResourceUpdatingContainer *a, ResourceUpdatingContainer *b) {
                         return a->getExpectedEndTime() < b->getExpectedEndTime();
                     });
    running_steps = static_cast<int>(found.size());
    unique_end_times = 0;
    for (ResourceUpdatingContainer *c : found) {
        containers->push_back(c);
        // Equal ends are not merged: ends 100, 100 and 200 count as 3. container_count thus equals
        // the vector's size, and setCurrentIndex deals with the ties itself.
        unique_end_times++;
    }
    container_count = unique_end_times;
    printResourceContainers();
}

void ClusterAvailabilityVSpace::printResourceContainers() {
    if (!dprintf_flag_is_set(D_NEGOTIATE)) return;
    if (containers != nullptr)
        for (ResourceUpdatingContainer *c : *containers) c->dprintfMe();
    dprintfx(D_NEGOTIATE, "BF PR: total running steps = %d; total unique end times = %d\n",
             running_steps, unique_end_times);
}

// Moves the top-dog space to a time and brings its resources to what is free then. With t of -1
// the time follows from the index: now for a negative index, the last end for one past the list.
// Any other t sets the time, while the index still tells which containers have ended, so the two
// must agree. An interrupt returns before the plan or index is touched.
void ClusterAvailabilityVSpace::setCurrentIndex(ClusterAvailabilitySpaceIter it, int t) {
    if (fastpath_interrupts()) {
        dprintfx(D_NEGOTIATE,
                 "FASTPATH: do_dispatching() interrupted in location 3 part I (in top-dog, before "
                 "setCurrentIndex)\n");
        return;
    }
    dprintfx(D_PERF, "setCurrentIndex: Entered\n");
    VirtualSpaces *vs = virtual_spaces();
    const int n = containers != nullptr ? static_cast<int>(containers->size()) : 0;
    auto end_of = [&](int i) { return (*containers)[i]->getExpectedEndTime(); };
    const int td = vs->current_index;
    const long tdTime = vs->time(td);
    long target = t;
    if (t == -1) {
        if (it.index < 0 || n == 0)
            target = vs->time(0);
        else
            target = end_of(it.index < n ? it.index : n - 1);
    }
    dprintfx(D_NEGOTIATE,
             "BF PR: cas_td::setCurrentIndex index old=%d new=%d cVS=%d cVS_TIME=%d new_TIME=%d\n",
             current_index, it.index, td, static_cast<int>(tdTime), static_cast<int>(target));
    if (tdTime == target) {
        // Nothing moves: the index stays (a probe here reads what the last
        // one read).
        dprintfx(D_PERF, "setCurrentIndex: Exiting\n");
        return;
    }
    forgetRefusal();
    // Containers that end together are given back together. With ends 100, 200, 200, 300, index 1
    // becomes 2. The old index is widened as well, so a later move from 1 to 3 gives back
    // container 3 alone and not container 2 again.
    auto adjust = [&](int i) {
        if (i < 0 || i >= n) return i;
        while (i < n - 1 && end_of(i + 1) == end_of(i)) i++;
        return i;
    };
    int oldIdx = current_index, newIdx = it.index;
    int a = adjust(oldIdx);
    if (a != oldIdx) dprintfx(D_FULLDEBUG, "BF PR: _index %d adjusted to %d\n", oldIdx, a);
    oldIdx = a;
    a = adjust(newIdx);
    if (a != newIdx) dprintfx(D_FULLDEBUG, "BF PR: index %d adjusted to %d\n", newIdx, a);
    newIdx = a;
    if (newIdx >= n) newIdx = n - 1;
    if (oldIdx >= n) oldIdx = n - 1;

    int pos = td;
    if (tdTime < target) {
        // Spaces at or before the target are passed. With the top-dog space at position 1 and
        // later spaces at 150 and 300, a target of 200 makes one exchange and ends at position 2.
        while (pos + 1 < vs->count && vs->time(pos + 1) <= target) {
            swap_order(vs, pos, pos + 1);
            pos++;
        }
        // Each space passed comes one position earlier.
        renumber(td + 1, pos, -1);
        vs->current_index = vs->last_index = pos;
        vs->times[vs->slot(pos)] = target;
        dprintfx(D_FULLDEBUG, "BF PR: moving forward in time. TD VS old=%d new=%d\n", td, pos);
        // Gives back what ends on the way, but only for containers that had started by the old
        // time. One that both starts and ends between the two times was never charged to this
        // space.
        for (int j = oldIdx + 1; j <= newIdx; j++)
            if ((*containers)[j]->getStartTime() <= tdTime) {
                report_charge((*containers)[j]);
                (*containers)[j]->increaseVirtualResources(pos, pos);
            }
        // Planned allocations that begin on the way and still run at the target now take their
        // resources here. Leaving this out when no space was passed relies on a planned start
        // between the two times having its own space on the axis.
        if (pos != td)
            each_future_over(tdTime, target, [pos](ResourceUpdatingContainer *c) {
                report_charge(c);
                c->decreaseVirtualResources(pos, pos);
            });
    } else {
        // Never goes below position 1, so the space for now stays first. The comparison is strict,
        // which leaves a space at exactly the target time in front, as in the forward case. From
        // position 3 with spaces at 100 and 200, a target of 100 passes the 200 and stops at
        // position 2.
        for (int k = 0; pos > 1 && k < td - 1 && vs->time(pos - 1) > target; k++) {
            swap_order(vs, pos - 1, pos);
            pos--;
        }
        // Each space passed comes one position later.
        renumber(pos, td - 1, +1);
        vs->current_index = vs->last_index = pos;
        vs->times[vs->slot(pos)] = target;
        dprintfx(D_FULLDEBUG, "BF PR: moving back in time. TD VS old=%d new=%d\n", td, pos);
        // Undoes the forward charge for allocations that start after the target and still run at
        // the old time. As in the forward branch, resources are added before others are taken, so
        // no amount dips below the lower of its old and new values midway.
        if (pos != td)
            each_future_over(target, tdTime, [pos](ResourceUpdatingContainer *c) {
                report_charge(c);
                c->increaseVirtualResources(pos, pos);
            });
        // Charges again what had ended by the old time but still runs at the target. Going from
        // 300 back to 100, a window from 150 to 250 is touched by neither loop: it was not charged
        // at 300 and has not begun at 100.
        for (int j = newIdx + 1; j <= oldIdx; j++)
            if (j >= 0 && (*containers)[j]->getStartTime() <= target) {
                report_charge((*containers)[j]);
                (*containers)[j]->decreaseVirtualResources(pos, pos);
            }
    }
    // Stored as asked for, not as widened for ties; the next call widens it again.
    current_index = it.index;
    vs->current_index = vs->last_index = pos;
    dprintfx(D_PERF, "setCurrentIndex: Exiting\n");
}

// Takes ownership and inserts by end time, after containers with the same end. The plan is not
// charged and current_index is not shifted: a container that lands at or before the current index
// counts as given back already, so a caller adding one in mid-search has to allow for that.
void ClusterAvailabilityVSpace::addResourceContainer(ResourceUpdatingContainer *c) {
    if (c == nullptr) return;
    if (c->getStartTime() > virtual_spaces()->time(0)) {
        future_allocations.push_back(c);
        track_future(c);
    }
    if (containers == nullptr) containers = new std::vector<ResourceUpdatingContainer *>;
    containers->push_back(c);
    container_count++;
    empty = 0;
    dprintfx(D_NEGOTIATE, "BF PR: CAS addResourceContainer():\n");
    c->dprintfMe();
    for (size_t i = containers->size() - 1;
         i > 0 && (*containers)[i - 1]->getExpectedEndTime() > c->getExpectedEndTime(); i--)
        std::swap((*containers)[i - 1], (*containers)[i]);
}

// Deletes the container and returns 1, or 0 for an index out of range. Resources it has charged
// are not put back here, current_index stays, and later containers move down by one, so indexes
// found earlier have to be looked up again.
int ClusterAvailabilityVSpace::removeResourceContainer(int i) {
    if (containers == nullptr || i < 0 || i >= container_count ||
        i >= static_cast<int>(containers->size()))
        return 0;
    ResourceUpdatingContainer *c = (*containers)[i];
    if (c->getStartTime() > virtual_spaces()->time(0)) {
        auto f = std::find(future_allocations.begin(), future_allocations.end(), c);
        if (f != future_allocations.end()) {
            *f = future_allocations.back();
            future_allocations.pop_back();
            untrack_future(c);
        }
    }
    containers->erase(containers->begin() + i);
    delete c;
    container_count--;
    if (container_count == 0) empty = 1;
    return 1;
}

namespace {

// Walks the list and returns the first container of type C that satisfies match, or -1. That value
// may be handed straight to removeResourceContainer, which answers a negative index with 0.
template <class C, class P>
int find_container(std::vector<ResourceUpdatingContainer *> *v, P match) {
    if (v == nullptr) return -1;
    for (size_t i = 0; i < v->size(); i++)
        if (C *c = dynamic_cast<C *>((*v)[i]))
            if (match(c)) return static_cast<int>(i);
    return -1;
}

}  // namespace

int ClusterAvailabilityVSpace::findStartingCMStepContainer(cmStep *s) {
    return find_container<ResourceUpdatingStartingCMStepContainer>(
        containers, [s](ResourceUpdatingStartingCMStepContainer *c) {
            return c->entry != nullptr && c->entry->step == s;
        });
}

int ClusterAvailabilityVSpace::findCMStepContainer(cmStep *s) {
    return find_container<ResourceUpdatingCMStepContainer>(
        containers, [s](ResourceUpdatingCMStepContainer *c) { return c->step == s; });
}

int ClusterAvailabilityVSpace::findCMReservationContainer(ReservationAllocation *a) {
    return find_container<ResourceUpdatingCMReservationContainer>(
        containers, [a](ResourceUpdatingCMReservationContainer *c) { return c->allocation == a; });
}

int ClusterAvailabilityVSpace::findTopDogContainer(TopDog *td) {
    return find_container<ResourceUpdatingTopDogContainer>(
        containers, [td](ResourceUpdatingTopDogContainer *c) { return c->top_dog == td; });
}

// Matches by reservation and start time and not by allocation pointer, so it finds the container
// whoever made the allocation, and occurrences of one reservation with different starts are told
// apart.
int ClusterAvailabilityVSpace::findCMReservationContainer(cmReservation *r) {
    return find_container<ResourceUpdatingCMReservationContainer>(
        containers, [r](ResourceUpdatingCMReservationContainer *c) {
            return r != nullptr && c->allocation != nullptr &&
                   c->allocation->reservation != nullptr &&
                   reservation_compare(c->allocation->reservation, r) == 0 &&
                   c->allocation->getStartTime() == r->start_time;
        });
}

int ClusterAvailabilityVSpace::findSchedWindowAllocationContainer(SchedWindowAllocation *a) {
    return find_container<ResourceUpdatingSchedWindowAllocationContainer>(
        containers,
        [a](ResourceUpdatingSchedWindowAllocationContainer *c) { return c->allocation == a; });
}

// Returns the last container that has ended by t, ties included: with ends 100, 200, 200, 300, a t
// of 250 gives 2 and a t of 50 gives -1. The iterator carries no space, so it serves as an index
// for setCurrentIndex and not for dereferencing.
ClusterAvailabilitySpaceIter ClusterAvailabilityVSpace::computeIndexAtTime(long t) {
    if (containers != nullptr)
        for (int i = static_cast<int>(containers->size()) - 1; i >= 0; i--)
            if ((*containers)[i]->getExpectedEndTime() <= t)
                return ClusterAvailabilitySpaceIter(i, nullptr);
    return ClusterAvailabilitySpaceIter(-1, nullptr);
}

// ------------------------------------------------------------ negotiator

ClusterAvailabilityVSpace *BackfillContext::getClusterAvailabilityVSpace(cmStep *held) {
    // Built on the first call and then kept; later calls return it as it stands and ignore held.
    // The held step is lent to the space only so that the collection can give up and retake its
    // lock, and is taken out again at once, since the space outlives the call.
    if (availability_space == nullptr) {
        availability_space = new ClusterAvailabilityVSpace(dynamic_cast<Hard *>(scheduler));
        availability_space->setStep(held);
        availability_space->initialize();
        availability_space->setStep(nullptr);
    }
    return availability_space;
}
