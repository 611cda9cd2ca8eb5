// The preempt and resume request (95).
#include "cm/inbound/PreemptJobInboundTransaction.h"

#include <ctime>
#include <optional>

#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/scheduler/Scheduler.h"
#include "cm/inbound/StartCommand.h"
#include "cm/reservations/ReservationContext.h"
#include "cm/state/cmStep.h"
#include "coremz/model/Job.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/AdminParms.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/ContextHold.h"

namespace {

const char *const LOCK_NAME = "JobStartPreemptCollection";

// The mask covers two bits, 0x1000 and 0x0800, and either one is enough: flags of 0x0800 give
// true.
bool data_staging(cmStep *step) { return (step->stepVars().flags & 0x1800) != 0; }

// Without a context the type is HOLD_AND_DEFER, so callers skip the backfill steps and do not
// touch its collection.
int scheduler_type() {
    ReservationContext *negotiator = ReservationContext::the();
    return negotiator != nullptr ? negotiator->schedulerType() : Scheduler::HOLD_AND_DEFER;
}

// The preemption record of a step preempted on a user's request.
void record_user_preemption(cmStep *step, int preemptee_kind) {
    step->_preemptor = "user";
    step->_preempt_event_time = time(nullptr);
    step->_resume_event_time = -1;
    step->_preempt_event_kind = 0;
    step->_preemptor_kind = preemptee_kind;
    // Comes last, so that the log is generated from the fields just set.
    step->generatePreemptionLog();
}

}  // namespace

// The number is used as an index, so the table must stay in the order of the method values 0 to 4.
// Anything outside, such as -1 or 5, gives "unknown".
const char *PreemptJobInboundTransaction::methodName(int m) {
    static const char *const names[] = {"suspend", "vacate", "remove", "system_hold", "user_hold"};
    return m >= 0 && m <= 4 ? names[m] : "unknown";
}

PreemptJobInboundTransaction::~PreemptJobInboundTransaction() {
    if (ReservationContext::the() != nullptr) ReservationContext::the()->tapNegotiatorThread();
}

// Checks the request, answers it, gathers the steps from one kind of selection and processes them
// under the queues lock. What happens to single steps is only logged, as the answer has gone out
// by then.
void PreemptJobInboundTransaction::do_command() {
    dprintfx(D_ALWAYS, "Got Preempt command\n");
    dprintfx(D_PERF, "@@@ PreemptJob\n");
    MzPreemptParms parms(0);
    // The block, then the connection's user as the requester; -1 when
    // either fails.
    if (!read_block(parms, "Error found processing Preempt command")) return;
    take_lists(parms);
    // A step named in the block itself overrides the lists: all four are emptied and that step
    // becomes the only target.
    if (parms.step_count > 0) {
        userlist.clear();
        hostlist.clear();
        joblist.clear();
        steplist.clear();
        steplist.insert(parms.step_id);
    }
    // request_type and method are set before the scans, because check_step and process_step depend
    // on both.
    request_type = parms.request_type;
    // No method named: suspend.
    method = parms.method == MZ_PREEMPT_DEFAULT ? MZ_PREEMPT_SUSPEND : parms.method;

    if (!requesterIsAdministrator()) {
        dprintfx(D_ALWAYS, "Mirozen administrator must issue PREEMPT command\n");
        answer(-1);
        return;
    }
    // A host list whose first name is empty counts as no hosts at all.
    const bool hosts = hostlist.size() != 0 && !hostlist[0].empty();
    if (userlist.size() == 0 && !hosts && joblist.size() == 0 && steplist.size() == 0) {
        dprintfx(D_ALWAYS, "Unknown preempt command type.\n");
        answer(-1);
        return;
    }
    // If the answer cannot be given, the command ends before any step is touched.
    if (!answer(0)) return;

    Vector<cmStep *> steps(0, 5);
    host_filter = 0;
    step_seen = 0;
    // Users come first, then hosts, then jobs and steps together. With users and hosts both given,
    // the hosts only narrow the users' steps through host_filter; any job or step lists are
    // ignored.
    if (userlist.size() != 0) {
        host_filter = hosts ? 1 : 0;
        scan_userlist(&steps);
    } else if (hosts) {
        scan_hostlist(&steps);
    } else {
        if (joblist.size() != 0) scan_cmdjoblist(&steps);
        if (steplist.size() != 0) scan_cmdsteplist(&steps);
    }
    process_under_queues_lock(&steps, true, "PreemptCommand::do_command");

    ReservationContext *negotiator = ReservationContext::the();
    if (negotiator != nullptr && negotiator->cycle_wanted == 1) {
        dprintfx(D_ALWAYS, "Tapping the negotiator thread.\n");
        negotiator->tapNegotiatorThread();
    }
}

// Returns 1 for a step the request may act on. The host filter comes before step_seen, so a step
// on another host does not count as seen.
int PreemptJobInboundTransaction::check_step(cmStep *step) {
    if (!passes_host_filter(step)) return 0;
    step_seen = 1;
    const string id = step->id();
    const int state = step->state_code;
    if (request_type == MZ_RESUME_REQUEST) {
        if (state == Step::PREEMPTED) return 1;
        dprintfx(D_ALWAYS, "Step %s found not preempted by Resume command.\n", id.data());
        return 0;
    }
    // PREEMPTED is accepted for a preempt request too, since process_step lets the user take over
    // a step the system has preempted.
    if (state != Step::RUNNING && state != Step::PENDING && state != Step::RESUME_PENDING &&
        state != Step::STARTING && state != Step::PREEMPTED) {
        dprintfx(D_ALWAYS,
                 "Step %s found not running, pending, resume pending, system preempted, or "
                 "starting by Preempt command, so cannot preempt this step.\n",
                 id.data());
        return 0;
    }
    const int type = scheduler_type();
    // These limits apply only under the BACKFILL and API schedulers; under other types the state
    // test alone decides.
    if (type == Scheduler::BACKFILL || type == Scheduler::API) {
        if (data_staging(step)) {
            dprintfx(D_ALWAYS, "Step %s is data stage step, the step will not be preempted.\n",
                     id.data());
            return 0;
        }
        if (step->preemptable == 0) {
            dprintfx(D_ALWAYS,
                     "Step %s has been marked non preemptable, the step will not be preempted.\n",
                     id.data());
            return 0;
        }
        // Tested only for BACKFILL with the suspend method: the same step passes when the method
        // is vacate, or when the scheduler type is API.
        if (type == Scheduler::BACKFILL && method == MZ_PREEMPT_SUSPEND && !step->suspendable) {
            dprintfx(D_ALWAYS,
                     "Step %s is not suspendable (running on non-vexos machine?), the step will "
                     "not be preempted.\n",
                     id.data());
            return 0;
        }
    }
    return 1;
}

// Locks are taken in a fixed order: the preempt collection (backfill only), the class index
// (resume in place only), then the step. Code that needs several of them must keep this order to
// avoid a deadlock.
void PreemptJobInboundTransaction::process_step(cmStep *step) {
    const string id = step->id();
    if (step->isScaleAcross()) {
        dprintfx(D_ALWAYS, "Preemption is not supported for scale-across step %s. \n", id.data());
        return;
    }
    // Repeated here because check_step makes this test only for two scheduler types.
    if (data_staging(step)) {
        dprintfx(D_ALWAYS, "Preemption is not supported for data stage step %s. \n", id.data());
        return;
    }
    ReservationContext *negotiator = ReservationContext::the();
    const bool backfill = scheduler_type() == Scheduler::BACKFILL;
    JobStartPreemptCollection *collection = nullptr;
    // Optional, because the hold exists only under backfill; otherwise it stays empty and the
    // reset at the end does nothing.
    std::optional<SemaphoreHolder> collection_hold;
    if (backfill) {
        collection = JobStartPreemptCollection::instance();
        collection_hold.emplace(collection->lock, SemaphoreHolder::WRITE, LOCK_NAME,
                                "PreemptJobInboundTransaction::process_step");
    }
    // A resume in place checks the step's machines under the class index,
    // which is taken before the step's lock (the resume gives it up once
    // the checks are done).
    const bool in_place =
        request_type == MZ_RESUME_REQUEST && scheduler_type() == Scheduler::HOLD_AND_DEFER;
    std::optional<SemaphoreHolder> classes;
    if (in_place && negotiator != nullptr)
        classes.emplace(negotiator->classpath.lock, SemaphoreHolder::WRITE, "classpath",
                        "PreemptJobInboundTransaction::process_step");
    ContextHold locked(step, ContextHold::WRITE);

    if (request_type == MZ_RESUME_REQUEST) {
        step->preempt_unhold();
        dprintfx(D_FULLDEBUG, "Step %s resumed by user %s\n", id.data(), _requester.data());
        // The default scheduler never places a preempted step: it resumes
        // on the machines it had, now. One whose machines cannot take it
        // waits in the system-preempted queue for another resume.
        if (classes) {
            // classes is handed over by reference so that the resume can release it early. A
            // result other than START_OK is only logged.
            const int rc = StartCommand::resume_in_place(step, *classes);
            if (rc != StartCommand::START_OK)
                dprintfx(D_ALWAYS, "Step %s cannot resume on its machines now (%d).\n", id.data(),
                         rc);
        }
    } else if (request_type == MZ_PREEMPT_REQUEST && step->state_code == Step::PREEMPTED) {
        // Preempted by the system before: the user takes it over.
        if (negotiator == nullptr || !negotiator->dequeue_systempreempted(step)) {
            dprintfx(D_ALWAYS, "step %s not found in system preempted queue\n", id.data());
        } else {
            // Recorded only once the step has left the system-preempted queue, so a step not found
            // there keeps its earlier record. The 1 marks a takeover; a fresh preemption below
            // passes 0.
            record_user_preemption(step, 1);
            step->preempt_reason = "";
            negotiator->enqueue_step_user_preempted(step);
        }
    } else if (request_type == MZ_PREEMPT_REQUEST || request_type == MZ_SYSTEM_PREEMPT) {
        record_user_preemption(step, 0);
        // A local copy, so that changing the method for one interactive step does not affect the
        // steps processed after it. An interactive step with vacate is terminated with 0 and
        // logged as "remove".
        int m = method;
        Job *job = step->job();
        if (job != nullptr && job->isInteractive() &&
            (m == MZ_PREEMPT_VACATE || m == MZ_PREEMPT_SYSTEM_HOLD || m == MZ_PREEMPT_USER_HOLD)) {
            m = MZ_PREEMPT_REMOVE;
            dprintfx(D_ALWAYS,
                     "Interactive step %s can not be preempted by a vacate method, the step will "
                     "be removed.\n",
                     id.data());
        }
        string reason = _requester;
        switch (m) {
            case MZ_PREEMPT_SUSPEND:
                // Starting steps that need its resources find it being
                // preempted (an entry without a preemptor).
                if (collection != nullptr) collection->getPreemptPendingCMStepContainer(step);
                if (request_type == MZ_PREEMPT_REQUEST) {
                    step->preempt_reason = "";
                    step->preempt_hold();
                    // Held for the user: only a resume request brings it
                    // back, so it waits in the user-preempted queue (the
                    // queues file a step with a preemptor as preempted by
                    // the system).
                    if (negotiator != nullptr && negotiator->dequeue_systempreempted(step))
                        negotiator->enqueue_step_user_preempted(step);
                } else {
                    // A system preempt is not held for a user: it takes the nohold call and stays
                    // out of the user-preempted queue.
                    step->preempt_reason = "Mirozen";
                    step->preempt_nohold();
                }
                break;
            case MZ_PREEMPT_VACATE:
                // The second argument selects the kind of termination and does not follow the
                // order of the method names: 1 for vacate, 0 for remove, 3 for system hold, 2 for
                // user hold.
                step->terminate(reason, 1);
                break;
            case MZ_PREEMPT_REMOVE:
                step->terminate(reason, 0);
                break;
            case MZ_PREEMPT_SYSTEM_HOLD:
                step->terminate(reason, 3);
                break;
            case MZ_PREEMPT_USER_HOLD:
                step->terminate(reason, 2);
                break;
            default:
                break;
        }
        dprintfx(D_FULLDEBUG, "Step %s preempted by method %s by user %s\n", id.data(),
                 methodName(m), _requester.data());
    }

    // The step's lock goes before the collection's, the reverse of the order in which they were
    // taken.
    locked.release();
    collection_hold.reset();
}
