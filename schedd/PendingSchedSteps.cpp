// Least bodies of operations the step start and state changes call that
// belong to neighbouring work: the scale-across dispatch and the jobs of
// peer clusters.
#include "coremz/runtime/NotBuilt.h"
#include "coremz/runtime/debug.h"
#include "schedd/QdDaemon.h"
#include "schedd/ScheddStep.h"

int QdDaemon::dispatchScaleAcross(MzStream &, ScheddStep *, QdStep *, Vector<string> &) {
    MZ_NOT_BUILT("the dispatch of a scale-across step");
    return -1;
}

int QdDaemon::remoteSendAllJobs(MzStream &, string &) {
    MZ_NOT_BUILT("the jobs spread over a peer cluster");
    return 0;
}
