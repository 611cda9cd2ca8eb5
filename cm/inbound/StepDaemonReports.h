// Reports about one step that daemons other than its schedd's step reports
// send the negotiator: a startd's step-limit report (90), a checkpoint
// update (93) and the move of a job to another schedd's spool (156).
//
// Each comes only from a daemon of the cluster (the daemons' filter), and
// only from the daemon the step concerns: a step-limit report from the
// startd of one of the step's machines, a checkpoint update from the
// step's schedd, a moved spool from the machine the report names as the
// job's new schedd. A refusal is logged, the connection ended (no answer)
// and nothing changes.
#ifndef CM_STEPDAEMONREPORTS_H
#define CM_STEPDAEMONREPORTS_H

#include "cm/inbound/InboundScheddTransAction.h"
#include "cm/inbound/PeerRequests.h"

class cmStep;

class StepLimitInboundTransaction : public CmDaemonReport {
  public:
    using CmDaemonReport::CmDaemonReport;
    // Answers 1 when the step is known (0 when not) and passes the limit
    // on to the startd of the step's first machine.
    void do_command() override;
};

class CmCkptUpdateInboundTransaction : public CmDaemonReport {
  public:
    using CmDaemonReport::CmDaemonReport;
    // Marks the schedd heard from (not a fenced one).
    void log_trans_start() override;
    // Reads the update record and applies it to the step; not answered.
    void do_command() override;
};

class MoveSpoolJobsInboundTransaction : public InboundScheddTransAction {
  public:
    using InboundScheddTransAction::InboundScheddTransAction;
    // Moves the job and its steps to the new schedd; answers 1 to 5.
    void do_command() override;
};

// True when m is one of the machines the step runs on.
bool step_runs_on(const cmStep *step, const Machine *m);

#endif
