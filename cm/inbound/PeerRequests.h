// The other requests the negotiator receives from daemons: wall-clock
// limit reports of startds, checkpoint, fair-share and distribution reports
// of schedds, a master's report of the daemons on its machine, and the
// scale-across orders and notices of other clusters' negotiators.
//
// The reports of schedds and startds are filtered like the schedd reports.
// Their handlers are not built: the codes are answered by the core's
// not-built driver, the reports (90, 93, 153) through the report
// filter (CmNotBuiltDaemonReport), the others (169, 172, 184 to 186) from
// anyone (CmNotBuiltRequest); all hold the process-wide control.
#ifndef CM_PEERREQUESTS_H
#define CM_PEERREQUESTS_H

#include "cm/inbound/CmRequest.h"
#include "coremz/net/InboundTransAction.h"
#include "coremz/net/NotBuiltCommand.h"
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

typedef NotBuiltCommand<CmDaemonReport> CmNotBuiltDaemonReport;
typedef NotBuiltCommand<InboundTransAction> CmNotBuiltRequest;

#endif
