// The clean-up of the Zorbane machine's unused partitions, every 10 minutes
// from the moment the negotiator sets Zorbane up: while Zorbane is enabled
// and active, the partition manager's collector removes the negotiator's
// partitions that nothing holds any more.
#ifndef CM_CLEANZBPARTITIONS_H
#define CM_CLEANZBPARTITIONS_H

#include <atomic>

#include "cm/zorbane/cmZbPartitionManager.h"
#include "coremz/model/ZbManager.h"
#include "coremz/runtime/IntervalTimer.h"
#include "coremz/runtime/debug.h"

class CleanZbPartitions : public IntervalTimer {
  public:
    CleanZbPartitions() {}
    ~CleanZbPartitions() override {
        update_interval(0);
        wait_till_inactive();
    }
    // The manager whose collector runs (not owned; null: none).
    void setManager(cmZbPartitionManager *m) { manager.store(m); }
    int lock_needed() override { return 0; }
    void IntervalAction() override {
        dprintfx(D_PERF, "CleanZbPartitions::IntervalAction: Entered\n");
        cmZbPartitionManager *m = manager.load();
        if (ZbManager::zbSupported() && ZbManager::zbActive() && m != nullptr)
            m->garbageCollector();
        dprintfx(D_PERF, "CleanZbPartitions::IntervalAction: Exiting\n");
    }

  private:
    std::atomic<cmZbPartitionManager *> manager{nullptr};
};

#endif
