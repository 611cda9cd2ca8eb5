// The clean-up of the Zorbane machine's unused partitions, every 10 minutes
// while Zorbane is enabled. The clean-up itself is not built.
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
        MZ_NOT_BUILT("Zorbane partitions: the clean-up of unused partitions");
    }
};

#endif
