// The transactions of the central manager's orders that end or move a
// step (removal, termination, not-run, machine failure, preempt, resume)
// and of the interface client's job completion and job check; the orders
// are carried out by the daemon's job ends (ScheddJobEnds.h).
#include "schedd/steps/ScheddJobEnd.h"

#include <rpc/xdr.h>

#include <cstring>
#include <ctime>

#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/Status.h"
#include "coremz/model/Step.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/runtime/Nls.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/spool/JobQueue.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "schedd/steps/JobStatusOutboundTransaction.h"
#include "schedd/context/ScheddRegistry.h"
#include "schedd/context/ScheddSpoolAccess.h"
#include "schedd/context/ScheddStepOrders.h"
#include "schedd/steps/ScheddJobEnds.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddJob.h"
#include "schedd/peers/ScheddPeer.h"
#include "schedd/records/ScheddStep.h"

using job_end::reply;
using job_end::time_text;

// --- machine failure (2) ---

MachineFailureInboundTransaction::~MachineFailureInboundTransaction() {}

// Relies on previous_state, which updateStatusObjects saves just before it sets the failed state.
// It changes memory only, so a caller that has already stored the step must store it again.
void MachineFailureInboundTransaction::undo() {
    for (Status *st : changed) {
        st->state(st->previous_state);
        st->clearMessages();
    }
}

// Returns the code that is sent to the central manager: 1 when the failure is recorded and stored,
// 0 when storing failed and the change was undone, -1 when a named machine is not allocated to the
// step, -2 when no status needed changing. The caller holds the step's lock and has checked that
// the record has a step.
int MachineFailureInboundTransaction::updateStatusObjects() {
    QdStep *st = record->step();
    ScheddSpoolAccess *spool = ScheddSpoolAccess::current();
    JobQueue *queue = spool ? spool->spoolJobQueue() : nullptr;
    changed.clear();
    lastFailed = nullptr;
    // This pass only checks and collects. With machines m1 and m2 where m2 is not allocated, m1
    // may already be in the list, but it is dropped again and -1 is returned with no status
    // altered.
    for (int i = 0; i < machines.size(); i++) {
        MzMachine *m = st->machineNamed(machines[i]);
        Status *status = m ? st->machineStatus(m) : nullptr;
        if (!status) {
            dprintfx(D_ALWAYS, "MACH_FAILURE: Machine %s, is not allocated to job step %s.\n",
                     machines[i].data(), stepId.data());
            changed.clear();
            lastFailed = nullptr;
            return -1;
        }
        // Statuses that have ended, are idle or have state code 17 are left as they are. If A and
        // C are running and B has ended, changed holds A and C, and lastFailed is C.
        if (!status->isTerminated() && status->state_code != Status::IDLE &&
            status->state_code != 17) {
            changed.push_back(status);
            lastFailed = m;
        }
    }
    for (Status *s : changed) {
        s->previous_state = s->state_code;
        s->state(Status::MACHINE_FAILED);
    }
    // One message on the last failed machine names every machine in the order, including those
    // whose status was left alone. The status is marked pending while the step is stored.
    if (lastFailed) {
        Status *s = st->machineStatus(lastFailed);
        if (s) {
            s->pending_update = 1;
            string text = "The following machines failed while attempting to run the job step:\n";
            for (int i = 0; i < machines.size(); i++) text += string("\t") + machines[i] + "\n";
            s->setMessage(text, Status::MESSAGE_ERROR);
        }
    }
    // Nothing was altered, so the queue is not written.
    if (changed.empty()) return -2;
    int result = 1;
    // A missing job queue counts as a failed store, so a failure that could not be kept is not
    // reported as recorded.
    if (!queue || queue->update(*st) < 0) {
        dprintfx(D_ALWAYS, "MACH_FAILURE: Cannot store step %s in the job queue.\n", stepId.data());
        undo();
        result = 0;
    }
    // Cleared whether or not the step was stored, so the mark does not outlast this call.
    for (Status *s : changed) s->pending_update = 0;
    return result;
}

// Reads the step id and the machine list, applies the failure and answers with the result code.
// The step is moved on only after the answer has gone out. A failed answer takes the change back,
// so the schedd does not keep a failure that the central manager was not told of.
void MachineFailureInboundTransaction::do_command() {
    static const char *sig = "MachineFailureInboundTx";
    MzStream &s = *_stream;
    const char *from = _peer ? _peer->name().data() : "(unknown)";
    s.decode();
    Element *e = nullptr;
    // A decode may fail and still leave an element behind, so the failure path discards e when it
    // is set. This path and the next one return without sending an answer.
    if (!Element::route_decode(s, e) || !e || e->type() != MZ_StringElement) {
        dprintfx(D_ALWAYS, "MACH_FAILURE: Error receiving step id from Central Manager on %s.\n",
                 from);
        if (e) Element::discard(e);
        _result = 0;
        return;
    }
    e->to_string(stepId);
    Element::discard(e);
    dprintfx(D_PERF, "@@@ MACHINE_FAILURE received from CM stepid %s\n", stepId.data());
    dprintfx(D_SCHEDD, "MACH_FAILURE: Received step id %s from Central Manager on %s.\n",
             stepId.data(), from);
    e = nullptr;
    // The list is copied into machines by to_vector inside the condition, so the element can be
    // discarded on both outcomes.
    if (!Element::route_decode(s, e) || !e || e->type() != MZ_ArrayElement ||
        !e->to_vector(machines)) {
        dprintfx(D_ALWAYS,
                 "MACH_FAILURE: Error receiving machine list from Central Manager on %s.\n", from);
        if (e) Element::discard(e);
        _result = 0;
        return;
    }
    Element::discard(e);
    dprintfx(D_SCHEDD, "MACH_FAILURE: Received %d failed machines:", machines.size());
    for (int i = 0; i < machines.size(); i++)
        dprintfx(D_SCHEDD | D_NOHEADER, " %s", machines[i].data());
    dprintfx(D_SCHEDD | D_NOHEADER, "\n");
    ScheddRegistry *registry = ScheddRegistry::current();
    record = registry ? registry->findStep(stepId, sig) : nullptr;
    // Stays -1 when the record or its step is missing, the same answer as for a machine that is
    // not allocated.
    int result = -1;
    if (!record) {
        dprintfx(D_ALWAYS, "MACH_FAILURE: Could not find corresponding ScheddStep for %s.\n",
                 stepId.data());
    } else {
        dprintfx(D_FULLDEBUG, "MACH_FAILURE: Found corresponding ScheddStep for %s.\n",
                 stepId.data());
        // The lock is held until after the answer is sent, so no other holder of it sees the
        // failed states before they are either kept or undone.
        record->Lock(sig);
        if (!record->step()) {
            dprintfx(D_FULLDEBUG, "MACH_FAILURE: Could not find corresponding step for %s.\n",
                     stepId.data());
        } else {
            dprintfx(D_FULLDEBUG, "MACH_FAILURE: Found corresponding step for %s.\n",
                     stepId.data());
            result = updateStatusObjects();
        }
    }
    s.encode();
    int v = result;
    bool delivered = s.route(v) && s.endofrecord(1);
    s.decode();
    if (!delivered)
        dprintfx(D_ALWAYS, "MACH_FAILURE: Error sending acknowledgement for step %s.\n",
                 stepId.data());
    if (record) {
        if (result > 0) {
            // A result above 0 means the step exists and lastFailed is set. The state machine runs
            // once, for the last failed machine, not once for each machine in the list.
            if (delivered && lastFailed) {
                ScheddStepOrders::current()->jobStatusCommand(lastFailed, record);
            } else if (!delivered) {
                // The failed states are already in the queue, so the restored step is written over
                // them.
                undo();
                if (JobQueue *queue = ScheddSpoolAccess::current()->spoolJobQueue())
                    queue->update(*record->step());
            }
        }
        record->UnLock(sig);
        record->rel_stepRef(sig);
    }
    // Tells whether the answer was delivered, not what it said: an order refused with -1 still
    // counts as 1 here.
    _result = delivered ? 1 : 0;
}

// --- job completion (89) and job check (72) ---

CompleteJobInboundTransaction::~CompleteJobInboundTransaction() {}

void CompleteJobInboundTransaction::do_command() {
    MzStream &s = *_stream;
    s.decode();
    string id;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "CompleteJobCmd: Error receiving job id from API.\n");
        _result = reply(s, -1);
        return;
    }
    dprintfx(D_PERF, "@@@ COMPLETE_JOB order from API stepid %s\n", id.data());
    int64_t when = 0;
    // Peers below version 80 send no submission time. Reading one would wait for an item that is
    // not in the record, so when stays 0 for them.
    if (s.remoteVersion() < 80) {
        dprintfx(D_ALWAYS, "CompleteJobCmd: Received job id %s from API.\n", id.data());
    } else {
        int t = 0;
        if (!s.route(t)) {
            dprintfx(D_ALWAYS, "CompleteJobCmd: Error receiving job submission time from API.\n");
            _result = reply(s, -1);
            return;
        }
        // Going through unsigned int keeps the top bit from being taken as a sign: an item read as
        // -2147483648 becomes 2147483648, not a negative time.
        when = static_cast<int64_t>(static_cast<unsigned int>(t));
        dprintfx(D_ALWAYS, "CompleteJobCmd: Received job id %s submission time %s from API.\n",
                 id.data(), time_text(when).data());
    }
    ScheddStepOrders *d = ScheddStepOrders::current();
    if (!d) {
        _result = reply(s, -1);
        return;
    }
    // Only the job's owner or an administrator may complete it, whatever
    // the sender's protocol version.
    string owner;
    bool found = false;
    // Takes over the reference from findJob and gives it back at the end of the if. The owner's
    // name is copied out because the permission check comes after that.
    if (RefHolder<ScheddJob> jr = RefHolder<ScheddJob>::adopt(
            ScheddRegistry::current()->findJob(id), "CompleteJobInboundTransaction")) {
        if (QdJob *job = jr->job()) {
            found = true;
            if (job->credential()) owner = job->credential()->user_name;
        }
    }
    if (found && !ScheddPeer::mayActFor(s, _peer, MzNetProcess::theConfig, owner.data())) {
        dprintfx(D_ALWAYS | D_SECURITY,
                 "CompleteJobCmd: User %s may not complete job %s of %s; refused.\n",
                 s.userName().data(), id.data(), owner.data());
        _result = reply(s, -1);
        return;
    }
    // The result of the completion is both sent to the client and kept as this transaction's
    // result.
    _result = reply(s, d->completeJobCommand(id, static_cast<time_t>(when)));
}

JobCheckInboundTransaction::~JobCheckInboundTransaction() {}

// Unlike job completion, the submission time is read whatever the peer's version, so a client must
// send both items or it gets -1.
void JobCheckInboundTransaction::do_command() {
    MzStream &s = *_stream;
    s.decode();
    string id;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "JobCheckCmd: Error receiving job id from API.\n");
        _result = reply(s, -1);
        return;
    }
    dprintfx(D_PERF, "@@@ JobCheck stepid %s\n", id.data());
    int t = 0;
    if (!s.route(t)) {
        dprintfx(D_ALWAYS, "JobCheckCmd: Error receiving job submission time from API.\n");
        _result = reply(s, -1);
        return;
    }
    int64_t when = static_cast<int64_t>(static_cast<unsigned int>(t));
    dprintfx(D_ALWAYS, "JobCheckCmd: Received job id %s submission time %s from API.\n", id.data(),
             time_text(when).data());
    ScheddJobEnds *ends = ScheddJobEnds::current();
    // Without a job ends object the client still gets an answer, -1.
    _result = reply(s, ends ? ends->jobCheckCommand(id, static_cast<time_t>(when)) : -1);
}

// --- the transactions ---

JobRemoveInboundTransaction::~JobRemoveInboundTransaction() {}
JobTerminateInboundTransaction::~JobTerminateInboundTransaction() {}
JobNotrunInboundTransaction::~JobNotrunInboundTransaction() {}
JobPreemptInboundTransaction::~JobPreemptInboundTransaction() {}
JobResumeInboundTransaction::~JobResumeInboundTransaction() {}

// Each of these orders leaves reading the stream and answering to one ScheddJobEnds method. When
// there is no current object the body does nothing with the stream.
#define MZ_JOBEND_BODY(cls, fn)                                                 \
    void cls::do_command() {                                                    \
        if (ScheddJobEnds *ends = ScheddJobEnds::current()) ends->fn(*_stream); \
    }
MZ_JOBEND_BODY(JobRemoveInboundTransaction, jobRemoveCommand)
MZ_JOBEND_BODY(JobTerminateInboundTransaction, jobTerminateCommand)
MZ_JOBEND_BODY(JobNotrunInboundTransaction, jobNotrunCommand)
MZ_JOBEND_BODY(JobPreemptInboundTransaction, jobPreemptCommand)
MZ_JOBEND_BODY(JobResumeInboundTransaction, jobResumeCommand)
#undef MZ_JOBEND_BODY

void registerJobEndCommands(CommandTable *t) {
    // Ties each command code to a driver for its transaction class. An order whose code is missing
    // from this list would not reach its do_command through this table, so a new transaction here
    // needs a line of its own.
    t->registerCommand(MZ_CMD_JOB_REMOVE, &CommandDriver<JobRemoveInboundTransaction>::run);
    t->registerCommand(MZ_CMD_JOB_TERMINATE, &CommandDriver<JobTerminateInboundTransaction>::run);
    t->registerCommand(MZ_CMD_JOB_NOT_RUN, &CommandDriver<JobNotrunInboundTransaction>::run);
    t->registerCommand(MZ_CMD_MACHINE_FAILURE,
                       &CommandDriver<MachineFailureInboundTransaction>::run);
    t->registerCommand(MZ_CMD_PREEMPT_JOB, &CommandDriver<JobPreemptInboundTransaction>::run);
    t->registerCommand(MZ_CMD_JOB_RESUME, &CommandDriver<JobResumeInboundTransaction>::run);
    t->registerCommand(MZ_CMD_COMPLETE_JOB, &CommandDriver<CompleteJobInboundTransaction>::run);
    t->registerCommand(MZ_CMD_JOB_CHECK, &CommandDriver<JobCheckInboundTransaction>::run);
}
