// The start-and-preempt collection of the backfill scheduler: the steps the
// backfill cycle decided to start while they wait for the steps they
// preempt. One per process, made on first use and never destroyed.
//
// It holds the singleton, its lock and the scheduler it serves; the starting
// and preempt-pending sets are not built.
#ifndef CM_JOBSTARTPREEMPTCOLLECTION_H
#define CM_JOBSTARTPREEMPTCOLLECTION_H

#include <atomic>
#include <vector>

#include "coremz/runtime/Semaphore.h"

class Scheduler;
class cmStep;
struct StartingCMStepContainer;

class JobStartPreemptCollection {
  public:
    // The collection, made when it does not exist yet (any thread).
    static JobStartPreemptCollection *instance();
    // The collection once made; null before.
    static JobStartPreemptCollection *me() { return _me.load(); }

    JobStartPreemptCollection(const JobStartPreemptCollection &) = delete;
    JobStartPreemptCollection &operator=(const JobStartPreemptCollection &) = delete;

    // Enters a step the backfill cycle decided to start (its planned
    // resources assigned). toPreempt: the running or starting steps it
    // preempts itself; toWaitFor: steps already being preempted whose
    // resources it needs too. A step that waits for nothing is dispatched at
    // once. The caller holds the step's lock (promotable read) and the lock.
    void addStartingCMStep(cmStep *step, std::vector<cmStep *> &toPreempt,
                           std::vector<cmStep *> &toWaitFor);
    void addStartingCMStep(cmStep *step);
    // Preempts a step that is itself a starting entry and withdraws it.
    void preemptStartingCMStep(StartingCMStepContainer *entry);
    // The cycle's hooks: dispatch every entry that no longer waits; bring
    // entries up to date at a cycle's start; drop entries older than 1800 s
    // at its end. Each takes the lock for write itself.
    void startStartableCMSteps();
    void removePreemptSuccessCMSteps();
    void removeStuckStartingCMSteps();
    // The schedd reported the step started or resumed; preempted. The
    // caller holds the lock (write) and the step's write lock.
    void startSuccessEventHandler(cmStep *step);
    void preemptSuccessEventHandler(cmStep *step);

    // A step of the collection's ended successfully (its schedd went down or
    // did not resend it): what it held is let go; the post handler gets the
    // first one's result. The caller holds the lock.
    int terminateSuccessEventHandler(cmStep *step);
    void postTerminateSuccessEventHandler(cmStep *step, int result);

    // The job query's view: fills the step's wait list with the ids of the
    // steps it waits for (marking the list valid) and gives their number.
    // The caller holds the lock (read) and the step's write lock.
    int buildPreemptWaitList(cmStep *step);
    // Writes the collection's entries to the log (daemon information).
    void print();

    // Read/write lock, traced "JobStartPreemptCollection".
    Semaphore lock{1, 0, 0};
    // The backfill scheduler (not owned); null until the configuration
    // records it.
    Scheduler *scheduler = nullptr;
    // The starting steps (entries not owned here), read by the cluster
    // availability space under the lock held for writing.
    std::vector<StartingCMStepContainer *> starting_steps;

  private:
    JobStartPreemptCollection() {}
    static std::atomic<JobStartPreemptCollection *> _me;
};

#endif
