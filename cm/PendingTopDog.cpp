// Least bodies of the top-dog search, the top dog's recording and data
// staging until that work lands (this file is then dropped).
#include "cm/DstgSchedHelper.h"
#include "cm/Hard.h"
#include "cm/TopDog.h"
#include "coremz/runtime/NotBuilt.h"

void TopDog::recordUsage() { MZ_NOT_BUILT("TopDog::recordUsage"); }

void TopDog::removeUsage() { MZ_NOT_BUILT("TopDog::removeUsage"); }

void TopDog::preempt() { MZ_NOT_BUILT("TopDog::preempt"); }

TopDog *Hard::compute_top_dog_start_time(cmStep *) {
    MZ_NOT_BUILT("Hard::compute_top_dog_start_time");
    return nullptr;
}

DstgSchedHelper *DstgSchedHelper::me() {
    static DstgSchedHelper helper;
    return &helper;
}

int DstgSchedHelper::checkScheduleDstgStep(cmStep *) {
    MZ_NOT_BUILT("DstgSchedHelper::checkScheduleDstgStep");
    return 0;
}

void DstgSchedHelper::checkDstgDependentSteps(cmStep *) {
    MZ_NOT_BUILT("DstgSchedHelper::checkDstgDependentSteps");
}

int DstgSchedHelper::evaluateDstgDependency(cmStep *) {
    MZ_NOT_BUILT("DstgSchedHelper::evaluateDstgDependency");
    return 1;
}

int DstgSchedHelper::countOfSchedWindows() { return 0; }

int DstgSchedHelper::removeAllSchedWindows() { return 0; }
