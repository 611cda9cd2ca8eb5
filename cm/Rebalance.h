// The periodic recomputation of the SYSPRIO of queued steps, at the interval
// the negotiator's configuration sets. The recomputation is not built.
#ifndef CM_REBALANCE_H
#define CM_REBALANCE_H

#include "coremz/runtime/IntervalTimer.h"
#include "coremz/runtime/NotBuilt.h"

class Rebalance : public IntervalTimer {
  public:
    Rebalance() {}
    ~Rebalance() override {
        update_interval(0);
        wait_till_inactive();
    }
    void IntervalAction() override { MZ_NOT_BUILT("the SYSPRIO recomputation of queued steps"); }
};

#endif
