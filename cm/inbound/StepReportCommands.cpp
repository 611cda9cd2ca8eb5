// The receiving half of the schedds' step reports: each is read on the
// listener thread, answered 1 at once, checked against the step and handed,
// with its command code, to the negotiate thread (the daemon's pending
// status updates, PendingStatusUpdates.h), which applies it later
// (StepReportWork.cpp).
//
// Every report is the step id and the dispatch time the schedd knows (from
// senders above version 5), then the kind's own item. A report whose items
// cannot be read gets no answer and changes nothing. A report about a step
// of another schedd is refused: it is logged, gets no answer and the
// connection is ended.
#include <ctime>

#include "cm/inbound/InboundScheddTransAction.h"
#include "cm/inbound/StepReportWork.h"
#include "cm/state/NegotiatorContext.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/MzCluster.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/Nls.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/ContextHold.h"
#include "coremz/wire/MzStream.h"

namespace {

enum Extra { NO_EXTRA, COMPLETION_CODE, HOLD_FLAG, REJECTING_MACHINE };
enum Check { NO_CHECK, STARTED_CHECK, DISPATCH_CHECK, VACATED_CHECK, REJECTED_CHECK };

struct ReportKind {
    const char *name;  // "JobStarted" and so on, as the messages name it
    const char *perf;  // the D_PERF receipt name
    int code;          // the code handed to the negotiate thread
    int reported;      // the state the report announces
    Extra extra;
    Check check;
};

const ReportKind STARTING = {"JobStarting", "RemoteStartingJob", 114, Step::STARTING, NO_EXTRA,
                             NO_CHECK};
const ReportKind RESUMED = {"JobResumed", "ResumedJob", 99, Step::RUNNING, NO_EXTRA, NO_CHECK};
const ReportKind STARTED = {"JobStarted",  "RemoteJobStarted", 9,
                            Step::RUNNING, NO_EXTRA,           STARTED_CHECK};
const ReportKind COMPLETED = {"JobCompleted",  "JobCompleted",  10,
                              Step::COMPLETED, COMPLETION_CODE, DISPATCH_CHECK};
const ReportKind VACATED = {"JobVacated", "JobVacated", 12, Step::IDLE, HOLD_FLAG, VACATED_CHECK};
const ReportKind REMOVED = {"JobRemoved", "JobRemoved", 8, Step::REMOVED, NO_EXTRA, NO_CHECK};
const ReportKind REJECTED = {"JobRejected", "RemoteJobRejected", 11,
                             Step::IDLE,    REJECTING_MACHINE,   REJECTED_CHECK};

string time_text(int64_t when) {
    if (when == 0) return string("UNKNOWN");
    char buf[NLS_TIME_SIZE];
    return string(NLS_Time_r(buf, static_cast<time_t>(when)));
}

}  // namespace

// The scale-across rule of a vacate: a local copy of a scale-across step on
// a local cluster, or a scale-across step on the main cluster.
bool step_report_scale_across(cmStep *step) {
    NegotiatorContext *negotiator = NegotiatorContext::the();
    RefHolder<MzCluster> cl = RefHolder<MzCluster>::adopt(
        negotiator && negotiator->cm_config ? negotiator->cm_config->this_cluster() : nullptr,
        "step_report_scale_across");
    if (!cl) return false;
    return (cl->isScaleAcrossLocal() && step->isDistributed()) ||
           (cl->isScaleAcrossMain() && step->isScaleAcross());
}

namespace {

// The common frame of every report (see the top of the file).
void receive_report(InboundScheddTransAction &tx, MzStream &s, const ReportKind &k) {
    static const char *sig = "InboundScheddTransAction::receive_report";
    NegotiatorContext *negotiator = NegotiatorContext::the();
    dprintfx(D_XDR, "Got %s command\n", k.name);
    s.decode();
    string id;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "Cannot receive stepid for %s command\n", k.name);
        tx.setResultFlag(0);
        return;
    }
    if (k.code == MZ_CMD_STARTING_JOB || k.code == MZ_CMD_JOB_STARTED ||
        k.code == MZ_CMD_RESUMED_JOB)
        dprintfx(D_PERF, "@@@ %s stepid %s\n", k.perf, id.data());
    int version = s.remoteVersion();
    bool have_time = version > 5;
    int sent_time = 0;
    if (have_time && !s.route(sent_time)) {
        dprintfx(D_ALWAYS, "Cannot receive dispatch_time for step %s %s command\n", id.data(),
                 k.name);
        tx.setResultFlag(0);
        return;
    }
    int completion = 0, hold = 0;
    string machine;
    switch (k.extra) {
        case COMPLETION_CODE:
            dprintfx(D_FULLDEBUG, "Got JobCompleted command for %s\n", id.data());
            dprintfx(D_PERF, "@@@ JobCompleted stepid %s\n", id.data());
            if (!s.route(completion)) {
                dprintfx(D_ALWAYS, "Cannot receive JobCompleted completion code for step %s\n",
                         id.data());
                completion = 1000;
            }
            break;
        case HOLD_FLAG:
            // The remote form (a main cluster's schedd telling a local)
            // carries no hold flag, whatever the version.
            if (tx.command() != MZ_CMD_REMOTE_JOB_VACATED && version > 191 && !s.route(hold)) {
                dprintfx(D_ALWAYS, "Cannot receive hold_and_vacate flag for JobVacated command\n");
                tx.setResultFlag(0);
                return;
            }
            break;
        case REJECTING_MACHINE:
            if (!s.route(machine)) {
                dprintfx(D_ALWAYS,
                         "Cannot receive rejecting machine name for JobRejected command for step "
                         "%s\n",
                         id.data());
                tx.setResultFlag(0);
                return;
            }
            break;
        default:
            break;
    }
    if (k.code == MZ_CMD_JOB_REMOVED) dprintfx(D_PERF, "@@@ JobRemoved stepid %s\n", id.data());

    // The step is found before the answer: a report about another schedd's
    // step is refused without one.
    RefHolder<cmStep> step;
    if (negotiator != nullptr) {
        if (k.code != MZ_CMD_JOB_REMOVED)
            dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", sig);
        step = RefHolder<cmStep>::adopt(negotiator->global_steppath.find_r(&id), sig);
        if (k.code != MZ_CMD_JOB_REMOVED)
            dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", sig);
    }
    if (step && !tx.fromStepSchedd(step.get())) {
        Machine *peer = tx.peerMachine();
        dprintfx(D_ALWAYS | D_SECURITY,
                 "%s: %s (%d) for step %s from %s (user %s) refused: the step belongs to the "
                 "schedd on %s.\n",
                 dprintf_command(), k.name, tx.command(), id.data(),
                 peer ? peer->name().data() : "an unknown machine", s.userName().data(),
                 step->_schedd_machine ? step->_schedd_machine->name().data() : "no machine");
        step.release();
        tx.setResultFlag(0);
        return;
    }

    s.encode();
    int ack = 1;
    if (s.route(ack)) {
        dprintfx(D_STREAM, "%s, fd = %d.\n", "MzStream::endofrecord", s.get_fd());
        tx.setResultFlag(s.endofrecord(TRUE) ? 1 : 0);
    } else {
        tx.setResultFlag(0);
    }

    switch (k.code) {
        case MZ_CMD_STARTING_JOB:
        case MZ_CMD_RESUMED_JOB:
        case MZ_CMD_JOB_STARTED:
            dprintfx(D_FULLDEBUG, "Got %s command for %s errorCode %d \n", k.name, id.data(), 1);
            break;
        case MZ_CMD_JOB_VACATED:
            dprintfx(
                D_FULLDEBUG,
                hold ? "Got JobHoldAndVacate command for %s\n" : "Got JobVacated command for %s\n",
                id.data());
            dprintfx(D_PERF, "@@@ JobVacated stepid %s\n", id.data());
            break;
        case MZ_CMD_JOB_REMOVED:
            dprintfx(D_FULLDEBUG, "Got JobRemoved command for %s\n", id.data());
            break;
        case MZ_CMD_JOB_REJECTED:
            dprintfx(D_FULLDEBUG | D_JOB, "Got JobRejected command for %s on machine \"%s\"\n",
                     id.data(), machine.data());
            dprintfx(D_PERF, "@@@ RemoteJobRejected stepid %s  machine %s\n", id.data(),
                     machine.data());
            break;
        default:
            break;
    }

    if (!step) {
        dprintfx(D_ALWAYS, "Step %s not found by %s command.\n", id.data(), k.name);
        return;
    }

    bool scale_across = k.check == VACATED_CHECK && step_report_scale_across(step.get());
    bool accepted = true;
    if (k.check != NO_CHECK) {
        ContextHold hold_read(step.get(), ContextHold::READ);
        int state = step->state_code;
        if (have_time && static_cast<int64_t>(sent_time) != step->dispatch_time) {
            dprintfx(D_ALWAYS,
                     "Step %s dispatch time, %s, differs from dispatch time in command, %s.\n",
                     id.data(), time_text(step->dispatch_time).data(),
                     time_text(static_cast<int64_t>(sent_time)).data());
            accepted = false;
        } else if (k.check == STARTED_CHECK && state != Step::PENDING && state != Step::STARTING) {
            dprintfx(D_ALWAYS, "Step %s not found in pending queue by JobStarted command.\n",
                     id.data());
            accepted = false;
        } else if (k.check == REJECTED_CHECK && !step_report_dispatched(state)) {
            dprintfx(D_ALWAYS,
                     "Step %s found to be not pending or running by JobRejected command.\n",
                     id.data());
            accepted = false;
        } else if (k.check == VACATED_CHECK) {
            if (!step_report_dispatched(state) && !(state == Step::IDLE && scale_across)) {
                dprintfx(D_ALWAYS,
                         "Step %s found neither pending, starting, running, vacate pending "
                         "preempt pending, preempted, nor resume pending by JobVacated command.\n",
                         id.data());
                if (scale_across)
                    dprintfx(D_ALWAYS,
                             "Also, scale-across step %s is not found idle by JobVacated "
                             "command.\n",
                             id.data());
                accepted = false;
            } else if (hold && (step->flags & Step::FLAG_USER_HOLD)) {
                dprintfx(D_ALWAYS, "Step %s already on user hold\n", id.data());
                hold = 0;
            }
        }
    }
    if (!accepted) return;

    // Job queries send the recorded state under the step's read lock.
    {
        ContextHold hold_write(step.get(), ContextHold::WRITE);
        step->recorded_state = k.reported;
    }
    dprintfx(D_ALWAYS, "MZ: Step %s: %s from Schedd\n", id.data(), Step::stateName(k.reported));
    if (k.extra == COMPLETION_CODE) step->rare().carried_completion_code = completion;
    if (k.extra == REJECTING_MACHINE) step->rare().rejecting_machine = machine;
    if (k.extra == HOLD_FLAG && hold) step->rare().hold_on_vacate = 1;
    if (negotiator != nullptr)
        negotiator->pendingStatusUpdate(step.detach(), static_cast<AllCommands>(k.code));
}

}  // namespace

void JobStartingInboundTransaction::do_command() { receive_report(*this, *_stream, STARTING); }
void JobResumedInboundTransaction::do_command() { receive_report(*this, *_stream, RESUMED); }
void JobStartedCommand::do_command() { receive_report(*this, *_stream, STARTED); }
void JobCompletedCommand::do_command() { receive_report(*this, *_stream, COMPLETED); }
void JobVacatedCommand::do_command() { receive_report(*this, *_stream, VACATED); }
void JobRemovedCommand::do_command() { receive_report(*this, *_stream, REMOVED); }
void JobRejectedCommand::do_command() { receive_report(*this, *_stream, REJECTED); }
