#include "coremz/api/AnswerPort.h"

#include <chrono>

#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/RemoteCmdParms.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/net/PeerIdentity.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"

AnswerPort::AnswerPort(std::function<void(const std::string &)> shown)
    : _shown(std::move(shown)), _table(new CommandTable()) {
    _table->registerCommand(MZ_CMD_REMOTE_RETURN, "RemoteReturnCmd", &AnswerPort::driver);
}

AnswerPort::~AnswerPort() { stop(); }

bool AnswerPort::open() {
    _listener.reset(new Listener(_table.get(), this));
    _endpoint.reset(new InetListenInfo(0));
    if (_listener->startStream(_endpoint.get(), 1) == 0) return true;
    _listener.reset();
    _endpoint.reset();
    return false;
}

int AnswerPort::port() const { return _endpoint ? _endpoint->port : 0; }

void AnswerPort::stop() {
    if (_listener) _listener->stop();
}

int AnswerPort::driver(MzStream &s, Machine *, void *arg) {
    return static_cast<AnswerPort *>(arg)->take(s);
}

int AnswerPort::take(MzStream &s) {
    MzConfig *config = MzNetProcess::theConfig;
    if (!PeerIdentity::isClusterDaemon(s, config, PeerIdentity::daemonsUid(config))) {
        dprintfx(D_ALWAYS, "RemoteReturnCmd from user %s, not a daemon of this cluster: refused.\n",
                 s.userName().data());
        return 0;
    }
    RemoteCmdAnswer a;
    s.decode();
    if (!a.route(s)) return 0;
    s.skiprecord();
    std::string text;
    for (int i = 0; i < a.messages.size(); i++) text += a.messages[i].data();
    // The answer is acknowledged holding the port's lock, and taken in
    // before the lock goes: the daemon sends its next answer only once this
    // one is acknowledged, so the next one's thread finds this one in (a
    // text after the final one is never shown). An answer whose
    // acknowledgement fails is not taken: the daemon sends it again.
    std::lock_guard<std::mutex> l(_m);
    s.encode();
    int one = 1;
    if (!s.route(one) || !s.endofrecord(1)) return 0;
    if (_done) return 1;
    // Shown now: a success's texts, and what comes before the end.
    if ((!a.final_flag || a.rc == 0) && !text.empty()) {
        if (text.back() != '\n') text += "\n";
        if (_shown) _shown(text);
    } else if (a.final_flag) {
        _final_text = text;
    }
    if (a.final_flag) {
        _done = true;
        _rc = a.rc;
        _cv.notify_all();
    }
    return 1;
}

AnswerPort::Outcome AnswerPort::waitFinal(int seconds, const std::function<bool()> &stillThere,
                                          int &rc, std::string &text) {
    std::unique_lock<std::mutex> l(_m);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    Outcome out = LATE;
    while (!_done && std::chrono::steady_clock::now() < until) {
        if (_cv.wait_for(l, std::chrono::seconds(2), [&] { return _done; })) break;
        if (!stillThere) continue;
        l.unlock();
        bool there = stillThere();
        l.lock();
        if (!there && !_done) {
            out = GONE;
            break;
        }
    }
    if (_done) {
        out = FINAL;
        rc = _rc;
        text = _final_text;
    }
    return out;
}
