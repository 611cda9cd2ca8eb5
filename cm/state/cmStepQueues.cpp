// The negotiator's step queues: where a step is filed for its state, and
// how it is taken out again.
#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "cm/state/AuxClassRec.h"
#include "cm/state/ClassRec.h"
#include "cm/state/GroupRec.h"
#include "cm/state/SchedulerHooks.h"
#include "cm/state/UserRec.h"
#include "cm/state/StepQueueHooks.h"
#include "cm/state/NegotiatorContext.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmQueueSupport.h"
#include "cm/state/cmStep.h"
#include "coremz/wire/Element.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/debug.h"

// Files steps in the queues that match their state and keeps the counts that go with that place.
// enqueue_step and dequeue_step both switch on state_code, so a step must be dequeued under the
// state it was filed with and change state only afterwards. Holding and deferring are decided
// inside the idle path, not asked for by the caller. Counts live in the user, group, class and
// machine records. A step missing from the queue its state calls for is fatal through QUEUE_FATAL,
// which is relied on not to return: some cases end in it without a break.
#define QUEUE_FATAL(...) queue_fatal("cm/Queues", __LINE__, __VA_ARGS__)

// Both records must exist and hold the step; a missing record is as fatal as a missing entry. The
// calls in enqueue_step_idle check step_queued first for that reason.
void remove_from_queued_queues(cmStep *s) {
    if (!s->_user_class_rec || !s->_user_class_rec->queued_queue.dequeue(s))
        QUEUE_FATAL("Step %s not in user class queue.", s->id().data());
    if (!s->_group_class_rec || !s->_group_class_rec->queued_queue.dequeue(s))
        QUEUE_FATAL("Step %s not in group class queue.", s->id().data());
}

// Counterpart for steps filed as not queued. enqueue_step uses it when the user class queued queue
// doesn't hold the step, so a step in neither pair of queues ends in the fatal error.
void remove_from_not_queued_queues(cmStep *s) {
    if (!s->_user_class_rec || !s->_user_class_rec->not_queued_queue.dequeue(s))
        QUEUE_FATAL("Step %s not in user class not queued queue.", s->id().data());
    if (!s->_group_class_rec || !s->_group_class_rec->not_queued_queue.dequeue(s))
        QUEUE_FATAL("Step %s not in group class not queued queue.", s->id().data());
}

void insert_into_not_queued_queues(cmStep *s) {
    if (!s->_user_class_rec->not_queued_queue.enqueue(s, nullptr))
        QUEUE_FATAL("Step %s already in user class not queued queue.", s->id().data());
    if (!s->_group_class_rec->not_queued_queue.enqueue(s, nullptr))
        QUEUE_FATAL("Step %s already in group class not queued queue.", s->id().data());
}

// by is signed, while increaseReal and decreaseReal take the size of the change: -1 becomes
// decreaseReal(1). Records that aren't set are skipped, so a step must keep the same records
// between the +1 and the -1.
void change_running_amounts(cmStep *s, int by) {
    auto change = [by](ResourceAmount<int> &a) {
        if (by > 0)
            a.increaseReal(by);
        else
            a.decreaseReal(-by);
    };
    if (s->_schedd_machine) change(s->_schedd_machine->steps_scheduled);
    if (s->_user_rec) change(s->_user_rec->steps_running);
    if (s->_group_rec) change(s->_group_rec->steps_running);
    if (s->_class_rec) change(s->_class_rec->steps_running);
}

namespace {

// Together 0x801A. Any single one of these bits in the step's flags sends an idle step to the hold
// queue.
enum { HOLD_BITS = 0x2 | 0x8 | 0x10 | 0x8000 };

// Bits are only added here, and the write lock keeps two threads from losing each other's bit in
// the read, or and write.
void set_dirty(NegotiatorContext *c, int bit) {
    static const char *sig = "cm::set_queue_dirty";
    mz_write_lock(c->queue_dirty_flags_lock, "queue_dirty_flags", sig);
    c->queue_dirty_flags |= bit;
    mz_unlock(c->queue_dirty_flags_lock, "queue_dirty_flags", sig);
}

// Both fields are reset under one lock, so a reader holding it can't see an old position with a
// cleared id.
void clear_position(cmStep *s) {
    s->waitingqueueLock().p();
    s->queue_id = 0;
    s->queue_position = 0;
    s->waitingqueueLock().v();
}

void mark_rescan(NegotiatorContext *c, cmStep *s) {
    if (s->_class_rec) s->_class_rec->flags |= ClassRec::FLAG_RESCAN;
    s->_rescan_time = c->microsecondsSinceStart();
}

// Plain counters, separate from the ResourceAmount fields in change_running_amounts. They cover
// only steps filed as running, while those amounts also cover pending ones.
void change_running_counts(cmStep *s, int by) {
    if (s->_user_rec) s->_user_rec->running += by;
    if (s->_group_rec) s->_group_rec->running += by;
    if (s->_user_class_rec) s->_user_class_rec->running += by;
}

// An inbound or outbound staging step (as the start's accounting counts
// it).
bool dstg_step(const cmStep *s) { return StepQueueHooks::current()->stagingStep(s); }

// Looks at the first node only and gives 0 for a step without nodes.
int node_initiators(cmStep *s) {
    UiLink<Node> *cur = nullptr;
    Node *n = s->nodes._list.next(cur);
    return n ? n->initiatorCount(0) : 0;
}

// The step's accounted machines with their initiators.
template <class F>
void for_each_run_machine(cmStep *s, F f) {
    // The first node's count is applied to every machine in _run_mach, and a machine listed twice
    // is visited twice. Adding and taking back cancel out only while neither the nodes nor the
    // machine list change in between.
    int initiators = node_initiators(s);
    for (int i = 0; i < s->_run_mach_count && s->_run_mach; i++)
        if (cmMachine *m = s->_run_mach[i]) f(m, initiators);
}

void discard_without_machines(NegotiatorContext *c, cmStep *s) {
    dprintfx(D_ALWAYS, ">>>>\n");
    dprintfx(D_ALWAYS, ">>>>\n");
    dprintfx(D_ALWAYS, ">>>> No machines assigned to pending or running step %s; step discarded\n",
             s->id().data());
    dprintfx(D_ALWAYS, ">>>>\n");
    dprintfx(D_ALWAYS, ">>>>\n");
    // Goes directly to the terminated path; the callers return 1 so that enqueue_step stops before
    // it stamps the queue time and _queued_state.
    if (s->state_code != Step::TERMINATED) s->changeState(Step::TERMINATED);
    c->enqueue_step_terminated(s);
}

// Callers run this when first_run_machine gives null. enqueue_step_running asks for that machine
// again right after and treats a second null as fatal.
void account_now(cmStep *s) {
    s->increment_count();
    s->completion_code = 0;
    s->completion_date = 0;
}

}  // namespace

// ------------------------------------------------------------ dispatcher

int (*cmStep::zb_counts_enter)(int) = nullptr;
void (*cmStep::zb_counts_leave)(int) = nullptr;

namespace {

// The Zorbane job counts: a step is counted as it enters, and what was
// counted is taken back as it leaves, whatever its state is then.
void count_zorbane_step(cmStep *step, bool entering) {
    if (step->job_type != 4) return;
    // An earlier count is taken back even on entering, so two entries in a row count once; 0 in
    // _zb_counted means there is nothing to take back.
    if (step->_zb_counted && cmStep::zb_counts_leave) cmStep::zb_counts_leave(step->_zb_counted);
    step->_zb_counted = 0;
    if (entering && cmStep::zb_counts_enter)
        step->_zb_counted = cmStep::zb_counts_enter(step->state_code);
}

}  // namespace

// Counting and the reservation hook come first, and the state is read for the switch only after
// them. Paths that return early leave _queued_state and the change time as they were.
void NegotiatorContext::enqueue_step(cmStep *step) {
    dprintfx(D_FULLDEBUG, "enqueue_step %s.\n", step->id().data());
    count_zorbane_step(step, true);
    // A step that names a reservation is bound to it or parked first.
    StepQueueHooks::current()->enterReservation(this, step);
    switch (step->state_code) {
        case Step::IDLE:
            enqueue_step_idle(step);
            break;
        case Step::PENDING:
        case Step::STARTING:
        case Step::RUNNING:
        case Step::VACATE_PENDING:
        case Step::RESUME_PENDING:
            // A return of 1 means the step had no machines and was discarded as TERMINATED.
            if (enqueue_step_running(step)) return;
            break;
        case Step::REMOVE_PENDING:
        case Step::COMPLETED:
        case Step::REMOVED:
        case Step::CANCELED:
        case Step::NOTRUN:
            if (enqueue_step_completed(step, 0)) return;
            break;
        case Step::TERMINATED:
            enqueue_step_terminated(step);
            return;
        case Step::NOTQUEUED:
            // Out of whichever class-user queues the step is in: a step that
            // arrives Not Queued was filed in the not-queued ones by its
            // admission.
            if (step->_user_class_rec && step->_user_class_rec->queued_queue.dequeue(step)) {
                if (!step->_group_class_rec || !step->_group_class_rec->queued_queue.dequeue(step))
                    QUEUE_FATAL("Step %s not in group class queue.", step->id().data());
            } else {
                remove_from_not_queued_queues(step);
            }
            add_to_user(step);
            if (!step->_class_rec->not_queued_queue.enqueue(step, nullptr))
                QUEUE_FATAL("Step %s already in class not queued queue.", step->id().data());
            break;
        case Step::PREEMPTED:
        case Step::PREEMPT_PENDING:
            if (enqueue_step_preempted(step)) return;
            break;
        // HOLD and DEFERRED are entered through IDLE: enqueue_step_idle sets them, and
        // dequeue_step puts them back to IDLE before the step is filed again.
        case Step::HOLD:
            QUEUE_FATAL("Step %s cannot be enqueued hold.", step->id().data());
        case Step::DEFERRED:
            QUEUE_FATAL("Step %s cannot be enqueued deferred.", step->id().data());
        default:
            QUEUE_FATAL("Step %s has been enqueued in unrecognizable state %d.", step->id().data(),
                        step->state_code);
    }
    // Filing a step again under an unchanged state keeps its old time. The state is read after the
    // switch, because the idle path may have turned IDLE into HOLD, DEFERRED or NOTQUEUED.
    if (step->_queued_state != step->state_code) gettimeofday(&step->_queue_change_time, nullptr);
    step->_queued_state = step->state_code;
}

// Tests the hold bits first, then the start date, then whether the step is queued, so a held step
// with a future start date goes to the hold queue. The queue is chosen first; leftover machines
// and the user and group class queues are settled afterwards.
void NegotiatorContext::enqueue_step_idle(cmStep *step) {
    string id = step->id();
    time_t now = time(nullptr);
    if (step->flags & HOLD_BITS) {
        dprintfx(D_FULLDEBUG, "Step %s enqueued HOLD\n", id.data());
        if (step->state_code != Step::HOLD) step->changeState(Step::HOLD);
        if (!enqueue_hold(step)) QUEUE_FATAL("Step %s already in hold queue.", id.data());
    } else if (step->stepVars().start_date > now) {
        // With now at 1000, a start date of 1060 defers the step until 1060, while one of exactly
        // 1000 lets it through.
        step->_deferred_until = step->stepVars().start_date;
        dprintfx(D_FULLDEBUG, "Step %s enqueued DEFERRED,start time %lld\n", id.data(),
                 static_cast<long long>(step->_deferred_until));
        if (step->state_code != Step::DEFERRED) step->changeState(Step::DEFERRED);
        if (!deferred_queue.enqueue(step, nullptr))
            QUEUE_FATAL("Step %s already in deferred queue.", id.data());
    } else {
        step->_deferred_until = 0;
        if (step_queued(step) && !(step->flags & Step::FLAG_SCHEDD_DOWN)) {
            // A step last filed under another state is marked as having been out before. Nothing
            // in this path clears the mark, so each later filing that gets here asks for a rescan
            // of the class.
            if (step->state_code != step->_queued_state)
                step->_cm_flags |= cmStep::CM_DEQUEUED_ONCE;
            if (step->_cm_flags & cmStep::CM_DEQUEUED_ONCE) mark_rescan(this, step);
            // A step that names a reservation skips the fastpath and global wait queues and goes
            // into its class queue alone. dequeue_step repeats both tests, so their answers must
            // not change while the step is filed.
            if (names_no_reservation(step)) {
                if (step->_class_rec && step->_class_rec->fastpath) {
                    dprintfx(D_FULLDEBUG, "Step %s enqueued to fastpath\n", id.data());
                    enqueue_fastpath(step);
                } else {
                    dprintfx(D_FULLDEBUG, "Step %s enqueued globalwait IDLE\n", id.data());
                    enqueue_globalwait(step);
                }
            }
            if (!step->_class_rec->waiting_queue.enqueue(step, nullptr))
                QUEUE_FATAL("Step %s already in class queue.", id.data());
        } else {
            // Reached with the queued flag on only when FLAG_SCHEDD_DOWN is set; the step then
            // leaves the queued queues and is handed to add_to_user.
            if (step_queued(step)) {
                remove_from_queued_queues(step);
                add_to_user(step);
            }
            if (!step->_class_rec->not_queued_queue.enqueue(step, nullptr))
                QUEUE_FATAL("Step %s already in class not queued queue.", id.data());
            dprintfx(D_FULLDEBUG, "Step %s enqueued NOTQUEUED\n", id.data());
        }
    }

    // Machines.
    if (first_run_machine(step) == nullptr) {
        step->_run_mach_count = 0;
        step->completion_code = 0;
        step->completion_date = 0;
    } else if (!step->_waiting_start && step->_top_dog == nullptr && machines_assigned(step)) {
        // A step back in idle gives up its machines unless _waiting_start or _top_dog is set.
        // decrement_count runs while the machines are still attached, and removeMachines comes
        // after it.
        step->decrement_count();
        step->transformStep();
        step->removeMachines();
        step->_run_mach_count = 0;
    }
    step->_preempt_released = 0;
    check_maxrunning(step);

    // Read afresh, since the branches above may have set HOLD or DEFERRED.
    int state = step->state_code;
    if (state == Step::IDLE) {
        // The step already sits in the class not_queued_queue. Left as IDLE without the queued
        // flag, it would be fatal in dequeue_step.
        if (!step_queued(step)) step->changeState(Step::NOTQUEUED);
    } else if (state == Step::HOLD || state == Step::DEFERRED) {
        if (step_queued(step)) {
            remove_from_queued_queues(step);
            add_to_user(step);
        } else if (step->flags & cmStep::HELD_BACK) {
            remove_from_not_queued_queues(step);
            // The flag marks a step still in the not queued queues, so it's cleared as soon as the
            // step is out of them.
            step->flags &= ~cmStep::HELD_BACK;
            add_to_user(step);
        }
    }
}

// VACATE_PENDING is filed with the running steps; PENDING, STARTING and RESUME_PENDING go to the
// pending queue. dequeue_step groups them the same way. Returns 1 when the step was discarded and
// 0 when it was filed.
int NegotiatorContext::enqueue_step_running(cmStep *step) {
    string id = step->id();
    int state = step->state_code;
    bool running = state == Step::RUNNING || state == Step::VACATE_PENDING;
    dprintfx(D_FULLDEBUG, running ? "Step %s enqueued RUNNING\n" : "Step %s enqueued PENDING\n",
             id.data());
    if (!machines_assigned(step)) {
        discard_without_machines(this, step);
        return 1;
    }
    if (first_run_machine(step) == nullptr) account_now(step);
    // The first machine alone holds the queue entry, even for a step that spans several, so it has
    // to stay first until the step is dequeued.
    cmMachine *first = first_run_machine(step);
    if (first == nullptr)
        QUEUE_FATAL("No machines assigned to pending or running step %s.", id.data());
    change_running_amounts(step, 1);
    step->_preempt_released = 0;
    if (!running) {
        if (!first->enqueue_pending(step))
            QUEUE_FATAL("Step %s already in pending queue.", id.data());
        return 0;
    }
    if (!first->enqueue_running(step)) QUEUE_FATAL("Step %s already in running queue.", id.data());
    change_running_counts(step, 1);
    if (Job *job = step->job()) {
        // A step named s1 on machine m1 publishes the attribute machine.s1 with the value m1.
        string attr = string("machine.") + step->name;
        dprintfx(D_FULLDEBUG, "Adding to job attributes %s and %s\n", attr.data(),
                 first->name().data());
        job->addAttribute(attr.data(), Element::allocate_string(first->name()));
    }
    return 0;
}

// Books the step's initiators as preempted on each machine, then chooses the queue.
// dequeue_preempted takes the same numbers off again.
int NegotiatorContext::enqueue_step_preempted(cmStep *step) {
    static const char *sig = "int cm::enqueue_step_preempted(cmStep*)";
    if (!machines_assigned(step)) {
        discard_without_machines(this, step);
        return 1;
    }
    bool accounted_now = false;
    if (first_run_machine(step) == nullptr) {
        account_now(step);
        accounted_now = true;
    }
    for_each_run_machine(step, [&](cmMachine *m, int initiators) {
        dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", sig, m->name().data());
        m->machine_lock.p();
        dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", sig, m->name().data());
        // Staging steps have their own counter; dstg_step must answer the same on the way out for
        // the right one to go down.
        if (dstg_step(step)) {
            m->preempted_dstg_initiators += initiators;
            dprintfx(D_FULLDEBUG,
                     "enqueue_step_preempted: dstg_preempted_initiators incremented to %d on "
                     "machine %s\n",
                     m->preempted_dstg_initiators, m->name().data());
        } else {
            m->preempted_initiators += initiators;
            dprintfx(
                D_FULLDEBUG,
                "enqueue_step_preempted: preempted_initiators incremented to %d on machine %s\n",
                m->preempted_initiators, m->name().data());
        }
        dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", sig, m->name().data());
        m->machine_lock.v();
    });
    // Under backfill a preempted step still counts as running until preempt_used_resources, or the
    // dequeue of a pending preemption, lowers the amounts. A step accounted just now is left out.
    if (schedulerType() == SchedulerHooks::BACKFILL && !accounted_now)
        change_running_amounts(step, 1);
    // An empty _preemptor means the user preempted queue, a filled one the system queue.
    if (step->_preemptor.empty())
        enqueue_step_user_preempted(step);
    else
        enqueue_step_system_preempted(step);
    return 0;
}

void NegotiatorContext::enqueue_step_system_preempted(cmStep *step) {
    dprintfx(D_FULLDEBUG, "Step %s enqueued system preempted\n", step->id().data());
    enqueue_systempreempted(step);
}

void NegotiatorContext::enqueue_systempreempted(cmStep *step) {
    dprintfx(D_FULLDEBUG, "enqueue_systempreempted:  systempreemptedpath count is %d.\n",
             systempreemptedpath.count());
    if (!systempreemptedpath.enqueue(step, nullptr))
        QUEUE_FATAL("Step %s already in system preempted queue.", step->id().data());
    // Of the two preempted queues only this one raises a dirty bit on entry.
    set_dirty(this, QUEUE_SYSTEM_PREEMPTED);
    dprintfx(D_FULLDEBUG,
             "enqueue_systempreempted:  after enqueue, systempreemptedpath.count is %d\n",
             systempreemptedpath.count());
    // The user and group records are required here; the user class record is optional.
    step->_user_rec->sys_preempted_steps_queued++;
    step->_group_rec->sys_preempted_steps_queued++;
    if (step->_user_class_rec) step->_user_class_rec->sys_preempted_steps_queued++;
    dprintfx(D_FULLDEBUG,
             "enqueue_systempreempted: user_rec sys_preempted_steps_queued = %d , group_rec "
             "sys_preempted_steps_queued=%d \n",
             step->_user_rec->sys_preempted_steps_queued,
             step->_group_rec->sys_preempted_steps_queued);
}

void NegotiatorContext::enqueue_step_user_preempted(cmStep *step) {
    dprintfx(D_FULLDEBUG, "Step %s enqueued user preempted\n", step->id().data());
    enqueue_userpreempted(step);
}

void NegotiatorContext::enqueue_userpreempted(cmStep *step) {
    dprintfx(D_FULLDEBUG, "enqueue_userpreempted:  userpreemptedpath count is %d.\n",
             userpreemptedpath.count());
    string id = step->id();
    // This queue is keyed by the step id, and dequeue_userpreempted searches by id instead of by
    // pointer.
    if (!userpreemptedpath.enqueue(step, &id))
        QUEUE_FATAL("Step %s already in user preempted queue.", id.data());
    dprintfx(D_FULLDEBUG, "enqueue_userpreempted:  after enqueue, userpreemptedpath.count is %d\n",
             userpreemptedpath.count());
    step->_user_rec->user_preempted_steps_queued++;
    step->_group_rec->user_preempted_steps_queued++;
    if (step->_user_class_rec) step->_user_class_rec->user_preempted_steps_queued++;
    dprintfx(D_FULLDEBUG,
             "enqueue_userpreempted: user_rec user_preempted_steps_queued = %d , group_rec "
             "user_preempted_steps_queued=%d \n",
             step->_user_rec->user_preempted_steps_queued,
             step->_group_rec->user_preempted_steps_queued);
}

// ------------------------------------------------------------ preempted queues

int NegotiatorContext::dequeue_systempreempted(cmStep *step) {
    dprintfx(D_FULLDEBUG, "dequeue_systempreempted:  systempreemptedpath count is %d.\n",
             systempreemptedpath.count());
    int r = systempreemptedpath.dequeue(step);
    dprintfx(D_FULLDEBUG, "dequeue_systempreempted:  systempreemptedpath.dequeue returned %d.\n",
             r);
    dprintfx(D_FULLDEBUG, "dequeue_systempreempted:  systempreemptedpath count is %d.\n",
             systempreemptedpath.count());
    // Nothing is counted down for a step that wasn't found, so dequeue_preempted can go on to the
    // user queue.
    if (!r) return 0;
    step->_user_rec->sys_preempted_steps_queued--;
    step->_group_rec->sys_preempted_steps_queued--;
    if (step->_user_class_rec) step->_user_class_rec->sys_preempted_steps_queued--;
    dprintfx(D_FULLDEBUG,
             "dequeue_systempreempted: user_rec sys_preempted_steps_queued = %d , group_rec "
             "sys_preempted_steps_queued=%d \n",
             step->_user_rec->sys_preempted_steps_queued,
             step->_group_rec->sys_preempted_steps_queued);
    clear_position(step);
    return 1;
}

int NegotiatorContext::dequeue_userpreempted(cmStep *step) {
    dprintfx(D_FULLDEBUG, "dequeue_userpreempted:  userpreemptedpath count is %d.\n",
             userpreemptedpath.count());
    string id = step->id();
    int r = userpreemptedpath.dequeue(&id);
    dprintfx(D_FULLDEBUG, "dequeue_userpreempted:  userpreemptedpath.dequeue returned %d.\n", r);
    dprintfx(D_FULLDEBUG, "dequeue_userpreempted:  userpreemptedpath count is %d.\n",
             userpreemptedpath.count());
    if (!r) return 0;
    step->_user_rec->user_preempted_steps_queued--;
    step->_group_rec->user_preempted_steps_queued--;
    if (step->_user_class_rec) step->_user_class_rec->user_preempted_steps_queued--;
    dprintfx(D_FULLDEBUG,
             "dequeue_userpreempted: user_rec user_preempted_steps_queued = %d , group_rec "
             "user_preempted_steps_queued=%d \n",
             step->_user_rec->user_preempted_steps_queued,
             step->_group_rec->user_preempted_steps_queued);
    return 1;
}

// The machine counts go down before the search, as they were raised whichever queue the step is
// in. The system queue is tried first, and a step in neither is fatal.
void NegotiatorContext::dequeue_preempted(cmStep *step) {
    static const char *sig = "void cm::dequeue_preempted(cmStep*)";
    for_each_run_machine(step, [&](cmMachine *m, int initiators) {
        dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", sig, m->name().data());
        m->machine_lock.p();
        dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", sig, m->name().data());
        if (dstg_step(step)) {
            m->preempted_dstg_initiators -= initiators;
            dprintfx(
                D_FULLDEBUG,
                "dequeue_preempted: dstg_preempted_initiators decremented to %d on machine %s\n",
                m->preempted_dstg_initiators, m->name().data());
        } else {
            m->preempted_initiators -= initiators;
            dprintfx(D_FULLDEBUG,
                     "dequeue_preempted: preempted_initiators decremented to %d on machine %s\n",
                     m->preempted_initiators, m->name().data());
        }
        dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", sig, m->name().data());
        m->machine_lock.v();
    });
    if (dequeue_systempreempted(step)) return;
    dprintfx(D_FULLDEBUG, "dequeue_systempreempted returned 0, step not found\n");
    if (dequeue_userpreempted(step)) return;
    dprintfx(D_FULLDEBUG, "dequeue_userpreempted returned 0, step not found\n");
    QUEUE_FATAL("Step %s not found in systempreempted or userpreempted queues.", step->id().data());
}

// ------------------------------------------------------------ waiting trees

void NegotiatorContext::enqueue_fastpath(cmStep *step) {
    static const char *sig = "void cm::enqueue_fastpath(cmStep*)";
    dprintfx(D_QUEUE, "%s: before enqueue, fastpath count is %d\n", sig, fastpath.count());
    if (!fastpath.enqueue(step, nullptr))
        QUEUE_FATAL("Step %s already in fastpath queue.", step->id().data());
    // Raised after the step is in the queue, so code that reacts to the bit can already find it
    // there.
    set_dirty(this, QUEUE_FASTPATH);
    dprintfx(D_QUEUE, "%s: after enqueue, fastpath count is %d\n", sig, fastpath.count());
}

void NegotiatorContext::dequeue_fastpath(cmStep *step) {
    static const char *sig = "void cm::dequeue_fastpath(cmStep*)";
    dprintfx(D_QUEUE, "%s: before dequeue, fastpath count is %d\n", sig, fastpath.count());
    if (!fastpath.dequeue(step)) QUEUE_FATAL("Step %s not in fastpath queue.", step->id().data());
    // Position and id belong to the place in the waiting queue, so they no longer hold once the
    // step has left it.
    clear_position(step);
    dprintfx(D_QUEUE, "%s: after dequeue, fastpath count is %d\n", sig, fastpath.count());
}

void NegotiatorContext::enqueue_globalwait(cmStep *step) {
    static const char *sig = "void cm::enqueue_globalwait(cmStep*)";
    dprintfx(D_QUEUE, "%s: before enqueue, globalwaitpath count is %d\n", sig,
             globalwaitpath.count());
    if (!globalwaitpath.enqueue(step, nullptr))
        QUEUE_FATAL("Step %s already in global wait queue.", step->id().data());
    set_dirty(this, QUEUE_GLOBAL_WAIT);
    dprintfx(D_QUEUE, "%s: after enqueue, globalwaitpath count is %d\n", sig,
             globalwaitpath.count());
}

void NegotiatorContext::dequeue_globalwait(cmStep *step) {
    static const char *sig = "void cm::dequeue_globalwait(cmStep*)";
    dprintfx(D_QUEUE, "%s: before dequeue, globalwaitpath count is %d\n", sig,
             globalwaitpath.count());
    if (!globalwaitpath.dequeue(step))
        QUEUE_FATAL("Step %s not in global wait queue.", step->id().data());
    clear_position(step);
    dprintfx(D_QUEUE, "%s: after dequeue, globalwaitpath count is %d\n", sig,
             globalwaitpath.count());
}

// These thin wrappers pass on the queue's result. The callers here read 0 as already present on
// entry or absent on removal, and it is they who make that fatal.
int NegotiatorContext::enqueue_hold(cmStep *step) { return holdpath.enqueue(step, nullptr); }
int NegotiatorContext::dequeue_hold(cmStep *step) { return holdpath.dequeue(step); }
int NegotiatorContext::enqueue_completed(cmStep *step) {
    return completedpath.enqueue(step, nullptr);
}
int NegotiatorContext::dequeue_completed(cmStep *step) { return completedpath.dequeue(step); }
int NegotiatorContext::enqueue_minimum(cmStep *step) { return minimumpath.enqueue(step, nullptr); }
int NegotiatorContext::dequeue_minimum(cmStep *step) { return minimumpath.dequeue(step); }

// ------------------------------------------------------------ dequeue

void NegotiatorContext::dequeue_step(cmStep *step) {
    string id = step->id();
    dprintfx(D_FULLDEBUG, "dequeue_step %s.\n", id.data());
    count_zorbane_step(step, false);
    StepQueueHooks::current()->leaveReservation(this, step);
    switch (step->state_code) {
        case Step::IDLE:
            if (!step_queued(step))
                QUEUE_FATAL("Step %s IDLE and QUEUED_STEP flag is not on.", id.data());
            if (names_no_reservation(step)) {
                if (step->_class_rec && step->_class_rec->fastpath) {
                    dprintfx(D_FULLDEBUG, "Dequeue %s from fastpath\n", id.data());
                    dequeue_fastpath(step);
                } else {
                    dprintfx(D_FULLDEBUG, "Dequeue %s from globalwait queue\n", id.data());
                    dequeue_globalwait(step);
                }
            }
            if (!step->_class_rec->waiting_queue.dequeue(step))
                QUEUE_FATAL("Step %s not in class queue.", id.data());
            return;
        case Step::PENDING:
        case Step::STARTING:
        case Step::RESUME_PENDING: {
            if (step->_run_mach_count == 0)
                QUEUE_FATAL("No processors assigned to pending step %s", id.data());
            change_running_amounts(step, -1);
            cmMachine *first = first_run_machine(step);
            if (first == nullptr || !first->dequeue_pending(step))
                QUEUE_FATAL("Step %s not in pending queue.", id.data());
            return;
        }
        case Step::RUNNING:
        case Step::VACATE_PENDING: {
            if (step->_run_mach_count == 0)
                QUEUE_FATAL("No processors assigned to running step %s", id.data());
            change_running_amounts(step, -1);
            change_running_counts(step, -1);
            cmMachine *first = first_run_machine(step);
            if (first == nullptr || !first->dequeue_running(step))
                QUEUE_FATAL("Step %s not in running queue.", id.data());
            return;
        }
        case Step::REMOVE_PENDING:
        case Step::COMPLETED:
        case Step::REMOVED:
        case Step::CANCELED:
        case Step::NOTRUN:
            if (!dequeue_completed(step)) QUEUE_FATAL("Step %s not in completed queue.", id.data());
            return;
        case Step::TERMINATED:
            QUEUE_FATAL("Step %s already terminated.", id.data());
        case Step::HOLD:
            if (!dequeue_hold(step)) QUEUE_FATAL("Step %s not in hold queue.", id.data());
            break;
        case Step::DEFERRED:
            if (!deferred_queue.dequeue(step))
                QUEUE_FATAL("Step %s not in deferred queue.", id.data());
            break;
        case Step::NOTQUEUED:
            if (step_queued(step))
                QUEUE_FATAL("Step %s NOTQUEUED with QUEUED_STEP flag on.", id.data());
            if (!step->_class_rec->not_queued_queue.dequeue(step))
                QUEUE_FATAL("Step %s not in class not queued queue.", id.data());
            // Read by enqueue_step_idle, which then asks for a rescan of the class when the step
            // comes back queued.
            step->_cm_flags |= cmStep::CM_DEQUEUED_ONCE;
            break;
        // The running amounts aren't touched here: under backfill preempt_used_resources lowers
        // them. A step still in PREEMPT_PENDING has them taken back below instead.
        case Step::PREEMPTED:
            dequeue_preempted(step);
            return;
        case Step::PREEMPT_PENDING:
            if (schedulerType() == SchedulerHooks::BACKFILL) change_running_amounts(step, -1);
            dequeue_preempted(step);
            return;
        // Any other state is let through silently, whereas enqueue_step treats an unknown state as
        // fatal.
        default:
            return;
    }
    if (step->state_code != Step::IDLE) step->changeState(Step::IDLE);
}
