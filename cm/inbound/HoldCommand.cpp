// The hold and release request (40).
#include <ctime>

#include "cm/inbound/JobControlCommands.h"
#include "cm/outbound/JobFlagsCommand.h"
#include "cm/outbound/MoveJobOutboundTransaction.h"
#include "cm/state/StepCountSupport.h"
#include "cm/state/NegotiatorContext.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmQueueSupport.h"
#include "cm/state/cmStep.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/JobControlParms.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/ContextHold.h"

namespace jobctl {

namespace {

// Formats with one %s simply ignore b, since snprintf disregards surplus arguments; text beyond
// 511 characters is cut.
string fill(const char *fmt, const string &a, const string &b = string()) {
    char buf[512];
    snprintf(buf, sizeof buf, fmt, a.data(), b.data());
    return string(buf);
}

bool runs_now(int state) {
    return state == Step::PENDING || state == Step::STARTING || state == Step::RUNNING ||
           state == Step::VACATE_PENDING;
}

}  // namespace

// Decides from the copied ask alone and changes nothing: 1 lets the request go on, 0 turns it
// down. The reasons go to why, which may be null.
int hold_check(const HoldAsk &ask, const string &id, const string &requester,
               std::vector<string> *why) {
    auto say = [&](const string &text) {
        if (why != nullptr) why->push_back(text);
    };
    if (step_ended(ask.state)) {
        say(fill("Step %s is completed or removed", id));
        return 0;
    }
    const bool user_hold = (ask.flags & Step::FLAG_USER_HOLD) != 0;
    if (ask.type == MZ_HOLD_RELEASE || ask.type == MZ_HOLD_RELEASE_SCHEDD) {
        // Both tests run before returning, so a step with no hold at all, asked for by a
        // non-administrator, yields both messages. A user hold passes both, whoever asks.
        int result = 1;
        if (!user_hold && !held_by_system(ask.flags)) {
            say(fill("Step %s not on hold", id));
            result = 0;
        }
        if (!user_hold && !ask.admin) {
            say(fill("User %s cannot release step %s from system hold", requester, id));
            result = 0;
        }
        return result;
    }
    // Only a notice: a running step still gets its hold flag unless one of the tests below finds
    // the same hold already set.
    if (runs_now(ask.state)) say(fill("Step %s will be held when next idle", id));
    if (ask.type == MZ_HOLD_USER && user_hold) {
        say(fill("Step %s already on user hold", id));
        return 0;
    }
    if (ask.type == MZ_HOLD_SYSTEM && held_by_system(ask.flags)) {
        say(fill("Step %s already on system hold", id));
        return 0;
    }
    return 1;
}

// Computes the new flags without touching the step; the two outputs tell process_step which hold
// start times to close.
int hold_apply(const HoldAsk &ask, bool *released_user_hold, bool *released_system_hold) {
    int flags = ask.flags;
    *released_user_hold = false;
    *released_system_hold = false;
    switch (ask.type) {
        case MZ_HOLD_USER:
            flags |= Step::FLAG_USER_HOLD;
            break;
        case MZ_HOLD_SYSTEM:
            flags |= Step::FLAG_SYSTEM_HOLD;
            break;
        case MZ_HOLD_RELEASE_SCHEDD:
            // Only the schedd itself takes the being-moved mark off.
            if (ask.trusted) flags &= ~MoveJobOutboundTransaction::FLAG_BEING_MOVED;
            break;
        case MZ_HOLD_RELEASE:
            // One release takes off one kind of hold, the system's first. An administrator
            // releasing a step with both holds leaves the user hold, and a second release clears
            // it. For anyone else only the user hold goes.
            if (ask.admin && held_by_system(flags)) {
                flags &= ~(int(Step::FLAG_SYSTEM_HOLD) |
                           int(MoveJobOutboundTransaction::FLAG_BEING_MOVED));
                *released_system_hold = true;
            } else {
                flags &= ~Step::FLAG_USER_HOLD;
                *released_user_hold = true;
            }
            break;
    }
    return flags;
}

}  // namespace jobctl

// Runs however do_command ended, so the thread is tapped after process_step has set cycle_wanted,
// and also after a refused request.
HoldCommand::~HoldCommand() {
    if (NegotiatorContext::the() != nullptr) NegotiatorContext::the()->tapNegotiatorThread();
}

jobctl::HoldAsk HoldCommand::ask_for(cmStep *step) const {
    jobctl::HoldAsk ask;
    ask.type = _hold_type;
    ask.flags = step->flags;
    ask.state = step->state_code;
    ask.admin = _admin;
    ask.trusted = _trusted;
    return ask;
}

int HoldCommand::check_step(cmStep *step) {
    if (!passes_host_filter(step)) return 0;
    // Set before the owner check, so a step that passes the host filter counts as seen even when
    // the user may not touch it.
    step_seen = 1;
    if (!_trusted && !owner_check(step, "User %s cannot hold or release step %s")) return 0;
    // Another schedd's step is only counted here, not rejected; do_command reads the count
    // afterwards and withdraws trust from the whole request.
    if (_trusted && _selecting && step->_schedd_machine != peerMachine()) _refused++;
    // Flags and state are copied together under the read lock, which is released before the rules
    // and the logging run on the copy.
    ContextHold read(step, ContextHold::READ);
    jobctl::HoldAsk ask = ask_for(step);
    read.release();
    std::vector<string> why;
    int ok = jobctl::hold_check(ask, step->id(), _requester, &why);
    for (const string &line : why) dprintfx(D_ALWAYS, "%s\n", line.data());
    return ok;
}

void HoldCommand::process_step(cmStep *step) {
    NegotiatorContext *negotiator = NegotiatorContext::the();
    // A local copy is forwarded and left as it is here: no flags, times or queues change.
    if (jobctl::scale_across_local_copy(step)) {
        jobctl::forward_scale_across_step(step, "mzhold");
        return;
    }
    ContextHold locked(step, ContextHold::WRITE);
    const bool dump = dprintf_flag_is_set(D_QUEUE);
    if (dump) {
        dprintfx(D_QUEUE, "Holding step %s\n", step->id().data());
        dprintfx(D_QUEUE, "\n");
        dprintfx(D_QUEUE, "Queues before hold\n");
        negotiator->show_queues(step);
    }
    // The step leaves the queues before its flags and priority change and goes back through
    // enqueue_step once they are settled; keep such changes between the two calls.
    negotiator->dequeue_step(step);
    // Asked again under the write lock, because flags and state may have changed since check_step
    // read them.
    jobctl::HoldAsk ask = ask_for(step);
    bool released_user = false, released_system = false;
    step->flags = jobctl::hold_apply(ask, &released_user, &released_system);
    const int64_t now = time(nullptr);
    if (_hold_type == MZ_HOLD_USER) step->setUserHoldStart(now);
    if (_hold_type == MZ_HOLD_SYSTEM) step->setSystemHoldStart(now);
    if (released_system) step->setSystemHoldStart(0);
    if (released_user) {
        // A start of 0 means none is recorded; without this test the whole time since the epoch
        // would be added. A hold from 1000 to 1600 adds 600 seconds.
        if (step->userHoldStart() > 0) step->user_hold_time += now - step->userHoldStart();
        step->setUserHoldStart(0);
    }
    if ((_hold_type == MZ_HOLD_USER || _hold_type == MZ_HOLD_SYSTEM) && step->isScaleAcross())
        dprintfx(D_ALWAYS, "SA: release resources for step %s, MZ_HOLD_USER\n", step->id().data());
    // Only an idle step with no hold left is added to its user again; if the other kind of hold
    // remains, this waits for the release that clears it.
    if ((_hold_type == MZ_HOLD_RELEASE || _hold_type == MZ_HOLD_RELEASE_SCHEDD) &&
        !(step->flags & Step::FLAG_USER_HOLD) && !jobctl::held_by_system(step->flags) &&
        step->state_code == Step::IDLE) {
        if (jobctl::take_out_of_class_queues(step, true)) {
            if (released_user) {
                int prio = step->calculate_sysprio();
                // The priority in force is replaced only if the recalculation gives something new.
                // With sysprio 50 and computed 40, a result of 40 keeps 50, while 45 makes sysprio
                // 45 and previous_sysprio 50.
                if (prio != step->computed_sysprio && prio != step->sysprio) {
                    step->previous_sysprio = step->sysprio;
                    step->sysprio = prio;
                }
                step->computed_sysprio = prio;
                dprintfx(D_FULLDEBUG, "Changed sysprio of step %s to %d\n", step->id().data(),
                         prio);
            }
            negotiator->add_to_user(step);
        }
    }
    negotiator->enqueue_step(step);
    negotiator->cycle_wanted = 1;
    if (dump) {
        dprintfx(D_QUEUE, "\n");
        dprintfx(D_QUEUE, "Queues after hold\n");
        negotiator->show_queues(step);
        dprintfx(D_QUEUE, "\n");
    }
    queue_to_schedd(step->_schedd_machine, new JobFlagsCommand(step));
}

void HoldCommand::do_command() {
    dprintfx(D_FULLDEBUG, "Got Hold command\n");
    MzHoldParms parms(0);
    if (!read_block(parms, "Error found processing Hold command")) return;
    // The rest of the command only compares the type with the known names, so any other number has
    // to stop here.
    if (parms.hold_type < MZ_HOLD_USER || parms.hold_type > MZ_HOLD_RELEASE_SCHEDD) {
        dprintfx(D_ALWAYS, "Unknown hold command type\n");
        answer(-1);
        return;
    }
    _hold_type = parms.hold_type;
    take_lists(parms);

    // The schedd's own request: an authenticated daemon connection from a
    // machine of the cluster, and (checked while selecting) the schedd of
    // every step it names. Anything else is the connection user's request.
    NegotiatorContext *negotiator = NegotiatorContext::the();
    // Origin 2 is merely the sender's claim; it counts only if daemonReportRefusal finds no
    // objection to the connection.
    bool from_schedd = parms.command_type == 2 && negotiator != nullptr &&
                       negotiator->daemonReportRefusal(*_stream, peerMachine()) == nullptr;
    Vector<cmStep *> steps(0, 5);
    bool named = true;
    if (from_schedd) {
        _trusted = true;
        _admin = true;
        named = select_by_lists(&steps);
        // One foreign step is enough: of three named steps with one from another schedd, none is
        // handled with the schedd's rights. The references and counts are dropped so that the
        // selection below starts afresh as the user's.
        if (_refused > 0 || steps.size() == 0) {
            dprintfx(D_ALWAYS,
                     "Hold request of origin 2 from %s names steps of other schedds; "
                     "taken as a request of user %s\n",
                     peerMachine() ? peerMachine()->name().data() : "an unknown machine",
                     _requester.data());
            release_refs(&steps);
            steps.clear();
            _trusted = false;
            _refused = 0;
            _permitted = 0;
        }
    } else if (parms.command_type == 2) {
        dprintfx(D_ALWAYS,
                 "Hold request of origin 2 from user %s is not the schedd's; taken as "
                 "the user's\n",
                 _requester.data());
    }
    // Must follow the fallback above, as it overwrites the administrator right granted for the
    // schedd attempt.
    if (!_trusted) _admin = requesterIsAdministrator() != 0;

    if (_hold_type == MZ_HOLD_SYSTEM && !_admin) {
        dprintfx(D_ALWAYS, "User %s cannot place steps in system hold\n", _requester.data());
        release_refs(&steps);
        answer(-1);
        return;
    }
    // For a user's request the 0 goes out before any step is selected, so it means the request was
    // accepted, not that a step changed; later refusals appear only in the log.
    answer(0);
    if (!_trusted) named = select_by_lists(&steps);
    if (!named) {
        dprintfx(D_ALWAYS, "Unknown hold command type\n");
        return;
    }
    process_under_queues_lock(&steps, true, "HoldCommand::do_command");
}
