// A job modification (ModifyJobInboundTransaction.h), part: the wall-clock limits.
#include "cm/inbound/ModifyJobInboundTransaction.h"
#include "cm/inbound/ModifyJobShared.h"

#include <cstring>
#include <ctime>
#include <strings.h>
#include <vector>

#include "cm/state/AuxClassRec.h"
#include "cm/state/ClassRec.h"
#include "cm/state/GroupRec.h"
#include "cm/outbound/JobFlagsCommand.h"
#include "cm/state/UserRec.h"
#include "cm/reservations/ReservationContext.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmQueueSupport.h"
#include "cm/state/cmStep.h"
#include "coremz/config/ConfigStanza.h"
#include "coremz/config/MzConfig.h"
#include "coremz/jcf/JcfValueParsers.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/model/Node.h"
#include "coremz/model/Task.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/ContextHold.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzModifyParms.h"
#include "coremz/wire/MzStream.h"

using namespace modify_job;

// Lengthens the hard limit of a running-like step, after handle_wall_clock has worked out the
// seconds and passed the reservation check. Returns 1 when the limits were processed and 0 when
// the hard limit is unspecified or unlimited; the caller sets its flag in parms only on 1. With
// noTimer set, the limits and the expected end time still move, but the hard queue is left alone.
int ModifyJobInboundTransaction::extend_hard_wall_clock_limit(cmStep *step, int64_t seconds,
                                                              int noTimer) {
    string id = step->id();
    MzLimit &cur = step->editStepVars().wall_clock_limit;
    MzLimit &orig = step->editStepVars().orig_wall_clock_limit;
    // -1 marks an unspecified limit and must not be added to: with 600 more seconds the marker
    // would turn into a real limit of 599.
    if (cur._hard == -1) {
        dprintfx(D_FULLDEBUG, "Hard Wall Clock Limit is not specified for step %s.\n", id.data());
        return 0;
    }
    // Either value at the maximum leaves both alone, so the current and the original limit move
    // together or not at all.
    if (cur._hard >= LIMIT_MAX || orig._hard >= LIMIT_MAX) {
        dprintfx(D_FULLDEBUG, "Hard Wall Clock Limit is unlimited for step %s.\n", id.data());
        return 0;
    }
    ReservationContext *negotiator = ReservationContext::the();
    bool in_queue = false;
    if (!noTimer && negotiator != nullptr) {
        // The step leaves the queue before its end time changes, so the queue holds no entry whose
        // time shifts under it. in_queue remembers whether it was there, because a step that was
        // not queued must not be added afterwards.
        in_queue = negotiator->wallclock_hard_queue.dequeue(step) != 0;
        if (in_queue)
            dprintfx(D_FULLDEBUG,
                     "ModifyJobInboundTransaction::extend_hard_wall_clock_limit: removed Step %s "
                     "from wallclockhardqueue\n",
                     id.data());
        else
            dprintfx(D_FULLDEBUG, "Step %s is not in Hard Wall Clock Limit queue.\n", id.data());
    }
    int64_t old_cur = cur._hard, old_orig = orig._hard;
    cur._hard = extend_wall_clock_limit(old_cur, seconds);
    orig._hard = extend_wall_clock_limit(old_orig, seconds);
    dprintfx(D_FULLDEBUG, "Current Hard Wall Clock Limit: old:  %lld sec. new: %lld sec.\n",
             static_cast<long long>(old_cur), static_cast<long long>(cur._hard));
    dprintfx(D_FULLDEBUG, "Original Hard Wall Clock Limit: old:  %lld sec. new: %lld sec.\n",
             static_cast<long long>(old_orig), static_cast<long long>(orig._hard));
    // The end time moves by what the current limit really gained rather than by seconds, so the
    // two stay in step whatever extend_wall_clock_limit returned. A limit that went from 3600 to
    // 4200 moves the end by 600.
    step->adj_expected_end_time(static_cast<int>(cur._hard - old_cur));
    if (in_queue) {
        // The queue keeps the reference it held.
        negotiator->wallclock_hard_queue.enqueue(step);
        dprintfx(D_FULLDEBUG,
                 "ModifyJobInboundTransaction::extend_hard_wall_clock_limit: added Step %s with "
                 "end_time of %d to wallclockhardqueue\n",
                 id.data(), step->_expected_end_time);
    }
    return 1;
}

// The soft counterpart of extend_hard_wall_clock_limit, with the same return values and the same
// meaning of noTimer, but with its own queue and end time. It has one more reason to return 0: a
// soft limit that has already passed.
int ModifyJobInboundTransaction::extend_soft_wall_clock_limit(cmStep *step, int64_t seconds,
                                                              int noTimer) {
    string id = step->id();
    // A passed soft limit keeps its value and its end time. The hard limit of the same request can
    // still be lengthened, since the caller handles the two separately.
    if (step->_soft_limit_passed) {
        dprintfx(D_FULLDEBUG, "Soft Wall Clock Limit is already expired for step %s.\n", id.data());
        return 0;
    }
    MzLimit &cur = step->editStepVars().wall_clock_limit;
    MzLimit &orig = step->editStepVars().orig_wall_clock_limit;
    if (cur._soft == -1) {
        dprintfx(D_FULLDEBUG, "Soft Wall Clock Limit is not specified for step %s.\n", id.data());
        return 0;
    }
    if (cur._soft >= LIMIT_MAX || orig._soft >= LIMIT_MAX) {
        dprintfx(D_FULLDEBUG, "Soft Wall Clock Limit is unlimited for step %s.\n", id.data());
        return 0;
    }
    ReservationContext *negotiator = ReservationContext::the();
    bool in_queue = false;
    if (!noTimer && negotiator != nullptr) {
        in_queue = negotiator->wallclock_soft_queue.dequeue(step) != 0;
        if (in_queue)
            dprintfx(D_FULLDEBUG,
                     "ModifyJobInboundTransaction::extend_soft_wall_clock_limit: removed Step %s "
                     "from wallclocksoftqueue\n",
                     id.data());
        else
            dprintfx(D_FULLDEBUG, "Step %s is not in Soft Wall Clock Limit queue.\n", id.data());
    }
    int64_t old_cur = cur._soft, old_orig = orig._soft;
    cur._soft = extend_wall_clock_limit(old_cur, seconds);
    orig._soft = extend_wall_clock_limit(old_orig, seconds);
    dprintfx(D_FULLDEBUG, "Current Soft Wall Clock Limit: old:  %lld sec. new: %lld sec.\n",
             static_cast<long long>(old_cur), static_cast<long long>(cur._soft));
    dprintfx(D_FULLDEBUG, "Original Soft Wall Clock Limit: old:  %lld sec. new: %lld sec.\n",
             static_cast<long long>(old_orig), static_cast<long long>(orig._soft));
    step->adj_soft_limit_end_time(static_cast<int>(cur._soft - old_cur));
    // Enqueued only after the adjustment, so the step goes in with its new end time.
    if (in_queue) {
        negotiator->wallclock_soft_queue.enqueue(step);
        dprintfx(D_FULLDEBUG,
                 "ModifyJobInboundTransaction::extend_soft_wall_clock_limit: added Step %s with "
                 "end_time of %d to wallclocksoftqueue\n",
                 id.data(), step->_soft_limit_end_time);
    }
    return 1;
}

// Turns both kinds of request into seconds to add, then applies them in one of two ways: a
// running-like step is checked against reservations and goes through the two extend functions,
// while an idle-like one leaves the queues, is changed in place and is admitted again. Every
// refusal comes before the first change, so a REFUSED step keeps its limits. DONE_NO_ORDER means
// that neither limit could be extended.
ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::handle_wall_clock(
    cmStep *step, MzModifyParms *parms) {
    string id = step->id();
    MzLimit &cur = step->editStepVars().wall_clock_limit;
    MzLimit &orig = step->editStepVars().orig_wall_clock_limit;
    int64_t hard_add = 0, soft_add = 0;
    bool hard_part = false, soft_part = false;
    if (_type == MzModifyParms::WCLIMIT_ADD_MIN) {
        dprintfx(D_FULLDEBUG, "Command type is WCLIMIT_ADD_MIN.\n");
        int minutes = 0;
        value_int(parms, 0, minutes);
        if (minutes < 0) {
            string text;
            dprintfToBuf(text, D_NOHEADER, 38, 49,
                         "%1$s: %2$d minutes cannot be added to a wall clock limit; the number "
                         "must not be negative.\n",
                         dprintf_command(), minutes);
            refuse(-35, id, text);
            return REFUSED;
        }
        // Widened before multiplying, since the product can exceed an int: 40000000 minutes are
        // 2400000000 seconds, above 2147483647. Both parts are set without looking at the step;
        // limits that are unspecified or unlimited are dropped later.
        hard_add = soft_add = static_cast<int64_t>(minutes) * 60;
        hard_part = soft_part = true;
    } else {
        dprintfx(D_FULLDEBUG, "Command type is WALL_CLOCK_LIMIT.\n");
        int64_t hard = 0, soft = 0;
        value_int64(parms, 0, hard);
        value_int64(parms, 1, soft);
        dprintfx(D_FULLDEBUG, "The new wall_clock_limit is (hard:%lld, soft:%lld)\n",
                 static_cast<long long>(hard), static_cast<long long>(soft));
        // This request gives new totals, each of which must be strictly larger than the current
        // limit; for a limit at -1 the requested value is ignored. Only the difference is kept,
        // and it goes onto the original limit too: with 3600 current, 7200 original and 5400
        // requested, 1800 is added to both, giving 5400 and 9000.
        if (cur._hard != -1) {
            dprintfx(D_FULLDEBUG, "The original hard wall_clock_limit is %lld\n",
                     static_cast<long long>(cur._hard));
            if (hard <= cur._hard) {
                refuse(-35, id);
                return REFUSED;
            }
            hard_add = hard - cur._hard;
            hard_part = true;
        }
        if (cur._soft != -1) {
            dprintfx(D_FULLDEBUG, "The original soft wall_clock_limit is %lld\n",
                     static_cast<long long>(cur._soft));
            // A soft value that is too small refuses the whole request even if the hard one was
            // acceptable.
            if (soft <= cur._soft) {
                refuse(-35, id);
                return REFUSED;
            }
            soft_add = soft - cur._soft;
            soft_part = true;
        }
    }
    dprintfx(D_FULLDEBUG,
             "Increase Wall Clock Limits by %lld seconds (hard) and %lld seconds (soft).\n",
             static_cast<long long>(hard_add), static_cast<long long>(soft_add));

    ReservationContext *negotiator = ReservationContext::the();
    // The entry of parms->types that takes the soft flag in the idle-like branch: 1 when hard and
    // soft came as two values, 0 when one number of minutes served both. That branch pads types
    // with zeros until the entry exists.
    int soft_entry = _type == MzModifyParms::WALL_CLOCK_LIMIT ? 1 : 0;
    if (!modify_idle_like(step->state_code)) {
        dprintfx(D_FULLDEBUG, "The step %s is Running-like.\n", id.data());
        // One check covers both limits by taking the larger addition: 600 hard and 300 soft
        // seconds are tested as 600. The cap keeps the value within an int for the cast.
        int64_t larger = hard_add > soft_add ? hard_add : soft_add;
        if (step->overlapWithReservation(
                static_cast<int>(larger > LIMIT_MAX ? LIMIT_MAX : larger))) {
            dprintfx(D_ALWAYS,
                     "RES: ModifyJobInboundTransaction::do_command: Request denied: step %s "
                     "would overlap with a reservation if its wall clock limit is extended.\n",
                     id.data());
            refuse(-19, id);
            return REFUSED;
        }
        int noTimer = 0;
        // For this scheduler type the first entry is marked with 0x1000 and the extend functions
        // are told to leave the wall clock queues alone.
        if (negotiator != nullptr && negotiator->schedulerType() == 2) {
            parms->types[0] |= 0x1000;
            noTimer = 1;
        }
        bool any = false;
        if (hard_part && extend_hard_wall_clock_limit(step, hard_add, noTimer)) {
            parms->types[0] |= 0x10000;
            any = true;
        }
        if (soft_part && extend_soft_wall_clock_limit(step, soft_add, noTimer)) {
            parms->types[0] |= 0x100000;
            any = true;
        }
        return any ? DONE_ORDER : DONE_NO_ORDER;
    }

    dprintfx(D_FULLDEBUG, "The step %s is Idle-like.\n", id.data());
    // Needed for WCLIMIT_ADD_MIN, which set both parts without checking for -1.
    if (cur._hard == -1) hard_part = false;
    if (cur._soft == -1) soft_part = false;
    if (hard_part && !(cur._hard < LIMIT_MAX && orig._hard < LIMIT_MAX)) {
        dprintfx(D_FULLDEBUG, "Hard Wall Clock Limit is unlimited for step %s.\n", id.data());
        hard_part = false;
    }
    if (soft_part && !(cur._soft < LIMIT_MAX && orig._soft < LIMIT_MAX)) {
        dprintfx(D_FULLDEBUG, "Soft Wall Clock Limit is unlimited for step %s.\n", id.data());
        soft_part = false;
    }
    // Returns before requeue_out, so a step with nothing to change keeps its place in the queues.
    if (!hard_part && !soft_part) {
        dprintfx(D_FULLDEBUG, "Hard and Soft Wall Clock Limit are not specified for the step %s.\n",
                 id.data());
        return DONE_NO_ORDER;
    }
    // The limits change between requeue_out and requeue_in, which must stay paired: a return in
    // between would leave a waiting step out of every queue.
    Requeue out = requeue_out(negotiator, step);
    if (hard_part) {
        dprintfx(D_FULLDEBUG, "Current Hard Wall Clock Limit: old: %lld sec, orig: %lld sec.\n",
                 static_cast<long long>(cur._hard), static_cast<long long>(orig._hard));
        cur._hard = extend_wall_clock_limit(cur._hard, hard_add);
        orig._hard = extend_wall_clock_limit(orig._hard, hard_add);
        dprintfx(D_FULLDEBUG, "New Hard Wall Clock Limit: current: %lld sec, orig: %lld sec.\n",
                 static_cast<long long>(cur._hard), static_cast<long long>(orig._hard));
        parms->types[0] |= 0x10000;
    } else {
        dprintfx(D_FULLDEBUG, "Hard Wall Clock Limit is not specified for step %s.\n", id.data());
    }
    if (soft_part) {
        dprintfx(D_FULLDEBUG, "Current Soft Wall Clock Limit: old: %lld sec, orig: %lld sec.\n",
                 static_cast<long long>(cur._soft), static_cast<long long>(orig._soft));
        cur._soft = extend_wall_clock_limit(cur._soft, soft_add);
        orig._soft = extend_wall_clock_limit(orig._soft, soft_add);
        dprintfx(D_FULLDEBUG, "New Soft Wall Clock Limit: current: %lld sec, orig: %lld sec.\n",
                 static_cast<long long>(cur._soft), static_cast<long long>(orig._soft));
        while (parms->types.size() <= soft_entry) parms->types.insert(0);
        parms->types[soft_entry] |= 0x100000;
    } else {
        dprintfx(D_FULLDEBUG, "Soft Wall Clock Limit is not specified for step %s.\n", id.data());
    }
    requeue_in(negotiator, step, out);
    // Within this function only a changed idle-like step sets this; the refusals and the
    // running-like branch leave it as it was.
    cycle_wanted = 1;
    return DONE_ORDER;
}
