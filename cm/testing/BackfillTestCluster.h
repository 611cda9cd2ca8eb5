// Test helper of the backfill time axis: a negotiator with the backfill
// scheduler, three machines of class "small" (4 slots each), a schedd
// machine, user and group records, steps made on demand, and the
// process-wide control and the start-and-preempt collection's lock held as
// the cycle holds them. The time
// axis starts at NOW with V0 alone.
#ifndef CM_BACKFILLTESTCLUSTER_H
#define CM_BACKFILLTESTCLUSTER_H

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "cm/state/AuxClassRec.h"
#include "cm/state/ClassRec.h"
#include "cm/backfill/ClusterAvailabilitySpace.h"
#include "cm/state/GroupRec.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/backfill/PreemptResourcesTracker.h"
#include "cm/state/UserRec.h"
#include "cm/daemon/cm.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmReservation.h"
#include "cm/state/cmStep.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzRunpolicy.h"
#include "coremz/model/Node.h"
#include "coremz/model/Task.h"
#include "coremz/runtime/Thread.h"
#include "util/VirtualSpaces.h"

class BackfillTestCluster : public ::testing::Test {
  public:
    static constexpr long NOW = 1000000;

    virtual Hard *makeScheduler() { return new Hard; }

    void SetUp() override;

    void TearDown() override;

    cmMachine *m(int i) { return machines[static_cast<size_t>(i)].get(); }

    // A step of class small with one node of one task on each listed
    // machine, in state, whose expected remaining time is run seconds
    // (limit run - 5, no fudge); entered into the step tree when listed.
    cmStep *make_step(std::vector<int> on, int state, int run, bool in_tree = true);

    // A running step ending at end (the availability space adds fudge + 5).
    cmStep *running_step(std::vector<int> on, long end);

    ClusterAvailabilityVSpace *space() { return negotiator->getClusterAvailabilityVSpace(); }

    // Lifts every limit a placement checks on the way: the class's nodes
    // and initiators, the idle machines and the job limits of the schedd,
    // class, user, group and class-user records; the scheduler works on
    // the test cluster.
    void open_limits();

    // A WAITING reservation of the given machines (mode as Reservation
    // has it), in the reservation index and in test_reservations, which
    // holds its reference.
    cmReservation *reserve(const char *id, long start, int duration, const std::vector<int> &on,
                           int mode = 0);

    // The reservations in test_reservations out of the index and off m0 to
    // m2 again, their references given back.
    void drop_reservations();

    std::vector<cmReservation *> test_reservations;

    // The first count machines in the machine table, numbered in order,
    // their startds configured and in state; leave_machine_table takes
    // them out again.
    void enter_machine_table(const char *state, int count = 3);
    void leave_machine_table(int count = 3);

    // The reservation windows still in the resource list out of it and
    // deleted, as the cycle's end drops the ones it planned.
    void delete_windows();

    std::unique_ptr<cm> negotiator;
    Hard *hard = nullptr;
    MzCluster cluster;
    ClassRec *cls = nullptr;
    std::vector<std::unique_ptr<cmMachine>> machines;
    cmMachine *schedd = nullptr;
    std::unique_ptr<UserRec> user;
    std::unique_ptr<GroupRec> group;
    std::unique_ptr<AuxClassRec> uclass;
    std::vector<std::unique_ptr<cmStep>> steps;
    JobStartPreemptCollection *coll = nullptr;
};

#endif
