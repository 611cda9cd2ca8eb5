// What the backfill scheduler and the folders above it need of the daemon
// beyond the records and queues (NegotiatorContext): the cycle's top dogs,
// the planned allocations on the time axis and the availability space, the
// cycle's limits, the Zorbane objects, the start of a step, and the
// scale-across cycle's state and orders (the scale-across part of the cycle
// and the meta requests run on them). The daemon
// object `cm` implements it; the backfill code reaches it through
// BackfillContext::the().
#ifndef CM_BACKFILLCONTEXT_H
#define CM_BACKFILLCONTEXT_H

#include <climits>
#include <ctime>
#include <vector>

#include "cm/scaleacross/ScaleAcrossIdleSteps.h"
#include "cm/state/NegotiatorContext.h"
#include "cm/state/ScaleAcrossStepData.h"
#include "coremz/runtime/Event.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/Timer.h"
#include "coremz/runtime/string.h"
#include "util/SimpleVector.h"

class ClusterAvailabilityVSpace;
class ResourceAllocation;
class TopDog;
class cmZbManager;
class cmZbMachine;
class cmZbPartitionManager;
class cmJob;
class MetaData;
class MzMCluster;

class BackfillContext : public NegotiatorContext {
  public:
    // The daemon's context; null while there is no daemon object.
    static BackfillContext *the() {
        return static_cast<BackfillContext *>(NegotiatorContext::the());
    }

    // Makes a complete step Pending with its dispatch and end times and
    // queues its start order on its schedd. The caller holds the step's
    // write lock (cm/scheduler/StepStarter).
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

    // ---------------------------------------------- the scale-across cycle
    // (cm/daemon/ScaleAcrossDistribution.cpp)
    // On the main cluster: asks the job's schedd to submit the job to every
    // requested local cluster that is up with known contact.
    virtual void distribute_job(cmJob *job) = 0;
    // The messages, in order, as one meta command to the cluster's
    // negotiator (null: the main cluster's); 1 when queued.
    virtual int queue_meta_command(MzMCluster *cluster,
                                   const std::vector<MetaData *> &messages) = 0;
    // On the main cluster: a scale-across step that is Pending, Starting,
    // Running or Vacate Pending holds this negotiator's machine (its main
    // node) in its first node again. The caller holds the step's lock for
    // writing.
    virtual void reassignStepMainNode(cmStep *step) = 0;

    // "scale-across cycle lock" (the step's own is "_scale_across_lock").
    Semaphore _scale_across_lock{1, 0, 0};
    Timer scale_across_timer;
    Event scale_across_event;
    // The clusters the dispatch cycle waits on (synchronization), under
    // _scale_across_lock, with the timer and event above.
    ScaleAcrossClusterStates _scale_across_cluster_states{
        &_scale_across_lock, &scale_across_event, &scale_across_timer, string("[dispatch cycle]")};
    bool sa_synchronized = false;
    string sa_sync_step_id;
    bool sa_sync_response_due = false;
    // T_NOW, the time base of the cycle's scale-across deltas, under
    // _scale_across_lock.
    time_t sa_now = 0;
    // Off the main cluster: the cycle's idle scale-across steps by id
    // (negotiate thread only).
    ScaleAcrossIdleSteps sa_idle_steps;

  protected:
    BackfillContext() = default;
    ~BackfillContext() override = default;
};

#endif
