// Waiting for the local clusters' answers on the main cluster.
#include "cm/scaleacross/ScaleAcrossAnswers.h"

#include "cm/state/MetaData.h"
#include "cm/state/ScaleAcrossStepData.h"
#include "cm/state/cmStep.h"
#include "coremz/runtime/debug.h"
#include "coremz/runtime/RefHolder.h"

namespace scale_across {

void collect_answers(cmStep *step, ScaleAcrossStepData &data, StepWaitLocks &locks,
                     const std::function<void(MetaData *)> &take) {
    const string id = step->id();
    for (;;) {
        // Queued answers are taken before anything is waited for, so an answer that is already
        // here costs no wait and is not lost to a timer that has run out.
        MetaData *m = data.popMetaData(data._order_states);
        if (m == nullptr) {
            if (data._order_states.isPending()) {
                if (data._timer.armed()) {
                    locks.releaseForWait(step);
                    data._order_states.wait();
                    locks.retakeAfterWait(step);
                    // A wake-up without expiry means an answer or a cancelled timer. The loop
                    // sorts them out: a cancelled timer is no longer armed and ends the wait on
                    // the next pass if orders are still pending.
                    if (data._timer.expired() == 0) continue;
                }
                if (data._timer.expired() != 0) {
                    dprintfx(D_FULLDEBUG, "SA: timeout waiting on %s\n", id.data());
                    data._order_states.timeout();
                } else {
                    dprintfx(D_FULLDEBUG, "SA: wait for %s ended without a timeout\n", id.data());
                }
                return;
            }
            // The last answer can arrive between the first pop and the pending check. Without this
            // second look it would stay in the queue while the wait reports that everything
            // arrived.
            m = data.popMetaData(data._order_states);
            if (m == nullptr) {
                dprintfx(D_FULLDEBUG, "SA: everything arrived for %s\n", id.data());
                return;
            }
        }
        // popMetaData hands out the queue's reference.
        RefHolder<MetaData> held =
            RefHolder<MetaData>::adopt(m, "ScaleAcrossStepData::popMetaData");
        dprintfx(D_FULLDEBUG, "SA: save %s for later processing\n", m->type_name());
        take(m);
        held.release();
    }
}

}  // namespace scale_across
