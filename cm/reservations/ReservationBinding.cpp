/*
 * Ties job steps to reservations and keeps the reservations' step lists and queues in line with
 * that. A step enters through enqueue_step_reservation, which finds the reservation by id and then
 * parks the step on the orphanpath with a message, binds it, or queues a step that is bound
 * already. A request sits in requested_reservation_id until bind_step turns it into
 * reservation_id, and the other functions read the two ids to tell these stages apart. Dequeuing
 * leaves the binding in place; unbinding ends it. Each reservation guards its lists and queues
 * with its own write lock.
 */
#include "cm/reservations/ReservationBinding.h"

#include <algorithm>

#include "cm/outbound/MoveJobOutboundTransaction.h"
#include "cm/scheduler/Scheduler.h"
#include "cm/state/GroupRec.h"
#include "cm/state/UserRec.h"
#include "cm/state/NegotiatorContext.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmReservation.h"
#include "cm/state/cmQueueSupport.h"
#include "cm/state/cmStep.h"
#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"

namespace {

// Formats one or two strings into a message. Text beyond 1023 characters is cut off. A format with
// a single %s is fine, as the surplus argument is ignored; more than two are not allowed.
string printf_string(const char *fmt, const char *a, const char *b = "") {
    char buf[1024];
    snprintf(buf, sizeof buf, fmt, a, b);
    return string(buf);
}

// The job's credential comes first and the step's user record is the fallback. With neither, the
// result is empty, which may_use refuses.
string step_owner(cmStep *step) {
    Job *job = step->job();
    if (job != nullptr && job->credential() != nullptr) return job->credential()->user_name;
    if (step->_user_rec != nullptr) return string(step->_user_rec->name);
    return string();
}

// The owner may use r: r's owner, a listed user, or a member of a listed
// group.
bool may_use(cmReservation *r, cmStep *step, const string &owner) {
    // Refused before any comparison, so that a step without a known owner cannot match an empty
    // owner or an empty list entry.
    if (owner.length() == 0) return false;
    if (r->owner == owner) return true;
    for (int i = 0; i < r->users.size(); i++)
        if (r->users[i] == owner) return true;
    // The group compared is the one in the step's group record; without a record, group membership
    // is not considered.
    if (step->_group_rec != nullptr)
        for (int i = 0; i < r->groups.size(); i++)
            if (r->groups[i] == string(step->_group_rec->name)) return true;
    return false;
}

// Puts the step on the orphanpath with the reason as its message. An idle step that is queued also
// becomes NOTQUEUED; a step in another state, such as HOLD, keeps its state.
void park(NegotiatorContext *n, cmStep *step, const string &message) {
    n->orphanpath.enqueue(step, step);
    step->setMessages(message);
    if (step->state_code == Step::IDLE && step_queued(step)) {
        dprintfx(D_ALWAYS, "MZ: Step %s: state change %s(old)->%s(cur)->%s(new)\n",
                 step->id().data(), Step::stateName(step->previous_state),
                 Step::stateName(step->state_code), Step::stateName(Step::NOTQUEUED));
        // The old state is saved before it is overwritten. The log call above reads both fields
        // first, so it still shows the state from before.
        step->previous_state = step->state_code;
        step->state_code = Step::NOTQUEUED;
        dprintfx(D_RESERVATION,
                 "RES: enqueue_step_reservation: step %s: step state has been changed to "
                 "STATE_NOTQUEUED.\n",
                 step->id().data());
    }
}

// The reservation id names (with a reference): an occurrence id
// ("<series>.<n>", as a step bound to a later occurrence of a series
// carries) names its series.
Reservation *find_named(NegotiatorContext *n, const string &id) {
    // The id is tried as it stands first, so an entry filed under the full id wins over its
    // series.
    Reservation *found = n->global_reservation_path.find_r(&id);
    if (found != nullptr) return found;
    const string series = cut_occurrence_id(id);
    // Nothing was cut off, so the id has no occurrence number and a second search would repeat the
    // one that just failed.
    if (series == id) return nullptr;
    return n->global_reservation_path.find_r(&series);
}

}  // namespace

// Idle-like steps belong on a reservation's reswaitpath. TERMINATED is neither here nor in
// step_running_like, so enqueue_step puts such a step on no queue.
bool step_idle_like(const cmStep *step) {
    switch (step->state_code) {
        case Step::IDLE:
        case Step::HOLD:
        case Step::DEFERRED:
        case Step::NOTQUEUED:
        case Step::PREEMPTED:
            return true;
        default:
            return false;
    }
}

// Steps in these states go to resrunningstepspath. The two groups must not share a state:
// enqueue_step asks for idle-like first, and the waiting queue would win.
bool step_running_like(const cmStep *step) {
    switch (step->state_code) {
        case Step::PENDING:
        case Step::STARTING:
        case Step::RUNNING:
        case Step::VACATE_PENDING:
        case Step::PREEMPT_PENDING:
        case Step::RESUME_PENDING:
            return true;
        default:
            return false;
    }
}

// Has four outcomes: nothing to do, ids dropped, step parked, or step handed to the reservation.
// The order of the checks decides which message the step gets.
void enqueue_step_reservation(NegotiatorContext *n, cmStep *step) {
    // A softly bound step is left alone here. bind_step may itself choose BIND_SOFT, but it calls
    // cmReservation::enqueue_step directly, so that first queueing does not depend on this test.
    if (step->reservation_binding == Reservation::BIND_SOFT) return;
    const string requested = step->requested_reservation_id.data();
    const string bound = step->reservation_id.data();
    if (requested.length() == 0 && bound.length() == 0) return;
    const string sid = step->id();
    // Under any other scheduler both ids are cleared, so the step goes on as one without a
    // reservation instead of being parked.
    if (n->schedulerType() != Scheduler::BACKFILL) {
        step->requested_reservation_id = string();
        step->reservation_id = string();
        dprintfx(D_RESERVATION,
                 "RES: enqueue_step_reservation: step %s: Advance Reservation does not support "
                 "the %s scheduler.\n",
                 sid.data(), n->schedulerType() == Scheduler::API ? "API" : "HOLD_AND_DEFER");
        return;
    }
    // Logged without returning: a terminated step that is bound has to reach
    // cmReservation::enqueue_step, which takes it off the bound list.
    if (step->state_code == Step::TERMINATED)
        dprintfx(D_RESERVATION, "RES: enqueue_step_reservation: Step %s is in TERMINATED state.\n",
                 sid.data());
    const string id = requested.length() > 0 ? requested : bound;
    dprintfx(D_RESERVATION, "RES: enqueue_step_reservation: step %s: %s = %s\n", sid.data(),
             requested.length() > 0 ? "requested_reservation_id" : "reservation_id", id.data());
    // find_named hands back a reference, and adopt takes that one over without adding another. It
    // is given back by release() on each way out.
    RefHolder<Reservation> found =
        RefHolder<Reservation>::adopt(find_named(n, id), "enqueue_step_reservation");
    // The cast gives null both for an id that was not found and for a reservation of another
    // class, so both are reported as not existing.
    cmReservation *r = dynamic_cast<cmReservation *>(found.get());
    if (r == nullptr) {
        found.release();
        dprintfx(D_RESERVATION,
                 "RES: enqueue_step_reservation: Reservation %s doesn't exist. Step %s has been "
                 "added to the orphanpath.\n",
                 id.data(), sid.data());
        park(n, step, printf_string("Reservation %s does not exist.\n", id.data()));
        return;
    }
    // A Zorbane step binds only to a reservation with a partition, any
    // other step only to one without.
    const bool zorbane_step = step->job_type == 4 || step->JobIsZorbane != 0;
    // Both partition checks come before the split between new and bound steps, so a step that is
    // bound already is parked on a mismatch too.
    if (zorbane_step && r->zb_partition == nullptr) {
        dprintfx(D_RESERVATION,
                 "RES: enqueue_step_reservation: A ZB step can not be bound to non-ZB "
                 "Reservation %s. Step %s has been added to the orphanpath.\n",
                 id.data(), sid.data());
        park(n, step,
             printf_string("This Zorbane step cannot be bound to non-ZB reservation %s.\n",
                           id.data()));
    } else if (!zorbane_step && r->zb_partition != nullptr) {
        dprintfx(D_RESERVATION,
                 "RES: enqueue_step_reservation: A non-ZB step can not be bound to ZB "
                 "Reservation %s. Step %s has been added to the orphanpath.\n",
                 id.data(), sid.data());
        park(n, step,
             printf_string("This non-ZB step cannot be bound to Zorbane reservation %s.\n",
                           id.data()));
    } else if (bound.length() == 0) {
        // Permission is checked when a step is first bound. A step with a reservation_id takes the
        // last branch, where its owner is not checked again.
        const string owner = step_owner(step);
        if (!may_use(r, step, owner)) {
            dprintfx(D_RESERVATION,
                     "RES: enqueue_step_reservation: The step owner %s has no permission to use "
                     "reservation %s. Step %s has been added to the orphanpath.\n",
                     owner.data(), id.data(), sid.data());
            park(n, step,
                 printf_string("The step owner %s has no permission to use reservation %s.\n",
                               owner.data(), id.data()));
        } else {
            // The message is built from the id as requested, which may carry an occurrence number
            // that r's own id lacks.
            setStepBindMessage(id, step, r);
            r->bind_step(step);
        }
    } else {
        setStepBindMessage(id, step, r);
        r->enqueue_step(step);
    }
    // r points into the object held here, so it must not be used after this line.
    found.release();
}

void dequeue_step_reservation(NegotiatorContext *n, cmStep *step) {
    const string sid = step->id();
    // bind_step clears the request once it has bound the step. A request that is still set
    // therefore means the step was not bound, and the orphanpath is the place to look.
    if (step->requested_reservation_id.length() > 0) {
        int rc = n->orphanpath.dequeue(step);
        dprintfx(D_RESERVATION,
                 "RES: dequeue_step_reservation: Step %s(requested_reservation_id=%s) has been "
                 "removed from the orphanpath (rc=%d).\n",
                 sid.data(), step->requested_reservation_id.data(), rc);
        // Drops the reason for parking, or the text about a reservation that is not active yet, as
        // the step leaves the queue.
        step->clearMessages();
        return;
    }
    if (step->reservation_id.length() == 0) return;
    const string id = step->reservation_id.data();
    dprintfx(D_RESERVATION, "RES: dequeue_step_reservation: step %s: reservation_id = %s\n",
             sid.data(), id.data());
    RefHolder<Reservation> found =
        RefHolder<Reservation>::adopt(find_named(n, id), "dequeue_step_reservation");
    cmReservation *r = dynamic_cast<cmReservation *>(found.get());
    // A bound step whose reservation is gone was parked by enqueue_step_reservation, so it is
    // taken off the orphanpath instead.
    if (r == nullptr) {
        int rc = n->orphanpath.dequeue(step);
        dprintfx(D_RESERVATION,
                 "RES: dequeue_step_reservation: Reservation %s doesn't exist. Step %s has been "
                 "removed from the orphanpath (rc=%d).\n",
                 id.data(), sid.data(), rc);
    } else {
        r->dequeue_step(step);
    }
    found.release();
    step->clearMessages();
}

// Ends the binding for good and clears both ids. It takes the step off no queue: dequeuing needs
// reservation_id and the bound entry, so it has to happen before this call.
void unbind_step(NegotiatorContext *n, cmStep *step) {
    if (step == nullptr) {
        dprintfx(D_RESERVATION, "RES: unbind_step: cm_step==NULL\n");
        return;
    }
    step->clearMessages();
    // Done before the test for a bound id, so a step that merely asked for a reservation loses its
    // request too.
    step->requested_reservation_id = string();
    if (step->reservation_id.length() == 0) return;
    const string id = step->reservation_id.data();
    RefHolder<Reservation> found = RefHolder<Reservation>::adopt(find_named(n, id), "unbind_step");
    cmReservation *r = dynamic_cast<cmReservation *>(found.get());
    if (r == nullptr) {
        dprintfx(D_RESERVATION, "RES: unbind_step: step %s: reservation %s does not exist.\n",
                 step->id().data(), id.data());
    } else {
        dprintfx(D_RESERVATION, "RES: unbind_step: Unbind step %s from reservation %s.\n",
                 step->id().data(), id.data());
        r->unbind_step(step);
    }
    found.release();
    // Cleared last and in both cases, so the step does not keep the id of a reservation that no
    // longer exists.
    step->reservation_id = string();
}

// Tells the user why a bound step cannot start yet. An active reservation produces no text and
// leaves the step's messages as they are.
void setStepBindMessage(const string &id, cmStep *step, cmReservation *r) {
    if (step == nullptr || r == nullptr) return;
    // An object that is a single occurrence sets no message; the texts below are worked out from
    // the series.
    if (r->recurs() && r->is_occurrence) return;
    // Stays -1 when the id names no particular occurrence, so the test for an occurrence that has
    // not arrived does not apply.
    int occurrence = -1;
    cut_occurrence_id(id, occurrence);
    auto active = [](int state) {
        return state == Reservation::ACTIVE || state == Reservation::ACTIVE_SHARED;
    };
    // Each text must have exactly one %s, which is filled with the id.
    const char *text = nullptr;
    if (r->recurs()) {
        // For a step bound to occurrence 3 while the series' first occurrence is 1, 1 < 3 gives
        // the "has not arrived" text. Once the first is 3, its state decides. A series without a
        // first occurrence counts as not active.
        Reservation *first = r->firstOccurrence();
        if (first != nullptr && first->occurrence_id < occurrence)
            text =
                "The reservation ID of this job step is %s. The job step can not start since the "
                "occurrence has not arrived yet.\n";
        else if (first == nullptr || !active(first->state))
            text =
                "The reservation ID of this job step is %s. The job step can not start since the "
                "reservation is not active yet.\n";
    } else if (!active(r->state)) {
        text =
            "The reservation ID of this job step is %s. The job step can not start since the "
            "reservation is not active yet.\n";
    }
    if (text != nullptr) step->setMessages(printf_string(text, id.data()));
}

// Sends the step's id, reservation id and binding method as they are at the time of the call, so
// bind_step calls it after setting them. A step without a schedd machine has nobody to tell and is
// skipped.
void sendJobBindInfo(cmStep *step) {
    cmMachine *schedd = step->_schedd_machine;
    if (schedd == nullptr) return;
    schedd->queueSchedd(new JobBindOutboundTransaction(
        step->id(), string(step->reservation_id.data()), step->reservation_binding));
}

// The order matters: binding method, then reservation_id, then the queue, then the notice to the
// schedd, as the later steps read what the earlier ones set.
void cmReservation::bind_step(cmStep *step) {
    if (step == nullptr) {
        dprintfx(D_RESERVATION, "RES: cmReservation::bind_step: reservation %s: cm_step==NULL\n",
                 id.data());
        return;
    }
    dprintfx(D_RESERVATION, "RES: cmReservation::bind_step: Bind step %s to reservation %s.\n",
             step->id().data(), id.data());
    // Zero means the step made no choice, so the reservation's mode supplies it: firm if its
    // BIND_FIRM bit is set, soft otherwise. A choice already made is kept.
    if (step->reservation_binding == 0) {
        step->reservation_binding = (mode & BIND_FIRM) != 0 ? BIND_FIRM : BIND_SOFT;
        dprintfx(D_RESERVATION,
                 "cmReservation::bind_step: Set binding method for step to default of %s.\n",
                 reservation_mode(step->reservation_binding).data());
    }
    const string requested = step->requested_reservation_id.data();
    int occurrence = -1;
    const string series = cut_occurrence_id(requested, occurrence);
    // Keeps the occurrence number where one was requested. With the reservation s0.1.r, a request
    // for s0.1.r.2 stays s0.1.r.2, while a request without a number takes the reservation's id.
    step->reservation_id = (series == id && occurrence >= 0) ? requested : id;
    // An empty request marks the step as bound; dequeue_step_reservation would otherwise look for
    // it on the orphanpath.
    step->requested_reservation_id = string();
    // Must follow the assignment of reservation_id, since enqueue_step rejects a step whose id
    // does not belong to this reservation.
    enqueue_step(step);
    sendJobBindInfo(step);
}

// May be called again for a step that is bound already: the bound entry is then not added twice,
// and the step is queued by its current state.
void cmReservation::enqueue_step(cmStep *step) {
    if (step == nullptr) {
        dprintfx(D_RESERVATION, "RES: cmReservation::enqueue_step: reservation %s: cm_step==NULL\n",
                 id.data());
        return;
    }
    const string sid = step->id();
    int occurrence = -1;
    const string rid = step->reservation_id.data();
    // Both ids are compared without their occurrence number, so a step bound to s0.1.r.2 is
    // accepted by the series s0.1.r.
    if (cut_occurrence_id(rid, occurrence) != cut_occurrence_id(id)) {
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::enqueue_step: %s has reservation_id %s and does not belong "
                 "to reservation %s.\n",
                 sid.data(), rid.data(), id.data());
        return;
    }
    // Taken after the early returns, which therefore have nothing to unlock. From here on the
    // function runs through to the single unlock at its end.
    lockWrite("void cmReservation::enqueue_step(cmStep*)");
    int at = -1;
    for (int i = 0; i < bound_step_ids.size(); i++)
        if (bound_step_ids[i] == sid) at = i;
    bool place = true;
    if (at < 0) {
        // The id and the occurrence number go in together, as the same index in both lists stands
        // for one step. A step bound to the series as a whole gets -1.
        bound_step_ids.insert(sid);
        bound_step_occurrences.insert(occurrence);
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::enqueue_step: %s has been added to bound_steps of "
                 "reservation %s.\n",
                 sid.data(), id.data());
    } else if (step->state_code == Step::TERMINATED) {
        bound_step_ids.remove(at);
        // The occurrence list may be shorter than the id list, so the index is checked before the
        // matching entry is removed.
        if (at < bound_step_occurrences.size()) bound_step_occurrences.remove(at);
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::enqueue_step: %s has been removed from bound_steps of "
                 "reservation %s.\n",
                 sid.data(), id.data());
        // A terminated step that has just left the bound list must not be put on a queue.
        place = false;
    }
    if (place) {
        if (step_idle_like(step)) {
            // The log line is written only when the queue reports that it took the step.
            if (reswaitpath.enqueue(step, step))
                dprintfx(D_RESERVATION | D_QUEUE,
                         "RES: cmReservation::enqueue_step: %s has been enqueued to reswaitpath "
                         "of reservation %s.\n",
                         sid.data(), id.data());
        } else if (step_running_like(step)) {
            if (resrunningstepspath.enqueue(step, step))
                dprintfx(D_RESERVATION | D_QUEUE,
                         "RES: cmReservation::enqueue_step: %s has been enqueued to "
                         "resrunningstepspath of reservation %s.\n",
                         sid.data(), id.data());
        } else {
            dprintfx(D_RESERVATION | D_QUEUE,
                     "RES: cmReservation::enqueue_step: %s (STATE:%s) has not been enqueued to "
                     "any queue of reservation %s.\n",
                     sid.data(), Step::stateName(step->state_code), id.data());
        }
    }
    unlockWrite("void cmReservation::enqueue_step(cmStep*)");
}

// Takes the step off the queue its state points to but leaves it in bound_step_ids, so it stays
// bound and can be queued again later.
void cmReservation::dequeue_step(cmStep *step) {
    if (step == nullptr) {
        dprintfx(D_RESERVATION, "RES: cmReservation::dequeue_step: reservation %s: cm_step==NULL\n",
                 id.data());
        return;
    }
    const string sid = step->id();
    const string rid = step->reservation_id.data();
    if (cut_occurrence_id(rid) != cut_occurrence_id(id)) {
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::dequeue_step: %s has reservation_id %s and does not belong "
                 "to reservation %s.\n",
                 sid.data(), rid.data(), id.data());
        return;
    }
    lockWrite("void cmReservation::dequeue_step(cmStep*)");
    bool known = false;
    for (int i = 0; i < bound_step_ids.size(); i++)
        if (bound_step_ids[i] == sid) known = true;
    // A step that is not on the bound list is logged and neither queue is touched.
    if (!known) {
        dprintfx(D_RESERVATION,
                 "RES: cmReservation::dequeue_step: %s is not found in bound_steps of reservation "
                 "%s.\n",
                 sid.data(), id.data());
    } else if (step_idle_like(step)) {
        // The queue is chosen by the state at this moment. A step queued while idle has to be
        // dequeued before it changes to a running state, or the search goes to the wrong queue.
        if (reswaitpath.dequeue(step))
            dprintfx(D_RESERVATION | D_QUEUE,
                     "RES: cmReservation::dequeue_step: %s has been dequeued from reswaitpath of "
                     "reservation %s.\n",
                     sid.data(), id.data());
    } else if (resrunningstepspath.dequeue(step)) {
        // Reached for each state that is not idle-like, TERMINATED included, so a step that ended
        // can still be taken off the running queue.
        dprintfx(D_RESERVATION | D_QUEUE,
                 "RES: cmReservation::dequeue_step: %s has been dequeued from resrunningstepspath "
                 "of reservation %s.\n",
                 sid.data(), id.data());
    }
    unlockWrite("void cmReservation::dequeue_step(cmStep*)");
}

// Removes the step's entry from both bound lists and leaves the queues and the step's own ids
// alone; the free function unbind_step clears the ids. The step must not be null, as its id is
// read at once.
void cmReservation::unbind_step(cmStep *step) {
    const string sid = step->id();
    lockWrite("void cmReservation::unbind_step(cmStep*)");
    int at = -1;
    for (int i = 0; i < bound_step_ids.size(); i++)
        if (bound_step_ids[i] == sid) at = i;
    if (at >= 0) {
        // Both entries go under the same lock, which keeps the indices of the two lists matched
        // for the steps behind them.
        bound_step_ids.remove(at);
        if (at < bound_step_occurrences.size()) bound_step_occurrences.remove(at);
    }
    // Both formats take the step id and then the reservation id, so one argument list serves
    // either text.
    dprintfx(D_RESERVATION,
             at >= 0 ? "RES: cmReservation::unbind_step: %s has been removed from bound_steps of "
                       "reservation %s.\n"
                     : "RES: cmReservation::unbind_step: %s is not found in bound_steps of "
                       "reservation %s.\n",
             sid.data(), id.data());
    unlockWrite("void cmReservation::unbind_step(cmStep*)");
}
