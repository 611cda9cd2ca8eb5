// A local cluster's side of its main's synchronisation.
#include "cm/scaleacross/ScaleAcrossLocalSync.h"

#include "cm/state/MetaData.h"
#include "cm/state/ScaleAcrossStepData.h"
#include "cm/state/cmStep.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/Timer.h"
#include "coremz/runtime/debug.h"

namespace {

// Makes a local cluster's dispatch pass follow the step its main is synchronised on.
// processScaleAcrossSynchronization loops over getNextScaleAcrossSynchronizeStep, which answers
// the main, looks up the named step, waits when none is named, and compares queue positions to
// decide what is served next. The synchronisation fields can change while a pass runs, so they are
// read and written under _scale_across_lock and looked at afresh on each turn. The lock is not
// held across a Services call or the wait.
const char *const kRef = "ScaleAcrossLocalSync";

// Both fields change in one hold, so a reader cannot see a step id left over from a
// synchronisation that has ended. response_due is left alone: an answer still owed stays owed
// until the next respondToMainWithSynchronization.
void release(ScaleAcrossLocalSync::Sync &sync) {
    MZ_WRITE_HOLD(hold, sync.lock, "_scale_across_lock");
    sync.synchronized = false;
    sync.synchronize_step = string();
}

// The result is a snapshot. An order can change the flag as soon as the hold ends, so callers read
// the state again on their next turn.
bool synchronized(ScaleAcrossLocalSync::Sync &sync) {
    MZ_READ_HOLD(hold, sync.lock, "_scale_across_lock");
    return sync.synchronized;
}

}  // namespace

void ScaleAcrossLocalSync::respondToMainWithSynchronization(Sync &sync, Services &services) {
    bool due = false;
    {
        MZ_WRITE_HOLD(hold, sync.lock, "_scale_across_lock");
        if (sync.synchronize_step.length() == 0)
            dprintfx(D_FULLDEBUG, "SA: LOCAL is synchronized on [dispatch cycle]\n");
        else
            dprintfx(D_FULLDEBUG, "SA: LOCAL is synchronized on %s\n",
                     sync.synchronize_step.data());
        // Reading and clearing the flag in one write hold claims the answer: two orders before
        // this point give one answer, while an order after it sets the flag again and gets its
        // own.
        due = sync.response_due;
        sync.response_due = false;
    }
    if (!due) return;
    RefHolder<MetaResponseSynchronize> answer(new MetaResponseSynchronize(), kRef);
    services.queueMain({answer.get()});
    dprintfx(D_FULLDEBUG, "SA: LOCAL queued MetaResponseSynchronize() to main.\n");
}

// Null has three causes: no synchronisation, synchronisation on the whole cycle, or an id that
// idleStep does not know, which also drops the synchronisation. The caller need not tell them
// apart, because the wait that follows returns at once unless the whole cycle is meant.
cmStep *ScaleAcrossLocalSync::getScaleAcrossSynchronizeStep(Sync &sync, Services &services) {
    string id;
    {
        MZ_READ_HOLD(hold, sync.lock, "_scale_across_lock");
        if (!sync.synchronized || sync.synchronize_step.length() == 0) return nullptr;
        // Copied so that the lookup runs without the lock; release() below takes the same lock for
        // writing, so this hold must have ended by then.
        id = sync.synchronize_step;
    }
    if (cmStep *s = services.idleStep(id)) return s;
    dprintfx(D_FULLDEBUG,
             "SA: ERROR: can not proceed under synchronization: step %s not found. Releasing "
             "synchronization.\n",
             id.data());
    release(sync);
    return nullptr;
}

void ScaleAcrossLocalSync::waitNextScaleAcrossSynchronizeStep(Sync &sync) {
    {
        MZ_READ_HOLD(hold, sync.lock, "_scale_across_lock");
        if (!sync.synchronized) {
            dprintfx(D_NEGOTIATE, "SA: unsynchronize [dispatch cycle]\n");
            return;
        }
        // A step has been named since the caller looked, so there is nothing to wait for and the
        // caller's loop picks it up.
        if (sync.synchronize_step.length() != 0) return;
    }
    dprintfx(D_NEGOTIATE, "SA: synchronize requested on [dispatch cycle]\n");
    // Bounded by the negotiator's timer, armed by the synchronize order.
    if (sync.timer.armed()) {
        sync.states.wait();
        if (sync.timer.expired() == 0 && sync.timer.armed()) return;  // an order came
    }
    if (sync.timer.expired() == 0) {
        // Not running: cancelled by an unsynchronize (nothing left to do),
        // or never armed, when nothing would end the wait.
        MZ_READ_HOLD(hold, sync.lock, "_scale_across_lock");
        if (!sync.synchronized || sync.synchronize_step.length() != 0) return;
    }
    dprintfx(D_FULLDEBUG, "SA: timed out waiting for synchronize order\n");
    // Dropping the synchronisation is what ends the caller's loop: its next turn finds the flag
    // false and returns null.
    release(sync);
}

cmStep *ScaleAcrossLocalSync::getNextScaleAcrossSynchronizeStep(cmStep *current, Sync &sync,
                                                                Services &services) {
    dprintfx(D_FULLDEBUG, "SA: cm_step = %s queuePosition = %d\n", current->id().data(),
             current->_queue_position);
    for (;;) {
        // Answering comes first on each turn, so an order that ended the wait below is
        // acknowledged before its step is acted on.
        respondToMainWithSynchronization(sync, services);
        if (!synchronized(sync)) return nullptr;
        cmStep *s = getScaleAcrossSynchronizeStep(sync, services);
        if (s == nullptr) {
            waitNextScaleAcrossSynchronizeStep(sync);
            continue;
        }
        const int sp = s->_queue_position, cp = current->_queue_position;
        dprintfx(D_FULLDEBUG,
                 "SA: sync_cm_step = %s, queuePosition = %d, cm_step = %s queuePosition = %d\n",
                 s->id().data(), sp, current->id().data(), cp);
        // A smaller position is nearer the head of the queue. With current at 5, a step at 2 is
        // returned to be served first, one at 5 gives current, and one at 7 gives null so that the
        // pass goes on with current.
        if (sp < cp) {
            dprintfx(D_FULLDEBUG,
                     "SA: synchronizing on step %s queue_position %d which is above current step "
                     "%s queue_position %d\n",
                     s->id().data(), sp, current->id().data(), cp);
            return s;
        }
        if (sp == cp) {
            dprintfx(D_FULLDEBUG,
                     "SA: synchronizing on step %s queue_position %d which is the current step\n",
                     s->id().data(), sp);
            // Hands back current itself, since processScaleAcrossSynchronization recognises its
            // last turn by comparing pointers.
            return current;
        }
        dprintfx(D_FULLDEBUG,
                 "SA: synchronizing on step %s queue_position %d which is below current step %s "
                 "queue_position %d\n",
                 s->id().data(), sp, current->id().data(), cp);
        return nullptr;
    }
}

void ScaleAcrossLocalSync::processScaleAcrossSynchronization(cmStep *step, Sync &sync,
                                                             Services &services) {
    if (!synchronized(sync)) {
        dprintfx(D_FULLDEBUG, "SA: LOCAL is not synchronized\n");
        return;
    }
    // Sent before the scale-across test, so the main gets its answer even when this step is of
    // another kind and the pass moves on without waiting.
    respondToMainWithSynchronization(sync, services);
    const string id = step->id();
    if (!services.isScaleAcross(step)) {
        dprintfx(D_FULLDEBUG, "SA: LOCAL is synchronized, step %s is not scale-across\n",
                 id.data());
        return;
    }
    dprintfx(
        D_FULLDEBUG,
        "SA: LOCAL is synchronized, step %s is scale-across. Will wait for orders from main.\n",
        id.data());
    while (cmStep *s = getNextScaleAcrossSynchronizeStep(step, sync, services)) {
        if (!services.hasTopDog(s)) {
            services.setTopDogFudge(s, 120);
            if (s->_scale_across_step_data != nullptr) s->getScaleAcross()._prior_T_NOW = 0;
        } else {
            dprintfx(D_NEGOTIATE,
                     "SA: step %s is a scale-across top-dog. releasing resources, due to "
                     "synchronization on step.\n",
                     s->id().data());
            if (!services.withdrawTopDog(s))
                dprintfx(D_ALWAYS,
                         "SA: ERROR in %s: expected to find TopDog object for step %s, but it was "
                         "not found\n",
                         "processScaleAcrossSynchronization", s->id().data());
        }
        // The step the pass is at is left to the pass; only steps ahead of it are dispatched here.
        // After a dispatch the loop asks again, as the main may have moved on to another step.
        if (s == step) return;
        services.dispatchStep(s);
    }
}
