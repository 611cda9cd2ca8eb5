// What the negotiator's inbound transactions share: the check that a report
// comes from a daemon of the cluster. (A request whose handler is not built
// is answered by the core's not-built driver, coremz/net/NotBuiltCommand.h.)
#ifndef CM_CMREQUEST_H
#define CM_CMREQUEST_H

#include "coremz/runtime/Thread.h"
#include "coremz/runtime/string.h"

class TransAction;

// Non-zero (with the reason) when tx, a report from a schedd or startd,
// must not run: it has to come over an authenticated connection from root
// or the negotiator's own user, from a machine of the cluster.
int cm_report_filter(TransAction &tx, string &reason);
// The refusal of such a report: logged with its reason; the result flag
// becomes 0, so the connection is closed and the sender does not wait for
// an answer. Returns 1.
int cm_report_refused(TransAction &tx, const string &reason);

// In the declaration of a transaction class that runs without the
// process-wide control.
#define CM_RELEASED_CONTROL \
    void set_thread_control() override { Thread::loseControl(); }

#endif
