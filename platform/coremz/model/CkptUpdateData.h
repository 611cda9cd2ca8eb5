// A checkpoint progress report for one step: which event happened, when
// the checkpoint started and ended, how the checkpoint tool ended and the
// message for the step and the requester.
//
// A report for a checkpoint ordered by another cluster's user travels
// between the schedds of the cluster as RemoteCkptUpdate (146): the
// request's remote-command block (request_parms), then the report
// (routeWithRequest). The checkpoint updates (93) never carry it.
//
// processData(step) hands the report to the operation of its event; the
// daemons derive their own reports and override those operations.
#ifndef COREMZ_CKPTUPDATEDATA_H
#define COREMZ_CKPTUPDATEDATA_H

#include "coremz/model/RemoteCmdParms.h"
#include "coremz/wire/Context.h"

class Step;

class CkptUpdateData : public Context {
  public:
    // Events.
    enum { CKPT_REQUEST = 0, CKPT_START = 1, CKPT_FAILED = 2, CKPT_END = 3, CKPT_START_FAILED = 4 };

    CkptUpdateData();
    ~CkptUpdateData() override;

    int sub_type() const override { return MZ_CkptUpdateData; }
    const char *type_name() const override { return "CkptUpdateData"; }
    Element *fetch(MZ_Specification specno) override { return Context::fetch(specno); }
    Element *fetch(const char *name) override { return Context::fetch(name); }
    // Only the five events are accepted.
    int verify_content() override;

    // Name of the report's event (or of any event code); "UNKNOWN" for a
    // code that is none.
    const char *eventName() const { return eventName(event); }
    static const char *eventName(int event);

    // Calls the operation of the event: requestCkpt (its result becomes
    // the answer), processCkptStart, processCkptEnd (a failed checkpoint
    // ends one too) or processCkptStartFail. 0 for a null step or an
    // unknown event, else the operation's result.
    int processData(Step *step);
    // The step's checkpoint is in progress from the report's start time.
    virtual int processCkptStart(Step *step);
    // The step's checkpoint is no longer in progress.
    virtual int processCkptEnd(Step *step);
    virtual int processCkptStartFail(Step *) { return 0; }
    virtual int requestCkpt(Step *) { return 1; }

    // Both directions: request_parms, then the report as an element (its
    // type code first). 0 on failure, also when another type was read.
    int routeWithRequest(MzStream &s);

    string step_id;
    int event = CKPT_START;
    int start_time = 0;
    int end_time = 0;
    int return_code = 0;
    int primary_error = 0;
    int secondary_error = 0;
    int secondary_error2 = 0;
    int reply_flag = 0;  // 0: the sender waits for the answer
    string message;
    int answer = 0;       // what a request is answered with
    int action_flag = 0;  // what the job manager is to do after the checkpoint
    // The remote-command block of the request (RemoteCkptUpdate only).
    RemoteCmdParms request_parms;

  protected:
    void describe(FieldVisitor &v) override;
};

// The report of an update copied into a fresh one that is sent on: step,
// event, times, return code, errors and message; the copy awaits its
// answer (reply_flag 0). The answer, the action and the request block are
// left as they are.
void copyCkptReport(CkptUpdateData &to, const CkptUpdateData &from);

#endif
