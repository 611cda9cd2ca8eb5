// The state a scale-across step waits on: on the main cluster for the
// answers of its local clusters, on a local cluster for the main's orders.
//
// ScaleAcrossClusterStates is a table of per-cluster states (NOT_SENT,
// SENT, RECEIVED, TIMEOUT) with an event to wait on and a timer that ends
// the wait. The usual cycle: set SENT for each cluster a message goes to
// (state), arm the timer, wait until isPending is false or the timer has
// fired, then timeout() for whatever is still SENT. Entries are guarded by
// the table's lock (the step's _scale_across_lock, or the negotiator's for
// the dispatch-cycle table): state and the posts run under it, taken by the
// caller; timeout and isPending take it; wait must be called without it.
//
// ScaleAcrossStepData is the scale-across data of one negotiator step.
#ifndef CM_SCALEACROSSSTEPDATA_H
#define CM_SCALEACROSSSTEPDATA_H

#include <cstdint>
#include <ctime>
#include <deque>
#include <vector>

#include "coremz/runtime/Event.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/Timer.h"
#include "coremz/runtime/string.h"

class Accumulator;
class MetaData;
class MzMCluster;
class cmStep;

namespace ScaleAcross {
enum ArrivalState { NOT_SENT = 0, SENT = 1, RECEIVED = 2, TIMEOUT = 3 };
// The state's name in logs; "NOT_FOUND" for any other value.
const char *state_name(int s);
}  // namespace ScaleAcross

// One cluster's entry: a reference on the cluster and its state.
class StepCluster {
  public:
    StepCluster(MzMCluster *c, ScaleAcross::ArrivalState s);
    virtual ~StepCluster();
    StepCluster(const StepCluster &) = delete;
    StepCluster &operator=(const StepCluster &) = delete;

    MzMCluster *cluster;
    ScaleAcross::ArrivalState state;
};

class ScaleAcrossClusterStates {
  public:
    ScaleAcrossClusterStates(Semaphore *lock, Event *event, Timer *timer, const string &name);
    ~ScaleAcrossClusterStates();
    ScaleAcrossClusterStates(const ScaleAcrossClusterStates &) = delete;
    ScaleAcrossClusterStates &operator=(const ScaleAcrossClusterStates &) = delete;

    // Sets the cluster's state, making an entry when there is none.
    void state(MzMCluster *cluster, ScaleAcross::ArrivalState s);
    // The entries in list order, for the cluster state changes that write
    // them directly (write), under the lock.
    const std::vector<StepCluster *> &entries() const { return _clusters; }
    // Writes s into the entry, logging the change whatever it was.
    void write(StepCluster *e, ScaleAcross::ArrivalState s);
    // Removes every entry (under the lock).
    void clear();
    // The cluster's state; -1 without an entry.
    int stateOf(MzMCluster *cluster) const;
    // An answer, a retry or a failure of the cluster, then the event is
    // posted; a null cluster only posts the event. A SENT entry becomes
    // RECEIVED / NOT_SENT / TIMEOUT; a TIMEOUT entry becomes RECEIVED on an
    // answer and NOT_SENT on a retry (sent again), and stays TIMEOUT on a
    // failure; any other entry is left as it is (logged).
    void post(MzMCluster *cluster);
    void postRetry(MzMCluster *cluster);
    void postFailure(MzMCluster *cluster);
    // Blocks until the event is posted, then resets it. Neither the
    // table's lock nor the process-wide control may be held (the posting
    // listener threads need both); wait gives up the control itself when
    // the calling thread holds it.
    void wait();
    // Every SENT entry becomes TIMEOUT and its cluster is marked down
    // (the cluster-down thread). The event is not posted.
    void timeout();
    // Whether an entry is SENT.
    bool isPending();
    // The names of the listed clusters, in order.
    void clusterNames(std::vector<string> &out) const;
    const string &name() const { return _name; }
    void setName(const string &n) { _name = n; }
    Timer *timer() const { return _timer; }

  private:
    StepCluster *entry(MzMCluster *cluster) const;
    void log_change(MzMCluster *cluster, int from, int to) const;
    // One of the three posts: SENT goes to on_sent, TIMEOUT to on_timeout
    // (-1: stays).
    void post_as(MzMCluster *cluster, const char *op, ScaleAcross::ArrivalState on_sent,
                 int on_timeout);
    void post_event();

    Semaphore *_lock;  // not owned
    Event *_event;     // not owned
    Timer *_timer;     // not owned
    std::vector<StepCluster *> _clusters;
    string _name;
};

// A placement a local cluster made for the step at a proposed start time.
struct ScaleAcrossLocalAccumulator {
    time_t start_time = 0;
    Accumulator *accumulator = nullptr;  // owned
};

// Arms the timer of a scale-across wait (the wait's name in the log) to
// post event after ms. When the system gives no timer thread the arming is
// refused: that is logged and the wait goes on without its timer, which
// every wait reads as run out (the targets still pending time out at once);
// the next arming tries again. A timer an earlier round armed keeps its
// time. Whether the timer runs.
bool arm_scale_across_timer(Timer &timer, Event &event, int ms, const string &name,
                            uint64_t log_flags);

class ScaleAcrossStepData {
  public:
    explicit ScaleAcrossStepData(cmStep *s);
    // Releases the pending messages, deletes the local placements, cancels
    // the timer; the event is destroyed last, waking a waiter with -1.
    virtual ~ScaleAcrossStepData();
    ScaleAcrossStepData(const ScaleAcrossStepData &) = delete;
    ScaleAcrossStepData &operator=(const ScaleAcrossStepData &) = delete;

    // Appends a received message (its reference moves to the queue). The
    // caller holds the step's _scale_across_lock for writing.
    void pushMetaData(MetaData *m);
    // The oldest received message with its reference (the caller releases
    // it), or null; takes the table's lock for writing.
    MetaData *popMetaData(ScaleAcrossClusterStates &states);

    cmStep *_step;  // not owned
    // Declared before the tables, which point to them, and so destroyed
    // after them.
    Event _event;
    Timer _timer;
    std::deque<MetaData *> _pending_meta_data;
    bool _independent = false;
    ScaleAcrossClusterStates _arrival_states;
    ScaleAcrossClusterStates _order_states;
    std::vector<string> _run_clusters;
    time_t _prior_top_dog_start = 0;
    time_t _prior_T_NOW = 0;
    time_t _requested_dispatch_time = 0;
    std::vector<ScaleAcrossLocalAccumulator> _local_accumulators;
    int _total_nodes = 0;
    int _total_tasks = 0;
};

#endif
