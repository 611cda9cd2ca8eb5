// Least bodies of the start collection until its work lands (this file is
// then dropped). Each says that it is not built.
#include "cm/JobStartPreemptCollection.h"
#include "cm/PreemptResourcesTracker.h"
#include "cm/StartingCMStepContainer.h"
#include "cm/cmStep.h"
#include "coremz/runtime/NotBuilt.h"

// Neither vector is touched: what the caller put in them stays, and nothing is added.
void JobStartPreemptCollection::addStartingCMStep(cmStep *, std::vector<cmStep *> &,
                                                  std::vector<cmStep *> &) {
    MZ_NOT_BUILT("JobStartPreemptCollection::addStartingCMStep");
}

void JobStartPreemptCollection::addStartingCMStep(cmStep *) {
    MZ_NOT_BUILT("JobStartPreemptCollection::addStartingCMStep");
}

// The entry is neither read nor deleted, so it stays with whoever owned it before the call.
void JobStartPreemptCollection::preemptStartingCMStep(StartingCMStepContainer *) {
    MZ_NOT_BUILT("JobStartPreemptCollection::preemptStartingCMStep");
}

void JobStartPreemptCollection::startStartableCMSteps() {
    MZ_NOT_BUILT("JobStartPreemptCollection::startStartableCMSteps");
}

void JobStartPreemptCollection::removePreemptSuccessCMSteps() {
    MZ_NOT_BUILT("JobStartPreemptCollection::removePreemptSuccessCMSteps");
}

void JobStartPreemptCollection::removeStuckStartingCMSteps() {
    MZ_NOT_BUILT("JobStartPreemptCollection::removeStuckStartingCMSteps");
}

void JobStartPreemptCollection::startSuccessEventHandler(cmStep *) {
    MZ_NOT_BUILT("JobStartPreemptCollection::startSuccessEventHandler");
}

void JobStartPreemptCollection::preemptSuccessEventHandler(cmStep *) {
    MZ_NOT_BUILT("JobStartPreemptCollection::preemptSuccessEventHandler");
}

// The result is 0 whatever the step, which is not read and may be null.
int JobStartPreemptCollection::terminateSuccessEventHandler(cmStep *) {
    MZ_NOT_BUILT("JobStartPreemptCollection::terminateSuccessEventHandler");
    return 0;
}

void JobStartPreemptCollection::postTerminateSuccessEventHandler(cmStep *, int) {
    MZ_NOT_BUILT("JobStartPreemptCollection::postTerminateSuccessEventHandler");
}

int JobStartPreemptCollection::buildPreemptWaitList(cmStep *step) {
    MZ_NOT_BUILT("JobStartPreemptCollection::buildPreemptWaitList");
    (void)step;
    // 0 is returned without looking at the step, so the result does not tell one step from
    // another.
    return 0;
}

void JobStartPreemptCollection::print() { MZ_NOT_BUILT("JobStartPreemptCollection::print"); }

// The step's own charge; what it waits for is not counted.
void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(
    StartingCMStepContainer *entry, int method, cmStep *except) {
    MZ_NOT_BUILT("PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra");
    // An entry is charged once, for its own step, and is skipped when it is null, has no step, or
    // holds the step to leave out. With an entry for step A, except = A charges nothing, while
    // except = B or null charges A. The null tests must stay ahead of the comparison, since they
    // guard the reads through entry.
    if (entry != nullptr && entry->step != nullptr && entry->step != except)
        decreaseVirtualResourcesWithLockingBy(entry->step, method);
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(
    StartingCMStepContainer *entry, int method, cmStep *except) {
    MZ_NOT_BUILT("PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra");
    // The same three tests as in the decrease, so a charge is given back only if the call passes
    // the same except and method. A charge made with except = null and returned with except = A
    // would leave step A charged.
    if (entry != nullptr && entry->step != nullptr && entry->step != except)
        increaseVirtualResourcesWithLockingBy(entry->step, method);
}
