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
#include "coremz/runtime/string.h"
#include "coremz/wire/Vector.h"

class MzMachine;
class QdStep;
class ScheddCmReports;
class ScheddRegistry;
class ScheddSpoolAccess;
class ScheddStep;
class ScheddStepOrders;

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

// The schedd's side of a scale-across step: the resources the clusters
// send and the start once every cluster has sent its machines. The daemon
// owns one and forwards to it; it reaches the daemon through its
// interfaces (tellCM, vacateStep and the step start are the daemon's).
class ScheddScaleAcross {
  public:
    ScheddScaleAcross(ScheddRegistry &registry, ScheddStepOrders &orders, ScheddSpoolAccess &spool,
                      ScheddCmReports &reports)
        : _registry(registry), _orders(orders), _spool(spool), _reports(reports) {}

    // LocalResourcesTx: read, check the sender against the cluster it
    // names, record the cluster's machines, answer. 0 when the first items
    // cannot be read or the answer not sent.
    int receiveLocalResources(MzStream &stream, Machine *sender,
                              LocalResourcesInboundTransaction *tx);
    // The negotiator's start of the step on clusters: those not named are
    // dropped (and told), the step waits for the machines of the others or
    // starts at once; the step start's result, 1 waiting, -1 vacated.
    int dispatchScaleAcross(MzStream &stream, ScheddStep *record, QdStep *step,
                            Vector<string> &clusters);
    // -1 (the step vacated) when a cluster's dispatch time is not the
    // step's, else the step start's result (the wait flag cleared).
    int startScaleAcrossStep(ScheddStep *record, QdStep *step);

  private:
    ScheddRegistry &_registry;
    ScheddStepOrders &_orders;
    ScheddSpoolAccess &_spool;
    ScheddCmReports &_reports;
};

#endif
