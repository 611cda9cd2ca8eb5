#include "coremz/api/RemoteCmdClient.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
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
#include "coremz/runtime/FileDesc.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"
#include "coremz/net/PortProbe.h"

namespace {

const char *const sig = "RemoteCmdClient::send()";

// The parts of an answer, from the connection's thread to the reader's:
// a descriptor object whose reads take the parts in order, the end of the
// data once the feed is closed and read. At most MAX_QUEUED parts wait
// for the reader; the connection's thread waits (bounded) for room.
class PartFeed : public FileDesc {
  public:
    enum { MAX_QUEUED = 16 };
    PartFeed() : FileDesc(-1) {}
    ssize_t read(void *buf, size_t len) override {
        std::unique_lock<std::mutex> l(_m);
        if (!_cv.wait_for(l, std::chrono::milliseconds(timeout()),
                          [&] { return !_parts.empty() || _closed; })) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (_parts.empty()) return 0;
        const std::string &front = _parts.front();
        size_t n = std::min(len, front.size() - _at);
        memcpy(buf, front.data() + _at, n);
        _at += n;
        if (_at == front.size()) {
            _parts.pop_front();
            _at = 0;
            _cv.notify_all();
        }
        return ssize_t(n);
    }
    ssize_t write(const void *, size_t) override {
        errno = EBADF;
        return -1;
    }
    // Takes the bytes of part (it is left empty); false once the reader
    // has stopped or gave no room within the time-out.
    bool push(std::string &part) {
        std::unique_lock<std::mutex> l(_m);
        if (!_cv.wait_for(l, std::chrono::milliseconds(timeout()),
                          [&] { return _reader_gone || _parts.size() < MAX_QUEUED; }))
            _reader_gone = true;
        if (_reader_gone) return false;
        if (!part.empty()) {
            _parts.emplace_back();
            _parts.back().swap(part);
        }
        _cv.notify_all();
        return true;
    }
    // No more parts: the reader meets the end of the data.
    void close() {
        std::lock_guard<std::mutex> l(_m);
        _closed = true;
        _cv.notify_all();
    }
    // The reader has stopped: what waits, and what still comes, is dropped.
    void readerDone() {
        std::lock_guard<std::mutex> l(_m);
        _reader_gone = true;
        _parts.clear();
        _at = 0;
        _cv.notify_all();
    }

  private:
    std::mutex _m;
    std::condition_variable _cv;
    std::deque<std::string> _parts;
    size_t _at = 0;
    bool _closed = false;
    bool _reader_gone = false;
};

struct AnswerWait {
    std::string schedd_host;
    std::string cluster;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    std::vector<std::string> messages;
    bool has_payload = false;
    std::string payload;
    // With a reader: the answer's parts go here.
    std::shared_ptr<PartFeed> feed;
    bool parts_started = false;
};

// The parts of an answer, the first in a, into the feed until the final
// record (in a); false when the connection ended first.
bool take_parts(MzStream &s, AnswerWait *w, RemoteCmdAnswer &a) {
    const int id = a.request_id;
    bool fed = true;
    while (a.isPart()) {
        fed = fed && w->feed->push(a.payload);
        s.decode();
        if (!a.route(s) || a.request_id != id) return false;
        s.skiprecord();
    }
    if (fed) w->feed->push(a.payload);
    a.payload.clear();
    return true;
}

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
    s.decode();
    if (!a.route(s)) return 0;
    s.skiprecord();
    const bool parts = a.isPart();
    if (parts) {
        {
            // Parts only when asked for, and one answer in parts.
            std::lock_guard<std::mutex> l(w->m);
            if (!w->feed || w->done || w->parts_started) return 0;
            w->parts_started = true;
            w->cv.notify_all();
        }
        bool whole = take_parts(s, w, a);
        w->feed->close();
        if (!whole) {
            std::lock_guard<std::mutex> l(w->m);
            w->done = true;
            w->rc = -2;
            w->messages.push_back(
                string::format("The answer from cluster %s was cut short.\n", w->cluster.c_str())
                    .data());
            w->cv.notify_all();
            return 0;
        }
    }
    s.encode();
    int one = 1;
    // An answer whose acknowledgement fails is not taken (it comes again);
    // parts, once passed on, are.
    if (!(s.route(one) && s.endofrecord(1)) && !parts) return 0;
    std::lock_guard<std::mutex> l(w->m);
    if (w->done) return 1;
    for (int i = 0; i < a.messages.size(); i++) w->messages.push_back(a.messages[i].data());
    if (a.final_flag) {
        w->done = true;
        w->rc = a.rc;
        w->has_payload = !parts && a.data_kind == RemoteCmdAnswer::QUERY_ANSWER;
        w->payload.swap(a.payload);
        w->cv.notify_all();
    }
    return 1;
}

// The request and the schedd's acknowledgement (0: taken).
class RemoteCmdOrder : public WaitedOrder {
  public:
    RemoteCmdOrder(int subType, int uid, RemoteCmdParms &remote, CmdParms &parms, bool parts)
        : WaitedOrder(MZ_CMD_REMOTE_CMD, KIND_SCHEDD),
          _sub_type(subType),
          _uid(uid),
          _remote(remote),
          _parms(parms),
          _form(parts ? RemoteCmdRequest::IN_PARTS : RemoteCmdRequest::WHOLE) {}
    void do_command() override {
        _ran = true;
        MzStream &s = *_stream;
        s.encode();
        // The answer form's word only when parts are asked for.
        if (!s.route(_sub_type) || !s.route(_uid) || !_remote.route(s) || !_parms.route(s) ||
            (_form != RemoteCmdRequest::WHOLE && !RemoteCmdRequest::routeAnswerForm(s, _form)) ||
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
    int _form;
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
                                       int queryCommand, const char *targetHost,
                                       const RemoteAnswerReader *reader) {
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
    wait.cluster = cluster != nullptr ? cluster : "";
    if (reader != nullptr) wait.feed = std::make_shared<PartFeed>();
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
        RefHolder<RemoteCmdOrder> order(
            new RemoteCmdOrder(subType, int(getuid()), remote, parms, reader != nullptr), sig);
        run_order(host.c_str(), _process->scheddPort(), order.get());
        bool taken = order->ran() && order->answered && order->answer == 0;
        if (!taken) continue;
        out.schedd = host;
        break;
    }
    if (out.schedd.empty()) return out;

    std::unique_lock<std::mutex> l(wait.m);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(_wait_seconds);
    bool reader_ran = false;
    for (;;) {
        if (wait.parts_started && !reader_ran) {
            // The answer comes in parts: read as it comes, here. A short one
            // may have come whole (and its final record) before this thread
            // looks: its parts wait in the closed feed and are read all the
            // same.
            reader_ran = true;
            l.unlock();
            bool ok;
            {
                MzStream st(wait.feed.get(), 0);
                st.decode();
                ok = st.skiprecord() && (*reader)(st);
            }
            wait.feed->readerDone();
            l.lock();
            out.read_as_it_came = true;
            out.read_ok = ok;
            continue;
        }
        if (wait.done || std::chrono::steady_clock::now() >= until) break;
        auto ready = [&] { return wait.done || (wait.parts_started && !reader_ran); };
        if (wait.cv.wait_for(l, std::chrono::seconds(2), ready)) continue;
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
