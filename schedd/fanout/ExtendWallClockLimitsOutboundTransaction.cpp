/*
 * Sends one step's wall-clock extension to a startd and reads back a one-integer answer.
 * do_command runs the exchange in a fixed order, and a failure at one stage leaves _result false
 * and ends the attempt with a log line. reInit then decides, by the count kept in the base class,
 * whether the order gets another attempt or is dropped.
 */
#include "schedd/fanout/ExtendWallClockLimitsOutboundTransaction.h"

#include <cerrno>

#include "coremz/net/AllCommands.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddStep.h"

namespace {
// As the other direct orders whose answer changes nothing.
const int RETRIES = 5;
}  // namespace

ExtendWallClockLimitsOutboundTransaction::ExtendWallClockLimitsOutboundTransaction(
    ScheddStep *record, int64_t hardSeconds, int64_t softSeconds, const string &machine)
    : OutboundStepTransAction(MZ_CMD_MODIFY_JOB, MZ_SOCKET_STREAM, record, BOUNDED_REQUEUE),
      _hard(hardSeconds),
      _soft(softSeconds),
      _machine(machine) {
    setRouteLevels(2, 4);
    setStepRetryLimit(RETRIES);
}

ExtendWallClockLimitsOutboundTransaction::~ExtendWallClockLimitsOutboundTransaction() {}

void ExtendWallClockLimitsOutboundTransaction::do_command() {
    MzStream &s = *_stream;
    string id = _step ? _step->stepId() : string();
    QdStep *st = _step ? _step->step() : nullptr;
    int64_t dispatched = st ? st->dispatch_time : 0;
    const char *m = _machine.data();
    // Reset on every attempt, so that a failed retry does not show an earlier attempt's answer.
    _answer = -2;
    dprintfx(D_SCHEDD, "EXTEND_WALLCLOCK_LIMIT: Step %s enqueued to Startd on %s.\n", id.data(), m);
    _result = s.route(id) && s.route(dispatched);
    if (!_result) {
        dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Step %s cannot send id to %s.  errno = %d.\n",
                 id.data(), m, errno);
        return;
    }
    dprintfx(D_SCHEDD, "EXTEND_WALLCLOCK_LIMIT: hard limit +%lld enqueued to Startd on %s.\n",
             (long long)_hard, m);
    // route reads into its argument when the stream decodes, so it is given copies rather than the
    // members.
    int64_t hard = _hard, soft = _soft;
    _result = s.route(hard);
    if (!_result) {
        dprintfx(D_ALWAYS,
                 "EXTEND_WALLCLOCK_LIMIT: Step %s cannot send inc_hard to %s.  errno = %d.\n",
                 id.data(), m, errno);
        return;
    }
    dprintfx(D_SCHEDD, "EXTEND_WALLCLOCK_LIMIT: soft limit +%lld enqueued to Startd on %s.\n",
             (long long)_soft, m);
    _result = s.route(soft);
    if (!_result) {
        dprintfx(D_ALWAYS,
                 "EXTEND_WALLCLOCK_LIMIT: Step %s cannot send inc_soft to %s.  errno = %d.\n",
                 id.data(), m, errno);
        return;
    }
    _result = s.endofrecord(1);
    if (!_result) {
        dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Cannot send endofrecord to %s. errno = %d.\n",
                 m, errno);
        return;
    }
    s.decode();
    // Starting at -2 makes a reply of -2 count as no answer. The stream goes back to encoding
    // before the result is checked, so a failed read leaves it in that direction too.
    int v = -2;
    _result = s.skiprecord() && s.route(v) && v != -2;
    s.encode();
    if (!_result) {
        dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Step %s cannot receive ack from %s.\n",
                 id.data(), m);
        return;
    }
    _answer = v;
    // An answer of 0 or -1 is logged but leaves _result true: the exchange itself succeeded.
    if (v != 1)
        dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Startd on %s answered %d for step %s.\n", m, v,
                 id.data());
}

int ExtendWallClockLimitsOutboundTransaction::reInit(int retryCount) {
    _retry_count = retryCount;
    // The base counts the calls itself: with a limit of 5 the first five return 1, and the sixth
    // returns 0 and logs a count of 6.
    if (OutboundStepTransAction::reInit(retryCount)) return 1;
    dprintfx(D_ALWAYS,
             "EXTEND_WALLCLOCK_LIMIT: Step %s tried to send to Startd on %s %d times. Dropping "
             "the order.\n",
             _step ? _step->stepId().data() : "", _machine.data(), _step_retry_count);
    return 0;
}
