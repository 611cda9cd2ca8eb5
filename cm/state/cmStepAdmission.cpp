// Admission of steps into the negotiator's queues: a new step, a step its
// schedd sent again, the user and group queues with their limits and the
// step's dependency, the queue positions job queries show, and the dumps of
// the queues.
#include <sys/time.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "cm/state/AuxClassRec.h"
#include "cm/state/ClassRec.h"
#include "cm/state/StepQueueHooks.h"
#include "cm/state/GroupRec.h"
#include "cm/state/SchedulerHooks.h"
#include "cm/state/UserRec.h"
#include "cm/state/NegotiatorContext.h"
#include "cm/state/NegotiatorOrders.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmQueueSupport.h"
#include "cm/state/cmStep.h"
#include "coremz/wire/Element.h"
#include "coremz/config/Expr.h"
#include "coremz/config/ExprEval.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/debug.h"

#define QUEUE_FATAL(...) queue_fatal("cm/Queues", __LINE__, __VA_ARGS__)
#define STEP_FATAL(...) queue_fatal("cm/cmStep", __LINE__, __VA_ARGS__)

namespace {

enum { HOLD_BITS = 0x2 | 0x8 | 0x10 | 0x8000 };

bool in_queue(BTreeManager<cmStep, cmStep> &q, cmStep *s) {
    cmStep *found = q.find_r(s);
    if (found != nullptr) found->rel_ref(nullptr);
    return found != nullptr;
}

bool preempted_or_idle(const cmStep *s) {
    return s->state_code == Step::IDLE || s->state_code == Step::PREEMPTED ||
           s->state_code == Step::PREEMPT_PENDING;
}

// States the queues take for a step (Step::stateName for the others).
bool queue_takes_state(int st) {
    switch (st) {
        case Step::IDLE:
        case Step::PENDING:
        case Step::STARTING:
        case Step::RUNNING:
        case Step::REMOVE_PENDING:
        case Step::VACATE_PENDING:
        case Step::COMPLETED:
        case Step::REMOVED:
        case Step::CANCELED:
        case Step::NOTRUN:
        case Step::TERMINATED:
        case Step::NOTQUEUED:
        case Step::PREEMPTED:
        case Step::PREEMPT_PENDING:
        case Step::RESUME_PENDING:
            return true;
        default:
            return false;
    }
}

void compute_sysprio(NegotiatorContext *c, cmStep *s) {
    int value = 0;
    if (c->sysprio_expr == nullptr || evaluate_int(c->sysprio_expr, &value, s) < 0) {
        dprintfx(D_ALWAYS, "Cannot evaluate \"SYSPRIO\" for step %s\n", s->id().data());
        s->computed_sysprio = 0;
    } else {
        s->computed_sysprio = value;
        dprintfx(D_FULLDEBUG, "SYSPRIO for step %s is %d\n", s->id().data(), value);
    }
    if (s->computed_sysprio != s->sysprio) {
        s->previous_sysprio = s->sysprio;
        s->sysprio = s->computed_sysprio;
    }
}

std::vector<cmStep *> queue_order(BTreeManager<cmStep, cmStep> &q) {
    std::vector<cmStep *> out;
    BT_Path::List list(0, 5);
    q.lock.pr();
    for (void *e = q.path.locate_first(list); e != nullptr; e = q.path.locate_next(list))
        out.push_back(static_cast<cmStep *>(e));
    q.lock.v();
    return out;
}

// The step before (direction -1) or after (1) s in q, or null; s is in q.
cmStep *queue_neighbour(BTreeManager<cmStep, cmStep> &q, cmStep *s, int direction) {
    BT_Path::List list(0, 5);
    q.lock.pr();
    void *e = q.path.locate_value(list, s);
    if (e != nullptr) e = direction < 0 ? q.path.locate_prev(list) : q.path.locate_next(list);
    q.lock.v();
    return static_cast<cmStep *>(e);
}

// The current time as ctime gives it, without its line end.
string now_text() {
    char buf[64];
    time_t now = time(nullptr);
    if (ctime_r(&now, buf) == nullptr) return string();
    size_t n = strlen(buf);
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) buf[--n] = '\0';
    return string(buf);
}

// Whether a schedd's state for a step shows it has the negotiator's
// removal: it is being removed or has ended there.
bool schedd_has_removal(int state) {
    switch (state) {
        case Step::REMOVE_PENDING:
        case Step::REMOVED:
        case Step::COMPLETE_PENDING:
        case Step::COMPLETED:
        case Step::CANCELED:
        case Step::NOTRUN:
        case Step::TERMINATED:
            return true;
        default:
            return false;
    }
}

// A step the negotiator removed that its schedd sends again as neither
// removed nor ended: the schedd lost the removal (it stopped before it
// was on its disk) or never had it. The step is removed again (Remove
// Pending until its schedd reports it removed), in the name of whoever
// asked for the first removal (terminate reads it from the step), rather
// than left to run, or to wait Idle, at the schedd.
void send_removal_again(cmStep *step, int negotiator_state, int schedd_state) {
    dprintfx(D_ALWAYS,
             "Step %s is %s to the negotiator but %s at its schedd; the removal is sent "
             "again.\n",
             step->id().data(), Step::stateName(negotiator_state), Step::stateName(schedd_state));
    string none;
    step->terminate(none, 0);
}

// A step the negotiator holds Completed (its schedd reported its end) that
// the schedd sends again as neither ended nor ending: the schedd lost the
// end it reported, and would otherwise hold the step Running, or Idle after
// a failed verification, for ever, or hand it to a negotiator started again
// as Idle to run a second time. The negotiator keeps it Completed and has
// its schedd end it (a removal: through the step's startd, which still
// holds the end it has not had answered); a schedd that has ended it
// meanwhile ignores the order.
void end_completed_again(cmStep *step, int schedd_state) {
    dprintfx(D_ALWAYS,
             "Step %s is Completed to the negotiator but %s at its schedd; the schedd is told to "
             "end it.\n",
             step->id().data(), Step::stateName(schedd_state));
    string none;
    NegotiatorOrders::current()->queueJobTerminate(step->_schedd_machine, step, none, 0);
}

// Whether a schedd's state for a step is one a Not Run can still end: the
// step waits there, on no machine, and has not ended.
bool schedd_waits_off_machines(int state) {
    switch (state) {
        case Step::IDLE:
        case Step::UNEXPANDED:
        case Step::HOLD:
        case Step::DEFERRED:
        case Step::NOTQUEUED:
        case Step::REJECTED:
        case Step::VACATED:
            return true;
        default:
            return false;
    }
}

// A step the negotiator decided will not run that its schedd sends again
// as waiting: the schedd lost the Not Run (it stopped before it was on its
// disk), and would wait for a start that never comes, or give the step to
// a negotiator started again as Idle to run after all. It is told again,
// with the negotiator's text (the step's messages, as the first order
// carried them). A schedd that has the step on machines is told nothing:
// a Not Run would end it there under a running starter.
void send_not_run_again(NegotiatorContext *negotiator, cmStep *step, int schedd_state) {
    dprintfx(D_ALWAYS,
             "Step %s is Not Run to the negotiator but %s at its schedd; the Not Run is sent "
             "again.\n",
             step->id().data(), Step::stateName(schedd_state));
    negotiator->send_job_not_run(step);
}

}  // namespace

// ------------------------------------------------------------ new steps

int NegotiatorContext::add_step_queue(cmStep *step) {
    static const char *sig = "int cm::add_step_queue(cmStep*)";
    string id = step->id();
    if (!step->_user_rec || !step->_group_rec || !step->_class_rec || !step->_user_class_rec ||
        !step->_group_class_rec || !step->_schedd_machine) {
        // initialize refused the step and said why in its messages.
        dprintfx(D_ALWAYS,
                 "Step %s is not admitted to the queues: its user, group, class or schedd is not "
                 "known.\n",
                 id.data());
        return 0;
    }
    int st = step->state_code;
    if (!queue_takes_state(st) && st != Step::HOLD && st != Step::DEFERRED) {
        dprintfx(D_ALWAYS,
                 "Step %s arrived in state %d (%s), which the queues do not take; the step is not "
                 "admitted.\n",
                 id.data(), st, Step::stateName(st));
        return 0;
    }
    step->get_ref(sig);
    if (!step->_schedd_machine->schedd_steppath.enqueue(step, nullptr))
        QUEUE_FATAL("Step %s already in schedd queue.", id.data());
    if (dprintf_flag_is_set(D_QUEUE)) {
        dprintfx(D_QUEUE, "Adding new step %s to system\n", id.data());
        dprintfx(D_QUEUE, "Queues before adding new step\n");
        dprintfx(D_QUEUE, "\n");
        show_queues(step);
    }
    step->contextLock(nullptr);
    // Hold, Deferred and Not Queued are decided here, by the idle path
    // from the step's hold marks and start date and by the queue limits; a
    // step arriving in them enters as Idle.
    if (st == Step::HOLD || st == Step::DEFERRED || st == Step::NOTQUEUED)
        step->changeState(Step::IDLE);
    add_to_user(step);
    enqueue_step(step);
    step->contextUnLock(nullptr);
    if (dprintf_flag_is_set(D_QUEUE)) {
        dprintfx(D_QUEUE, "\n");
        dprintfx(D_QUEUE, "Queues after adding new step\n");
        show_queues(step);
        dprintfx(D_QUEUE, "\n");
    }
    step->rel_ref(sig);
    return 1;
}

// ------------------------------------------------------------ resent steps

void NegotiatorContext::update_step_queue(cmStep *step, cmStep *report) {
    string id = step->id();
    step->contextLock(nullptr);
    bool down = (step->flags & Step::FLAG_SCHEDD_DOWN) != 0;
    if (down && step->state_code == Step::IDLE)
        QUEUE_FATAL("Step %s schedd is down but step is IDLE.", id.data());
    if (down && step->state_code == Step::NOTQUEUED) {
        dequeue_step(step);
        remove_from_not_queued_queues(step);
        step->flags &= ~cmStep::HELD_BACK;
        dprintfx(D_FULLDEBUG, "Moving step %s to queued queue.\n", id.data());
        step->flags &= ~Step::FLAG_SCHEDD_DOWN;
        add_to_user(step);
        enqueue_step(step);
        cycle_wanted = 1;
    } else {
        step->flags &= ~Step::FLAG_SCHEDD_DOWN;
    }
    step->_cm_flags &= ~cmStep::CM_VERIFY;
    if (step->state_code == Step::REMOVE_PENDING) {
        if (!schedd_has_removal(report->state_code))
            send_removal_again(step, step->state_code, report->state_code);
        step->contextUnLock(nullptr);
        return;
    }

    int r = report->state_code;
    // As the schedd has it, before the normalisation below.
    const int sent = r;
    int normal = r;
    switch (r) {
        case Step::UNEXPANDED:
            normal = Step::IDLE;
            break;
        case Step::REMOVE_PENDING:
            normal = Step::REMOVED;
            break;
        case Step::COMPLETE_PENDING:
        case Step::REJECT_PENDING:
            normal = Step::RUNNING;
            break;
        case Step::PENDING:
            normal = Step::STARTING;
            break;
        default:
            break;
    }
    if (normal != r) {
        report->changeState(normal);
        r = normal;
    }

    int n = step->state_code;
    enum { NOTHING, MISMATCH, MOVE } action = NOTHING;
    if (n != r && n <= 19) {
        switch (n) {
            case Step::IDLE:
                // The schedd's copy wins: a step it has on machines is
                // there, and must not be started a second time.
                action = state_holds_machines(r) ? MOVE : MISMATCH;
                break;
            case Step::COMPLETED:
            case Step::REMOVED:
            case Step::CANCELED:
            case Step::NOTRUN:
                action = MISMATCH;
                break;
            case Step::PENDING:
                action = r == Step::IDLE ? NOTHING : MOVE;
                break;
            case Step::STARTING:
                action = r == Step::IDLE ? MISMATCH : MOVE;
                break;
            case Step::RUNNING:
                action = (r == Step::IDLE || r == Step::STARTING) ? MISMATCH : MOVE;
                break;
            case Step::HOLD:
            case Step::DEFERRED:
            case Step::NOTQUEUED:
                action = r == Step::IDLE ? NOTHING : state_holds_machines(r) ? MOVE : MISMATCH;
                break;
            default:
                action = NOTHING;
                break;
        }
    }
    if (action == MISMATCH)
        dprintfx(D_ALWAYS,
                 "Central Manager status (%d) for step %s differs from Schedd status (%d)\n", n,
                 id.data(), r);
    // Removed here, neither removed nor ended there: the schedd lost the
    // removal; the step stays removed here and is removed there.
    if (action == MISMATCH && (n == Step::REMOVED || n == Step::CANCELED) && !schedd_has_removal(r))
        send_removal_again(step, n, r);
    if (action == MISMATCH && n == Step::COMPLETED && !schedd_has_removal(sent))
        end_completed_again(step, sent);
    if (action == MISMATCH && n == Step::NOTRUN && schedd_waits_off_machines(sent))
        send_not_run_again(this, step, sent);
    if (action == MOVE && !queue_takes_state(r) && r != Step::HOLD && r != Step::DEFERRED) {
        // A state no queue takes (Rejected, Vacated, Submission Error or an
        // unknown number) is not taken over; the step keeps its own.
        dprintfx(D_ALWAYS,
                 "Step %s was resent by its schedd in state %d (%s), which the queues do not take; "
                 "the negotiator "
                 "keeps state %d.\n",
                 id.data(), r, Step::stateName(r), n);
        action = NOTHING;
    }
    if (action == MOVE && state_holds_machines(r) && !state_holds_machines(n)) {
        // Into a state on machines: the machines are the schedd's record's.
        if (take_reported_machines(step, report) == MACHINES_MISSING) {
            dprintfx(D_ALWAYS,
                     "Step %s stays in state %d (%s) until its schedd's record names its "
                     "machines.\n",
                     id.data(), n, Step::stateName(n));
            note_incomplete_record(step->_schedd_machine, id);
            action = NOTHING;
        }
    } else {
        report->setAssignedMachines({});
    }
    if (action == MOVE) {
        if (r == Step::COMPLETED) step->completion_code = report->completion_code;
        dprintfx(D_FULLDEBUG, "Changing status of step %s from %d to %d.\n", id.data(), n, r);
        dequeue_step(step);
        if (r == Step::HOLD || r == Step::DEFERRED) {
            // The idle path files the step in Hold or Deferred by the
            // schedd's hold marks and start date.
            step->flags = (step->flags & ~HOLD_BITS) | (report->flags & HOLD_BITS);
            step->editStepVars().start_date = report->stepVars().start_date;
            if (step->state_code != Step::IDLE) step->changeState(Step::IDLE);
        } else if (step->state_code != r) {
            step->changeState(r);
        }
        if (runningScheduler()) runningScheduler()->manage_wallclockqueue(step);
        enqueue_step(step);
        cycle_wanted = 1;
    }
    step->contextUnLock(nullptr);
}

// ------------------------------------------------------------ positions

void NegotiatorContext::update_queue_info() {
    static const char *sig = "void cm::update_queue_info()";
    mz_read_lock(queue_dirty_flags_lock, "queue_dirty_flags", sig);
    int dirty = queue_dirty_flags;
    mz_unlock(queue_dirty_flags_lock, "queue_dirty_flags", sig);
    if (dirty == 0) return;
    mz_write_lock(queue_dirty_flags_lock, "queue_dirty_flags", sig);
    struct {
        int bit;
        BTreeManager<cmStep, cmStep> *queue;
    } queues[] = {{QUEUE_SYSTEM_PREEMPTED, &systempreemptedpath},
                  {QUEUE_GLOBAL_WAIT, &globalwaitpath},
                  {QUEUE_FASTPATH, &fastpath}};
    for (auto &q : queues) {
        if (!(queue_dirty_flags & q.bit)) continue;
        uint32_t number = static_cast<uint32_t>(q.bit), counter = 1;
        BT_Path::List list(0, 5);
        q.queue->scan(list, set_queue_info, &number, &counter);
        queue_dirty_flags &= ~q.bit;
    }
    mz_unlock(queue_dirty_flags_lock, "queue_dirty_flags", sig);
}

void NegotiatorContext::set_queue_info(cmStep *step, void *queue_number, void *counter) {
    static const char *sig = "static void cm::set_queue_info(cmStep*, void*, void*)";
    if (step == nullptr || queue_number == nullptr || counter == nullptr)
        QUEUE_FATAL("Invalid entry to set_queue_info(%p %p %p).", static_cast<void *>(step),
                    queue_number, counter);
    dprintfx(D_LOCKING, "%s: Attempting to lock waitingqueue lock for write, value = %d\n", sig,
             step->waitingqueueLock().value());
    step->waitingqueueLock().p();
    dprintfx(D_LOCKING, "%s: Got waitingqueue write lock, value = %d\n", sig,
             step->waitingqueueLock().value());
    uint32_t *c = static_cast<uint32_t *>(counter);
    step->queue_id = static_cast<int>(*static_cast<uint32_t *>(queue_number));
    step->queue_position = static_cast<int>((*c)++);
    dprintfx(D_LOCKING, "%s: Releasing lock on waitingqueue, value = %d\n", sig,
             step->waitingqueueLock().value());
    step->waitingqueueLock().v();
}

void NegotiatorContext::set_rescan_on(cmStep *step, void *exclude, void *must_be_null) {
    if (step == nullptr || must_be_null != nullptr)
        QUEUE_FATAL("Invalid entry to set_rescan_on (%p %p %p).", static_cast<void *>(step),
                    exclude, must_be_null);
    if (step == exclude) return;
    step->contextLock(nullptr);
    if (step->state_code == Step::IDLE) {
        dprintfx(D_NEGOTIATE, "Rescan needed for step %s\n", step->id().data());
        if (step->_class_rec) step->_class_rec->flags |= ClassRec::FLAG_RESCAN;
        if (the()) step->_rescan_time = the()->microsecondsSinceStart();
    }
    step->contextUnLock(nullptr);
}

void NegotiatorContext::swap_key(cmStep *a, cmStep *b) {
    if ((a->flags & Step::FLAG_SYSPRIO_FIXED) || (b->flags & Step::FLAG_SYSPRIO_FIXED)) return;
    if (a->sysprio != b->sysprio) {
        int x = a->sysprio, y = b->sysprio;
        a->previous_sysprio = x;
        b->previous_sysprio = y;
        a->sysprio = y;
        b->sysprio = x;
    }
    std::swap(a->_order_date, b->_order_date);
    std::swap(a->_sequence_number, b->_sequence_number);
}

// ------------------------------------------------------------ dumps

namespace {

void dump_queue(const char *header_fmt, const char *a, const char *b,
                BTreeManager<cmStep, cmStep> &q) {
    if (b)
        dprintfx(D_QUEUE, header_fmt, a, b);
    else
        dprintfx(D_QUEUE, header_fmt, a);
    for (cmStep *s : queue_order(q)) dprintfx(D_QUEUE, "\t\t\tFound step %s\n", s->id().data());
}

}  // namespace

void NegotiatorContext::show_queues(cmStep *step) {
    if (!dprintf_flag_is_set(D_QUEUE)) return;
    const char *cls = step->_class_rec ? step->_class_rec->name : "";
    if (AuxClassRec *u = step->_user_class_rec) {
        dump_queue("\t\tUser %s class %s queued queue\n", u->userName(), cls, u->queued_queue);
        dump_queue("\t\tUser %s class %s not queued queue\n", u->userName(), cls,
                   u->not_queued_queue);
    }
    if (AuxClassRec *g = step->_group_class_rec) {
        const char *group = step->_group_rec ? step->_group_rec->name : "";
        dump_queue("\t\tGroup %s class %s queued queue\n", group, cls, g->queued_queue);
        dump_queue("\t\tGroup %s class %s not queued queue\n", group, cls, g->not_queued_queue);
    }
    if (ClassRec *c = step->_class_rec) {
        dump_queue("\t\tClass %s waiting queue\n", cls, nullptr, c->waiting_queue);
        dump_queue("\t\tClass %s not queued queue\n", cls, nullptr, c->not_queued_queue);
    }
}

void NegotiatorContext::show_queues_usergroup() {
    if (!dprintf_flag_is_set(D_QUEUE)) return;
    userpath.do_scan(
        [](UserRec *u, void *, void *) {
            u->class_records.do_scan(
                [](AuxClassRec *a, void *user, void *) {
                    const char *name = static_cast<UserRec *>(user)->name;
                    dump_queue("\t\tUser %s class %s queued queue\n", name, a->className(),
                               a->queued_queue);
                    dump_queue("\t\tUser %s class %s not queued queue\n", name, a->className(),
                               a->not_queued_queue);
                },
                u, nullptr);
        },
        nullptr, nullptr);
    grouppath.do_scan(
        [](GroupRec *g, void *, void *) {
            g->class_records.do_scan(
                [](AuxClassRec *a, void *group, void *) {
                    const char *name = static_cast<GroupRec *>(group)->name;
                    dump_queue("\t\tGroup %s class %s queued queue\n", name, a->className(),
                               a->queued_queue);
                    dump_queue("\t\tGroup %s class %s not queued queue\n", name, a->className(),
                               a->not_queued_queue);
                },
                g, nullptr);
        },
        nullptr, nullptr);
}

// ------------------------------------------------------------ user and group queues

namespace {

// Puts a step whose keys were exchanged back into its group's queue and,
// when it waits, into the system queues; releases its lock.
void put_back(NegotiatorContext *c, cmStep *s) {
    if (!s->_group_class_rec->queued_queue.enqueue(s, nullptr))
        STEP_FATAL("Step %s already in group class queue.", s->id().data());
    if (preempted_or_idle(s)) c->enqueue_step(s);
    s->contextUnLock(nullptr);
}

void take_out_of_group_queue(cmStep *s) {
    if (!s->_group_class_rec->queued_queue.dequeue(s))
        STEP_FATAL("Step %s not in group class queue.", s->id().data());
}

}  // namespace

namespace {

// Marks a step held back by its user's, group's or user class's limit
// of queued steps (whichever it reaches), with the log lines that say why.
void mark_held_back(cmStep *step, const string &id, UserRec *user, GroupRec *group, AuxClassRec *uc,
                    int d) {
    if (!user->test_maxqueued(d)) {
        dprintfx(D_QUEUE, "Step %s not queued; user %s at max queued.\n", id.data(), user->name);
        step->flags |= cmStep::HELD_BY_USER;
        dprintfx(D_FULLDEBUG,
                 "User %s queued %d & running %d steps, maximum %d queued & %d idle.\n", user->name,
                 user->steps_queued, user->running, user->max_steps_queued, user->max_steps_idle);
        dprintfx(D_FULLDEBUG, "%d sys_preempted_steps_queued, %d user_preempted_steps_queued \n",
                 user->sys_preempted_steps_queued, user->user_preempted_steps_queued);
    }
    if (!group->test_maxqueued(d)) {
        dprintfx(D_QUEUE, "Step %s not queued; group %s at max queued.\n", id.data(), group->name);
        step->flags |= cmStep::HELD_BY_GROUP;
        dprintfx(D_FULLDEBUG,
                 "Group %s queued %d & running %d steps, maximum %d queued & %d idle.\n",
                 group->name, group->steps_queued, group->running, group->max_steps_queued,
                 group->max_steps_idle);
        dprintfx(D_FULLDEBUG, "%d sys_preempted_steps_queued, %d user_preempted_steps_queued \n",
                 group->sys_preempted_steps_queued, group->user_preempted_steps_queued);
    }
    if (!uc->test_maxqueued(d)) {
        dprintfx(D_QUEUE, "Step %s not queued; user %s at max queued for class %s.\n", id.data(),
                 uc->userName(), uc->className());
        step->flags |= cmStep::HELD_BY_CLASS_USER;
    }
}

}  // namespace

void NegotiatorContext::add_to_user(cmStep *step) {
    string id = step->id();
    UserRec *user = step->_user_rec;
    GroupRec *group = step->_group_rec;
    AuxClassRec *uc = step->_user_class_rec;
    AuxClassRec *gc = step->_group_class_rec;
    dprintfx(D_QUEUE, "add_to_user: %s (%s) queued: %d.\n", id.data(),
             Step::stateName(step->state_code), step_queued(step) ? 1 : 0);
    if (!user || !group || !uc || !gc)
        QUEUE_FATAL("Step %s has no user or group records.", id.data());
    if (in_queue(uc->queued_queue, step))
        QUEUE_FATAL("Step %s already in user class queue.", id.data());
    if (in_queue(uc->not_queued_queue, step))
        QUEUE_FATAL("Step %s already in user class not queued queue.", id.data());
    if (user->steps_held == 0)
        QUEUE_FATAL("User %s step count zero and step %s is queued.", user->name, id.data());
    if (in_queue(gc->queued_queue, step))
        QUEUE_FATAL("Step %s already in group class queue.", id.data());
    if (in_queue(gc->not_queued_queue, step))
        QUEUE_FATAL("Step %s already in group class not queued queue.", id.data());
    if (group->steps_held == 0)
        QUEUE_FATAL("Group %s step count zero and step %s is queued.", group->name, id.data());

    int st = step->state_code;
    if ((st == Step::IDLE && (step->flags & Step::FLAG_SCHEDD_DOWN)) ||
        st == Step::REMOVE_PENDING || st == Step::COMPLETED || st == Step::REMOVED ||
        st == Step::CANCELED || st == Step::NOTRUN || st == Step::HOLD || st == Step::DEFERRED ||
        st == Step::NOTQUEUED) {
        insert_into_not_queued_queues(step);
        if (step_queued(step)) unqueue_step(step);
        return;
    }

    // A step waiting for the staging steps its settings name is held back
    // in the not-queued queues by the data-staging helper.
    if (StepQueueHooks::current()->evaluateStagingDependency(step) == 0) return;

    int d = (step->flags & Step::FLAG_DEPENDENCY) ? 1 : 0;
    bool undecided = false;
    if (d) {
        if (step_queued(step)) QUEUE_FATAL("Unresolved dependent step %s was queued.", id.data());
        bool result = true;
        if (!step->dependency.empty()) {
            // The text is parsed as an expression on its own: it cannot
            // close a surrounding statement and add terms of its own.
            EXPR *e = scan_rhs("DEPENDENCY", step->dependency.data());
            dprintfx(D_FULLDEBUG, "Step %s has dependency %s \n", id.data(),
                     step->dependency.data());
            int value = 1;
            int rc = e ? evaluate_bool(e, &value, step->job()) : -1;
            if (rc < 0 && value == 1) {
                dprintfx(D_FULLDEBUG, "Step %s not queued; dependency cannot yet be determined\n",
                         id.data());
                undecided = true;
            } else {
                result = rc >= 0 && value != 0;
            }
            free_expr(e);
        }
        if (!undecided && result) {
            step->flags &= ~Step::FLAG_DEPENDENCY;
            dprintfx(D_FULLDEBUG, "Step %s to be queued; dependency TRUE\n", id.data());
        } else if (!undecided) {
            step->changeState(Step::NOTRUN);
            if (Job *job = step->job()) {
                string attr = string("machine.") + step->name;
                job->addAttribute(attr.data(), Element::allocate_string(""));
            }
            step->flags &= ~Step::FLAG_DEPENDENCY;
            string text;
            string when = now_text();
            dprintfToBuf(
                text, D_NOHEADER, 30, 19,
                "%1$s: 2544-869 Step %2$s was marked \"not runnable\" at %3$s due to dependency.\n",
                dprintf_command(), id.data(), when.data());
            step->messages(text);
            send_job_not_run(step);
            dprintfx(D_FULLDEBUG, "Step %s not run; dependency FALSE\n", id.data());
            insert_into_not_queued_queues(step);
            return;
        }
    }

    bool count_it = step_queued(step) || st != Step::IDLE;
    if (!step_queued(step) && st == Step::IDLE) {
        bool held = !user->test_maxqueued(d) || !group->test_maxqueued(d) || !uc->test_maxqueued(d);
        if (held) {
            mark_held_back(step, id, user, group, uc, d);
            insert_into_not_queued_queues(step);
            return;
        }
        count_it = true;
    }

    if (!step_queued(step) && count_it) {
        step->flags &= ~cmStep::HELD_BACK;
        user->steps_queued++;
        dprintfx(D_QUEUE, "user %s steps_queued incremented to %d.\n", user->name,
                 user->steps_queued);
        group->steps_queued++;
        dprintfx(D_QUEUE, "group %s steps_queued incremented to %d.\n", group->name,
                 group->steps_queued);
        uc->incrementStepsQueued();
        if (undecided) {
            insert_into_not_queued_queues(step);
            user->dependent_steps_queued++;
            dprintfx(D_QUEUE, "user %s dependent_steps_queued incremented to %d.\n", user->name,
                     user->dependent_steps_queued);
            group->dependent_steps_queued++;
            dprintfx(D_QUEUE, "group %s dependent_steps_queued incremented to %d.\n", group->name,
                     group->dependent_steps_queued);
            uc->incrementDependentStepsQueued();
            return;
        }
        step->_cm_flags |= cmStep::CM_QUEUED;
        if (step->_limit_check_time > step->_queue_date) {
            step->_queue_date = step->_order_date = step->_limit_check_time;
            step->QDate = step->_limit_check_time - static_cast<int>(start_time);
            compute_sysprio(this, step);
            if (dprintf_flag_is_set(D_QUEUE)) {
                dprintfx(D_QUEUE, "\n");
                dprintfx(D_QUEUE, "Queues when setting sysprio in add_to_user:\n");
                show_queues(step);
                dprintfx(D_QUEUE, "\n");
            }
        }
    }

    // A queued step: its place in the user's queue decides which of the
    // user's ordering keys it carries.
    if (!uc->queued_queue.enqueue(step, nullptr))
        QUEUE_FATAL("Step %s already in user class queue.", id.data());
    dprintfx(D_FULLDEBUG, "New step id - %s, New StepCnt %d\n", id.data(), step->_sequence_number);
    // The passes walk the step's neighbours in the user's queue one by one
    // (the queue is not copied). They exchange system keys only, which that
    // queue does not order by, so it stays as it is meanwhile.
    BTreeManager<cmStep, cmStep> &uq = uc->queued_queue;
    cmStep *p = queue_neighbour(uq, step, -1);
    if (p != nullptr) {
        dprintfx(D_FULLDEBUG, "Previous step id - %s, Previous StepCnt %d\n", p->id().data(),
                 p->_sequence_number);
        if (step_prio_compare(p, step) > 0) {
            dprintfx(D_FULLDEBUG, "Reposition previous steps on system queues\n");
            cmStep *c = step;
            while (p != nullptr && step_prio_compare(p, c) > 0) {
                p->contextLock(nullptr);
                take_out_of_group_queue(p);
                if (preempted_or_idle(p)) dequeue_step(p);
                swap_key(c, p);
                if (c != step) put_back(this, c);
                c = p;
                p = queue_neighbour(uq, p, -1);
            }
            if (c != step) put_back(this, c);
        }
    }
    cmStep *nx = queue_neighbour(uq, step, 1);
    if (nx != nullptr) {
        dprintfx(D_FULLDEBUG, "Next step id - %s, Next StepCnt %d\n", nx->id().data(),
                 nx->_sequence_number);
        if (step_prio_compare(nx, step) < 0) {
            dprintfx(D_FULLDEBUG, "Reposition following steps on system queues\n");
            cmStep *c = step;
            for (; nx != nullptr; nx = queue_neighbour(uq, nx, 1)) {
                if (step_prio_compare(nx, c) >= 0) break;
                if (nx->state_code != Step::IDLE) continue;
                nx->contextLock(nullptr);
                take_out_of_group_queue(nx);
                dequeue_step(nx);
                swap_key(c, nx);
                if (c != step) put_back(this, c);
                c = nx;
            }
            if (c != step) put_back(this, c);
        }
    }
    if (!gc->queued_queue.enqueue(step, nullptr))
        STEP_FATAL("Step %s already in group class queue.", id.data());
}

void NegotiatorContext::addmax_step(cmStep *step) {
    string id = step->id();
    step->contextLock(nullptr);
    if (dprintf_flag_is_set(D_QUEUE)) {
        dprintfx(D_QUEUE, "Adding maxqueued step %s to system queues\n", id.data());
        dprintfx(D_QUEUE, "\n");
        dprintfx(D_QUEUE, "Queues before adding maxqueued step\n");
        show_queues(step);
    }
    dequeue_step(step);
    if (step->state_code != Step::IDLE)
        queue_fatal("Queues", 1655, "Step %s at max queued and not idle.", id.data());
    remove_from_not_queued_queues(step);
    step->flags &= ~cmStep::HELD_BACK;
    int now = static_cast<int>(time(nullptr));
    step->_queue_date = step->_order_date = now;
    step->QDate = now - static_cast<int>(start_time);
    compute_sysprio(this, step);
    add_to_user(step);
    enqueue_step(step);
    if (dprintf_flag_is_set(D_QUEUE)) {
        dprintfx(D_QUEUE, "\n");
        dprintfx(D_QUEUE, "Queues after adding maxqueued step\n");
        show_queues(step);
        dprintfx(D_QUEUE, "\n");
    }
    step->contextUnLock(nullptr);
}

void NegotiatorContext::check_maxrunning(cmStep *step) {
    int last = step->_queued_state;
    if (last != Step::PENDING && last != Step::STARTING && last != Step::RUNNING &&
        last != Step::VACATE_PENDING)
        return;
    if (cmMachine *m = step->_schedd_machine) {
        if (m->steps_scheduled.getReal() + 1 == m->max_jobs_scheduled) {
            BT_Path::List list(0, 5);
            m->schedd_steppath.scan(list, set_rescan_on, step, nullptr);
        }
    }
    auto rescan_records = [step](BTreeManager<AuxClassRec, char> &records) {
        records.do_scan(
            [](AuxClassRec *a, void *exclude, void *) {
                for (cmStep *s : queue_order(a->queued_queue)) set_rescan_on(s, exclude, nullptr);
            },
            step, nullptr);
    };
    if (UserRec *u = step->_user_rec)
        if (u->steps_running.getReal() + 1 == u->maxjobs) rescan_records(u->class_records);
    if (GroupRec *g = step->_group_rec)
        if (g->steps_running.getReal() + 1 == g->maxjobs) rescan_records(g->class_records);
}
