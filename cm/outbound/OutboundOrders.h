// The records' orders (cm/state/NegotiatorOrders.h) made as the outbound
// side has them; the daemon object owns one and makes it current.
#ifndef CM_OUTBOUNDORDERS_H
#define CM_OUTBOUNDORDERS_H

#include "cm/state/NegotiatorOrders.h"

class OutboundOrders : public NegotiatorOrders {
  public:
    OutboundTransAction *stepLimit(int kind, const string &stepId) override;
    OutboundTransAction *sendAllJobs(int code) override;
    OutboundTransAction *enableNegotiatorQueue(int code) override;
    OutboundTransAction *sendAllReservations() override;
    OutboundTransAction *verifyJobs() override;
    OutboundTransAction *preemptJob(const string &stepId, const string &reason) override;
    void queueJobTerminate(cmMachine *schedd, cmStep *step, const string &requester,
                           int mode) override;
};

#endif
