// The local clusters' offers for a scale-across step and their projection
// over the proposed start times.
#include "cm/scaleacross/ScaleAcrossClusterResources.h"

#include <cstdint>
#include <utility>

#include "cm/state/MetaData.h"
#include "cm/state/MetaResourceAllocation.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/runtime/debug.h"

namespace {
// The tag given with each get_ref and rel_ref here, so that a reference is given back under the
// name it was taken with.
const char *const kRef = "ScaleAcrossClusterResources";
}

ClusterMetaResourceAllocations::ClusterMetaResourceAllocations(MzMCluster *cluster)
    : _local_cluster(cluster) {
    if (_local_cluster != nullptr) _local_cluster->get_ref(kRef);
}

// An allocation can be held by the saved list and by several slots at once, with one reference for
// each place. Both lists are therefore released in full.
ClusterMetaResourceAllocations::~ClusterMetaResourceAllocations() {
    if (_local_cluster != nullptr) _local_cluster->rel_ref(kRef);
    _local_cluster = nullptr;
    for (MetaResourceAllocation *a : _saved_allocations) a->rel_ref(kRef);
    _saved_allocations.clear();
    resetSlots(0);
    setSchedulingAid(nullptr);
}

void ClusterMetaResourceAllocations::setSchedulingAid(MetaResponseSchedulingAid *aid) {
    // The new reference comes before the old one is dropped: if aid is the one already held, the
    // other order could free it in between.
    if (aid != nullptr) aid->get_ref(kRef);
    if (_scheduling_aid != nullptr) _scheduling_aid->rel_ref(kRef);
    _scheduling_aid = aid;
}

void ClusterMetaResourceAllocations::saveAllocation(MetaResourceAllocation *a) {
    if (a == nullptr) return;
    a->get_ref(kRef);
    for (MetaResourceAllocation *&held : _saved_allocations) {
        if (held->_start_time_delta != a->_start_time_delta) continue;
        dprintfx(D_FULLDEBUG,
                 "SA: saveMetaResourceAllocation(): replace mra at start_time_delta = %d\n",
                 a->_start_time_delta);
        held->rel_ref(kRef);
        held = a;
        return;
    }
    _saved_allocations.push_back(a);
    // Moves the new last entry forward past larger deltas. With 0, 60, 120 saved, a new 30 passes
    // 120 and 60 and ends as 0, 30, 60, 120.
    for (size_t i = _saved_allocations.size() - 1;
         i > 0 && _saved_allocations[i - 1]->_start_time_delta > a->_start_time_delta; i--)
        std::swap(_saved_allocations[i - 1], _saved_allocations[i]);
}

void ClusterMetaResourceAllocations::setSlot(size_t u, MetaResourceAllocation *a) {
    if (u >= _delta_allocations.size()) _delta_allocations.resize(u + 1, nullptr);
    // The new reference first: a may be the one the slot holds.
    if (a != nullptr) a->get_ref(kRef);
    if (_delta_allocations[u] != nullptr) _delta_allocations[u]->rel_ref(kRef);
    _delta_allocations[u] = a;
}

void ClusterMetaResourceAllocations::resetSlots(size_t n) {
    for (MetaResourceAllocation *a : _delta_allocations)
        if (a != nullptr) a->rel_ref(kRef);
    _delta_allocations.assign(n, nullptr);
}

ScaleAcrossClusterResources::~ScaleAcrossClusterResources() { clear(); }

void ScaleAcrossClusterResources::saveMetaResourceAllocation(MzMCluster *cluster,
                                                             MetaResourceAllocation *allocation) {
    if (allocation == nullptr) return;
    // The name is written into the caller's allocation itself, so everyone who shares it sees the
    // change.
    if (cluster != nullptr) allocation->_cluster_name = cluster->name();
    do_get(cluster)->saveAllocation(allocation);
}

// saveAllocation keeps one offer per delta, so a record adds at most one here.
void ScaleAcrossClusterResources::nowCandidates(ContextList<MetaResourceAllocation> &out) const {
    for (ClusterMetaResourceAllocations *r : _cluster_allocations)
        for (MetaResourceAllocation *a : r->_saved_allocations)
            if (a->_start_time_delta == 0) out.insert_last(a);
}

// Pointers obtained from do_get are dangling after this.
void ScaleAcrossClusterResources::clear() {
    for (ClusterMetaResourceAllocations *r : _cluster_allocations) delete r;
    _cluster_allocations.clear();
}

// Records are matched by the cluster's address, not its name; a null cluster gets a record of its
// own.
ClusterMetaResourceAllocations *ScaleAcrossClusterResources::do_get(MzMCluster *cluster) {
    for (ClusterMetaResourceAllocations *r : _cluster_allocations)
        if (r->_local_cluster == cluster) return r;
    auto *r = new ClusterMetaResourceAllocations(cluster);
    _cluster_allocations.push_back(r);
    return r;
}

void ScaleAcrossClusterResources::projectMetaResourceAllocation(MzMCluster *cluster,
                                                                MetaResourceAllocation *allocation,
                                                                const std::vector<int> &deltas,
                                                                long duration) {
    if (allocation == nullptr) return;
    ClusterMetaResourceAllocations *record = do_get(cluster);
    // 64-bit values keep the sums of a start and the duration from overflowing an int.
    const int64_t T = allocation->_start_time_delta;
    const int64_t D = duration;
    dprintfx(D_FULLDEBUG, "SA: projecting MetaResourceAllocation at %5d for cluster %s\n",
             allocation->_start_time_delta, cluster != nullptr ? cluster->name().data() : "");
    if (deltas.empty()) return;
    // Slots are only added here. Those beyond the proposed starts keep what they hold.
    if (record->_delta_allocations.size() < deltas.size())
        record->_delta_allocations.resize(deltas.size(), nullptr);

    // Without a scheduling aid these bounds admit every proposed start from 0 to the last one.
    // That relies on deltas being ascending, since back() is taken as the largest.
    int64_t release_lo = 0, release_hi = static_cast<int64_t>(deltas.back()) + 1;
    int64_t consume_lo = 0, consume_hi = release_hi + D;
    if (MetaResponseSchedulingAid *aid = record->_scheduling_aid) {
        const Vector<int> &consumes = aid->_resource_consume_time_deltas;
        const Vector<int> &releases = aid->_resource_release_time_deltas;
        // Each bound: the first time above the point, the last not above it.
        auto window = [](const Vector<int> &times, int64_t point, int64_t &lo, int64_t &hi) {
            // The search from the front for hi and from the back for lo needs ascending times. If
            // no time lies above the point, hi keeps its wide default.
            for (int i = 0; i < times.size(); i++)
                if (times[i] > point) {
                    hi = times[i];
                    break;
                }
            lo = 0;
            for (int i = times.size() - 1; i >= 0; i--)
                if (times[i] <= point) {
                    lo = times[i];
                    break;
                }
        };
        // With releases at 100 and 300, consumes at 400 and 900, an offer at T = 150 and D = 300,
        // the start must lie in 100..299 and the end in 400..899. Of the proposed starts 0, 100,
        // 200 and 300, the offer goes to 100 and 200.
        window(consumes, T + D, consume_lo, consume_hi);
        window(releases, T, release_lo, release_hi);
    }
    for (size_t u = 0; u < deltas.size(); u++) {
        const int64_t d = deltas[u];
        // The windows exclude their upper bound, so a start exactly at the next release belongs to
        // the window after it.
        if (release_lo <= d && d < release_hi && consume_lo <= d + D && d + D < consume_hi) {
            dprintfx(D_FULLDEBUG, "SA: projecting MetaResourceAllocation at %5d to %5d\n",
                     allocation->_start_time_delta, deltas[u]);
            // A later projection replaces the offer in a slot, and each slot filled takes its own
            // reference.
            record->setSlot(u, allocation);
        }
    }
}
