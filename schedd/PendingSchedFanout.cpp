// Bodies of operations other work owns (the API clients, the job
// commands), declared where their owners
// put them, for the fan-out tree and the state machine to call until the
// owners' versions land. Where a least body must act for a step to move
// on (a machine's status, the start of a step's executable, the running
// mark, the sorting of machines for a job command), it does only that.
#include "coremz/model/Job.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/Status.h"
#include "coremz/model/Step.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/runtime/NotBuilt.h"
#include "coremz/runtime/debug.h"
#include "schedd/QdDaemon.h"
#include "schedd/QdStep.h"
#include "schedd/ScheddStep.h"

void QdDaemon::tellAPI(ScheddStep *) { MZ_NOT_BUILT("telling a step's API client"); }

void QdDaemon::tellCkptAPI(ScheddStep *) { MZ_NOT_BUILT("answering a step's checkpoint client"); }

void QdDaemon::sendHoldCmd(ScheddStep *record, int holdType) {
    MZ_NOT_BUILT("the hold request to the central manager");
    dprintfx(D_SCHEDD, "sendHoldCmd: Step %s: %s hold request not sent.\n",
             record ? record->stepId().data() : "", holdType ? "system" : "user");
}

void QdDaemon::terminateCoscheduleSteps(ScheddStep *, int) {
    MZ_NOT_BUILT("ending the coscheduled steps of a step");
}
