// An order about one step, sent to the step's schedd. The order holds a
// reference on its step for its whole life; while it waits in a queue the
// step lists it among its active transactions, so the step can purge it.
#ifndef CM_OUTBOUNDSTEPTRANSACTION_H
#define CM_OUTBOUNDSTEPTRANSACTION_H

#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/string.h"
#include "coremz/wire/Vector.h"

class cmStep;

class OutboundStepTransAction : public OutboundTransAction {
  public:
    OutboundStepTransAction(int code, SocketType type, cmStep *step);
    ~OutboundStepTransAction() override;
    void enqueued(MachineQueue *queue) override;
    void dequeued() override;

    cmStep *step() const { return _step; }

  protected:
    cmStep *_step;
};

// Tells a step's schedd which machines of the step went down (code 2).
// Wire form after the command code: the step id as a string element, the
// machine names as a string-array element (member type 55), each routed
// with its type code; the end of the record; then one XDR int from the
// schedd, whose value is only logged. The step id and the names are copied
// when the order is built. A failed send is repeated while the schedd is
// marked up (ScheddOrderRetry).
class MachineDownCommand : public OutboundStepTransAction {
  public:
    MachineDownCommand(cmStep *step, const Vector<string> &machines);
    void do_command() override;
    int reInit(int retryCount) override;

    const string &stepId() const { return _step_id; }
    const Vector<string> &machines() const { return _machines; }
    int ack() const { return _ack; }

  private:
    string _step_id;
    Vector<string> _machines;
    int _ack = -1;
};

#endif
