#include "coremz/api/RemoteCmdClient.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "coremz/api/ApiClient.h"
#include "coremz/api/ParmsOrder.h"
#include "coremz/api/WaitedOrder.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/model/RemoteCmdParms.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/net/PeerIdentity.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"
#include "coremz/net/PortProbe.h"

namespace {

const char *const sig = "RemoteCmdClient::send()";

struct AnswerWait {
    std::string schedd_host;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    std::vector<std::string> messages;
    bool has_payload = false;
    std::string payload;
};

// 136 on the command's port: only from a daemon of the schedd's machine.
int answer_driver(MzStream &s, Machine *, void *arg) {
    AnswerWait *w = static_cast<AnswerWait *>(arg);
    MzConfig *config = MzNetProcess::theConfig;
    if (!PeerIdentity::isDaemonIdentity(s, PeerIdentity::daemonsUid(config)) ||
        !PeerIdentity::isHost(s, w->schedd_host.c_str())) {
        dprintfx(D_ALWAYS, "RemoteReturnCmd from user %s, not the schedd on %s: refused.\n",
                 s.userName().data(), w->schedd_host.c_str());
        return 0;
    }
    RemoteCmdAnswer a;
    if (!RemoteCmdClient::readAnswer(s, a)) return 0;
    std::lock_guard<std::mutex> l(w->m);
    if (w->done) return 1;
    for (int i = 0; i < a.messages.size(); i++) w->messages.push_back(a.messages[i].data());
    if (a.final_flag) {
        w->done = true;
        w->rc = a.rc;
        w->has_payload = a.data_kind == RemoteCmdAnswer::QUERY_ANSWER;
        w->payload.swap(a.payload);
        w->cv.notify_all();
    }
    return 1;
}

// The request and the schedd's acknowledgement (0: taken).
class RemoteCmdOrder : public WaitedOrder {
  public:
    RemoteCmdOrder(int subType, int uid, RemoteCmdParms &remote, CmdParms &parms)
        : WaitedOrder(MZ_CMD_REMOTE_CMD, KIND_SCHEDD),
          _sub_type(subType),
          _uid(uid),
          _remote(remote),
          _parms(parms) {}
    void do_command() override {
        _ran = true;
        MzStream &s = *_stream;
        s.encode();
        if (!s.route(_sub_type) || !s.route(_uid) || !_remote.route(s) || !_parms.route(s) ||
            !s.endofrecord(TRUE)) {
            _result = 0;
            return;
        }
        s.decode();
        answered = s.skiprecord() && s.route(answer);
        if (!answered) _result = 0;
    }
    bool answered = false;
    int answer = -1;

  private:
    int _sub_type, _uid;
    RemoteCmdParms &_remote;
    CmdParms &_parms;
};

}  // namespace

bool RemoteCmdClient::readAnswer(MzStream &s, RemoteCmdAnswer &a) {
    s.decode();
    if (!a.route(s)) return false;
    s.skiprecord();
    s.encode();
    int one = 1;
    return s.route(one) && s.endofrecord(1);
}

bool RemoteCmdClient::readAnswer(MzStream &s, int &rc, int &finalFlag,
                                 std::vector<std::string> &messages) {
    RemoteCmdAnswer a;
    bool ok = readAnswer(s, a);
    rc = a.rc;
    finalFlag = a.final_flag;
    for (int i = 0; i < a.messages.size(); i++) messages.push_back(a.messages[i].data());
    return ok;
}

RemoteCmdOutcome RemoteCmdClient::send(int subType, CmdParms &parms, const char *cluster,
                                       int queryCommand, const char *targetHost) {
    RemoteCmdOutcome out;
    MzConfig *config = MzNetProcess::theConfig;
    RefHolder<MzCluster> local =
        RefHolder<MzCluster>::adopt(config ? config->this_cluster() : nullptr, sig);
    RefHolder<MzMCluster> mine = local && local->multicluster
                                     ? RefHolder<MzMCluster>::adopt(local->getMCluster(), sig)
                                     : RefHolder<MzMCluster>();
    if (_process == nullptr || !mine) return out;
    std::vector<std::string> gateways;
    for (const Vector<string> *hosts : {&mine->outbound_hosts, &mine->inbound_hosts})
        for (int i = 0; i < hosts->size(); i++) gateways.push_back((*hosts)[i].data());
    out.state = RemoteCmdOutcome::NO_SCHEDD;
    if (gateways.empty()) return out;

    AnswerWait wait;
    CommandTable table;
    table.registerCommand(MZ_CMD_REMOTE_RETURN, "RemoteReturnCmd", &answer_driver);
    // The endpoint is declared first so that it outlives the listener:
    // a listener still running when the call returns early stops in its
    // destructor, and stopping reads each endpoint's ListenInfo.
    InetListenInfo endpoint(0);
    std::unique_ptr<Listener> listener(new Listener(&table, &wait));
    if (listener->startStream(&endpoint, 1) != 0) {
        out.state = RemoteCmdOutcome::NO_PORT;
        return out;
    }
    RemoteCmdParms remote;
    remote.issuing_cluster = mine->name();
    remote.remote_cluster = cluster != nullptr ? cluster : "";
    remote.orig_host = _process->hostName();
    remote.socket_port = endpoint.port;
    remote.query_command = queryCommand;
    remote.target_host = targetHost != nullptr ? targetHost : "";
    parms.user_name = mzapi::invokingUser();

    for (const std::string &host : gateways) {
        {
            // Answers are taken only from the schedd that took the request.
            std::lock_guard<std::mutex> l(wait.m);
            wait.schedd_host = host;
        }
        RemoteCmdOrder *order = new RemoteCmdOrder(subType, int(getuid()), remote, parms);
        order->get_ref(sig);
        run_order(host.c_str(), _process->scheddPort(), order);
        bool taken = order->ran() && order->answered && order->answer == 0;
        order->rel_ref(sig);
        if (!taken) continue;
        out.schedd = host;
        break;
    }
    if (out.schedd.empty()) return out;

    std::unique_lock<std::mutex> l(wait.m);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(_wait_seconds);
    while (!wait.done && std::chrono::steady_clock::now() < until) {
        if (wait.cv.wait_for(l, std::chrono::seconds(2), [&] { return wait.done; })) break;
        l.unlock();
        bool gone = mz_nothing_listens(out.schedd.c_str(), _process->scheddPort());
        l.lock();
        if (gone) break;
    }
    out.messages = wait.messages;
    if (!wait.done) {
        out.state = RemoteCmdOutcome::NO_ANSWER;
        return out;
    }
    out.state = RemoteCmdOutcome::ANSWERED;
    out.rc = wait.rc;
    out.has_payload = wait.has_payload;
    out.payload.swap(wait.payload);
    l.unlock();
    listener->stop();
    return out;
}
