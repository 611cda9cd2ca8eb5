// The clean-up of the parallel machine's partitions, every 10 minutes while
// the Zorbane machine is enabled. The clean-up is not built.
#ifndef CM_CLEANZBPARTITIONS_H
#define CM_CLEANZBPARTITIONS_H

#include "coremz/runtime/IntervalTimer.h"
#include "coremz/runtime/NotBuilt.h"

class CleanZbPartitions : public IntervalTimer {
  public:
    CleanZbPartitions() {}
    ~CleanZbPartitions() override {
        update_interval(0);
        wait_till_inactive();
    }
    void IntervalAction() override {
        MZ_NOT_BUILT("the clean-up of the parallel machine's partitions");
    }
};

#endif
