// The negotiator's timed step queues: an entry falls due its queue's
// interval after it was queued and is then taken off. When an assigned or
// rejected step falls due and the negotiator runs in timed mode, a cycle is
// requested.
//
// A due entry only leaves its queue: the actions on due entries (releasing
// assigned processors, forgetting rejections, wall-clock limits) are not
// built.
#ifndef CM_TIMEDQUEUES_H
#define CM_TIMEDQUEUES_H

#include <map>
#include <mutex>

#include "coremz/runtime/TimeDelayQueue.h"

class Context;

// Orders of the timed queues: by the entries' addresses.
int step_rejected_date_compare(void *a, void *b);
int step_wallclock_hard_date_compare(void *a, void *b);
int step_wallclock_soft_date_compare(void *a, void *b);
int step_assigned_date_compare(void *a, void *b);

// What the queues share: the due time of each entry.
class NegotiatorTimedQueue : public TimeDelayQueue {
  public:
    NegotiatorTimedQueue(Compare cmp, const char *cycle_text);
    ~NegotiatorTimedQueue() override;

    long get_timestamp(Context *c) override;
    // Now plus the queue's interval.
    void set_timestamp(Context *c) override;
    // Takes the entry off; in timed mode (and when the queue asks for
    // cycles) logs its text under D_NEGOTIATE and requests a cycle.
    int process(Context *c) override;

  protected:
    void set_due(Context *c, long when);

  private:
    const char *_cycle_text;  // null: no cycle request
    std::mutex _m;
    std::map<Context *, long> _due;
};

class RejectQueue : public NegotiatorTimedQueue {
  public:
    RejectQueue()
        : NegotiatorTimedQueue(step_rejected_date_compare,
                               "RejectQueue::process requests NEGOTIATOR CYCLE\n") {}
};

class WallClockHardQueue : public NegotiatorTimedQueue {
  public:
    WallClockHardQueue() : NegotiatorTimedQueue(step_wallclock_hard_date_compare, nullptr) {}
};

class WallClockSoftQueue : public NegotiatorTimedQueue {
  public:
    WallClockSoftQueue() : NegotiatorTimedQueue(step_wallclock_soft_date_compare, nullptr) {}
};

class AssignedQueue : public NegotiatorTimedQueue {
  public:
    AssignedQueue()
        : NegotiatorTimedQueue(step_assigned_date_compare,
                               "AssignedQueue::process requests NEGOTIATOR CYCLE\n") {}
};

#endif
