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

// Tells a step's schedd which machines of the step may be down (code 2):
// the step id, then the machine names.
class MachineDownCommand : public OutboundStepTransAction {
  public:
    MachineDownCommand(cmStep *step, const Vector<string> &machines);
    void do_command() override;

    const Vector<string> &machines() const { return _machines; }

  private:
    Vector<string> _machines;
};

#endif
