// The main cluster's top-dog attempt for a scale-across step.
#include "cm/scaleacross/ScaleAcrossTopDogMain.h"

#include <ctime>

#include "cm/scaleacross/ScaleAcrossAnswers.h"
#include "cm/scaleacross/ScaleAcrossClusterResources.h"
#include "cm/scaleacross/ScaleAcrossTopDogPlan.h"
#include "cm/scheduler/Scheduler.h"
#include "cm/state/MetaData.h"
#include "cm/state/ScaleAcrossStepData.h"
#include "cm/state/cmStep.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "util/NSearch.h"

namespace {

const char *const kRef = "ScaleAcrossTopDogMain";
const char *const kNoTopDog = "Not enough resources for this step as top-dog.\n";

}  // namespace

// Sends one request to all clusters, waits for the answers, and merges them into one list of
// release times and one of consume times, left in resources for the caller. On return every
// cluster in the list has an aid, if only an empty one.
void ScaleAcrossTopDogMain::get_scale_across_scheduling_aid_main(
    cmStep *step, ScaleAcrossStepData &data, const std::vector<MzMCluster *> &clusters,
    ScaleAcrossClusterResources &resources, Services &services) {
    const string id = step->id();
    const time_t t_now = services.tNow();
    // Measured against the T_NOW of this step's last successful top-dog attempt, since
    // _prior_T_NOW is written only there.
    const int delta = scale_across::delta_to_prior_T_NOW(t_now, data._prior_T_NOW);
    dprintfx(D_NEGOTIATE, "SA: T_NOW = %d, previous T_NOW = %d, delta = %d, NOW = %d\n",
             scale_across::clamp_delta(t_now), scale_across::clamp_delta(data._prior_T_NOW), delta,
             scale_across::clamp_delta(time(nullptr)));
    auto *order = new MetaOrderSchedulingAid();
    order->_time_delta_to_prior_T_NOW = delta;
    // The envelope names the step and carries the aid order. One envelope serves all clusters, so
    // nothing in it may depend on the receiver.
    RefHolder<MetaOrderForScheduling> envelope(new MetaOrderForScheduling(), kRef);
    envelope->_step_id = id;
    envelope->setMetaData(order);
    dprintfx(D_NEGOTIATE,
             "SA: Request ScaleAcrossSchedulingAid for %s from the following local clusters:\n",
             id.data());
    for (MzMCluster *c : clusters) dprintfx(D_NEGOTIATE, "SA:     %s\n", c->name().data());
    for (MzMCluster *c : clusters) {
        {
            // Marked as SENT before the order is queued, so that an early answer is not
            // overwritten. The lock covers the table entry only, not the sending.
            MZ_WRITE_HOLD(hold, step->scaleAcrossLock(), "_scale_across_lock");
            data._order_states.state(c, ScaleAcross::SENT);
        }
        services.queue(c, {envelope.get()});
    }
    // An answer is filed under the cluster it names itself, so the order of arrival does not
    // matter. Messages of another type give a null cast and are passed over.
    scale_across::collect_answers(step, data, services, [&](MetaData *m) {
        if (auto *aid = dynamic_cast<MetaResponseSchedulingAid *>(m))
            resources.do_get(aid->cluster())->setSchedulingAid(aid);
    });

    std::vector<scale_across::ClusterAid> aids;
    for (MzMCluster *c : clusters) {
        ClusterMetaResourceAllocations *r = resources.do_get(c);
        // Still null after collecting means that this cluster gave no aid. Filling the gap here
        // spares the later passes over the aids a null check.
        if (r->_scheduling_aid == nullptr) {
            // A cluster without an answer counts as one that has nothing.
            RefHolder<MetaResponseSchedulingAid> empty(new MetaResponseSchedulingAid(), kRef);
            r->setSchedulingAid(empty.get());
        }
        aids.push_back({c->name(), r->_scheduling_aid});
    }
    // The positions in the merged release list become the indices used from here on, by the slots,
    // the regions and the search. Each cluster gets one slot per merged release time: with three
    // release times, three slots, even if its own aid lists fewer.
    std::vector<int> releases, consumes;
    scale_across::aggregate_aids(aids, releases, consumes);
    for (MzMCluster *c : clusters) resources.do_get(c)->resetSlots(releases.size());
    resources._release_time_deltas = releases;
    resources._consume_time_deltas = consumes;
}

// Gathers the aids, searches the merged release times for a start at which the step fits, and
// reserves a virtual space there. Returns true only if that space could be moved to the start time
// and the step was made top dog; the other ways out return false.
bool ScaleAcrossTopDogMain::schedule_scale_across_top_dog_main(
    cmStep *step, ScaleAcrossStepData &data, const std::vector<MzMCluster *> &clusters,
    ScaleAcrossClusterResources &resources, Services &services) {
    const string id = step->id();
    {
        // States left from an earlier request would otherwise mix with those of this one when the
        // answers are collected.
        MZ_WRITE_HOLD(hold, step->scaleAcrossLock(), "_scale_across_lock");
        data._order_states.clear();
    }
    // Must come before the request: an aid kept from an earlier attempt would pass the null check
    // and stand in for a cluster that stays silent this time.
    resources.clear();
    get_scale_across_scheduling_aid_main(step, data, clusters, resources, services);

    // Built again because the list in the method above is local to it. The pointers are set for
    // every cluster, including those that did not answer.
    std::vector<scale_across::ClusterAid> aids;
    for (MzMCluster *c : clusters)
        aids.push_back({c->name(), resources.do_get(c)->_scheduling_aid});
    const int at_limit = scale_across::max_top_dogs_reasons(aids);
    const std::vector<int> &R = resources._release_time_deltas;
    // Without a release time there is no start to try. This is decided before any virtual space is
    // added, so nothing has to be undone.
    if (R.empty()) {
        const string why =
            scale_across::no_release_reason(static_cast<int>(clusters.size()), at_limit);
        dprintfx(D_NEGOTIATE, "SA: schedule_scale_across_top_dog_main(%s): %s.\n", id.data(),
                 why.data());
        SchedulingReasons::add(why);
        return false;
    }

    // Making the new space current changes these indices, so they are kept here and put back once
    // the attempt is over.
    int saved_current = 0, saved_last = 0;
    services.spaceIndices(saved_current, saved_last);
    // The space starts one second after space 0, for example at 1001 if that is at 1000. This is
    // only a provisional time; the real start is known after the search.
    const int space_index = services.addVirtualSpace(services.spaceTime(0) + 1, step);
    if (space_index < 0) {
        dprintfx(D_ALWAYS,
                 "SA: schedule_scale_across_top_dog_main(%s) ERROR - can not allocate a new "
                 "virtual space.\n",
                 id.data());
        return false;
    }
    const time_t t_now = services.tNow();
    // Serves as the callback of the search and collects its result: the best allocations and their
    // start. From here on the index is read from space._virtual_space and not from space_index.
    ScaleAcrossTopDogSearchSpace space(step, data, resources, clusters, space_index, t_now,
                                       services);
    // The remaining wall clock time is how long the resources would be needed, so it is weighed
    // against the consume times when the regions are formed.
    const int64_t W = step->expectedWallClockRemaining();
    const std::vector<scale_across::Region> regions =
        scale_across::regions(R, W, resources._consume_time_deltas);
    const scale_across::Region region = scale_across::region_to_search(regions, &space);
    // region.first and region.last are positions in R, not seconds. With R = {0, 600, 1800} and a
    // region from 1 to 2, the line shows 600 and 1800.
    dprintfx(D_NEGOTIATE,
             "SA: Binary search region with first_release_time_delta = %4d, "
             "last_release_time_time_delta = %4d\n",
             R[static_cast<size_t>(region.first)], R[static_cast<size_t>(region.last)]);
    const int found = n_search(region.first, region.last, 4, &space);
    dprintfx(D_NEGOTIATE, "SA: TD n_search(begin=%d, end=%d, n=%d) returns %d\n", region.first,
             region.last, 4, found);

    bool top_dog = false;
    // Both are tested because the commit below dereferences the allocations; an index alone is not
    // enough to go on.
    if (found < 0 || space._best_allocations == nullptr) {
        dprintfx(D_NEGOTIATE, "SA: schedule_scale_across_top_dog_main(%s): %s.\n", id.data(),
                 kNoTopDog);
        SchedulingReasons::add(string(kNoTopDog));
        // The provisional space is of no use without a solution, and would otherwise stay among
        // the virtual spaces.
        services.removeVirtualSpace(space._virtual_space);
    } else {
        dprintfx(D_NEGOTIATE,
                 "SA: schedule_scale_across_top_dog_main(%s): Solution found for top-dog.\n",
                 id.data());
        // The delta counts from the t_now given to the search, so the same value must be added
        // back: 1000 and a delta of 600 give a start of 1600. Reading the clock again would shift
        // the reservation.
        const time_t start = t_now + static_cast<time_t>(space._best_start_time_delta);
        const int moved = services.moveVirtualSpace(space._virtual_space, start);
        // Zero counts as a failure here as well, unlike the index from addVirtualSpace, where only
        // a negative one does.
        if (moved <= 0) {
            // Nothing can be reserved there: no top dog, and nothing is
            // assigned on the clusters.
            dprintfx(D_ALWAYS,
                     "SA: schedule_scale_across_top_dog_main(%s) ERROR - can not move virtual "
                     "space V%d to time %d.\n",
                     id.data(), space._virtual_space, scale_across::clamp_delta(start));
            SchedulingReasons::add(string(kNoTopDog));
            services.removeVirtualSpace(space._virtual_space);
        } else {
            // The move returns the index that is valid from now on, so moved is used in place of
            // the old one. Committing only after the move means that a refused start has assigned
            // nothing.
            services.makeCurrentSpace(step, moved);
            ScaleAcrossCommit::assign_and_start_step_main(step, data, *space._best_allocations,
                                                          space._best_start_time_delta, services);
            // Space 0 gives the time at which the step was considered, and the moved space the
            // time at which it is to start. Both go into the record and into the message.
            const time_t considered = services.spaceTime(0);
            services.makeTopDog(step, moved, services.spaceTime(moved), considered);
            // Remembered only on success, as the base for the delta in the step's next request.
            data._prior_T_NOW = t_now;
            const string message =
                scale_across::top_dog_message(considered, services.spaceTime(moved));
            // Reasons gathered along the way explain why a step got nothing. They no longer hold
            // once it has a reservation, so the top-dog message takes their place.
            SchedulingReasons::clear();
            services.setTopDogQueryMessage(step, message);
            top_dog = true;
        }
    }
    // Reached with and without a solution, so the negotiator goes on with the indices it had
    // before the attempt.
    services.setSpaceIndices(saved_current, saved_last);
    return top_dog;
}
