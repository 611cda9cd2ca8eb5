/*
 * Keeps, per step id, the remote requester waiting for a checkpoint, and queues the answers that
 * go to it. An entry is remembered with its request block, then forgotten or taken once; taking it
 * removes it. The start failure path takes the entry itself, while sendRemoteCkptUpdate works from
 * the block its caller passes and never touches the map. One mutex covers the map and is not held
 * while anything is queued.
 */
#include "schedd/commands/ScheddCkptRemote.h"

#include <map>
#include <mutex>
#include <string>

#include "coremz/model/CkptUpdateData.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"
#include "schedd/commands/CkptUpdateOutbound.h"
#include "schedd/commands/TarnEventOutboundTransaction.h"

namespace {

// 146: the block, then a copy of the report; one int answer.
class RemoteCkptUpdateOutboundTransaction : public CkptUpdateOutbound {
  public:
    RemoteCkptUpdateOutboundTransaction(const CkptUpdateData &update, const RemoteCmdParms &block)
        : CkptUpdateOutbound(MZ_CMD_REMOTE_CKPT_UPDATE) {
        copyCkptReport(_update, update);
        // Set after the copy, so the block sent is the one given here, whatever the report held.
        _update.request_parms = block;
    }
    bool encodeUpdate(MzStream &s) override { return _update.routeWithRequest(s); }
    void sendFailed() override {
        dprintfx(D_ALWAYS,
                 "CKPT: Cannot send the checkpoint update of step %s to the serving Schedd.\n",
                 _update.step_id.data());
    }
};

struct RemoteRequester {
    std::string host;
    int port = -1;
    RemoteCmdParms block;
};
std::mutex requesters_lock;
std::map<std::string, RemoteRequester> requesters;

}  // namespace

void rememberRemoteCkptRequester(const string &stepId, const string &host, int port,
                                 const RemoteCmdParms &block) {
    std::lock_guard<std::mutex> l(requesters_lock);
    // A step has one entry: a second call for the same id overwrites host, port and block.
    RemoteRequester &r = requesters[stepId.data()];
    r.host = host.data();
    r.port = port;
    r.block = block;
}

void forgetRemoteCkptRequester(const string &stepId) {
    std::lock_guard<std::mutex> l(requesters_lock);
    requesters.erase(stepId.data());
}

bool takeRemoteCkptRequester(const string &stepId, const string &host, int port,
                             RemoteCmdParms &block) {
    std::lock_guard<std::mutex> l(requesters_lock);
    auto it = requesters.find(stepId.data());
    // Host and port must both match. An entry for port 5000 asked for with 5001 gives false and
    // stays in the map.
    if (it == requesters.end() || it->second.port != port || it->second.host != host.data())
        return false;
    // Copied out before the erase, which destroys the entry.
    block = it->second.block;
    requesters.erase(it);
    return true;
}

bool sendRemoteCkptUpdate(const CkptUpdateData &update, const string &host, int port,
                          const RemoteCmdParms &block) {
    string h;
    int p = -1;
    // The serving schedd is a machine of the configuration.
    MachineQueue *queue = ckptClientQueue(update.step_id, "RemoteCkptUpdate", host, port, h, p);
    if (!queue) return false;
    // The transaction holds its own copy of the report, so the caller's may be a local that ends
    // before the send.
    queue->enQueue(new RemoteCkptUpdateOutboundTransaction(update, block), nullptr);
    dprintfx(D_SCHEDD,
             "%s Checkpoint update (%s) of request %d of cluster %s queued to the serving Schedd "
             "on %s port %d.\n",
             update.step_id.data(), update.eventName(), block.request_id,
             block.issuing_cluster.data(), h.data(), p);
    return true;
}

bool sendRemoteCkptStartError(const string &stepId, const string &host, int port,
                              const string &text) {
    RemoteCmdParms block;
    // A negative port is refused before the take, so the remembered entry survives such a call.
    if (port < 0 || !takeRemoteCkptRequester(stepId, host, port, block)) return false;
    CkptUpdateData update;
    setCkptStartError(update, stepId, text);
    // The result is dropped on purpose: true tells tellCkptAPI that the requester was a remote
    // one, so it does not try the local client even when nothing could be queued.
    sendRemoteCkptUpdate(update, host, port, block);
    return true;
}
