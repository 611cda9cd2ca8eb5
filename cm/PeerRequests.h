// The other requests the negotiator receives from daemons: wall-clock
// limit reports of startds, checkpoint, fair-share and distribution reports
// of schedds, a master's report of the daemons on its machine, and the
// scale-across orders and notices of other clusters' negotiators.
//
// The reports of schedds and startds are filtered like the schedd reports.
// Each answers as a refused request until its handler exists; all run
// holding the process-wide control.
#ifndef CM_PEERREQUESTS_H
#define CM_PEERREQUESTS_H

#include "cm/CmRequest.h"
#include "coremz/net/InboundTransAction.h"
#include "coremz/runtime/string.h"

// A report that only a daemon of the cluster may send.
class CmDaemonReport : public InboundTransAction {
  public:
    CmDaemonReport(MzStream &stream, Machine *peer) : InboundTransAction(stream, peer) {}
    int commandFilter() override;
    int validateFailure() override;

  protected:
    string _refusal;
};

class StepLimitInboundTransaction : public CmDaemonReport {
  public:
    using CmDaemonReport::CmDaemonReport;
    void do_command() override;
};

class CmCkptUpdateInboundTransaction : public CmDaemonReport {
  public:
    using CmDaemonReport::CmDaemonReport;
    void do_command() override;
};

class SendFairShareDataInboundTransaction : public CmDaemonReport {
  public:
    using CmDaemonReport::CmDaemonReport;
    void do_command() override;
};

class DistributeFailInboundTransaction : public CmDaemonReport {
  public:
    using CmDaemonReport::CmDaemonReport;
    void do_command() override;
};

class SendCMDaemonsRunsHereInboundTransaction : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

class MetaInboundTransaction : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

class PollingLocalCMInboundTransaction : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

class LocalCMResetInboundTransaction : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

class LocalCMShutdownInboundTransaction : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

#endif
