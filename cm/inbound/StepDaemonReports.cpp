/*
 * Handles three reports that daemons send the negotiator about steps and jobs already held. Each
 * do_command decodes its fields in wire order, looks its subject up by id or host name, and checks
 * that the sending peer is the machine concerned before it changes anything. A bad sender goes
 * through refuse(), which logs and clears the result flag, so no answer is encoded. Where several
 * locks are needed the order is update_queues_lock, then the job's lock, then the step's context,
 * and the handlers that answer do so with these locks released.
 */
#include "cm/inbound/StepDaemonReports.h"

#include <cerrno>
#include <cstring>

#include "cm/state/AuxClassRec.h"
#include "cm/inbound/CmCkptUpdateData.h"
#include "cm/outbound/StepLimitOutboundTransaction.h"
#include "cm/reservations/ReservationContext.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmQueueSupport.h"
#include "cm/state/cmStep.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/ContextHold.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"

namespace {

const char *peer_name(Machine *m) { return m ? m->name().data() : "an unknown machine"; }

// Logs a refusal of a report about a step and ends the connection.
void refuse(TransAction &tx, const char *report, const string &id, const char *why) {
    // A transaction may have no stream; the user is then logged as empty text.
    MzStream *s = tx.stream();
    dprintfx(D_ALWAYS | D_SECURITY, "%s: %s (%d) for %s from %s (user %s) refused: %s.\n",
             dprintf_command(), report, tx.command(), id.data(), peer_name(tx.peerMachine()),
             s ? s->userName().data() : "", why);
    tx.setResultFlag(0);
}

// Returns null both when there is no negotiator and when the id is not held. The traces stand
// around the call because find_r takes and drops the tree's lock itself. Callers adopt the result
// into a RefHolder, which gives the reference back at the end of its scope.
cmStep *find_step(ReservationContext *negotiator, const string &id, const char *sig) {
    if (negotiator == nullptr) return nullptr;
    dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", sig);
    string key = id;
    cmStep *step = negotiator->global_steppath.find_r(&key);
    dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", sig);
    return step;
}

}  // namespace

// Reads the step's machine fields without locking, so the caller holds the step's context, as the
// StepLimit handler does. A null step or machine never matches.
bool step_runs_on(const cmStep *step, const Machine *m) {
    if (step == nullptr || m == nullptr) return false;
    if (static_cast<const Machine *>(step->_first_machine) == m) return true;
    // The index stays below both the count in use and the array's size: with a count of 4 and a
    // size of 2, only entries 0 and 1 are read. The array itself may be null.
    for (int i = 0; step->_run_mach && i < step->_run_mach_count && i < step->_run_mach_size; i++)
        if (static_cast<const Machine *>(step->_run_mach[i]) == m) return true;
    return false;
}

// ------------------------------------------------------------ StepLimit (90)

void StepLimitInboundTransaction::do_command() {
    static const char *sig = "virtual void StepLimitInboundTransaction::do_command()";
    ReservationContext *negotiator = ReservationContext::the();
    _stream->decode();
    string id;
    if (!_stream->route(id)) {
        dprintfx(D_ALWAYS, "StepLimit: Cannot read Step id. errno = %d\n", errno);
        _result = 0;
        return;
    }
    dprintfx(D_PERF, "@@@ StepLimit stepid %s machine %s\n", id.data(), peer_name(_peer));
    int type = 0;
    if (!_stream->route(type)) {
        dprintfx(D_ALWAYS, "StepLimit: Cannot read limit_type. errno = %d\n", errno);
        _result = 0;
        return;
    }
    // Any value other than the hard code is handled as the soft limit, here and when the report is
    // passed on.
    bool hard = type == MZ_LIMIT_WALL_CLOCK_HARD;
    const char *limit = hard ? "Hard Wall Clock" : "Soft Wall Clock";
    dprintfx(D_FULLDEBUG,
             "StepLimit: received StepLimit transaction of type \"%s\" from startd for step %s.\n",
             limit, id.data());
    RefHolder<cmStep> step = RefHolder<cmStep>::adopt(find_step(negotiator, id, sig), sig);
    if (!step) {
        dprintfx(D_ALWAYS, "Step %s not found by StepLimit command.\n", id.data());
    } else {
        // A read hold is enough to compare machines; it ends with this block, before the ack is
        // sent and before the write hold further down is taken.
        ContextHold hold(step.get(), ContextHold::READ);
        if (!step_runs_on(step.get(), _peer)) {
            hold.release();
            refuse(*this, "StepLimit", id, "the step does not run on that machine");
            return;
        }
    }
    _stream->encode();
    // An unknown step is answered with 0 and nothing more happens. For a known one the ack goes
    // out first, and a failure to send it only clears _result: the limit is still recorded and
    // passed on.
    int ack = step ? 1 : 0;
    _result = _stream->route(ack) && _stream->endofrecord(TRUE);
    if (!_result) dprintfx(D_ALWAYS, "StepLimit: Can't send ack. errno = %d\n", errno);
    if (!step) return;

    dprintfx(D_ALWAYS, "Step %s exceeded the %s limit\n", id.data(), limit);
    int kind = hard ? MZ_LIMIT_WALL_CLOCK_HARD : MZ_LIMIT_WALL_CLOCK_SOFT;
    cmMachine *m = nullptr;
    {
        // The write hold covers setting the soft-limit mark and choosing the target machine;
        // queueing to the startd waits until it has ended. When first_run_machine gives none,
        // _first_machine is used, and if that is null too nothing is sent.
        ContextHold hold(step.get(), ContextHold::WRITE);
        if (!hard) step->_soft_limit_passed = 1;
        m = first_run_machine(step.get());
        if (m == nullptr) m = step->_first_machine;
    }
    if (m != nullptr) {
        m->queueStartd(new StepLimitOutboundTransaction(kind, id));
        dprintfx(D_FULLDEBUG,
                 "WallClockHardQueue::process: Sent StepLimitOutboundTransaction for step %s to "
                 "Startd on machine %s\n",
                 id.data(), m->name().data());
    }
}

// ------------------------------------------------------------ CkptUpdate (93)

void CmCkptUpdateInboundTransaction::log_trans_start() {
    InboundTransAction::log_trans_start();
    if (_peer == nullptr)
        mzexcept("CmCkptUpdateInboundTransaction created with mzmachine NULL.", "CkptUpdate", 1);
    cmMachine *m = dynamic_cast<cmMachine *>(_peer);
    // A peer that is not a cmMachine, or is fenced, is not marked up, but its report still goes on
    // to do_command.
    if (m == nullptr || m->fenced) return;
    m->schedd_up();
}

void CmCkptUpdateInboundTransaction::do_command() {
    static const char *sig = "virtual void CmCkptUpdateInboundTransaction::do_command()";
    ReservationContext *negotiator = ReservationContext::the();
    RefHolder<CmCkptUpdateData> data(new CmCkptUpdateData, sig);
    _stream->decode();
    // route_decode takes the pointer by reference and could leave it at another object, so the
    // record counts only if it was read into the one made here and its content verifies.
    Element *target = data.get();
    if (!Element::route_decode(*_stream, target) || target != data.get() ||
        !data->verify_content()) {
        // Dropped: the sender gets no answer in any case.
        _result = 0;
        return;
    }
    _result = 1;
    RefHolder<cmStep> step =
        RefHolder<cmStep>::adopt(find_step(negotiator, data->step_id, sig), sig);
    dprintfx(D_PERF, "@@@ CkptUpdate stepid %s event %s\n", data->step_id.data(),
             data->eventName());
    if (step && static_cast<Machine *>(step->_schedd_machine) != _peer) {
        refuse(*this, "CkptUpdate", data->step_id, "the step belongs to another schedd");
        // Emptying the holder is what makes the block below skip a refused step; an id that was
        // not found skips it in the same way.
        step.release();
    }
    if (step) {
        {
            MZ_WRITE_HOLD(queues, negotiator->update_queues_lock, "Update Queues");
            ContextHold hold(step.get(), ContextHold::WRITE);
            data->processData(step.get());
        }
        step.release();
    }
}

// ------------------------------------------------------------ MoveSpoolJobs (156)

namespace {

// Takes the step out of every tree and queue that files it, changes its schedd, then files it
// again. The caller holds the update-queues lock and the step's write context, so nobody using
// those locks sees it half moved.
void move_step(ReservationContext *negotiator, cmStep *step, cmMachine *to) {
    negotiator->dequeue_step(step);
    // Must come before _schedd_machine changes, since the step is filed under the old machine.
    if (step->_schedd_machine) step->_schedd_machine->schedd_steppath.dequeue(step);
    // step_queued decides which set of queues the step leaves, so it is asked before CM_QUEUED is
    // cleared.
    if (step_queued(step)) {
        remove_from_queued_queues(step);
        step->_cm_flags &= ~cmStep::CM_QUEUED;
    } else {
        remove_from_not_queued_queues(step);
        step->flags &= ~cmStep::HELD_BACK;
    }
    step->flags &= ~Step::FLAG_SCHEDD_DOWN;
    step->_schedd_marks &= static_cast<unsigned char>(~cmStep::SCHEDD_UNAVAILABLE);
    // The new reference is taken before the old one is dropped, so a move to the same machine
    // cannot let its count reach zero in between.
    to->get_ref("cmStep schedd machine");
    if (step->_schedd_machine) step->_schedd_machine->rel_ref("cmStep schedd machine");
    step->_schedd_machine = to;
    to->schedd_steppath.enqueue(step, nullptr);
    negotiator->add_to_user(step);
    negotiator->enqueue_step(step);
}

}  // namespace

void MoveSpoolJobsInboundTransaction::do_command() {
    static const char *sig = "MoveSpoolJobsInboundTransaction::do_command";
    ReservationContext *negotiator = ReservationContext::the();
    dprintfx(D_JOB, "MOVE_SPOOL: Receiving movespool from schedd on %s.\n", peer_name(_peer));
    dprintfx(D_PERF, "@@@ MoveSpoolJobsCmd machine %s\n", peer_name(_peer));
    _stream->decode();
    string job_id, old_host, new_host;
    if (!_stream->route(job_id)) {
        dprintfx(D_ALWAYS, "%s: Error receiving job_id. \n", sig);
        _result = 0;
        return;
    }
    if (!_stream->route(old_host)) {
        dprintfx(D_ALWAYS, "%s: Error receiving orig_schedd_host. \n", sig);
        _result = 0;
        return;
    }
    if (!_stream->route(new_host)) {
        dprintfx(D_ALWAYS, "%s: Error receiving schedd_host. \n", sig);
        _result = 0;
        return;
    }
    auto reply = [&](int v) {
        _stream->encode();
        _result = _stream->route(v) && _stream->endofrecord(TRUE);
    };
    {
        // An old schedd that is no longer known does not stop the move. One that is found must be
        // a fenced cmMachine, otherwise the answer is 4.
        RefHolder<Machine> old_found =
            RefHolder<Machine>::adopt(Machine::find_machine(old_host.data()), sig);
        if (old_found) {
            cmMachine *old_m = dynamic_cast<cmMachine *>(old_found.get());
            bool fenced = old_m != nullptr && old_m->fenced;
            old_found.release();
            if (!fenced) {
                dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Schedd %s is not currently fenced.\n",
                         sig, old_host.data());
                dprintfx(D_JOB, "(MOVE_SPOOL_JOBS) %s: Sending ack %d.\n", sig, 4);
                reply(4);
                return;
            }
        }
    }
    RefHolder<Machine> new_found =
        RefHolder<Machine>::adopt(Machine::find_machine(new_host.data()), sig);
    // Borrowed from new_found, which therefore stays held until the last step has been moved; each
    // moved step takes its own reference.
    cmMachine *to = dynamic_cast<cmMachine *>(new_found.get());
    if (to == nullptr) {
        new_found.release();
        dprintfx(D_JOB,
                 "(MOVE_SPOOL_JOBS): Couldn't find machine object for %s, sending ack = 3.\n",
                 new_host.data());
        reply(3);
        return;
    }
    // Only the new schedd itself tells that it holds the job now.
    if (static_cast<Machine *>(to) != _peer) {
        refuse(*this, "MoveSpoolJobs", job_id, "the sender is not the job's new schedd");
        return;
    }
    if (to->fenced) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Schedd %s is currently fenced.\n", sig,
                 new_host.data());
        dprintfx(D_JOB, "(MOVE_SPOOL_JOBS) %s: Sending ack %d.\n", sig, 5);
        new_found.release();
        reply(5);
        return;
    }
    {
        MZ_WRITE_HOLD(queues, negotiator->update_queues_lock, "Update Queues");
        string key = job_id;
        RefHolder<cmJob> job = RefHolder<cmJob>::adopt(negotiator->jobpath.find(&key), sig);
        if (!job) {
            new_found.release();
            // Released before answering, so the queues are not locked while the stream is written.
            queues.release();
            dprintfx(D_JOB, "(MOVE_SPOOL_JOBS): Couldn't find job %s. Sending ack = 2.\n",
                     job_id.data());
            reply(2);
            return;
        }
        {
            MZ_WRITE_HOLD(job_hold, job->job_lock, "cmJob job_lock");
            // The job keeps its id (and its steps theirs) under its new schedd.
            if (job->id_host.empty()) job->id_host = job->schedd_host;
            // The line above fills id_host only while it is empty, so it keeps the first host.
            // Moving a job from A to B and then to C leaves id_host at A and schedd_host at C.
            job->schedd_host = new_host;
            UiLink<Step> *cur = nullptr;
            for (Step *s = job->getFirstStep(cur); s != nullptr; s = job->getNextStep(cur)) {
                // The step is looked up again by id because the job can list steps the global tree
                // does not hold, such as those refused at intake; they are skipped.
                RefHolder<cmStep> step =
                    RefHolder<cmStep>::adopt(find_step(negotiator, s->id(), sig), sig);
                if (!step) continue;
                ContextHold hold(step.get(), ContextHold::WRITE);
                move_step(negotiator, step.get(), to);
            }
        }
        job.release();
        new_found.release();
    }
    reply(1);
}
