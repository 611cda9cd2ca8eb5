// The resource tracker's forms for a starting step of the start collection:
// its extra, what it will consume beyond what the steps it preempts give
// back, taken from or given back to the current range of virtual spaces.
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/backfill/PreemptPendingCMStepContainer.h"
#include "cm/backfill/PreemptResourcesTracker.h"
#include "cm/backfill/StartCollectionSupport.h"
#include "cm/backfill/StartingCMStepContainer.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmStep.h"
#include "coremz/runtime/debug.h"
#include "util/VirtualSpaces.h"

typedef PreemptResourcesTracker PRT;

namespace {

// Builds the net requirement of the starting step and applies it to the spaces
// current_index..last_index. If the step needs 3 of some resource and a step it preempts directly
// gives back 2, the range moves by 1. Takes no locks; a null entry or an entry without a step does
// nothing.
void by_extra(StartingCMStepContainer *entry, int method, bool increase) {
    if (entry == nullptr || entry->step == nullptr) return;
    cmStep *step = entry->step;
    VirtualSpaces *vs = virtual_spaces();
    const int c = vs->current_index, l = vs->last_index;
    dprintfx(D_NEGOTIATE,
             increase ? "BF PR: VR +eV%d..%d(%s by %s)\n" : "BF PR: VR -eV%d..%d(%s by %s)\n", c, l,
             step->id().data(), PRT::toString(method));
    // An empty range, such as 3..2, has nothing to move. The trace line above is still written.
    if (c > l) return;
    if (startcoll::coscheduled(step)) {
        cmJob *job = step->getCmJob();
        UiLink<Step> *cur = nullptr;
        // Coscheduled steps are charged together, in two passes. All requirements are initialized
        // before any is added, because steps may share a machine: in a single pass, initializing
        // the second step could wipe out what the first had just added there.
        for (cmStep *s = job->getFirstCoscheduleStep(cur); s != nullptr;
             s = job->getNextCoscheduleStep(cur))
            PRT::initializeRequirementsOnResources(s, method);
        for (cmStep *s = job->getFirstCoscheduleStep(cur); s != nullptr;
             s = job->getNextCoscheduleStep(cur))
            PRT::increaseRequirementsOnResourcesBy(s, method);
    } else {
        PRT::initializeRequirementsOnResources(step, method);
        PRT::increaseRequirementsOnResourcesBy(step, method);
    }
    // What a preemptee gives back is not held twice; steps preempted for
    // other starting steps are not subtracted.
    for (PreemptPendingCMStepContainer *e : entry->direct_deps)
        if (e->step != nullptr)
            PRT::decreaseRequirementsOnResourcesBy(e->step, e->getPreemptMethod());
    // Increase gives resources back to the range, decrease takes them. Both work on the
    // requirement just built, so nothing else may change it in between.
    if (increase)
        PRT::increaseVirtualResourcesByRequirements(step, method, 0, true);
    else
        PRT::decreaseVirtualResourcesByRequirements(step, method, 0, true);
}

// Locks the step, then the steps it preempts, then the machines, and releases them in the reverse
// order. The same except must go to the lock and unlock calls, so that the locks released are the
// ones taken.
void by_extra_with_locking(StartingCMStepContainer *entry, int method, cmStep *except,
                           bool increase) {
    if (entry == nullptr || entry->step == nullptr) return;
    cmStep *step = entry->step;
    entry->lock_step(except);
    entry->lock_p_steps(except);
    PRT::lockMachinesOf(step, nullptr, false);
    by_extra(entry, method, increase);
    PRT::unlockMachinesOf(step);
    entry->unlock_p_steps(except);
    entry->unlock_step(except);
}

}  // namespace

// Takes no locks, unlike the WithLocking forms, so the caller has to hold what
// by_extra_with_locking would take.
void PreemptResourcesTracker::decreaseVirtualResourcesByExtra(StartingCMStepContainer *entry,
                                                              int method) {
    by_extra(entry, method, false);
}

// Undoes the matching decrease only while the method, the direct preemptees and the current range
// are as they were then; the range is read afresh on each call.
void PreemptResourcesTracker::increaseVirtualResourcesByExtra(StartingCMStepContainer *entry,
                                                              int method) {
    by_extra(entry, method, true);
}

// Uses the method stored in the entry. The null test is needed here because entry->method is read
// before by_extra can make its own.
void PreemptResourcesTracker::decreaseVirtualResourcesByExtra(StartingCMStepContainer *entry) {
    if (entry != nullptr) by_extra(entry, entry->method, false);
}

void PreemptResourcesTracker::increaseVirtualResourcesByExtra(StartingCMStepContainer *entry) {
    if (entry != nullptr) by_extra(entry, entry->method, true);
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(
    StartingCMStepContainer *entry, int method, cmStep *except) {
    by_extra_with_locking(entry, method, except, false);
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(
    StartingCMStepContainer *entry, int method, cmStep *except) {
    by_extra_with_locking(entry, method, except, true);
}

// As in the form without locking, null is caught before the stored method is read.
void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(
    StartingCMStepContainer *entry, cmStep *except) {
    if (entry != nullptr) by_extra_with_locking(entry, entry->method, except, false);
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(
    StartingCMStepContainer *entry, cmStep *except) {
    if (entry != nullptr) by_extra_with_locking(entry, entry->method, except, true);
}
