// The end of a step in the negotiator's queues: completion (machines given
// back, return code recorded in the job, dependent steps released, the
// step counted out of its job), termination (out of every tree) and the
// removal of a queued step from its records' queued counts.
#include <ctime>
#include <vector>

#include "cm/state/AuxClassRec.h"
#include "cm/state/ClassRec.h"
#include "cm/state/GroupRec.h"
#include "cm/state/SchedulerHooks.h"
#include "cm/state/UserRec.h"
#include "cm/state/NegotiatorContext.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmQueueSupport.h"
#include "cm/state/cmStep.h"
#include "coremz/wire/Element.h"
#include "coremz/runtime/debug.h"

// A macro, not a function, so that __LINE__ gives the line of the check that failed.
#define QUEUE_FATAL(...) queue_fatal("cm/Queues", __LINE__, __VA_ARGS__)

namespace {

// A step counted as queued and dependent while it waits in the not-queued
// queues for its dependency is counted out again.
void uncount_dependent(cmStep *s) {
    // Each record may be absent and is then skipped. A waiting step is in both counts, so a user
    // with 5 queued and 2 dependent goes to 4 and 1. Nothing here tests or marks the step, so a
    // second call would count it out again; callers check first.
    if (UserRec *u = s->_user_rec) {
        u->steps_queued--;
        dprintfx(D_QUEUE, "user %s steps_queued decremented to %d.\n", u->name, u->steps_queued);
        u->dependent_steps_queued--;
        dprintfx(D_QUEUE, "user %s dependent_steps_queued decremented to %d.\n", u->name,
                 u->dependent_steps_queued);
    }
    if (GroupRec *g = s->_group_rec) {
        g->steps_queued--;
        dprintfx(D_QUEUE, "group %s steps_queued decremented to %d.\n", g->name, g->steps_queued);
        g->dependent_steps_queued--;
        dprintfx(D_QUEUE, "group %s dependent_steps_queued decremented to %d.\n", g->name,
                 g->dependent_steps_queued);
    }
    if (AuxClassRec *a = s->_user_class_rec) {
        a->decrementStepsQueued();
        a->decrementDependentStepsQueued();
    }
}

// A step with HELD_BACK set is left out because it was never put in the counts, so counting it out
// would take them too low.
bool counted_as_dependent(const cmStep *s) {
    return !step_queued(s) && (s->flags & Step::FLAG_DEPENDENCY) && !(s->flags & cmStep::HELD_BACK);
}

// Ends the counting of a step that leaves the queues while it waits for its
// dependency: it is counted out once, and its dependency no longer matters.
void end_dependent_wait(cmStep *s) {
    // Clearing the flag makes a later call do nothing, which matters because a step can pass here
    // at removal, at completion and again at termination. Callers clear HELD_BACK only after this,
    // since the test reads it.
    if (counted_as_dependent(s)) {
        uncount_dependent(s);
        s->flags &= ~Step::FLAG_DEPENDENCY;
    }
}

// The return code of an ended step: a removal or not-run code, or the raw
// wait status of a step ended by a signal; else its exit status.
int return_code(int code) {
    // The low seven bits of a wait status hold the signal. A status of 0x0300 has none there and
    // gives exit status 3, while 9 (ended by signal 9) is returned unchanged.
    if (code == 1001 || code == 1002 || (code & 0x7f) != 0) return code;
    return (code >> 8) & 0xff;
}

}  // namespace

// Returns 1 when the step was already completed, else 0. A nonzero released skips the search for
// dependent steps; the call this function makes on itself passes 1, because the outer call has
// already collected the steps that come later in the job.
int NegotiatorContext::enqueue_step_completed(cmStep *step, int released) {
    static const char *sig = "int cm::enqueue_step_completed(cmStep*, int)";
    string id = step->id();
    // Removed, cancelled and not-run steps get a fixed code here, replacing what they had. A
    // completed step keeps its own, which return_code later decodes.
    switch (step->state_code) {
        case Step::REMOVE_PENDING:
            dprintfx(D_FULLDEBUG, "Step %s enqueued REMOVE_PENDING\n", id.data());
            step->completion_code = 1001;
            break;
        case Step::COMPLETED:
            dprintfx(D_FULLDEBUG, "Step %s enqueued COMPLETED; completion code %d\n", id.data(),
                     step->completion_code);
            // A repeated completion leaves here, before a count, queue or machine has been touched
            // a second time.
            if (step->_queued_state == Step::COMPLETED) {
                dprintfx(D_ALWAYS, "Step %s already COMPLETED\n", id.data());
                return 1;
            }
            break;
        case Step::REMOVED:
            dprintfx(D_FULLDEBUG, "Step %s enqueued REMOVED\n", id.data());
            step->completion_code = 1001;
            break;
        case Step::CANCELED:
            dprintfx(D_FULLDEBUG, "Step %s enqueued CANCELED\n", id.data());
            step->completion_code = 1001;
            break;
        case Step::NOTRUN:
            dprintfx(D_FULLDEBUG, "Step %s enqueued NOTRUN\n", id.data());
            step->completion_code = 1002;
            break;
        default:
            break;
    }
    bool assigned = machines_assigned(step);
    // Worked out before the machines are given back, since it depends on the step still having
    // them. It guards a pair of changes: plus one when the removal starts and minus one when the
    // same step later ends.
    bool keep_counts = schedulerType() == SchedulerHooks::BACKFILL &&
                       (step->_cm_flags & cmStep::CM_REAL_RESOURCES) &&
                       first_run_machine(step) != nullptr && assigned &&
                       step->previous_state != Step::PREEMPTED && !step->_preempt_released;

    if (step->state_code == Step::REMOVE_PENDING) {
        // The step stays on its machines until its schedd confirms.
        if (!enqueue_completed(step)) QUEUE_FATAL("Step %s already in completed queue.", id.data());
        if (step_queued(step)) {
            remove_from_queued_queues(step);
            add_to_user(step);
        } else if (counted_as_dependent(step)) {
            end_dependent_wait(step);
        } else {
            step->flags &= ~cmStep::HELD_BACK;
        }
        // Balanced by the minus one below, when the step comes back with REMOVE_PENDING as its
        // previous state. This path returns without giving up machines, recording a return code or
        // releasing dependent steps.
        if (keep_counts) change_running_amounts(step, 1);
        return 0;
    }

    if (first_run_machine(step) != nullptr && assigned) {
        if (schedulerType() == SchedulerHooks::HOLD_AND_DEFER) {
            // Each machine is locked only for its own scan, so this loop never holds two machine
            // locks at once. Empty slots in the list are passed over.
            for (int i = 0; i < step->_run_mach_count; i++) {
                cmMachine *m = step->_run_mach[i];
                if (m == nullptr) continue;
                dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", sig, m->name().data());
                m->machine_lock.p();
                dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", sig, m->name().data());
                dprintfx(D_FULLDEBUG, "set machine rescan in machine %s \n", m->name().data());
                m->runclasses.do_scan(
                    [](RunClassRec *r, void *, void *) {
                        r->negotiation_flags &= ~0x2;
                        r->negotiation_mark = 0;
                        r->deferral_start = 0;
                    },
                    nullptr, nullptr);
                dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", sig, m->name().data());
                m->machine_lock.v();
            }
        }
        // Done while the step still has its machines, ahead of the release below.
        if (keep_counts && step->previous_state == Step::REMOVE_PENDING)
            change_running_amounts(step, -1);
        step->decrement_count();
        step->removeMachines();
    }
    // Zeroed even when no machine was given back. enqueue_step_terminated releases machines only
    // for a count above zero, so a step that completed first is not released twice.
    step->_run_mach_count = 0;
    if (step_queued(step)) remove_from_queued_queues(step);

    std::vector<cmStep *> dependents;
    // Only a name starting above '@' (0x40) counts, so "step1" passes, while "0" (0x30) or an
    // empty name records no return code and releases no dependents. The unsigned cast keeps bytes
    // above 0x7f from comparing as negative.
    if (!step->name.empty() && static_cast<unsigned char>(step->name.data()[0]) > 0x40) {
        int rc = return_code(step->completion_code);
        if (Job *job = step->job()) job->addAttribute(step->name.data(), Element::allocate_int(rc));
        dprintfx(D_NEGOTIATE,
                 "step %s is COMPLETED, step name is %s, wait status is %x (hex), rc is %d\n",
                 id.data(), step->name.data(), step->completion_code, rc);
        if (!released) {
            Job *job = step->job();
            UiLink<Step> *cur = nullptr;
            // The cursor is first moved to the ending step and the second loop goes on from there.
            // In a job of steps 0 to 3 where step 1 ends, only 2 and 3 are looked at.
            Step *s = job ? job->getFirstStep(cur) : nullptr;
            for (; s != nullptr; s = job->getNextStep(cur))
                if (s->id() == id) break;
            if (s == nullptr) QUEUE_FATAL("Sustaining step %s cannot be found.", id.data());
            for (s = job->getNextStep(cur); s != nullptr; s = job->getNextStep(cur)) {
                cmStep *cand = dynamic_cast<cmStep *>(s);
                if (cand == nullptr) continue;
                string cid = cand->id();
                dprintfx(D_LOCKING,
                         " LOCK: Requested lock for step %s in cm::enqueue_step_completed\n",
                         cid.data());
                // Held while the flags and state are tested and changed, and given up before the
                // next step is locked.
                cand->contextLock(nullptr);
                dprintfx(D_LOCKING,
                         " LOCK: Acquired lock for step %s in cm::enqueue_step_completed\n",
                         cid.data());
                if (cand->flags & Step::FLAG_DEPENDENCY) {
                    if (cand->state_code == Step::IDLE)
                        QUEUE_FATAL("Dependent step %s is IDLE and should be NOTQUEUED.",
                                    cid.data());
                    if (cand->state_code == Step::NOTQUEUED) {
                        // Follows the rule of counted_as_dependent: a step not held back was
                        // counted and is counted out, while a held-back one only has its limit
                        // check time set. HELD_BACK must therefore stay set until this test is
                        // done.
                        if (!(cand->flags & cmStep::HELD_BACK))
                            uncount_dependent(cand);
                        else
                            cand->_limit_check_time = static_cast<int>(time(nullptr));
                        dequeue_step(cand);
                        remove_from_not_queued_queues(cand);
                        cand->flags &= ~cmStep::HELD_BACK;
                        // Keeps the step alive between this unlock and the later loop, which drops
                        // the reference.
                        cand->get_ref(sig);
                        dependents.push_back(cand);
                    }
                }
                cand->contextUnLock(nullptr);
            }
        }
    }

    if (!enqueue_completed(step)) QUEUE_FATAL("Step %s already in completed queue.", id.data());
    if (step_queued(step))
        add_to_user(step);
    else {
        end_dependent_wait(step);
        step->flags &= ~cmStep::HELD_BACK;
    }
    check_maxrunning(step);
    // A date already set is kept.
    if (step->completion_date == 0) step->completion_date = time(nullptr);
    if (!(step->_cm_flags & cmStep::CM_INITIALIZED))
        QUEUE_FATAL("Step %s not active in job.", id.data());
    // Marks the step as counted out of its job, so that enqueue_step_terminated does not call
    // job_completed for it again.
    step->_cm_flags &= ~cmStep::CM_INITIALIZED;
    if (step->_cm_job) step->_cm_job->job_completed();

    // Queued only now, so that no dependent step is queued while another's
    // lock is held.
    for (cmStep *d : dependents) {
        d->contextLock(nullptr);
        add_to_user(d);
        // Read under the newly taken lock, because the step was unlocked since it was collected
        // and may have ended meanwhile. An ended one goes straight to completion; the others are
        // queued.
        int st = d->state_code;
        if (st == Step::NOTRUN || st == Step::COMPLETED || st == Step::REMOVED ||
            st == Step::REMOVE_PENDING)
            enqueue_step_completed(d, 1);
        else
            enqueue_step(d);
        d->contextUnLock(nullptr);
        // Dropped after the unlock, since the lock is reached through the step and this may be the
        // last reference.
        d->rel_ref(sig);
    }
    return 0;
}

namespace {

// The indexes a step leaves as it ends: global_steppath, and jobpath with
// its job when it was the job's last step. Both sit above the records in
// the lock order, so a step ended under its own lock leaves them once that
// lock is given up. Holds the step's reference the end took.
void leave_indexes(NegotiatorContext *negotiator, cmStep *step) {
    // The signature of enqueue_step_terminated, so the reference is given back under the same name
    // it was taken with.
    static const char *sig = "void cm::enqueue_step_terminated(cmStep*)";
    string id = step->id();
    dprintfx(D_JOB, "enqueue_step_terminated(%s): removing step from global_steppath.\n",
             id.data());
    dprintfx(D_LOCKING, "%s: Attempting to acquire lock for global_steppath\n", sig);
    if (!negotiator->global_steppath.dequeue(&id)) {
        Job *job = step->job();
        QUEUE_FATAL("Step %s.%d.%d not in global step queue.", job ? job->schedd_host.data() : "",
                    job ? job->number : 0, step->number);
    }
    dprintfx(D_LOCKING, "%s: Acquired, and released lock for global_steppath\n", sig);
    // The job is fetched and told before the step's reference is dropped; the step may be gone
    // after that, so rel_ref stays last.
    cmJob *job = step->_cm_job;
    if (job != nullptr) job->job_terminated();
    step->rel_ref(sig);
}

// Carries the negotiator and the step until the step's lock is released. It must be made with new,
// as it deletes itself when it runs.
class LeaveIndexesOnRelease : public SemaphoreReleaseAction {
  public:
    LeaveIndexesOnRelease(NegotiatorContext *negotiator, cmStep *step)
        : _negotiator(negotiator), _step(step) {}
    void released() override {
        // Copied to locals because the members are gone once the object deletes itself.
        NegotiatorContext *negotiator = _negotiator;
        cmStep *step = _step;
        delete this;
        leave_indexes(negotiator, step);
    }

  private:
    NegotiatorContext *_negotiator;
    cmStep *_step;
};

}  // namespace

// Works for a step that completed first as well as for one that did not: the machine count and
// CM_INITIALIZED show what completion has already done, and only the rest is done here.
void NegotiatorContext::enqueue_step_terminated(cmStep *step) {
    static const char *sig = "void cm::enqueue_step_terminated(cmStep*)";
    string id = step->id();
    dprintfx(D_FULLDEBUG | D_JOB, "Step %s enqueued TERMINATED\n", id.data());
    // Held until the step has left the indexes: the job may let the step go.
    step->get_ref(sig);
    if (step->_run_mach_count > 0) {
        step->decrement_count();
        step->removeMachines();
    }
    if (step->_cm_flags & cmStep::CM_INITIALIZED) {
        step->_cm_flags &= ~cmStep::CM_INITIALIZED;
        if (step->_cm_job) step->_cm_job->job_completed();
    }
    dprintfx(D_JOB, "enqueue_step_terminated(%s): purging step transactions.\n", id.data());
    step->purgeTransActions();
    if (step_queued(step)) {
        dprintfx(D_JOB, "enqueue_step_terminated(%s): removing step from user and group queues.\n",
                 id.data());
        remove_from_queued_queues(step);
        unqueue_step(step);
    } else {
        dprintfx(
            D_JOB,
            "enqueue_step_terminated(%s): removing step from user and group notqueued queues.\n",
            id.data());
        remove_from_not_queued_queues(step);
        // Must come before HELD_BACK is cleared; otherwise a held-back step would look counted and
        // be taken out of counts it was never in.
        end_dependent_wait(step);
        step->flags &= ~cmStep::HELD_BACK;
    }
    if (step->_user_rec) step->_user_rec->steps_held--;
    if (step->_group_rec) step->_group_rec->steps_held--;
    dprintfx(D_JOB, "enqueue_step_terminated(%s): removing step from schedd_steppath.\n",
             id.data());
    // Every step must be in its schedd's queue, so a miss is fatal. The orphanpath below is
    // different: a step need not be there.
    if (!step->_schedd_machine || !step->_schedd_machine->schedd_steppath.dequeue(step))
        QUEUE_FATAL("Step %s not in schedd queue.", id.data());
    if (orphanpath.dequeue(step))
        dprintfx(D_RESERVATION,
                 "RES: enqueue_step_terminated: Step %s(requested_reservation_id=%s) has been "
                 "removed from the "
                 "orphanpath.\n",
                 id.data(), step->reservation_id.data());
    // When the action is accepted it owns itself, and the step must not be touched here again.
    // When it is refused it is still ours, so it is deleted and the indexes are left at once.
    if (step->stepLock().held()) {
        auto *later = new LeaveIndexesOnRelease(this, step);
        if (step->stepLock().run_after_release(later)) return;
        delete later;
    }
    leave_indexes(this, step);
}

// Lowers the queued counts only; the dependent counts belong to uncount_dependent.
void NegotiatorContext::unqueue_step(cmStep *step) {
    step->_cm_flags &= ~cmStep::CM_QUEUED;
    if (UserRec *u = step->_user_rec) {
        u->steps_queued--;
        dprintfx(D_QUEUE, "user %s steps_queued decremented to %d.\n", u->name, u->steps_queued);
    }
    if (GroupRec *g = step->_group_rec) {
        g->steps_queued--;
        dprintfx(D_QUEUE, "group %s steps_queued decremented to %d.\n", g->name, g->steps_queued);
    }
    if (step->_user_class_rec) step->_user_class_rec->decrementStepsQueued();
    // The limit checks run after all three counts are lowered, so they see the new numbers, and
    // only for records marked as at their limit.
    if (step->_user_rec && (step->_user_rec->flags & UserRec::FLAG_AT_LIMIT))
        step->_user_rec->check_maxqueued_user();
    if (step->_group_rec && (step->_group_rec->flags & GroupRec::FLAG_AT_LIMIT))
        step->_group_rec->check_maxqueued_group();
    if (step->_user_class_rec && step->_user_class_rec->at_limit)
        step->_user_class_rec->check_maxqueued();
}
