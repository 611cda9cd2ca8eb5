// Work of other branches that the queries and the daemon information call:
// the backfill scheduler's top dogs, the start collection's wait lists and
// dump, and the resource tracker's dumps. Least bodies until that work
// lands (this file is then dropped).
#include "cm/JobStartPreemptCollection.h"
#include "cm/PreemptResourcesTracker.h"
#include "cm/TopDog.h"
#include "cm/cmStep.h"
#include "coremz/runtime/NotBuilt.h"

cmStep *TopDog::step() const {
    MZ_NOT_BUILT("TopDog::step");
    return nullptr;
}

time_t TopDog::getStartTime() const {
    MZ_NOT_BUILT("TopDog::getStartTime");
    return 0;
}

time_t TopDog::consideredAt() const {
    MZ_NOT_BUILT("TopDog::consideredAt");
    return 0;
}

int TopDog::isTopDog() const {
    MZ_NOT_BUILT("TopDog::isTopDog");
    return 0;
}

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
