/*
 * Holds step updates in two pairs of parallel vectors under one lock until they are applied in a
 * batch. queue adds a pair, take empties both groups under the lock, and processAll then runs
 * apply on each entry without holding it. Each entry carries one step reference, which passes
 * through take to processAll and is released there; processOne does the same for a single update
 * that skips the queue.
 */
#include "cm/inbound/PendingStatusUpdates.h"

#include <vector>

#include "cm/state/NegotiatorContext.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmStep.h"
#include "cm/inbound/InboundScheddTransAction.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/debug.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/RefHolder.h"

namespace {
const char *const pending_lock_name = "pending_status_update_lock";
const char *const ONE_SIG = "void cm::processPendingStatusUpdate(cmStep*, AllCommands)";
}  // namespace

// The negotiator is kept by reference, so it has to outlive this object.
PendingStatusUpdates::PendingStatusUpdates(NegotiatorContext &negotiator)
    : _negotiator(negotiator), _lock(1, 0, 0) {
    _lock.set_lock_name(pending_lock_name);
}

// The trace texts keep the daemon's names, which the lock traces have
// always shown.
void PendingStatusUpdates::queue(cmStep *step, AllCommands code) {
    static const char *sig = "void cm::pendingStatusUpdate(cmStep*, AllCommands)";
    if (step == nullptr) {
        dprintfx(D_ALWAYS, "%s: no step for the status update of command %d; ignored.\n", sig,
                 static_cast<int>(code));
        return;
    }
    {
        // Step and code go in under one hold, because only their equal index ties them together.
        SemaphoreHolder hold(_lock, SemaphoreHolder::WRITE, pending_lock_name, sig);
        if (step->in_fastpath_class) {
            _fastpath_codes.insert(code);
            _fastpath_steps.insert(step);
        } else {
            _codes.insert(code);
            _steps.insert(step);
        }
    }
    // Set once the entry is in place, so a cycle started by this flag finds it.
    _negotiator.cycle_wanted = 1;
}

int PendingStatusUpdates::count() {
    static const char *sig = "int cm::pendingStatusUpdates()";
    SemaphoreHolder hold(_lock, SemaphoreHolder::READ, pending_lock_name, sig);
    return _fastpath_codes.size() + _codes.size();
}

int PendingStatusUpdates::take(SimpleVector<cmStep *> &steps, SimpleVector<AllCommands> &codes) {
    static const char *sig =
        "int cm::pendingStatusUpdates(SimpleVector<cmStep*>&, SimpleVector<AllCommands>&)";
    // A write hold, as the vectors are emptied too: an update queued during the copy would
    // otherwise be cleared unseen.
    SemaphoreHolder hold(_lock, SemaphoreHolder::WRITE, pending_lock_name, sig);
    int moved = 0;
    // The code vectors count the entries; the step vectors run alongside.
    for (int i = 0; i < _fastpath_codes.size(); i++, moved++) {
        // Entries are appended, so n matches the indexes only if the caller's vectors start empty,
        // as in processAll. If B, fast-path A and C arrive in that order, the result is A, B, C
        // and 3.
        codes.insert(_fastpath_codes[i]);
        steps.insert(_fastpath_steps[i]);
    }
    for (int i = 0; i < _codes.size(); i++, moved++) {
        codes.insert(_codes[i]);
        steps.insert(_steps[i]);
    }
    _fastpath_codes.clear();
    _fastpath_steps.clear();
    _codes.clear();
    _steps.clear();
    hold.release();
    return moved;
}

int PendingStatusUpdates::processAll() {
    SimpleVector<cmStep *> steps(0, 5);
    SimpleVector<AllCommands> codes(0, 5);
    // The entries are moved out first, so that reports arriving meanwhile
    // are never held up behind the state changes.
    int n = take(steps, codes);
    // Each step's reference goes back after its update, or on a throw out
    // of one, with the references of the updates not applied yet.
    std::vector<RefHolder<cmStep>> held;
    // Room for all holders up front, so no push_back has to grow the vector halfway through
    // adopting.
    held.reserve(n);
    for (int i = 0; i < n; i++) held.push_back(RefHolder<cmStep>::adopt(steps[i], ONE_SIG));
    for (int i = 0; i < n; i++) {
        if (!held[i]) continue;
        apply(held[i].get(), codes[i]);
        // Released at once, so a finished step is not kept alive until the batch ends.
        held[i].release();
    }
    return n;
}

// Uses up the caller's reference, even if the update throws.
void PendingStatusUpdates::processOne(cmStep *step, AllCommands code) {
    if (step == nullptr) return;
    RefHolder<cmStep> held = RefHolder<cmStep>::adopt(step, ONE_SIG);
    apply(step, code);
}

// Maps the code to the handler that does the work. An unlisted code is logged and changes nothing,
// and the caller still releases the reference.
void PendingStatusUpdates::apply(cmStep *step, AllCommands code) {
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
}
