// What the negotiator's records tell the running scheduler and read of it:
// its kind, a machine that changed, a step for the wall-clock queues, the
// cluster whose settings it uses and the machines with free starters. The
// scheduler frame (cm/scheduler/Scheduler.h) implements it; the records
// find it through NegotiatorContext::runningScheduler(), so nothing below
// the scheduler includes it.
#ifndef CM_SCHEDULERHOOKS_H
#define CM_SCHEDULERHOOKS_H

#include <atomic>

#include "util/ResourceAmount.h"

class cmMachine;
class cmStep;
class MzCluster;

class SchedulerHooks {
  public:
    enum Kind { HOLD_AND_DEFER = 0, BACKFILL = 1, API = 2 };

    SchedulerHooks() = default;
    virtual ~SchedulerHooks() = default;
    SchedulerHooks(const SchedulerHooks &) = delete;
    SchedulerHooks &operator=(const SchedulerHooks &) = delete;

    // A machine changed in a way that affects which steps it can run.
    virtual void inform_changes(cmMachine *m) = 0;
    // Puts the step on, or takes it off, the wall-clock queues.
    virtual void manage_wallclockqueue(cmStep *s) = 0;

    // The local cluster whose settings and consumables the scheduling and
    // the resource tracker use: the configuration's, set at each reading
    // (Scheduler::take_configured_cluster); a test may set one of its own
    // (not owned). Read by the listener threads as well, so it is changed
    // atomically.
    std::atomic<MzCluster *> resource_cluster{nullptr};
    ResourceAmount<int> idle_machines{AMOUNT_AVAILABLE};
};

#endif
