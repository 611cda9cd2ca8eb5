// What the machine records tell the backfill scheduler's collection of
// starting and preempting steps (cm/backfill/JobStartPreemptCollection.h)
// when a step of a schedd that went down, or one its schedd no longer
// knows, terminates: under the collection's lock, which comes before the
// step's in the lock order, the step's end and what follows it. The daemon
// object makes the implementation current while it lives.
#ifndef CM_STARTCOLLECTIONHOOKS_H
#define CM_STARTCOLLECTIONHOOKS_H

#include "cm/state/CmCurrent.h"

class Semaphore;
class cmStep;

// current(): the daemon's, while it lives; else null.
class StartCollectionHooks : public CmCurrent<StartCollectionHooks> {
  public:
    virtual ~StartCollectionHooks() = default;

    // The position a step's end reports when no starting entry waited for
    // it.
    enum { NO_POSITION = -1 };

    // The collection's lock ("JobStartPreemptCollection"; the collection is
    // made on first use).
    virtual Semaphore &lock() = 0;
    // The step terminated: the position of the starting entry that waited
    // for it, or NO_POSITION; then what follows the end, given that result.
    // Both under lock().
    virtual int stepTerminated(cmStep *step) = 0;
    virtual void afterStepTerminated(cmStep *step, int result) = 0;
};

#endif
