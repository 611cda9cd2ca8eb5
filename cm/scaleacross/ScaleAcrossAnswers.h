// Waiting for the local clusters' answers to a scale-across step's orders
// on the main cluster.
#ifndef CM_SCALEACROSS_SCALEACROSSANSWERS_H
#define CM_SCALEACROSS_SCALEACROSSANSWERS_H

#include <functional>

class MetaData;
class ScaleAcrossStepData;
class cmStep;

namespace scale_across {

// Takes the step's answers oldest first, handing each to take (which must
// not keep it without a reference of its own), until no order is
// outstanding or the step's timer has run out; then the clusters still
// outstanding are timed out. Only the timer's expiry times them out: a
// timer that was cancelled (or never armed) ends the wait alone, and their
// late answers stay queued on the step. Holds no lock while waiting.
void collect_answers(cmStep *step, ScaleAcrossStepData &data,
                     const std::function<void(MetaData *)> &take);

}  // namespace scale_across

#endif
