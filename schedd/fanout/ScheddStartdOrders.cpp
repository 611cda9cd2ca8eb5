/*
 * Sends a step's orders to the startd of one of its machines, reads back a one-integer answer and
 * turns refusals or lost contact into changes of the step. A transaction holds the step record and
 * an index into the step's machine list, and the command code selects its retry limit, log prefix
 * and fallback. do_command handles an answer that arrived, reInit decides after a failed try
 * whether to go on, and cancel_requeue covers a vacate that is called off. The checkpoint abort
 * order is simpler: it keeps the answer and changes nothing on the step.
 */
#include "schedd/fanout/ScheddStartdOrders.h"

#include <cerrno>

#include "coremz/model/CkptParms.h"
#include "coremz/model/MzMachine.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"
#include "schedd/context/ScheddStepOrders.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddStep.h"

StartdStepOrderOutboundTransaction::StartdStepOrderOutboundTransaction(int code, ScheddStep *record,
                                                                       int machineIndex)
    : OutboundStepTransAction(code, MZ_SOCKET_STREAM, record, BOUNDED_REQUEUE),
      _index(machineIndex) {
    setRouteLevels(2, 4);
    // The limit depends on the command, because giving up has different consequences for each;
    // reInit compares its own count with it.
    setStepRetryLimit(retriesOf(code));
}

StartdStepOrderOutboundTransaction::~StartdStepOrderOutboundTransaction() {}

int StartdStepOrderOutboundTransaction::retriesOf(int code) {
    switch (code) {
        case 56:
            return 3;
        case 89:
            return 5;
        default:
            return DEFAULT_RETRY_LIMIT;
    }
}

const char *StartdStepOrderOutboundTransaction::prefix() const {
    switch (command()) {
        case 56:
            return "VACATE_FRGN_JOB";
        case 89:
            return "COMPLETE_JOB";
        case 95:
            return "PREEMPT_JOB";
        case 96:
            return "RESUME_JOB";
        default:
            return "STARTD_ORDER";
    }
}

string StartdStepOrderOutboundTransaction::machineName() const {
    // The machine list does not change while an order is queued: a step
    // leaves its machines only once its orders are purged.
    QdStep *st = _step ? _step->step() : nullptr;
    // An index past the end of the list, or a record without a step, gives a placeholder name, so
    // the log lines can be written in either case.
    MzMachine *m = st ? st->machineAt(_index) : nullptr;
    return m ? m->name() : string("(none)");
}

void StartdStepOrderOutboundTransaction::do_command() {
    MzStream &s = *_stream;
    string id = _step ? _step->stepId() : string();
    QdStep *st = _step ? _step->step() : nullptr;
    // Sent along with the id, so the order names one particular dispatch of the step; 0 stands in
    // when there is no step.
    int64_t dispatched = st ? st->dispatch_time : 0;
    string machine = machineName();
    dprintfx(D_SCHEDD, "%s: Step %s enqueued to Startd on %s.\n", prefix(), id.data(),
             machine.data());
    // -2 means that no answer has been received. It is set again on each try, so an answer from an
    // earlier try cannot linger.
    _answer = -2;
    _result = s.route(id) && s.route(dispatched);
    if (!_result) {
        dprintfx(D_ALWAYS, "%s: Step %s cannot send id to %s.  errno = %d.\n", prefix(), id.data(),
                 machine.data(), errno);
        return;
    }
    _result = s.endofrecord(1);
    if (!_result) {
        dprintfx(D_ALWAYS, "%s: Cannot send endofrecord to %s. errno = %d.\n", prefix(),
                 machine.data(), errno);
        return;
    }
    s.decode();
    int v = -2;
    // v starts at -2 and a received -2 is refused as well, so success here means that a real
    // answer was read.
    _result = s.skiprecord() && s.route(v) && v != -2;
    // Switched back before the result is tested, so a failed read also leaves the stream ready for
    // sending. This method starts writing without calling encode itself.
    s.encode();
    if (!_result) {
        dprintfx(D_ALWAYS, "%s: Step %s cannot receive ack from machine %s. Will requeue.\n",
                 prefix(), id.data(), machine.data());
        return;
    }
    _answer = v;
    ScheddStepOrders *d = ScheddStepOrders::current();
    if (!d || !_step) return;
    // A refused vacate was still delivered, so _result stays set and the order is not retried; the
    // step is rejected on that machine instead.
    if (command() == MZ_CMD_STARTD_VACATE && v == -1) {
        dprintfx(D_ALWAYS, "%s: Startd on %s refused the vacate of step %s.\n", prefix(),
                 machine.data(), id.data());
        d->forceReject(_step, _index, string("The startd refused the vacate order.\n"));
    } else if (command() == MZ_CMD_COMPLETE_JOB && v == 0) {
        dprintfx(D_ALWAYS,
                 "COMPLETE_JOB: Startd cannot find step %s on %s. Calling forceRemoveByMachine.\n",
                 id.data(), machine.data());
        d->forceRemove(_step, _index);
    }
}

int StartdStepOrderOutboundTransaction::reInit(int retryCount) {
    _retry_count = retryCount;
    _step_retry_count++;
    string id = _step ? _step->stepId() : string();
    string machine = machineName();
    // The limit counts retries, not tries. With a limit of 3 and a count starting at 0, the first
    // three failures return 1 and the fourth gives up, so the order is tried four times in all.
    if (_step_retry_count <= _step_retry_limit) {
        if (command() == MZ_CMD_STARTD_VACATE)
            dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s retrying vacate request to %s.\n",
                     id.data(), machine.data());
        return 1;
    }
    ScheddStepOrders *d = ScheddStepOrders::current();
    switch (command()) {
        case 56:
            dprintfx(D_ALWAYS,
                     "VACATE_FRGN_JOB: Step %s cannot contact Startd on %s. Purging vacate "
                     "request.\n",
                     id.data(), machine.data());
            // Without contact the vacate cannot be confirmed, so the step is made idle for this
            // machine rather than left waiting for it.
            if (d && _step) d->forceIdle(_step, _index);
            break;
        case 89:
            dprintfx(D_ALWAYS,
                     "COMPLETE_JOB: Step %s tried to send to Startd on %s %d times. "
                     "Giving up.\n",
                     id.data(), machine.data(), _step_retry_count);
            dprintfx(D_ALWAYS, "COMPLETE_JOB: Removing job step.\n");
            if (d && _step) d->forceRemove(_step, _index);
            break;
        // Other orders have no fallback: the order is dropped and the step is left as it was.
        default:
            dprintfx(D_ALWAYS,
                     "%s: Step %s tried to send to Startd on %s %d times. Dropping the "
                     "order.\n",
                     prefix(), id.data(), machine.data(), _step_retry_count);
            break;
    }
    return 0;
}

// A vacate that is called off gets the same forceIdle as one that ran out of retries. Other
// commands need nothing done here.
void StartdStepOrderOutboundTransaction::cancel_requeue() {
    if (command() != MZ_CMD_STARTD_VACATE) return;
    ScheddStepOrders *d = ScheddStepOrders::current();
    dprintfx(D_SCHEDD, "VACATE_FRGN_JOB: Calling purgeIdle for step %s.\n",
             _step ? _step->stepId().data() : "");
    if (d && _step) d->forceIdle(_step, _index);
}

CkptAbortOrderOutboundTransaction::CkptAbortOrderOutboundTransaction(ScheddStep *record,
                                                                     int machineIndex)
    : OutboundStepTransAction(MZ_CMD_CKPT_ORDER, MZ_SOCKET_STREAM, record, BOUNDED_REQUEUE),
      _index(machineIndex) {
    setRouteLevels(2, 4);
    setStepRetryLimit(3);
}

void CkptAbortOrderOutboundTransaction::do_command() {
    MzStream &s = *_stream;
    CkptParms parms;
    // The order travels as a full set of checkpoint parameters, of which only the type and the
    // step id are set here.
    parms.ckpt_type = CkptParms::CKPT_ABORT;
    parms.step_id = _step ? _step->stepId() : string();
    s.encode();
    _answer = -2;
    if (!(_result = parms.route(s) && s.endofrecord(1))) {
        dprintfx(D_ALWAYS, "CKPT_ABORT: Cannot send the checkpoint abort order of step %s.\n",
                 parms.step_id.data());
        return;
    }
    s.decode();
    int v = -2;
    // Any integer that can be read is accepted as the answer, with no value singled out as in the
    // step orders above.
    _result = s.skiprecord() && s.route(v);
    s.encode();
    if (_result) _answer = v;
}

int CkptAbortOrderOutboundTransaction::reInit(int retryCount) {
    // The base class does the counting and decides; this override only adds a log line when the
    // order is given up.
    int again = OutboundStepTransAction::reInit(retryCount);
    if (!again)
        dprintfx(D_ALWAYS,
                 "CKPT_ABORT: The checkpoint abort order of step %s was dropped after %d tries.\n",
                 _step ? _step->stepId().data() : "(none)", _step_retry_count);
    return again;
}
