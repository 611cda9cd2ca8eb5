// The negotiator's Zorbane manager: loading the machine models from the
// bridge, the drain file, the bridge's jobs and the Zorbane job counts.
#ifndef CM_CMZBMANAGER_H
#define CM_CMZBMANAGER_H

#include "coremz/model/ZbManager.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/string.h"
#include "coremz/wire/Vector.h"
#include "util/Hashtable.h"
#include "coremz/model/ZbBridgeApi.h"

class cmZbMachine;
class cmZbPartitionManager;

class cmZbManager : public ZbManager {
  public:
    cmZbManager() {}
    ~cmZbManager() override {}

    // 0 success, 1 failure, 2 Zorbane not enabled, 3 the bridge did not
    // load; a machine found changed is wiped and built again in the same
    // call (its result is the build's).
    int loadResources(cmZbMachine *model, int mode);
    int initResources(rm_ZB_t *rec, cmZbMachine *model, int mode);
    int updateResources(rm_ZB_t *rec, cmZbMachine *model, int mode);
    int wipeResources(cmZbMachine *model);
    // True when rm_free_ZB failed.
    bool free_ZB(rm_ZB_t *rec);

    // Marks the base partitions the drain file names; 0, or -1 when the
    // file is not set or cannot be opened (nothing is drained then).
    int readBPDrainFile(cmZbMachine *model) const;
    // The bridge's jobs: each step id found gets its database job id and
    // bridge job state; partitionJobs is rebuilt. 0 or 1.
    int loadJobs(Vector<string> &step_ids, Vector<int> &db_ids, Vector<int> &states);
    // The bridge job on a partition, valid until the next loadJobs; null
    // when none.
    const string *partitionToJob(const string &partition_id);

    // The cycle start's partition data: the model's counters wiped, and
    // the partitions in use charged (the partition manager's, with this
    // manager's bridge jobs). Both 0.
    int cleanPartitionData(cmZbMachine *model) const;
    int setupPartitionData(cmZbPartitionManager *partitions, string *reservation_id);

    // What incrementZbJobCounts counted (bits), for releaseZbJobCounts.
    enum { COUNTED_JOB = 1, COUNTED_RUNNING = 2 };
    void getZbJobCounts(int &jobs, int &running);
    // Counts a step entering the queues in that state (a Terminated step
    // is not counted); what was counted is returned.
    int incrementZbJobCounts(int step_state);
    // The counts as the leaving step's state says (every state lowers the
    // job count). The queues use releaseZbJobCounts instead, which takes
    // back exactly what the step's enqueue counted, so that a state change
    // while queued cannot make the counts drift.
    void decrementZbJobCounts(int step_state);
    void releaseZbJobCounts(int counted);

    Semaphore zb_manager_lock{1, 0, 0};
    Hashtable<string, string> partitionJobs;

  private:
    Semaphore zb_job_count_lock{1, 0, 0};
    int jobCount = 0;
    int runningJobCount = 0;
};

#endif
