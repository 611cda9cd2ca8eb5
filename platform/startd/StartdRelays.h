// What the startd does for the starters' end and checkpoint reports, and
// the schedd's orders about a running step that go on to its starter.
//
// From a starter of this startd on the Unix-domain socket:
//   117 UserTasksTerminated: the step id; answered 1.
//   93  CkptUpdate: a routed CkptUpdateData; a request (event 0) is
//       granted. Answered with one int (1) when the starter waits for it.
//       Also from this machine's master, for the checkpoints it runs.
//       Each report goes on to the step's schedd (93, the report, one int
//       answer), a granted request as the start of the checkpoint.
// From the machine whose start order the step is, in the direct form of
// the step orders (code, step id, dispatch time; one int answer):
//   89  CompleteJob, 95 JobPreempt, 96 JobResume: the same code, with
//       nothing after it, to the step's starter. 1 when relayed, 0 for an
//       unknown step, -1 for another dispatch or another machine.
#ifndef STARTD_STARTDRELAYS_H
#define STARTD_STARTDRELAYS_H

#include "startd/StartdOrders.h"
#include "startd/StartdStarter.h"

class CommandTable;

class UserTasksTerminatedInboundTransaction : public StarterInboundTransAction {
  public:
    using StarterInboundTransAction::StarterInboundTransAction;
    void do_command() override;
};

class StartdCkptUpdateInboundTransaction : public StarterInboundTransAction {
  public:
    using StarterInboundTransAction::StarterInboundTransAction;
    // From a starter, or from the master of this machine (the reports of
    // the checkpoints it runs as the owner).
    int commandFilter() override;
    void do_command() override;
};

// Sends code (89, 95 or 96) for the step to its starter when the step runs
// here under that dispatch from that machine: 1, 0 for an unknown step, -1
// for another dispatch or another machine. The direct orders and the same
// orders down the fan-out tree (HierJobCmd) both come here.
int relayStepOrder(int code, const string &stepId, int64_t dispatchTime, Machine *from);

class StepRelayInboundTransaction : public StartdOrderTransAction {
  public:
    using StartdOrderTransAction::StartdOrderTransAction;
    void do_command() override;
};

// Enters the codes above (over the not-built driver).
void registerStartdRelays(CommandTable *table);

#endif
