// The negotiator's machine monitor: each interval it takes down machines
// whose startd stopped reporting, tells the schedds which running steps may
// have lost a machine and asks startds to verify their steps
// (cm::monitor_machines).
#ifndef CM_MONITORMACHINES_H
#define CM_MONITORMACHINES_H

#include "coremz/runtime/IntervalTimer.h"

class MonitorMachines : public IntervalTimer {
  public:
    MonitorMachines() {}
    ~MonitorMachines() override;
    int lock_needed() override { return 0; }
    // cm::monitor_machines with the interval in whole seconds.
    void IntervalAction() override;
};

#endif
