// Least bodies of what the backfill time axis calls and the reservation
// work provides: the reservation passes. Each says that it is not built.
#include "cm/Hard.h"
#include "cm/cmReservation.h"
#include "coremz/runtime/NotBuilt.h"

void Hard::insert_reservation_virtual_space(long, long, string *, int, int) {
    MZ_NOT_BUILT("Hard::insert_reservation_virtual_space");
}

// The time passed by reference is not written, so the caller's value stands beside the false
// result.
bool Hard::do_dispatching_reservation(time_t &) {
    MZ_NOT_BUILT("Hard::do_dispatching_reservation");
    return false;
}

// The answer is 1 whatever the step and reservation; neither is read, so null is accepted for
// both.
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
    // held is an output, so it is cleared here: a caller that passed an unset pointer can then
    // test it for null.
    held = nullptr;
}

// Leaves the held pointer as it was, unlike the prepare call, which clears it.
void Hard::reservation_post_schedule_step(SimpleVector<ResourceAllocation *> &, cmReservation *&) {
    MZ_NOT_BUILT("Hard::reservation_post_schedule_step");
}

// Gives true for each step and duration, so this test alone rules no step out.
bool Hard::stepWCLLessThanReservationDuration(cmStep *, int) {
    MZ_NOT_BUILT("Hard::stepWCLLessThanReservationDuration");
    return true;
}
