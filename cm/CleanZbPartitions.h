// The clean-up of the parallel machine's partitions, every 10 minutes while
// the Zorbane machine is enabled (least body until the partition scheduling
// exists).
#ifndef CM_CLEANZBPARTITIONS_H
#define CM_CLEANZBPARTITIONS_H

#include "coremz/runtime/IntervalTimer.h"

class CleanZbPartitions : public IntervalTimer {
  public:
    CleanZbPartitions() {}
    ~CleanZbPartitions() override {
        update_interval(0);
        wait_till_inactive();
    }
    void IntervalAction() override {}
};

#endif
