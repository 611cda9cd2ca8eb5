/*
 * Takes two orders about a step from its schedd and passes them to the step's starter. For 64 the
 * handler reads the step id, finds the step, compares its schedd with the sender and hands a new
 * transaction to relayToStarter; for 163 it reads the fields and leaves the decision to
 * relayMasterPort. Either way the sender then gets 1 or -1. An order that cannot be read gets no
 * such answer: the transaction fails instead.
 */
#include "startd/StartdExecRelays.h"

#include "coremz/model/Machine.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"
#include "startd/Startd.h"
#include "startd/StartdServices.h"

namespace {

const char *peer_name(Machine *peer) { return peer ? peer->name().data() : "an unknown machine"; }

// 64 to the starter: the code alone.
class InitiateExecOutboundTransaction : public OutboundTransAction {
  public:
    // The id never goes to the starter; it is kept so that a failed send can be logged with its
    // step.
    explicit InitiateExecOutboundTransaction(const string &stepId)
        : OutboundTransAction(MZ_CMD_INITIATE_EXECUTABLE, MZ_SOCKET_STREAM), _step_id(stepId) {}
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override {
        _stream->encode();
        _result = _stream->endofrecord(1);
        if (!_result)
            dprintfx(D_ALWAYS, "InitiateExecutable for step %s cannot be sent to its starter.\n",
                     _step_id.data());
    }
    // Gives 1 for the counts 0, 1 and 2 and 0 from 3 on, so the count is bounded.
    int reInit(int retryCount) override { return retryCount < 3 ? 1 : 0; }

  private:
    string _step_id;
};

}  // namespace

void InitiateExecRelayInboundTransaction::do_command() {
    MzStream &s = *_stream;
    s.decode();
    if (!s.route(_step_id)) {
        dprintfx(D_ALWAYS, "InitiateExecutable: the order from %s cannot be read.\n",
                 peer_name(_peer));
        _result = 0;
        return;
    }
    Startd *d = Startd::theStartd;
    StartdStep step;
    // Without a startd object the step counts as unknown, and d is not used past this check.
    bool found = d && d->steps().find(_step_id, step);
    if (!found) {
        dprintfx(D_ALWAYS, "InitiateExecutable: step %s is not known here.\n", _step_id.data());
        answer(-1);
        return;
    }
    // A sender without a machine record is refused as well; this test comes first because the name
    // is read through the pointer.
    if (!_peer || !(step.schedd == _peer->name())) {
        dprintfx(D_ALWAYS | D_SECURITY,
                 "InitiateExecutable: step %s was not started by %s; refused.\n", _step_id.data(),
                 peer_name(_peer));
        answer(-1);
        return;
    }
    int sent = d->relayToStarter(_step_id, new InitiateExecOutboundTransaction(_step_id));
    if (sent)
        dprintfx(D_ALWAYS, "InitiateExecutable: step %s may start its executable.\n",
                 _step_id.data());
    else
        dprintfx(D_ALWAYS, "InitiateExecutable: step %s has no starter here.\n", _step_id.data());
    answer(sent ? 1 : -1);
}

void SendMasterPortInboundTransaction::do_command() {
    MzStream &s = *_stream;
    s.decode();
    int port = -1;
    string host;
    // The order of the reads is the order on the wire: step id, port, host. The sender has to
    // write them the same way.
    if (!s.route(_step_id) || !s.route(port) || !s.route(host)) {
        dprintfx(D_ALWAYS, "SendMasterPort: the order from %s cannot be read.\n", peer_name(_peer));
        _result = 0;
        return;
    }
    answer(relayMasterPort(_step_id, port, host, _peer) ? 1 : -1);
}

void registerStartdExecRelays(CommandTable *table) {
    if (!table) return;
    table->registerCommand(MZ_CMD_INITIATE_EXECUTABLE, "InitiateExecutable",
                           &CommandDriver<InitiateExecRelayInboundTransaction>::run);
    table->registerCommand(MZ_CMD_SEND_MASTER_PORT, "SendMasterPort",
                           &CommandDriver<SendMasterPortInboundTransaction>::run);
}
