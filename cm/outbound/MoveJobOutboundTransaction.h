// Orders about a whole job or a step's reservation: the move of an idle
// job to another cluster (MoveJobCmd, 143) and the reservation a step is
// bound to (JobBindCmd, 126). Both go on the schedd queue of the schedd's
// machine with route levels 3 and 2. Wire forms after the command code:
//   143  the move request's parameter block through its own route
//        operation; end of record; one XDR int answer (not examined), the
//        rest of the reply record skipped.
//   126  string step id; string reservation id ("" for no reservation);
//        XDR int binding method; end of record; one XDR int answer (not
//        examined), the rest skipped.
//
// The move is sent again at most 3 times and only while the schedd is
// marked up; giving it up puts the job's steps back: each loses its
// being-moved mark, an Idle step without hold is admitted again, and every
// step goes back into the negotiator's queues. The bind is repeated while
// the schedd is marked up.
#ifndef CM_MOVEJOBOUTBOUNDTRANSACTION_H
#define CM_MOVEJOBOUTBOUNDTRANSACTION_H

#include <vector>

#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/string.h"

class CmdParms;
class cmMachine;
class cmStep;

class MoveJobOutboundTransaction : public OutboundTransAction {
  public:
    enum { RETRY_LIMIT = 3 };
    // Step flag: the step is being moved.
    enum { FLAG_BEING_MOVED = 0x2, FLAG_SECOND_SYSTEM_HOLD = 0x8000 };
    // Takes the parameter block over; holds a reference on each step.
    MoveJobOutboundTransaction(CmdParms *parms, const string &job_id, cmMachine *machine,
                               const std::vector<cmStep *> &steps);
    ~MoveJobOutboundTransaction() override;
    void do_command() override;
    int reInit(int retryCount) override;
    const string &jobId() const { return _job_id; }

  private:
    // Puts the steps back into the queues; 0.
    int giveUp();

    CmdParms *_parms;
    string _job_id;
    cmMachine *_machine;  // one reference held
    std::vector<cmStep *> _steps;
};

class JobBindOutboundTransaction : public OutboundTransAction {
  public:
    JobBindOutboundTransaction(const string &step_id, const string &reservation_id, int method);
    void do_command() override;
    int reInit(int retryCount) override;
    int ack() const { return _ack; }
    const string &stepId() const { return _step_id; }
    const string &reservationId() const { return _reservation_id; }
    int method() const { return _method; }

  private:
    string _step_id;
    string _reservation_id;
    int _method;
    int _ack = -1;
};

#endif
