// The order to the schedd holding a scale-across job to submit copies of
// it to the clusters that run parts of its step (DistributeJobCmd, 173),
// on the main cluster of scale-across scheduling. Wire form after the
// command code: string job id; the cluster names as a string-array element
// (member type 55, routed with its type code); end of record; then one XDR
// int from the schedd, 0 when it accepted the order, and the rest of the
// reply record skipped. Any other answer marks every named cluster of the
// job's first step for a retry. A failed send is repeated 3 times, then
// given up with one message.
//
// The order holds a reference on its job until it is released.
#ifndef CM_DISTRIBUTEJOBOUTBOUNDTRANSACTION_H
#define CM_DISTRIBUTEJOBOUTBOUNDTRANSACTION_H

#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/string.h"
#include "coremz/wire/Vector.h"

class cmJob;

class DistributeJobOutboundTransaction : public OutboundTransAction {
  public:
    enum { RETRY_LIMIT = 3 };
    DistributeJobOutboundTransaction(cmJob *job, const Vector<string> &clusters);
    ~DistributeJobOutboundTransaction() override;
    void do_command() override;
    int reInit(int retryCount) override;
    int ack() const { return _ack; }
    const Vector<string> &clusters() const { return _clusters; }

  private:
    cmJob *_job;  // one reference held
    Vector<string> _clusters;
    int _ack = 0;
};

#endif
