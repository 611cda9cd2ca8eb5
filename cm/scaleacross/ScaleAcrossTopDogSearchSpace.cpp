// The candidates of a scale-across step's top-dog search.
#include "cm/scaleacross/ScaleAcrossTopDogSearchSpace.h"

#include "cm/scaleacross/MetaScheduler.h"
#include "cm/scaleacross/ScaleAcrossAnswers.h"
#include "cm/scaleacross/ScaleAcrossClusterResources.h"
#include "cm/scaleacross/ScaleAcrossTopDogPlan.h"
#include "cm/state/MetaData.h"
#include "cm/state/MetaResourceAllocation.h"
#include "cm/state/ScaleAcrossStepData.h"
#include "cm/state/cmStep.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"

namespace {

const char *const kRef = "ScaleAcrossTopDogSearchSpace";

// Slots run parallel to the step's release times, so one index names the same start in both. An
// index out of range and a slot nobody has filled both give nullptr, and callers treat the two
// alike.
MetaResourceAllocation *slot_of(ClusterMetaResourceAllocations *r, int index) {
    if (index < 0 || static_cast<size_t>(index) >= r->_delta_allocations.size()) return nullptr;
    return r->_delta_allocations[static_cast<size_t>(index)];
}

}  // namespace

ScaleAcrossTopDogSearchSpace::ScaleAcrossTopDogSearchSpace(cmStep *step, ScaleAcrossStepData &data,
                                                           ScaleAcrossClusterResources &resources,
                                                           const std::vector<MzMCluster *> &active,
                                                           int virtual_space, time_t t_now,
                                                           Services &services)
    : _step(step),
      _active_clusters(active),
      _virtual_space(virtual_space),
      _data(data),
      _resources(resources),
      _t_now(t_now),
      _services(services) {
    // These references keep the clusters usable for the life of the search; the destructor gives
    // back exactly one for each entry of the list.
    for (MzMCluster *c : _active_clusters) c->get_ref(kRef);
}

ScaleAcrossTopDogSearchSpace::~ScaleAcrossTopDogSearchSpace() {
    _best_start_time_delta = kNoStart;
    delete _best_allocations;
    _best_allocations = nullptr;
    // The references go back before the list is cleared, because the list is what tells which
    // clusters hold one.
    for (MzMCluster *c : _active_clusters) c->rel_ref(kRef);
    _active_clusters.clear();
}

// Appends exactly one entry per candidate, so main_ok[i] belongs to candidates[i] if main_ok
// starts empty; lowestCandidate pairs the two by position. An index outside the release times is
// never put to the scheduler and counts as refused.
bool ScaleAcrossTopDogSearchSpace::checkMainResources(const std::vector<int> &candidates,
                                                      std::vector<int> &main_ok) {
    dprintfx(D_PERF_DETAIL, "checkMainResources: Entered\n");
    const std::vector<int> &R = _resources._release_time_deltas;
    bool any = false;
    for (size_t i = 0; i < candidates.size(); i++) {
        const int index = candidates[i];
        bool fits = false;
        int delta = 0;
        if (index >= 0 && static_cast<size_t>(index) < R.size()) {
            delta = R[static_cast<size_t>(index)];
            const time_t time = _t_now + static_cast<time_t>(delta);
            // Each check starts from the space the previous one moved to, even if that check
            // refused the step. Starting at space 3, a refused check that returns 4 followed by a
            // failed move leaves 4 in place.
            const int moved = _services.checkMain(_step, _virtual_space, time, fits);
            if (moved < 0) {
                dprintfx(D_ALWAYS,
                         "SA: ScaleAcrossTopDogSearchSpace::checkMainResources() ERROR - can not "
                         "move virtual space %d to time %d\n",
                         _virtual_space, scale_across::clamp_delta(time));
                // A failed move overrides whatever the check wrote to fits, which may be true even
                // though no space stands at that time.
                fits = false;
            } else {
                _virtual_space = moved;
            }
        }
        if (fits) {
            main_ok.push_back(index);
            any = true;
            dprintfx(D_NEGOTIATE, "SA: proposedStartTimeDelta[%d] = %d will be checked on LOCAL\n",
                     static_cast<int>(i), delta);
        } else {
            // The -1 holds the position; leaving the entry out would shift the later candidates
            // against main_ok.
            main_ok.push_back(-1);
            dprintfx(D_NEGOTIATE,
                     "SA: proposedStartTimeDelta[%d] = %d will not be checked: MAIN does not pass "
                     "resource check for it\n",
                     static_cast<int>(i), delta);
        }
    }
    dprintfx(D_PERF_DETAIL, "checkMainResources: Exiting(%d)\n", any ? 1 : 0);
    return any;
}

// Looks at the candidates as given, including those the main has just refused, so an empty slot at
// a refused start is also enough to send askClusters to work. With no active clusters the answer
// is false.
bool ScaleAcrossTopDogSearchSpace::needToCheckCandidates(const std::vector<int> &candidates) {
    dprintfx(D_PERF_DETAIL, "needToCheckCandidates: Entered\n");
    for (MzMCluster *c : _active_clusters) {
        ClusterMetaResourceAllocations *r = _resources.do_get(c);
        for (int index : candidates)
            if (slot_of(r, index) == nullptr) {
                dprintfx(D_PERF_DETAIL, "needToCheckCandidates: Exiting(%d)\n", 1);
                return true;
            }
    }
    dprintfx(D_PERF_DETAIL, "needToCheckCandidates: Exiting(%d)\n", 2);
    return false;
}

void ScaleAcrossTopDogSearchSpace::computeProposedStartTimeDeltas(
    const std::vector<int> &main_ok, MetaOrderScheduleMaxSubStep *order, MzMCluster *cluster) {
    dprintfx(D_PERF_DETAIL, "computeProposedStartTimeDeltas: Entered\n");
    ClusterMetaResourceAllocations *record = _resources.do_get(cluster);
    const std::vector<int> &R = _resources._release_time_deltas;
    const long duration = static_cast<long>(_step->expectedWallClockRemaining());
    // Each entry adds at most one start to the order. With release times 0, 100, 200, 300, entries
    // 1 and 2, and a cluster releasing at 100 and 300: entry 1 asks about 100 and its placeholder
    // covers slots 1 and 2. Entry 2 then finds its slot taken, passes over release 100, which is
    // taken too, and asks about 300.
    for (int e : main_ok) {
        int chosen = -1;
        // The range is tested first because slot_of returning nullptr cannot tell a bad index from
        // an empty slot, and R is indexed with e below.
        const bool known = e >= 0 && static_cast<size_t>(e) < R.size();
        if (!known || slot_of(record, e) != nullptr) {
            // A start refused by the main, or one already known: another
            // release time of this cluster may still be worth asking about.
            dprintfx(D_FULLDEBUG,
                     "SA: proposedStartTimeDelta = %5d, will not check. Looking for something "
                     "else.\n",
                     known ? R[static_cast<size_t>(e)] : -1);
            // A cluster that has sent no aid gets an empty one, so the loop below finds no
            // releases instead of following a null pointer, and no substitute start is chosen.
            if (record->_scheduling_aid == nullptr) {
                RefHolder<MetaResponseSchedulingAid> empty(new MetaResponseSchedulingAid(), kRef);
                record->setSchedulingAid(empty.get());
            }
            const Vector<int> &releases = record->_scheduling_aid->_resource_release_time_deltas;
            for (int i = 0; i < releases.size() && chosen < 0; i++) {
                const int v = releases[i];
                for (size_t k = 0; k < R.size(); k++) {
                    // A release of the cluster counts only if it is also one of the step's release
                    // times, since slots exist for those alone. The search stops at the first
                    // equal value, whether its slot is free or not.
                    if (R[k] != v) continue;
                    if (slot_of(record, static_cast<int>(k)) == nullptr) {
                        dprintfx(D_FULLDEBUG,
                                 "SA: proposedStartTimeDelta = %5d, will check instead.\n", v);
                        // The order carries the delta itself, while chosen keeps the index that
                        // leads back to it in R.
                        order->_proposed_start_time_deltas.insert(v);
                        chosen = static_cast<int>(k);
                    }
                    break;
                }
            }
        } else {
            dprintfx(D_FULLDEBUG, "SA: proposedStartTimeDelta = %5d, will check\n",
                     R[static_cast<size_t>(e)]);
            order->_proposed_start_time_deltas.insert(R[static_cast<size_t>(e)]);
            chosen = e;
        }
        // Nothing was added to the order for this entry, so there is no window to mark.
        if (chosen < 0) continue;
        // The placeholder keeps this start and the others of its window
        // from being asked about again; the answer replaces it.
        RefHolder<MetaResourceAllocation> placeholder(new MetaResourceAllocation(), kRef);
        placeholder->_start_time_delta = R[static_cast<size_t>(chosen)];
        _resources.projectMetaResourceAllocation(cluster, placeholder.get(), R, duration);
    }
    dprintfx(D_PERF_DETAIL, "computeProposedStartTimeDeltas: Exiting(%d)\n",
             order->_proposed_start_time_deltas.size());
}

void ScaleAcrossTopDogSearchSpace::askClusters(const std::vector<int> &main_ok) {
    for (size_t i = 0; i < _active_clusters.size(); i++)
        dprintfx(D_NEGOTIATE, "SA: active_cluster[%d] = %s\n", static_cast<int>(i),
                 _active_clusters[i]->name().data());
    for (size_t i = 0; i < _active_clusters.size(); i++) {
        MzMCluster *c = _active_clusters[i];
        RefHolder<MetaOrderScheduleMaxSubStep> order(new MetaOrderScheduleMaxSubStep(), kRef);
        computeProposedStartTimeDeltas(main_ok, order.get(), c);
        // A cluster with nothing to ask is not marked SENT, so this call adds no answer to wait
        // for from it.
        if (order->_proposed_start_time_deltas.size() == 0) {
            dprintfx(D_FULLDEBUG,
                     "SA: active_cluster[%d] = %s will not be checked this iteration - no start "
                     "times to check\n",
                     static_cast<int>(i), c->name().data());
            continue;
        }
        {
            // SENT is set before the order is queued because the answer may arrive during
            // queueOrder; setting it afterwards would overwrite the state that answer posted. The
            // block ends the hold first, since whoever delivers the answer takes the same lock.
            MZ_WRITE_HOLD(hold, _step->scaleAcrossLock(), "_scale_across_lock");
            _data._order_states.state(c, ScaleAcross::SENT);
        }
        // The queue takes the order's reference over.
        _services.queueOrder(c, _step, order.detach());
    }
}

// Feeds each answered allocation into the slots that lowestCandidate reads next, over the same
// release times and duration used for the placeholders.
void ScaleAcrossTopDogSearchSpace::collect() {
    const long duration = static_cast<long>(_step->expectedWallClockRemaining());
    scale_across::collect_answers(_step, _data, _services, [&](MetaData *m) {
        auto *answer = dynamic_cast<MetaResponseMaxSubStep *>(m);
        // Data of other kinds is passed over here.
        if (answer == nullptr) return;
        MzMCluster *from = answer->cluster();
        UiLink<MetaResourceAllocation> *cur = nullptr;
        while (MetaResourceAllocation *a = answer->_max_sub_steps._list.next(cur)) {
            // The allocation is stamped with the answering cluster's name, by which the finished
            // division tells whose nodes it uses.
            if (from != nullptr) a->_cluster_name = from->name();
            _resources.projectMetaResourceAllocation(from, a, _resources._release_time_deltas,
                                                     duration);
        }
    });
}

// Returns a position in candidates, not a release time index: for the single candidate 3 a
// solution gives 0. The first position that works wins, so the result is the lowest start only if
// the candidates come in ascending order.
int ScaleAcrossTopDogSearchSpace::lowestCandidate(const std::vector<int> &candidates) {
    dprintfx(D_PERF_DETAIL, "lowestCandidate: Entered\n");
    std::vector<int> main_ok;
    if (!checkMainResources(candidates, main_ok)) {
        dprintfx(D_NEGOTIATE,
                 "SA: TD solution not found at any time proposed so far due to MAIN resource "
                 "constraints\n");
        dprintfx(D_PERF_DETAIL, "lowestCandidate: Exiting(%d)\n", 1);
        // No cluster has been asked at this point, and the best start and division of earlier
        // calls stay as they were.
        return -1;
    }
    if (needToCheckCandidates(candidates))
        askClusters(main_ok);
    else
        dprintfx(D_NEGOTIATE, "SA: TD no need to compute resources on LOCALs, saved one trip!\n");
    // Runs even when no order went out, because an order from an earlier call may still have its
    // answer due.
    collect();

    const std::vector<int> &R = _resources._release_time_deltas;
    const string id = _step->id();
    for (size_t i = 0; i < candidates.size(); i++) {
        // A start the main refused is never divided, even if the clusters have offers for it.
        // Passing this test also means the index was found in range, so R can be read with it.
        if (main_ok[i] < 0) continue;
        const int index = candidates[i];
        const int delta = R[static_cast<size_t>(index)];
        ContextList<MetaResourceAllocation> offers;
        // Offers come from the records of all clusters held in the resources, not just the active
        // ones. The slot of a cluster that stayed silent still holds its placeholder, which goes
        // in as well.
        for (ClusterMetaResourceAllocations *r : _resources._cluster_allocations)
            if (MetaResourceAllocation *a = slot_of(r, index)) offers.insert_last(a);
        dprintfx(D_NEGOTIATE, "SA: START_TIME_DELTA[%d] = %d\n", static_cast<int>(i), delta);
        // Allocated on the heap because a winning division outlives this call in
        // _best_allocations; every other path has to delete it.
        auto *division = new ContextList<MetaResourceAllocation>();
        if (!MetaScheduler::schedule_step(_step, offers, *division)) {
            delete division;
            continue;
        }
        dprintfx(D_FULLDEBUG, "SA: TD solution found for step %s at %d\n", id.data(), delta);
        // Only a strictly earlier start replaces the best. With the best at 200, a solution at 300
        // has its division deleted, yet its position is still returned.
        if (delta < _best_start_time_delta) {
            _best_start_time_delta = delta;
            delete _best_allocations;
            _best_allocations = division;
        } else {
            delete division;
        }
        dprintfx(D_PERF_DETAIL, "lowestCandidate: Exiting(%d)\n", 2);
        return static_cast<int>(i);
    }
    dprintfx(D_FULLDEBUG, "SA: TD solution not found for step %s\n", id.data());
    dprintfx(D_PERF_DETAIL, "lowestCandidate: Exiting(%d)\n", 3);
    return -1;
}
