// The schedd's interval timers. Each runs its action on its own thread and
// reaches the schedd through QdDaemon::theQdDaemon; both are stopped
// (interval 0) until QdDaemon::init_wakeup_timers gives them an interval.
#ifndef SCHEDD_SCHEDDTIMERS_H
#define SCHEDD_SCHEDDTIMERS_H

#include "coremz/runtime/IntervalTimer.h"

// Every SCHEDD_INTERVAL: the schedd's report of itself to the central
// manager (QdDaemon::centralManagerTick).
class ContextTimer : public IntervalTimer {
  public:
    ContextTimer() {}
    ~ContextTimer() override;
    void IntervalAction() override;
};

// Every CKPT_CLEANUP_INTERVAL: the checkpoint clean-up
// (QdDaemon::ckptCleanup).
class CkptCleanupTimer : public IntervalTimer {
  public:
    CkptCleanupTimer() {}
    ~CkptCleanupTimer() override;
    void IntervalAction() override;
};

#endif
