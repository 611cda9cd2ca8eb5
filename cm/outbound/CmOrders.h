// Notices the negotiator sends to other daemons: the notice to the local
// master that this machine runs the central manager (code 67) and the
// request to a startd to verify the steps it runs (code 50). The wall-clock
// limit notice (code 90) is in cm/StepLimitOutboundTransaction.h.
#ifndef CM_CMORDERS_H
#define CM_CMORDERS_H

#include "coremz/net/AllCommands.h"
#include "coremz/net/OutboundTransAction.h"

// No body: the code, then the end of the record. Runs without the
// process-wide control.
class CMnotifyTxOut : public OutboundTransAction {
  public:
    CMnotifyTxOut() : OutboundTransAction(MZ_CMD_CM_NOTIFY, MZ_SOCKET_STREAM) {}
    void set_thread_control() override;
    void do_command() override;
};

class VerifyJobsOutboundTransaction : public OutboundTransAction {
  public:
    VerifyJobsOutboundTransaction(int code = 50, SocketType type = MZ_SOCKET_STREAM)
        : OutboundTransAction(code, type) {}
    // The order is an empty record: the startd verifies the steps it runs.
    void do_command() override;
};

#endif
