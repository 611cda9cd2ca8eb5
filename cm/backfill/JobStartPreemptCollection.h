// The start-and-preempt collection of the backfill scheduler: the steps the
// backfill cycle decided to start while they wait for the steps they
// preempt. One per process, made on first use and never destroyed.
//
// A step that waits for nothing is dispatched at once and never becomes an
// entry. A step that waits stays as a starting entry with its dependencies
// (entries of the preempt-pending set, one per step being preempted); what
// it will need beyond what its preemptees free (its extra) stays held in
// the virtual plan until it is dispatched or withdrawn. The schedd's
// reports (started, preempted, ended) drive the event handlers, which
// dispatch a starting step as soon as it waits for nothing.
//
// The lock is taken by the callers (the cycle holds it for read, the
// report processing and other threads for write), except by the three
// cycle hooks, which take it for write themselves.
#ifndef CM_JOBSTARTPREEMPTCOLLECTION_H
#define CM_JOBSTARTPREEMPTCOLLECTION_H

#include <atomic>
#include <ctime>
#include <set>
#include <vector>

#include "cm/backfill/PreemptPendingCMStepContainer.h"
#include "coremz/runtime/Semaphore.h"

class Hard;
class Scheduler;
class cmStep;
struct StartingCMStepContainer;

class JobStartPreemptCollection {
  public:
    // A position in starting_steps: its index; NO_POSITION for none.
    enum { NO_POSITION = -1 };
    // A starting entry older than this many seconds is dropped at the end
    // of a cycle.
    enum { STUCK_SECONDS = 1800 };
    typedef std::set<PreemptPendingCMStepContainer *, lt_pp_container_p> PreemptPendingSet;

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
    // Preempts a step that is itself a starting entry and withdraws it. The
    // caller has given its extra back.
    void preemptStartingCMStep(StartingCMStepContainer *entry);
    // The cycle's hooks: dispatch every entry that no longer waits; bring
    // entries up to date at a cycle's start; drop entries older than 1800 s
    // at its end. Each takes the lock for write itself.
    void startStartableCMSteps();
    void removePreemptSuccessCMSteps();
    void removeStuckStartingCMSteps();
    // The last one as at the time now.
    void removeStuckStartingCMSteps(time_t now);
    // The schedd reported the step started or resumed; preempted. The
    // caller holds the lock (write) and the step's write lock.
    void startSuccessEventHandler(cmStep *step);
    void preemptSuccessEventHandler(cmStep *step);

    // The step ended, was vacated, removed, rejected, lost with its schedd
    // or found missing: what it held is let go. The result is the position
    // of the starting entry that waited for it (NO_POSITION when none); the
    // post handler, given that result, dispatches the entry when it waits
    // for nothing more or takes its new extra. The caller holds the lock
    // (write) and the step's write lock, and always calls both.
    int terminateSuccessEventHandler(cmStep *step);
    void postTerminateSuccessEventHandler(cmStep *step, int result);

    // The job query's view: fills the step's wait list with the ids of the
    // steps it waits for (marking the list valid) and gives their number.
    // The caller holds the lock (read) and the step's write lock.
    int buildPreemptWaitList(cmStep *step);
    int buildPreemptWaitList(StartingCMStepContainer *entry);
    // Writes the collection's entries to the log (daemon information). The
    // caller holds the lock.
    void print();

    // --- entries
    // Appends the entry (its container goes to the availability space when
    // that exists); its position.
    int insertStartingCMStepContainer(StartingCMStepContainer *entry);
    // The position of the step's (the entry's) starting entry, or
    // NO_POSITION.
    int findStartingStep(cmStep *step);
    int findStartingStep(StartingCMStepContainer *entry);
    // The starting entry at a position (null outside the list).
    StartingCMStepContainer *startingEntry(int position);
    // The step's preempt-pending entry, or null.
    PreemptPendingCMStepContainer *findPreemptPendingStep(cmStep *step);
    // The same, made (no preemptor, method 0) when absent.
    PreemptPendingCMStepContainer *getPreemptPendingCMStepContainer(cmStep *step);
    // The to-be-preempted entry of the step, or null.
    PreemptPendingCMStepContainer *findToBePreemptedStep(cmStep *step);
    // Withdraws and destroys a starting entry: the step leaves the
    // collection, its container leaves the availability space and its
    // dependencies are released. The extra is the caller's to give back.
    void removeStartingCMStep(StartingCMStepContainer *entry, int position);
    void removeStartingCMStep(StartingCMStepContainer *entry);
    // Dispatches the entry's step (taking its lock), then destroys the
    // entry; the position that follows. The caller gave the extra back and
    // dropped the satisfied dependencies.
    int dispatchStartableCMStep(int position);
    // Erases a preempt-pending entry from the set and destroys it.
    void destroyPreemptPending(PreemptPendingCMStepContainer *e);

    // --- the dispatch of a start (or of a resume for a Preempted step)
    // Takes the step's lock (promotable read) itself.
    void dispatchStartCMStepTransactionWithLocking(cmStep *step);
    // The caller holds the step's lock (promotable read): the step, or
    // every step of its coscheduled set.
    void dispatchStartCMStepTransaction(cmStep *step);
    void dispatchStartSingleCMStepTransaction(cmStep *step);

    // --- event handling helpers
    void addToBePreemptedStep(PreemptPendingCMStepContainer *e);
    void removeToBePreemptedStep(PreemptPendingCMStepContainer *e);
    // Gives the entry's extra back and drops its satisfied dependencies.
    void pullOutStartableCMStep(StartingCMStepContainer *entry, cmStep *except);
    // pullOutStartableCMStep, then dispatchStartableCMStep; the next
    // position.
    int startStartableCMStep(int position, cmStep *except);
    // Gives the extra back and withdraws the entry; the next position.
    int removeStuckStartingCMStep(int position);

    // The backfill scheduler: the negotiator's when it is one, else the one
    // the configuration recorded; null when there is none.
    Hard *hard();

    // Read/write lock, traced "JobStartPreemptCollection".
    Semaphore lock{1, 0, 0};
    // The backfill scheduler (not owned); null until the configuration
    // records it.
    Scheduler *scheduler = nullptr;
    // The starting steps in order of entry (entries owned), read by the
    // cluster availability space under the lock held for writing.
    std::vector<StartingCMStepContainer *> starting_steps;
    // The steps being preempted for starting steps (entries owned).
    PreemptPendingSet preempt_pending;
    // Entries of preempt_pending whose step was still starting when it was
    // to be preempted; they are preempted when the start is reported.
    std::vector<PreemptPendingCMStepContainer *> to_be_preempted;

  private:
    JobStartPreemptCollection() {}
    static std::atomic<JobStartPreemptCollection *> _me;
};

#endif
