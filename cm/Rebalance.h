// The periodic recomputation of the SYSPRIO of queued steps. The interval is
// set by the negotiator's configuration; the recomputation itself comes with
// the step scan (least body until then).
#ifndef CM_REBALANCE_H
#define CM_REBALANCE_H

#include "coremz/runtime/IntervalTimer.h"

class Rebalance : public IntervalTimer {
  public:
    Rebalance() {}
    ~Rebalance() override {
        update_interval(0);
        wait_till_inactive();
    }
    void IntervalAction() override {}
};

#endif
