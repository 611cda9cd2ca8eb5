// Least bodies of what the orders to schedds call and other work provides:
// the schedd's resynchronisation on the negotiator's machine record and the
// per-cluster states of scale-across steps. Each says that it is not built.
#include "cm/ScaleAcrossStepData.h"
#include "cm/cm.h"
#include "cm/cmMachine.h"
#include "coremz/runtime/NotBuilt.h"

int cmMachine::check_schedd() {
    MZ_NOT_BUILT("cmMachine::check_schedd");
    return cm::scheddIsUp(this) ? 1 : 0;
}

void cmMachine::verify_steps() { MZ_NOT_BUILT("cmMachine::verify_steps"); }

void cmMachine::set_verify_on(cmStep *, void *, void *) {
    MZ_NOT_BUILT("cmMachine::set_verify_on");
}

void ScaleAcrossClusterStates::postRetry(MzMCluster *) {
    MZ_NOT_BUILT("ScaleAcrossClusterStates::postRetry");
}

void ScaleAcrossClusterStates::postFailure(MzMCluster *) {
    MZ_NOT_BUILT("ScaleAcrossClusterStates::postFailure");
}

void ScaleAcrossClusterStates::clusterNames(std::vector<string> &) const {
    MZ_NOT_BUILT("ScaleAcrossClusterStates::clusterNames");
}
