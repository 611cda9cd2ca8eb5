// The preempt order to a step's schedd (code 95): the step id and the
// step's preemption text. The two route levels the preempting step sets are
// not sent.
#ifndef CM_PREEMPTJOBOUTBOUNDTRANSACTION_H
#define CM_PREEMPTJOBOUTBOUNDTRANSACTION_H

#include "coremz/net/AllCommands.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/string.h"

class PreemptJobOutboundTransaction : public OutboundTransAction {
  public:
    PreemptJobOutboundTransaction(const string &step_id, const string &reason)
        : OutboundTransAction(MZ_CMD_PREEMPT_JOB, MZ_SOCKET_STREAM),
          step_id(step_id),
          reason(reason) {}
    // Sends the two texts and reads the schedd's answer; only an answer of
    // 1 is success.
    void do_command() override;

    string step_id;
    string reason;
};

#endif
