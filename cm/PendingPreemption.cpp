// Least bodies of the preemption attempt, the requirement test and the
// inventory dumps until that work lands (this file is then dropped).
#include "cm/Hard.h"
#include "cm/PreemptResourcesTracker.h"
#include "coremz/runtime/NotBuilt.h"

bool Hard::schedule_step_using_preemption(cmStep *) {
    MZ_NOT_BUILT("Hard::schedule_step_using_preemption");
    return false;
}

void PreemptResourcesTracker::printAnalysis() {
    MZ_NOT_BUILT("PreemptResourcesTracker::printAnalysis");
}

void PreemptResourcesTracker::printGlobalStepPath() {
    MZ_NOT_BUILT("PreemptResourcesTracker::printGlobalStepPath");
}

void PreemptResourcesTracker::printInventory() {
    MZ_NOT_BUILT("PreemptResourcesTracker::printInventory");
}
