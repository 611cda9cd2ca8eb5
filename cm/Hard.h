// The backfill scheduler (SCHEDULER_TYPE BACKFILL). Its cycle, which would
// order the queued steps, start what fits, reserve start times for the steps
// it holds back and backfill the rest, is not built: a cycle places nothing.
#ifndef CM_HARD_H
#define CM_HARD_H

#include "cm/Scheduler.h"
#include "coremz/runtime/NotBuilt.h"

class cmMachine;

class Hard : public Scheduler {
  public:
    Hard() : Scheduler(BACKFILL) {}

    // The START_CLASS rules of the step's class and of "allclasses" on
    // the machine; count_own counts the step's own requirement.
    int checkStartClass(cmStep *step, cmMachine *m, int count_own) override;
    int checkStartClass(cmStep *step, int count_own) override;
    // Regroups a machine after its startd update (no lock held by the
    // caller); may run for several machines at once (cm/cmMachineGroup.cpp).
    static void groupMachine(cmMachine *m);

    // The backfill cycle. Not built: it places nothing.
    void do_dispatching() override { MZ_NOT_BUILT("the backfill scheduler's dispatching"); }
};

#endif
