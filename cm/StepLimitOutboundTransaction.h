// Tells the startd of a step's machine that the step reached a wall-clock
// limit (code 90): kind 2 hard, 3 soft.
#ifndef CM_STEPLIMITOUTBOUNDTRANSACTION_H
#define CM_STEPLIMITOUTBOUNDTRANSACTION_H

#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/string.h"

class StepLimitOutboundTransaction : public OutboundTransAction {
  public:
    enum { HARD_LIMIT = 2, SOFT_LIMIT = 3 };
    StepLimitOutboundTransaction(int kind, const string &step_id);
    void do_command() override;

    int limit_kind;
    string step_id;
};

#endif
