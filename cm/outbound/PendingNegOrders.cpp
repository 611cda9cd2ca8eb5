// Least bodies of what the orders to schedds call and other work provides:
// the per-cluster states of scale-across steps. Each says that it is not
// built.
#include "cm/state/ScaleAcrossStepData.h"
#include "coremz/runtime/NotBuilt.h"

void ScaleAcrossClusterStates::postRetry(MzMCluster *) {
    MZ_NOT_BUILT("ScaleAcrossClusterStates::postRetry");
}

void ScaleAcrossClusterStates::postFailure(MzMCluster *) {
    MZ_NOT_BUILT("ScaleAcrossClusterStates::postFailure");
}

void ScaleAcrossClusterStates::clusterNames(std::vector<string> &) const {
    MZ_NOT_BUILT("ScaleAcrossClusterStates::clusterNames");
}
