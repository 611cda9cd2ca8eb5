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
//                1 to 3 vacate)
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

#include "cm/OutboundStepTransAction.h"
#include "coremz/runtime/string.h"

class MzModifyParms;

// Shared by the orders that demand the answer 1.
class ScheddStepOrder : public OutboundStepTransAction {
  public:
    ScheddStepOrder(int code, cmStep *step)
        : OutboundStepTransAction(code, MZ_SOCKET_STREAM, step) {}
    int reInit(int retryCount) override;
    int ack() const { return _ack; }
    bool refused() const { return _refused; }

  protected:
    // Ends the record, reads the answer and records a refusal. label names
    // the order in the two failure lines. 1 when the answer was 1.
    int finish(const char *label, const char *host);
    virtual const char *label() const = 0;
    int _ack = -1;
    bool _refused = false;
};

class JobFlagsCommand : public ScheddStepOrder {
  public:
    enum : unsigned { FLAGS_SENT = 0x1ffd01fu };
    explicit JobFlagsCommand(cmStep *step) : ScheddStepOrder(4, step) {}
    void do_command() override;

  protected:
    const char *label() const override { return "JOB_FLAGS"; }
};

class JobPrioCommand : public ScheddStepOrder {
  public:
    explicit JobPrioCommand(cmStep *step) : ScheddStepOrder(5, step) {}
    void do_command() override;

  protected:
    const char *label() const override { return "JOB_PRIO"; }
};

class JobTerminateCommand : public ScheddStepOrder {
  public:
    // mode 0 removes the step, 1 to 3 vacate it.
    JobTerminateCommand(cmStep *step, const string &requester, int mode)
        : ScheddStepOrder(133, step), _requester(requester), _mode(mode) {}
    void do_command() override;
    int mode() const { return _mode; }
    const string &requester() const { return _requester; }

  protected:
    const char *label() const override { return _mode == 0 ? "JOB_REMOVE" : "JOB_VACATE"; }

  private:
    string _requester;
    int _mode;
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
