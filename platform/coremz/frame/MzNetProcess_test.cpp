// The daemon frame: the start-up sequence main drives, signals reaching the
// hooks, shut-down and exit, the log built from the hooks, the configuration
// and the communication directory.
#include "coremz/frame/MzNetProcess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "coremz/config/MzConfig.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/DaemonNames.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/OutboundTransAction.h"
#include "testing/NetProcessHelpers.h"
#include "coremz/runtime/Printer.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "testing/MzTestCluster.h"

namespace {

void write_file(const std::string &path, const std::string &text) {
    std::ofstream f(path);
    f << text;
}

// Notes every hook the frame calls on a pipe to the test.
class RecordingDaemon : public MzNetProcess {
  public:
    explicit RecordingDaemon(int fd) : MzNetProcess(1), _fd(fd) {}

    int initialize(int argc, char **argv) override {
        note("initialize");
        return MzNetProcess::initialize(argc, argv);
    }
    void initCommandTable() override { note("initCommandTable"); }
    void config() override {
        note("config");
        MzNetProcess::config();
    }
    void init_params() override {
        note("init_params");
        MzNetProcess::init_params();
    }
    void init_printer(int flags) override {
        note("init_printer");
        MzNetProcess::init_printer(flags);
    }
    void set_sigs() override {
        note("set_sigs");
        MzNetProcess::set_sigs();
        registerSignal(SIGUSR1);
        registerSignal(SIGQUIT);
    }
    void handleSighup() override { note("sighup"); }
    void handleSigusr1() override { note("sigusr1"); }
    // A daemon that ends through the frame's exit.
    void handleSigquit() override {
        note("sigquit");
        exit(3);
    }

    void note(const std::string &text) { ForkedChild::note(_fd, text); }

  protected:
    void do_shutdown() override {
        note("do_shutdown");
        MzNetProcess::do_shutdown();
    }

  private:
    int _fd;
};

// The hooks of a started daemon, in the order they were noted.
std::vector<std::string> noted(const std::string &output) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = output.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(output.substr(start, nl - start));
    return lines;
}

class FrameTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        config_file = dir.path() + "/Miroz_config";
        write_file(config_file,
                   "MIROZ_BASE = " + dir.path() + "\nCOMM = " + dir.path() + "/comm\n");
        setenv("MIROZ_CONFIG", config_file.c_str(), 1);
    }
    void TearDown() override { unsetenv("MIROZ_CONFIG"); }

    mztest::TempDir dir{"mzframe"};
    std::string config_file;
};

class OrderDaemon : public RecordingDaemon {
  public:
    using RecordingDaemon::RecordingDaemon;
    void startThreads() override {
        note("startThreads fg=" + std::to_string(foreground()) + " core=" + coreDir().data() +
             " config=" + (theConfig ? "yes" : "no"));
        // A worker that asks for the shut-down, then still works a little:
        // main must wait for it.
        Thread::start(Thread::default_attrs, &OrderDaemon::worker, this, 0, "worker");
    }
    static void worker(void *arg) {
        OrderDaemon *d = static_cast<OrderDaemon *>(arg);
        d->note("worker");
        d->setExitStatus(5);
        d->shutdown();
        usleep(100 * 1000);
        d->note("worker end");
    }
};

TEST_F(FrameTest, MainCallsTheHooksInOrderAndWaitsForShutdownAndThreads) {
    ForkedChild child;
    ASSERT_TRUE(child.start([](int fd) {
        OrderDaemon d(fd);
        const char *argv[] = {"/usr/sbin/Miroz_test", "-f", "-C", "/tmp/cores", nullptr};
        int rc = d.main(4, const_cast<char **>(argv));
        ForkedChild::note(fd, "main returned " + std::to_string(rc));
        return rc;
    }));
    int status = 0;
    ASSERT_TRUE(child.wait_exit(10000, &status)) << child.output();
    ASSERT_TRUE(WIFEXITED(status)) << child.output();
    EXPECT_EQ(WEXITSTATUS(status), 5);
    std::vector<std::string> expected = {"initialize",
                                         "initCommandTable",
                                         "config",
                                         "init_params",
                                         "init_printer",
                                         "set_sigs",
                                         "startThreads fg=1 core=/tmp/cores config=yes",
                                         "worker",
                                         "do_shutdown",
                                         "worker end",
                                         "main returned 5"};
    EXPECT_EQ(noted(child.output()), expected);
}

class WaitingDaemon : public RecordingDaemon {
  public:
    using RecordingDaemon::RecordingDaemon;
    void startThreads() override {
        struct sigaction sa;
        sigaction(SIGPIPE, nullptr, &sa);
        note(std::string("ready pipe=") + (sa.sa_handler == SIG_IGN ? "ignored" : "not ignored"));
    }
};

// Signals sent to a running daemon: SIGHUP and SIGUSR1 reach their hooks,
// SIGPIPE is ignored, and the last signal ends the process.
TEST_F(FrameTest, SignalsReachTheirHooksAndTheLastOneEndsTheDaemon) {
    struct Case {
        int last;
        int exit_status;
        std::vector<std::string> tail;
    } cases[] = {
        {SIGTERM, 0, {"do_shutdown", "main returned 0"}},
        {SIGINT, 0, {"do_shutdown", "main returned 0"}},
        {SIGQUIT, 3, {"sigquit", "do_shutdown"}},  // exit(3): main does not return
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(strsignal(c.last));
        ForkedChild child;
        ASSERT_TRUE(child.start([](int fd) {
            WaitingDaemon d(fd);
            const char *argv[] = {"Miroz_test", nullptr};
            int rc = d.main(1, const_cast<char **>(argv));
            ForkedChild::note(fd, "main returned " + std::to_string(rc));
            return rc;
        }));
        ASSERT_TRUE(child.wait_for_text("ready", 5000)) << child.output();
        EXPECT_NE(child.output().find("ready pipe=ignored"), std::string::npos) << child.output();
        kill(child.pid(), SIGHUP);
        ASSERT_TRUE(child.wait_for_text("sighup", 5000)) << child.output();
        kill(child.pid(), SIGPIPE);
        kill(child.pid(), SIGUSR1);
        ASSERT_TRUE(child.wait_for_text("sigusr1", 5000)) << child.output();
        kill(child.pid(), c.last);
        int status = 0;
        ASSERT_TRUE(child.wait_exit(5000, &status)) << child.output();
        ASSERT_TRUE(WIFEXITED(status)) << child.output();
        EXPECT_EQ(WEXITSTATUS(status), c.exit_status);
        std::vector<std::string> lines = noted(child.output());
        std::vector<std::string> expected = {"initialize",         "initCommandTable", "config",
                                             "init_params",        "init_printer",     "set_sigs",
                                             "ready pipe=ignored", "sighup",           "sigusr1"};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(lines, expected);
    }
}

// A daemon whose log settings come from its hooks.
class LogDaemon : public MzNetProcess {
  public:
    LogDaemon() : MzNetProcess(1) {}
    void form_logfilename(string &name) override { name = file.c_str(); }
    const string &get_debugflags() override { return flags; }
    int get_max_log_size() override { return max_size; }
    int get_trunc_on_open() override { return trunc; }

    std::string file;
    string flags;
    int max_size = 0;
    int trunc = 0;
};

TEST_F(FrameTest, InitPrinterBuildsTheLogFromTheHooks) {
    Printer *before = Printer::defPrinter();
    {
        LogDaemon d;
        // The log's directory is made when it is missing.
        std::string first = dir.path() + "/log/daemon/TestLog";
        d.file = first;
        d.flags = "D_LOCKING bogus";
        d.init_printer(1);
        EXPECT_NE(Printer::defPrinter(), before);
        dprintfx(D_LOCKING, "locking line\n");
        dprintfx(D_FULLDEBUG, "fulldebug line\n");
        dprintfx(D_ALWAYS, "always line\n");
        std::string log = mztest::read_file(d.file);
        EXPECT_NE(log.find("locking line"), std::string::npos) << log;
        EXPECT_NE(log.find("always line"), std::string::npos) << log;
        EXPECT_EQ(log.find("fulldebug line"), std::string::npos) << log;
        EXPECT_NE(log.find("unknown debug flags in \"D_LOCKING bogus\""), std::string::npos) << log;

        // Later settings take effect on the next call: another file, emptied
        // on open, and a size limit that moves the full log aside.
        std::string second = dir.path() + "/SecondLog";
        write_file(second, "left from before\n");
        d.file = second;
        d.flags = "D_FULLDEBUG";
        d.trunc = 1;
        d.max_size = 300;
        d.init_printer(4);
        dprintfx(D_FULLDEBUG, "fulldebug now\n");
        std::string log2 = mztest::read_file(second);
        EXPECT_EQ(log2.find("left from before"), std::string::npos) << log2;
        EXPECT_NE(log2.find("fulldebug now"), std::string::npos) << log2;
        EXPECT_EQ(mztest::read_file(first).find("fulldebug now"), std::string::npos);
        for (int i = 0; i < 20; ++i)
            dprintfx(D_ALWAYS, "filler line %d to pass the size limit\n", i);
        EXPECT_EQ(access((second + ".old").c_str(), F_OK), 0);
    }
    // The daemon's printer is gone with it; the one before is back.
    EXPECT_EQ(Printer::defPrinter(), before);
}

TEST_F(FrameTest, CommDirectoryIsReadOnceFromTheConfiguration) {
    MzNetProcess d(1);
    // Before any configuration the text is empty and is read at the next call.
    EXPECT_STREQ(d.commDirectory().data(), "");
    d.init_params();
    ASSERT_NE(MzNetProcess::theConfig, nullptr);
    EXPECT_EQ(std::string(d.commDirectory().data()), dir.path() + "/comm");

    write_file(config_file, "COMM = /elsewhere/comm\nNEGOTIATOR_PORT = 19614\n");
    d.init_params();
    ASSERT_EQ(d.configResult(), 0);
    EXPECT_STREQ(MzNetProcess::theConfig->param_string("COMM").data(), "/elsewhere/comm");
    EXPECT_EQ(std::string(d.commDirectory().data()), dir.path() + "/comm");
    EXPECT_EQ(d.negotiatorPort(), 19614);
}

TEST_F(FrameTest, ConfigurationThatCannotBeReadLeavesNoneOrTheLastOne) {
    {
        setenv("MIROZ_CONFIG", (dir.path() + "/missing").c_str(), 1);
        MzNetProcess d(1);
        d.init_params();
        EXPECT_EQ(MzNetProcess::theConfig, nullptr);
        EXPECT_EQ(d.configResult(), -1);
        EXPECT_STREQ(d.commDirectory().data(), "");
        // The defaults of the ports stand in for the configuration.
        EXPECT_EQ(d.negotiatorPort(), 9614);
        EXPECT_EQ(d.collectorPort(), 9612);
        EXPECT_EQ(d.scheddPort(), 9605);
        EXPECT_EQ(d.scheddStatusPort(), 9606);
        EXPECT_EQ(d.masterPort(), 9616);
        EXPECT_EQ(d.masterDgramPort(), 9617);
    }
    {
        setenv("MIROZ_CONFIG", config_file.c_str(), 1);
        write_file(config_file, "SCHEDD_PORT = 19605\n");
        MzNetProcess d(1);
        d.init_params();
        ASSERT_NE(MzNetProcess::theConfig, nullptr);
        EXPECT_EQ(d.scheddPort(), 19605);
        // A broken file on the re-read: the configuration read before stays.
        write_file(config_file, "SCHEDD_PORT = 19606\nthis line is not a setting\n");
        d.init_params();
        EXPECT_EQ(d.configResult(), -1);
        ASSERT_NE(MzNetProcess::theConfig, nullptr);
        EXPECT_EQ(MzNetProcess::theConfig->param_int("SCHEDD_PORT", 0), 19605);
    }
    EXPECT_EQ(MzNetProcess::theConfig, nullptr);
    EXPECT_EQ(MzNetProcess::theMzNetProcess, nullptr);
}

// A daemon that listens on its own service's port.
class ServiceDaemon : public MzNetProcess {
  public:
    ServiceDaemon(const char *service, int (MzNetProcess::*port)() const)
        : MzNetProcess(1), _service(service), _port(port) {}
    const char *netprocessService() override { return _service; }
    int netprocessStreamPort() override { return (this->*_port)(); }
    int listenedPort() { return streamPort(); }

  private:
    const char *_service;
    int (MzNetProcess::*_port)() const;
};

// A port of 0: the daemon listens on its service's port, and what connects
// to it (another daemon, a command) uses that port too, never port 0.
TEST_F(FrameTest, APortOfZeroIsTheServicesPortForEveryone) {
    write_file(config_file,
               "NEGOTIATOR_PORT = 0\nNEGOTIATOR_UPDATE_PORT = 0\nSCHEDD_PORT = 0\n"
               "SCHEDD_UPDATE_PORT = 0\nMASTER_PORT = 0\nMASTER_HEARTBEAT_PORT = 0\n"
               "MIROZ_STARTD_PORT = 0\n");
    const struct {
        const char *service;
        int (MzNetProcess::*port)() const;
        bool stream;
    } cases[] = {
        {NegotiatorService, &MzNetProcess::negotiatorPort, true},
        {NegotiatorCollectorService, &MzNetProcess::collectorPort, true},
        {ScheddService, &MzNetProcess::scheddPort, true},
        {ScheddStatusService, &MzNetProcess::scheddStatusPort, true},
        {MasterService, &MzNetProcess::masterPort, true},
        {MasterDgramService, &MzNetProcess::masterDgramPort, false},
    };
    for (const auto &c : cases) {
        int listened = 0, used = 0;
        {
            ServiceDaemon daemon(c.service, c.port);
            daemon.init_params();
            ASSERT_EQ(daemon.configResult(), 0) << c.service;
            listened = c.stream ? daemon.listenedPort() : (daemon.*c.port)();
        }
        {
            // The process object of a command or of another daemon.
            MzNetProcess command(1);
            command.init_params();
            used = (command.*c.port)();
        }
        EXPECT_EQ(used, service_port(c.service, c.stream)) << c.service;
        EXPECT_NE(used, 0) << c.service;
        EXPECT_EQ(listened, used) << c.service;
    }
    // The startd has no service: 0 is no port.
    MzNetProcess d(1);
    d.init_params();
    EXPECT_EQ(d.startdPort(), 0);
}

// A stop asked for on another thread while startThreads still runs waits
// for the start-up to end; the start-up is never torn down under it.
class SlowStartDaemon : public RecordingDaemon {
  public:
    using RecordingDaemon::RecordingDaemon;
    void startThreads() override {
        std::thread([this] {
            note("stop asked");
            shutdown();
        }).detach();
        usleep(300 * 1000);
        note("start-up done");
    }
};

TEST_F(FrameTest, AStopFromAnotherThreadWaitsForTheStartUp) {
    ForkedChild child;
    ASSERT_TRUE(child.start([](int fd) {
        SlowStartDaemon d(fd);
        const char *argv[] = {"Miroz_test", nullptr};
        int rc = d.main(1, const_cast<char **>(argv));
        ForkedChild::note(fd, "main returned " + std::to_string(rc));
        return rc;
    }));
    int status = 0;
    ASSERT_TRUE(child.wait_exit(10000, &status)) << child.output();
    ASSERT_TRUE(WIFEXITED(status)) << child.output();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::vector<std::string> lines = noted(child.output());
    std::vector<std::string> tail(lines.end() - std::min<size_t>(lines.size(), 4), lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"stop asked", "start-up done", "do_shutdown",
                                              "main returned 0"}));
}

// A hang-up during startThreads is handled once the start-up is done: the
// configuration is read again in place, which the start-up must not meet
// half-way through its own reads of it.
class HangupDuringStartDaemon : public RecordingDaemon {
  public:
    using RecordingDaemon::RecordingDaemon;
    void startThreads() override {
        kill(getpid(), SIGHUP);
        note("hang-up sent");
        // Time for the signal thread to reach the hook, were it let through.
        usleep(300 * 1000);
        note("start-up done");
    }
};

TEST_F(FrameTest, AHangUpDuringTheStartUpIsHandledAfterIt) {
    ForkedChild child;
    ASSERT_TRUE(child.start([](int fd) {
        HangupDuringStartDaemon d(fd);
        const char *argv[] = {"Miroz_test", nullptr};
        int rc = d.main(1, const_cast<char **>(argv));
        ForkedChild::note(fd, "main returned " + std::to_string(rc));
        return rc;
    }));
    ASSERT_TRUE(child.wait_for_text("sighup", 10000)) << child.output();
    kill(child.pid(), SIGTERM);
    int status = 0;
    ASSERT_TRUE(child.wait_exit(10000, &status)) << child.output();
    ASSERT_TRUE(WIFEXITED(status)) << child.output();
    std::vector<std::string> lines = noted(child.output());
    std::vector<std::string> tail(lines.end() - std::min<size_t>(lines.size(), 5), lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"hang-up sent", "start-up done", "sighup",
                                              "do_shutdown", "main returned 0"}));
}

// A transaction that is never sent here (its queues stay blocked).
class Parked : public OutboundTransAction {
  public:
    Parked() : OutboundTransAction(MZ_CMD_SCHEDD_INFO, MZ_SOCKET_STREAM) {}
    void do_command() override { _result = 0; }
    int reInit(int) override { return 0; }
};

// Records what the change-over reports.
class ChangeOverDaemon : public MzNetProcess {
  public:
    ChangeOverDaemon() : MzNetProcess(1) {}
    std::vector<std::string> changes;

  protected:
    void cmQueueChanged(int which, int moved, const string &cm) override {
        changes.push_back(std::to_string(which) + " " + std::to_string(moved) + " " + cm.data());
    }
};

TEST_F(FrameTest, ChangeOverMovesWhatWaitsToTheQueuesOfTheNewCentralManager) {
    write_file(config_file, "CENTRAL_MANAGERS = 127.0.0.2 127.0.0.3\n");
    ChangeOverDaemon d;
    d.init_params();
    ASSERT_NE(MzNetProcess::theConfig, nullptr);
    EXPECT_EQ(std::string(d.currentCentralManager().data()), "127.0.0.2");
    d.drainCmQueues();
    Parked *tx[MzNetProcess::CM_QUEUES];
    for (Parked *&t : tx) {
        t = new Parked();
        t->get_ref("test");
    }
    // The update queue is made only when asked for.
    EXPECT_EQ(0, d.queueCentralManager(MzNetProcess::CM_UPDATE_QUEUE, tx[2], false));
    ASSERT_EQ(1, d.queueNegotiator(tx[0]));
    ASSERT_EQ(1, d.queueCollector(tx[1]));
    ASSERT_EQ(1, d.queueCentralManager(MzNetProcess::CM_UPDATE_QUEUE, tx[2]));
    MachineQueue *before[MzNetProcess::CM_QUEUES];
    for (int i = 0; i < MzNetProcess::CM_QUEUES; i++) before[i] = tx[i]->queue();

    d.cmChange(string("127.0.0.3"));
    EXPECT_EQ(std::string(d.currentCentralManager().data()), "127.0.0.3");
    EXPECT_EQ(d.changes,
              (std::vector<std::string>{"0 1 127.0.0.3", "1 1 127.0.0.3", "2 1 127.0.0.3"}));
    for (int i = 0; i < MzNetProcess::CM_QUEUES; i++) {
        SCOPED_TRACE(i);
        ASSERT_NE(nullptr, tx[i]->queue());
        EXPECT_NE(before[i], tx[i]->queue());
        // Still blocked on the new queue: it waits there.
        EXPECT_EQ(1, tx[i]->queue()->blocked());
        EXPECT_EQ(1, tx[i]->queue()->pending());
        // On a queue of the current central manager: nothing to follow.
        EXPECT_EQ(0, d.followCentralManager(tx[i], i));
    }
    // The same central manager again changes nothing.
    d.cmChange(string("127.0.0.3"));
    EXPECT_EQ(3u, d.changes.size());
    d.releaseCmQueues();
    for (Parked *t : tx) {
        EXPECT_EQ(nullptr, t->queue());
        t->rel_ref("test");
    }
}

}  // namespace
