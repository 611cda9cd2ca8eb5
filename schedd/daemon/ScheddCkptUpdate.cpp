/*
 * Takes checkpoint reports from the startds, applies them to the step and passes them on to the
 * waiting requester and the central manager. do_command reads and acknowledges a report, locks the
 * step's record and checks the sender before processData acts on the step. The processCkpt methods
 * work on the step's order fields, which that lock guards, and each sends through the functions at
 * the top. Start failures found by the schedd itself take the same road to the requester through
 * sendCkptStartError.
 */
#include "schedd/daemon/ScheddCkptUpdate.h"

#include <ctime>

#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/CkptParms.h"
#include "coremz/model/StepVars.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/net/PeerIdentity.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Element.h"
#include "schedd/commands/CkptUpdateOutbound.h"
#include "coremz/wire/MzStream.h"
#include "schedd/commands/ScheddCkptRemote.h"
#include "schedd/commands/TarnEventOutboundTransaction.h"
#include "schedd/daemon/QdDaemon.h"
#include "coremz/model/MzMachine.h"
#include "coremz/runtime/RefHolder.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddStep.h"

namespace {

// 93 with a copy of the report. To a requester: the report, then one int
// answer, tried three times in all. To the central manager: the report,
// not answered.
class CkptUpdateOutboundTransaction : public CkptUpdateOutbound {
  public:
    CkptUpdateOutboundTransaction(const CkptUpdateData &update, bool answered)
        : CkptUpdateOutbound(MZ_CMD_CKPT_UPDATE, answered) {
        // The report is copied because sending happens later from a queue, when the caller's
        // object, a local in sendCkptStartError, is gone.
        copyCkptReport(_update, update);
    }
    void sendFailed() override {
        dprintfx(D_ALWAYS, "CKPT: Cannot send the checkpoint update of step %s (%s).\n",
                 _update.step_id.data(), _answered ? "requester" : "central manager");
    }
};

// Gives null for a null step as well as for one of another type, so the handlers test the result
// once for both.
QdStep *qd_step(Step *step) { return dynamic_cast<QdStep *>(step); }

// The step's checkpoint requester, answered with the report: the
// requester is forgotten whether or not the answer can be queued.
void answer_requester(QdStep *st, const CkptUpdateData &update) {
    if (st->ckptRequesterPort < 0) return;
    sendCkptUpdateToRequester(update, st->ckptRequesterHost, st->ckptRequesterPort);
    // With the port at -1 a later report returns at the first test, so an order is answered at
    // most once.
    st->ckptRequesterPort = -1;
}

}  // namespace

// Picks the route to the requester. Remote parameters from the caller, or else those remembered
// for this step and address, send the report to the other cluster; without either it goes to a
// local client. True means queued, not delivered.
bool sendCkptUpdateToRequester(const CkptUpdateData &update, const string &host, int port,
                               const RemoteCmdParms *remote) {
    if (port < 0) return false;
    // Declared outside the if because remote may point to it until the remote send below.
    RemoteCmdParms remembered;
    if (remote == nullptr && takeRemoteCkptRequester(update.step_id, host, port, remembered))
        remote = &remembered;
    if (remote != nullptr) return sendRemoteCkptUpdate(update, host, port, *remote);
    string h;
    int p = -1;
    // The requester is reached as an API client is: on a machine of the
    // configuration, on a port from 1 to 65535.
    MachineQueue *queue = ckptClientQueue(update.step_id, "CkptUpdate", host, port, h, p);
    if (!queue) return false;
    queue->enQueue(new CkptUpdateOutboundTransaction(update, true), nullptr);
    dprintfx(D_SCHEDD, "%s Checkpoint update (%s) queued to the requester on %s port %d.\n",
             update.step_id.data(), update.eventName(), h.data(), p);
    return true;
}

bool sendCkptStartError(const string &stepId, const string &host, int port, const string &text,
                        const RemoteCmdParms *remote) {
    if (port < 0) return false;
    CkptUpdateData update;
    setCkptStartError(update, stepId, text);
    return sendCkptUpdateToRequester(update, host, port, remote);
}

void sendCkptUpdateToCM(const CkptUpdateData &update) {
    // Without a process object the report is dropped silently.
    if (MzNetProcess *p = MzNetProcess::theMzNetProcess)
        p->queueNegotiator(new CkptUpdateOutboundTransaction(update, false));
}

int ScheddCkptUpdateData::processCkptStart(Step *step) {
    int rc = CkptUpdateData::processCkptStart(step);
    sendCkptUpdateToCM(*this);
    // ckpt_time is looked at only after the base method has handled the start. A null step skips
    // the store, but the central manager is still told.
    if (step && step->ckpt_time > 0)
        if (QdDaemon *d = QdDaemon::theQdDaemon) d->storeCompleteStepStatus(step, step->state_code);
    return rc;
}

int ScheddCkptUpdateData::processCkptStartFail(Step *step) {
    QdStep *st = qd_step(step);
    QdDaemon *d = QdDaemon::theQdDaemon;
    if (!st || !d) return 0;
    st->messages(message);
    answer_requester(st, *this);
    st->ckpt_in_progress = 0;
    st->ckptOrderType = 0;
    // A nonzero ckpt_time is the mark of a started checkpoint. Only then is the central manager
    // told of the failure, and the mark is cleared afterwards.
    if (st->ckpt_time != 0) {
        sendCkptUpdateToCM(*this);
        st->ckpt_time = 0;
    }
    d->storeCompleteStepStatus(st, st->state_code);
    // An interactive step with this flag is acted on after the failure too; removal takes
    // precedence when both marks are set.
    if (_record && QdDaemon::isInteractive(st) &&
        (st->stepVars().flags & StepVars::FLAG_QUIESCOR_CKPT)) {
        if (st->removeAfterCkpt)
            d->removeStep(_record);
        else if (st->ckptOrderFlag)
            d->vacateStep(_record);
    }
    return 1;
}

int ScheddCkptUpdateData::processCkptEnd(Step *step) {
    QdStep *st = qd_step(step);
    QdDaemon *d = QdDaemon::theQdDaemon;
    if (!st || !d) return 0;
    int rc = CkptUpdateData::processCkptEnd(step);
    // Kept in a local because the field is cleared further down, while the last condition still
    // needs the type.
    int type = st->ckptOrderType;
    if (return_code == 0) st->editStepVars().flags |= StepVars::FLAG_RESTART_FROM_CKPT;
    st->messages(message);
    if (type == CkptParms::CKPT_AND_HOLD) {
        // The step goes on user hold; its vacate after the checkpoint
        // tells the central manager so.
        st->flags |= Step::FLAG_USER_HOLD;
        st->user_hold_time = int64_t(time(nullptr));
        st->last_hold_time = st->user_hold_time;
        dprintfx(D_ALWAYS, "%s Step is put on user hold after its checkpoint.\n", st->id().data());
    }
    answer_requester(st, *this);
    st->ckptOrderType = 0;
    sendCkptUpdateToCM(*this);
    d->storeCompleteStepStatus(st, st->state_code);
    if (_record && QdDaemon::isInteractive(st) &&
        (st->stepVars().flags & StepVars::FLAG_QUIESCOR_CKPT) &&
        (return_code != 0 || type == CkptParms::CKPT_AND_CONTINUE)) {
        if (st->removeAfterCkpt)
            d->removeStep(_record);
        else if (st->ckptOrderFlag)
            d->vacateStep(_record);
    }
    return rc;
}

void ScheddCkptUpdateInboundTransaction::do_command() {
    static const char *sig = "void ScheddCkptUpdateInboundTransaction::do_command()";
    MzStream &s = *_stream;
    RefHolder<ScheddCkptUpdateData> data(new ScheddCkptUpdateData(), sig);
    s.decode();
    Element *target = data.get();
    // The pointer comparison makes sure that the report was read into data and not into some other
    // object.
    if (!Element::route_decode(s, target) || target != data.get() || !data->verify_content()) {
        dprintfx(D_ALWAYS, "CkptUpdate from %s cannot be read; dropped.\n",
                 _peer ? _peer->name().data() : "(unknown)");
        _result = 0;
        return;
    }
    s.encode();
    int one = 1;
    // The 1 goes out before the step is looked up, so it tells the sender that the report was
    // read, not that it was applied.
    _result = s.route(one) && s.endofrecord(1);
    QdDaemon *d = QdDaemon::theQdDaemon;
    ScheddStep *record = d ? d->findStep(data->step_id, "ScheddCkptUpDate") : nullptr;
    if (!record) return;
    record->Lock(sig);
    QdStep *st = record->step();
    // Only the startd of a machine of the step reports its checkpoint.
    bool from_step_machine = false;
    // The loop ends at the first missing machine and is not entered for a null step. Such a step
    // therefore counts as refused, and processData always gets a real one.
    for (int i = 0; st && !from_step_machine; i++) {
        MzMachine *m = st->machineAt(i);
        if (!m) break;
        from_step_machine = PeerIdentity::isHost(s, m->name().data());
    }
    if (!from_step_machine) {
        dprintfx(D_ALWAYS | D_SECURITY,
                 "CkptUpdate (%s) for step %s from %s, not a machine of the step; refused.\n",
                 data->eventName(), data->step_id.data(),
                 _peer ? _peer->name().data() : "(unknown)");
    } else {
        dprintfx(D_SCHEDD, "%s Checkpoint update %s, return code %d.\n", data->step_id.data(),
                 data->eventName(), data->return_code);
        // Must come before processData: without the record the handlers skip their remove and
        // vacate branches.
        data->setRecord(record);
        data->processData(st);
    }
    // Both outcomes end here. The lock is given up while the reference still holds the record.
    record->UnLock(sig);
    record->rel_stepRef(sig);
}

void registerCkptUpdateCommands(CommandTable *t) {
    t->registerCommand(MZ_CMD_CKPT_UPDATE, &CommandDriver<ScheddCkptUpdateInboundTransaction>::run);
}
