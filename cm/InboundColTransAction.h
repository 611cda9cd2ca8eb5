// The machine and daemon reports the negotiator collects on its collector
// port: schedd and startd updates, schedd resets and shutdowns, startd
// shutdowns, adapter lists and power status.
//
// Like the schedd reports, they are accepted only from machines of the
// cluster over authenticated connections of root or the daemons' user. The
// start of each marks the machine as reported (except a remote schedd
// reset, code 180).
//
// The startd and schedd updates hand the machine they carry to the machine
// record. The handlers of the other reports are not built: their codes are
// answered by the core's not-built driver, through this filter and start
// hook (CmNotBuiltMachineReport for 120 and 189,
// without the process-wide control; CmNotBuiltCollectorOrder for 22, 24, 27
// and 180, with it).
#ifndef CM_INBOUNDCOLTRANSACTION_H
#define CM_INBOUNDCOLTRANSACTION_H

#include "cm/CmRequest.h"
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
    // Reads the datum with the routed machine into the machine record
    // (cmMachine::startdInfo) and answers 1.
    void do_command() override;
};

class ScheddInfoCommand : public InboundColTransAction {
  public:
    using InboundColTransAction::InboundColTransAction;
    CM_RELEASED_CONTROL
    // Reads the datum with the routed machine into the machine record
    // (cmMachine::scheddInfo) and answers the fair-share interval (0 with
    // fair share off).
    void do_command() override;
};

typedef NotBuiltCommand<InboundColTransAction, NOT_BUILT_RELEASED> CmNotBuiltMachineReport;
typedef NotBuiltCommand<InboundColTransAction> CmNotBuiltCollectorOrder;

#endif
