/*
 * Ties the reservation and its machines to the allocation's lifetime through counted references:
 * the constructor and addMachine take them, and the destructor gives each one back.
 */
#include "cm/backfill/ReservationAllocation.h"

#include "cm/backfill/ResourceUpdatingContainer.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmReservation.h"

ReservationAllocation::ReservationAllocation(cmReservation *res, long start) : reservation(res) {
    start_time = start;
    if (reservation != nullptr) reservation->get_ref("ReservationAllocation");
}

ReservationAllocation::~ReservationAllocation() {
    for (cmMachine *m : machines) m->rel_ref("ReservationAllocation");
    machines.clear();
    if (reservation != nullptr) reservation->rel_ref("ReservationAllocation");
}

void ReservationAllocation::addMachine(cmMachine *m) {
    if (m == nullptr) return;
    m->get_ref("ReservationAllocation");
    // Duplicates are not filtered: a machine added twice is listed twice with two references, and
    // the destructor releases both.
    machines.push_back(m);
}

long ReservationAllocation::expectedEndTime() {
    // Without a reservation the duration counts as 0.
    return saturated_end(getStartTime(), reservation != nullptr ? reservation->duration : 0);
}

ResourceUpdatingContainer *ReservationAllocation::createResourceUpdatingContainer() {
    return new ResourceUpdatingCMReservationContainer(this, expectedEndTime(), 0);
}
