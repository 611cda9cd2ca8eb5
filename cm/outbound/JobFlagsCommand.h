// Step control orders: what the negotiator changed about a step that the
// step's schedd must know or act on. Each is queued on the schedd queue of
// the step's schedd machine. Wire forms, after the command code:
//
//   4 JobFlags   string step id; XDR int flags (the step's flags word and
//                0x1ffd01f); from schedd version 160 on: XDR int accumulated
//                user hold time, XDR int start of the current user hold;
//                from version 161 on: XDR int start of the current system
//                hold (times in seconds, 32 bits, 0 for none)
//   5 JobPrio    string step id; XDR int the step's priority
//   133 JobTerminate  string step id; string requester ("" when the
//                negotiator ends the step itself); XDR int mode (0 remove,
//                1 to 3 vacate) -- cm/JobTerminateCommand.h
//   96 JobResume string step id (route levels 3 and 2)
//   35 JobModify the modify request (MzModifyParms) through its own route
//                operation (route levels 3 and 2); no answer is read
//
// Each record is ended and sent at once; but for 35 the schedd answers one
// XDR int, and only 1 delivers the order. A send that failed on the way is
// repeated, in order, while the schedd is marked up; an intact answer other
// than 1 means the schedd read the order and refused it: that is logged and
// the order dropped (ScheddOrderRetry). JobModify is resent after a failed
// route or end of record.
#ifndef CM_JOBFLAGSCOMMAND_H
#define CM_JOBFLAGSCOMMAND_H

#include "cm/outbound/ScheddStepOrder.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/string.h"

class MzModifyParms;

class JobFlagsCommand : public ScheddStepOrder {
  public:
    enum : unsigned { FLAGS_SENT = 0x1ffd01fu };
    explicit JobFlagsCommand(cmStep *step) : ScheddStepOrder(MZ_CMD_JOB_FLAGS, step) {}
    void do_command() override;

  protected:
    const char *label() const override { return "JOB_FLAGS"; }
};

class JobPrioCommand : public ScheddStepOrder {
  public:
    explicit JobPrioCommand(cmStep *step) : ScheddStepOrder(MZ_CMD_JOB_PRIO, step) {}
    void do_command() override;

  protected:
    const char *label() const override { return "JOB_PRIO"; }
};

// The resume of a preempted step: the step id is copied when built.
class ResumeJobOutboundTransaction : public OutboundTransAction {
  public:
    explicit ResumeJobOutboundTransaction(const string &step_id);
    void do_command() override;
    int reInit(int retryCount) override;
    const string &stepId() const { return _step_id; }
    int ack() const { return _ack; }

  private:
    string _step_id;
    int _ack = -1;
    bool _refused = false;
};

// A modification of a step: the order owns the request.
class ModifyJobOutboundTransaction : public OutboundTransAction {
  public:
    explicit ModifyJobOutboundTransaction(MzModifyParms *parms);
    ~ModifyJobOutboundTransaction() override;
    void do_command() override;
    int reInit(int retryCount) override;

  private:
    MzModifyParms *_parms;
};

#endif
