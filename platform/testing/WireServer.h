// Test helper: a daemon's side of the wire in-process (a command table with
// test commands and a listener), a private munged for the credentials, and
// what the commands saw.
#ifndef COREMZ_WIRESERVER_TESTUTIL_H
#define COREMZ_WIRESERVER_TESTUTIL_H

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <string>
#include <vector>

#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/net/InboundTransAction.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/model/Machine.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/wire/MzStream.h"
#include "coremz/net/OutboundTransAction.h"
#include "testing/LogCapture.h"
#include "testing/MzTestCluster.h"

namespace wiretest {

enum { ADD_ONE = 31, SHOUT = 32, RECORD = 63 };

// What the server's commands saw, in arrival order.
struct Seen {
    std::mutex m;
    std::vector<int> values;
    std::vector<int> refused;
    std::vector<std::string> users;
    void add(int v, const string &user) {
        std::lock_guard<std::mutex> l(m);
        values.push_back(v);
        users.push_back(user.data());
    }
    std::vector<int> get() {
        std::lock_guard<std::mutex> l(m);
        return values;
    }
    size_t count() {
        std::lock_guard<std::mutex> l(m);
        return values.size();
    }
};

// Reads an int and answers it plus one; a negative int fails the
// transaction.
class AddOneCommand : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        int v = 0;
        _result = _stream->route(v);
        if (!_result) return;
        static_cast<Seen *>(driverArgument())->add(v, _stream->userName());
        if (v < 0) {
            _result = 0;
            return;
        }
        _stream->encode();
        int answer = v + 1;
        _result = _stream->route(answer) && _stream->endofrecord(TRUE);
    }
};

// Reads a text and answers it in capitals.
class ShoutCommand : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        string text;
        _result = _stream->route(text);
        if (!_result) return;
        std::string up = text.data();
        for (char &c : up) c = char(toupper((unsigned char)c));
        string answer(up.c_str());
        _stream->encode();
        _result = _stream->route(answer) && _stream->endofrecord(TRUE);
    }
};

// Records an int. On a connection it answers 1, or 0 for a negative int
// (refused); a datagram gets no answer.
class RecordCommand : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        int v = 0;
        _result = _stream->route(v);
        if (!_result) return;
        Seen *seen = static_cast<Seen *>(driverArgument());
        if (v >= 0) {
            seen->add(v, _stream->userName());
        } else {
            std::lock_guard<std::mutex> l(seen->m);
            seen->refused.push_back(v);
        }
        if (_stream->fileDesc() == nullptr) return;  // a datagram
        _stream->encode();
        int ack = v >= 0 ? 1 : 0;
        _result = _stream->route(ack) && _stream->endofrecord(TRUE);
    }
};

// The peer machine of every connection the server serves.
inline Machine &server_peer() {
    static Machine *m = [] {
        Machine *p = new Machine("wire-client.example");
        p->get_ref("test");
        return p;
    }();
    return *m;
}
inline std::atomic<int> &peer_lookups() {
    static std::atomic<int> n{0};
    return n;
}
inline Machine *count_peer(const char *) {
    peer_lookups()++;
    server_peer().get_ref("test");
    return &server_peer();
}

// An order that sends an int and expects the answer 1. What happened to it
// is kept in its record, which outlives it.
struct OrderRecord {
    std::atomic<int> enqueued{0};
    std::atomic<int> dequeued{0};
    std::atomic<int> cancelled{0};
    std::atomic<int> destroyed{0};
    std::mutex m;
    std::vector<int> reinits;
};

class RecordOut : public OutboundTransAction {
  public:
    RecordOut(int value, OrderRecord *rec, SocketType type = MZ_SOCKET_STREAM, int give_up_at = 0)
        : OutboundTransAction(RECORD, type), _value(value), _rec(rec), _give_up_at(give_up_at) {}
    ~RecordOut() override { _rec->destroyed++; }
    // Sender and receiver share this process here: an order that held the
    // process-wide control while it waits for its answer would keep the
    // receiving transaction from running.
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override {
        int v = _value;
        _result = _stream->route(v) && _stream->endofrecord(TRUE);
        if (!_result || _socket_type == MZ_SOCKET_DGRAM) return;
        _stream->decode();
        int ack = -1;
        _result = _stream->skiprecord() && _stream->route(ack) && ack == 1;
    }
    void enqueued(MachineQueue *q) override {
        OutboundTransAction::enqueued(q);
        _rec->enqueued++;
    }
    void dequeued() override {
        _rec->dequeued++;
        OutboundTransAction::dequeued();
    }
    void cancel() override { _rec->cancelled++; }
    int reInit(int retryCount) override {
        {
            std::lock_guard<std::mutex> l(_rec->m);
            _rec->reinits.push_back(retryCount);
        }
        if (_give_up_at > 0) return retryCount < _give_up_at ? 1 : 0;
        if (_move_to) {
            _move_to->enQueue(this, nullptr);
            return 2;
        }
        return OutboundTransAction::reInit(retryCount);
    }
    // After a failed send, put itself on queue instead.
    void moveOnFailureTo(MachineQueue *queue) { _move_to = queue; }

  private:
    int _value;
    OrderRecord *_rec;
    int _give_up_at;
    MachineQueue *_move_to = nullptr;
};

// A private munged, a command table with the three commands, and a
// listener serving them.
class WireTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(cluster.start_munge()) << mztest::read_file(cluster.dir() + "/munge/output");
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        table.registerCommand(ADD_ONE, "AddOne", CommandDriver<AddOneCommand>::run);
        table.registerCommand(SHOUT, "Shout", CommandDriver<ShoutCommand>::run);
        table.registerCommand(RECORD, "Record", CommandDriver<RecordCommand>::run);
        listener = std::make_unique<Listener>(&table, &seen);
        listener->setConnectionTimeout(5000);
        listener->setPeerMachineFcn(count_peer);
        peer_lookups() = 0;
        server_peer().transactionCounter().reset();
    }
    void TearDown() override {
        listener.reset();
        MzIdentity::setSocket(nullptr);
    }

    // A client connection to a TCP port on the loopback address.
    std::unique_ptr<MzStream> connect_tcp(int port) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
            ADD_FAILURE() << "connect: " << strerror(errno);
            if (fd >= 0) close(fd);
            return nullptr;
        }
        FileDesc *f = new FileDesc(fd);
        f->setTimeout(5000);
        return std::make_unique<MzStream>(f);
    }

    // Whether a line of the log holds text (the log keeps whole lines).
    bool logged(const std::string &text) {
        for (const std::string &l : log.lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    bool wait_logged(const std::string &text) {
        return mztest::wait_for([&] { return logged(text); }, 30000);
    }

    LogCapture log{D_ALWAYS | D_FULLDEBUG | D_SECURITY};
    mztest::TestCluster cluster;
    CommandTable table;
    Seen seen;
    std::unique_ptr<Listener> listener;
};

}  // namespace wiretest

#endif
