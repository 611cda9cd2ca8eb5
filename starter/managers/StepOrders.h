// The orders that end, suspend or resume the step (the startd's orders and
// the starter's signals) and the limits the startd reports as exceeded.
//
// An order that ends the step marks it terminated in the status manager
// once and has the job manager end its processes (JobMgr::terminateStep);
// an order that comes when the step is already terminated is logged and
// ignored. A flush checkpoints a step that may be checkpointed before it
// ends; one that comes during a checkpoint vacates the step after it.
#ifndef STARTER_STEPORDERS_H
#define STARTER_STEPORDERS_H

#include "coremz/runtime/string.h"

class JobMgr;
class MzLimit;
struct StepPause;

class StepOrders {
  public:
    explicit StepOrders(JobMgr &mgr) : _mgr(mgr) {}
    virtual ~StepOrders() = default;
    StepOrders(const StepOrders &) = delete;
    StepOrders &operator=(const StepOrders &) = delete;

    void kill();
    virtual void remove();
    void vacate();
    void reject(const string &reason);
    void complete();
    void flush();
    void suspend();
    void resume();

    // Limit notices of the startd (the kinds of MzStepLimitKind).
    void softLimitExceeded(int kind);
    void hardLimitExceeded(int kind);

    // Signals every live process of the step (its process group), or only
    // those that are not tasks.
    void signalStep(int sig);
    void signalMaster(int sig);

  private:
    // Whether the step is terminated already; logs that the order of name
    // is ignored when it is.
    bool ignored(const char *order);
    // The same for an exceeded limit l; which is "soft" or "hard".
    bool limitIgnored(const char *which, const MzLimit *l);
    // A suspend or a resume of the step (what differs is in p).
    void pause(const StepPause &p);
    // Marks the step terminated in state with text and ends its processes
    // with sig.
    void terminate(const string &text, int state, int sig);

    JobMgr &_mgr;
};

#endif
