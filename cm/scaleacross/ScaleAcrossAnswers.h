// Waiting for the local clusters' answers to a scale-across step's orders
// on the main cluster.
#ifndef CM_SCALEACROSS_SCALEACROSSANSWERS_H
#define CM_SCALEACROSS_SCALEACROSSANSWERS_H

#include <functional>

class MetaData;
class ScaleAcrossStepData;
class cmStep;

namespace scale_across {

// What a wait of a step's scheduling gives up and takes back: the caller's
// shared hold on the step's lock, and the scheduler's locks taken with it,
// given up before the wait and taken back after it, once the wait has the
// process-wide control again. A thread that holds the control and waits
// for the step's lock (the step's start order on its way to its schedd, a
// report about the step) would otherwise keep the woken scheduling from
// the control for good.
class StepWaitLocks {
  public:
    virtual ~StepWaitLocks() = default;
    virtual void releaseForWait(cmStep *step) = 0;
    virtual void retakeAfterWait(cmStep *step) = 0;
};

// Takes the step's answers oldest first, handing each to take (which must
// not keep it without a reference of its own), until no order is
// outstanding or the step's timer has run out; then the clusters still
// outstanding are timed out. Only the timer's expiry times them out: a
// timer that was cancelled (or never armed) ends the wait alone, and their
// late answers stay queued on the step. Holds no lock while waiting: the
// step's locks go through locks.
void collect_answers(cmStep *step, ScaleAcrossStepData &data, StepWaitLocks &locks,
                     const std::function<void(MetaData *)> &take);

}  // namespace scale_across

#endif
