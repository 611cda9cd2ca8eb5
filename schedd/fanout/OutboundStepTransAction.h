// The schedd's base of the orders about one step: the order keeps the
// step record (with a step reference from construction to destruction)
// and registers with it while it is queued, so that the step can purge
// its orders in flight when it goes back to idle. A cancelled order (an
// administrator's purge of its machine) asks cancel_requeue, which the
// start and vacate orders override to turn the lost order into a status.
#ifndef SCHEDD_OUTBOUNDSTEPTRANSACTION_H
#define SCHEDD_OUTBOUNDSTEPTRANSACTION_H

#include "coremz/net/OutboundTransAction.h"

class ScheddStep;

class OutboundStepTransAction : public OutboundTransAction {
  public:
    // 0 no bounded retry, 1 bounded retry (retryCount against retryLimit).
    enum Requeue { NO_REQUEUE = 0, BOUNDED_REQUEUE = 1 };

    OutboundStepTransAction(int command, SocketType type, ScheddStep *step, Requeue mode);
    ~OutboundStepTransAction() override;

    void enqueued(MachineQueue *queue) override;
    void dequeued() override;
    void cancel() override;
    // What a cancelled order leaves behind; the base: nothing.
    virtual void cancel_requeue() {}
    // With bounded retry: one more attempt while the count stays within
    // the limit. Otherwise the core's hook.
    int reInit(int retryCount) override;

    ScheddStep *stepRecord() const { return _step; }
    Requeue requeueMode() const { return _requeue; }
    int stepRetryCount() const { return _step_retry_count; }
    int stepRetryLimit() const { return _step_retry_limit; }
    void setStepRetryLimit(int n) { _step_retry_limit = n; }

  protected:
    ScheddStep *_step;
    int _step_retry_count = 0;
    int _step_retry_limit = 0;
    Requeue _requeue;
};

#endif
