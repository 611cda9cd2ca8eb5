// A local cluster's handling of the main's orders for a scale-across step.
#include "cm/scaleacross/ScaleAcrossLocalOrders.h"

#include <algorithm>
#include <cstring>

#include "cm/scaleacross/ScaleAcrossTopDogPlan.h"
#include "cm/state/MetaData.h"
#include "cm/state/MetaResourceAllocation.h"
#include "cm/state/ScaleAcrossStepData.h"
#include "cm/state/cmStep.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"

namespace {

// Works through the orders queued for one step, answers the main, and waits for more as long as
// this cluster is synchronised on that step. An aid order fixes T_NOW in the shared Sync; a
// schedule order tries the proposed starts counted from it and keeps each placement in the step's
// data; an assign order finds the matching placement again, trims it and assigns it; a start order
// starts the step. The virtual space index passes by reference through these handlers, and the
// main loop decides at the end whether the space stays. A second loop gives empty answers once
// scheduling is past.
const char *const kRef = "ScaleAcrossLocalOrders";
const char *const kLoop = "Hard::schedule_scale_across_step_local()";

// True while the flag is set and names this very step. The id is read before the lock is taken,
// and both fields are read under one hold.
bool synchronized_on(cmStep *step, ScaleAcrossLocalOrders::Sync &sync) {
    const string id = step->id();
    MZ_READ_HOLD(hold, sync.lock, "_scale_across_lock");
    return sync.synchronized && std::strcmp(sync.synchronize_step.data(), id.data()) == 0;
}

// Flag and id change under one write hold, so a reader cannot see one without the other.
void release_sync(ScaleAcrossLocalOrders::Sync &sync) {
    MZ_WRITE_HOLD(hold, sync.lock, "_scale_across_lock");
    sync.synchronized = false;
    sync.synchronize_step = string();
}

// Waits for the main's next order for the step, with the step's locks
// given up for the wait. False when the waiting is over: the timer ran out
// (the synchronisation is then released), or it is not running (cancelled
// when the main moved its synchronisation, which only ends this wait).
bool wait_for_order(cmStep *step, ScaleAcrossStepData &data, ScaleAcrossLocalOrders::Sync &sync,
                    ScaleAcrossLocalOrders::Services &services) {
    if (data._timer.armed()) {
        // The locks are taken back right after the wait, before the timer is looked at, so both
        // outcomes return to the caller with the locks held as before.
        services.releaseForWait(step);
        data._order_states.wait();
        services.retakeAfterWait(step);
        // True does not promise that an order has come. It sends the caller back to empty the
        // queue and test the synchronisation again.
        if (data._timer.expired() == 0) return true;
    }
    // Also reached when the timer was not armed on entry. If it has not expired either, the
    // synchronisation is left alone.
    if (data._timer.expired() != 0) {
        dprintfx(D_FULLDEBUG, "SA: timeout waiting for orders for step %s\n", step->id().data());
        release_sync(sync);
    }
    return false;
}

// The step's data owns the placements. The list is emptied along with them, so no pointer to a
// deleted accumulator can be found by a later assign order.
void delete_placements(ScaleAcrossStepData &data, ScaleAcrossLocalOrders::Services &services) {
    for (ScaleAcrossLocalAccumulator &a : data._local_accumulators)
        services.deleteAccumulator(a.accumulator);
    data._local_accumulators.clear();
}

// An answer for the step in its envelope, queued to the main.
void answer(cmStep *step, MetaResponse *response, ScaleAcrossLocalOrders::Services &services) {
    // The holder gives up the envelope on return. The response remains the caller's to release.
    RefHolder<MetaResponseForScheduling> envelope(new MetaResponseForScheduling(), kRef);
    envelope->_step_id = step->id();
    envelope->setMetaData(response);
    services.queueMain({envelope.get()});
}

void log_allocation(const char *who, MetaResourceAllocation *a) {
    string text, prefix("\t>>");
    a->format(text, prefix);
    dprintfx(D_NEGOTIATE | D_FULLDEBUG, "%s:\nResource Allocation is\n%s\n", who, text.data());
}

// Why the step can become no top dog here; empty when it can.
string top_dog_refusal(cmStep *step, ScaleAcrossLocalOrders::Services &services,
                       const char *global_form, const char *class_form) {
    string why;
    // The global limit is tested first, so a step that meets both limits is refused with the
    // global text. Reaching a limit is enough: with a maximum of 2 and 2 top dogs present, a third
    // is refused. The global form must take one number, the class form a number and then a name.
    if (services.topDogCount() >= services.maxTopDogs())
        dprintfToBuf(why, 2, global_form, services.maxTopDogs());
    else if (services.classTopDogCount(step) >= services.classMaxTopDogs(step))
        dprintfToBuf(why, 2, class_form, services.classMaxTopDogs(step),
                     services.className(step).data());
    return why;
}

// Many containers can become free at the same moment, and the main needs that delta just once. The
// order of first entry is kept.
void add_once(Vector<int> &list, int v) {
    for (int i = 0; i < list.size(); i++)
        if (list[i] == v) return;
    list.insert(v);
}

}  // namespace

// Counts on from the T_NOW this cluster kept from the last top dog attempt: a prior of 1000 and a
// delta of 30 give 1030, whatever the local clock says. Without a kept value, or with a negative
// delta, there is nothing to count from and the wall clock is used.
time_t ScaleAcrossLocalOrders::rebuild_T_NOW(time_t prior, int delta, time_t wall_clock) {
    if (prior == 0 || delta < 0) return wall_clock;
    return prior + static_cast<time_t>(delta);
}

// Sends exactly one answer per order. It holds a share for each start that could be placed, and is
// empty if the step was refused or nothing fitted.
void ScaleAcrossLocalOrders::schedule_order(cmStep *step, ScaleAcrossStepData &data, Sync &sync,
                                            MetaOrderScheduleMaxSubStep *order, int &virtual_space,
                                            Services &services) {
    static const char *who =
        "void Hard::schedule_scale_across_step_local(cmStep*, MetaOrderScheduleMaxSubStep*, int&)";
    const string id = step->id();
    // The tries below move the current virtual space, so the indices are kept here and put back at
    // the end.
    int saved_current = 0, saved_last = 0;
    services.spaceIndices(saved_current, saved_last);
    RefHolder<MetaResponseMaxSubStep> response(new MetaResponseMaxSubStep(), kRef);
    time_t t_now;
    {
        MZ_READ_HOLD(hold, sync.lock, "_scale_across_lock");
        t_now = sync.t_now;
    }

    std::vector<time_t> starts;
    const Vector<int> &deltas = order->_proposed_start_time_deltas;
    // A first delta of 0, or no deltas, asks for a start now. The single entry 0 stands for it,
    // and further deltas are not looked at.
    if (deltas.size() == 0 || deltas[0] == 0) {
        starts.push_back(0);
    } else {
        const string why = top_dog_refusal(
            step, services,
            "SA: TD This step can not become a top-dog. Global MAX_TOP_DOGS limit of %d reached.\n",
            "SA: TD This step can not become a top-dog. MAX_TOP_DOGS limit of %d reached for class "
            "\"%s\".\n");
        if (why.length() > 0) {
            dprintfx(D_NEGOTIATE, "%s", why.data());
        } else {
            if (virtual_space < 0)
                virtual_space = services.addVirtualSpace(services.spaceTime(0) + 1, step);
            if (virtual_space < 1) {
                dprintfx(D_ALWAYS,
                         "SA: schedule_scale_across_step_local(%s) ERROR - can not allocate a new "
                         "virtual space.\n",
                         id.data());
            } else {
                for (int i = 0; i < deltas.size(); i++)
                    starts.push_back(t_now + static_cast<time_t>(deltas[i]));
            }
        }
    }
    for (time_t s : starts) {
        if (s > 0) {
            const int moved = services.moveVirtualSpace(virtual_space, s);
            if (moved <= 0) {
                dprintfx(D_ALWAYS,
                         "SA: schedule_scale_across_step_local(%s) ERROR - can not move virtual "
                         "space V%d to time %d.\n",
                         id.data(), virtual_space, scale_across::clamp_delta(s));
                // Ends the tries, but the shares found for earlier starts are still answered.
                break;
            }
            // A move can return another index, so the new one has to be used for the next try and
            // by the caller.
            virtual_space = moved;
            services.setSpaceIndices(moved, moved);
        }
        Accumulator *acc = services.scheduleStep(step);
        if (acc == nullptr) continue;
        // Stored under its absolute start, 0 for now, which is the key assign_order searches by.
        // From here the step's data owns the accumulator, even if no share can be made from it.
        data._local_accumulators.push_back({s, acc});
        data._independent = false;
        MetaResourceAllocation *share = services.createMap(step, acc);
        if (share == nullptr) continue;
        const int delta = s > 0 ? scale_across::clamp_delta(static_cast<int64_t>(s) - t_now) : 0;
        // Both deltas start out equal. The main may later commit the share to another start and
        // change the first, while the second still names the start this placement was made for.
        share->_start_time_delta = delta;
        share->_index_start_time_delta = delta;
        response->_max_sub_steps.insert_last(share);
        log_allocation(who, share);
    }
    answer(step, response.get(), services);
    response.release();
    services.setSpaceIndices(saved_current, saved_last);
}

// Assigns the share in full or not at all, and for a future start also registers the step as a top
// dog in its virtual space.
void ScaleAcrossLocalOrders::assign_order(cmStep *step, ScaleAcrossStepData &data, Sync &sync,
                                          MetaOrderAssignResources *order, int &virtual_space,
                                          bool &assigned_future, Services &services) {
    static const char *who =
        "void Hard::assign_scale_across_step_local(cmStep*, MetaOrderAssignResources*, int&, "
        "bool&)";
    const string id = step->id();
    services.setSpaceIndices(0, 0);
    MetaResourceAllocation *a = order->_meta_resource_allocation;
    if (a == nullptr) {
        dprintfx(D_ALWAYS, "SA: ERROR: MetaOrderAssignResources(%s) carries no allocation\n",
                 id.data());
        return;
    }
    log_allocation(who, a);
    time_t t_now;
    {
        MZ_READ_HOLD(hold, sync.lock, "_scale_across_lock");
        t_now = sync.t_now;
    }
    const time_t T = a->_start_time_delta > 0 ? t_now + a->_start_time_delta : 0;
    const time_t I = a->_index_start_time_delta > 0 ? t_now + a->_index_start_time_delta : 0;
    Accumulator *placed = nullptr;
    for (ScaleAcrossLocalAccumulator &p : data._local_accumulators)
        if (p.start_time == I) {
            placed = p.accumulator;
            break;
        }
    if (placed == nullptr) {
        dprintfx(D_ALWAYS, "SA: ERROR: MetaOrderAssignStep expected acc at T=%d, but it is NULL\n",
                 scale_across::clamp_delta(T));
        return;
    }
    // The share must be given whole: a local that started fewer machines
    // than the main counted would leave the step short. Nothing is assigned
    // then, and the step's schedd vacates it when its machines do not all
    // arrive.
    Accumulator *reduced = services.trim(step, a, placed);
    const int wanted = static_cast<int>(a->getNodeCount());
    // A trim without a result counts as 0 machines, and the null test below refuses it even if 0
    // were wanted. With 4 nodes asked for and 3 given, nothing is assigned.
    const int got = reduced != nullptr ? services.machinesOf(reduced) : 0;
    if (reduced == nullptr || got < wanted) {
        dprintfx(D_ALWAYS,
                 "SA: ERROR: MetaOrderAssignResources(%s) asks for %d nodes, the placement gives "
                 "%d; nothing is assigned.\n",
                 id.data(), wanted, got);
        services.deleteAccumulator(reduced);
        return;
    }
    services.virtualAssign(step, reduced);
    services.deleteAccumulator(reduced);
    // The other tries for this step are of no use once one is assigned. The pointer placed is no
    // longer valid after this call.
    delete_placements(data, services);
    data._independent = false;
    if (a->_start_time_delta == 0) {
        dprintfx(D_FULLDEBUG, "SA: MetaOrderAssignResources(%s) NOW\n", id.data());
        // For a start now the work ends here; starting the step is left to the start order that
        // follows.
        return;
    }
    if (virtual_space < 1) {
        dprintfx(D_ALWAYS,
                 "SA: ERROR: AssignResources received for a future start time but virtual_space "
                 "= %d\n",
                 virtual_space);
        return;
    }
    int saved_current = 0, saved_last = 0;
    services.spaceIndices(saved_current, saved_last);
    // Moved to T, the start the main chose, as the last try may have left the space at a different
    // proposed start.
    const int moved = services.moveVirtualSpace(virtual_space, T);
    if (moved <= 0) {
        dprintfx(D_ALWAYS,
                 "SA: MetaOrderAssignResources(%s) ERROR - can not move virtual space V%d to time "
                 "%d.\n",
                 id.data(), virtual_space, scale_across::clamp_delta(T));
    } else {
        virtual_space = moved;
        services.setSpaceIndices(moved, saved_last);
        dprintfx(D_FULLDEBUG,
                 "SA: MetaOrderAssignResources(%s) SCALE_ACROSS_TOP_DOG in V%d time %d\n",
                 id.data(), moved, scale_across::clamp_delta(services.spaceTime(moved)));
        services.makeTopDog(step, moved, services.spaceTime(moved), services.spaceTime(0));
        // Tells the main loop to keep the virtual space and to remember this T_NOW.
        assigned_future = true;
    }
    services.setSpaceIndices(saved_current, saved_last);
}

void ScaleAcrossLocalOrders::start_order(cmStep *step, ScaleAcrossStepData &data,
                                         MetaOrderStartStep *order, Services &services) {
    dprintfx(D_FULLDEBUG, "SA: MetaOrderStartStep(%s) dispatch_time = %d\n", step->id().data(),
             scale_across::clamp_delta(order->_dispatch_time));
    // The time comes from the main's order and not from the local clock, so the clusters of the
    // step share one dispatch time. It is set before startStep, which hands the step on.
    data._requested_dispatch_time = static_cast<time_t>(order->_dispatch_time);
    data._independent = true;
    services.startStep(step);
}

// Tells the main at which deltas from T_NOW resources here become free or are taken, so that it
// can choose the starts worth proposing.
void ScaleAcrossLocalOrders::aid_order(cmStep *step, ScaleAcrossStepData &data, Sync &sync,
                                       MetaOrderSchedulingAid *order, Services &services) {
    const int delta = order->_time_delta_to_prior_T_NOW;
    const time_t wall = services.now();
    const time_t t_now = rebuild_T_NOW(data._prior_T_NOW, delta, wall);
    dprintfx(D_NEGOTIATE, "SA: TD T_NOW = %d, previous T_NOW = %d, delta = %d, NOW = %d\n",
             scale_across::clamp_delta(t_now), scale_across::clamp_delta(data._prior_T_NOW), delta,
             scale_across::clamp_delta(wall));
    {
        MZ_WRITE_HOLD(hold, sync.lock, "_scale_across_lock");
        // Written even if the aid turns out empty, since the schedule and assign orders that
        // follow count their deltas from it.
        sync.t_now = t_now;
    }
    RefHolder<MetaResponseSchedulingAid> aid(new MetaResponseSchedulingAid(), kRef);
    const string why = top_dog_refusal(
        step, services,
        "SA: SchedulingAid will be empty: Global MAX_TOP_DOGS limit of %d reached.\n",
        "SA: SchedulingAid will be empty: MAX_TOP_DOGS limit of %d reached for class \"%s\".\n");
    if (why.length() == 0) {
        const time_t prior_start = data._prior_top_dog_start;
        // The reference time is the step's previous top dog start if that lies strictly between
        // T_NOW and the horizon, and the horizon itself otherwise.
        const time_t t =
            prior_start > t_now && prior_start < t_now + kHorizon ? prior_start : t_now + kHorizon;
        const int64_t fudge = step->_wall_clock_fudge;
        for (const auto &[start, end] : services.containers(step)) {
            if (start > t) {
                // A container that begins after t limits how long the step may run before it. With
                // T_NOW 1000, a container start of 2000 and a fudge of 60, the consume delta is
                // 940. The step's fudge can push it below 0, and then it is left out.
                const int64_t d = static_cast<int64_t>(start) - t_now - fudge;
                if (d >= 0)
                    add_once(aid->_resource_consume_time_deltas, scale_across::clamp_delta(d));
            }
            const int64_t r =
                end > t ? static_cast<int64_t>(end) - t_now : static_cast<int64_t>(t) - t_now;
            add_once(aid->_resource_release_time_deltas, scale_across::clamp_delta(r));
        }
    } else {
        dprintfx(D_NEGOTIATE, "%s", why.data());
        // The bit is set only on a refusal, which tells it apart from an aid that is empty because
        // there were no containers.
        aid->_flags |= 1;
    }
    answer(step, aid.get(), services);
}

void ScaleAcrossLocalOrders::schedule_scale_across_step_local(cmStep *step,
                                                              ScaleAcrossStepData &data, Sync &sync,
                                                              Services &services) {
    static const char *who = "void Hard::schedule_scale_across_step_local(cmStep*)";
    const string id = step->id();
    // Placements from an earlier run would have starts counted from an older T_NOW, so none may be
    // left to match.
    delete_placements(data, services);
    // Below 1 means that no space exists yet. A schedule order creates it, and the two variables
    // carry the outcome across the orders of this run.
    int virtual_space = -1;
    bool assigned_future = false;
    for (;;) {
        // The queue is emptied before the synchronisation is tested, so orders that are already
        // here are handled even if the main has moved on. Each popped message comes with a
        // reference, which the holder gives back at the end of the pass.
        while (MetaData *m = data.popMetaData(data._order_states)) {
            RefHolder<MetaData> popped = RefHolder<MetaData>::adopt(m, kRef);
            dprintfx(D_FULLDEBUG, "SA: processing %s for %s\n", m->type_name(), id.data());
            if (auto *o = dynamic_cast<MetaOrderScheduleMaxSubStep *>(m))
                schedule_order(step, data, sync, o, virtual_space, services);
            else if (auto *o = dynamic_cast<MetaOrderAssignResources *>(m))
                assign_order(step, data, sync, o, virtual_space, assigned_future, services);
            else if (auto *o = dynamic_cast<MetaOrderStartStep *>(m))
                start_order(step, data, o, services);
            else if (auto *o = dynamic_cast<MetaOrderSchedulingAid *>(m))
                aid_order(step, data, sync, o, services);
            else
                dprintfx(D_ALWAYS, "SA: WARNING in %s: Received unhandled order %s for step %s.\n",
                         who, m->type_name(), id.data());
        }
        if (!synchronized_on(step, sync)) break;
        if (!wait_for_order(step, data, sync, services)) break;
    }
    if (virtual_space > 0) {
        if (!assigned_future) {
            dprintfx(D_NEGOTIATE,
                     "SA: TD step %s attempted for TopDog but no future resources from this "
                     "cluster are required.\n",
                     id.data());
            services.removeVirtualSpace(virtual_space);
            // The space made for the tries is taken away again. With 0 here the next aid order
            // takes the wall clock as its T_NOW, since this attempt left nothing to count from.
            data._prior_T_NOW = 0;
        } else {
            MZ_READ_HOLD(hold, sync.lock, "_scale_across_lock");
            // Kept for the next aid order, whose delta is relative to this T_NOW.
            data._prior_T_NOW = sync.t_now;
        }
    }
    // Frees the tries that no assign order used, including those of a run that ended by timeout.
    delete_placements(data, services);
    data._timer.cancel();
    dprintfx(D_FULLDEBUG, "SA: Timer canceled for %s.\n", id.data());
    data._event.reset();
    dprintfx(D_FULLDEBUG, "SA: %s DONE.\n", kLoop);
}

// Serves orders that arrive when the step is no longer to be scheduled here. The main waits for an
// answer to a schedule or aid order, so each gets an empty one; other orders are only logged. No
// placement or virtual space is made, so there is nothing to clean up on return.
void ScaleAcrossLocalOrders::post_schedule_scale_across_step(cmStep *step,
                                                             ScaleAcrossStepData &data, Sync &sync,
                                                             Services &services) {
    static const char *who = "void Hard::post_schedule_scale_across_step(cmStep*)";
    const string id = step->id();
    for (;;) {
        while (MetaData *m = data.popMetaData(data._order_states)) {
            RefHolder<MetaData> popped = RefHolder<MetaData>::adopt(m, kRef);
            dprintfx(D_FULLDEBUG, "SA: processing %s for %s\n", m->type_name(), id.data());
            if (dynamic_cast<MetaOrderScheduleMaxSubStep *>(m) != nullptr) {
                RefHolder<MetaResponseMaxSubStep> empty(new MetaResponseMaxSubStep(), kRef);
                answer(step, empty.get(), services);
            } else if (dynamic_cast<MetaOrderSchedulingAid *>(m) != nullptr) {
                RefHolder<MetaResponseSchedulingAid> empty(new MetaResponseSchedulingAid(), kRef);
                answer(step, empty.get(), services);
            } else {
                dprintfx(D_ALWAYS, "SA: WARNING in %s: Received unhandled order %s for step %s.\n",
                         who, m->type_name(), id.data());
            }
        }
        if (!synchronized_on(step, sync)) return;
        if (!wait_for_order(step, data, sync, services)) return;
    }
}
