// The order that tells a schedd a peer cluster went down (code 187): the
// schedd marks the cluster down on its side and vacates the named steps,
// its scale-across steps that were being started across clusters (Pending).
// Wire form after the command code: the cluster's name (string), the step
// ids (count, growth increment 5, each "%s.%d.%d"), the end of the record;
// then one XDR int from the schedd, only logged.
//
// A failed send goes out again while the schedd is marked up, at most
// MAX_RETRIES times: a schedd that is gone must not hold its queue for ever
// (its reset resends its jobs, and the steps with them).
#ifndef CM_CLUSTERDOWNOUTBOUNDTX_H
#define CM_CLUSTERDOWNOUTBOUNDTX_H

#include <vector>

#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/string.h"
#include "coremz/wire/Vector.h"

class ClusterDownOutboundTx : public OutboundTransAction {
  public:
    enum { MAX_RETRIES = 5 };
    ClusterDownOutboundTx(const string &cluster, const std::vector<string> &steps);
    void do_command() override;
    int reInit(int retryCount) override;
    const string &cluster() const { return _cluster; }
    const Vector<string> &steps() const { return _steps; }
    int answer() const { return _answer; }

  private:
    string _cluster;
    Vector<string> _steps{0, 5};
    int _answer = -1;
};

#endif
