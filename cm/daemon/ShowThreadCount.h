// The negotiator's report of the transaction statistics of every machine,
// written under D_ACCOUNT each time its interval elapses (armed at start-up
// only when D_ACCOUNT is on then).
#ifndef CM_SHOWTHREADCOUNT_H
#define CM_SHOWTHREADCOUNT_H

#include "coremz/runtime/IntervalTimer.h"

class ShowThreadCount : public IntervalTimer {
  public:
    ShowThreadCount() {}
    ~ShowThreadCount() override;
    // The six totals of all machines, in the order the log shows them.
    void IntervalAction() override;
};

#endif
