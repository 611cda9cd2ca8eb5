// An entry of the start-and-preempt collection's list of starting steps: a
// step the backfill cycle decided to start, with the preempt method its own
// consumption counts with in its extra, while it waits for the steps it
// preempts (direct dependencies) and for steps preempted for others whose
// resources it needs too (indirect dependencies).
//
// The dependencies are entries of the collection's preempt-pending set; an
// entry stays valid while it is in the set. Everything here runs under the
// collection's lock.
#ifndef CM_STARTINGCMSTEPCONTAINER_H
#define CM_STARTINGCMSTEPCONTAINER_H

#include <ctime>
#include <list>

#include "coremz/wire/Vector.h"
#include "coremz/runtime/string.h"

class cmStep;
class PreemptPendingCMStepContainer;

struct StartingCMStepContainer {
    cmStep *step = nullptr;  // the entry's step (first field); not owned here
    int method = 1;          // PreemptResourcesTracker::_backfill_preempt_method
    time_t created = 0;
    std::list<PreemptPendingCMStepContainer *> direct_deps;    // the steps it preempts
    std::list<PreemptPendingCMStepContainer *> indirect_deps;  // preempted for others

    // The write lock of the entry's step unless it is except.
    void lock_step(cmStep *except);
    void unlock_step(cmStep *except);
    // The write lock of every direct dependency's step but except.
    void lock_p_steps(cmStep *except);
    void unlock_p_steps(cmStep *except);

    // Nothing left to wait for: the step is still Idle or Preempted and
    // every dependency answers isPreempted.
    bool isIndependent();
    bool isIndependentDirectly();
    bool isIndependentIndirectly();

    // Drops the indirect dependency on e (logged when there is none).
    void removeIndirectDependency(PreemptPendingCMStepContainer *e);
    // Drops and destroys every direct dependency whose step is preempted or
    // gone (they leave the collection's set too).
    void removePreemptSuccessDirectDependencies();
    // Drops every dependency: the satisfied direct ones are destroyed, the
    // others lose this entry as their preemptor or indirect preemptor.
    void removeAllDependencies();

    // The ids of the direct dependencies' steps, in order; their number.
    int buildPreemptWaitList(Vector<string> *list);
    void print();
};

#endif
