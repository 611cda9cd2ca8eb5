#include "schedd/commands/ScheddApiClient.h"

#include <ctime>

#include "coremz/model/CkptUpdateData.h"
#include "coremz/model/Job.h"
#include "coremz/model/Step.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/runtime/Nls.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddJob.h"
#include "schedd/records/ScheddStep.h"
#include "schedd/commands/CkptUpdateOutbound.h"
#include "schedd/commands/ScheddCkptRemote.h"
#include "schedd/commands/TarnEventOutboundTransaction.h"

namespace {

// The start-failure update to a step's checkpoint client: the update as
// one element, then one int answer. Tried three times in all.
class CkptStartErrorOutboundTransaction : public CkptUpdateOutbound {
  public:
    CkptStartErrorOutboundTransaction(const string &stepId, const string &text)
        : CkptUpdateOutbound(MZ_CMD_CKPT_UPDATE) {
        setCkptStartError(_update, stepId, text);
    }
    void sendFailed() override {
        dprintfx(D_ALWAYS, "CKPT: Cannot send the checkpoint status of step %s to its client.\n",
                 _update.step_id.data());
    }
};

}  // namespace

void tellAPI(ScheddStep *record) {
    QdStep *st = record ? record->step() : nullptr;
    if (!st) return;
    ScheddJob *jr = record->jobRecord();
    QdJob *job = jr ? jr->job() : nullptr;
    string host;
    int port = -1;
    const char *state = Step::stateName(st->state_code);
    if (!apiClientOf(job, host, port)) {
        dprintfx(D_ALWAYS, "tellAPI: Unable to send state %s to %s.\n", state,
                 job ? job->submit_host.data() : "(no job)");
        return;
    }
    TarnEventOutboundTransaction *tx = new TarnEventOutboundTransaction(record);
    apiClientQueue(host, port)->enQueue(tx, nullptr);
    dprintfx(D_SCHEDD, "tellAPI: Sent state %s to %s.\n", state, host.data());
}

void tellCkptAPI(ScheddStep *record) {
    QdStep *st = record ? record->step() : nullptr;
    if (!st || st->ckptRequesterPort < 0) return;
    string host = st->ckptRequesterHost;
    int port = st->ckptRequesterPort;
    // Answered once, whether or not it can be delivered.
    st->ckptRequesterPort = -1;
    string text;
    dprintfToBuf(text, 2, 6, 17,
                 "%s: Step %s terminated before checkpoint status could be determined.\n",
                 "Miroz_schedd", record->stepId().data());
    // Another cluster's user waits through its serving schedd.
    if (sendRemoteCkptStartError(record->stepId(), host, port, text)) return;
    // The client is reached as an API client is: on a machine of the
    // configuration, on a port from 1 to 65535.
    string h;
    int p = -1;
    if (!apiClientAddress(host, port, h, p)) {
        dprintfx(D_ALWAYS,
                 "tellCkptAPI: Unable to answer the checkpoint client of step %s on %s port %d.\n",
                 record->stepId().data(), host.data(), port);
        return;
    }
    apiClientQueue(h, p)->enQueue(new CkptStartErrorOutboundTransaction(record->stepId(), text),
                                  nullptr);
    dprintfx(D_SCHEDD, "tellCkptAPI: %s", text.data());
}
