/*
 * Builds the order that starts a step, sends it to the step's schedd and undoes the start when the
 * order cannot be delivered. make picks the command code and collects the run clusters on the
 * negotiating thread; do_command later encodes the step under its write lock and reads the answer
 * without it. After a failed send reInit either asks for a resend by returning 1 or calls
 * abortStart, which puts a step that is still Pending back among the Idle ones. Since the step is
 * unlocked during the wait, its state is tested again under the lock before it is changed.
 */
#include "cm/outbound/JobStartCommand.h"

#include <cstring>

#include "cm/state/AuxClassRec.h"
#include "cm/state/ScaleAcrossStepData.h"
#include "cm/state/SchedulerHooks.h"
#include "cm/outbound/ScheddOrderRetry.h"
#include "cm/state/NegotiatorContext.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/ControlHold.h"
#include "coremz/runtime/Nls.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/wire/ContextHold.h"

namespace {

// This cluster's record of the configuration in force, held; empty when
// there is none.
RefHolder<MzCluster> local_cluster() {
    NegotiatorContext *negotiator = NegotiatorContext::the();
    // Without a negotiator or a configuration the holder is empty rather than an error; the
    // helpers below test it and fall back to false or an empty string.
    if (negotiator == nullptr || negotiator->cm_config == nullptr) return {};
    return RefHolder<MzCluster>::adopt(negotiator->cm_config->this_cluster(), "JobStartCommand");
}

// The name of this cluster's multicluster record; false when it has none.
bool local_mcluster_name(string &name) {
    RefHolder<MzCluster> cl = local_cluster();
    // getMCluster hands out a reference.
    RefHolder<MzMCluster> mc =
        RefHolder<MzMCluster>::adopt(cl ? cl->getMCluster() : nullptr, "JobStartCommand");
    // name is left untouched on this path. do_command relies on that: its cluster string stays
    // empty and is still routed, so the record keeps all its items.
    if (!mc) return false;
    name = mc->name();
    return true;
}

bool local_is_scale_across_main() {
    RefHolder<MzCluster> cl = local_cluster();
    return cl && cl->isScaleAcrossMain();
}

// DEFAULT_PHYSNET of this cluster.
string local_default_physnet() {
    RefHolder<MzCluster> cl = local_cluster();
    return cl ? cl->default_physnet : string();
}

}  // namespace

// The retry limit set here matters only for steps with the distributed mark; reInit does not
// consult it for the others.
JobStartCommand::JobStartCommand(int code, cmStep *step)
    : OutboundStepTransAction(code, MZ_SOCKET_STREAM, step), _name(transaction_name(code)) {
    setRetryLimit(RETRY_LIMIT);
    setRouteLevels(3, 2);
}

JobStartCommand::~JobStartCommand() { delete _run_clusters; }

JobStartCommand *JobStartCommand::make(cmStep *step) {
    int code = JOB_START;
    // A null step or an ordinary one keeps JOB_START. The cluster's role is looked up only for a
    // scale-across step.
    if (step && step->isScaleAcross())
        code = local_is_scale_across_main() ? SCALE_ACROSS_DISPATCH : LOCAL_RESOURCES;
    // A checkpointable parallel step carries its Tarn machine's adapter and
    // its physical network. Taken here, on the negotiating thread, which
    // may lock the step's machines; the order's sending thread may not.
    if (step && step->quiescorAddTarnZpxAdapterInfo(local_default_physnet()) != 0)
        dprintfx(D_ALWAYS, "%s: Cannot find the adapter information of step %s.\n",
                 "static JobStartCommand* JobStartCommand::make(cmStep*)", step->id().data());
    JobStartCommand *order = new JobStartCommand(code, step);
    if (step && step->isScaleAcross() && !step->isDistributed() &&
        step->_scale_across_step_data != nullptr) {
        // The read lock keeps the list of run clusters from changing while its names are copied
        // into the order, so sending needs no further access to the scale-across data.
        const SemaphoreHolder hold(step->scaleAcrossLock(), SemaphoreHolder::READ,
                                   "_scale_across_lock",
                                   "static JobStartCommand* JobStartCommand::make(cmStep*)");
        for (const string &n : step->getScaleAcross()._run_clusters) {
            order->addRunCluster(n);
            dprintfx(D_NEGOTIATE, "SA: start_step() add cluster %s to run clusters\n", n.data());
        }
    }
    return order;
}

void JobStartCommand::addRunCluster(const string &cluster) {
    // The vector is made on the first insert, and the destructor deletes it. do_command makes an
    // empty one itself if a scale-across dispatch has none, because that item must be on the wire.
    if (_run_clusters == nullptr) _run_clusters = new Vector<string>(0, 5);
    _run_clusters->insert(cluster);
}

void JobStartCommand::do_command() {
    static const char *sig = "virtual void JobStartCommand::do_command()";
    const char *host = ScheddOrderRetry::peerHost(_stream);
    if (_step == nullptr) {
        _result = 0;
        return;
    }
    _ack = -1;
    int code = command();
    // Held from reading the id to the end of the encoding, so that the schedd gets the step in one
    // consistent state. The id and the dispatch time are copied because both are used after the
    // release.
    ContextHold step_lock(_step, ContextHold::WRITE, _stream);
    string id = _step->id();
    int64_t dispatch_time = _step->dispatch_time;
    // Each item is routed only while _result is still set; after the first failure the rest is
    // skipped and control falls through to the error message below.
    if (_result) _result = _stream->route(id);
    if (_result && code == LOCAL_RESOURCES) {
        string cluster;
        if (!local_mcluster_name(cluster))
            dprintfx(D_ALWAYS,
                     "%s: Unable to find local cluster information to send with transaction %s "
                     "for step %s to schedd at %s.\n",
                     sig, _name.data(), id.data(), host);
        _result = _stream->route(cluster);
        if (_result) {
            int t = i64toi32(dispatch_time);
            _result = _stream->route(t);
        }
    }
    if (_result && code == SCALE_ACROSS_DISPATCH) {
        if (_run_clusters == nullptr) _run_clusters = new Vector<string>(0, 5);
        _result = _run_clusters->route(*_stream);
    }
    if (_result) {
        // The flag carries the command code in its low 24 bits: code 3 gives 0x32000003, code 110
        // gives 0x3200006e. It goes back to 0 whether or not the encoding worked, so it does not
        // reach later use of the stream.
        _stream->setRouteFlag(stepRouteFlag(code));
        _result = Element::route_encode(*_stream, _step);
        _stream->setRouteFlag(0);
    }
    // Released before the record is ended and the answer awaited; otherwise a slow schedd would
    // keep every other user of the step waiting.
    step_lock.release();

    if (_result) _result = _stream->endofrecord(TRUE) ? 1 : 0;
    if (!_result) {
        dprintfx(D_ALWAYS, "Cannot send %s command to schedd on %s for step %s.\n", _name.data(),
                 host, id.data());
        return;
    }
    char when[64] = "UNKNOWN";
    if (dispatch_time != 0) NLS_Time_r(when, static_cast<time_t>(dispatch_time));
    dprintfx(D_FULLDEBUG, "Sent %s (%d) to schedd on %s for step %s, dispatched at %s.\n",
             _name.data(), code, host, id.data(), when);
    // A refusal may carry its reason after the answer; the rest of the
    // record is skipped either way.
    _ack = -1;
    _stream->decode();
    int got = _stream->skiprecord() && _stream->route(_ack);
    string reason;
    // Failing to read a reason does not fail the order: the text is emptied, and only the answer
    // itself and the closing skiprecord decide got. The stream is set back to encode on both
    // outcomes.
    if (got && _ack != 1 && !_stream->route(reason)) reason = string();
    got = got && _stream->skiprecord();
    _stream->encode();
    if (!got) {
        dprintfx(D_ALWAYS, "Error receiving %s ack from %s\n", _name.data(), host);
        _result = 0;
        return;
    }
    // From here on _result stays set even when the answer is not 1: a refusal counts as a
    // completed exchange and not as a failed send.
    dprintfx(D_FULLDEBUG, "Received ack=%d from %s for %s\n", _ack, _name.data(), id.data());
    if (!reason.empty()) {
        // What the step's owner sees of the refusal (mzq -s, mzq -l).
        dprintfx(D_ALWAYS, "The schedd on %s refused to start step %s: %s", host, id.data(),
                 reason.data());
        // A step refused again for the same reason says it once.
        const ContextHold hold(_step, ContextHold::WRITE, _stream);
        string held;
        _step->getMessages(held);
        // The test is for a substring, so a reason is also left out when it appears inside a
        // longer message: "no space" is not added to a step that already says "no space left".
        if (strstr(held.data(), reason.data()) == nullptr) _step->messages(reason);
    }
    if (_ack == 1 && code == JOB_START) {
        const ContextHold hold(_step, ContextHold::WRITE, _stream);
        // The step was unlocked while the answer was awaited and may have moved on. Without this
        // test a late answer would set a step that has already left Pending back to Starting.
        if (_step->state_code == Step::PENDING) _step->changeState(Step::STARTING);
    }
}

// Returns 1 to have the order sent again and 0 when it is given up. The argument is ignored; the
// count is kept in _retry_count.
int JobStartCommand::reInit(int) {
    static const char *sig = "virtual OutboundTransAction::_reinit_rc JobStartCommand::reInit(int)";
    cmMachine *schedd =
        ScheddOrderRetry::destination(this, _step ? _step->_schedd_machine : nullptr);
    const char *host = schedd ? schedd->name().data() : "";
    string id = _step ? _step->id() : string();
    auto will_retry = [&] {
        dprintfx(D_MUSTER,
                 "%s: Failed to send %s transaction to Schedd on %s for step %s, will retry. "
                 "Retry count = %d.\n",
                 sig, _name.data(), host, id.data(), _retry_count);
        return 1;
    };
    if (_step && _step->isDistributed()) {
        _retry_count++;
        // With a limit of 5, counts 1 to 5 return 1; count 6 fails the test and ends in
        // abortStart. The schedd's mark is not looked at on this path.
        if (_retry_count <= _retry_limit) return will_retry();
        dprintfx(D_MUSTER,
                 "%s: Failed to send %s transaction to Schedd on %s for step %s, %d times, "
                 "Giving up.\n",
                 sig, _name.data(), host, id.data(), _retry_count);
        return abortStart();
    }
    // For other steps the schedd's mark alone decides, with no limit on the number of resends.
    // This path does not raise _retry_count, which will_retry prints.
    if (ScheddOrderRetry::scheddMarkedUp(schedd, sig)) return will_retry();
    dprintfx(D_ALWAYS,
             "%s: Job %s Cannot contact schedd on %s because schedd is down.  Job Start will not "
             "be retried.\n",
             _name.data(), id.data(), host);
    return abortStart();
}

// Undoes the start in a fixed order of locks: process-wide control, Update Queues, then the step.
// Taking them in another order could deadlock with a thread that follows this one. The result is 0
// on each path, so the order is not sent again.
int JobStartCommand::abortStart() {
    static const char *who = "JobStartCommand::reInit";
    NegotiatorContext *negotiator = NegotiatorContext::the();
    if (_step == nullptr) return 0;
    if (negotiator == nullptr) {
        dprintfx(D_ALWAYS, "Step %s: %s given up without a negotiator.\n", _step->id().data(),
                 _name.data());
        return 0;
    }
    // The step leaves its machines' queues under its lock (several records
    // at once): with the process-wide control, taken before the queues.
    ControlHold control;
    dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", who);
    PlainHold queues(negotiator->update_queues_lock, PlainHold::WRITE);
    dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", who);
    ContextHold step_lock(_step, ContextHold::WRITE);
    string id = _step->id();
    // Only a Pending step is rolled back. One that changed state before the locks were obtained
    // keeps its state and its queues, and the event is logged.
    if (_step->state_code == Step::PENDING) {
        // The step leaves the negotiator's queue and both class queues before its state changes,
        // and is enqueued again only after add_to_user has admitted it. Enqueuing it earlier would
        // put it in a queue it had not yet left.
        negotiator->dequeue_step(_step);
        // A Pending step is in its user's and its group's class queue. One
        // that is missing there is logged; the step still goes back to Idle.
        if (!_step->_user_class_rec || !_step->_user_class_rec->queued_queue.dequeue(_step))
            dprintfx(D_ALWAYS, "Step %s not in user class queue.\n", id.data());
        if (!_step->_group_class_rec || !_step->_group_class_rec->queued_queue.dequeue(_step))
            dprintfx(D_ALWAYS, "Step %s not in group class queue.\n", id.data());
        if (_step->state_code != Step::IDLE) _step->changeState(Step::IDLE);
        negotiator->add_to_user(_step);
        if (SchedulerHooks *s = negotiator->runningScheduler()) s->manage_wallclockqueue(_step);
        negotiator->enqueue_step(_step);
        _step->dispatched(0);
        // A cycle is requested only for a positive delay setting; at 0 the step just waits in the
        // queue, with no request made here.
        if (negotiator->Max_CM_cycle_delay > 0) {
            dprintfx(D_NEGOTIATE, "%s: requests NEGOTIATOR CYCLE\n", who);
            negotiator->requestCycle();
        }
    } else {
        dprintfx(D_ALWAYS, "Step %s is not pending when %s command aborted.\n", id.data(),
                 _name.data());
    }
    step_lock.release();
    queues.release();
    dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", who);
    return 0;
}
