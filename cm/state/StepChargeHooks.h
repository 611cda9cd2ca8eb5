// What the step counts ask of the backfill scheduler's resource tracker
// (cm/backfill/PreemptResourcesTracker.h) when a step that started is
// counted: the amounts the step's end gives back, set on its machines'
// resources, and under the backfill scheduler the real amounts it takes.
// The daemon object makes the implementation current while it lives.
#ifndef CM_STEPCHARGEHOOKS_H
#define CM_STEPCHARGEHOOKS_H

#include "cm/state/CmCurrent.h"

class cmStep;

// current(): the daemon's, while it lives; else null.
class StepChargeHooks : public CmCurrent<StepChargeHooks> {
  public:
    virtual ~StepChargeHooks() = default;

    // Under the locks of the step's machines (taken and released here): the
    // step's requirements for its end set on their resources and, when real,
    // taken from their real amounts.
    virtual void chargeStartedStep(cmStep *step, bool real) = 0;
};

#endif
