/*
 * Binds job steps to a reservation or unbinds them, in two stages. First do_command checks the
 * request as a whole and answers with a negative code at the first problem. Once it has answered 0
 * it collects the steps, takes the queue lock and hands them on; from there a refusal is written
 * to the log and no longer changes the answer. check_step decides whether one step qualifies, and
 * process_step makes the change. The reservation found in the first stage is kept referenced until
 * the transaction is destroyed.
 */
#include "cm/inbound/ReservationBindCommand.h"

#include "cm/reservations/ReservationBinding.h"
#include "cm/reservations/ReservationRequests.h"
#include "cm/scheduler/Scheduler.h"
#include "cm/reservations/ReservationContext.h"
#include "cm/state/cmReservation.h"
#include "cm/state/cmStep.h"
#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/model/ReservationBindParms.h"
#include "coremz/model/ReservationParms.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/ContextHold.h"
#include "coremz/runtime/RefHolder.h"

namespace {

// Exact name comparison against the owner and the user list. Administrators are let through by the
// caller before this is asked.
bool may_use(const Reservation *r, const string &user) {
    if (r->owner == user) return true;
    for (int i = 0; i < r->users.size(); i++)
        if (r->users[i] == user) return true;
    return false;
}

bool step_ended(const cmStep *step) { return jobctl::step_ended(step->state_code); }

}  // namespace

// Gives back the reference taken in do_command; it is null for an unbind or when no reservation
// was found. The negotiator thread is tapped after refused requests too, as long as the context
// exists.
JobBindInboundTransaction::~JobBindInboundTransaction() {
    if (_reservation != nullptr) _reservation->rel_ref("JobBindInboundTransaction");
    if (ReservationContext::the() != nullptr) ReservationContext::the()->tapNegotiatorThread();
}

void JobBindInboundTransaction::do_command() {
    ReservationContext *n = ReservationContext::the();
    // With no stream there is nobody to answer, so just the result flag is set.
    if (n == nullptr || _stream == nullptr) {
        setResultFlag(0);
        return;
    }
    if (!open_reservation_request(n->schedulerType(), "JobBindCmd", "API")) {
        answer(-14);
        return;
    }
    MzBindParms parms;
    _stream->decode();
    // The order matters: the user command is initialized from parms, which must have been read
    // first. Either failure answers -5.
    if (!parms.route(*_stream) || !initialize_for_usercommand(&parms)) {
        dprintfx(D_ALWAYS, "RES: %s: Error found processing JobBindCmd command.\n",
                 reservation_rc(-5));
        answer(-5);
        return;
    }
    _requester = parms.user_name;
    _admin = requesterIsAdministrator() != 0;
    joblist = parms.jobs;
    steplist = parms.steps;
    dprintfx(D_RESERVATION, "RES: %s\n", parms.printData().data());
    dprintfx(D_RESERVATION, "RES: JobBindCmd: requestor=%s, isMZadmin=%d\n", _requester.data(),
             _admin ? 1 : 0);
    _reservation_id = parms.reservation_id;
    _unbind = parms.unbind;
    _bind_method = parms.binding_method;
    // An unknown method is treated as none given; for a bind, 0 is later replaced by the
    // reservation's own default.
    if (_bind_method != 0 && _bind_method != Reservation::BIND_FIRM &&
        _bind_method != Reservation::BIND_SOFT)
        _bind_method = 0;

    // An unbind names no reservation to look up, so _reservation stays null and later uses of it
    // must be guarded by !_unbind.
    if (!_unbind) {
        int occurrence = -1;
        string base = cut_occurrence_id(_reservation_id, occurrence);
        dprintfx(D_RESERVATION, "RES: JobBindCmd: Bind Request to Reservation %s\n",
                 _reservation_id.data());
        if (_reservation_id.length() == 0) {
            answer(-17);
            return;
        }
        // The id is tried in full first, and the part without the occurrence number only when that
        // finds nothing, so an exact match wins.
        RefHolder<Reservation> found = RefHolder<Reservation>::adopt(
            n->global_reservation_path.find_r(&_reservation_id), "JobBindInboundTransaction");
        if (!found && occurrence >= 0)
            found = RefHolder<Reservation>::adopt(n->global_reservation_path.find_r(&base),
                                                  "JobBindInboundTransaction");
        // Null here means either nothing was found or the object is not a cmReservation; both
        // answer -17.
        _reservation = dynamic_cast<cmReservation *>(found.get());
        if (_reservation == nullptr) {
            found.release();
            dprintfx(D_ALWAYS, "RES: JobBindCmd: %s: Reservation %s does not exist.\n",
                     reservation_rc(-17), _reservation_id.data());
            answer(-17);
            return;
        }
        // The transaction takes its own reference before the holder drops the lookup's, so the
        // reservation stays counted throughout. The returns below need no release, since the
        // destructor does it.
        _reservation->get_ref("JobBindInboundTransaction");
        found.release();
        if (occurrence >= 0 && _reservation->reservation_type != Reservation::RECURRING) {
            dprintfx(D_ALWAYS,
                     "RES: JobBindCmd: %s: Reservation %s is not recurring reservation.\n",
                     reservation_rc(-17), _reservation_id.data());
            answer(-17);
            return;
        }
        // If the current occurrence is 3, a request for occurrence 2 is refused, while 3 or a
        // later one passes.
        if (occurrence >= 0 && occurrence < _reservation->occurrence_id) {
            dprintfx(D_ALWAYS,
                     "RES: JobBindCmd: %s: Reservation %s has passed, current occurrence is %d\n",
                     reservation_rc(-17), _reservation_id.data(), _reservation->occurrence_id);
            answer(-17);
            return;
        }
        if (_reservation->state == Reservation::CANCEL ||
            _reservation->state == Reservation::COMPLETE) {
            dprintfx(D_ALWAYS, "RES: JobBindCmd: %s: reservation %s is in the %s state.\n",
                     reservation_rc(-21), _reservation_id.data(),
                     reservation_state(_reservation->state));
            answer(-21);
            return;
        }
        if (!_admin && !may_use(_reservation, _requester)) {
            dprintfx(D_ALWAYS,
                     "RES: JobBindCmd: %s: %s has no permission to bind steps to reservation %s.\n",
                     reservation_rc(-19), _requester.data(), _reservation_id.data());
            answer(-19);
            return;
        }
        // The reservation's mode decides when the request gave no valid method: firm if its
        // BIND_FIRM bit is set, otherwise soft.
        if (_bind_method == 0)
            _bind_method = (_reservation->mode & Reservation::BIND_FIRM) ? Reservation::BIND_FIRM
                                                                         : Reservation::BIND_SOFT;
    } else {
        dprintfx(D_RESERVATION, "RES: JobBindCmd: Unbind Request\n");
    }
    // The requester is answered before any step is touched. If the answer cannot be delivered, no
    // step is changed.
    if (!answer(0)) return;

    // Both lists may be filled, and their steps are gathered in one vector. The entries carry
    // references, so a path that does not process them has to call release_refs.
    Vector<cmStep *> steps(0, 5);
    if (joblist.size() > 0) scan_cmdjoblist(&steps);
    if (steplist.size() > 0) scan_cmdsteplist(&steps);
    MZ_WRITE_HOLD(queues, n->update_queues_lock, "Update Queues");
    // The state was checked before the lock was taken and may have changed since. The requester
    // already has a 0, so the request is dropped with just a log line.
    if (!_unbind && (_reservation->state == Reservation::CANCEL ||
                     _reservation->state == Reservation::COMPLETE)) {
        dprintfx(D_ALWAYS,
                 "RES: JobBindInboundTransaction::do_command: Reservation %s is in %s state. The "
                 "bind request is ignored.\n",
                 _reservation_id.data(), reservation_state(_reservation->state));
        release_refs(&steps);
        return;
    }
    check_for_coschedule_steps(&steps);
    check_for_recurring_steps(&steps);
    process_step_list(&steps);
}

// Returns 1 when the step may be bound or unbound and 0 when it is to be left out. It changes
// nothing on the step.
int JobBindInboundTransaction::check_step(cmStep *step) {
    const string sid = step->id();
    Job *job = step->job();
    // A step without a job or credential counts as not owned, so it takes an administrator to bind
    // or unbind it.
    const bool owner = job != nullptr && job->credential() != nullptr &&
                       job->credential()->user_name == _requester;
    if (!_admin && !owner) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: %s has no permission to bind or unbind step %s.\n",
                 _requester.data(), sid.data());
        return 0;
    }
    if (!_unbind) {
        // Required for binding alone; an unbind may also name a step that is already running.
        if (!step_idle_like(step)) {
            dprintfx(D_ALWAYS,
                     "RES: JobBindCmd: step %s(STATE:%s) is not in an idle-like state. Bind "
                     "request is ignored.\n",
                     sid.data(), Step::stateName(step->state_code));
            return 0;
        }
        // Asked for or (once bound, the request is emptied) bound already.
        const bool same_id = step->requested_reservation_id == _reservation_id ||
                             (step->requested_reservation_id.length() == 0 &&
                              step->reservation_id == _reservation_id);
        // Both reservation and method must match to be a repeat. A step bound soft to the same
        // reservation passes when firm is asked for, which changes its method.
        if (same_id && step->reservation_binding == _bind_method) {
            dprintfx(D_ALWAYS,
                     "RES: JobBindCmd: step %s is already bound to reservation %s. Bind request "
                     "is ignored.\n",
                     sid.data(), _reservation_id.data());
            return 0;
        }
        if (step->recurring != 0 && _bind_method == Reservation::BIND_SOFT) {
            dprintfx(D_ALWAYS,
                     "RES: JobBindCmd: step %s is recurring step, can NOT soft binding to "
                     "reservation %s. Bind request is ignored.\n",
                     sid.data(), _reservation_id.data());
            return 0;
        }
    } else if (step->reservation_id.length() == 0 && step->requested_reservation_id.length() == 0) {
        // Either id is enough to go on, so a request that has not yet led to a binding can be
        // withdrawn as well.
        dprintfx(D_ALWAYS,
                 "RES: JobBindCmd: step %s is not bound to any reservation. Unbind request is "
                 "ignored.\n",
                 sid.data());
        return 0;
    }
    if (step->isScaleAcross()) {
        dprintfx(D_ALWAYS,
                 "RES: JobBindCmd: Reservation binding is not supported for scale-across step "
                 "%s.\n",
                 sid.data());
        return 0;
    }
    // The unbind path has no idle-like test, so steps that have ended are turned away here.
    if (_unbind && step_ended(step)) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: step %s is completed or removed\n", sid.data());
        return 0;
    }
    if (!_unbind && step->job_type == 4) {
        dprintfx(D_RESERVATION,
                 "RES: JobBindCmd: Not binding ZB step %s to non-ZB reservation %s. Bind request "
                 "is ignored.\n",
                 sid.data(), _reservation_id.data());
        return 0;
    }
    return 1;
}

// Applies the bind or unbind to one step. A bind is an unbind followed by a new request, so moving
// a step from one reservation to another takes a single command.
void JobBindInboundTransaction::process_step(cmStep *step) {
    ReservationContext *n = ReservationContext::the();
    dprintfx(D_RESERVATION, "RES: JobBindCmd: step %s\n", step->id().data());
    // The step's write lock is taken before requeue and lasts until the function returns, so the
    // change and the report sent at the end see the same state.
    ContextHold locked(step, ContextHold::WRITE);
    // The change is passed as a callback so that requeue controls when it happens relative to its
    // own handling of the step.
    requeue(step, "bind", [&] {
        step->clearMessages();
        // Must come before the new request is written, as it clears up the old binding; for an
        // unbind this is all there is to do.
        unbind_step(n, step);
        if (!_unbind) {
            // Records just the wish: reservation_id is not set here, and check_step accepts either
            // field as a sign of a binding.
            step->requested_reservation_id = _reservation_id;
            if (_bind_method == Reservation::BIND_FIRM || _bind_method == Reservation::BIND_SOFT)
                step->reservation_binding = _bind_method;
        }
    });
    // Set after the step has changed, so that a cycle started because of it finds the new request.
    n->cycle_wanted = 1;
    sendJobBindInfo(step);
}
