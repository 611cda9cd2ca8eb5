// Least bodies of operations the step start and state changes call that
// belong to neighbouring work: the jobs of peer clusters.
#include "coremz/runtime/NotBuilt.h"
#include "coremz/runtime/debug.h"
#include "schedd/daemon/QdDaemon.h"
#include "schedd/records/ScheddStep.h"

int QdDaemon::remoteSendAllJobs(MzStream &, string &) {
    MZ_NOT_BUILT("the jobs spread over a peer cluster");
    return 0;
}
