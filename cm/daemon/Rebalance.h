// The periodic recomputation of the SYSPRIO of waiting steps, at the
// interval the negotiator's configuration sets (CM_SYSPRIO_RECALC_SECONDS;
// 0 stops it). The step queues are ordered by SYSPRIO, so a waiting step
// whose value changed is taken out of its queues and put back with the new
// value. The timer runs without the process-wide control; the requeueing
// runs under "Update Queues", so it never overlaps a scheduling cycle.
#ifndef CM_REBALANCE_H
#define CM_REBALANCE_H

#include "cm/state/ScanSteps.h"
#include "coremz/runtime/IntervalTimer.h"

class Rebalance : public ScanSteps, public IntervalTimer {
  public:
    Rebalance() {}
    ~Rebalance() override {
        update_interval(0);
        wait_till_inactive();
    }

    // Refuses the steps that are not waiting; while the rebalancing scan
    // runs, accepts only those whose SYSPRIO changed.
    int check_step(cmStep *step) override;
    // Requeues the step with its new SYSPRIO (nothing when unchanged).
    void process_step(cmStep *step) override;
    int lock_needed() override { return 0; }
    void IntervalAction() override;

    int rebalancing = 0;
};

#endif
