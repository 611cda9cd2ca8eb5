// InitiateExecutable (64) to the startd of a parallel step's first
// machine, once every machine of the step is set up: the step id, the end
// of the record; the startd answers one int in a record of its own
// (negative: it cannot start the step, which is then vacated). An order
// that cannot be delivered after its retries rejects the step on that
// machine by force.
#ifndef SCHEDD_SCHEDDINITIATEEXEC_H
#define SCHEDD_SCHEDDINITIATEEXEC_H

#include "coremz/net/OutboundTransAction.h"

class ScheddStep;
class ScheddStepOrders;

class InitiateExecOutboundTransaction : public OutboundTransAction {
  public:
    // Queues the order for the step to the startd of its machine index i
    // (nothing without such a machine).
    static void queueFor(ScheddStepOrders &orders, ScheddStep *record, int i);

    // Holds a step reference on record for its life.
    InitiateExecOutboundTransaction(ScheddStep *record, int machineIndex);
    ~InitiateExecOutboundTransaction() override;

    void do_command() override;
    // Retried up to the retry limit; then the step is rejected on the
    // machine (0).
    int reInit(int retryCount) override;
    int answer() const { return _answer; }

  private:
    void cancel_requeue();

    ScheddStep *_record;
    int _index;
    int _answer = 0;
};

#endif
