// The master's control commands and its orders to the daemons of its own
// machine.
//
// Inbound: Control (71, the administrators' mzctl request),
// DisableSavelog (121), ProtocolReset (36) and RequestSchedType (51). The requester of a control
// request is the connection's MUNGE user; the user name in the request block is only logged.
//
// Outbound: the orders to the local negotiator, schedd and startd. Each is
// tried a bounded number of times, so a daemon that is gone does not wedge
// its queue.
#ifndef MASTER_MASTERCONTROL_H
#define MASTER_MASTERCONTROL_H

#include <memory>

#include "coremz/net/InboundTransAction.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/net/ProtocolResetCommand.h"
#include "coremz/wire/CtlParms.h"

class CommandTable;
class Master;

// An order without a body: drain (45), resume (46), flush (47), suspend
// (48) and dump logs (170, never retried).
class DaemonOrder : public OutboundTransAction {
  public:
    explicit DaemonOrder(int code);
    void do_command() override;
    int reInit(int retryCount) override;
};

// An order that carries the control request's block: capture (61), class
// drain (85) and class resume (86). The orders made from one request share
// the block.
class CtlParmsOrder : public OutboundTransAction {
  public:
    CtlParmsOrder(int code, std::shared_ptr<CtlParms> parms);
    void do_command() override;

  private:
    std::shared_ptr<CtlParms> _parms;
};

// A switch turned on (1) or off (0): logging (111), log saving (112),
// accounting (113) and reservation accounting (145). At most 3 resends.
class BinaryControlCommand : public OutboundTransAction {
  public:
    BinaryControlCommand(int code, int value);
    void do_command() override;
    int reInit(int retryCount) override;
    int value() const { return _value; }

  private:
    int _value;
    int _retries = 3;
};

// Control (71).
class MasterControlCommand : public InboundTransAction {
  public:
    MasterControlCommand(MzStream &stream, Machine *peer) : InboundTransAction(stream, peer) {}
    void do_command() override;
    // Whether the connection's user may control the daemons.
    static bool requesterIsAdministrator(MzStream &stream);
};

// DisableSavelog (121): from an administrator or a daemon of the cluster.
class DisableSavelogCommandIn : public InboundTransAction {
  public:
    DisableSavelogCommandIn(MzStream &stream, Machine *peer) : InboundTransAction(stream, peer) {}
    int commandFilter() override;
    int validateFailure() override;
    void do_command() override;
};

// ProtocolReset (36): the core's reset of the host's version, answered as
// the core answers it, then passed on to the negotiator, startd and schedd
// of this machine (Master::reset_protocol). Only from an administrator or
// a daemon of the cluster.
class MasterProtocolResetCommand : public InProtocolResetCommand {
  public:
    MasterProtocolResetCommand(MzStream &stream, Machine *peer)
        : InProtocolResetCommand(stream, peer) {}
    int commandFilter() override;
    void reset(const string &host, int version) override;
};

// RequestSchedType (51): the cluster's scheduler type and preemption
// support, read from the configuration without the process-wide control.
class RequestSchedTypeInboundTransaction : public InboundTransAction {
  public:
    RequestSchedTypeInboundTransaction(MzStream &stream, Machine *peer)
        : InboundTransAction(stream, peer) {}
    void set_thread_control() override;
    void do_command() override;
    // The scheduler type sent to a peer of protocol version peerVersion:
    // an old peer (below 90) is sent 101 for a backfill cluster whose
    // preemption support is not 1.
    static int schedulerTypeFor(int peerVersion, int schedulerType, int preemptionSupport);
};

// The name of an operation of a control request ("SHUTDOWN", ...); null
// for an operation the master does not run.
const char *controlOperationName(int operation);

// Whether a peer is root or the daemons' user on a machine of the cluster.
bool isClusterDaemon(MzStream &stream, Machine *peer);

void registerMasterControlCommands(CommandTable *table);

#endif
