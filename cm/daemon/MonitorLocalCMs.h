// The main scale-across cluster's polling of the local clusters' central
// managers. The polling is not built.
#ifndef CM_MONITORLOCALCMS_H
#define CM_MONITORLOCALCMS_H

#include "coremz/runtime/IntervalTimer.h"
#include "coremz/runtime/NotBuilt.h"

class MonitorLocalCMs : public IntervalTimer {
  public:
    MonitorLocalCMs() {}
    ~MonitorLocalCMs() override {
        update_interval(0);
        wait_till_inactive();
    }
    void IntervalAction() override {
        MZ_NOT_BUILT("the polling of the local clusters' central managers");
    }
};

#endif
