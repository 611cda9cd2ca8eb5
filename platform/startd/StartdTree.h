// The startd's end of the fan-out tree: HierarchicalMessage (103) from a
// schedd, in the form of coremz/net/HierarchicalCommunique.h.
//
// Taken from the senders of the direct orders (StartdOrderTransAction),
// only when this machine is one of the message's destinations; answered 1
// when taken, -1 when refused (nothing is done then). The payload is then
// delivered here (the startd never forwards; the root sends to every
// destination itself):
//   JobStartOrder: the order's step starts under a starter
//     (Startd::startStep), for the step's dispatch time; its statuses go
//     to the sending machine.
//   HierJobCmd: the command (17, 53, 55, 56, 161) as its direct form
//     (applyStepOrder) for the command's dispatch time.
//   HierMasterPort: SendMasterPort (163) to the step's starter when the
//     step runs here from the sending machine (relayMasterPort).
// A payload that cannot be delivered goes back to the sending machine in a
// HierarchicalFailure (102) naming this machine with the error bits: 0x2
// (not delivered), and 0x8 too when a job command found no step of that
// dispatch here.
// Failures are reported to the sending machine (the connection's peer),
// never to a machine the message names.
#ifndef STARTD_STARTDTREE_H
#define STARTD_STARTDTREE_H

#include "startd/StartdOrders.h"

class HierarchicalCommunique;

class HierarchicalMessageInboundTransaction : public StartdOrderTransAction {
  public:
    using StartdOrderTransAction::StartdOrderTransAction;
    void do_command() override;

  private:
    // The error bits of the delivery here; 0 when delivered.
    int deliver(HierarchicalCommunique &message);
};

#endif
