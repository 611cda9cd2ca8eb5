// What the client calls of the library (queries, modification) share: the
// process with its configuration read, the other cluster MZ_CLUSTER_LIST
// names, the invoking user's name, and a request to the negotiator answered
// with one integer.
#ifndef COREMZ_APICLIENT_H
#define COREMZ_APICLIENT_H

#include "coremz/runtime/string.h"

class ApiProcess;
class CmdParms;
class FileDesc;
class MzError;

namespace mzapi {

// The process, its configuration read; null with *why set (the caller
// deletes it) when the configuration cannot be read.
ApiProcess *configuredProcess(MzError **why);

// The one cluster of MZ_CLUSTER_LIST; empty for none or the local one.
string otherCluster(const char *list);

// The invoking user's name (informative only: daemons take the requester
// from the connection's credential).
string invokingUser();

// How long a request waits for each read and write of its connection:
// REQUEST_TIMEOUT seconds (300 when not set), the bound the daemons give a
// request too.
int requestTimeoutMs();

// Sends parms under code to the central manager's negotiator port (tried
// once, within requestTimeoutMs()) and reads its one-integer answer into
// *answer; 0 then. -2 with *why
// set (the caller deletes it) when the configuration cannot be read; -3
// with *why set to the error numbered unreachable, naming cmd, the host and
// the port, when no answer came. *sent_unanswered (when given) tells the
// request was sent and no answer came within the connection's time-out (it
// may still have been carried out) from no connection or no request sent.
int askNegotiator(int code, CmdParms &parms, const char *cmd, int unreachable, int *answer,
                  MzError **why, bool *sent_unanswered = nullptr);

// Hands e to the caller through *err (deletes it when err is null); rc.
int fail(MzError **err, int rc, MzError *e);

// Opens a file that travels with a request: read-only, closed on exec, with
// extra_flags (O_NOFOLLOW, say) added. Null with *why set when it cannot be
// opened or is not a regular file.
FileDesc *openForSending(const char *path, int extra_flags, const char **why);

}  // namespace mzapi

#endif
