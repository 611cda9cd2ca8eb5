// Pending status updates: the schedds' step state reports arrive on listener
// threads, are queued here as (step, code) pairs and are applied on the
// negotiate thread before its next cycle (or on a tapping thread when cycles
// run only on request). Reports of steps in a fast-path class are applied
// first.
#include "cm/state/cmJob.h"
#include "cm/state/cmStep.h"
#include "cm/daemon/cm.h"
#include "cm/inbound/InboundScheddTransAction.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/debug.h"

namespace {
const char *const pending_lock_name = "pending_status_update_lock";
}  // namespace

void cm::pendingStatusUpdate(cmStep *step, AllCommands code) {
    static const char *sig = "void cm::pendingStatusUpdate(cmStep*, AllCommands)";
    if (step == nullptr) {
        dprintfx(D_ALWAYS, "%s: no step for the status update of command %d; ignored.\n", sig,
                 static_cast<int>(code));
        return;
    }
    mz_write_lock(pending_status_update_lock, pending_lock_name, sig);
    if (step->in_fastpath_class) {
        pending_fastpath_codes.insert(code);
        pending_fastpath_steps.insert(step);
    } else {
        pending_codes.insert(code);
        pending_steps.insert(step);
    }
    mz_unlock(pending_status_update_lock, pending_lock_name, sig);
    cycle_wanted = 1;
}

int cm::pendingStatusUpdates() {
    static const char *sig = "int cm::pendingStatusUpdates()";
    mz_read_lock(pending_status_update_lock, pending_lock_name, sig);
    int n = pending_fastpath_codes.size() + pending_codes.size();
    mz_unlock(pending_status_update_lock, pending_lock_name, sig);
    return n;
}

int cm::pendingStatusUpdates(SimpleVector<cmStep *> &steps, SimpleVector<AllCommands> &codes) {
    static const char *sig =
        "int cm::pendingStatusUpdates(SimpleVector<cmStep*>&, SimpleVector<AllCommands>&)";
    mz_write_lock(pending_status_update_lock, pending_lock_name, sig);
    int moved = 0;
    // The code vectors count the entries; the step vectors run alongside.
    for (int i = 0; i < pending_fastpath_codes.size(); i++, moved++) {
        codes.insert(pending_fastpath_codes[i]);
        steps.insert(pending_fastpath_steps[i]);
    }
    for (int i = 0; i < pending_codes.size(); i++, moved++) {
        codes.insert(pending_codes[i]);
        steps.insert(pending_steps[i]);
    }
    pending_fastpath_codes.clear();
    pending_fastpath_steps.clear();
    pending_codes.clear();
    pending_steps.clear();
    mz_unlock(pending_status_update_lock, pending_lock_name, sig);
    return moved;
}

int cm::processPendingStatusUpdates() {
    SimpleVector<cmStep *> steps(0, 5);
    SimpleVector<AllCommands> codes(0, 5);
    // The entries are moved out first, so that reports arriving meanwhile
    // are never held up behind the state changes.
    int n = pendingStatusUpdates(steps, codes);
    for (int i = 0; i < n; i++) processPendingStatusUpdate(steps[i], codes[i]);
    return n;
}

void cm::processPendingStatusUpdate(cmStep *step, AllCommands code) {
    static const char *sig = "void cm::processPendingStatusUpdate(cmStep*, AllCommands)";
    if (step == nullptr) return;
    switch (code) {
        case MZ_CMD_JOB_REMOVED:
            JobRemovedCommand::do_work(step);
            break;
        case MZ_CMD_JOB_STARTED:
            JobStartedCommand::do_work(step);
            break;
        case MZ_CMD_JOB_COMPLETED:
            JobCompletedCommand::do_work(step);
            break;
        case MZ_CMD_JOB_REJECTED:
            JobRejectedCommand::do_work(step);
            break;
        case MZ_CMD_JOB_VACATED:
            JobVacatedCommand::do_work(step);
            break;
        case MZ_CMD_PREEMPTED_JOB:
            JobPreemptedInboundTransaction::do_work(step);
            break;
        case MZ_CMD_RESUMED_JOB:
            JobResumedInboundTransaction::do_work(step);
            break;
        case MZ_CMD_STARTING_JOB:
            JobStartingInboundTransaction::do_work(step);
            break;
        default:
            dprintfx(D_ALWAYS, "ERROR: This function does not process command %d for step %s\n",
                     static_cast<int>(code), step->id().data());
            break;
    }
    step->rel_ref(sig);
}
