/*
 * Two orders to a schedd: one moves a job, the other tells it which reservation a step is bound
 * to. The move order owns its parameters and holds references on the machine and the job's steps
 * until it is destroyed, because giving up needs them all. When its resends end, giveUp informs a
 * waiting requester and then puts the steps back into the negotiator's queues. The bind order
 * works on copied strings and has no queue state to restore, so its reInit leaves the decision to
 * ScheddOrderRetry.
 */
#include "cm/outbound/MoveJobOutboundTransaction.h"

#include "cm/state/AuxClassRec.h"
#include "cm/outbound/ScheddOrderRetry.h"
#include "cm/state/NegotiatorContext.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmQueueSupport.h"
#include "cm/state/cmStep.h"
#include "coremz/api/CmdReturnData.h"
#include "coremz/model/MzMoveJobParms.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/CmdParms.h"
#include "coremz/wire/MzStream.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/wire/ContextHold.h"

// Takes over parms, which the destructor deletes, so the caller must not free it. The steps and
// the machine are shared and are only referenced.
MoveJobOutboundTransaction::MoveJobOutboundTransaction(CmdParms *parms, const string &job_id,
                                                       cmMachine *machine,
                                                       const std::vector<cmStep *> &steps)
    : OutboundTransAction(MZ_CMD_MOVE_JOB, MZ_SOCKET_STREAM),
      _parms(parms),
      _job_id(job_id),
      _machine(machine),
      _steps(steps) {
    setRetryLimit(RETRY_LIMIT);
    setRouteLevels(3, 2);
    if (_machine) _machine->get_ref("MoveJobOutboundTransaction");
    for (cmStep *s : _steps) s->get_ref("MoveJobOutboundTransaction");
}

MoveJobOutboundTransaction::~MoveJobOutboundTransaction() {
    delete _parms;
    for (cmStep *s : _steps) s->rel_ref("MoveJobOutboundTransaction");
    if (_machine) _machine->rel_ref("MoveJobOutboundTransaction");
}

void MoveJobOutboundTransaction::do_command() {
    static const char *sig = "virtual void MoveJobOutboundTransaction::do_command()";
    const char *host = _machine ? _machine->name().data() : ScheddOrderRetry::peerHost(_stream);
    dprintfx(D_MUSTER, "%s: Sending MoveJob data to Schedd on %s.\n", sig, host);
    // Missing parameters are treated like a failed route: nothing more is written and _result is
    // 0.
    if (_result) _result = _parms != nullptr && _parms->route(*_stream);
    if (!_result) {
        dprintfx(D_ALWAYS, "%s: Error routing move job data to %s.\n", sig, host);
        return;
    }
    if (!(_result = _stream->endofrecord(TRUE) ? 1 : 0)) {
        dprintfx(D_ALWAYS, "%s: Failed to send endofrecord to %s.\n", sig, host);
        return;
    }
    int ack = -1;
    // Only whether an answer could be read sets _result; the value in ack is not used further.
    if (!(_result = ScheddOrderRetry::readAck(_stream, ack)))
        dprintfx(D_ALWAYS, "%s: Failed to receive acknowledgement from %s.\n", sig, host);
}

int MoveJobOutboundTransaction::reInit(int) {
    static const char *sig =
        "virtual OutboundTransAction::_reinit_rc MoveJobOutboundTransaction::reInit(int)";
    const char *host = _machine ? _machine->name().data() : "";
    _retry_count++;
    // Both conditions must hold. A schedd marked down ends the order at its first failure,
    // whatever the count; with the schedd up, the order is given up once the count passes the
    // limit.
    if (_retry_count <= _retry_limit && ScheddOrderRetry::scheddMarkedUp(_machine, sig)) {
        dprintfx(D_MUSTER,
                 "%s: Failed to send MoveJobCmd to Schedd on %s, will retry. Retry count = %d.\n",
                 sig, host, _retry_count);
        return 1;
    }
    return giveUp();
}

// Runs once the order will not be sent again, and returns 0 to say so. The requester is told
// before any lock is taken, so a slow reply does not hold up the queues.
int MoveJobOutboundTransaction::giveUp() {
    static const char *sig =
        "virtual OutboundTransAction::_reinit_rc MoveJobOutboundTransaction::reInit(int)";
    static const char *who = "MoveJobOutboundTransaction::reInit";
    const char *host = _machine ? _machine->name().data() : "";
    dprintfx(D_ALWAYS, "%s: Job %s cannot be moved, cannot connect to the schedd on %s.\n", sig,
             _job_id.data(), host);
    // A command that waits for the outcome hears it (-2).
    MzMoveJobParms *move = dynamic_cast<MzMoveJobParms *>(_parms);
    // The cast gives null when there are no parameters or they are of another kind; then there is
    // no requester to inform and only the steps are restored.
    if (move && move->has_requester)
        mz_send_cmd_return_data(
            move->requester, 2, 1, MZ_CMD_MOVE_JOB, -2,
            string::format("%s: Job %s cannot be moved, cannot connect to the schedd on %s.\n",
                           "mzmovejob", _job_id.data(), host));
    NegotiatorContext *negotiator = NegotiatorContext::the();
    if (negotiator == nullptr) return 0;
    // The Update Queues lock comes before each step's lock, as everywhere
    // in the negotiator.
    dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", who);
    // Held over the whole loop, so a thread that takes this lock finds either none or all of the
    // job's steps put back.
    PlainHold queues(negotiator->update_queues_lock, PlainHold::WRITE);
    dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", who);
    for (cmStep *s : _steps) {
        // Taken and released once per step, so no two step locks are held together here.
        const ContextHold step_lock(s, ContextHold::WRITE);
        string id = s->id();
        // Dequeued before its flags change and enqueued at the end of the loop body, so the step
        // is filed anew under its final flags and not left where the old ones had put it.
        negotiator->dequeue_step(s);
        s->flags &= ~FLAG_BEING_MOVED;
        // One of the three hold bits is enough. A held step, or one that is not Idle, skips the
        // class queues and the admission below but is still enqueued again.
        bool held = (s->flags & (Step::FLAG_USER_HOLD | Step::FLAG_SYSTEM_HOLD |
                                 FLAG_SECOND_SYSTEM_HOLD)) != 0;
        if (!held && s->state_code == Step::IDLE) {
            // Out of the class-user queues it is in before it is admitted
            // again; a step that is in neither is logged.
            bool in_user = s->_user_class_rec && (s->_user_class_rec->queued_queue.dequeue(s) ||
                                                  s->_user_class_rec->not_queued_queue.dequeue(s));
            if (!in_user)
                dprintfx(D_ALWAYS, "Step %s not in user class not queued queue.\n", id.data());
            // As for the user class above, the second queue is tried only when the first did not
            // contain the step; being found in either one is enough. A null class record counts as
            // not found.
            bool in_group =
                s->_group_class_rec && (s->_group_class_rec->queued_queue.dequeue(s) ||
                                        s->_group_class_rec->not_queued_queue.dequeue(s));
            if (!in_group)
                dprintfx(D_ALWAYS, "Step %s not in group class not queued queue.\n", id.data());
            // Cleared before add_to_user, so that the step is admitted without the old mark.
            s->flags &= ~cmStep::HELD_BACK;
            // Admission needs the user, the group and both class records. A step that lacks one of
            // them is not admitted here, yet it still goes back to the negotiator's queue.
            if (s->_user_rec && s->_group_rec && s->_user_class_rec && s->_group_class_rec)
                negotiator->add_to_user(s);
        }
        negotiator->enqueue_step(s);
    }
    queues.release();
    dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", who);
    return 0;
}

JobBindOutboundTransaction::JobBindOutboundTransaction(const string &step_id,
                                                       const string &reservation_id, int method)
    : OutboundTransAction(MZ_CMD_JOB_BIND, MZ_SOCKET_STREAM),
      _step_id(step_id),
      _reservation_id(reservation_id),
      _method(method) {
    setRouteLevels(3, 2);
}

void JobBindOutboundTransaction::do_command() {
    dprintfx(D_RESERVATION,
             "RES: JobBindOutboundTransaction::do_command: step %s: Update Schedd with "
             "reservation_id=%s.\n",
             _step_id.data(), _reservation_id.data());
    // Copies are routed because route takes a reference it may write to; the members must survive
    // unchanged for a resend.
    string id = _step_id;
    string res = _reservation_id;
    int method = _method;
    // Reset on each attempt, so that reInit does not pass on an answer from an earlier one.
    _ack = -1;
    // The chain stops at the first item that fails and logs that one alone. The order of the tests
    // is the order on the wire: step id, reservation id, method, end of record, then the answer.
    if (!(_result = _result && _stream->route(id))) {
        dprintfx(D_ALWAYS, "RES: JobBindOutboundTransaction::do_command: Error routing stepid.\n");
    } else if (!(_result = _stream->route(res))) {
        dprintfx(D_ALWAYS,
                 "RES: JobBindOutboundTransaction::do_command: Error routing reservation_id.\n");
    } else if (!(_result = _stream->route(method))) {
        dprintfx(D_ALWAYS,
                 "RES: JobBindOutboundTransaction::do_command: Error routing step "
                 "reservation_binding_method.\n");
    } else if (!(_result = _stream->endofrecord(TRUE) ? 1 : 0)) {
        dprintfx(D_ALWAYS,
                 "RES: JobBindOutboundTransaction::do_command: Error routing endofrecord.\n");
    } else if (!(_result = ScheddOrderRetry::readAck(_stream, _ack))) {
        dprintfx(D_ALWAYS,
                 "RES: JobBindOutboundTransaction::do_command: Error receiving ack from Schedd. "
                 "ack=%d.\n",
                 _ack);
    }
}

int JobBindOutboundTransaction::reInit(int retryCount) {
    _retry_count = retryCount;
    // Refused is passed as false in all cases: _result depends on whether an answer was read and
    // not on its value, so a failure that arrives here is one of sending or receiving.
    return ScheddOrderRetry::decide(this, ScheddOrderRetry::destination(this), false, _ack,
                                    "JobBind", _step_id);
}
