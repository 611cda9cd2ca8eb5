#include "cm/state/TimedQueues.h"

#include <sys/time.h>

#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "cm/state/ClassRec.h"
#include "cm/state/StepCountSupport.h"
#include "cm/state/StepIdKey.h"
#include "cm/state/NegotiatorContext.h"
#include "cm/state/NegotiatorOrders.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmQueueSupport.h"
#include "cm/state/cmStep.h"
#include "coremz/model/MzCluster.h"
#include "coremz/net/StepLimitKind.h"
#include "coremz/runtime/ControlHold.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/ContextHold.h"

namespace {

int order(long a, long b) { return a < b ? -1 : (a > b ? 1 : 0); }

cmStep *as_step(void *c) { return static_cast<cmStep *>(static_cast<Context *>(c)); }

long now_plus(int seconds) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<long>(tv.tv_sec) + seconds;
}

// Time stamps compare whole (the queue's order and its due times agree for
// any date).
long stamp(int64_t v) { return static_cast<long>(v); }

// "Update Queues" held by an action, given back with its scope.
struct QueuesHold : SemaphoreHolder {
    QueuesHold(NegotiatorContext *n, const char *sig)
        : SemaphoreHolder(n->update_queues_lock, SemaphoreHolder::WRITE, "Update Queues", sig) {}
};

void ask_for_cycle(NegotiatorContext *n, const char *text) {
    dprintfx(D_NEGOTIATE, "%s", text);
    if (n->Max_CM_cycle_delay > 0) n->requestCycle();
}

// For good, keeping no lock: the queues go one after another with the
// negotiator, under whatever locks its owner holds.
void stop_timer(TimeDelayQueue *q) { q->stop(); }

}  // namespace

int step_rejected_date_compare(void *pa, void *pb) {
    RejectedStepMach *a = static_cast<RejectedStepMach *>(static_cast<Context *>(pa));
    RejectedStepMach *b = static_cast<RejectedStepMach *>(static_cast<Context *>(pb));
    int c = order(stamp(a->time_stamp.tv_sec), stamp(b->time_stamp.tv_sec));
    if (c != 0) return c;
    c = step_compare(a->step, b->step);
    if (c != 0) return c;
    const char *ma = a->machine ? a->machine->name().data() : "";
    const char *mb = b->machine ? b->machine->name().data() : "";
    c = strcmp(ma, mb);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

namespace {
int wallclock_order(cmStep *a, cmStep *b, long ea, long eb) {
    int c = order(ea, eb);
    if (c != 0) return c;
    // step_compare orders by the ids' texts without writing them out: two
    // steps it finds equal have the same id.
    return step_compare(a, b);
}

// The wall-clock queues' key: the end time, then the id's first bytes
// (wallclock_order's order), kept in the entry so that a search reads the
// steps it passes only where both agree.
TimeDelayQueue::Rank wallclock_rank(cmStep *s, long end) {
    TimeDelayQueue::Rank r;
    r.first = end;
    step_id_key(s, r.second, r.third);
    return r;
}
TimeDelayQueue::Rank wallclock_hard_rank(Context *c) {
    return wallclock_rank(as_step(c), cmStep::end_time_now(as_step(c)->_expected_end_time));
}
TimeDelayQueue::Rank wallclock_soft_rank(Context *c) {
    return wallclock_rank(as_step(c), cmStep::end_time_now(as_step(c)->_soft_limit_end_time));
}
}  // namespace

int step_wallclock_hard_date_compare(void *pa, void *pb) {
    cmStep *a = as_step(pa), *b = as_step(pb);
    return wallclock_order(a, b, cmStep::end_time_now(a->_expected_end_time),
                           cmStep::end_time_now(b->_expected_end_time));
}

int step_wallclock_soft_date_compare(void *pa, void *pb) {
    cmStep *a = as_step(pa), *b = as_step(pb);
    return wallclock_order(a, b, cmStep::end_time_now(a->_soft_limit_end_time),
                           cmStep::end_time_now(b->_soft_limit_end_time));
}

int step_assigned_date_compare(void *pa, void *pb) {
    cmStep *a = as_step(pa), *b = as_step(pb);
    int c = order(stamp(a->_assigned_time), stamp(b->_assigned_time));
    return c != 0 ? c : step_compare(a, b);
}

namespace {
int inactive_order(void *a, void *b) {
    return job_date_compare(static_cast<cmJob *>(static_cast<Context *>(a)),
                            static_cast<cmJob *>(static_cast<Context *>(b)));
}
int deferred_order(void *a, void *b) { return step_date_compare(as_step(a), as_step(b)); }
}  // namespace

NegotiatorTimedQueue::NegotiatorTimedQueue(Compare cmp, Ranker rank) : TimeDelayQueue(cmp, rank) {}

NegotiatorTimedQueue::~NegotiatorTimedQueue() { stop_timer(this); }

void NegotiatorTimedQueue::IntervalAction() {
    static const char *sig = "virtual void NegotiatorTimedQueue::IntervalAction()";
    for (;;) {
        Context *c = first_locked();
        if (c == nullptr || get_timestamp(c) > static_cast<long>(time(nullptr))) break;
        RefHolder<Context> ref(c, sig);
        const uint64_t entry = entry_locked(c);
        try {
            process_unlocked(c);  // holding the timer's lock again on every way out
        } catch (...) {
            // The reference goes back with the timer's lock given up, as
            // below: it may be the last one.
            MZ_WRITE_GIVE_UP(unlocked, timer_lock(), "interval timer");
            ref.release();
            throw;
        }
        // An action that left its context queued and due drops it; queued
        // again by another thread meanwhile, it is a new entry and stays.
        if (get_timestamp(c) <= static_cast<long>(time(nullptr))) drop_left_locked(c, entry);
        MZ_WRITE_GIVE_UP(unlocked, timer_lock(), "interval timer");
        ref.release();
    }
    schedule_locked();
}

// ------------------------------------------------------------ RejectedStepMach

RejectedStepMach::RejectedStepMach(cmStep *s, cmMachine *m) : step(s), machine(m) {
    if (step) step->get_ref("RejectedStepMach");
}

RejectedStepMach::~RejectedStepMach() {
    if (step) step->rel_ref("RejectedStepMach");
}

// ------------------------------------------------------------ InactiveQueue

// Until the configuration sets them, the intervals are the configuration's
// defaults.
InactiveQueue::InactiveQueue() : NegotiatorTimedQueue(inactive_order) { set_interval(60); }
InactiveQueue::~InactiveQueue() { stop_timer(this); }

int InactiveQueue::enqueue(cmJob *job, const void *) { return TimeDelayQueue::enqueue(job); }

long InactiveQueue::get_timestamp(Context *c) {
    return stamp(static_cast<cmJob *>(c)->inactive_due_time.tv_sec);
}

void InactiveQueue::set_timestamp(Context *c) {
    cmJob *job = static_cast<cmJob *>(c);
    gettimeofday(&job->inactive_due_time, nullptr);
    job->inactive_due_time.tv_sec += get_interval();
}

int InactiveQueue::next_interval_ms(long first_stamp, bool any, long now) {
    const long day = 86400;
    if (!any || first_stamp - now > day) return static_cast<int>(day * 1000);
    long ms = (first_stamp - now) * 1000;
    if (ms <= 0) {
        char text[96];
        snprintf(text, sizeof text, "Invalid interval value<=0, interval=%ld.", ms);
        mzexcept(text, "cm/TimedQueues", __LINE__);
    }
    return static_cast<int>(ms);
}

void InactiveQueue::IntervalAction() {
    static const char *sig = "virtual void InactiveQueue::IntervalAction()";
    Thread::loseControl();
    const long now = static_cast<long>(time(nullptr));
    Context *first = first_locked();
    NegotiatorContext *negotiator = NegotiatorContext::the();
    if (first != nullptr && get_timestamp(first) <= now && negotiator != nullptr) {
        // "Update Queues" is taken once, with the timer lock first given
        // up, and held across every due entry. The timer lock is given up
        // while each entry is processed; the entry's reference keeps it
        // meanwhile, and is given back before the lock is taken again. A
        // throw from the processing gives back the same in the same order,
        // then "Update Queues", and leaves the caller holding the timer
        // lock as before.
        std::optional<QueuesHold> queues;
        for (;;) {
            {
                // Taken under the timer lock, then held inside its give-up
                // so that it goes back first.
                RefHolder<Context> taken(first, sig);
                MZ_WRITE_GIVE_UP(unlocked, timer_lock(), "interval timer");
                RefHolder<Context> held(std::move(taken));
                if (!queues) queues.emplace(negotiator, sig);
                process(held.get());
            }
            first = first_locked();
            if (first == nullptr || get_timestamp(first) > now) break;
        }
        queues->release();
    }
    first = first_locked();
    IntervalTimer::update_interval(
        next_interval_ms(first ? get_timestamp(first) : 0, first != nullptr, now));
}

int InactiveQueue::process(Context *c) {
    static const char *sig = "int InactiveQueue::process(Context*)";
    cmJob *job = static_cast<cmJob *>(c);
    if (!dequeue(job)) return 0;
    NegotiatorContext *negotiator = NegotiatorContext::the();
    if (negotiator == nullptr) return 0;
    RefHolder<cmJob> held(job, sig);
    dprintfx(D_FULLDEBUG, "Terminating job %s\n", job->id().data());
    std::vector<string> ids;
    UiLink<Step> *cur = nullptr;
    for (Step *s = job->getFirstStep(cur); s != nullptr; s = job->getNextStep(cur))
        ids.push_back(s->id());
    for (string &id : ids) {
        RefHolder<cmStep> step =
            RefHolder<cmStep>::adopt(negotiator->global_steppath.find(&id), sig);
        if (!step) {
            dprintfx(D_ALWAYS,
                     "Step %s was not terminated because it was not found in steppath queue.\n",
                     id.data());
            continue;
        }
        ContextHold locked(step.get(), ContextHold::WRITE);
        negotiator->dequeue_step(step.get());
        if (step->state_code != Step::TERMINATED) step->changeState(Step::TERMINATED);
        negotiator->enqueue_step(step.get());
    }
    return 0;
}

// ------------------------------------------------------------ RejectQueue

RejectQueue::RejectQueue() : NegotiatorTimedQueue(step_rejected_date_compare) { set_interval(300); }
RejectQueue::~RejectQueue() { stop_timer(this); }

long RejectQueue::get_timestamp(Context *c) {
    return stamp(static_cast<RejectedStepMach *>(c)->time_stamp.tv_sec);
}

void RejectQueue::set_timestamp(Context *c) {
    RejectedStepMach *r = static_cast<RejectedStepMach *>(c);
    gettimeofday(&r->time_stamp, nullptr);
    r->time_stamp.tv_sec += get_interval();
}

int RejectQueue::process(Context *c) {
    static const char *sig = "int RejectQueue::process(Context*)";
    NegotiatorContext *negotiator = NegotiatorContext::the();
    RejectedStepMach *r = static_cast<RejectedStepMach *>(c);
    if (negotiator == nullptr) return 0;
    QueuesHold queues(negotiator, sig);
    RefHolder<RejectedStepMach> held(r, sig);
    cmStep *step = r->step;
    const char *machine = r->machine ? r->machine->name().data() : "";
    if (!dequeue(r))
        step_fatal(
            "cm/TimedQueues", __LINE__,
            "Unable to remove step_mach from rejectqueue for Step %s rejected by machine %s ",
            step ? step->id().data() : "", machine);
    if (step != nullptr) {
        ContextHold locked(step, ContextHold::WRITE);
        dprintfx(D_FULLDEBUG,
                 "Removing rejected_step_mach from rejectqueue for Step %s rejected by machine %s "
                 "\n",
                 step->id().data(), machine);
        if (cmStep::RareParts *parts = step->rareIfMade()) parts->rejected_machines.delete_elem(r);
        if (step->state_code == Step::IDLE) {
            if (step->_class_rec) step->_class_rec->flags |= ClassRec::FLAG_RESCAN;
            step->_rescan_time = negotiator->microsecondsSinceStart();
            ask_for_cycle(negotiator, "RejectQueue::process requests NEGOTIATOR CYCLE\n");
        }
    }
    held.release();
    queues.release();
    return 0;
}

// ------------------------------------------------------------ DeferredQueue

DeferredQueue::DeferredQueue() : NegotiatorTimedQueue(deferred_order) {}
DeferredQueue::~DeferredQueue() { stop_timer(this); }

long DeferredQueue::get_timestamp(Context *c) { return static_cast<cmStep *>(c)->_deferred_until; }

int DeferredQueue::enqueue(cmStep *step, const void *) { return TimeDelayQueue::enqueue(step); }

void DeferredQueue::scan(void (*visitor)(cmStep *, void *, void *), void *a, void *b) {
    static const char *sig = "void DeferredQueue::scan(...)";
    // The visitors read the steps under their locks, which sit above the
    // queue's lock: the queued steps are taken out with a reference under
    // it and visited after it is given up.
    std::vector<RefHolder<cmStep>> steps;
    TimeDelayQueue::scan(
        [](Context *c, void *arg) {
            static_cast<std::vector<RefHolder<cmStep>> *>(arg)->emplace_back(
                static_cast<cmStep *>(c), sig);
        },
        &steps);
    for (RefHolder<cmStep> &step : steps) {
        visitor(step.get(), a, b);
        step.release();
    }
}

int DeferredQueue::process(Context *c) {
    static const char *sig = "int DeferredQueue::process(Context*)";
    NegotiatorContext *negotiator = NegotiatorContext::the();
    cmStep *step = static_cast<cmStep *>(c);
    if (negotiator == nullptr) return 0;
    QueuesHold queues(negotiator, sig);
    ContextHold locked(step, ContextHold::WRITE);
    if (dequeue(step)) {
        dprintfx(D_FULLDEBUG, "Released step %s\n", step->id().data());
        if (step->state_code != Step::IDLE) step->changeState(Step::IDLE);
        remove_from_not_queued_queues(step);
        step->flags &= ~cmStep::HELD_BACK;
        negotiator->add_to_user(step);
        negotiator->enqueue_step(step);
    }
    locked.release();
    ask_for_cycle(negotiator, "DeferredQueue:process requests NEGOTIATOR CYCLE\n");
    queues.release();
    return 0;
}

// ------------------------------------------------------------ AssignedQueue

// The release gives back the counts of every machine the step holds, each
// under its machine's lock while the step's is held: two records at once,
// which only the holder of the process-wide control may hold. The action
// takes the control before "Update Queues", as the dispatching cycle does.
AssignedQueue::AssignedQueue() : NegotiatorTimedQueue(step_assigned_date_compare) {
    set_interval(300);
    set_action_takes_control();
}
AssignedQueue::~AssignedQueue() { stop_timer(this); }

long AssignedQueue::get_timestamp(Context *c) {
    return stamp(static_cast<cmStep *>(c)->_assigned_time);
}

void AssignedQueue::set_timestamp(Context *c) {
    static_cast<cmStep *>(c)->_assigned_time = now_plus(get_interval());
}

int AssignedQueue::process(Context *c) {
    static const char *sig = "int AssignedQueue::process(Context*)";
    NegotiatorContext *negotiator = NegotiatorContext::the();
    cmStep *step = static_cast<cmStep *>(c);
    if (negotiator == nullptr) return 0;
    ControlHold control;
    QueuesHold queues(negotiator, sig);
    ContextHold locked(step, ContextHold::WRITE);
    if (dequeue(step)) {
        step->decrement_count();
        step->removeMachines();
        negotiator->dequeue_step(step);
        dprintfx(D_FULLDEBUG, "Released processors held by step %s\n", step->id().data());
        if (negotiator->assigned_defer_seconds > 0)
            step->editStepVars().start_date = time(nullptr) + negotiator->assigned_defer_seconds;
        negotiator->enqueue_step(step);
    }
    locked.release();
    ask_for_cycle(negotiator, "AssignedQueue::process requests NEGOTIATOR CYCLE\n");
    queues.release();
    return 0;
}

// ------------------------------------------------------------ wall clock

namespace {

// The wall-clock queues hold a reference on each queued step.
// The step is read under its lock only: its job may be ending on another
// thread, and the step's id is read through the job.
int wallclock_process(TimeDelayQueue *q, cmStep *step, int kind, const char *who,
                      const char *reached) {
    NegotiatorContext *negotiator = NegotiatorContext::the();
    if (negotiator == nullptr) return 0;
    std::string sig = std::string("int ") + who + "(Context*)";
    QueuesHold queues(negotiator, sig.c_str());
    // The queue's reference, once the step is out of it, goes back after
    // the step's lock.
    RefHolder<cmStep> queued;
    ContextHold locked(step, ContextHold::WRITE);
    dprintfx(D_ALWAYS, reached, step->id().data());
    if (q->dequeue(step)) {
        queued = RefHolder<cmStep>::adopt(step, "wall-clock queue");
        dprintfx(D_FULLDEBUG, "%s: Step %s removed from the queue\n", who, step->id().data());
        if (kind == MZ_LIMIT_WALL_CLOCK_SOFT) step->_soft_limit_passed = 1;
        MzCluster *cluster = step_cluster();
        bool main_cluster = cluster != nullptr && cluster->isScaleAcrossMain();
        if (!(step->isScaleAcross() && main_cluster)) {
            cmMachine *m = first_run_machine(step);
            if (m == nullptr) m = step->_first_machine;
            queue_to_startd(m, NegotiatorOrders::current()->stepLimit(kind, step->id()));
            dprintfx(D_FULLDEBUG,
                     "%s: Sent StepLimitOutboundTransaction for step %s to Startd on machine %s\n",
                     who, step->id().data(), m ? m->name().data() : "");
        }
    }
    locked.release();
    queued.release();
    queues.release();
    return 0;
}

}  // namespace

WallClockSoftQueue::WallClockSoftQueue()
    : NegotiatorTimedQueue(step_wallclock_soft_date_compare, wallclock_soft_rank) {}
WallClockSoftQueue::~WallClockSoftQueue() { stop_timer(this); }

long WallClockSoftQueue::get_timestamp(Context *c) {
    return cmStep::end_time_now(static_cast<cmStep *>(c)->_soft_limit_end_time);
}

int WallClockSoftQueue::process(Context *c) {
    return wallclock_process(this, static_cast<cmStep *>(c), MZ_LIMIT_WALL_CLOCK_SOFT,
                             "WallClockSoftQueue::process",
                             "Step %s has reached soft wallclock limit\n");
}

WallClockHardQueue::WallClockHardQueue()
    : NegotiatorTimedQueue(step_wallclock_hard_date_compare, wallclock_hard_rank) {}
WallClockHardQueue::~WallClockHardQueue() { stop_timer(this); }

long WallClockHardQueue::get_timestamp(Context *c) {
    return cmStep::end_time_now(static_cast<cmStep *>(c)->_expected_end_time);
}

int WallClockHardQueue::process(Context *c) {
    return wallclock_process(this, static_cast<cmStep *>(c), MZ_LIMIT_WALL_CLOCK_HARD,
                             "WallClockHardQueue::process",
                             "Step %s exceeded the hard wallclock limit\n");
}
