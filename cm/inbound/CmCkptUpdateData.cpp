/*
 * Takes a checkpointing step off both wall-clock queues at the start. At the end it moves the
 * step's two end times by the checkpoint's duration, then hands the step to the scheduler's
 * wall-clock queue handling. The base class runs first in both methods, and its return code is
 * passed on.
 */
#include "cm/inbound/CmCkptUpdateData.h"

#include <cstdint>

#include "cm/scheduler/Scheduler.h"
#include "cm/reservations/ReservationContext.h"
#include "cm/state/cmStep.h"

int CmCkptUpdateData::processCkptStart(Step *step) {
    int rc = CkptUpdateData::processCkptStart(step);
    ReservationContext *negotiator = ReservationContext::the();
    if (negotiator != nullptr && step != nullptr) {
        // The queues hold a reference on each step they hold.
        if (negotiator->wallclock_hard_queue.dequeue(step)) step->rel_ref("wall-clock queue");
        if (negotiator->wallclock_soft_queue.dequeue(step)) step->rel_ref("wall-clock queue");
    }
    return rc;
}

int CmCkptUpdateData::processCkptEnd(Step *step) {
    int rc = CkptUpdateData::processCkptEnd(step);
    cmStep *s = dynamic_cast<cmStep *>(step);
    if (s == nullptr) return rc;
    // 32-bit seconds; a difference that does not fit counts as none.
    int64_t d = static_cast<int64_t>(end_time) - static_cast<int64_t>(start_time);
    // With start 1000 and end 1090 both end times get 90; a zero or negative difference leaves
    // them alone.
    if (d > 0 && d <= INT32_MAX) {
        s->adj_expected_end_time(static_cast<int>(d));
        s->adj_soft_limit_end_time(static_cast<int>(d));
    }
    ReservationContext *negotiator = ReservationContext::the();
    if (negotiator != nullptr && negotiator->scheduler != nullptr)
        negotiator->scheduler->manage_wallclockqueue(s);
    return rc;
}
