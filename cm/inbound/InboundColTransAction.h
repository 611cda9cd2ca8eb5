// The machine and daemon reports the negotiator collects on its collector
// port: schedd and startd updates, schedd resets and shutdowns, startd
// shutdowns, adapter lists and power status.
//
// Like the schedd reports, they are accepted only from machines of the
// cluster over authenticated connections of root or the daemons' user. The
// start of each marks the machine as reported (except a remote schedd
// reset, code 180).
//
// The handlers are in CollectorReports.h; the startd's update (20) and the
// direct form of the schedd's update (23, which no program sends and which
// is not served) are declared here. The reports not built (none today) are
// answered by the core's not-built driver through this filter and start
// hook (CmNotBuiltMachineReport without the process-wide control,
// CmNotBuiltCollectorOrder with it).
#ifndef CM_INBOUNDCOLTRANSACTION_H
#define CM_INBOUNDCOLTRANSACTION_H

#include "cm/inbound/CmRequest.h"
#include "coremz/net/InboundTransAction.h"
#include "coremz/net/NotBuiltCommand.h"
#include "coremz/runtime/string.h"

class InboundColTransAction : public InboundTransAction {
  public:
    InboundColTransAction(MzStream &stream, Machine *peer) : InboundTransAction(stream, peer) {}

    int commandFilter() override;
    int validateFailure() override;
    void log_trans_start() override;

  protected:
    string _refusal;
};

class StartdInfoInboundTransaction : public InboundColTransAction {
  public:
    using InboundColTransAction::InboundColTransAction;
    CM_RELEASED_CONTROL
    // Keeps the datum with the routed machine for the machine's local
    // queue, which decodes it (cmMachine::startdInfo); not answered.
    void do_command() override;
};

class ScheddInfoCommand : public InboundColTransAction {
  public:
    using InboundColTransAction::InboundColTransAction;
    CM_RELEASED_CONTROL
    // The direct form (23): the machine routed on the connection itself,
    // decoded at once (cmMachine::scheddInfo); not answered.
    void do_command() override;
};

typedef NotBuiltCommand<InboundColTransAction, NOT_BUILT_RELEASED> CmNotBuiltMachineReport;
typedef NotBuiltCommand<InboundColTransAction> CmNotBuiltCollectorOrder;

#endif
