// A machine's schedd going up, resending and going down, the whole machine
// going down, and the machine's place in the server path (the machines
// that may take work, by MACHPRIO), which the server-path move worker
// changes.
#include <ctime>
#include <optional>
#include <vector>

#include "cm/state/ClassRec.h"
#include "cm/state/ScaleAcrossStepData.h"
#include "cm/state/ServerPathMoves.h"
#include "cm/state/SchedulerHooks.h"
#include "cm/state/StartCollectionHooks.h"
#include "cm/state/NegotiatorContext.h"
#include "cm/state/NegotiatorOrders.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "coremz/config/ExprCache.h"
#include "coremz/config/ExprEval.h"
#include "coremz/model/MzRunpolicy.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/ControlHold.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/ContextHold.h"
#include "coremz/wire/Vector.h"

namespace {

// The rank given when MACHPRIO is missing or fails to evaluate. It does not by itself keep a
// machine off the server path, since update_serverpath takes eligibility from check_server_avail.
const float MACHPRIO_UNEVALUABLE = -1000000000.0f;

// Scan callback run over a machine's run classes when it joins the server path. It clears one bit
// of negotiation_flags and leaves the others; the two extra arguments are unused.
void reset_negotiation(RunClassRec *r, void *, void *) {
    if (r == nullptr) return;
    r->negotiation_flags &= ~2;
    r->negotiation_mark = 0;
    r->deferral_start = 0;
}

bool backfill() {
    NegotiatorContext *negotiator = NegotiatorContext::the();
    return negotiator && negotiator->schedulerType() == SchedulerHooks::BACKFILL;
}

// Does nothing when there is no negotiator or no running scheduler.
void inform(cmMachine *m) {
    NegotiatorContext *negotiator = NegotiatorContext::the();
    if (SchedulerHooks *s = negotiator ? negotiator->runningScheduler() : nullptr)
        s->inform_changes(m);
}

void fatal(const char *text) { mzexcept(text, "cm/cmMachineAvailability", __LINE__); }

// A machine lock the caller holds, given up for a block and taken again at
// its end, on every way out.
class MachineGiveUp {
  public:
    // The reverse of a usual holder: it releases on construction and takes the lock on
    // destruction, so the caller must hold the lock for write. Locals declared after it are
    // destroyed first, so their locks and references are gone before the machine's lock is taken
    // again.
    explicit MachineGiveUp(Semaphore &lock) : _lock(lock) { _lock.v(); }
    ~MachineGiveUp() { _lock.p(); }
    MachineGiveUp(const MachineGiveUp &) = delete;
    MachineGiveUp &operator=(const MachineGiveUp &) = delete;

  private:
    Semaphore &_lock;
};

}  // namespace

// ------------------------------------------------------------ the schedd

void cmMachine::schedd_up() {
    static const char *sig = "void cmMachine::schedd_up()";
    {
        // The short way, under the machine's lock alone: a machine already connected, or one whose
        // schedd_state is not SCHEDD_AVAIL, needs no reset. The lock is dropped at the end of the
        // block because the control and the queue lock below have to come before it.
        PlainHold machine(machine_lock, PlainHold::WRITE);
        state_flags |= HEARD_FROM;
        if ((state_flags & CONNECTED) || schedd_state != SCHEDD_AVAIL) {
            set_connected(1);
            return;
        }
    }
    // The reset marks the schedd's steps under the machine's lock: several
    // records at once, with the process-wide control (taken before the
    // queues).
    ControlHold control;
    NegotiatorContext *negotiator = NegotiatorContext::the();
    std::optional<SemaphoreHolder> queues;
    if (negotiator)
        queues.emplace(negotiator->update_queues_lock, SemaphoreHolder::WRITE, "Update Queues",
                       sig);
    PlainHold machine(machine_lock, PlainHold::WRITE);
    // The machine was unlocked between the two blocks, so both conditions are tested again. If
    // another thread connected it meanwhile, the schedd is not reset a second time.
    if (!(state_flags & CONNECTED)) {
        set_connected(1);
        if (schedd_state == SCHEDD_AVAIL) schedd_reset(22);
    }
    queues.reset();
    machine.release();
}

// The version and the reason decide the orders. For a local reset, version 140 gets reservations,
// jobs, enable; version 100 gets jobs, enable, reservations; version 80 gets jobs and enable. A
// remote reset gets the remote forms of jobs and enable and no reservations.
void cmMachine::schedd_reset(int reason) {
    if (!(state_flags & SCHEDD_UP))
        dprintfx(D_ALWAYS, "Schedd on machine %s is up\n", name().data());
    state_flags |= SCHEDD_UP;
    schedd_state = SCHEDD_AVAIL;
    last_heard = static_cast<int>(time(nullptr));
    NegotiatorOrders *orders = NegotiatorOrders::current();
    OutboundTransAction *enable = nullptr;
    if (reason == MZ_CMD_SCHEDD_RESET && getLastKnownVersion() > 132) {
        queueSchedd(orders->sendAllReservations());
        enable = orders->enableNegotiatorQueue(MZ_CMD_ENABLE_NEGOTIATOR_QUEUE);
    }
    // RESEND_ACTIVE stays set until verify_steps or check_schedd clears it, so a second reset in
    // between does not ask for the jobs again. The enable order built above is still queued, after
    // the reservations it belongs with.
    if (state_flags & RESEND_ACTIVE) {
        dprintfx(D_ALWAYS,
                 "New Send All Command not queued for machine %s because one is already active.\n",
                 name().data());
        if (enable) queueSchedd(enable);
    } else {
        state_flags |= RESEND_ACTIVE;
        // The steps are flagged before the order for the jobs is queued, so no answer can come
        // ahead of the flags. A step still flagged when verify_steps runs is terminated.
        schedd_steppath.scan(set_verify_on, nullptr, nullptr);
        queueSchedd(orders->sendAllJobs(reason == MZ_CMD_REMOTE_SCHEDD_RESET
                                            ? MZ_CMD_REMOTE_SEND_ALL_JOBS
                                            : MZ_CMD_SEND_ALL_JOBS));
        // One enable order follows the jobs order: the one built above for a version over 132,
        // else one made here to suit the reason.
        queueSchedd(enable
                        ? enable
                        : orders->enableNegotiatorQueue(reason == MZ_CMD_REMOTE_SCHEDD_RESET
                                                            ? MZ_CMD_REMOTE_ENABLE_NEGOTIATOR_QUEUE
                                                            : MZ_CMD_ENABLE_NEGOTIATOR_QUEUE));
    }
    int version = getLastKnownVersion();
    if (version < 90) {
        dprintfx(D_ALWAYS, "SendAllReservations will not be sent to backlevel Schedd on %s.\n",
                 name().data());
        return;
    }
    // The counterpart of the early branch: version 133 had its reservations queued first, version
    // 132 gets them here, last.
    if (reason == MZ_CMD_SCHEDD_RESET && version <= 132) queueSchedd(orders->sendAllReservations());
}

void cmMachine::schedd_down() {
    static const char *sig = "void cmMachine::schedd_down()";
    if (state_flags & SCHEDD_UP)
        dprintfx(D_ALWAYS, "Schedd on machine %s is down\n", name().data());
    // Both values change while the caller's lock is still held, so a thread that gets the machine
    // during the walk below already sees the schedd as down.
    state_flags &= ~SCHEDD_UP;
    schedd_state = SCHEDD_DOWN;
    // The caller's machine lock is given up while the steps move and taken
    // again on every way out.
    MachineGiveUp unlocked(machine_lock);
    NegotiatorContext *negotiator = NegotiatorContext::the();
    if (negotiator && dprintf_flag_is_set(D_QUEUE)) {
        dprintfx(D_QUEUE, "\n");
        dprintfx(D_QUEUE, "User and group queues before remove from system queues\n");
        negotiator->show_queues_usergroup();
        dprintfx(D_QUEUE, "\n");
    }
    // The steps are taken one at a time; the index lock is given up while a
    // step moves, and the walk goes on from the step after it.
    std::vector<RefHolder<cmStep>> steps;
    BTreeManager<cmStep, cmStep>::PathList l(0, 5);
    {
        // All the entries are copied, each with a reference, before the first step is handled.
        // Later changes to the index cannot upset the walk, and a step that joins the index after
        // this block is not visited.
        SemaphoreHolder path(schedd_steppath.lock, SemaphoreHolder::WRITE, "schedd_steppath", sig);
        for (void *e = schedd_steppath.path.locate_first(l); e != nullptr;
             e = schedd_steppath.path.locate_next(l))
            steps.emplace_back(static_cast<cmStep *>(e), sig);
    }
    for (RefHolder<cmStep> &held : steps) {
        cmStep *step = held.get();
        // The scheduler's collection is above the step in the lock order:
        // taken first for a scale-across step that may give its resources up.
        StartCollectionHooks *c =
            step->isScaleAcross() && backfill() ? StartCollectionHooks::current() : nullptr;
        // Optional so that it can be released in the middle of the pass. It stays empty unless the
        // step is scale-across, the scheduler is BACKFILL and a collection exists.
        std::optional<SemaphoreHolder> collection;
        if (c)
            collection.emplace(c->lock(), SemaphoreHolder::WRITE, "JobStartPreemptCollection", sig);
        ContextHold locked(step, ContextHold::WRITE);
        // Set on each step of the schedd, including those that are not moved below.
        step->flags |= Step::FLAG_SCHEDD_DOWN;
        int st = step->state_code;
        // A step stays where it is when it is not queued, or when it is pending, starting, running
        // or being vacated. A queued step in any other state is filed again.
        bool stays = !(step->_cm_flags & cmStep::CM_QUEUED) || st == Step::PENDING ||
                     st == Step::STARTING || st == Step::RUNNING || st == Step::VACATE_PENDING;
        if (stays) {
            locked.release();
            collection.reset();
            dprintfx(D_FULLDEBUG, "Schedd is down for step %s, but no need to requeue step.\n",
                     step->id().data());
            // The step's lock is part of the step, so the reference goes after the lock.
            held.release();
            continue;
        }
        if (step->isScaleAcross()) {
            dprintfx(D_FULLDEBUG, "Release resources held for scale-across step %s\n",
                     step->id().data());
            // The collection gives up what it holds for the step, and its lock is released early,
            // before the queues are touched. The reset further down then finds nothing to release.
            if (c) {
                int r = c->stepTerminated(step);
                c->afterStepTerminated(step, r);
                collection.reset();
                c = nullptr;
            }
        }
        dprintfx(D_FULLDEBUG, "Moving step %s because schedd is down.\n", step->id().data());
        if (negotiator) {
            // FLAG_SCHEDD_DOWN is already set, so enqueue_step files the step with the flag on.
            // The step's write lock covers both calls, so nobody who locks the step finds it
            // between queues.
            negotiator->dequeue_step(step);
            negotiator->enqueue_step(step);
        }
        locked.release();
        collection.reset();
        held.release();
    }
    if (negotiator && dprintf_flag_is_set(D_QUEUE)) {
        dprintfx(D_QUEUE, "\n");
        dprintfx(D_QUEUE, "User and group queues after remove from system queues\n");
        negotiator->show_queues_usergroup();
        dprintfx(D_QUEUE, "\n");
    }
}

void cmMachine::machine_down() {
    dprintfx(D_ALWAYS, "Schedd on %s no longer available.\n", name().data());
    set_connected(0);
    schedd_state = SCHEDD_DOWN;
    last_heard = static_cast<int>(time(nullptr));
    if (state_flags & STARTD_AVAIL) {
        state_flags &= ~STARTD_AVAIL;
        startd_up = 0;
        set_startd_state(string("Down"));
        dprintfx(D_ALWAYS, "Startd on machine %s is down\n", name().data());
        // STARTD_AVAIL must be off before this call: it makes the machine ineligible, so a machine
        // on the server path is marked to leave it.
        update_serverpath();
    }
    startd_up = 0;
    // Comes last because schedd_down gives up the machine's lock while it works; by then the
    // startd's side is settled. The SCHEDD_UP test keeps a repeated call from requeueing the steps
    // again.
    if (state_flags & SCHEDD_UP) schedd_down();
}

int cmMachine::check_schedd() {
    PlainHold machine(machine_lock, PlainHold::WRITE);
    int up = (state_flags & SCHEDD_UP) != 0;
    // A schedd that is down will not finish its resend. Clearing the bit lets the next
    // schedd_reset ask for the jobs again, and clearing the step flags keeps verify_steps from
    // terminating steps that were merely not sent.
    if (!up) {
        state_flags &= ~RESEND_ACTIVE;
        schedd_steppath.scan(set_verify_off, nullptr, nullptr);
    }
    return up;
}

void cmMachine::set_verify_on(cmStep *step, void *a, void *b) {
    // As a scan callback it takes two extra arguments, which must both be null here. The return
    // after fatal keeps a null step from being locked.
    if (step == nullptr || a != nullptr || b != nullptr) {
        char text[160];
        snprintf(text, sizeof text, "Invalid entry to set_verify_on (%p %p %p).", (void *)step, a,
                 b);
        fatal(text);
        return;
    }
    ContextHold locked(step, ContextHold::WRITE);
    step->_cm_flags |= cmStep::CM_VERIFY;
}

void cmMachine::set_verify_off(cmStep *step, void *a, void *b) {
    if (step == nullptr || a != nullptr || b != nullptr) {
        char text[160];
        snprintf(text, sizeof text, "Invalid entry to set_verify_off (%p %p %p).", (void *)step, a,
                 b);
        fatal(text);
        return;
    }
    ContextHold locked(step, ContextHold::WRITE);
    step->_cm_flags &= ~cmStep::CM_VERIFY;
}

// vector: a std::vector<RefHolder<cmStep>>, each step with a reference.
void cmMachine::add_verify_steps(cmStep *step, void *vector, void *b) {
    if (step == nullptr || vector == nullptr || b != nullptr) {
        char text[160];
        snprintf(text, sizeof text, "Invalid entry to add_verify_steps (%p %p %p).", (void *)step,
                 vector, b);
        fatal(text);
        return;
    }
    ContextHold locked(step, ContextHold::WRITE);
    // Steps are just collected here, each with a reference that keeps it alive after the scan;
    // verify_steps acts on them later.
    if (step->_cm_flags & cmStep::CM_VERIFY)
        static_cast<std::vector<RefHolder<cmStep>> *>(vector)->emplace_back(
            step, "void cmMachine::verify_steps()");
}

void cmMachine::verify_steps() {
    static const char *sig = "void cmMachine::verify_steps()";
    // Each flagged step with a reference, given back after its lock.
    std::vector<RefHolder<cmStep>> flagged;
    // Gathering first keeps the state changes and queue moves below out of the walk over
    // schedd_steppath.
    schedd_steppath.scan(add_verify_steps, &flagged, nullptr);
    NegotiatorContext *negotiator = NegotiatorContext::the();
    StartCollectionHooks *c = backfill() ? StartCollectionHooks::current() : nullptr;
    std::optional<SemaphoreHolder> collection;
    // Taken before any step's lock, the same order as in schedd_down, and held over the whole
    // loop.
    if (c) collection.emplace(c->lock(), SemaphoreHolder::WRITE, "JobStartPreemptCollection", sig);
    for (RefHolder<cmStep> &held : flagged) {
        cmStep *step = held.get();
        ContextHold locked(step, ContextHold::WRITE);
        // The step was unlocked since the scan, so the flag is tested again; a step whose flag was
        // cleared meanwhile is left alone.
        if (step->_cm_flags & cmStep::CM_VERIFY) {
            // The step leaves its queue before its state changes and returns after, so it is taken
            // out under its old state and filed under the new one.
            if (negotiator) negotiator->dequeue_step(step);
            // This value stands for a step that was Terminated before: stepTerminated is skipped
            // for it, but afterStepTerminated still runs.
            int r = StartCollectionHooks::NO_POSITION;
            if (step->state_code != Step::TERMINATED) {
                step->changeState(Step::TERMINATED);
                if (c) r = c->stepTerminated(step);
            }
            if (negotiator) negotiator->enqueue_step(step);
            if (c && step->state_code == Step::TERMINATED) c->afterStepTerminated(step, r);
        }
        locked.release();
        held.release();
    }
    collection.reset();
    PlainHold machine(machine_lock, PlainHold::WRITE);
    // From here on a new schedd_reset may ask for the jobs again. The collection was released
    // first, so it is never held together with the machine's lock here.
    state_flags &= ~RESEND_ACTIVE;
}

// ------------------------------------------------------------ server path

int cmMachine::check_state_avail() {
    dprintfx(D_MACHINE, "Machine %s with state %s in check_state_avail\n", name().data(),
             startd_state.data());
    const char *s = startd_state.data();
    // Any other state gives 0, among them the "Down" that machine_down sets.
    return strcmpx(s, "Idle") == 0 || strcmpx(s, "Running") == 0 || strcmpx(s, "Busy") == 0;
}

int cmMachine::check_server_avail() {
    // A machine without starters, or one with NOT_ACCOUNTED set, is refused before START is looked
    // at.
    if (max_starters <= 0 || (state_flags & NOT_ACCOUNTED)) return 0;
    // An empty START text counts as true. A text that does not parse, or whose evaluation fails,
    // makes the machine unavailable.
    int value = 1;
    string text = getSTARTExpr();
    if (!text.empty()) {
        ParsedExpr e = cached_rhs("START", text.data());
        int rc = e ? evaluate_bool(e.get(), &value, this) : -1;
        if (rc < 0) {
            dprintfx(D_ALWAYS, "Machine %s - start expression cannot be evaluated\n",
                     name().data());
            return 0;
        }
    }
    dprintfx(D_MACHINE, "%s: %s START expression evaluates to %s\n",
             "bool_t cmMachine::check_server_avail()", name().data(), value ? "TRUE" : "FALSE");
    return value ? 1 : 0;
}

void cmMachine::update_serverpath() {
    NegotiatorContext *negotiator = NegotiatorContext::the();
    // Read before anything changes: a set bit or two differing ranks mean that an earlier call has
    // left a move outstanding, and the test at the end then does not queue another.
    int no_move_pending = !(state_flags & SERVERPATH_MOVE) && new_machprio == machprio;
    int eligible = 0;
    if ((state_flags & STARTD_AVAIL) && check_state_avail()) {
        double reported = load_average;
        // MACHPRIO is evaluated against the adjusted load average, put in the reported one's place
        // for the moment. The reported value is back before check_server_avail, so START sees what
        // the startd sent.
        set_load_average(adjusted_loadavg);
        double value = 0;
        if (negotiator == nullptr || negotiator->machprio_expr == nullptr ||
            evaluate_float(negotiator->machprio_expr, &value, this) < 0) {
            dprintfx(D_ALWAYS, "Cannot evaluate \"MACHPRIO\"for machine %s\n", name().data());
            new_machprio = MACHPRIO_UNEVALUABLE;
        } else {
            new_machprio = static_cast<float>(value);
            dprintfx(D_FULLDEBUG, "machine %s has new MACHPRIO %f\n", name().data(), new_machprio);
        }
        set_load_average(static_cast<float>(reported));
        eligible = check_server_avail();
    }
    if (state_flags & ON_SERVERPATH) {
        dprintfx(D_ALWAYS, "machine %s previously on server path \n", name().data());
        if (eligible) {
            // SERVERPATH_MOVE means that the membership changes. On the path and still eligible,
            // the bit is clear and a differing rank alone asks for a reordering; equal ranks need
            // nothing.
            state_flags &= ~SERVERPATH_MOVE;
            if (new_machprio == machprio) return;
        } else {
            state_flags |= SERVERPATH_MOVE;
        }
    } else {
        dprintfx(D_ALWAYS, "machine %s previously not on server path \n", name().data());
        // Off the path the machine is not keyed by its rank, so machprio may change at once.
        // do_update_serverpath relies on this: it treats differing ranks on a machine that is not
        // in the list as an invalid state.
        machprio = new_machprio;
        if (!eligible) {
            state_flags &= ~SERVERPATH_MOVE;
            return;
        }
        inform(this);
        state_flags |= SERVERPATH_MOVE;
    }
    // With machprio 10, a new rank of 12 queues a move. If the rank becomes 15 before the worker
    // runs, nothing more is queued and the worker moves the machine straight to 15.
    if (!no_move_pending) return;
    dprintfx(D_ALWAYS, "update server path thread with machine %s \n", name().data());
    // The move takes "serverpath", which comes before this machine's lock:
    // the worker makes it after the caller has let the machine go.
    ServerPathMoves::queue(this);
}

namespace {
void print_machine(cmMachine *m, void *, void *) {
    dprintfx(D_MACHINE, "%s %f %f\n", m->name().data(), m->machprio, m->load_average);
}
}  // namespace

void cmMachine::do_update_serverpath() {
    static const char *sig = "void cmMachine::do_update_serverpath()";
    NegotiatorContext *negotiator = NegotiatorContext::the();
    if (negotiator == nullptr) return;
    // Held to the end of the function, so the trace scan and the release of assigned work below
    // see a path that nobody else is changing.
    SemaphoreHolder path(negotiator->serverpath.lock, SemaphoreHolder::WRITE, "serverpath", sig);
    PlainHold machine(machine_lock, PlainHold::WRITE);
    // Time has passed since the move was queued. If the rank went back to its old value, or the
    // change of membership was withdrawn, nothing is left to do.
    bool done = !(state_flags & SERVERPATH_MOVE) && new_machprio == machprio;
    if (!done) {
        // The machine is keyed by its old rank: it leaves before machprio
        // changes.
        int removed = negotiator->serverpath.do_dequeue(this);
        if (removed) {
            if (!(state_flags & ON_SERVERPATH)) {
                string t = string("Machine ") + name() + " on serverpath and ON_SERVERPATH=OFF.";
                fatal(t.data());
            }
            state_flags &= ~ON_SERVERPATH;
            dprintfx(D_MACHINE, "Deleting machine %s from server list \n", name().data());
            // Safe to change now that the machine is out of the list; the insertion below then
            // files it by the new rank.
            machprio = new_machprio;
        } else if (new_machprio != machprio) {
            char text[200];
            snprintf(text, sizeof text,
                     "Invalid state for machine %s, not on server list and %f != %f.",
                     name().data(), machprio, new_machprio);
            fatal(text);
        }
        // Removed with the bit set means leaving; not removed with it clear means staying out. The
        // other two cases insert the machine: removed with the bit clear is a change of rank, not
        // removed with it set is a machine that joins.
        bool leaving = removed && (state_flags & SERVERPATH_MOVE);
        bool staying_out = !removed && !(state_flags & SERVERPATH_MOVE);
        if (leaving || staying_out) {
            state_flags &= ~SERVERPATH_MOVE;
        } else {
            // The removal above cleared ON_SERVERPATH, so finding it set here, or a refused
            // insertion, means that the bit and the list disagree.
            if ((state_flags & ON_SERVERPATH) || !negotiator->serverpath.do_enqueue(this, this)) {
                string t = string("Machine ") + name() + " already in server list.";
                fatal(t.data());
            }
            state_flags |= ON_SERVERPATH;
            dprintfx(D_MACHINE, "Adding machine %s to server list with priority %f\n",
                     name().data(), machprio);
            // The bit is still set just for a machine that joins, not for one that changes rank,
            // so it must be read before it is cleared below. A newcomer can take work: the
            // scheduler is told, its classes start afresh, and a cycle is requested if
            // Max_CM_cycle_delay is above 0.
            if (state_flags & SERVERPATH_MOVE) {
                dprintfx(D_ALWAYS, "set machine rescan in machine %s \n", name().data());
                inform(this);
                runclasses.do_scan(reset_negotiation, nullptr, nullptr);
                dprintfx(D_NEGOTIATE, "do_update_server_path requests NEGOTIATOR CYCLE\n");
                if (negotiator->Max_CM_cycle_delay > 0) negotiator->requestCycle();
            }
            state_flags &= ~SERVERPATH_MOVE;
        }
    }
    // Copied under the machine's lock, which is released before the scan and before
    // release_assigned.
    bool on = (state_flags & ON_SERVERPATH) != 0;
    machine.release();
    if (dprintf_flag_is_set(D_MACHINE)) {
        dprintfx(D_MACHINE, "\n");
        dprintfx(D_MACHINE, "Server list reordered\n");
        negotiator->serverpath.do_scan(print_machine, nullptr, nullptr);
        dprintfx(D_MACHINE, "\n");
    }
    // Runs whenever the machine ends up off the path, even if there was no move left to make.
    if (!on) negotiator->release_assigned(this);
}
