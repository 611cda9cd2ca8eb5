// The negotiator's timed step queues: each holds objects that are acted on
// when their time stamp comes, on the queue's own timer thread.
//
//   InactiveQueue       jobs without active steps; their steps become
//                       Terminated after CM_COMPLETED_KEEP_SECONDS
//   RejectQueue         rejections of steps by machines, forgotten after
//                       CM_REJECT_DEFER_SECONDS
//   DeferredQueue       deferred steps, released at their start date
//   AssignedQueue       steps holding machines while they collect more,
//                       released after CM_PARALLEL_HOLD_SECONDS
//   WallClockSoftQueue  running steps, at their soft wall-clock end
//   WallClockHardQueue  running steps, at their hard wall-clock end
//
// The actions (process) take "Update Queues" and then the step's lock (the
// assigned queue's, which then locks the step's machines, takes the
// process-wide control first); a due entry that is no longer queued is
// passed over, except in the reject queue, where that is a broken
// invariant.
#ifndef CM_TIMEDQUEUES_H
#define CM_TIMEDQUEUES_H

#include <sys/time.h>

#include "cm/state/cmContext.h"
#include "coremz/runtime/TimeDelayQueue.h"

class Context;
class cmStep;
class cmJob;
class cmMachine;

// Orders of the timed queues: the time stamp, then the step order (and
// for the reject queue the machine name, for the wall-clock queues the
// step id).
int step_rejected_date_compare(void *a, void *b);
int step_wallclock_hard_date_compare(void *a, void *b);
int step_wallclock_soft_date_compare(void *a, void *b);
int step_assigned_date_compare(void *a, void *b);

// What the queues share: the timer stops before the queue goes, and a due
// context is held (a reference) while its action runs, so that a context
// another thread dequeues meanwhile stays alive until the action is done.
class NegotiatorTimedQueue : public TimeDelayQueue {
  public:
    explicit NegotiatorTimedQueue(Compare cmp, Ranker rank = nullptr);
    ~NegotiatorTimedQueue() override;
    void IntervalAction() override;
};

// A machine's rejection of a step. Holds a reference on the step.
class RejectedStepMach : public cmContext {
  public:
    RejectedStepMach(cmStep *step, cmMachine *machine);
    ~RejectedStepMach() override;
    RejectedStepMach(const RejectedStepMach &) = delete;
    RejectedStepMach &operator=(const RejectedStepMach &) = delete;

    cmStep *step;
    cmMachine *machine;  // not referenced
    struct timeval time_stamp = {0, 0};
};

class InactiveQueue : public NegotiatorTimedQueue {
  public:
    InactiveQueue();
    ~InactiveQueue() override;
    long get_timestamp(Context *c) override;
    void set_timestamp(Context *c) override;
    int process(Context *c) override;
    // Processes every due job under "Update Queues", then sleeps until the
    // next one (at most a day).
    void IntervalAction() override;
    // The timer interval that follows now for the first queued job: its
    // time stamp minus now in milliseconds, one day when it is later than
    // that or the queue is empty.
    static int next_interval_ms(long first_stamp, bool any, long now);

    using TimeDelayQueue::dequeue;
    using TimeDelayQueue::enqueue;
    int enqueue(cmJob *job, const void *);
};

class RejectQueue : public NegotiatorTimedQueue {
  public:
    RejectQueue();
    ~RejectQueue() override;
    long get_timestamp(Context *c) override;
    void set_timestamp(Context *c) override;
    int process(Context *c) override;
};

class DeferredQueue : public NegotiatorTimedQueue {
  public:
    DeferredQueue();
    ~DeferredQueue() override;
    // The step's start date (_deferred_until), which its queueing sets.
    long get_timestamp(Context *c) override;
    void set_timestamp(Context *) override {}
    int process(Context *c) override;

    using TimeDelayQueue::dequeue;
    using TimeDelayQueue::enqueue;
    using TimeDelayQueue::scan;
    int enqueue(cmStep *step, const void *);
    // Calls visitor(step, a, b) for every queued step, in order.
    void scan(void (*visitor)(cmStep *, void *, void *), void *a, void *b);
};

class AssignedQueue : public NegotiatorTimedQueue {
  public:
    AssignedQueue();
    ~AssignedQueue() override;
    long get_timestamp(Context *c) override;
    void set_timestamp(Context *c) override;
    int process(Context *c) override;
};

class WallClockSoftQueue : public NegotiatorTimedQueue {
  public:
    WallClockSoftQueue();
    ~WallClockSoftQueue() override;
    long get_timestamp(Context *c) override;
    void set_timestamp(Context *) override {}
    int process(Context *c) override;
};

class WallClockHardQueue : public NegotiatorTimedQueue {
  public:
    WallClockHardQueue();
    ~WallClockHardQueue() override;
    long get_timestamp(Context *c) override;
    void set_timestamp(Context *) override {}
    int process(Context *c) override;
};

#endif
