// The order that cancels, at the schedd that sent it, a remote job whose id
// this negotiator already holds for another job (code 148). Wire form after
// the command code: the job id (string), the end of the record; then one
// XDR int from the schedd: 1 done, anything else a failed attempt. A failed
// attempt is sent again up to RETRY_LIMIT times, then dropped with a line.
#ifndef CM_REMOVEDUPLICATEREMOTEJOBOUTBOUNDTRANSACTION_H
#define CM_REMOVEDUPLICATEREMOTEJOBOUTBOUNDTRANSACTION_H

#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/string.h"

class RemoveDuplicateRemoteJobOutboundTransaction : public OutboundTransAction {
  public:
    enum { RETRY_LIMIT = 5 };
    explicit RemoveDuplicateRemoteJobOutboundTransaction(const string &job);
    void do_command() override;
    int reInit(int retryCount) override;
    const string &job() const { return _job; }

  private:
    string _job;
    int _retries = 0;
};

#endif
