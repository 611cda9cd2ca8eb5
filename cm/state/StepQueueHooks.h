// What the step queues (NegotiatorContext's enqueue and dequeue) leave to
// the folders above them: the reservation a step names (the binding,
// cm/reservations/ReservationBinding.h) and the data-staging steps and
// dependencies (cm/backfill/DstgSchedHelper.h). The daemon object makes
// the implementation current while it lives; the queues exist only with
// it.
#ifndef CM_STEPQUEUEHOOKS_H
#define CM_STEPQUEUEHOOKS_H

#include "cm/state/CmCurrent.h"

class NegotiatorContext;
class cmStep;

// current(): the daemon's, while it lives; else null.
class StepQueueHooks : public CmCurrent<StepQueueHooks> {
  public:
    virtual ~StepQueueHooks() = default;

    // A step entering its queues is bound to the reservation it names, or
    // parked; one leaving them is taken out of reservation handling.
    virtual void enterReservation(NegotiatorContext *n, cmStep *step) = 0;
    virtual void leaveReservation(NegotiatorContext *n, cmStep *step) = 0;
    // An inbound or outbound data-staging step.
    virtual bool stagingStep(const cmStep *step) = 0;
    // 1 for a step that may be queued as usual; 0 when it was put into its
    // records' not-queued queues to wait for the staging steps it names.
    virtual int evaluateStagingDependency(cmStep *step) = 0;
};

#endif
