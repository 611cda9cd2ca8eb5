#ifndef CM_DISTRIBUTEFAILINBOUNDTRANSACTION_H
#define CM_DISTRIBUTEFAILINBOUNDTRANSACTION_H

#include "cm/inbound/PeerRequests.h"

// The schedd's report that the copy of a scale-across job could not be
// submitted to one cluster (DistributeFailCmd, 183). Read after the command
// code: string step id, XDR int reason (1 asks for a retry of the cluster,
// anything else is a failure), string cluster name; answered with one XDR
// int 1 once the three were read. The cluster is then marked for a retry or
// failed in the step's cluster states; a report about a cluster or step the
// negotiator does not know, or received by a cluster outside scale-across
// scheduling, is only logged. Only a daemon of the cluster may send it.
class DistributeFailInboundTransaction : public CmDaemonReport {
  public:
    DistributeFailInboundTransaction(MzStream &stream, Machine *peer)
        : CmDaemonReport(stream, peer) {}
    void do_command() override;
};

#endif
