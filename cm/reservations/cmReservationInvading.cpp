// Steps that run, or are about to start, on a reservation's machines
// without belonging to it: the preemptable ones are preempted with the
// reservation as preemptor, the others are reported.
#include <ctime>
#include <memory>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/backfill/PreemptPendingCMStepContainer.h"
#include "cm/backfill/ResourceUpdatingContainer.h"
#include "cm/backfill/StartingCMStepContainer.h"
#include "cm/reservations/ReservationContext.h"
#include "cm/state/cmReservation.h"
#include "cm/state/cmStep.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "util/VirtualSpaces.h"

namespace {

// The object whose window and machines a step is tested against: for an
// occurrence its series (which knows the schedule and the alternates);
// with a reference for the caller.
cmReservation *overlap_target(cmReservation *r, const char *sig) {
    // A reservation that is no occurrence, or one tested without a context, stands for itself. On
    // each path the caller gets exactly one reference under sig, so it can adopt the result
    // without knowing which object came back.
    if (!r->is_occurrence || ReservationContext::the() == nullptr) {
        r->get_ref(sig);
        return r;
    }
    string base = cut_occurrence_id(r->id);
    RefHolder<Reservation> s = RefHolder<Reservation>::adopt(
        ReservationContext::the()->global_reservation_path.find_r(&base), sig);
    // The holder owns the reference from the lookup, and detach passes it on with the series. If
    // no series is found, the occurrence itself is the target.
    if (cmReservation *series = dynamic_cast<cmReservation *>(s.get())) {
        s.detach();
        return series;
    }
    r->get_ref(sig);
    return r;
}

// Both callers hold the step's write lock around this. The kind is 0 for a step found on the step
// path and 2 for one found on the starting list; the resume time is the reservation's end. The log
// is generated last, when the fields are set.
void set_preemption_record(cmStep *s, const cmReservation *r, int kind) {
    s->_preemptor = r->id.data();
    s->_preempt_event_time = static_cast<int64_t>(time(nullptr));
    s->_resume_event_time = r->endTime();
    s->_preempt_event_kind = 0;
    s->_preemptor_kind = kind;
    s->generatePreemptionLog();
}

struct Candidate {
    cmStep *step;                       // one reference
    StartingCMStepContainer *starting;  // null for a running step
};

}  // namespace

// Works in two phases: candidates are collected with a reference each, then preempted. The result
// holds the ids of overlapping nonpreemptable steps, one per line, as in "a.1\na.2\n"; it is empty
// when there are none, when preemption is off or without a context.
string cmReservation::preemptInvadingSteps() {
    static const char *sig = "String cmReservation::preemptInvadingSteps()";
    string result;
    const ReservationSettings now_set = currentSettings();
    if (!now_set.preemption || ReservationContext::the() == nullptr) return result;
    ReservationContext *n = ReservationContext::the();
    const int method = now_set.preempt_method;
    RefHolder<cmReservation> target =
        RefHolder<cmReservation>::adopt(overlap_target(this, sig), sig);
    JobStartPreemptCollection *coll = JobStartPreemptCollection::instance();
    std::vector<Candidate> candidates;

    {
        // Locks are taken in the order collection, step path, step. The second pass below also
        // takes the collection before the step; keep that order, or two threads could wait for
        // each other.
        MZ_READ_HOLD(coll_hold, coll->lock, "JobStartPreemptCollection");
        MZ_READ_HOLD(steps_hold, n->global_steppath.lock, "global_steppath");
        BTreeManager<cmStep, string>::PathList list(0, 5);
        for (void *e = n->global_steppath.path.locate_first(list); e != nullptr;
             e = n->global_steppath.path.locate_next(list)) {
            cmStep *s = static_cast<cmStep *>(e);
            MZ_READ_HOLD(step_hold, s->stepLock(), "Step");
            const int st = s->state_code;
            bool considered = st == Step::PENDING || st == Step::RUNNING;
            // A starting or resuming step that the collection already lists for preemption is
            // passed over, so that it is not preempted twice.
            if ((st == Step::STARTING || st == Step::RESUME_PENDING) &&
                coll->findToBePreemptedStep(s) == nullptr)
                considered = true;
            if (!considered) continue;
            if (!s->overlapWith(target.get(), 0)) continue;
            if (!s->preemptable) {
                result += s->id() + "\n";
                dprintfx(D_RESERVATION,
                         "RES: Nonpreemptable step %s overlaps with reservation %s.\n",
                         s->id().data(), id.data());
                continue;
            }
            // With method 0 a step that is not suspendable is left running and is not reported
            // either.
            if (!s->suspendable && method == 0) continue;
            s->get_ref(sig);
            dprintfx(D_RESERVATION | D_NEGOTIATE, "RES: Step %s in state %s will be preempted.\n",
                     s->id().data(), Step::stateName(st));
            candidates.push_back({s, nullptr});
        }
    }

    // The read hold on this same lock ended with the block above, before the write hold is
    // requested. The references keep the collected steps alive across that gap.
    MZ_WRITE_HOLD(coll_hold, coll->lock, "JobStartPreemptCollection");
    for (StartingCMStepContainer *entry : coll->starting_steps) {
        cmStep *s = entry != nullptr ? entry->step : nullptr;
        if (s == nullptr) continue;
        MZ_READ_HOLD(step_hold, s->stepLock(), "Step");
        if (!s->preemptable || !s->overlapWith(target.get(), 0)) continue;
        s->get_ref(sig);
        dprintfx(D_RESERVATION | D_NEGOTIATE,
                 "RES: Step %s on JobStartPreemptCollection will be preempted.\n", s->id().data());
        candidates.push_back({s, entry});
    }

    for (const Candidate &c : candidates) {
        cmStep *s = c.step;
        RefHolder<cmStep> held = RefHolder<cmStep>::adopt(s, sig);
        if (c.starting == nullptr) {
            {
                // The write hold ends with this block, so the record is complete and the step
                // unlocked before preempt is called.
                MZ_WRITE_HOLD(step_hold, s->stepLock(), "Step");
                set_preemption_record(s, this, 0);
            }
            PreemptPendingCMStepContainer *pp = coll->getPreemptPendingCMStepContainer(s);
            if (pp != nullptr) {
                pp->method = method;
                pp->preempt(id.data());
            }
        } else {
            {
                MZ_WRITE_HOLD(step_hold, s->stepLock(), "Step");
                set_preemption_record(s, this, 2);
            }
            const long t0 = virtual_spaces()->time(0);
            // What is needed from the starting entry, its own method included, is read before the
            // entry goes to preemptStartingCMStep.
            ResourceUpdatingStartingCMStepContainer planned(c.starting, t0, s->expectedEndTime(t0),
                                                            c.starting->method);
            planned.increaseVirtualResources();
            coll->preemptStartingCMStep(c.starting);
            // With a scheduler of another type, or none, the cast gives null and the unassignment
            // is skipped.
            Hard *hard = dynamic_cast<Hard *>(n->scheduler);
            if (hard != nullptr && s->state_code == Step::IDLE) {
                MZ_WRITE_HOLD(step_hold, s->stepLock(), "Step");
                hard->virtual_unassign_step(s);
            }
        }
    }
    target.release();
    return result;
}
