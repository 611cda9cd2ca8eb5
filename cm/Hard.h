// The backfill scheduler: each cycle orders the queued steps, starts what
// fits now, reserves future start times for the steps it holds back (the top
// dogs) and backfills the rest. The cycle and its placement, reservation,
// scale-across and Zorbane passes arrive with the backfill cycle; until then
// they have the least bodies.
#ifndef CM_HARD_H
#define CM_HARD_H

#include <ctime>

#include "cm/Scheduler.h"
#include "coremz/runtime/string.h"
#include "util/SimpleVector.h"

class cmReservation;
class ResourceAllocation;
class ReservationAllocation;
class TopDog;
class Accumulator;

class Hard : public Scheduler {
  public:
    Hard() : Scheduler(BACKFILL) {}

    void do_dispatching() override {}

    // Placement of one step (whatfor 1: machines for an advance
    // reservation).
    Accumulator *schedule_step(cmStep *, int) { return nullptr; }
    bool schedule_step_using_preemption(cmStep *) { return false; }
    void initializeStepPreemptDependencies() {}
    void interactive_steps_post_process() {}

    // Reservations.
    bool do_dispatching_reservation(time_t &) { return false; }
    int arrivedOccurrenceDispatchingTime(cmStep *, cmReservation *) { return 1; }
    void change_reserved_machine_status(cmReservation *, int) {}
    void insert_reservation_virtual_space(long, long, string *, int, int) {}
    void recover_alt_resource_reservation_occurrence(string *) {}
    ReservationAllocation *reservation_in_resource_list(cmReservation *, long) { return nullptr; }
    void reservation_prepare_schedule_step(cmStep *, cmReservation *,
                                           SimpleVector<ResourceAllocation *> &, cmReservation *&) {
    }
    void reservation_post_schedule_step(SimpleVector<ResourceAllocation *> &, cmReservation *&) {}
    bool stepWCLLessThanReservationDuration(cmStep *, int) { return true; }

    // Scale-across scheduling.
    void schedule_scale_across_step(cmStep *) {}
    void post_schedule_scale_across_step(cmStep *) {}
    void initializeScaleAcrossIdleStepHash() {}
    void initializeScaleAcrossStepsMain() {}
    void synchronizeWithLocalClusters(cmStep *) {}
    void unsynchronizeWithLocalClusters() {}
    void processScaleAcrossSynchronization(cmStep *, int &, time_t &, cmReservation *) {}
    void respondToMainWithSynchronization() {}
    cmStep *getScaleAcrossSynchronizeStep() { return nullptr; }
    void waitNextScaleAcrossSynchronizeStep() {}
    void removeTopDogConsumer(TopDog *) {}

    // Zorbane partitions.
    void initializeZorbaneResources(string *) {}
    int schedule_zorbane(cmStep *, Accumulator *, int) { return -1; }
};

#endif
