// The orders the negotiator's records send to schedds and startds: the
// wall-clock limit notice, the resend of a schedd's jobs and reservations
// and the permission to send job updates again, the request to verify a
// startd's steps, the preempt order and the end of a step. The records
// only decide when an order goes and to whom; the orders themselves (their
// wire forms, retries and groups) are the outbound side's
// (cm/outbound/OutboundOrders.h), which implements this and is made current
// by the daemon object while it lives.
#ifndef CM_NEGOTIATORORDERS_H
#define CM_NEGOTIATORORDERS_H

#include "cm/state/CmCurrent.h"
#include "coremz/runtime/string.h"

class cmMachine;
class cmStep;
class OutboundTransAction;

// current(): the daemon's, while it lives; else null.
class NegotiatorOrders : public CmCurrent<NegotiatorOrders> {
  public:
    virtual ~NegotiatorOrders() = default;

    // Each returns a new order for the caller to queue.
    // The limit notice of a kind (MZ_LIMIT_*) for the step, to its startd.
    virtual OutboundTransAction *stepLimit(int kind, const string &stepId) = 0;
    // The resend of a schedd's jobs (SendAllJobs or its remote form, by
    // code).
    virtual OutboundTransAction *sendAllJobs(int code) = 0;
    // The permission to send job updates again (by code, as sendAllJobs).
    virtual OutboundTransAction *enableNegotiatorQueue(int code) = 0;
    // The resend of a schedd's reservations.
    virtual OutboundTransAction *sendAllReservations() = 0;
    // The request to a startd to verify the steps it runs.
    virtual OutboundTransAction *verifyJobs() = 0;
    // The preempt order for a step, with its preemption text.
    virtual OutboundTransAction *preemptJob(const string &stepId, const string &reason) = 0;

    // Queues the end of the step (mode 0 removes it, 1 to 3 vacate it) on
    // the request of requester ("" for the negotiator's own) to its schedd.
    virtual void queueJobTerminate(cmMachine *schedd, cmStep *step, const string &requester,
                                   int mode) = 0;
};

#endif
