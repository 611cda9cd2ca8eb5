// A step spread over clusters (scale-across): the machines each cluster's
// negotiator gives it.
//
// LocalResourcesTx (109), from the negotiator of a cluster taking part, to
// the step's schedd: the step id (string), the sending cluster's name
// (string), the dispatch time (XDR int, seconds), then the step routed
// under 0x3200006D with that cluster's machines; the schedd answers one int
// in a record of its own: 1 recorded (and, for the last cluster, the
// start taken), -1 refused.
//
// Only a negotiator of the cluster it names may send it: the connection's
// credential must be a daemon identity, and the connection must come from
// one of the central managers the cluster stanza of that name configures.
// The cluster is never taken from the payload alone.
#ifndef SCHEDD_SCHEDDSCALEACROSS_H
#define SCHEDD_SCHEDDSCALEACROSS_H

#include <vector>

#include "coremz/net/InboundTransAction.h"

class MzMachine;

class LocalResourcesInboundTransaction : public InboundTransAction {
  public:
    LocalResourcesInboundTransaction(MzStream &stream, Machine *peer)
        : InboundTransAction(stream, peer) {}
    ~LocalResourcesInboundTransaction() override;
    // A daemon identity (the host is checked against the named cluster).
    int commandFilter() override;
    int validateFailure() override;
    void do_command() override;

    // The machines of the step read, in their order (each with a
    // reference while the transaction holds it).
    std::vector<MzMachine *> machines;
    void takeMachine(MzMachine *m);
};

#endif
