// Work of other branches that the queries and the daemon information call:
// the start collection's wait lists and dump, and the resource tracker's dumps.
// Least bodies until that work lands (this file is then dropped).
#include "cm/JobStartPreemptCollection.h"
#include "cm/PreemptResourcesTracker.h"
#include "cm/cmStep.h"
#include "coremz/runtime/NotBuilt.h"

int JobStartPreemptCollection::buildPreemptWaitList(cmStep *step) {
    MZ_NOT_BUILT("JobStartPreemptCollection::buildPreemptWaitList");
    (void)step;
    return 0;
}

void JobStartPreemptCollection::print() { MZ_NOT_BUILT("JobStartPreemptCollection::print"); }

void PreemptResourcesTracker::printAnalysis() {
    MZ_NOT_BUILT("PreemptResourcesTracker::printAnalysis");
}

void PreemptResourcesTracker::printGlobalStepPath() {
    MZ_NOT_BUILT("PreemptResourcesTracker::printGlobalStepPath");
}

void PreemptResourcesTracker::printInventory() {
    MZ_NOT_BUILT("PreemptResourcesTracker::printInventory");
}
