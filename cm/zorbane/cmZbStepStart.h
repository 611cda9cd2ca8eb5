// The partition of a starting Zorbane step made ready on the bridge: the
// partitions it interferes with removed, a new partition defined and booted
// (or an existing one of the negotiator's given to the step's owner), every
// base partition up; then the partition recorded on the step and charged.
#ifndef CM_CMZBSTEPSTART_H
#define CM_CMZBSTEPSTART_H

#include <functional>

class cmStep;
class cmZbMachine;
class cmZbPartitionManager;

class cmZbStepStart {
  public:
    cmZbStepStart(cmZbMachine *machine, cmZbPartitionManager *partitions)
        : machine(machine), partitions(partitions) {}

    // Runs f with the step's lock held for writing (the caller holds it
    // promotable).
    std::function<void(const std::function<void()> &)> promoted = [](auto &f) { f(); };

    // True when the step's partition is ready; false when the step must go
    // back to idle (its messages say why; the planned assignment is the
    // caller's to withdraw). Takes and releases the manager's lock.
    bool prepare(cmStep *step);
    // The ready partition recorded on the step, and a reused partition's
    // charge moved from the reusable count to the step.
    void record(cmStep *step);

    // Whether every partition the step interferes with is free (or gone).
    bool interferingPartitionsAreFree(cmStep *step);
    // Each booted partition the step interferes with, at weight 1 and
    // freed; the step's messages list them all.
    void releaseInterfering(cmStep *step);

  private:
    cmZbMachine *machine;
    cmZbPartitionManager *partitions;
};

#endif
