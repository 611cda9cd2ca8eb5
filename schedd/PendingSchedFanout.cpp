// Bodies of operations other work owns (telling a step's interface
// client and its checkpoint client), declared where their owners put
// them, for the state machine to call until the owners' versions land.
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
