/*
 * Recomputes the priority of waiting steps on each timer tick, in two passes. The scan runs with
 * rebalancing set, so check_step lets a waiting step through only when its freshly computed value
 * differs from the stored one. The requeueing then runs with the flag clear and under the
 * update-queues lock, where process_step moves each step under its own write hold.
 */
#include "cm/daemon/Rebalance.h"

#include "cm/state/AuxClassRec.h"
#include "cm/daemon/cm.h"
#include "cm/state/cmQueueSupport.h"
#include "cm/state/cmStep.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/ContextHold.h"
#include "coremz/wire/Vector.h"

int Rebalance::check_step(cmStep *step) {
    ContextHold locked(step, ContextHold::READ);
    int accept = 1;
    switch (step->state_code) {
        case Step::PENDING:
        case Step::STARTING:
        case Step::RUNNING:
        case Step::REMOVE_PENDING:
        case Step::VACATE_PENDING:
        case Step::COMPLETED:
        case Step::REMOVED:
        case Step::CANCELED:
        case Step::NOTRUN:
            accept = 0;
            break;
        default:
            // With the flag clear, accept stays 1 and a waiting step passes without its priority
            // being computed.
            if (rebalancing) {
                const int now = step->calculate_sysprio();
                accept = now != step->sysprio;
                if (accept)
                    dprintfx(D_FULLDEBUG, "Sysprio of step %s has changed from %d to %d\n",
                             step->id().data(), step->sysprio, now);
            }
            break;
    }
    return accept;
}

void Rebalance::process_step(cmStep *step) {
    cm *n = cm::thecm;
    if (n == nullptr) return;
    ContextHold locked(step, ContextHold::WRITE);
    // Computed afresh, because check_step gave up its read hold after comparing. If the result is
    // back at the stored value by now, the step keeps its place.
    const int value = step->calculate_sysprio();
    if (value != step->sysprio) {
        // The step must leave the queues while sysprio still holds the value it was filed under;
        // changing the ordering key first would leave it misplaced.
        n->dequeue_step(step);
        if (step_queued(step)) {
            remove_from_queued_queues(step);
        } else {
            remove_from_not_queued_queues(step);
            step->flags &= ~cmStep::HELD_BACK;
        }
        // The old value is saved before it is overwritten: going from 100 to 120 leaves
        // previous_sysprio at 100 and the other two at 120.
        step->previous_sysprio = step->sysprio;
        step->computed_sysprio = value;
        step->sysprio = value;
        n->add_to_user(step);
        n->enqueue_step(step);
        dprintfx(D_FULLDEBUG, "Changed sysprio of step %s to %d\n", step->id().data(), value);
    }
}

void Rebalance::IntervalAction() {
    static const char *sig = "virtual void Rebalance::IntervalAction()";
    dprintfx(D_PERF, "Rebalance::IntervalAction: Entered\n");
    dprintfx(D_FULLDEBUG, "Entering Rebalancing waiting jobs interval - %d secs \n",
             interval() / 1000);
    cm *n = cm::thecm;
    if (n != nullptr) {
        Vector<cmStep *> steps(0, 5);
        rebalancing = 1;
        n->scan_steps(&steps, this);
        rebalancing = 0;
        SemaphoreHolder queues(n->update_queues_lock, SemaphoreHolder::WRITE, "Update Queues", sig);
        process_step_list(&steps);
        queues.release();
    }
    dprintfx(D_PERF, "Rebalance::IntervalAction: Exiting\n");
}
