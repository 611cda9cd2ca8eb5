// What the backfill scheduler and the folders above it need of the daemon
// beyond the records and queues (NegotiatorContext): the cycle's top dogs,
// the planned allocations on the time axis and the availability space, the
// cycle's limits, the Zorbane objects, and the start of a step. The daemon
// object `cm` implements it; the backfill code reaches it through
// BackfillContext::the().
#ifndef CM_BACKFILLCONTEXT_H
#define CM_BACKFILLCONTEXT_H

#include <climits>
#include <ctime>

#include "cm/state/NegotiatorContext.h"
#include "util/SimpleVector.h"

class ClusterAvailabilityVSpace;
class ResourceAllocation;
class TopDog;
class cmZbManager;
class cmZbMachine;
class cmZbPartitionManager;

class BackfillContext : public NegotiatorContext {
  public:
    // The daemon's context; null while there is no daemon object.
    static BackfillContext *the() {
        return static_cast<BackfillContext *>(NegotiatorContext::the());
    }

    // Makes a complete step Pending with its dispatch and end times and
    // queues its start order on its schedd. The caller holds the step's
    // write lock (cm/StepStart.cpp).
    virtual void start_step(cmStep *step) = 0;
    // The load-average move of the machines that received work; the caller
    // holds "serverpath".
    virtual void adjust_loadavg(cmStep *step) = 0;

    SimpleVector<TopDog *> top_dogs{0, 5};
    SimpleVector<ResourceAllocation *> resource_list{0, 5};
    SimpleVector<ResourceAllocation *> change_resource_list{0, 5};
    SimpleVector<TopDog *> persistent_top_dogs{0, 5};
    int max_top_dogs = 1;
    int dispatch_cycle_count = 0;
    // The backfill cycle's limits: NEGOTIATOR_CYCLE_TIME_LIMIT (seconds, 0
    // or less: none) and SYSPRIO_THRESHOLD_TO_IGNORE_STEP (steps of a lower
    // SYSPRIO are not scheduled; the default lets every step through).
    int cycle_time_limit = 0;
    int sysprio_threshold = INT_MIN;
    // The Zorbane objects (made by the daemon at its configuration); null
    // for a cluster without Zorbane.
    cmZbManager *zb_manager = nullptr;
    cmZbMachine *zb_machine = nullptr;
    cmZbPartitionManager *zb_partition_manager = nullptr;
    void *top_dog_search_space = nullptr;
    // The cluster availability space of the cycle, made and initialised on
    // first use (cm/ClusterAvailabilitySpace.cpp).
    ClusterAvailabilityVSpace *availability_space = nullptr;
    time_t availability_space_time = 0;
    // The availability space of the pass, made on first use. held is a
    // step the caller holds (promotable read, as the cycle holds it): a
    // space made now walks every step with that lock given up meanwhile,
    // since the step index comes before a step in the lock order.
    ClusterAvailabilityVSpace *getClusterAvailabilityVSpace(cmStep *held = nullptr);

  protected:
    BackfillContext() = default;
    ~BackfillContext() override = default;
};

#endif
