// The favour requests (41, 42) and the move-job request (143).
#include <cstdio>
#include <vector>

#include "cm/state/AuxClassRec.h"
#include "cm/inbound/JobControlCommands.h"
#include "cm/outbound/JobFlagsCommand.h"
#include "cm/outbound/MoveJobOutboundTransaction.h"
#include "cm/state/StepCountSupport.h"
#include "cm/state/UserRec.h"
#include "cm/state/NegotiatorContext.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmQueueSupport.h"
#include "cm/state/cmStep.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzCluster.h"
#include "coremz/api/CmdReturnData.h"
#include "coremz/model/MzMoveJobParms.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/ContextHold.h"
#include "coremz/wire/JobControlParms.h"
#include "coremz/wire/MzStream.h"

namespace {

// Each destructor in this unit ends here, so the negotiator thread is woken once per command,
// refused ones included. The check covers a process that has no negotiator context.
void tap() {
    if (NegotiatorContext::the() != nullptr) NegotiatorContext::the()->tapNegotiatorThread();
}

// Selects the steps that order_user_dequeue and order_user_enqueue also take out of and put back
// into the negotiator's own queues. Both halves must get the same answer for a step, or it would
// be taken out and not refiled. A RUNNING step without _fastpath is refiled in its group class
// queue only.
bool refiled_in_system_queues(const cmStep *s) {
    int st = s->state_code;
    return st == Step::IDLE || st == Step::NOTQUEUED || st == Step::PREEMPTED ||
           st == Step::PREEMPT_PENDING || s->_fastpath;
}

}  // namespace

// ------------------------------------------------------------ favour jobs (42)

OrderJobCommand::~OrderJobCommand() { tap(); }

// Returns 1 for a step whose flag has to change and 0 for one to leave alone. step_seen is set
// before the tests, so a step that was found but needs no change still counts as seen. For
// example, MZ_FAVOR on a step that already carries FLAG_FAVORED logs "already ordered" and gives
// 0.
int OrderJobCommand::check_step(cmStep *step) {
    step_seen = 1;
    if (jobctl::step_ended(step->state_code)) {
        dprintfx(D_ALWAYS, "Step %s is completed or removed\n", step->id().data());
        return 0;
    }
    bool favoured = (step->flags & Step::FLAG_FAVORED) != 0;
    if (_favor == MZ_FAVOR && favoured) {
        dprintfx(D_ALWAYS, "Step %s already ordered\n", step->id().data());
        return 0;
    }
    if (_favor == MZ_UNFAVOR && !favoured) {
        dprintfx(D_ALWAYS, "Step %s not ordered\n", step->id().data());
        return 0;
    }
    return 1;
}

// The flag change is handed to requeue as a callback rather than made here, so that it happens as
// part of the refiling. The result of requeue decides whether the schedd hears of it.
void OrderJobCommand::process_step(cmStep *step) {
    // Tested before the lock is taken: such a step keeps its flag and its place, and no message
    // goes out.
    if (step->getCmJob() == nullptr) {
        dprintfx(D_ALWAYS, "Step %s has no negotiator job; it is not ordered.\n",
                 step->id().data());
        return;
    }
    ContextHold hold(step, ContextHold::WRITE);
    bool moved = requeue(step, "Ordering step", [&] {
        if (_favor == MZ_FAVOR) {
            step->flags |= Step::FLAG_FAVORED;
            dprintfx(D_FULLDEBUG, "Ordered step %s\n", step->id().data());
        } else {
            step->flags &= ~Step::FLAG_FAVORED;
            dprintfx(D_FULLDEBUG, "Unordered step %s\n", step->id().data());
        }
    });
    // The step's lock is given up before the message is built and sent, so it is not held across
    // tell_schedd.
    hold.release();
    if (moved) tell_schedd(step, new JobFlagsCommand(step));
}

// The checks run from the block to the requester to the favour type, and the first failure ends
// the command before any step is looked up.
void OrderJobCommand::do_command() {
    dprintfx(D_FULLDEBUG, "Got OrderJob command\n");
    dprintfx(D_PERF, "@@@ OrderJob\n");
    MzFavorjobParms parms(0);
    if (!read_block(parms, "Error found processing OrderJob command")) return;
    if (!requesterIsAdministrator()) {
        dprintfx(D_ALWAYS, "Mirozen administrator must issue ORDER_JOB command\n");
        answer(-1);
        return;
    }
    // The cast lets one comparison refuse both ends of the range: a favor_type of -1 turns into a
    // huge unsigned number and fails just like one above MZ_UNFAVOR.
    if (static_cast<unsigned>(parms.favor_type) > MZ_UNFAVOR) {
        dprintfx(D_ALWAYS, "Unknown order step command flag\n");
        answer(-1);
        return;
    }
    // The answer goes out before the lists are scanned, so 0 means the request was accepted, not
    // that any step was found or changed.
    answer(0);
    // Must be set before the scans and the processing, because check_step and process_step read
    // it.
    _favor = parms.favor_type;
    joblist = parms.jobs;
    steplist = parms.steps;
    Vector<cmStep *> steps(0, 5);
    // Jobs and steps may both be named; their steps are gathered in one vector and processed
    // together.
    if (joblist.size() != 0) scan_cmdjoblist(&steps);
    if (steplist.size() != 0) scan_cmdsteplist(&steps);
    process_under_queues_lock(&steps, false, "OrderJobCommand::do_command");
}

// ------------------------------------------------------------ favour users (41)

OrderUserCommand::~OrderUserCommand() { tap(); }

// First half of refiling a user's steps. It runs while the user's flag still has its old value, so
// the steps leave the queues under the value they were filed with. The vector and its references
// are left intact for order_user_enqueue, which has to follow.
int OrderUserCommand::order_user_dequeue(Vector<cmStep *> *steps, const char *user) {
    NegotiatorContext *negotiator = NegotiatorContext::the();
    for (int i = 0; i < steps->size(); i++) {
        cmStep *step = (*steps)[i];
        if (step == nullptr) continue;
        ContextHold hold(step, ContextHold::WRITE);
        dprintfx(D_QUEUE, "Ordering user %s; dequeuing step %s\n", user, step->id().data());
        if (refiled_in_system_queues(step)) negotiator->dequeue_step(step);
        AuxClassRec *gc = step->_group_class_rec;
        // A step without a group class record counts as not found: out stays false, the log line
        // is written and the loop goes on to the next step.
        bool out = gc != nullptr && (step_queued(step) ? gc->queued_queue.dequeue(step)
                                                       : gc->not_queued_queue.dequeue(step));
        if (!out)
            dprintfx(D_ALWAYS, "Step %s not in group class%s queue.\n", step->id().data(),
                     step_queued(step) ? "" : " not queued");
    }
    return 0;
}

// Second half, run after the user's flag has changed. It files the steps in the reverse order of
// the dequeue, group class queue first and negotiator queues second, and uses up the step
// references in the vector.
int OrderUserCommand::order_user_enqueue(Vector<cmStep *> *steps, const char *user) {
    static const char *sig = "int OrderUserCommand::order_user_enqueue(Vector<cmStep*>*)";
    NegotiatorContext *negotiator = NegotiatorContext::the();
    for (int i = 0; i < steps->size(); i++) {
        cmStep *step = (*steps)[i];
        if (step == nullptr) continue;
        // Takes over the reference that came with the vector. It is declared before the lock hold,
        // so at the end of each pass the lock is released first and the reference after it.
        RefHolder<cmStep> held = RefHolder<cmStep>::adopt(step, sig);
        ContextHold hold(step, ContextHold::WRITE);
        dprintfx(D_QUEUE, "Ordering user %s; enqueuing step %s\n", user, step->id().data());
        AuxClassRec *gc = step->_group_class_rec;
        bool in =
            gc != nullptr && (step_queued(step) ? gc->queued_queue.enqueue(step, nullptr)
                                                : gc->not_queued_queue.enqueue(step, nullptr));
        if (!in)
            dprintfx(D_ALWAYS, "Step %s already in group class%s queue.\n", step->id().data(),
                     step_queued(step) ? "" : " not queued");
        if (refiled_in_system_queues(step)) negotiator->enqueue_step(step);
        // Set inside the loop, so a user with no steps changes flag without asking for a cycle.
        negotiator->cycle_wanted = 1;
    }
    // The references are gone by now, so the pointers must not stay behind for a caller to use.
    steps->clear();
    return 0;
}

void OrderUserCommand::do_command() {
    static const char *who = "OrderUserCommand::do_command";
    dprintfx(D_FULLDEBUG, "Got OrderUser command\n");
    dprintfx(D_PERF, "@@@ OrderUser\n");
    MzFavoruserParms parms(0);
    if (!read_block(parms, "Error found processing OrderUser command")) return;
    if (!requesterIsAdministrator()) {
        dprintfx(D_ALWAYS, "Mirozen administrator must issue ORDER_USER command\n");
        answer(-1);
        return;
    }
    if (static_cast<unsigned>(parms.favor_type) > MZ_UNFAVOR) {
        dprintfx(D_ALWAYS, "Unknown order user command flag\n");
        answer(-1);
        return;
    }
    answer(0);
    userlist = parms.users;
    // The requester has already been answered with 0, so an empty list is only logged.
    if (userlist.size() == 0) {
        dprintfx(D_ALWAYS, "No users in the userlist\n");
        return;
    }
    NegotiatorContext *negotiator = NegotiatorContext::the();
    if (negotiator == nullptr) return;
    // One write hold covers the whole user list. Between the dequeue and the enqueue a user's
    // steps are missing from the queues, and other holders of this lock must not see that gap.
    SemaphoreHolder queues(negotiator->update_queues_lock, SemaphoreHolder::WRITE, "Update Queues",
                           who);
    const bool favour = parms.favor_type == MZ_FAVOR;
    for (int i = 0; i < userlist.size(); i++) {
        const char *name = userlist[i].data();
        UserRec *user = negotiator->do_get_user(name);
        if (user == nullptr) {
            dprintfx(D_ALWAYS, "User %s has no record and none can be made\n", name);
            continue;
        }
        bool ordered = (user->flags & UserRec::FLAG_FAVORED) != 0;
        // Skips a user who is already in the wanted state. This also handles a name listed twice:
        // the first pass sets the flag, the second finds ordered equal to favour and moves on.
        if (ordered == favour) {
            dprintfx(D_ALWAYS, favour ? "User %s already ordered\n" : "User %s not ordered\n",
                     name);
            continue;
        }
        Vector<cmStep *> steps(0, 5);
        // The order of the next steps matters: collect, dequeue, change the flag, enqueue.
        // Changing the flag earlier would alter the user under steps that are still filed.
        negotiator->scan_steps(&steps, user, this);
        order_user_dequeue(&steps, name);
        if (favour)
            user->flags |= UserRec::FLAG_FAVORED;
        else
            user->flags &= ~UserRec::FLAG_FAVORED;
        order_user_enqueue(&steps, name);
        dprintfx(D_FULLDEBUG, favour ? "Ordered user %s\n" : "Unordered user %s\n", name);
    }
}

// ------------------------------------------------------------ move job (143)

MoveJobInboundTransaction::~MoveJobInboundTransaction() {
    // The references gathered in _moved are kept until here, so its step pointers stay valid
    // throughout do_command, whichever return it takes. They are released before clear drops the
    // pointers.
    release_refs(&_moved);
    _moved.clear();
    tap();
}

// Accepts every step on purpose: process_step_list judges the job as a whole, and a step filtered
// out here would be neither checked nor moved with the others.
int MoveJobInboundTransaction::check_step(cmStep *) {
    step_seen = 1;
    return 1;
}

// Works in two passes, first checking every step and then marking them, so a refused job has no
// step changed. Returns 0, or -1 or -32 with the reason in _refusal. The caller holds
// update_queues_lock.
int MoveJobInboundTransaction::process_step_list(Vector<cmStep *> *steps, MzMoveJobParms *parms) {
    NegotiatorContext *negotiator = NegotiatorContext::the();
    const char *job_id = parms->job_id.data();
    char text[1024];
    MzConfig *config = negotiator != nullptr ? negotiator->cm_config : nullptr;
    bool main_cluster = false;
    {
        // The cluster reference is needed for this one question and goes back at the end of the
        // block. Without a configuration or a cluster, main_cluster stays false.
        RefHolder<MzCluster> cluster =
            RefHolder<MzCluster>::adopt(config != nullptr ? config->this_cluster() : nullptr,
                                        "MoveJobInboundTransaction::process_step_list");
        main_cluster = cluster && cluster->isScaleAcrossMain() != 0;
    }
    cmStep *first = steps->size() > 0 ? (*steps)[0] : nullptr;
    int code = 0;
    // Stops at the first step that fails, so text and code describe that step. With one step IDLE
    // and the next RUNNING, the first passes, the second gives -32 and neither is marked.
    for (int i = 0; i < steps->size() && code == 0; i++) {
        cmStep *step = (*steps)[i];
        Job *job = step->job();
        int st = step->state_code;
        if (job != nullptr && job->isInteractive()) {
            snprintf(text, sizeof text,
                     "%s: 2512-385 Cannot move job %s because interactive jobs cannot be moved.",
                     "mzmovejob", job_id);
            code = -1;
        } else if (st != Step::IDLE && st != Step::HOLD && st != Step::NOTQUEUED) {
            snprintf(text, sizeof text,
                     "%s: 2512-383 Cannot move job %s because step %s is not in an idle state, "
                     "current state is %s.",
                     "mzmovejob", job_id, step->id().data(), Step::stateName(st));
            code = -32;
        } else if (step->flags & MoveJobOutboundTransaction::FLAG_BEING_MOVED) {
            // The second pass below sets this flag, so a repeated request for a job whose steps
            // still carry it ends here.
            snprintf(text, sizeof text,
                     "%s: 2512-388 Cannot move job %s because the job is already in the process "
                     "of being moved.",
                     "mzmovejob", job_id);
            code = -32;
        } else if (step->isScaleAcross() &&
                   (main_cluster || (first != nullptr && first->isDistributed()))) {
            snprintf(text, sizeof text,
                     "%s: 2512-390 Cannot move job %s because it is a scale_across job on the "
                     "main cluster.",
                     "mzmovejob", job_id);
            code = -1;
        }
    }
    if (code != 0) {
        // The requester was answered already; the reason is kept in the log
        // and goes to a command that waits for the outcome.
        dprintfx(D_ALWAYS, "%s\n", text);
        _refusal = string(text) + "\n";
        return code;
    }
    // Each step is taken out of the queues before its flag changes and filed again afterwards,
    // under its own lock. The negotiator is not null here, as do_command fills _moved only when
    // there is one.
    for (int i = 0; i < steps->size(); i++) {
        cmStep *step = (*steps)[i];
        ContextHold hold(step, ContextHold::WRITE);
        negotiator->dequeue_step(step);
        step->flags |= MoveJobOutboundTransaction::FLAG_BEING_MOVED;
        negotiator->enqueue_step(step);
    }
    negotiator->cycle_wanted = 1;
    return 0;
}

void MoveJobInboundTransaction::do_command() {
    static const char *who = "MoveJobInboundTransaction::do_command";
    dprintfx(D_ALWAYS, "Got MoveJob command\n");
    // Allocated on the heap because a successful move passes the block on to the outbound
    // transaction. Each earlier return has to delete it.
    MzMoveJobParms *parms = new MzMoveJobParms(0);
    if (!read_block(*parms, "Error found processing MoveJob command")) {
        delete parms;
        return;
    }
    joblist.insert(parms->job_id);
    if (!requesterIsAdministrator()) {
        dprintfx(D_ALWAYS, "Mirozen administrator must issue MoveJob command\n");
        delete parms;
        answer(-1);
        return;
    }
    NegotiatorContext *negotiator = NegotiatorContext::the();
    // Without a negotiator nothing is scanned, _moved stays empty and the requester gets the same
    // -2 as for an unknown job.
    if (negotiator != nullptr) scan_cmdjoblist(&_moved);
    if (_moved.size() == 0) {
        dprintfx(D_ALWAYS, "Job %s does not exist.\n", parms->job_id.data());
        delete parms;
        answer(-2);
        return;
    }
    answer(0);
    dprintfx(D_ALWAYS, "User %s requested to move job %s to cluster %s\n", _requester.data(),
             parms->job_id.data(), parms->cluster_name.data());
    int rc = 0;
    {
        // The lock is confined to this block, so neither the refusal nor the message to the schedd
        // is sent while the queues are held.
        SemaphoreHolder queues(negotiator->update_queues_lock, SemaphoreHolder::WRITE,
                               "Update Queues", who);
        rc = process_step_list(&_moved, parms);
    }
    if (rc != 0) {
        // The connection was already answered with 0, so a later refusal can reach only a
        // requester named in the block.
        if (parms->has_requester)
            mz_send_cmd_return_data(parms->requester, 2, 1, MZ_CMD_MOVE_JOB, rc, _refusal);
        delete parms;
        return;
    }
    std::vector<cmStep *> steps;
    for (int i = 0; i < _moved.size(); i++) steps.push_back(_moved[i]);
    // _moved is known not to be empty here. The schedd of the first step receives the request for
    // the whole job.
    cmMachine *schedd = _moved[0]->_schedd_machine;
    string job_id = parms->job_id;
    queue_to_schedd(schedd, new MoveJobOutboundTransaction(parms, job_id, schedd, steps));
    if (negotiator->cycle_wanted) {
        dprintfx(D_FULLDEBUG, "Tapping the negotiator thread.\n");
        negotiator->tapNegotiatorThread();
    }
}
