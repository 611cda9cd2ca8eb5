#ifndef CM_STEPLIMITOUTBOUNDTRANSACTION_H
#define CM_STEPLIMITOUTBOUNDTRANSACTION_H

#include "coremz/net/AllCommands.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/net/StepLimitKind.h"
#include "coremz/runtime/string.h"

// A running step passed its wall-clock limit (code 90). Wire form after
// the command code: string step id, XDR int limit kind (the wall-clock
// hard or soft limit of MzStepLimitKind),
// the end of the record; then one XDR int from the startd (its value is
// not examined) and the rest of that record skipped.
class StepLimitOutboundTransaction : public OutboundTransAction {
  public:
    StepLimitOutboundTransaction(int kind, const string &id)
        : OutboundTransAction(MZ_CMD_STEP_LIMIT, MZ_SOCKET_STREAM), limit_kind(kind), step_id(id) {}
    void do_command() override;

    int limit_kind;
    string step_id;
};

#endif
