// The common part of the job-control requests, the cancel request and the
// priority request.
#include "cm/inbound/JobControlCommands.h"

#include <cstdio>
#include <ctime>

#include "cm/state/AuxClassRec.h"
#include "cm/outbound/JobNotRunCommand.h"
#include "cm/outbound/JobFlagsCommand.h"
#include "cm/outbound/MoveJobOutboundTransaction.h"
#include "cm/outbound/ScheddResendOrders.h"
#include "cm/scheduler/Scheduler.h"
#include "cm/state/StepCountSupport.h"
#include "cm/reservations/ReservationContext.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmQueueSupport.h"
#include "cm/state/cmStep.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/ContextHold.h"
#include "coremz/wire/JobControlParms.h"
#include "coremz/wire/MzStream.h"

// ------------------------------------------------------------ rules

namespace jobctl {

// REMOVE_PENDING counts as ended although the removal is still under way, so a second cancel or a
// priority change leaves such a step alone.
bool step_ended(int state) {
    return state == Step::REMOVE_PENDING || state == Step::COMPLETED || state == Step::REMOVED ||
           state == Step::CANCELED || state == Step::NOTRUN;
}

// Any one of the three bits is enough. The casts to int let flags from two different classes be
// combined in one mask.
bool held_by_system(int flags) {
    return (flags &
            (int(Step::FLAG_SYSTEM_HOLD) | int(MoveJobOutboundTransaction::FLAG_BEING_MOVED) |
             int(MoveJobOutboundTransaction::FLAG_SECOND_SYSTEM_HOLD))) != 0;
}

// Works out the new priority and keeps it within 0 to 100. An adjustment adds value to current: 95
// and +10 give 105, stored as 100, and 5 and -20 give -15, stored as 0. Any mode other than
// MZ_PRIO_ADJUST takes value as the priority itself, so the caller must have checked the mode.
int calc_new_prio(int mode, int value, int current) {
    // The sum is made in long long because value comes from the request: near the limit of int,
    // adding current could overflow before the range is applied.
    long long prio = mode == MZ_PRIO_ADJUST ? static_cast<long long>(current) + value : value;
    if (prio < 0) return 0;
    if (prio > 100) return 100;
    return static_cast<int>(prio);
}

// Turns the counts kept by owner_check into the answer code. One permitted step is enough for 0,
// even with others refused: 2 permitted and 3 refused give 0, while 0 and 3 give -1. When nothing
// was counted on either side the caller decides: cancel passes false and answers 0, priority
// passes true and answers -1.
int owner_answer(int permitted, int refused, bool none_is_refusal) {
    if (permitted > 0) return 0;
    if (refused > 0) return -1;
    return none_is_refusal ? -1 : 0;
}

// Takes the step out of its user class queue and its group class queue, or out of neither. On
// false both queues are as they were, so the caller can put the step back where it came from. With
// not_queued_only the not-queued pair is used whatever step_queued says.
bool take_out_of_class_queues(cmStep *step, bool not_queued_only) {
    AuxClassRec *uc = step->_user_class_rec;
    AuxClassRec *gc = step->_group_class_rec;
    const bool queued = !not_queued_only && step_queued(step);
    const char *kind = queued ? "" : " not queued";
    if (uc == nullptr || gc == nullptr) {
        dprintfx(D_ALWAYS, "Step %s has no user or group class records; left alone.\n",
                 step->id().data());
        return false;
    }
    BTreeManager<cmStep, cmStep> &uq = queued ? uc->queued_queue : uc->not_queued_queue;
    BTreeManager<cmStep, cmStep> &gq = queued ? gc->queued_queue : gc->not_queued_queue;
    if (!uq.dequeue(step)) {
        dprintfx(D_ALWAYS, "Step %s not in user class%s queue; left alone.\n", step->id().data(),
                 kind);
        return false;
    }
    if (!gq.dequeue(step)) {
        // The user class queue has already let the step go, so it is put back; otherwise the step
        // would stay in one class queue and be missing from the other.
        uq.enqueue(step, nullptr);
        dprintfx(D_ALWAYS, "Step %s not in group class%s queue; left alone.\n", step->id().data(),
                 kind);
        return false;
    }
    // Cleared only once both dequeues have succeeded, so a step that is left alone keeps its flag.
    if (!queued) step->flags &= ~cmStep::HELD_BACK;
    return true;
}

}  // namespace jobctl

// ------------------------------------------------------------ common part

int JobControlCommand::answer(int code) {
    // Sends the code as one whole record. A failed send sets _result to 0, but the callers here
    // ignore the return value, so an accepted request is still carried out when its sender can no
    // longer be reached.
    if (_stream == nullptr) return 0;
    _stream->encode();
    int ok = _stream->route(code) && _stream->endofrecord(TRUE) ? 1 : 0;
    if (!ok) {
        dprintfx(D_ALWAYS, "Cannot send the answer to %s\n", _requester.data());
        _result = 0;
    }
    return ok;
}

// Reads the request and settles who is asking. On a read or identity failure it has already
// answered -1, so a caller that gets 0 must return without answering again.
int JobControlCommand::read_block(CmdParms &parms, const char *failure_line) {
    if (_stream == nullptr) return 0;
    _stream->decode();
    if (!parms.route(*_stream) || !initialize_for_usercommand(&parms)) {
        dprintfx(D_ALWAYS, "%s\n", failure_line);
        answer(-1);
        return 0;
    }
    // initialize_for_usercommand put the connection's user into the block.
    _requester = parms.user_name;
    return 1;
}

void JobControlCommand::process_under_queues_lock(Vector<cmStep *> *steps, bool coschedule,
                                                  const char *who) {
    ReservationContext *negotiator = ReservationContext::the();
    if (negotiator == nullptr) {
        // Without a negotiator nothing will process the steps, so the references gathered during
        // selection are let go here.
        release_refs(steps);
        return;
    }
    // Held until the function returns, so the coschedule check and the processing of the list see
    // the same queues.
    SemaphoreHolder queues(negotiator->update_queues_lock, SemaphoreHolder::WRITE, "Update Queues",
                           who);
    if (coschedule) check_for_coschedule_steps(steps);
    process_step_list(steps);
}

// Picks the steps by the first kind of list that is filled: users, then jobs and steps together,
// then hosts alone. Hosts given beside another list only narrow it: users {u}, jobs {j} and hosts
// {h} select the steps of u that pass the filter for h, and the job list is not looked at. False
// means that no list was given, which differs from lists that match nothing.
bool JobControlCommand::select_by_lists(Vector<cmStep *> *steps) {
    host_filter = 0;
    step_seen = 0;
    // While this is set owner_check counts its verdicts. Later calls of check_step, made when the
    // steps are processed, then leave the totals for the answer unchanged.
    _selecting = true;
    bool named = true;
    bool hosts = hostlist.size() != 0 && !hostlist[0].empty();
    if (userlist.size() != 0) {
        host_filter = hosts ? 1 : 0;
        scan_userlist(steps);
    } else if (joblist.size() != 0 || steplist.size() != 0) {
        host_filter = hosts ? 1 : 0;
        if (joblist.size() != 0) scan_cmdjoblist(steps);
        if (steplist.size() != 0) scan_cmdsteplist(steps);
    } else if (hosts) {
        scan_hostlist(steps);
    } else {
        named = false;
    }
    _selecting = false;
    return named;
}

bool JobControlCommand::passes_host_filter(cmStep *step) {
    if (!host_filter) return true;
    Job *job = step->job();
    // With the filter on, a step without a job has no host to compare and is left out.
    if (job == nullptr) return false;
    // The first empty entry ends the list, just as an empty first entry counts as no hosts in
    // select_by_lists. A match on either the submitting host or the schedd host is enough.
    for (int i = 0; i < hostlist.size() && !hostlist[i].empty(); i++)
        if (hostlist[i] == job->submit_host || hostlist[i] == job->schedd_host) return true;
    return false;
}

// Checks the requester against the step and, during selection, counts the verdict for
// owner_answer. refusal_fmt must take exactly two strings, the user and then the step id.
int JobControlCommand::owner_check(cmStep *step, const char *refusal_fmt) {
    if (check_permission(_requester, step)) {
        if (_selecting) _permitted++;
        return 1;
    }
    if (_selecting) _refused++;
    char line[512];
    snprintf(line, sizeof line, refusal_fmt, _requester.data(), step->id().data());
    dprintfx(D_ALWAYS, "%s\n", line);
    return 0;
}

namespace jobctl {

// True only for a distributed step on a cluster that is a scale-across local. Without a
// negotiator, configuration or cluster the answer is false and the step is treated as an ordinary
// one.
bool scale_across_local_copy(cmStep *step) {
    if (!step->isDistributed()) return false;
    ReservationContext *negotiator = ReservationContext::the();
    MzConfig *config = negotiator != nullptr ? negotiator->cm_config : nullptr;
    RefHolder<MzCluster> cluster = RefHolder<MzCluster>::adopt(
        config != nullptr ? config->this_cluster() : nullptr, "scale_across_local_copy");
    if (!cluster) return false;
    return cluster->isScaleAcrossLocal() != 0;
}

void forward_scale_across_step(cmStep *step, const char *command) {
    // The copy belongs to the main cluster; the core does not yet name the
    // main cluster of a scale-across set, so the request is not forwarded.
    dprintfx(D_ALWAYS, "SA: %s scale across step %s.\n", command, step->id().data());
    dprintfx(D_ALWAYS, "SA: %s command has not been sent to the main central manager.\n", command);
}

}  // namespace jobctl

// Queues exactly one transaction for the step's schedd. For a local copy of a scale-across job the
// job map goes in place of the order, which is cancelled; when no map can be prepared the order
// goes after all.
void JobControlCommand::tell_schedd(cmStep *step, OutboundTransAction *order) {
    cmJob *job = step->getCmJob();
    if (job != nullptr && jobctl::scale_across_local_copy(step)) {
        datum *map = job->prepareMap(0x3a000069);
        if (map != nullptr) {
            RefHolder<OutboundTransAction>(order, "JobControlCommand::tell_schedd")->cancel();
            queue_to_schedd(step->_schedd_machine,
                            new SendJobMapOutboundTransaction(job, map, nullptr));
            return;
        }
    }
    queue_to_schedd(step->_schedd_machine, order);
}

// Runs change while the step is out of the system and class queues, then files it again. On false
// change has not run, so the caller must not report a change. PrioCommand calls it with the step
// held for writing and "Update Queues" held.
bool JobControlCommand::requeue(cmStep *step, const char *action,
                                const std::function<void()> &change) {
    ReservationContext *negotiator = ReservationContext::the();
    // Decided once, so that a "before" dump always has its "after" even if the debug flags change
    // in between.
    const bool dump = dprintf_flag_is_set(D_QUEUE) && negotiator != nullptr;
    if (dump) {
        dprintfx(D_QUEUE, "%s %s\n", action, step->id().data());
        dprintfx(D_QUEUE, "\n");
        dprintfx(D_QUEUE, "Queues before\n");
        negotiator->show_queues(step);
    }
    // The class queues are checked before the step leaves the system
    // queues, so an inconsistent step stays where it is.
    if (step->_user_class_rec == nullptr || step->_group_class_rec == nullptr ||
        step->_user_rec == nullptr || step->_group_rec == nullptr) {
        dprintfx(D_ALWAYS, "Step %s has no user or group records; left alone.\n",
                 step->id().data());
        return false;
    }
    negotiator->dequeue_step(step);
    if (!jobctl::take_out_of_class_queues(step, false)) {
        // The class queues were left as they were, so going back into the system queues restores
        // the step fully.
        negotiator->enqueue_step(step);
        return false;
    }
    change();
    negotiator->add_to_user(step);
    negotiator->enqueue_step(step);
    // Asked for only after a real change; a step left alone causes no new cycle.
    negotiator->cycle_wanted = 1;
    if (dump) {
        dprintfx(D_QUEUE, "\n");
        dprintfx(D_QUEUE, "Queues after\n");
        negotiator->show_queues(step);
        dprintfx(D_QUEUE, "\n");
    }
    return true;
}

// ------------------------------------------------------------ cancel (39)

int RemoveCommand::check_step(cmStep *step) {
    // The order of the tests shapes the answer. A step on another host is not counted at all.
    // Ownership is checked before the state, so a user's own finished step counts as permitted: a
    // cancel naming only such steps is answered 0, not -1.
    if (!passes_host_filter(step)) return 0;
    step_seen = 1;
    if (!owner_check(step, "User %s cannot remove step %s")) return 0;
    if (jobctl::step_ended(step->state_code)) {
        dprintfx(D_ALWAYS, "Step %s is completed or removed\n", step->id().data());
        return 0;
    }
    return 1;
}

void RemoveCommand::process_step(cmStep *step) {
    if (jobctl::scale_across_local_copy(step)) {
        jobctl::forward_scale_across_step(step, "mzcancel");
        return;
    }
    {
        // The write hold covers the termination alone and is given up before the log line.
        ContextHold hold(step, ContextHold::WRITE);
        string reason = _requester;
        step->terminate(reason, 0);
    }
    Machine *peer = peerMachine();
    dprintfx(D_FULLDEBUG, "Removed step %s, by user %s from machine %s\n", step->id().data(),
             _requester.data(), peer != nullptr ? peer->name().data() : "");
}

// Cancels the selected steps when an external scheduler is in charge. Idle interactive steps
// become NOTRUN, with a message and a notice to their schedd; the others are terminated by
// process_step. The caller has made sure that there is a negotiator. The references in steps are
// let go here.
void RemoveCommand::cancel_for_external_scheduler(Vector<cmStep *> *steps, const string &message) {
    static const char *sig = "void RemoveCommand::cancel_for_external_scheduler()";
    ReservationContext *negotiator = ReservationContext::the();
    dprintfx(D_ALWAYS, "Got Remove command from external Scheduler.\n");
    SemaphoreHolder queues(negotiator->update_queues_lock, SemaphoreHolder::WRITE, "Update Queues",
                           sig);
    for (int i = 0; i < steps->size(); i++) {
        cmStep *step = (*steps)[i];
        // Checked again because a step may have ended between its selection and the taking of
        // "Update Queues".
        if (step == nullptr || check_step(step) == 0) continue;
        Job *job = step->job();
        if (step->state_code != Step::IDLE || job == nullptr || !job->isInteractive()) {
            process_step(step);
            continue;
        }
        if (message.empty()) {
            char when[256] = "";
            time_t now = time(nullptr);
            struct tm local;
            localtime_r(&now, &local);
            strftime(when, sizeof when, "%c", &local);
            step->messages(string("The job step was canceled by the external scheduler at: ") +
                           when);
        } else {
            step->messages(message);
            string all;
            dprintfx(D_FULLDEBUG, "API step messages = %s\n", step->getMessages(all).data());
        }
        negotiator->send_job_not_run(step);
        dprintfx(D_ALWAYS,
                 "Sent JobNotRunCommand to Schedd on %s for immediate step %s that was not "
                 "scheduled by the external scheduler.\n",
                 step->_schedd_machine ? step->_schedd_machine->name().data() : "",
                 step->id().data());
        ContextHold hold(step, ContextHold::WRITE);
        // The state changes while the step is out of the system queues, and the step is then
        // entered again with its new state.
        negotiator->dequeue_step(step);
        if (step->state_code != Step::NOTRUN) step->changeState(Step::NOTRUN);
        negotiator->enqueue_step(step);
    }
    // Given up by hand so that the references are let go without the queues lock.
    queues.release();
    release_refs(steps);
}

void RemoveCommand::do_command() {
    dprintfx(D_FULLDEBUG, "Got Remove command.\n");
    MzCancelParms parms(0);
    if (!read_block(parms, "Error found processing Remove command.")) return;
    take_lists(parms);
    Vector<cmStep *> steps(0, 5);
    if (!select_by_lists(&steps)) {
        dprintfx(D_ALWAYS, "Unknown remove command type.\n");
        answer(-1);
        return;
    }
    int code = jobctl::owner_answer(_permitted, _refused, false);
    // The answer goes out before any step is touched: 0 tells the requester that the cancel was
    // accepted, not that it is done.
    answer(code);
    // Code 0 with an empty list is normal, for instance when nothing matched or the matching steps
    // had already ended.
    if (code != 0 || steps.size() == 0) {
        release_refs(&steps);
        return;
    }
    ReservationContext *negotiator = ReservationContext::the();
    if (negotiator != nullptr && negotiator->schedulerType() == Scheduler::API) {
        cancel_for_external_scheduler(&steps, parms.message);
        return;
    }
    process_under_queues_lock(&steps, true, "RemoveCommand::do_command");
}

// ------------------------------------------------------------ priority (38)

PrioCommand::~PrioCommand() {
    // Wakes the negotiate thread when the transaction ends, by which time requeue has set
    // cycle_wanted for the changed steps.
    if (ReservationContext::the() != nullptr) ReservationContext::the()->tapNegotiatorThread();
}

int PrioCommand::check_step(cmStep *step) {
    step_seen = 1;
    if (!owner_check(step, "User %s cannot change priority of step %s")) return 0;
    if (jobctl::step_ended(step->state_code)) {
        dprintfx(D_ALWAYS, "Step %s is completed or removed\n", step->id().data());
        return 0;
    }
    return 1;
}

void PrioCommand::process_step(cmStep *step) {
    if (step->getCmJob() == nullptr) {
        dprintfx(D_ALWAYS, "Step %s has no negotiator job; its priority is not changed.\n",
                 step->id().data());
        return;
    }
    // Held across the requeue and the reading of the new priority, then released before the order
    // to the schedd is made and queued.
    ContextHold hold(step, ContextHold::WRITE);
    bool moved = requeue(step, "Changing prioity of step", [&] {
        step->user_priority = jobctl::calc_new_prio(_mode, _value, step->user_priority);
    });
    int prio = step->user_priority;
    hold.release();
    // The step kept its old priority, so the schedd is told nothing.
    if (!moved) return;
    tell_schedd(step, new JobPrioCommand(step));
    dprintfx(D_FULLDEBUG, "Changed priority of step %s to %d\n", step->id().data(), prio);
}

void PrioCommand::do_command() {
    dprintfx(D_FULLDEBUG, "Got Prio command\n");
    MzPrioParms parms(0);
    if (!read_block(parms, "Error found processing Prio command")) return;
    // Checked before any step is selected, since calc_new_prio would take an unknown type as an
    // absolute value.
    if (parms.prio_type != MZ_PRIO_ABSOLUTE && parms.prio_type != MZ_PRIO_ADJUST) {
        dprintfx(D_ALWAYS, "Unknown priority command type\n");
        answer(-1);
        return;
    }
    _mode = parms.prio_type;
    _value = parms.value;
    steplist = parms.steps;
    joblist = parms.jobs;
    Vector<cmStep *> steps(0, 5);
    _selecting = true;
    if (joblist.size() != 0) scan_cmdjoblist(&steps);
    if (steplist.size() != 0) scan_cmdsteplist(&steps);
    _selecting = false;
    // A request that matches no step is refused here, unlike a cancel: with both counts 0 the true
    // argument gives -1.
    int code = jobctl::owner_answer(_permitted, _refused, true);
    answer(code);
    if (code != 0) {
        release_refs(&steps);
        return;
    }
    process_under_queues_lock(&steps, false, "PrioCommand::do_command");
}
