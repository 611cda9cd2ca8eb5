// The schedd's further orders about a running step, relayed to its
// starter, and the usage report at a step's end.
//
// From the schedd that took a step over from another one's spool:
//   156 MoveSpoolJobs: the step id, the new schedd host (the sender, a
//       machine of the configuration) and, from protocol version 160 on,
//       the step's dispatch time in 32 bits; one int answer: 1 done, 2 the
//       step is not known here (or under another dispatch), -1 refused.
//       The step's statuses go there from now on; the starter gets 156
//       with the host (it answers an int).
// From the machine whose start order the step is, in the direct form of
// the step orders (code, step id, dispatch time, what the code adds, end of
// record; one int answer: 1 done, 0 step unknown, -1 refused: another
// dispatch, another machine or a bad value):
//   35  ModifyJob (wall clock): + the seconds added to the hard and to the
//       soft wall-clock limit (two 64-bit ints, neither negative). The
//       starter gets the new limits in JobLimit (78) of kind
//       LIMITS_REPLACED, which only replaces them.
// From the step's schedd machine (no dispatch time in the form):
//   94  CkptOrder: a CkptParms naming the step; relayed to its starter as
//       is. Answered 1, 0 for an unknown step, -1 from another machine.
// Down the fan-out tree, HierMasterPort becomes SendMasterPort (163) to the
// step's starter: the port and the master's host (StartdTree).
//
// At the end of a step (its starter reaped) the schedd gets
//   60  AcctUpdate: the step id and the step's last Status with its usage
//       (routed under 0x4200003c); the schedd answers an int. Sent after
//       the last status, on the same queue, and again while the schedd is
//       away.
//
// The job CPU limit is timed here: once the CPU time of the processes in
// the starter's session passes the step's soft or hard job CPU limit, the
// starter gets JobLimit kind 1 (soft) or 0 (hard), each once.
#ifndef STARTD_STARTDSERVICES_H
#define STARTD_STARTDSERVICES_H

#include <cstdint>

#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/string.h"
#include "startd/StartdOrders.h"

class Status;

enum {
    ACCT_UPDATE_ROUTE_FLAG = 0x4200003c,
    // JobLimit kinds: 0/1 job CPU hard/soft, 2/3 wall clock hard/soft;
    // this one replaces the limits without any limit being reached.
    LIMITS_REPLACED = 6
};

class MoveSpoolRelayInboundTransaction : public StartdOrderTransAction {
  public:
    using StartdOrderTransAction::StartdOrderTransAction;
    void do_command() override;
};

class WallClockExtendInboundTransaction : public StartdOrderTransAction {
  public:
    using StartdOrderTransAction::StartdOrderTransAction;
    void do_command() override;
};

class CkptOrderRelayInboundTransaction : public StartdOrderTransAction {
  public:
    using StartdOrderTransAction::StartdOrderTransAction;
    void do_command() override;
};

// JobLimit (78) to the step's starter: the limit kind (MzStepLimitKind) and a
// routed MzLimit of the resource with the step's values. Not answered.
class StarterLimitOutboundTransaction : public OutboundTransAction {
  public:
    StarterLimitOutboundTransaction(const string &stepId, int kind, int resource, int64_t hard,
                                    int64_t soft);
    void set_thread_control() override;
    void do_command() override;
    int reInit(int retryCount) override { return retryCount < 3 ? 1 : 0; }

  private:
    string _step_id;
    int _kind, _resource;
    int64_t _hard, _soft;
};

class AcctUpdateOutboundTransaction : public OutboundTransAction {
  public:
    // Holds a reference on status.
    AcctUpdateOutboundTransaction(const string &stepId, Status *status);
    ~AcctUpdateOutboundTransaction() override;
    uint32_t routeFlag() override { return ACCT_UPDATE_ROUTE_FLAG; }
    void set_thread_control() override;
    void do_command() override;
    int reInit(int retryCount) override;

  private:
    string _step_id;
    Status *_status;
};

// The CPU seconds (user and system, with reaped children) of the
// processes of session sid other than sid itself; -1 when /proc cannot be
// read.
int64_t session_cpu_seconds(pid_t sid);

// SendMasterPort (163: the port, the host; not answered) to the starter of
// a step that runs here from machine from. True when queued.
bool relayMasterPort(const string &stepId, int port, const string &host, Machine *from);

// Enters the codes above.
void registerStartdServices(CommandTable *table);

#endif
