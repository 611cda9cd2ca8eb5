// Least bodies of what the backfill time axis calls and other work
// provides: the placement (schedule_step), the top dog's recording, the
// reservation passes and the start collection's charges of a starting step.
// Each says that it is not built.
#include "cm/Accumulator.h"
#include "cm/Hard.h"
#include "cm/PreemptResourcesTracker.h"
#include "cm/StartingCMStepContainer.h"
#include "cm/TopDog.h"
#include "cm/cmReservation.h"
#include "coremz/runtime/NotBuilt.h"

Accumulator *Hard::schedule_step(cmStep *, int) {
    MZ_NOT_BUILT("Hard::schedule_step");
    return nullptr;
}

void TopDog::recordUsage() { MZ_NOT_BUILT("TopDog::recordUsage"); }

void TopDog::removeUsage() { MZ_NOT_BUILT("TopDog::removeUsage"); }

void TopDog::preempt() { MZ_NOT_BUILT("TopDog::preempt"); }

void Hard::insert_reservation_virtual_space(long, long, string *, int, int) {
    MZ_NOT_BUILT("Hard::insert_reservation_virtual_space");
}

bool Hard::do_dispatching_reservation(time_t &) {
    MZ_NOT_BUILT("Hard::do_dispatching_reservation");
    return false;
}

int Hard::arrivedOccurrenceDispatchingTime(cmStep *, cmReservation *) {
    MZ_NOT_BUILT("Hard::arrivedOccurrenceDispatchingTime");
    return 1;
}

void Hard::change_reserved_machine_status(cmReservation *, int) {
    MZ_NOT_BUILT("Hard::change_reserved_machine_status");
}

void Hard::recover_alt_resource_reservation_occurrence(string *) {
    MZ_NOT_BUILT("Hard::recover_alt_resource_reservation_occurrence");
}

void Hard::reservation_prepare_schedule_step(cmStep *, cmReservation *,
                                             SimpleVector<ResourceAllocation *> &,
                                             cmReservation *&held) {
    MZ_NOT_BUILT("Hard::reservation_prepare_schedule_step");
    held = nullptr;
}

void Hard::reservation_post_schedule_step(SimpleVector<ResourceAllocation *> &, cmReservation *&) {
    MZ_NOT_BUILT("Hard::reservation_post_schedule_step");
}

bool Hard::stepWCLLessThanReservationDuration(cmStep *, int) {
    MZ_NOT_BUILT("Hard::stepWCLLessThanReservationDuration");
    return true;
}

// The step's own charge; what it waits for is not counted.
void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(
    StartingCMStepContainer *entry, int method, cmStep *except) {
    MZ_NOT_BUILT("PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra");
    if (entry != nullptr && entry->step != nullptr && entry->step != except)
        decreaseVirtualResourcesWithLockingBy(entry->step, method);
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(
    StartingCMStepContainer *entry, int method, cmStep *except) {
    MZ_NOT_BUILT("PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra");
    if (entry != nullptr && entry->step != nullptr && entry->step != except)
        increaseVirtualResourcesWithLockingBy(entry->step, method);
}
