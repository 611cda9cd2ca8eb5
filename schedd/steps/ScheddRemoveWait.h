// The bounded wait of a removal. A step whose remove orders are out stays
// Remove Pending until each of its machines reports the step's end there.
// A starter that hangs never reports: when the wait runs out, the step is
// removed by force on every machine that has not answered
// (QdDaemon::forceRemoveByMachine), so that it ends Removed and its machines
// are given back.
//
// The wait is twice the starter's termination wait (STARTER_TERMINATE_WAIT
// seconds, 120 by default): a starter that works has killed the step's
// processes and reported by then.
#ifndef SCHEDD_SCHEDDREMOVEWAIT_H
#define SCHEDD_SCHEDDREMOVEWAIT_H

#include <cstdint>

class ScheddStepOrders;
class ScheddStep;

class ScheddRemoveWait {
  public:
    // Starts the wait for the step's current dispatch, unless one runs for
    // it already. The caller holds the step's write lock.
    static void start(ScheddStepOrders *daemon, ScheddStep *record);
    // Ends every wait without acting, and returns once their threads have
    // ended.
    static void cancelAll();
    // Seconds of the wait, from the configuration.
    static int seconds();
    // The wait ran out: the step, still Remove Pending under the same
    // dispatch, is removed by force on every machine whose status has not
    // ended. Takes the step's write lock.
    static void expired(ScheddStepOrders *daemon, ScheddStep *record, int64_t dispatchTime);
};

#endif
