// The schedd's report that a step preempted by suspension is suspended on
// its machines (98): read and answered on the listener thread, applied on
// the negotiate thread with the other pending status updates.
//
// Wire form, schedd to negotiator, after the command code: the step id
// (string), end of record; the answer is one XDR int, 1, and the end of
// the record.
#include <cctype>
#include <climits>
#include <ctime>

#include "cm/state/cmJob.h"
#include "cm/state/cmStep.h"
#include "cm/state/cmMachine.h"
#include "cm/inbound/InboundScheddTransAction.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/scheduler/Scheduler.h"
#include "cm/state/TimedQueues.h"
#include "cm/state/NegotiatorContext.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"

namespace {

// A decimal number that fits an int, nothing else.
bool is_number(const char *from, const char *to) {
    if (from == to) return false;
    for (const char *p = from; p < to; p++)
        if (!isdigit(static_cast<unsigned char>(*p))) return false;
    // Ten digits are as many as INT_MAX (2147483647) has, and the cap keeps v far inside a long
    // long while it is summed. 3000000000 passes this length test but fails the final comparison;
    // 00000000001 is refused here, since leading zeros count as digits.
    if (to - from > 10) return false;
    long long v = 0;
    for (const char *p = from; p < to; p++) v = v * 10 + (*p - '0');
    return v <= INT_MAX;
}

// Either of the two bits in 0x1800 (0x1000 or 0x800) is enough.
bool data_staging(cmStep *step) { return (step->stepVars().flags & 0x1800) != 0; }

}  // namespace

// Splits the id at its last two dots, so the host part may hold dots itself:
// node1.example.com.12.0 gives host node1.example.com, job 12 and step 0. Both numbers must fit an
// int, and the host must be printable characters without white space.
bool JobPreemptedInboundTransaction::wellFormedStepId(const string &id) {
    const char *s = id.data();
    const char *end = s + id.length();
    const char *last = nullptr, *second = nullptr;
    for (const char *p = end; p > s; p--) {
        if (p[-1] != '.') continue;
        if (last == nullptr) {
            last = p - 1;
        } else {
            second = p - 1;
            break;
        }
    }
    // Fewer than two dots leaves a pointer null; second == s is an id such as .12.0, whose host
    // part is empty.
    if (last == nullptr || second == nullptr || second == s) return false;
    for (const char *p = s; p < second; p++)
        if (isspace(static_cast<unsigned char>(*p)) || !isprint(static_cast<unsigned char>(*p)))
            return false;
    return is_number(second + 1, last) && is_number(last + 1, end);
}

// The checks that refuse a report all come before the answer, so a refused sender gets none and
// the result flag is 0. A report that passes is acknowledged first and then queued for do_work.
void JobPreemptedInboundTransaction::do_command() {
    static const char *sig = "virtual void JobPreemptedInboundTransaction::do_command()";
    NegotiatorContext *negotiator = NegotiatorContext::the();
    MzStream *s = stream();
    dprintfx(D_XDR, "Got JobPreempted command\n");
    if (s == nullptr) {
        setResultFlag(0);
        return;
    }
    s->decode();
    string id;
    if (!s->route(id)) {
        dprintfx(D_ALWAYS, "Got JobPreempted command for %s\n", id.data());
        dprintfx(D_ALWAYS, "Cannot receive stepid for JobPreempted command\n");
        setResultFlag(0);
        return;
    }
    Machine *peer = peerMachine();
    const char *peer_name = peer != nullptr ? peer->name().data() : "an unknown machine";
    if (!wellFormedStepId(id)) {
        dprintfx(D_ALWAYS | D_SECURITY,
                 "%s: JobPreempted (98) from %s (user %s) refused: \"%s\" is not a step id.\n",
                 dprintf_command(), peer_name, s->userName().data(), id.data());
        setResultFlag(0);
        return;
    }
    dprintfx(D_PERF, "@@@ PreemptedJob stepid %s\n", id.data());

    // The step is found before the answer: a report about another schedd's
    // step is refused without one.
    RefHolder<cmStep> step;
    if (negotiator != nullptr) {
        dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", sig);
        step = RefHolder<cmStep>::adopt(negotiator->global_steppath.find_r(&id), sig);
        dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", sig);
    }
    // A step that was not found skips this test, having no schedd to compare with.
    if (step && !fromStepSchedd(step.get())) {
        dprintfx(D_ALWAYS | D_SECURITY,
                 "%s: JobPreempted (98) for step %s from %s (user %s) refused: the step belongs "
                 "to the schedd on %s.\n",
                 dprintf_command(), id.data(), peer_name, s->userName().data(),
                 step->_schedd_machine ? step->_schedd_machine->name().data() : "no machine");
        step.release();
        setResultFlag(0);
        return;
    }

    s->encode();
    int ack = 1;
    // The result flag tells whether the answer went out; it does not decide whether the report is
    // applied, so after a failed send the step is still queued below.
    if (s->route(ack)) {
        dprintfx(D_STREAM, "%s, fd = %d.\n", "MzStream::endofrecord", s->get_fd());
        setResultFlag(s->endofrecord(TRUE) ? 1 : 0);
    } else {
        setResultFlag(0);
    }
    dprintfx(D_FULLDEBUG, "Got JobPreempted command for %s errorCode %d \n", id.data(), 1);
    // Tested only after the answer: the schedd gets 1 for an unknown step as well.
    if (!step) {
        dprintfx(D_ALWAYS, "Step %s not found by JobPreempted command.\n", id.data());
        return;
    }
    // The look-up's reference goes with the pending status update.
    step->recorded_state = Step::PREEMPTED;
    dprintfx(D_ALWAYS, "MZ: Step %s: %s from Schedd\n", id.data(),
             Step::stateName(Step::PREEMPTED));
    if (negotiator != nullptr) negotiator->pendingStatusUpdate(step.detach(), MZ_CMD_PREEMPTED_JOB);
}

// step must not be null, and the caller's reference is left alone: the ones dropped here belong to
// the wall-clock queues. The step lock is held from the state check to the return, so the state
// cannot change between the check and the updates that rest on it.
void JobPreemptedInboundTransaction::do_work(cmStep *step) {
    static const char *sig = "static void JobPreemptedInboundTransaction::do_work(cmStep*)";
    NegotiatorContext *negotiator = NegotiatorContext::the();
    const string id = step->id();
    SemaphoreHolder hold(step->stepLock(), SemaphoreHolder::WRITE, "Step", sig);
    // A repeated report ends here: the first one left the step in PREEMPTED, so its counts are not
    // given back twice.
    if (step->state_code != Step::PREEMPT_PENDING) {
        dprintfx(D_ALWAYS, "Step %s not found in preempt pending state by JobPreempted command.\n",
                 id.data());
        return;
    }
    if (data_staging(step)) {
        dprintfx(D_ALWAYS, "Step %s cannot be preempted since it is data stage step.\n", id.data());
        return;
    }
    // Logged by the state change. Preempt Pending and Preempted steps share
    // their queue.
    step->changeState(Step::PREEMPTED);
    dprintfx(D_FULLDEBUG, "Step %s state changed to preempted\n", id.data());
    // Under any other scheduler the state change is all that happens.
    if (negotiator != nullptr && negotiator->schedulerType() == Scheduler::BACKFILL) {
        step->preempt_used_resources();
        JobStartPreemptCollection::instance()->preemptSuccessEventHandler(step);
        step->preempt_time = time(nullptr);
        // Each queue has a reference of its own, dropped only if dequeue took the step out of that
        // queue; a step in neither loses none.
        if (negotiator->wallclock_hard_queue.dequeue(step)) step->rel_ref("wall-clock queue");
        if (negotiator->wallclock_soft_queue.dequeue(step)) step->rel_ref("wall-clock queue");
    }
}
