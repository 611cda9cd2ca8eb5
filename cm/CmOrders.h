// Notices the negotiator sends to other daemons: the notice to the local
// master that this machine runs the central manager (code 67), the request
// to a startd to verify the steps it runs (code 50) and the wall-clock
// limit notice to the startd of a step's machine (code 90).
#ifndef CM_CMORDERS_H
#define CM_CMORDERS_H

#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/string.h"

// No body: the code, then the end of the record. Runs without the
// process-wide control.
class CMnotifyTxOut : public OutboundTransAction {
  public:
    CMnotifyTxOut() : OutboundTransAction(67, MZ_SOCKET_STREAM) {}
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

// A running step passed its wall-clock limit (code 90). Wire form after
// the command code: string step id, XDR int limit kind (2 hard, 3 soft),
// the end of the record; then one XDR int from the startd (its value is
// not examined) and the rest of that record skipped.
class StepLimitOutboundTransaction : public OutboundTransAction {
  public:
    enum { HARD_LIMIT = 2, SOFT_LIMIT = 3 };
    StepLimitOutboundTransaction(int limit_kind, const string &step_id)
        : OutboundTransAction(90, MZ_SOCKET_STREAM), _limit_kind(limit_kind), _step_id(step_id) {}
    void do_command() override;
    int limitKind() const { return _limit_kind; }
    const string &stepId() const { return _step_id; }

  private:
    int _limit_kind;
    string _step_id;
};

#endif
