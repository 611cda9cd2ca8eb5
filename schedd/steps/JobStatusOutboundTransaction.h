// The step reports to the central manager: a small transaction naming the
// step, its dispatch time and, for some kinds, one more item (the
// completion code, the rejecting machine, the vacate-and-hold flag). A
// report carries copies of what it sends and holds no step reference, so
// purging a step's orders never drops one.
#ifndef SCHEDD_JOBSTATUSOUTBOUNDTRANSACTION_H
#define SCHEDD_JOBSTATUSOUTBOUNDTRANSACTION_H

#include <cstdint>

#include "coremz/model/Step.h"
#include "coremz/runtime/string.h"
#include "schedd/fanout/OutboundStepTransAction.h"
#include "schedd/records/DispatchTimeText.h"

class ScheddStep;

class JobStatusOutboundTransaction : public OutboundStepTransAction {
  public:
    // Copies the step's id, dispatch time and vacate-and-hold flag.
    JobStatusOutboundTransaction(int command, ScheddStep *record);
    // A report built from a step id alone (the step is not held here):
    // dispatch time 0.
    JobStatusOutboundTransaction(int command, const string &stepId);
    ~JobStatusOutboundTransaction() override;

    void do_command() override;
    // The report's record after its code, ended and sent when flush is set
    // (kept in the stream's buffer otherwise); 1 when written.
    int writeReport(MzStream &s, bool flush);
    // Reads the central manager's answer to the report; 1 when read.
    int readAnswer(MzStream &s);
    // A report carries copies only: it is sent without the process-wide
    // control.
    void set_thread_control() override;
    // The peer's protocol version, as the stream knows it.
    int remoteVersion() override;

    // The command codes of a state: local and remote; 0 when the state has
    // no report.
    static int localCode(int state);
    static int remoteCode(int state);

    string stepId;
    int64_t dispatchTime = 0;
    int vacateHold = 0;

  protected:
    // The message prefix of the kind.
    virtual const char *prefix() const { return "JobStatusOutTx:"; }
    // The kind's own item after the dispatch time; 1 when written.
    virtual int routeExtra(MzStream &s);
    string dispatchText() const;
};

class CMCompletionOutboundTransaction : public JobStatusOutboundTransaction {
  public:
    CMCompletionOutboundTransaction(int command, ScheddStep *record, int completion)
        : JobStatusOutboundTransaction(command, record), completionCode(completion) {}
    ~CMCompletionOutboundTransaction() override;
    int completionCode;

  protected:
    const char *prefix() const override { return "CMCompletionOutTx:"; }
    int routeExtra(MzStream &s) override;
};

class CMRejectOutboundTransaction : public JobStatusOutboundTransaction {
  public:
    CMRejectOutboundTransaction(int command, ScheddStep *record, const string &machine)
        : JobStatusOutboundTransaction(command, record), rejectMachine(machine) {}
    ~CMRejectOutboundTransaction() override;
    string rejectMachine;

  protected:
    const char *prefix() const override { return "CMRejectOutTx:"; }
    int routeExtra(MzStream &s) override;
};

class MzMCluster;
class OutboundTransAction;
class ScheddCmReports;
class Semaphore;

// The step reports the daemon sends (schedd/context/ScheddCmReports.h
// says what each does): built here and queued through the daemon, whose
// tellCM and doTellCM are the ones each report goes through. The daemon
// owns one and forwards its reports here; the performance counts are the
// daemon's, under its count lock.
class ScheddStepReports {
  public:
    ScheddStepReports(ScheddCmReports &daemon, Semaphore &countLock, int *performanceCounts)
        : _daemon(daemon), _count_lock(countLock), _performance_counts(performanceCounts) {}

    void tellCM(ScheddStep *r, int state, MzMCluster *cluster);
    void tellCM(ScheddStep *r, int state, int completion, MzMCluster *cluster);
    void tellCM(ScheddStep *r, int state, const string &machine, MzMCluster *cluster);
    void tellCM(ScheddStep *r, int state, Step::StepState other);
    // The report to each peer cluster of a scale-across step.
    void tellClusterCMs(ScheddStep *r, int state);
    void tellClusterCMs(ScheddStep *r, int state, int completion);
    void tellClusterCMs(ScheddStep *r, int state, const string &machine);
    void doTellCM(OutboundTransAction *t, ScheddStep *r, int state);
    int queueStepReport(JobStatusOutboundTransaction *report);
    // Reports queued from now on form a new group.
    static void closeReportGroup();

  private:
    ScheddCmReports &_daemon;
    Semaphore &_count_lock;
    int *_performance_counts;
};

#endif
