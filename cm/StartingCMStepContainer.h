// An entry of the start-and-preempt collection's list of starting steps: a
// step the backfill cycle decided to start, with the preempt method its
// resources were planned with, while it waits for the steps it preempts.
#ifndef CM_STARTINGCMSTEPCONTAINER_H
#define CM_STARTINGCMSTEPCONTAINER_H

#include <ctime>

class cmStep;

struct StartingCMStepContainer {
    cmStep *step = nullptr;  // the entry's step (first field); not owned here
    int method = 1;          // PreemptResourcesTracker::_backfill_preempt_method
    time_t created = 0;
};

#endif
