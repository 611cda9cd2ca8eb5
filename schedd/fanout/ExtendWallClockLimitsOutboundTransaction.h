// The wall-clock extension order (35) to the startd of a step's primary
// machine, for a central manager whose scheduler leaves the wall-clock
// limits to the startds. Payload: the step id and its dispatch time (as
// every direct order to a startd), the seconds added to the hard limit and
// the seconds added to the soft limit (0: that limit stays), each an XDR
// 64-bit integer, then the end of the record; the startd answers one int
// (1 done, 0 the step is not there, -1 refused), which changes nothing
// here. Its retries are bounded (a dead startd must not hold its machine's
// queue for ever); a dropped order is logged.
#ifndef SCHEDD_EXTENDWALLCLOCKLIMITSOUTBOUNDTRANSACTION_H
#define SCHEDD_EXTENDWALLCLOCKLIMITSOUTBOUNDTRANSACTION_H

#include <cstdint>

#include "coremz/runtime/string.h"
#include "schedd/fanout/OutboundStepTransAction.h"

class ExtendWallClockLimitsOutboundTransaction : public OutboundStepTransAction {
  public:
    ExtendWallClockLimitsOutboundTransaction(ScheddStep *record, int64_t hardSeconds,
                                             int64_t softSeconds, const string &machine);
    ~ExtendWallClockLimitsOutboundTransaction() override;

    void do_command() override;
    int reInit(int retryCount) override;

    int64_t hardSeconds() const { return _hard; }
    int64_t softSeconds() const { return _soft; }
    const string &machineName() const { return _machine; }
    int answer() const { return _answer; }

  private:
    int64_t _hard;
    int64_t _soft;
    string _machine;
    int _answer = -2;
};

#endif
