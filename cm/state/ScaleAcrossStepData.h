// The scale-across data of a step: its cluster states and its top-dog start
// time, made only for a step with the scale-across mark (the node and task
// totals a schedd sends with every step are kept on the step itself).
// Scale-across scheduling, which would read them, is not built.
#ifndef CM_SCALEACROSSSTEPDATA_H
#define CM_SCALEACROSSSTEPDATA_H

#include <ctime>
#include <vector>

#include "coremz/runtime/string.h"

class cmStep;
class MzMCluster;

// The states of the clusters a scale-across step is distributed to (not
// sent, sent, received, timeout). Scale-across scheduling, which keeps and
// acts on them, is not built: the posts change nothing and no cluster is
// listed (cm/PendingNegOrders.cpp).
class ScaleAcrossClusterStates {
  public:
    // Marks the cluster for a retry / as failed and wakes the waiting
    // thread; a null cluster changes nothing. The caller holds the step's
    // _scale_across_lock.
    void postRetry(MzMCluster *cluster);
    void postFailure(MzMCluster *cluster);
    // The names of the listed clusters, in order.
    void clusterNames(std::vector<string> &out) const;
};

class ScaleAcrossStepData {
  public:
    explicit ScaleAcrossStepData(cmStep *s) : step(s) {}
    virtual ~ScaleAcrossStepData() {}
    ScaleAcrossStepData(const ScaleAcrossStepData &) = delete;
    ScaleAcrossStepData &operator=(const ScaleAcrossStepData &) = delete;

    cmStep *step;  // not owned
    time_t top_dog_start_time = 0;
    ScaleAcrossClusterStates cluster_states;
};

#endif
