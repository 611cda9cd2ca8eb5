// The schedd's orders about a parallel step that go on to its starter:
//
// From the machine whose start order the step is:
//   64  InitiateExecutable: the step id, end of record. The step's starter
//       gets 64 (nothing after the code) and starts the master task when
//       the step is ready. Answered 1 when relayed, -1 when the step does
//       not run here from that machine or has no starter.
//   163 SendMasterPort: the step id, the master port (int), the master's
//       host, end of record; the starter gets 163 with the port and the
//       host. Answered as 64. (The same comes down the fan-out tree as
//       HierMasterPort, StartdTree.)
#ifndef STARTD_STARTDEXECRELAYS_H
#define STARTD_STARTDEXECRELAYS_H

#include "startd/StartdOrders.h"

class CommandTable;

class InitiateExecRelayInboundTransaction : public StartdOrderTransAction {
  public:
    using StartdOrderTransAction::StartdOrderTransAction;
    void do_command() override;
};

class SendMasterPortInboundTransaction : public StartdOrderTransAction {
  public:
    using StartdOrderTransAction::StartdOrderTransAction;
    void do_command() override;
};

// Enters 64 and 163 (over what the table had for them).
void registerStartdExecRelays(CommandTable *table);

#endif
