// The schedds' step reports applied on the negotiate thread, one at a time
// in the order they arrived (cm::processPendingStatusUpdate): the step
// moves to its new state and from its old queues to the new state's, and a
// step whose run ended gives back what the run held (its place in the
// wall-clock queues, its job key and dispatch time, its entry among the
// immediate steps, its part in the start-and-preempt collection). A report
// that finds the step in a state it cannot apply to is logged and leaves
// the step as it was.
#include <ctime>

#include "cm/state/AuxClassRec.h"
#include "cm/state/GroupRec.h"
#include "cm/inbound/InboundScheddTransAction.h"
#include "cm/outbound/JobFlagsCommand.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/scheduler/Scheduler.h"
#include "cm/state/TimedQueues.h"
#include "cm/inbound/StepReportWork.h"
#include "cm/state/UserRec.h"
#include "cm/reservations/ReservationContext.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "coremz/runtime/PairHold.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"

namespace {

// The holder name given with the references on machines and reject entries that are taken or
// adopted here.
const char *const WORK_SIG = "StepReportWork";

// p() blocks until the lock is free. The value logged before it can be out of date by the time the
// lock is won, so it serves for tracing and nothing is decided by it.
void lock_step(cmStep *step, const char *sig) {
    dprintfx(D_LOCKING, "%s-%d: Attempting to lock Step %s for write, value = %d\n", sig, 0,
             step->id().data(), step->stepLock().value());
    step->stepLock().p();
    dprintfx(D_LOCKING, "%s: Got Step write lock, value = %d\n", sig, step->stepLock().value());
}

void unlock_step(cmStep *step, const char *sig) {
    // Logged before v(), while the lock is still held: once v() has run, another thread may
    // already be changing the step.
    dprintfx(D_LOCKING, "%s-%d: Releasing lock on Step %s , value = %d\n", sig, 0,
             step->id().data(), step->stepLock().value());
    step->stepLock().v();
}

// The step's lock through lock_step / unlock_step, given back with the
// scope on every way out.
struct TracedStepLock {
    static void take(cmStep *step, const char *sig) { lock_step(step, sig); }
    static void give(cmStep *step, const char *sig) { unlock_step(step, sig); }
};
using TracedStepHold = PairHold<cmStep, TracedStepLock>;

// The caller holds the step's lock. A step already in the wanted state is left alone, so
// changeState runs for real transitions and not a second time for the same state.
void change_state(cmStep *step, int state) {
    if (step->state_code != state) step->changeState(state);
}

// Decides whether the start-and-preempt collection is told about a report; under other scheduler
// types it is never touched from here.
bool backfill(ReservationContext *negotiator) {
    return negotiator->schedulerType() == Scheduler::BACKFILL;
}

// What every ended run gives back, after its state change.
void end_of_run(ReservationContext *negotiator, cmStep *step) {
    // The callers have taken the step out of its queues, changed its state and still hold its
    // lock. The wall-clock queues are brought up to date first, while the step still has its
    // dispatch time, which is cleared further down.
    if (negotiator->scheduler) negotiator->scheduler->manage_wallclockqueue(step);
    if (step->flags & Step::FLAG_IMMEDIATE) {
        // Runs from the last entry down, so that removing entry i does not shift the entries still
        // to be looked at. It does not stop at the first match, so a step entered twice is removed
        // twice.
        for (int i = negotiator->immediate_steps.size() - 1; i >= 0; i--)
            if (negotiator->immediate_steps[i] == step) negotiator->immediate_steps.remove(i);
    }
    if (backfill(negotiator)) {
        JobStartPreemptCollection *c = JobStartPreemptCollection::instance();
        // The collection is told in two parts around the requeueing: the first call returns a
        // value that the second needs, and the second runs when the step is already in its new
        // queue. Moving enqueue_step outside this pair changes what the second call finds.
        int next = c->terminateSuccessEventHandler(step);
        negotiator->enqueue_step(step);
        c->postTerminateSuccessEventHandler(step, next);
    } else {
        negotiator->enqueue_step(step);
    }
    // Zero marks the step as not dispatched and also gives its job key back. A later report that
    // still carries the old dispatch time then fails the comparison in receive_report.
    step->dispatched(0);
    // The machines and the key are free again, so another scheduling cycle is asked for.
    negotiator->cycle_wanted = 1;
}

// A step in a state the report cannot apply to: logged, left alone.
bool refused(TracedStepHold &locked, cmStep *step, bool accepted, const char *message) {
    // accepted is worked out by the caller under the lock held in locked. On true the caller must
    // return at once, because the lock is already given back. message is used as a format and must
    // contain exactly one %s, for the step id.
    if (accepted) return false;
    dprintfx(D_ALWAYS, message, step->id().data());
    locked.release();
    return true;
}

// The user's and group's queue limits once a step of theirs has started:
// a record that is no longer at a limit takes its held-back steps in.
void recheck_queued_limits(cmStep *step) {
    // Called after the step's lock has been released. User, group and user-class records are
    // looked at independently, and a null record or one not marked as at its limit is passed over.
    UserRec *u = step->_user_rec;
    if (u != nullptr && (u->flags & UserRec::FLAG_AT_LIMIT)) {
        // Idle here means queued but neither preempted nor running. With 10 queued, 1 preempted by
        // the user, 1 by the system and 3 running, 5 are idle.
        int idle = u->steps_queued - u->user_preempted_steps_queued -
                   u->sys_preempted_steps_queued - u->running;
        dprintfx(D_QUEUE,
                 "test_maxqueued(%d): user %s (%d): %d queued (%d max), %d dependent, %d idle, "
                 "(%d max).\n",
                 1, u->name, 1, u->steps_queued, u->max_steps_queued, u->dependent_steps_queued,
                 idle, u->max_steps_idle);
        // A negative maximum means no limit, and reaching the maximum already counts as being at
        // it. With 5 idle steps a maximum of 5 is still at the limit, while 6 lets
        // check_maxqueued_user run.
        bool at_limit = (u->max_steps_queued >= 0 && u->max_steps_queued <= u->steps_queued) ||
                        (u->max_steps_idle >= 0 && u->max_steps_idle <= idle);
        if (!at_limit) u->check_maxqueued_user();
    }
    GroupRec *g = step->_group_rec;
    if (g != nullptr && (g->flags & GroupRec::FLAG_AT_LIMIT)) {
        // The same sum and the same limit rule as for the user, on the group's own counts.
        int idle = g->steps_queued - g->user_preempted_steps_queued -
                   g->sys_preempted_steps_queued - g->running;
        dprintfx(D_QUEUE,
                 "test_maxqueued(%d): group %s (%d): %d queued (%d max), %d dependent, %d idle "
                 "(%d max).\n",
                 1, g->name, 1, g->steps_queued, g->max_steps_queued, g->dependent_steps_queued,
                 idle, g->max_steps_idle);
        bool at_limit = (g->max_steps_queued >= 0 && g->max_steps_queued <= g->steps_queued) ||
                        (g->max_steps_idle >= 0 && g->max_steps_idle <= idle);
        if (!at_limit) g->check_maxqueued_group();
    }
    AuxClassRec *c = step->_user_class_rec;
    // The class record does its own test. Unlike the tests written out above, a nonzero result
    // here leads to the recheck.
    if (c != nullptr && c->at_limit && c->test_maxqueued(1)) c->check_maxqueued();
}

// Used for the hold part of a vacate. Remove Pending counts as completed here although such a step
// may still have its run to end, so it gets no user hold.
bool completed_state(int state) {
    return state == Step::COMPLETED || state == Step::NOTRUN || state == Step::REMOVED ||
           state == Step::REMOVE_PENDING || state == Step::CANCELED;
}

// The machine a rejection is blamed on, with a reference; null when there
// is none to blame.
cmMachine *rejecting_machine(cmStep *step) {
    // Tries three sources in turn: the name in the report, the step's first machine if the step
    // has a single node, and the step's only machine if the lookup by name fails. The caller holds
    // the step's lock and owns the reference on the result.
    string name = step->rejectingMachine();
    bool assigned = false;
    for (int i = 0; i < step->_run_mach_count && i < step->_run_mach_size; i++)
        if (step->_run_mach[i] && step->_run_mach[i]->name() == name) assigned = true;
    if (!assigned) {
        dprintfx(D_ALWAYS,
                 "Cannot find cm_machine for rejecting machine %s in list of assigned machines "
                 "for step %s\n",
                 name.data(), step->id().data());
        // With one node the first machine is the one that can be meant, so its name replaces the
        // unknown one. With several nodes there is no telling which machine rejected, and the name
        // is looked up as it was sent.
        if (step->nodes.count() == 1 && step->_run_mach_count > 0 && step->_run_mach &&
            step->_run_mach[0])
            name = step->_run_mach[0]->name();
    }
    cmMachine *m = dynamic_cast<cmMachine *>(Machine::find_machine(name.data()));
    if (m != nullptr) return m;
    dprintfx(D_ALWAYS, "Cannot find cm_machine for rejecting machine %s\n", name.data());
    // The lookup returns a machine with a reference, so this way out takes one too; the caller
    // gives one back in either case. A step with two machines gets null here, and no machine is
    // blamed.
    if (step->_run_mach_count == 1 && step->_run_mach && step->_run_mach[0]) {
        m = step->_run_mach[0];
        m->get_ref(WORK_SIG);
    }
    return m;
}

}  // namespace

// Idle, Hold and the ended states give false, and so does Remove Pending.
// JobCompletedCommand::do_work therefore allows Remove Pending by a test of its own.
bool step_report_dispatched(int state) {
    switch (state) {
        case Step::PENDING:
        case Step::STARTING:
        case Step::RUNNING:
        case Step::VACATE_PENDING:
        case Step::PREEMPTED:
        case Step::PREEMPT_PENDING:
        case Step::RESUME_PENDING:
            return true;
        default:
            return false;
    }
}

int reject_step_machine(cmStep *step, cmMachine *machine) {
    ReservationContext *negotiator = ReservationContext::the();
    if (negotiator == nullptr || step == nullptr || machine == nullptr) return 0;
    // A new entry has no holder yet. The queue takes it when enqueue succeeds, and only then is it
    // put at the front of the step's own list, so the list never names an entry the queue turned
    // down.
    RejectedStepMach *r = new RejectedStepMach(step, machine);
    if (!negotiator->reject_queue.enqueue(r)) {
        // Not queued: nothing else holds it, and it goes with this one.
        RefHolder<RejectedStepMach> only(r, WORK_SIG);
        return 0;
    }
    step->rare().rejected_machines.insert_first(r);
    return 1;
}

void JobStartingInboundTransaction::do_work(cmStep *step) {
    static const char *sig = "static void JobStartingInboundTransaction::do_work(cmStep*)";
    ReservationContext *negotiator = ReservationContext::the();
    TracedStepHold locked(step, sig);
    // Resume Pending is accepted as well as Pending, so a preempted step can come back through
    // Starting.
    int state = step->state_code;
    if (refused(locked, step, state == Step::PENDING || state == Step::RESUME_PENDING,
                "Step %s not found in pending or resume pending state by JobStarting command.\n"))
        return;
    // The order of these three calls is the same in every report: out of the queues under the old
    // state, then the change, then in under the new state. A change made first would leave the
    // step to be looked for in queues it is not in.
    negotiator->dequeue_step(step);
    change_state(step, Step::STARTING);
    negotiator->enqueue_step(step);
    locked.release();
}

void JobResumedInboundTransaction::do_work(cmStep *step) {
    static const char *sig = "static void JobResumedInboundTransaction::do_work(cmStep*)";
    ReservationContext *negotiator = ReservationContext::the();
    TracedStepHold locked(step, sig);
    if (refused(locked, step, step->state_code == Step::RESUME_PENDING,
                "Step %s not found in resume pending state by JobResumed command.\n"))
        return;
    negotiator->dequeue_step(step);
    change_state(step, Step::RUNNING);
    negotiator->enqueue_step(step);
    if (backfill(negotiator)) {
        // A resumed step that a starting step waits to preempt goes now.
        JobStartPreemptCollection::instance()->startSuccessEventHandler(step);
        // The time spent preempted is added to both end times. A step preempted at 1000 and
        // resumed at 1600 ends 600 seconds later. Without a recorded preemption time, or with a
        // clock that went back, the end times stay as they are.
        int64_t suspended = static_cast<int64_t>(time(nullptr)) - step->_preempt_event_time;
        if (step->_preempt_event_time > 0 && suspended > 0) {
            // The adjusting calls are given an int, so a longer span is cut to the largest one
            // before the conversion.
            int s = suspended > INT32_MAX ? INT32_MAX : static_cast<int>(suspended);
            step->adj_expected_end_time(s);
            step->adj_soft_limit_end_time(s);
        }
        // Comes after the end times have moved, so the wall-clock queues are arranged by the new
        // ones.
        if (negotiator->scheduler) negotiator->scheduler->manage_wallclockqueue(step);
    }
    locked.release();
}

void JobStartedCommand::do_work(cmStep *step) {
    static const char *sig = "static void JobStartedCommand::do_work(cmStep*)";
    ReservationContext *negotiator = ReservationContext::the();
    TracedStepHold locked(step, sig);
    int state = step->state_code;
    if (refused(locked, step, state == Step::PENDING || state == Step::STARTING,
                "Step %s not found in pending queue by JobStarted command.\n"))
        return;
    negotiator->dequeue_step(step);
    change_state(step, Step::RUNNING);
    negotiator->enqueue_step(step);
    // A started step that a starting step waits to preempt goes now.
    if (backfill(negotiator)) JobStartPreemptCollection::instance()->startSuccessEventHandler(step);
    locked.release();
    // The step no longer counts as idle, which can bring its user, group or class below a limit.
    // This is done once the step's lock is free, as check_maxqueued_user and the others deal with
    // other steps as well.
    recheck_queued_limits(step);
    negotiator->cycle_wanted = 1;
}

void JobCompletedCommand::do_work(cmStep *step) {
    static const char *sig = "static void JobCompletedCommand::do_work(cmStep*)";
    ReservationContext *negotiator = ReservationContext::the();
    TracedStepHold locked(step, sig);
    int state = step->state_code;
    if (refused(locked, step, step_report_dispatched(state) || state == Step::REMOVE_PENDING,
                "Step %s found neither pending, starting, running, preempted, preempt pending, "
                "resume pending, nor remove pending by JobCompleted command.\n"))
        return;
    // receive_report left the code on the step. It becomes the step's own only now that the report
    // is accepted, and the carried copy is cleared so that it is used once.
    step->completion_code = step->carriedCompletionCode();
    step->clearCarriedCompletionCode();
    if (dprintf_flag_is_set(D_QUEUE)) {
        dprintfx(D_QUEUE, "Completing step %s\n", step->id().data());
        dprintfx(D_QUEUE, "Queues before completing step\n");
        negotiator->show_queues(step);
    }
    negotiator->dequeue_step(step);
    change_state(step, Step::COMPLETED);
    end_of_run(negotiator, step);
    if (dprintf_flag_is_set(D_QUEUE)) {
        dprintfx(D_QUEUE, "Queues after completing step\n");
        negotiator->show_queues(step);
    }
    locked.release();
}

void JobVacatedCommand::do_work(cmStep *step) {
    static const char *sig = "static void JobVacatedCommand::do_work(cmStep*)";
    ReservationContext *negotiator = ReservationContext::the();
    // Worked out before the step's lock is taken; the result is used in the state test further
    // down.
    bool scale_across = step_report_scale_across(step);
    TracedStepHold locked(step, sig);
    int state = step->state_code;
    if (step->holdOnVacate()) {
        // Cleared whatever follows, so one hold request is acted on at most once.
        step->clearHoldOnVacate();
        if (completed_state(state)) {
            dprintfx(D_ALWAYS, "Step %s is completed or removed\n", step->id().data());
        } else if (!(step->flags & Step::FLAG_USER_HOLD)) {
            dprintfx(D_FULLDEBUG, "processing hold_and_vacate for step %s.\n", step->id().data());
            // The hold flag helps decide the queue, so the step is out of the queues while the
            // flag changes. The vacate below then brings it to Idle, and requeueing an Idle step
            // with this flag takes it on to Hold.
            negotiator->dequeue_step(step);
            step->flags |= Step::FLAG_USER_HOLD;
            step->setUserHoldStart(static_cast<int64_t>(time(nullptr)));
            negotiator->enqueue_step(step);
            negotiator->cycle_wanted = 1;
            if (step->_schedd_machine != nullptr)
                step->_schedd_machine->queueSchedd(new JobFlagsCommand(step));
            // Requeueing can change the state of a held step, so the test below must not use the
            // value read at the start.
            state = step->state_code;
        } else {
            dprintfx(D_ALWAYS, "Step %s already on user hold\n", step->id().data());
        }
    }
    if (!(step_report_dispatched(state) || (state == Step::IDLE && scale_across))) {
        dprintfx(D_ALWAYS,
                 "Step %s found neither pending, starting, running, preempt pending, preempted, "
                 "nor resume pending by JobVacated command.\n",
                 step->id().data());
        if (state != Step::IDLE && scale_across)
            dprintfx(D_ALWAYS,
                     "Also, scale-across step %s is not found idle by JobVacated command.\n",
                     step->id().data());
        locked.release();
        return;
    }
    negotiator->dequeue_step(step);
    step->_vacate_marker = 1;
    change_state(step, Step::IDLE);
    end_of_run(negotiator, step);
    locked.release();
}

void JobRemovedCommand::do_work(cmStep *step) {
    static const char *sig = "static void JobRemovedCommand::do_work(cmStep*)";
    ReservationContext *negotiator = ReservationContext::the();
    TracedStepHold locked(step, sig);
    // Kept because the state is overwritten below, and the last step depends on whether the
    // removal had been pending.
    int old = step->state_code;
    if (refused(locked, step,
                old != Step::COMPLETED && old != Step::CANCELED && old != Step::NOTRUN &&
                    old != Step::TERMINATED,
                "Step %s found already completed by JobRemoved command.\n"))
        return;
    // A second removal report only confirms the first. The run was already given back then, so the
    // queues and the completion date are not touched.
    if (old == Step::REMOVED) {
        change_state(step, Step::CANCELED);
        locked.release();
        return;
    }
    negotiator->dequeue_step(step);
    // A date set earlier, for example when the removal was asked for, is kept.
    if (step->completion_date == 0) step->completion_date = static_cast<int64_t>(time(nullptr));
    change_state(step, Step::REMOVED);
    end_of_run(negotiator, step);
    // A Remove Pending step passes through Removed to Canceled in one report. The state is read
    // again because requeueing in end_of_run may already have moved it on.
    if (old == Step::REMOVE_PENDING && step->state_code != Step::CANCELED)
        change_state(step, Step::CANCELED);
    locked.release();
}

void JobRejectedCommand::do_work(cmStep *step) {
    static const char *sig = "static void JobRejectedCommand::do_work(cmStep*)";
    ReservationContext *negotiator = ReservationContext::the();
    TracedStepHold locked(step, sig);
    if (refused(locked, step, step_report_dispatched(step->state_code),
                "Step %s found to be not pending or running by JobRejected command.\n"))
        return;
    negotiator->dequeue_step(step);
    // With an external scheduler no reject entry is made, and the step just returns to Idle. The
    // entry has to be in place before the step is requeued below, where it becomes a candidate for
    // dispatch again.
    if (!negotiator->external_scheduler && !step->rejectingMachine().empty()) {
        RefHolder<cmMachine> m = RefHolder<cmMachine>::adopt(rejecting_machine(step), WORK_SIG);
        if (m) {
            dprintfx(D_PROC, "Adding rejected_step_mach to rejectqueue for step %s on machine %s\n",
                     step->id().data(), m->name().data());
            // A rejection repeated within one due time is already kept.
            if (!reject_step_machine(step, m.get()))
                dprintfx(D_ALWAYS, "Job %s for machine %s already in reject queue.\n",
                         step->id().data(), m->name().data());
            m.release();
        }
    }
    change_state(step, Step::IDLE);
    end_of_run(negotiator, step);
    // Cleared last, since rejecting_machine() reads it above; a later rejection must bring its own
    // name.
    step->clearRejectingMachine();
    locked.release();
}
