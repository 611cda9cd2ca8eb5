// The base of the step control orders that demand the answer 1 from the
// step's schedd (JobFlags, JobPrio, JobTerminate): the end of the record,
// the answer, and the retry rule of ScheddOrderRetry (a refusal is dropped,
// a failed send repeated while the schedd is marked up).
#ifndef CM_SCHEDDSTEPORDER_H
#define CM_SCHEDDSTEPORDER_H

#include "cm/outbound/OutboundStepTransAction.h"

// Shared by the orders that demand the answer 1.
class ScheddStepOrder : public OutboundStepTransAction {
  public:
    ScheddStepOrder(int code, cmStep *step)
        : OutboundStepTransAction(code, MZ_SOCKET_STREAM, step) {}
    int reInit(int retryCount) override;
    int ack() const { return _ack; }
    bool refused() const { return _refused; }

  protected:
    // Ends the record, reads the answer and records a refusal. label names
    // the order in the two failure lines. 1 when the answer was 1.
    int finish(const char *label, const char *host);
    virtual const char *label() const = 0;
    int _ack = -1;
    bool _refused = false;
};

#endif
