// The start of a step: the negotiator's order is matched to the schedd's
// record of the step, the step is checked, gets its machine arrays and
// becomes Pending, and its start orders go down the fan-out tree; later
// the startds' reports make it Running.
#include "schedd/steps/JobStartInboundTransaction.h"

#include <cerrno>
#include <cstring>

#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/Node.h"
#include "coremz/model/TaskInstance.h"
#include "coremz/model/Status.h"
#include "coremz/model/Step.h"
#include "coremz/model/StepVars.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "schedd/steps/JobStatusOutboundTransaction.h"
#include "schedd/context/ScheddCmReports.h"
#include "schedd/context/ScheddRegistry.h"
#include "coremz/spool/SpoolBatch.h"
#include "schedd/context/ScheddSpoolAccess.h"
#include "schedd/context/ScheddStepOrders.h"
#include "schedd/steps/ScheddStepMachine.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddMachine.h"
#include "schedd/records/ScheddStep.h"
#include "coremz/runtime/RefHolder.h"

namespace {

// What the schedd keeps of its own while the negotiator's copy of the
// step is read into it: the state and its history, the run count and the
// hold and dispatch marks belong to the schedd, and so does the mark of a
// step that restarts from its checkpoint (set by the checkpoint's end).
struct ScheddOwned {
    explicit ScheddOwned(Step &s)
        : state(s.state_code),
          previous(s.previous_state),
          recorded(s.recorded_state),
          when(s.state_time),
          start_count(s.start_count),
          start_time(s.start_time),
          completion(s.completion_code),
          flags(s.flags),
          user_hold_time(s.user_hold_time),
          from_ckpt(s.stepVars().flags & StepVars::FLAG_RESTART_FROM_CKPT) {}
    void restore(Step &s) const {
        s.state_code = state;
        s.previous_state = previous;
        s.recorded_state = recorded;
        s.state_time = when;
        s.start_count = start_count;
        s.start_time = start_time;
        s.completion_code = completion;
        s.flags = flags;
        s.user_hold_time = user_hold_time;
        s.editStepVars().flags |= from_ckpt;
    }
    int state, previous, recorded;
    int64_t when;
    int start_count;
    int64_t start_time;
    int completion;
    int flags;
    int64_t user_hold_time;
    int from_ckpt;
};

bool interactive(QdStep *st) { return st->job() && st->job()->isInteractive(); }

// The answer to the order; a refusal carries its reason after it, which
// the central manager shows with the step (a reader that does not look
// for it skips it with the rest of the record).
void answer(MzStream &s, int value, const string &reason = string()) {
    s.encode();
    s.setRouteFlag(0);
    int v = value;
    string text = reason;
    if (!s.route(v) || (value != 1 && !text.empty() && !s.route(text)) || !s.endofrecord(1))
        dprintfx(D_ALWAYS, "JOB_START: Cannot send the answer %d to CM.\n", value);
}

// The order's task instances replace the step's (a new dispatch may place
// the tasks elsewhere, or fewer of them).
void forgetTaskInstances(QdStep *st) {
    UiLink<Node> *nc = nullptr;
    for (Node *n = st->nodes._list.next(nc); n; n = st->nodes._list.next(nc)) {
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->tasks._list.next(tc); t; t = n->tasks._list.next(tc))
            t->instances.clearList();
    }
}

// The machine a refused start is laid to: the master's machine or else the
// step's first.
string refusedMachine(QdStep *st) {
    MzMachine *m = st->masterMachine();
    if (!m) m = st->machineAt(0);
    return m ? m->name() : string();
}

}  // namespace

JobStartInboundTransaction::~JobStartInboundTransaction() {}

void JobStartInboundTransaction::do_command() {
    MzStream &s = *_stream;
    // The step is read under the flag it was written with: from the
    // negotiator to the schedd, the command's code.
    s.setRouteFlag(0x32000000u | (routeFlag() & 0x00ffffffu));
    if (ScheddStepHost *d = ScheddStepHost::current()) d->steps().jobStartCommand(s);
    _result = 1;
}

void ScheddStepMachine::jobStartCommand(MzStream &s) {
    static const char *sig = "void QdDaemon::jobStartCommand(MzStream&)";
    int code = static_cast<int>(s.routeFlag() & 0x00ffffffu);
    s.decode();
    string stepId;
    if (!s.route(stepId)) {
        dprintfx(D_ALWAYS, "JOB_START: Cannot receive step id from CM.\n");
        return;
    }
    Vector<string> clusters(0, 5);
    if (code == 110 && !clusters.route(s)) {
        dprintfx(D_ALWAYS, "JOB_START: Cannot receive cluster list for step %s from CM.\n",
                 stepId.data());
        return;
    }
    dprintfx(D_ALWAYS | D_PERF, "@@@ JOB_START: Step id %s received from CM.\n", stepId.data());
    ScheddStep *record = _registry.findStep(stepId, sig);
    QdStep *st = record ? record->step() : nullptr;
    if (!st) {
        dprintfx(D_ALWAYS, "JOB_START:  Step %s cannot be found in Schedd.\n", stepId.data());
        RefHolder<JobStatusOutboundTransaction> t(
            new JobStatusOutboundTransaction(MZ_CMD_JOB_REMOVED, stepId), sig);
        _reports.queueStepReport(t.get());
        t.release();
        if (record) record->rel_stepRef(sig);
        answer(s, -1);
        return;
    }
    record->Lock(sig);
    int rc = -1;
    string refusal;
    if (st->state_code != Step::IDLE) {
        dprintfx(D_ALWAYS, "JOB_START:  CM sent start order for Step %s whose state is %s.\n",
                 stepId.data(), Step::stateName(st->state_code));
        dprintfx(D_ALWAYS, "JOB_START:  ScheddReset is being sent to CM.\n");
        _reports.resetCM();
    } else {
        ScheddOwned own(*st);
        // The machines read replace the step's list: the record lets go of
        // the old ones first and takes the new ones at once.
        record->leaveMachineQueues();
        forgetTaskInstances(st);
        Element *e = st;
        int ok = Element::route_decode(s, e);
        own.restore(*st);
        record->createMachineList();
        if (!ok || e != st) {
            dprintfx(D_ALWAYS, "JOB_START: Cannot receive step %s from CM.\n", stepId.data());
            st->removeDispatchData();
            rc = 1;
        } else if (st->stepVars().flags & StepVars::FLAG_SCALE_ACROSS) {
            rc = _d.dispatchScaleAcross(s, record, st, clusters);
        } else {
            rc = _orders.initiateStepStart(record, st, &refusal);
        }
    }
    answer(s, rc, refusal);
    record->UnLock(sig);
    record->rel_stepRef(sig);
}

int ScheddStepMachine::initiateStepStart(ScheddStep *record, QdStep *st, string *refusal) {
    string id = record->stepId();
    string scratch;
    string &why = refusal ? *refusal : scratch;
    if (!interactive(st) && !st->verifyMasterMachine()) {
        // The order cannot be carried out; the step stays with the schedd.
        string text = string::format(
            "Step %s was refused: its master machine is not among the machines it was given.\n",
            id.data());
        why = text;
        dprintfx(D_ALWAYS, "STEP(%s) MACHINELIST IS CORRUPTED! Refusing the start.\n", id.data());
        for (int i = 0; i < st->machineCount(); i++) {
            MzMachine *m = st->machineAt(i);
            dprintfx(D_ALWAYS, "STEP(%s) machine %d: %s\n", id.data(), i,
                     m ? m->name().data() : "");
        }
        st->messages(text);
        st->removeDispatchData();
        scheddRejectStep(record, refusedMachine(st));
        return -1;
    }
    dprintfx(D_ALWAYS, "JOB_START: Step %s on (%d) servers:\n", id.data(), st->machineCount());
    dprintfx(D_ALWAYS, "JOB_START: Step %s was dispatched at %s.\n", id.data(),
             dispatchTimeText(st->dispatch_time).data());
    if (scheddState != NORMAL) {
        dprintfx(D_ALWAYS, "JOB_START: Step %s rejected. Schedd flushed or drained.\n", id.data());
        dprintfx(D_FULLDEBUG, "JOB_START: Removing dispatch data for Step %s.\n", id.data());
        // Not the machines' doing: the central manager stops sending once
        // it hears the schedd's state.
        why = "The schedd is flushed or drained.\n";
        st->removeDispatchData();
        scheddRejectStep(record);
        return -1;
    }
    int lowest = st->lowestDaemonVersion();
    if (lowest > 0 && lowest < 140 && (st->stepVars().flags & StepVars::FLAG_MPICH)) {
        dprintfx(D_ALWAYS,
                 "JOB_START: Step %s rejected. All nodes assigned are not running Miroz 3.4 or "
                 "higher to run MPICH jobs.\n",
                 id.data());
        dprintfx(D_FULLDEBUG, "JOB_START: Removing dispatch data for Step %s.\n", id.data());
        st->removeDispatchData();
        why =
            "This MPICH Job is not run, Because all the nodes allocated to Job are not running "
            "Mirozen version 3.4 or higher.\n";
        st->messages(why);
        scheddRejectStep(record, refusedMachine(st));
        return -1;
    }
    // The master machine leads the machine arrays and the start order.
    if (!interactive(st)) st->moveMasterMachineToFront();
    record->createMachineList();
    MzConfig *c = MzNetProcess::theConfig;
    if (c && (!c->param_string("JOB_USER_PROLOG").empty() ||
              !c->param_string("JOB_USER_EPILOG").empty()))
        st->flags |= Step::FLAG_UE_PROLOG;
    if (st->usesQuiescorVirtualAddresses() && addVirtualAddresses(record, st, why) != 0) return -1;
    int rc = markStepPending(record);
    if (rc >= 0) _d.sendStartOrders(record, st);
    return rc;
}

int ScheddStepMachine::addVirtualAddresses(ScheddStep *record, QdStep *st, string &why) {
    static const char *sig = "int QdDaemon::addVirtualAddresses(ScheddStep*, QdStep*, string&)";
    string id = record->stepId();
    const bool restart = st->stepVars().flags & StepVars::FLAG_RESTART_FROM_CKPT;
    string reason;
    int rc = 0;
    if (restart) {
        rc = st->addQuiescorVirtualRestartInfo(reason);
    } else if (st->stepVars().checkpoint == StepVars::CHECKPOINT_NO) {
        reason = "Checkpointing is not enabled for the step.";
        rc = -1;
    } else {
        string text;
        rc = st->addQuiescorVirtualInfo(text, reason);
        if (rc == 0 && text.length() > 0) {
            string dir = st->ckptDirectory();
            string owner = st->ownerName();
            // The owner's two children run without the step's lock.
            record->UnLock(sig);
            rc = QdStep::writeVipFile(text, dir, owner, reason);
            record->Lock(sig);
            if (st->state_code != Step::IDLE) {
                // Something else ended or moved the step meanwhile; what it
                // took goes back with it.
                dprintfx(D_ALWAYS,
                         "JOB_START: Step %s left Idle while its virtual addresses "
                         "were written.\n",
                         id.data());
                st->releaseVirtualAddresses();
                st->removeDispatchData();
                why = "The step left Idle while it was being started.\n";
                return -1;
            }
        }
    }
    if (rc == 0) return 0;
    string text = string::format(
        restart ? "%s: %s: Errors encountered while adding Quiescor virtual IP addresses to job "
                  "step on restart from a checkpoint."
                : "%s: %s: Errors encountered while adding Quiescor virtual IP addresses to job "
                  "step.",
        "QdDaemon::initiateStepStart", id.data());
    dprintfx(D_ALWAYS, "%s %s\n", text.data(), reason.data());
    text += "\n";
    why = text;
    st->messages(text);
    st->releaseVirtualAddresses();
    st->removeDispatchData();
    scheddRejectStep(record, refusedMachine(st));
    return -1;
}

int ScheddStepMachine::markStepPending(ScheddStep *record) {
    QdStep *st = record->step();
    int s = st->state_code;
    if (s != Step::IDLE && s != Step::UNEXPANDED && s != Step::SUBMISSION_ERR) {
        dprintfx(D_ALWAYS, "JOB_START: Step %s not marked idle.\n", record->stepId().data());
        verifyJobStatus(record);
        return -1;
    }
    if (st->start_count > 0 && !(st->stepVars().flags & StepVars::FLAG_RESTART)) {
        completeNonRestartableJob(record, 0);
        return -1;
    }
    if (st->flags & Step::FLAG_NO_ALLOCATE) return 1;
    for (int i = 0;; i++) {
        Status *status = nullptr;
        MzMachine *m = st->machineAt(i, &status);
        if (!m) break;
        if (!status) continue;
        record->enqueueStep(dynamic_cast<ScheddMachine *>(m), status, Status::PENDING);
        record->initDispatchUsage(m, status);
    }
    _d.requeueStep(record, Step::PENDING);
    _spool.storeStep(st, "int QdDaemon::markStepPending(ScheddStep*)");
    return 1;
}

void ScheddStepMachine::markStepRunning(ScheddStep *record) {
    QdStep *st = record ? record->step() : nullptr;
    if (!st || st->state_code == Step::RUNNING) return;
    if (interactive(st)) {
        for (int i = 0; i < record->machineCount; i++) {
            MzMachine *m = record->machines ? record->machines[i] : nullptr;
            Status *s = m ? st->machineStatus(m) : nullptr;
            if (!s || s->state_code != Status::READY) return;
        }
        if (record->machineCount == 0) return;
    } else {
        MzMachine *m = record->machines && record->machineCount > 0 ? record->machines[0] : nullptr;
        Status *s = m ? st->machineStatus(m) : nullptr;
        if (!s || s->state_code != Status::RUNNING) return;
    }
    // The central manager hears of Running once it is on disk: with the
    // caller's batch when one is open (this one joins it and leaves the
    // commit to it), else with this one, committed as it goes out of scope.
    SpoolBatch batch;
    st->start_count++;
    _d.requeueStep(record, Step::RUNNING);
    if (interactive(st)) _reports.tellAPI(record);
    _reports.tellCM(record, Step::RUNNING, Step::RUNNING);
    _d.notifyUser(record, 4, Step::RUNNING);
    _spool.storeStep(st, "void QdDaemon::markStepRunning(ScheddStep*)");
}
