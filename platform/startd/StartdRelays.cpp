#include "startd/StartdRelays.h"

#include "startd/Startd.h"

#include "coremz/model/CkptUpdateData.h"
#include "coremz/model/Machine.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "startd/Startd.h"

namespace {

int answer_one(MzStream &s) {
    s.encode();
    int one = 1;
    return s.route(one) && s.endofrecord(1);
}

// An order with nothing after its code, to a starter.
class StarterRelayOutboundTransaction : public OutboundTransAction {
  public:
    StarterRelayOutboundTransaction(int code, const string &stepId)
        : OutboundTransAction(code, MZ_SOCKET_STREAM), _step_id(stepId) {}
    void do_command() override {
        _result = _stream->endofrecord(1);
        if (!_result)
            dprintfx(D_ALWAYS, "Order %d for step %s cannot be sent to its starter.\n", command(),
                     _step_id.data());
    }
    int reInit(int retryCount) override { return retryCount < 3 ? 1 : 0; }

  private:
    string _step_id;
};

// 93 to the step's schedd: the report as one element, then one int
// answer. Tried three times in all.
class ScheddCkptUpdateOutboundTransaction : public OutboundTransAction {
  public:
    explicit ScheddCkptUpdateOutboundTransaction(const CkptUpdateData &d)
        : OutboundTransAction(MZ_CMD_CKPT_UPDATE, MZ_SOCKET_STREAM) {
        copyCkptReport(_update, d);
    }
    void startEvent() { _update.event = CkptUpdateData::CKPT_START; }
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override {
        MzStream &s = *_stream;
        s.encode();
        _result = Element::route_encode(s, &_update) && s.endofrecord(1);
        int ack = 0;
        if (_result) {
            s.decode();
            _result = s.skiprecord() && s.route(ack);
        }
        if (!_result)
            dprintfx(D_ALWAYS, "CkptUpdate: the schedd did not take the report of step %s.\n",
                     _update.step_id.data());
    }
    int reInit(int retryCount) override { return retryCount < 3 ? 1 : 0; }

  private:
    CkptUpdateData _update;
};

// The report goes on to the schedd whose start order the step is. The
// startd grants a starter's request itself: for the schedd that is the
// start of the checkpoint.
void relay_to_schedd(CkptUpdateData *d) {
    Startd *startd = Startd::theStartd;
    StartdStep step;
    if (!startd || !startd->steps().find(d->step_id, step) || step.schedd.length() == 0) {
        dprintfx(D_ALWAYS, "CkptUpdate: step %s is not known here; the report is not relayed.\n",
                 d->step_id.data());
        return;
    }
    ScheddCkptUpdateOutboundTransaction *tx = new ScheddCkptUpdateOutboundTransaction(*d);
    if (d->event == CkptUpdateData::CKPT_REQUEST) tx->startEvent();
    RefHolder<MachineQueue> q = startd->scheddQueue(step.schedd);
    q->enQueue(tx, nullptr);
}

}  // namespace

void UserTasksTerminatedInboundTransaction::do_command() {
    string id;
    _stream->decode();
    if (!_stream->route(id)) {
        _result = 0;
        return;
    }
    dprintfx(D_ALWAYS, "UserTasksTerminated: the tasks of step %s have ended (starter %d).\n",
             id.data(), int(_starter));
    _result = answer_one(*_stream);
}

int StartdCkptUpdateInboundTransaction::commandFilter() {
    if (StarterInboundTransAction::commandFilter() == 0) return 0;
    Startd *d = Startd::theStartd;
    if (d && d->masterRefusal(*_stream, _peer) == nullptr) {
        _refusal = nullptr;
        return 0;
    }
    return 1;
}

void StartdCkptUpdateInboundTransaction::do_command() {
    RefHolder<CkptUpdateData> d(new CkptUpdateData(), __PRETTY_FUNCTION__);
    Element *e = d.get();
    _stream->decode();
    _result = Element::route_decode(*_stream, e);
    if (_result) {
        dprintfx(D_ALWAYS, "CkptUpdate: step %s, event %s, return code %d.\n", d->step_id.data(),
                 d->eventName(), d->return_code);
        if (d->reply_flag == 0) _result = answer_one(*_stream);
        relay_to_schedd(d.get());
    }
    d.release();
}

int relayStepOrder(int code, const string &stepId, int64_t dispatchTime, Machine *from) {
    Startd *d = Startd::theStartd;
    string sender = from ? from->name() : string();
    pid_t pid = -1;
    int found = d ? d->steps().lookup(stepId, dispatchTime, sender, pid) : int(STEP_UNKNOWN);
    if (found != STEP_FOUND) {
        dprintfx(D_ALWAYS, "Order %d for step %s refused (%d).\n", code, stepId.data(), found);
        return found == STEP_UNKNOWN ? 0 : -1;
    }
    // The starter's own queue: it outlives this order (a queue made here
    // and let go at once could go before it sent anything).
    RefHolder<MachineQueue> q = d->starterQueue(pid);
    dprintfx(D_ALWAYS, "Order %d for step %s goes to its starter %d.\n", code, stepId.data(),
             int(pid));
    q->enQueue(new StarterRelayOutboundTransaction(code, stepId), nullptr);
    return 1;
}

void StepRelayInboundTransaction::do_command() {
    if (!readStepOrder()) return;
    answer(relayStepOrder(command(), _step_id, _dispatch_time, _peer));
}

void registerStartdRelays(CommandTable *table) {
    if (!table) return;
    table->registerCommand(MZ_CMD_USER_TASKS_TERMINATED, "UserTasksTerminated",
                           &CommandDriver<UserTasksTerminatedInboundTransaction>::run);
    table->registerCommand(MZ_CMD_CKPT_UPDATE, "CkptUpdate",
                           &CommandDriver<StartdCkptUpdateInboundTransaction>::run);
    table->registerCommand(MZ_CMD_COMPLETE_JOB, "CompleteJob",
                           &CommandDriver<StepRelayInboundTransaction>::run);
    table->registerCommand(MZ_CMD_PREEMPT_JOB, "JobPreempt",
                           &CommandDriver<StepRelayInboundTransaction>::run);
    table->registerCommand(MZ_CMD_JOB_RESUME, "JobResume",
                           &CommandDriver<StepRelayInboundTransaction>::run);
}
