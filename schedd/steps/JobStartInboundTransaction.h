// The negotiator's start order for a step (JobStart, 3; ScaleAcrossDispatch,
// 110 for a step spread over clusters): the step id, for 110 the names of
// the clusters taking part, then the step as the negotiator routes it
// (route flag 0x32000003 or 0x3200006e), carrying its machines with a
// status each. The schedd answers with one int: 1 taken, -1 refused.
// Only the central manager may send it.
#ifndef SCHEDD_JOBSTARTINBOUNDTRANSACTION_H
#define SCHEDD_JOBSTARTINBOUNDTRANSACTION_H

#include "schedd/peers/ScheddInbound.h"

class JobStartInboundTransaction : public InboundCmTransAction {
  public:
    JobStartInboundTransaction(MzStream &stream, Machine *peer)
        : InboundCmTransAction(stream, peer) {}
    ~JobStartInboundTransaction() override;
    void do_command() override;
};

#endif
