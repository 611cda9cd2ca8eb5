// What the client calls of the library (queries, modification) share: the
// process with its configuration read, the other cluster MZ_CLUSTER_LIST
// names, and the invoking user's name.
#ifndef COREMZ_APICLIENT_H
#define COREMZ_APICLIENT_H

#include "coremz/runtime/string.h"

class ApiProcess;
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

}  // namespace mzapi

#endif
