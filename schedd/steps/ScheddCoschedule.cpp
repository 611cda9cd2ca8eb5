/*
 * Passes the end of one coscheduled step on to the other flagged steps of the same job. The
 * caller's thread collects the sibling ids, looks each one up and hands it to a worker thread
 * together with a step reference. The worker locks its sibling, lets coscheduleAction choose from
 * the sibling's current state, and removes or vacates it. The caller takes no sibling's lock here.
 */
#include "schedd/steps/ScheddCoschedule.h"

#include <vector>

#include "coremz/model/Job.h"
#include "coremz/model/Status.h"
#include "coremz/model/Step.h"
#include "coremz/model/StepVars.h"
#include "coremz/runtime/debug.h"
#include "schedd/context/ScheddRegistry.h"
#include "schedd/context/ScheddStepOrders.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddJob.h"
#include "schedd/steps/ScheddJobEnd.h"
#include "schedd/records/ScheddStep.h"
#include "coremz/runtime/RefHolder.h"

namespace {

// Carries one sibling to its thread. Once the thread has started, it owns both this object and the
// step reference.
struct SiblingThread {
    ScheddStepOrders *orders;
    ScheddStep *record;
    int status;
};

void sibling_thread(void *arg) {
    static const char *sig = "static void QdDaemon::terminateCoscheduleStepThread(void*, void*)";
    SiblingThread *t = static_cast<SiblingThread *>(arg);
    t->record->Lock(sig);
    // The record may no longer have a step by the time the lock is granted, in which case only the
    // cleanup below is done.
    if (QdStep *st = t->record->step()) {
        // The state is read under the lock, not when the thread was started, so a sibling that has
        // moved on meanwhile is judged by its state now.
        int action = coscheduleAction(st->state_code, t->status);
        if (action == Step::REMOVED) {
            dprintfx(D_ALWAYS,
                     "%s: Step %s is being removed because a coschedule step was removed by a "
                     "Miroz_startd or Miroz_starter process\n",
                     sig, t->record->stepId().data());
            t->orders->removeStep(t->record);
        } else if (action == Step::VACATED) {
            dprintfx(D_ALWAYS,
                     "%s: Step %s is being vacated because a coschedule step was rejected or "
                     "vacated by a Miroz_startd or Miroz_starter process\n",
                     sig, t->record->stepId().data());
            t->orders->vacateStep(t->record);
        }
    }
    t->record->UnLock(sig);
    t->record->rel_stepRef(sig);
    delete t;
}

}  // namespace

// Maps a sibling's state and the status that struck the other step to Step::REMOVED, Step::VACATED
// or -1 for nothing to do. For example, a RUNNING sibling is vacated on Status::VACATED, while one
// in HOLD gives -1 and is only touched by Status::REMOVED.
int coscheduleAction(int state, int status) {
    switch (state) {
        case Step::IDLE:
        case Step::REJECT_PENDING:
        case Step::VACATE_PENDING:
        case Step::HOLD:
        case Step::NOTQUEUED:
            return status == Status::REMOVED ? Step::REMOVED : -1;
        case Step::PENDING:
        case Step::STARTING:
        case Step::RUNNING:
        case Step::PREEMPTED:
        case Step::PREEMPT_PENDING:
        case Step::RESUME_PENDING:
            return status == Status::REMOVED   ? Step::REMOVED
                   : status == Status::VACATED ? Step::VACATED
                                               : -1;
        default:
            return -1;
    }
}

void terminateCoscheduleSteps(ScheddRegistry &registry, ScheddStepOrders &orders,
                              ScheddStep *record, int status) {
    static const char *sig = "void QdDaemon::terminateCoscheduleSteps(ScheddStep*, int)";
    QdStep *self = record ? record->step() : nullptr;
    ScheddJob *jr = record ? record->jobRecord() : nullptr;
    Job *job = self ? self->job() : nullptr;
    if (!jr || !job) return;
    // Keeps the job record referenced while its steps are walked and the siblings are looked up.
    RefHolder<ScheddJob> held(jr, sig);
    std::vector<string> ids;
    UiLink<Step> *cur = nullptr;
    for (Step *s = job->getFirstStep(cur); s; s = job->getNextStep(cur))
        if (s != self && (s->stepVars().flags & StepVars::FLAG_COSCHEDULE)) ids.push_back(s->id());
    // Works from copied ids, so a sibling that is gone from the registry is simply skipped.
    for (const string &id : ids) {
        ScheddStep *sibling = registry.findStep(id, sig);
        if (!sibling) continue;
        // A second guard beside the s != self test: the record that started all this must not be
        // handed to a thread. The reference from the lookup still has to be given back.
        if (sibling == record) {
            sibling->rel_stepRef(sig);
            continue;
        }
        SiblingThread *t = new SiblingThread{&orders, sibling, status};
        int rc = orders.startOrderThread(&sibling_thread, t, "terminateCoscheduleStepThread");
        if (rc < 0) {
            dprintfx(D_ALWAYS, "%s: Cannot start thread to terminate step %s.  rc = %d\n", sig,
                     id.data(), rc);
            // No thread took over, so the reference and the object are released here. The loop
            // goes on with the other siblings.
            sibling->rel_stepRef(sig);
            delete t;
        }
    }
    held.release();
}
