// On the main cluster, what each local cluster said it can give a
// scale-across step: its offers for a start now, its last scheduling aid
// (when it releases and consumes resources) and, per proposed start time of
// the top-dog search, the offer it can make for a start then. One answer is
// projected onto every proposed start at which it stays valid, so a cluster
// is asked about as few start times as possible. Negotiate thread only.
#ifndef CM_SCALEACROSS_SCALEACROSSCLUSTERRESOURCES_H
#define CM_SCALEACROSS_SCALEACROSSCLUSTERRESOURCES_H

#include <cstddef>
#include <vector>

#include "coremz/wire/ContextList.h"

class MetaResourceAllocation;
class MetaResponseSchedulingAid;
class MzMCluster;

// One local cluster's record; every pointer it holds is a counted
// reference, given back by the destructor.
class ClusterMetaResourceAllocations {
  public:
    explicit ClusterMetaResourceAllocations(MzMCluster *cluster);
    ~ClusterMetaResourceAllocations();
    ClusterMetaResourceAllocations(const ClusterMetaResourceAllocations &) = delete;
    ClusterMetaResourceAllocations &operator=(const ClusterMetaResourceAllocations &) = delete;

    // Keeps a reference on the answer, giving back the one held.
    void setSchedulingAid(MetaResponseSchedulingAid *aid);
    // Keeps an offer the cluster answered (a reference on it), the saved
    // ones in ascending _start_time_delta; one of the same delta is
    // replaced.
    void saveAllocation(MetaResourceAllocation *a);
    // Puts a into slot u (a reference; null empties it), releasing what was
    // there. A slot past the end grows the slots first.
    void setSlot(size_t u, MetaResourceAllocation *a);
    // Empties every slot and leaves n empty ones.
    void resetSlots(size_t n);

    std::vector<MetaResourceAllocation *> _saved_allocations;
    std::vector<MetaResourceAllocation *> _delta_allocations;
    MzMCluster *_local_cluster = nullptr;
    MetaResponseSchedulingAid *_scheduling_aid = nullptr;
};

class ScaleAcrossClusterResources {
  public:
    ScaleAcrossClusterResources() = default;
    ~ScaleAcrossClusterResources();
    ScaleAcrossClusterResources(const ScaleAcrossClusterResources &) = delete;
    ScaleAcrossClusterResources &operator=(const ScaleAcrossClusterResources &) = delete;

    // The cluster's record, made (empty) when there is none.
    ClusterMetaResourceAllocations *do_get(MzMCluster *cluster);
    // Puts allocation (offered for a start at its _start_time_delta) into
    // every slot of the cluster's record whose proposed start (deltas)
    // lies in the same release and consume window: the cluster releases
    // nothing between the two starts and consumes nothing between the two
    // ends, duration seconds later. A record with fewer slots than deltas
    // is sized to them first.
    void projectMetaResourceAllocation(MzMCluster *cluster, MetaResourceAllocation *allocation,
                                       const std::vector<int> &deltas, long duration);
    // Keeps the cluster's answer: named after the cluster, saved in its
    // record (made when missing).
    void saveMetaResourceAllocation(MzMCluster *cluster, MetaResourceAllocation *allocation);
    // The offers for a start now: the saved allocations of delta 0, record
    // by record.
    void nowCandidates(ContextList<MetaResourceAllocation> &out) const;
    // Frees every record (their references given back).
    void clear();

    std::vector<ClusterMetaResourceAllocations *> _cluster_allocations;
    std::vector<int> _release_time_deltas;
    std::vector<int> _consume_time_deltas;
};

#endif
