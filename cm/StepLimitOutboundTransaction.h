#ifndef CM_STEPLIMITOUTBOUNDTRANSACTION_H
#define CM_STEPLIMITOUTBOUNDTRANSACTION_H

#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/string.h"

// A running step passed its wall-clock limit (code 90). Wire form after
// the command code: string step id, XDR int limit kind (2 hard, 3 soft),
// the end of the record; then one XDR int from the startd (its value is
// not examined) and the rest of that record skipped.
class StepLimitOutboundTransaction : public OutboundTransAction {
  public:
    enum { HARD_LIMIT = 2, SOFT_LIMIT = 3 };
    StepLimitOutboundTransaction(int kind, const string &id)
        : OutboundTransAction(90, MZ_SOCKET_STREAM), limit_kind(kind), step_id(id) {}
    void do_command() override;

    int limit_kind;
    string step_id;
};

#endif
