// The single-threaded frame with real connections: a Unix-domain socket
// served on the dispatcher thread, and transactions to the local startd
// that are done when queueLocalStartd returns.
#include "coremz/frame/MzSingleNetProcess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "coremz/runtime/DaemonNames.h"
#include "coremz/net/InboundTransAction.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/config/MzConfig.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/wire/MzStream.h"
#include "testing/NetProcessHelpers.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/frame/SingleThread.h"
#include "coremz/runtime/Thread.h"
#include "testing/MzTestCluster.h"

namespace {

int note_fd = -1;
std::thread::id loop_thread;

// Answers an int with the int plus one.
class AddOne : public InboundTransAction {
  public:
    AddOne(MzStream &s, Machine *m) : InboundTransAction(s, m) {}
    // The stand-in startd of one test runs in the sender's process, whose
    // sending side holds the process-wide control while it waits for the
    // answer: this side runs without it.
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override {
        int v = 0;
        _result = _stream->route(v);
        if (!_result) return;
        if (note_fd >= 0)
            ForkedChild::note(
                note_fd,
                "AddOne " + std::to_string(v) +
                    (std::this_thread::get_id() == loop_thread ? " on loop" : " elsewhere"));
        _stream->encode();
        int answer = v + 1;
        _result = _stream->route(answer) && _stream->endofrecord(TRUE);
    }
};

class AddOneOut : public OutboundTransAction {
  public:
    explicit AddOneOut(int v, int retries = 0)
        : OutboundTransAction(MZ_CMD_JOB_PRIO, MZ_SOCKET_STREAM), value(v), retries(retries) {}
    void do_command() override {
        _result = _stream->route(value) && _stream->endofrecord(TRUE);
        if (!_result) return;
        _stream->decode();
        _result = _stream->skiprecord() && _stream->route(answer);
        _stream->encode();
    }
    int reInit(int count) override {
        failures = count;
        return count <= retries ? 1 : 0;
    }
    void dequeued() override {
        done = 1;
        OutboundTransAction::dequeued();
    }
    void cancel() override { cancelled = 1; }
    int value;
    int retries;
    int answer = -1;
    int failures = 0;
    std::atomic<int> done{0};
    std::atomic<int> cancelled{0};
};

class UnixDaemon : public MzSingleNetProcess {
  public:
    explicit UnixDaemon(std::string path) : MzSingleNetProcess(2), _path(std::move(path)) {}
    int initialize(int argc, char **argv) override {
        int rc = MzSingleNetProcess::initialize(argc, argv);
        commandTable()->registerCommand(MZ_CMD_JOB_PRIO, "AddOne", CommandDriver<AddOne>::run);
        return rc;
    }
    const char *netprocessUnixPath() override { return _path.c_str(); }
    void startThreads() override {
        loop_thread = std::this_thread::get_id();
        SingleThread::addTimer(0, [] { ForkedChild::note(note_fd, "ready"); });
        MzSingleNetProcess::startThreads();
    }

  private:
    std::string _path;
};

class SingleDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(cluster.start_munge()) << mztest::read_file(cluster.dir() + "/munge/output");
        cluster.write_config("COMM = " + cluster.dir() + "/comm\n");
        MzIdentity::setSocket(cluster.munge_socket().c_str());
    }
    void TearDown() override { MzIdentity::setSocket(nullptr); }

    // Sends the transactions on one connection to path and waits for them.
    void send_batch(const std::string &path, AddOneOut *a, AddOneOut *b) {
        MachineQueue *q = new MachineQueue(path.c_str(), MZ_SOCKET_STREAM);
        q->setConnectTimeout(5000);
        q->setTimeout(5000);
        q->enQueue(a, nullptr);
        q->enQueue(b, nullptr);
        EXPECT_TRUE(mztest::wait_for([&] { return a->done && b->done; }, 5000));
        q->rel_ref("test");
    }

    mztest::TestCluster cluster;
};

TEST_F(SingleDaemonTest, ServesItsUnixSocketOnTheDispatcherThread) {
    std::string path = cluster.dir() + "/comm/test_sun";
    std::string config = cluster.config_file();
    ForkedChild child;
    ASSERT_TRUE(child.start([&](int fd) {
        note_fd = fd;
        setenv("MIROZ_CONFIG", config.c_str(), 1);
        UnixDaemon d(path);
        const char *argv[] = {"Miroz_testsingle", nullptr};
        int rc = d.main(1, const_cast<char **>(argv));
        ForkedChild::note(fd, "main returned " + std::to_string(rc));
        return rc;
    }));
    ASSERT_TRUE(child.wait_for_text("ready", 5000)) << child.output();

    AddOneOut a(41), b(99);
    a.get_ref("test");
    b.get_ref("test");
    send_batch(path, &a, &b);
    EXPECT_EQ(a.answer, 42);
    EXPECT_EQ(b.answer, 100);
    EXPECT_TRUE(child.wait_for_text("AddOne 99", 5000));

    kill(child.pid(), SIGTERM);
    int status = 0;
    ASSERT_TRUE(child.wait_exit(5000, &status)) << child.output();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(child.output(), "ready\nAddOne 41 on loop\nAddOne 99 on loop\nmain returned 0\n");
}

TEST_F(SingleDaemonTest, QueueLocalStartdReturnsOnceTheTransactionIsDone) {
    // queueLocalStartd waits as long as its queue needs: a hang (say, over
    // the process-wide control) ends the test program instead.
    alarm(60);
    setenv("MIROZ_CONFIG", cluster.config_file().c_str(), 1);
    MzSingleNetProcess p(2);
    p.init_params();
    ASSERT_NE(MzNetProcess::theConfig, nullptr);

    // A stand-in startd on its socket in the communication directory.
    CommandTable table;
    table.registerCommand(MZ_CMD_JOB_PRIO, "AddOne", CommandDriver<AddOne>::run);
    std::string path = std::string(p.commDirectory().data()) + "/" + StartdUnixStreamFileName;
    auto startd = std::make_unique<Listener>(&table);
    UnixListenInfo info(path.c_str());
    ASSERT_EQ(startd->startUnixStream(&info), 0);

    // Queued from inside a transaction, as the starter's handlers do: the
    // caller holds the process-wide control, which the startd's side (here
    // in the same process) needs too.
    AddOneOut sent(6);
    sent.get_ref("test");
    Thread::gainControl();
    EXPECT_EQ(p.queueLocalStartd(&sent), 0);
    EXPECT_EQ(Thread::hasControl(), 1);
    Thread::loseControl();
    // Done on return: answered and off the queue, nothing to wait for.
    EXPECT_EQ(sent.answer, 7);
    EXPECT_EQ(sent.done, 1);
    EXPECT_EQ(sent.display_ref(), 1);

    // Without the startd: one retry, then given up, both before the return.
    startd.reset();
    info.close();
    unlink(path.c_str());
    AddOneOut lost(1, 1);
    lost.get_ref("test");
    EXPECT_EQ(p.queueLocalStartd(&lost), 0);
    EXPECT_EQ(lost.failures, 2);
    EXPECT_EQ(lost.done, 1);
    EXPECT_EQ(lost.answer, -1);

    // Switched to the TCP port, configured as none: no way there.
    cluster.write_config("COMM = " + cluster.dir() + "/comm\nMIROZ_STARTD_PORT = 0\n");
    p.init_params();
    p.disableLocalStartdQueue();
    AddOneOut none(1);
    none.get_ref("test");
    EXPECT_EQ(p.queueLocalStartd(&none), -1);
    EXPECT_EQ(none.cancelled.load(), 1);
    unsetenv("MIROZ_CONFIG");
    alarm(0);
}

}  // namespace
