// The transactions the negotiator receives from schedds: new jobs, step
// state reports, recurring jobs and moved spools.
//
// Each comes only from a machine of the cluster over an authenticated
// connection of root or the daemons' user (the filter refuses anything
// else and closes the connection). Its start marks the schedd connected,
// and its end taps the negotiate thread. A report about a step must also
// come from that step's schedd (fromStepSchedd).
//
// New jobs and recurring jobs are taken in by receive_steps. The handlers of
// the step reports (8 to 12, 98, 99, 114 and their remote forms 174 to 179)
// and of the moved spools (156) are not built: their codes are answered by
// the core's not-built driver through this filter and these hooks
// (CmNotBuiltScheddReport, without the process-wide control;
// CmNotBuiltScheddOrder, with it). A pending status update is handed, on
// the negotiate thread, to its report's static do_work (with serverpath and
// "Update Queues" held; it keeps the caller's step reference), which does
// not apply it: applying the reports is not built.
#ifndef CM_INBOUNDSCHEDDTRANSACTION_H
#define CM_INBOUNDSCHEDDTRANSACTION_H

#include <string>

#include "cm/inbound/CmRequest.h"
#include "coremz/net/InboundTransAction.h"
#include "coremz/net/NotBuiltCommand.h"
#include "coremz/runtime/string.h"
#include "coremz/wire/Vector.h"

class cmJob;
class cmStep;

class InboundScheddTransAction : public InboundTransAction {
  public:
    InboundScheddTransAction(MzStream &stream, Machine *peer) : InboundTransAction(stream, peer) {}
    // Taps the negotiate thread, then lets go of the received jobs.
    ~InboundScheddTransAction() override;

    // A daemon of the cluster; for the remote forms 174 to 179 also, on a
    // scale-across local, the main cluster's schedd (its link, or its MUNGE
    // credential from one of its schedd hosts).
    int commandFilter() override;
    // Logs the refusal and closes the connection.
    int validateFailure() override;
    // Whether this cluster is a scale-across local whose main is cluster.
    static bool fromScaleAcrossMain(const std::string &cluster);
    // The check of what the main cluster's schedd sends a scale-across
    // local (the remote forms 174 to 180): 0 when the connection is the
    // main cluster's link or carries a daemon's MUNGE credential from one
    // of the main's schedd hosts, 1 (with the refusal) when it is the link
    // of another cluster, -1 when it is neither (the sender is then checked
    // as a daemon of this cluster).
    static int fromMainSchedd(TransAction &tx, string &refusal);
    // The machine of host, a schedd of the main cluster of scale-across
    // scheduling (its stanza's inbound or outbound hosts), with a reference
    // for the caller: a machine of this cluster's table when there is one,
    // else made and entered on first use; null (logged) for any other host.
    static Machine *mainScheddMachine(const string &host);
    // Marks the schedd connected (not for a fenced schedd, nor for the
    // remote forms 174 to 179).
    void log_trans_start() override;
    // Reads the jobs of a JobNew (false) or RecurringJobArrived (true)
    // transaction, answers the schedd and hands the jobs to the negotiate
    // thread (new_jobs_list). Gives the transaction's result flag.
    virtual int receive_steps(bool recurring);

    // True when the step's schedd is the machine this report came from.
    bool fromStepSchedd(const cmStep *step) const;

    // The jobs receive_steps took in, each with a reference.
    Vector<cmJob *> jobs;  // (0, 5)

  protected:
    string _refusal;
};

class JobNewCommand : public InboundScheddTransAction {
  public:
    using InboundScheddTransAction::InboundScheddTransAction;
    CM_RELEASED_CONTROL
    void do_command() override;
    // On a local cluster of a scale-across set: sends the schedd the job
    // maps of the received jobs that are local copies of scale-across jobs
    // (JobMapStep.cpp).
    void send_job_maps();
};

class JobRemovedCommand : public InboundScheddTransAction {
  public:
    using InboundScheddTransAction::InboundScheddTransAction;
    CM_RELEASED_CONTROL
    // Reads the report, answers 1 and hands it to the negotiate thread
    // (StepReportCommands.cpp).
    void do_command() override;
    // Applies a pending report of this kind to the step (StepReportWork.cpp).
    static void do_work(cmStep *step);
};

class JobStartedCommand : public InboundScheddTransAction {
  public:
    using InboundScheddTransAction::InboundScheddTransAction;
    CM_RELEASED_CONTROL
    // Reads the report, answers 1 and hands it to the negotiate thread
    // (StepReportCommands.cpp).
    void do_command() override;
    // Applies a pending report of this kind to the step (StepReportWork.cpp).
    static void do_work(cmStep *step);
};

class JobCompletedCommand : public InboundScheddTransAction {
  public:
    using InboundScheddTransAction::InboundScheddTransAction;
    CM_RELEASED_CONTROL
    // Reads the report, answers 1 and hands it to the negotiate thread
    // (StepReportCommands.cpp).
    void do_command() override;
    // Applies a pending report of this kind to the step (StepReportWork.cpp).
    static void do_work(cmStep *step);
};

class JobRejectedCommand : public InboundScheddTransAction {
  public:
    using InboundScheddTransAction::InboundScheddTransAction;
    CM_RELEASED_CONTROL
    // Reads the report, answers 1 and hands it to the negotiate thread
    // (StepReportCommands.cpp).
    void do_command() override;
    // Applies a pending report of this kind to the step (StepReportWork.cpp).
    static void do_work(cmStep *step);
};

class JobVacatedCommand : public InboundScheddTransAction {
  public:
    using InboundScheddTransAction::InboundScheddTransAction;
    CM_RELEASED_CONTROL
    // Reads the report, answers 1 and hands it to the negotiate thread
    // (StepReportCommands.cpp).
    void do_command() override;
    // Applies a pending report of this kind to the step (StepReportWork.cpp).
    static void do_work(cmStep *step);
};

class JobPreemptedInboundTransaction : public InboundScheddTransAction {
  public:
    using InboundScheddTransAction::InboundScheddTransAction;
    CM_RELEASED_CONTROL
    // Reads the report (the step id), answers 1 and hands it to the
    // negotiate thread (cm/JobPreemptedInboundTransaction.cpp). A report
    // about a step of another schedd, or with a step id that is not of the
    // form host.job.step, is logged, not answered and changes nothing.
    void do_command() override;
    // Applies a pending report of this kind to the step: a Preempt Pending
    // step becomes Preempted (cm/JobPreemptedInboundTransaction.cpp).
    static void do_work(cmStep *step);
    // Whether id has the form "<host>.<job number>.<step number>".
    static bool wellFormedStepId(const string &id);
};

class JobResumedInboundTransaction : public InboundScheddTransAction {
  public:
    using InboundScheddTransAction::InboundScheddTransAction;
    CM_RELEASED_CONTROL
    // Reads the report, answers 1 and hands it to the negotiate thread
    // (StepReportCommands.cpp).
    void do_command() override;
    // Applies a pending report of this kind to the step (StepReportWork.cpp).
    static void do_work(cmStep *step);
};

class JobStartingInboundTransaction : public InboundScheddTransAction {
  public:
    using InboundScheddTransAction::InboundScheddTransAction;
    CM_RELEASED_CONTROL
    // Reads the report, answers 1 and hands it to the negotiate thread
    // (StepReportCommands.cpp).
    void do_command() override;
    // Applies a pending report of this kind to the step (StepReportWork.cpp).
    static void do_work(cmStep *step);
};

class RecurringJobArrivedCommand : public InboundScheddTransAction {
  public:
    using InboundScheddTransAction::InboundScheddTransAction;
    CM_RELEASED_CONTROL
    void do_command() override;
};

typedef NotBuiltCommand<InboundScheddTransAction, NOT_BUILT_RELEASED> CmNotBuiltScheddReport;
typedef NotBuiltCommand<InboundScheddTransAction> CmNotBuiltScheddOrder;

#endif
