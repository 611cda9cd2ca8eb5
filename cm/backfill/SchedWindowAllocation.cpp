/*
 * Manages a data-staging step's planned window and keeps its allocation registered with the
 * scheduler's shared structures. computeNewStartTime gives the allocation a virtual space, runs
 * the scheduler on that space alone and leaves the resulting accumulator in the window.
 * recordUsage enters the allocation on the step's machines, in the resource list and in the
 * availability space; removeUsage undoes this and also gives up the virtual space. The context and
 * scheduler are looked up when needed, and either may be null.
 */
#include "cm/backfill/SchedWindowAllocation.h"

#include <algorithm>
#include <cstdlib>

#include "cm/backfill/Accumulator.h"
#include "cm/backfill/ClusterAvailabilitySpace.h"
#include "cm/backfill/Hard.h"
#include "cm/scheduler/Machine_Allocation.h"
#include "cm/backfill/ResourceUpdatingContainer.h"
#include "cm/backfill/BackfillContext.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "coremz/runtime/debug.h"
#include "util/VirtualSpaces.h"

// The step and the window point at each other, and the window holds a reference on the step.
// Without a step the end stays equal to the start.
SchedWindow::SchedWindow(cmStep *s, time_t start)
    : step(s), start_time(start), end_time(start), created(time(nullptr)), created_copy(created) {
    if (step != nullptr) {
        step->get_ref("SchedWindow");
        name = step->id();
        step->_sched_window = this;
        // The sum is clamped: a start of 2147483000 with 1000 seconds remaining gives 2147483647
        // and does not wrap.
        end_time = saturated_end(start, step->expectedWallClockRemaining());
    } else {
        name = "No Name";
    }
}

SchedWindow::~SchedWindow() {
    delete accumulator;
    if (step != nullptr) {
        // A newer window may have taken over the step's pointer, so it is cleared only while it
        // still names this one. The step is not touched after its reference is given back.
        if (step->_sched_window == this) step->_sched_window = nullptr;
        step->rel_ref("SchedWindow");
    }
}

int SchedWindow::get_ref(const char *) {
    lock.p();
    int n = ++ref_count;
    lock.v();
    return n;
}

// The new count is copied under the lock and the deletion happens after the unlock, because the
// lock is part of the object being deleted. A return of 0 means the window is gone, so it must
// have been created with new.
int SchedWindow::rel_ref(const char *) {
    lock.p();
    int n = --ref_count;
    lock.v();
    if (n < 0) {
        dprintfx(D_ALWAYS, "SchedWindow %s: reference count below zero.\n", name.data());
        abort();
    }
    if (n == 0) delete this;
    return n;
}

long SchedWindowAllocation::expectedEndTime() { return window != nullptr ? window->end_time : 0; }

ResourceUpdatingContainer *SchedWindowAllocation::createResourceUpdatingContainer() {
    return new ResourceUpdatingSchedWindowAllocationContainer(this, expectedEndTime(), 1);
}

// ------------------------------------------------------------ allocation

namespace {

BackfillContext *negotiator() { return BackfillContext::the(); }

// Also null when the context's scheduler is not a Hard, so callers have to check the result.
Hard *scheduler() {
    return BackfillContext::the() != nullptr
               ? dynamic_cast<Hard *>(BackfillContext::the()->scheduler)
               : nullptr;
}

}  // namespace

SchedWindowAllocation::~SchedWindowAllocation() { removeUsage(); }

// A second call does nothing until removeUsage has run. Each machine is listed once however many
// nodes use it: usages on A, B, A give A, B. The list is kept so that removal visits the same
// machines even if the step's usages change meanwhile.
void SchedWindowAllocation::recordUsage() {
    if (recorded) return;
    cmStep *s = window != nullptr ? window->step : nullptr;
    listed_on.clear();
    if (s != nullptr)
        for (std::vector<NodeMachineUsage> &node : s->_node_usages)
            for (NodeMachineUsage &u : node)
                if (u.machine != nullptr &&
                    std::find(listed_on.begin(), listed_on.end(), u.machine) == listed_on.end())
                    listed_on.push_back(u.machine);
    for (cmMachine *m : listed_on) m->sched_window_allocations.insert_last(this);
    BackfillContext *n = negotiator();
    if (n != nullptr) {
        n->resource_list.insert(this);
        n->getClusterAvailabilityVSpace()->addResourceContainer(createResourceUpdatingContainer());
    }
    recorded = 1;
}

void SchedWindowAllocation::removeUsage() {
    BackfillContext *n = negotiator();
    if (recorded) {
        for (cmMachine *m : listed_on) m->sched_window_allocations.delete_elem(this);
        listed_on.clear();
        if (n != nullptr) {
            const int at = n->resource_list.locate(this);
            if (at >= 0) n->resource_list.fast_remove(at);
            if (n->availability_space != nullptr) {
                const int i = n->availability_space->findSchedWindowAllocationContainer(this);
                if (i >= 0) n->availability_space->removeResourceContainer(i);
            }
        }
        recorded = 0;
    }
    // This stands outside the recorded check because computeNewStartTime can take a space without
    // recordUsage ever being called. Index 0 is V0 and is never removed here.
    if (virtual_space_index > 0) {
        if (Hard *h = scheduler()) h->removeVirtualSpace(virtual_space_index);
        virtual_space_index = -1;
    }
}

// Returns 1 when the step was scheduled and 0 otherwise. Every exit after the table's range is
// saved must restore it. A failed scheduling attempt keeps the virtual space for the next call,
// and the window keeps its earlier accumulator.
int SchedWindowAllocation::computeNewStartTime() {
    cmStep *s = window != nullptr ? window->step : nullptr;
    Hard *h = scheduler();
    BackfillContext *n = negotiator();
    if (s == nullptr || h == nullptr || n == nullptr) return 0;
    const string id = s->id();
    if (s->state_code == Step::IDLE && s->_map_time == 0) h->create_vector_map(s);
    VirtualSpaces *vs = virtual_spaces();
    const long v0 = vs->time(0);
    dprintfx(D_NEGOTIATE, "DSTG: (%s) searchStartTime=%d\n", id.data(),
             static_cast<int>(window->start_time));
    const int saved_first = vs->current_index;
    const int saved_last = vs->last_index;
    // A window whose start has come is examined at the cycle's time.
    const long at = window->start_time > v0 ? window->start_time : v0;
    if (virtual_space_index < 0) {
        dprintfx(D_NEGOTIATE, "DSTG: Calling addVirtualSpace %d for step %s. Now=%d\n",
                 static_cast<int>(at), id.data(), static_cast<int>(time(nullptr)));
        virtual_space_index = h->addVirtualSpace(at);
    }
    // Index 0 counts as failure too, since a window may not share V0. Resetting to -1 makes the
    // next call ask for a space again.
    if (virtual_space_index < 1) {
        dprintfx(D_ALWAYS,
                 "DSTG: addVirtualSpace could not create a virtual space at %d for step %s. "
                 "Now=%d\n",
                 static_cast<int>(at), id.data(), static_cast<int>(v0));
        virtual_space_index = -1;
        vs->current_index = saved_first;
        vs->last_index = saved_last;
        return 0;
    }
    // Only a space that V0 has caught up with is moved. With V0 at 1000, a space at 900 and a
    // start of 950, it moves to 1000; a space at 1200 stays where it is.
    if (vs->time(virtual_space_index) <= v0 && at != vs->time(virtual_space_index)) {
        dprintfx(D_FULLDEBUG,
                 "DSTG: (%s)Start time=%d; current time=%d; Moving virtual space to new time\n",
                 id.data(), static_cast<int>(vs->time(virtual_space_index)), static_cast<int>(v0));
        const int moved = h->moveVirtualSpace(virtual_space_index, at);
        // The move can change the index; a result of 0 or less leaves the old one in use.
        if (moved > 0) virtual_space_index = moved;
    }
    dprintfx(D_NEGOTIATE, "DSTG: %s will be scheduled in V%d at %d\n", id.data(),
             virtual_space_index, static_cast<int>(vs->time(virtual_space_index)));
    // Narrowing the range to one space makes the scheduler try the step at the window's time and
    // at no other.
    vs->current_index = vs->last_index = virtual_space_index;
    Accumulator *acc = h->schedule_step(s, 0);
    // A fast-path arrival discards the result even if scheduling succeeded, and
    // dispatch_interrupted records that the cycle was cut short.
    if (n->fastpath_interrupt_enabled.load() && n->fastpath_step_arrived.load()) {
        delete acc;
        n->dispatch_interrupted = true;
        dprintfx(D_NEGOTIATE,
                 "FASTPATH: do_dispatching() interrupted in location 4 part II (after "
                 "schedule_step, for Dstg job.)\n");
        vs->current_index = saved_first;
        vs->last_index = saved_last;
        return 0;
    }
    if (acc == nullptr) {
        dprintfx(D_ALWAYS, "DSTG: Unable to schedule step %s at %d; Now=%d\n", id.data(),
                 static_cast<int>(window->start_time), static_cast<int>(v0));
        vs->current_index = saved_first;
        vs->last_index = saved_last;
        return 0;
    }
    // The window owns its accumulator, so the old one is freed only now that a replacement exists.
    delete window->accumulator;
    window->accumulator = acc;
    if (s->dstg_node == 1 || s->dstg_node == 2) {
        for (int k = 0; k < acc->max_nodes; k++) {
            // The cursor starts at null for each node, so every run list is walked from its
            // beginning.
            UiLink<Machine_Allocation> *cur = nullptr;
            for (Machine_Allocation *ma = acc->runlist[k].next(cur); ma != nullptr;
                 ma = acc->runlist[k].next(cur)) {
                if (ma->machine == nullptr) continue;
                const string name = ma->machine->name();
                // A recomputed window names each host once.
                if (!s->hostListHas(name)) s->addHostList(name);
            }
        }
    }
    dprintfx(D_NEGOTIATE, "DSTG: Scheduled step %s at %d in V%d; Time at V0 is %d\n", id.data(),
             static_cast<int>(vs->time(virtual_space_index)), virtual_space_index,
             static_cast<int>(v0));
    vs->current_index = saved_first;
    vs->last_index = saved_last;
    return 1;
}
