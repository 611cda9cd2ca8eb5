// Least bodies of operations the step start and state changes call that
// belong to neighbouring work: the start orders down the fan-out tree, the
// refusal and completion of a dispatched step, the scale-across dispatch,
// the start-executable order, interface clients, mail, the Globus log and
// the jobs of peer clusters.
#include "coremz/runtime/NotBuilt.h"
#include "coremz/runtime/debug.h"
#include "schedd/QdDaemon.h"
#include "schedd/ScheddStep.h"

int QdDaemon::sendStartOrders(ScheddStep *record, QdStep *) {
    MZ_NOT_BUILT("the start orders down the fan-out tree");
    dprintfx(D_ALWAYS, "JOB_START: Step %s is Pending; its start orders are not sent.\n",
             record ? record->stepId().data() : "");
    return 1;
}

void QdDaemon::scheddRejectStep(ScheddStep *record) {
    MZ_NOT_BUILT("the schedd's rejection of a dispatched step");
    dprintfx(D_ALWAYS, "JOB_START: Step %s is refused by the schedd.\n",
             record ? record->stepId().data() : "");
}

void QdDaemon::completeNonRestartableJob(ScheddStep *record, int) {
    MZ_NOT_BUILT("the completion of a step that may not restart");
    dprintfx(D_ALWAYS, "JOB_START: Step %s ran before and may not restart.\n",
             record ? record->stepId().data() : "");
}

int QdDaemon::dispatchScaleAcross(MzStream &, ScheddStep *, QdStep *, Vector<string> &) {
    MZ_NOT_BUILT("the dispatch of a scale-across step");
    return -1;
}

void QdDaemon::sendInitiateExec(ScheddStep *, int) {
    MZ_NOT_BUILT("the start-executable order of a parallel step");
}

void QdDaemon::tellAPI(ScheddStep *) { MZ_NOT_BUILT("the step notices to interface clients"); }

void QdDaemon::notifyUser(ScheddStep *, int, int) { MZ_NOT_BUILT("the mail to step owners"); }

void QdDaemon::writeGlobusLogFile(ScheddStep *, int) {}

int QdDaemon::remoteSendAllJobs(MzStream &, string &) {
    MZ_NOT_BUILT("the jobs spread over a peer cluster");
    return 0;
}
