// A daemon built on the frame, started by its main in a child process,
// serving a client's batch of two commands on its stream port over an
// authenticated connection, and ended by SIGTERM.
#include "coremz/frame/MzNetProcess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/InboundTransAction.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/config/MzConfig.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/wire/MzStream.h"
#include "testing/NetProcessHelpers.h"
#include "coremz/net/OutboundTransAction.h"
#include "testing/MzTestCluster.h"

namespace {

int note_fd = -1;

// Answers an int with the int plus one.
class AddOne : public InboundTransAction {
  public:
    AddOne(MzStream &s, Machine *m) : InboundTransAction(s, m) {}
    void do_command() override {
        int v = 0;
        _result = _stream->route(v);
        if (!_result) return;
        ForkedChild::note(note_fd, "AddOne " + std::to_string(v) + " from " +
                                       _stream->userName().data() + " on " +
                                       std::to_string(_stream->get_fd()));
        _stream->encode();
        int answer = v + 1;
        _result = _stream->route(answer) && _stream->endofrecord(TRUE);
    }
};

// Answers a text with the text in upper case.
class Shout : public InboundTransAction {
  public:
    Shout(MzStream &s, Machine *m) : InboundTransAction(s, m) {}
    void do_command() override {
        string text;
        _result = _stream->route(text);
        if (!_result) return;
        ForkedChild::note(note_fd, std::string("Shout ") + text.data() + " on " +
                                       std::to_string(_stream->get_fd()));
        std::string up(text.data());
        for (char &c : up) c = (char)toupper((unsigned char)c);
        string answer(up.c_str());
        _stream->encode();
        _result = _stream->route(answer) && _stream->endofrecord(TRUE);
    }
};

class TwoCommandDaemon : public MzNetProcess {
  public:
    TwoCommandDaemon() : MzNetProcess(1) {}
    int initialize(int argc, char **argv) override {
        int rc = MzNetProcess::initialize(argc, argv);
        commandTable()->registerCommand(MZ_CMD_JOB_PRIO, "AddOne", CommandDriver<AddOne>::run);
        commandTable()->registerCommand(MZ_CMD_JOB_FLAGS, "Shout", CommandDriver<Shout>::run);
        return rc;
    }
    int netprocessStreamPort() override {
        return theConfig ? theConfig->param_int("NEGOTIATOR_PORT", -1) : -1;
    }
    void startThreads() override {
        MzNetProcess::startThreads();
        ForkedChild::note(note_fd, streamListenInfo() ? "listening" : "not listening");
    }
};

// The client's side: writes its payload and reads the answer.
class AddOneOut : public OutboundTransAction {
  public:
    explicit AddOneOut(int v) : OutboundTransAction(MZ_CMD_JOB_PRIO, MZ_SOCKET_STREAM), value(v) {}
    void do_command() override {
        _result = _stream->route(value) && _stream->endofrecord(TRUE);
        if (!_result) return;
        _stream->decode();
        _result = _stream->skiprecord() && _stream->route(answer);
        _stream->encode();
    }
    int reInit(int) override { return 0; }
    void dequeued() override {
        done = 1;
        OutboundTransAction::dequeued();
    }
    int value;
    int answer = -1;
    std::atomic<int> done{0};
};

class ShoutOut : public OutboundTransAction {
  public:
    explicit ShoutOut(const char *t)
        : OutboundTransAction(MZ_CMD_JOB_FLAGS, MZ_SOCKET_STREAM), text(t) {}
    void do_command() override {
        _result = _stream->route(text) && _stream->endofrecord(TRUE);
        if (!_result) return;
        _stream->decode();
        _result = _stream->skiprecord() && _stream->route(answer);
        _stream->encode();
    }
    int reInit(int) override { return 0; }
    void dequeued() override {
        done = 1;
        OutboundTransAction::dequeued();
    }
    string text;
    string answer;
    std::atomic<int> done{0};
};

TEST(MzNetProcessDaemonTest, ServesATwoCommandBatchOnItsPortAndStopsOnSigterm) {
    mztest::TestCluster cluster;
    ASSERT_TRUE(cluster.start_munge()) << mztest::read_file(cluster.dir() + "/munge/output");
    cluster.write_config();
    int port = cluster.port("NEGOTIATOR_PORT");
    ASSERT_GT(port, 0);
    std::string config = cluster.config_file();

    ForkedChild child;
    ASSERT_TRUE(child.start([&](int fd) {
        note_fd = fd;
        setenv("MIROZ_CONFIG", config.c_str(), 1);
        TwoCommandDaemon d;
        const char *argv[] = {"Miroz_testd", nullptr};
        int rc = d.main(1, const_cast<char **>(argv));
        ForkedChild::note(fd, "main returned " + std::to_string(rc));
        return rc;
    }));
    ASSERT_TRUE(child.wait_for_text("listening\n", 5000)) << child.output();
    ASSERT_EQ(child.output().find("not listening"), std::string::npos) << child.output();

    MzIdentity::setSocket(cluster.munge_socket().c_str());
    AddOneOut *add = new AddOneOut(41);
    ShoutOut *shout = new ShoutOut("hello");
    add->get_ref("test");
    shout->get_ref("test");
    MachineQueue *q = new MachineQueue("127.0.0.1", port, MZ_SOCKET_STREAM);
    q->setConnectTimeout(5000);
    q->setTimeout(5000);
    q->enQueue(add, nullptr);
    q->enQueue(shout, nullptr);
    EXPECT_TRUE(mztest::wait_for([&] { return add->done && shout->done; }, 5000));
    EXPECT_EQ(add->answer, 42);
    EXPECT_STREQ(shout->answer.data(), "HELLO");
    q->rel_ref("test");
    add->rel_ref("test");
    shout->rel_ref("test");
    MzIdentity::setSocket(nullptr);

    // Both on one connection, in order; the peer's user came from its
    // credential.
    std::string me = getpwuid(geteuid())->pw_name;
    EXPECT_TRUE(child.wait_for_text("Shout hello", 5000)) << child.output();
    const std::string &out = child.output();
    size_t a = out.find("AddOne 41 from " + me + " on "), b = out.find("Shout hello on ");
    ASSERT_NE(a, std::string::npos) << out;
    ASSERT_NE(b, std::string::npos) << out;
    EXPECT_LT(a, b);
    std::string fd_a = out.substr(a, out.find('\n', a) - a);
    fd_a = fd_a.substr(fd_a.rfind(' ') + 1);
    std::string fd_b = out.substr(b, out.find('\n', b) - b);
    fd_b = fd_b.substr(fd_b.rfind(' ') + 1);
    EXPECT_EQ(fd_a, fd_b) << out;

    kill(child.pid(), SIGTERM);
    int status = 0;
    ASSERT_TRUE(child.wait_exit(5000, &status)) << child.output();
    ASSERT_TRUE(WIFEXITED(status)) << child.output();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(child.output().find("main returned 0"), std::string::npos) << child.output();
}

}  // namespace
