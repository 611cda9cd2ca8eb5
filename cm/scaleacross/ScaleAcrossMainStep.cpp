// The main cluster's scheduling of one scale-across step.
#include "cm/scaleacross/ScaleAcrossMainStep.h"

#include <climits>

#include "cm/scaleacross/MetaScheduler.h"
#include "cm/scaleacross/ScaleAcrossAnswers.h"
#include "cm/scaleacross/ScaleAcrossClusterResources.h"
#include "cm/scheduler/Scheduler.h"
#include "cm/state/MetaData.h"
#include "cm/state/MetaResourceAllocation.h"
#include "cm/state/ScaleAcrossStepData.h"
#include "cm/state/cmStep.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"

namespace {

// Takes one scale-across step through the main's pass: an old top dog is withdrawn, the global
// check decides whether a start now may be tried, the active clusters are asked for their shares,
// and a failed start leads to the top-dog attempt. The clusters' offers gather in one
// ScaleAcrossClusterResources that both attempts use. Order states are shared with the code that
// receives answers, so they are touched under the step's _scale_across_lock. One timer, armed
// before the exchange and cancelled at the end, bounds the step's waits.
const char *const kRef = "ScaleAcrossMainStep";

// Clusters with one reference each, given back on release() or at the
// end of the scope.
struct HeldClusters {
    std::vector<MzMCluster *> list;
    HeldClusters() = default;
    // A copy would give the same references back a second time.
    HeldClusters(const HeldClusters &) = delete;
    HeldClusters &operator=(const HeldClusters &) = delete;
    ~HeldClusters() { release(); }
    void release() {
        for (MzMCluster *c : list) c->rel_ref(kRef);
        // Emptying the list makes release() repeatable: the destructor finds nothing to do after
        // an explicit call.
        list.clear();
    }
};

// The step's orders and what its clusters offered, emptied.
void clear_step_exchange(cmStep *step, ScaleAcrossStepData &data,
                         ScaleAcrossClusterResources &resources) {
    {
        MZ_WRITE_HOLD(hold, step->scaleAcrossLock(), "_scale_across_lock");
        data._order_states.clear();
    }
    resources.clear();
}

}  // namespace

// Sends each cluster the same order, gathers the offers and looks for a division that covers the
// step. For a step of 4 nodes, offers of 2 and 2 are enough, while 2 and 1 are not and the result
// is false with nothing assigned. The offers stay in resources for the caller's top-dog attempt.
bool ScaleAcrossMainStep::schedule_scale_across_now_main(cmStep *step, ScaleAcrossStepData &data,
                                                         const std::vector<MzMCluster *> &clusters,
                                                         ScaleAcrossClusterResources &resources,
                                                         Services &services) {
    clear_step_exchange(step, data, resources);
    const string id = step->id();
    auto *order = new MetaOrderScheduleMaxSubStep();
    order->_proposed_start_time_deltas.insert(0);
    RefHolder<MetaOrderForScheduling> envelope(new MetaOrderForScheduling(), kRef);
    envelope->_step_id = id;
    envelope->setMetaData(order);
    // Every order goes out before the first wait, so the clusters work at
    // once.
    for (MzMCluster *c : clusters) {
        {
            MZ_WRITE_HOLD(hold, step->scaleAcrossLock(), "_scale_across_lock");
            // Marked before the order is queued, because the answer may arrive while queue() is
            // still running; marking afterwards would put a cluster that has answered back to
            // sent. The hold ends first, since recording an answer takes this same lock.
            data._order_states.state(c, ScaleAcross::SENT);
        }
        services.queue(c, {envelope.get()});
    }
    // A cluster that stays silent until the timer ends the wait adds nothing to resources, and the
    // division is tried with the offers that did come. Answers of another type are skipped.
    scale_across::collect_answers(step, data, services, [&](MetaData *m) {
        auto *answer = dynamic_cast<MetaResponseMaxSubStep *>(m);
        if (answer == nullptr) return;
        UiLink<MetaResourceAllocation> *cur = nullptr;
        while (MetaResourceAllocation *a = answer->_max_sub_steps._list.next(cur))
            resources.saveMetaResourceAllocation(answer->cluster(), a);
    });
    ContextList<MetaResourceAllocation> candidates, chosen;
    resources.nowCandidates(candidates);
    if (!MetaScheduler::schedule_step(step, candidates, chosen)) {
        dprintfx(D_NEGOTIATE, "SA: NO SOLUTION IN V0 :-(\n");
        return false;
    }
    dprintfx(D_NEGOTIATE, "SA: Solution found for step %s\n", id.data());
    ScaleAcrossCommit::assign_and_start_step_main(step, data, chosen, 0, services);
    return true;
}

void ScaleAcrossMainStep::schedule_scale_across_step_main(cmStep *step, ScaleAcrossStepData &data,
                                                          Services &services) {
    const string id = step->id();
    // The old top dog goes before globalCheck and the top-dog limits are consulted, so both are
    // read after the step has given up its earlier claim. Failing to find it is logged and the
    // pass goes on.
    if (services.hasTopDog(step)) {
        dprintfx(D_NEGOTIATE,
                 "SA: schedule_scale_across_step_main(%s) step is TOP_DOG. Since will reschedule "
                 "it, releasing resources.\n",
                 id.data());
        if (!services.withdrawTopDog(step))
            dprintfx(D_ALWAYS,
                     "SA: ERROR in %s: expected to find TopDog object for step %s, but it was not "
                     "found\n",
                     "schedule_scale_across_step_main", id.data());
    } else {
        services.clearTopDogFudge(step);
    }

    // The counts are read at each call, and both must be strictly below their limits: with a limit
    // of 2, one top dog leaves room and two do not.
    const auto top_dog_room = [&] {
        return services.topDogCount() < services.maxTopDogs() &&
               services.classTopDogCount(step) < services.classMaxTopDogs(step);
    };
    int max_nodes = INT_MAX, max_tasks = INT_MAX;
    const bool now_allowed = services.globalCheck(step, max_nodes, max_tasks);
    bool exchange = true;
    if (!now_allowed) {
        dprintfx(D_NEGOTIATE | D_FULLDEBUG,
                 "SA: global resources check did not pass for step %s. The maximum possible nodes "
                 "= %d, max possible tasks = %d\n",
                 id.data(), max_nodes, max_tasks);
        // A step that cannot start now is worth an exchange with the clusters only if it could
        // still become a top dog. Otherwise no cluster is contacted, active stays empty and only
        // the reasons are reported.
        exchange = top_dog_room();
    }

    ScaleAcrossClusterResources resources;
    // activeClusters hands out one reference on each; given back at the end.
    HeldClusters held;
    // An alias, so that activeClusters fills the holder directly and the references are given back
    // even if a later call throws.
    std::vector<MzMCluster *> &active = held.list;
    bool started = false;
    if (exchange) {
        const int T = services.timeoutSeconds();
        // Armed before synchronize so that its wait counts against the same T as the later ones.
        // The argument is in thousandths of a second: T = 1 gives 1000.
        arm_scale_across_timer(data._timer, data._event, T * 1000, id, D_FULLDEBUG);
        services.synchronize(step);
        services.activeClusters(step, active);
        dprintfx(D_NEGOTIATE, "SA: Scheduling %s on following local clusters:\n", id.data());
        for (MzMCluster *c : active) dprintfx(D_NEGOTIATE, "SA:     %s\n", c->name().data());
        // With no cluster there is neither a start nor, further down, a top-dog attempt. The
        // warning is added to the reasons here so that it stands ahead of the general text in the
        // query message.
        if (active.empty()) {
            string why;
            dprintfToBuf(why, 2, "No active clusters available for scale-across step %s\n",
                         id.data());
            dprintfx(D_ALWAYS, "SA: WARNING - %s", why.data());
            SchedulingReasons::add(why);
        } else if (now_allowed) {
            started = schedule_scale_across_now_main(step, data, active, resources, services);
        }
    }

    if (!started) {
        SchedulingReasons::add(string("Not enough resources to start now.\n"));
        string message;
        for (const string &r : SchedulingReasons::reasons) message += r;
        // Cleared once the reasons are in the query message. A top-dog limit text added below is
        // therefore not part of that message and is left in SchedulingReasons for the pass that
        // called.
        SchedulingReasons::clear();
        services.setQueryMessage(step, message);

        bool top_dog = false;
        string why;
        // The limits are tested again one by one, global first, to name the one that was reached.
        // If neither was, why stays empty and a failed top-dog search adds no text here.
        if (services.topDogCount() >= services.maxTopDogs()) {
            dprintfToBuf(why, 2,
                         "This step can not become a top-dog. Global MAX_TOP_DOGS limit of %d "
                         "reached.\n",
                         services.maxTopDogs());
        } else if (services.classTopDogCount(step) >= services.classMaxTopDogs(step)) {
            dprintfToBuf(why, 2,
                         "This step can not become a top-dog. MAX_TOP_DOGS limit of %d reached for "
                         "class \"%s\".\n",
                         services.classMaxTopDogs(step), services.className(step).data());
        } else if (!active.empty()) {
            top_dog = services.topDog(step, active, resources);
        }
        if (why.length() > 0) {
            dprintfx(D_NEGOTIATE, "SA: TD %s", why.data());
            SchedulingReasons::add(why);
        }
        if (!top_dog) {
            dprintfx(D_NEGOTIATE, "SA: NO SOLUTION after NOW and TOP-DOG for step %s\n", id.data());
            // Only a step that neither started nor became a top dog loses its previous T_NOW; in
            // the other two cases the value is kept.
            data._prior_T_NOW = 0;
        }
    }

    // Clean-up, whatever the outcome.
    data._timer.cancel();
    dprintfx(D_FULLDEBUG, "SA: Timer canceled for %s.\n", id.data());
    // Reset after the timer is cancelled, so that an expiry at the last moment does not leave the
    // event posted for the step's next pass.
    data._event.reset();
    clear_step_exchange(step, data, resources);
    // Comes after the order states are dropped, so the clusters they name are still held while
    // that happens. When an exception leaves the method early, the destructor of held does this
    // instead.
    held.release();
    dprintfx(D_FULLDEBUG, "SA: Hard::schedule_scale_across_step_main() DONE.\n");
}
