// The daemons' reports on the collector port beyond the machine updates'
// intake: the local transactions that decode a kept update or adapter list
// on the machine's local queue, the schedd's update (19) with its answer,
// the adapter list (120), the power status (189), the schedd's reset (22,
// 180) and shutdown (24), the startd's shutdown (27), and the master's
// report of the daemons that run on its machine (169).
//
// The updates (19, 20) and the adapter list are read off the connection as
// one datum (bounded by the stream's item limit) and decoded later, in
// arrival order per machine, by the machine's local queue; an update that
// does not decode leaves the machine as it was.
#ifndef CM_COLLECTORREPORTS_H
#define CM_COLLECTORREPORTS_H

#include "cm/inbound/CmRequest.h"
#include "cm/inbound/InboundColTransAction.h"
#include "cm/inbound/PeerRequests.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/wire/datum.h"

class cmMachine;

// The route flags the updates are encoded under: schedd (19) and startd
// (20) to the negotiator.
enum : unsigned { SCHEDD_INFO_ROUTE_FLAG = 0x23000013u, STARTD_INFO_ROUTE_FLAG = 0x43000014u };

// A kept update or adapter list, decoded into its machine on the machine's
// local queue. Holds a reference on the machine and owns the buffer.
class MachineLocalTransaction : public OutboundTransAction {
  public:
    MachineLocalTransaction(int code, cmMachine *machine, datum block);
    ~MachineLocalTransaction() override;

  protected:
    cmMachine *_machine;
    datum _block;
};

class StartdInfoLocalTransaction : public MachineLocalTransaction {
  public:
    using MachineLocalTransaction::MachineLocalTransaction;
    CM_RELEASED_CONTROL
    void do_command() override;
};

class ScheddInfoLocalTransaction : public MachineLocalTransaction {
  public:
    using MachineLocalTransaction::MachineLocalTransaction;
    void do_command() override;
};

class SendAllAdaptersLocalTransaction : public MachineLocalTransaction {
  public:
    using MachineLocalTransaction::MachineLocalTransaction;
    CM_RELEASED_CONTROL
    void do_command() override;
};

class ScheddInfoInboundTransaction : public InboundColTransAction {
  public:
    using InboundColTransAction::InboundColTransAction;
    CM_RELEASED_CONTROL
    // Keeps the update for the local queue and answers a schedd above
    // version 129 with the fair-share interval (0 with fair share off).
    void do_command() override;
};

class SendAllAdaptersInboundTransaction : public InboundColTransAction {
  public:
    using InboundColTransAction::InboundColTransAction;
    CM_RELEASED_CONTROL
    // Keeps the adapter list for the local queue and answers a startd
    // above version 90 with the scheduler type and preemption support.
    void do_command() override;
};

class PowerStatusInfoInboundTransaction : public InboundColTransAction {
  public:
    using InboundColTransAction::InboundColTransAction;
    CM_RELEASED_CONTROL
    // Stores the power mode; answers 1, or -1 when it cannot be read.
    void do_command() override;
    // The text stored for a power status code.
    static const char *modeText(int code);
};

class ScheddResetCommand : public InboundColTransAction {
  public:
    using InboundColTransAction::InboundColTransAction;
    void do_command() override;
};

class ScheddShutdownCommand : public InboundColTransAction {
  public:
    using InboundColTransAction::InboundColTransAction;
    void do_command() override;
};

class StartdShutdownCommand : public InboundColTransAction {
  public:
    using InboundColTransAction::InboundColTransAction;
    void do_command() override;
};

// The master's report (169): accepted only from root or the daemons' user
// on a machine of the cluster, like the daemons' reports.
class SendCMDaemonsRunsHereInboundTransaction : public CmDaemonReport {
  public:
    using CmDaemonReport::CmDaemonReport;
    void do_command() override;
};

#endif
