// The main scale-across cluster's polling of the local clusters' central
// managers: every LOCAL_CM_POLLING_INTERVAL seconds (0: stopped) the
// negotiator polls each peer that is neither the main cluster nor up
// (PeerClusters::pollLocalCMs). Runs on the timer thread, without the process-wide
// control.
#ifndef CM_MONITORLOCALCMS_H
#define CM_MONITORLOCALCMS_H

#include "coremz/runtime/IntervalTimer.h"

class MonitorLocalCMs : public IntervalTimer {
  public:
    MonitorLocalCMs() {}
    ~MonitorLocalCMs() override {
        update_interval(0);
        wait_till_inactive();
    }
    int lock_needed() override { return 0; }
    void IntervalAction() override;
};

#endif
