// Pending status updates: the schedds' step state reports arrive on listener
// threads, are queued here as (step, code) pairs and are applied on the
// negotiate thread before its next cycle (or on a tapping thread when cycles
// run only on request). Reports of steps in a fast-path class are applied
// first. The daemon owns the one queue of the process; the report requests
// reach it through NegotiatorContext::pendingStatusUpdate.
#ifndef CM_PENDINGSTATUSUPDATES_H
#define CM_PENDINGSTATUSUPDATES_H

#include "coremz/net/AllCommands.h"
#include "coremz/runtime/Semaphore.h"
#include "util/SimpleVector.h"

class NegotiatorContext;
class cmStep;

class PendingStatusUpdates {
  public:
    // Reports queued ask negotiator for a cycle.
    explicit PendingStatusUpdates(NegotiatorContext &negotiator);
    PendingStatusUpdates(const PendingStatusUpdates &) = delete;
    PendingStatusUpdates &operator=(const PendingStatusUpdates &) = delete;

    // Queues one report (step, code) from any thread; the entry owns the
    // step reference the caller took. The fast-path pair of vectors is used
    // for steps of a fast-path class.
    void queue(cmStep *step, AllCommands code);
    // The number of updates pending.
    int count();
    // Moves every pending update into steps and codes (fast-path updates
    // first, each group in arrival order) and empties the pending vectors;
    // returns the number moved.
    int take(SimpleVector<cmStep *> &steps, SimpleVector<AllCommands> &codes);
    // Applies every pending update in that order; returns their number. The
    // caller holds serverpath and update_queues_lock.
    int processAll();
    // Applies one update and releases its step reference.
    static void processOne(cmStep *step, AllCommands code);

  private:
    // The update itself; the caller keeps the step's reference.
    static void apply(cmStep *step, AllCommands code);

    NegotiatorContext &_negotiator;
    SimpleVector<cmStep *> _steps{0, 5};
    SimpleVector<AllCommands> _codes{0, 5};
    SimpleVector<cmStep *> _fastpath_steps{0, 5};
    SimpleVector<AllCommands> _fastpath_codes{0, 5};
    Semaphore _lock;  // "pending_status_update_lock"
};

#endif
