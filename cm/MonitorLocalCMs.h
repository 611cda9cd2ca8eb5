// The main scale-across cluster's polling of the local clusters' central
// managers (least body until the multicluster handling exists).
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
    void IntervalAction() override {}
};

#endif
