// The negotiator program on loopback: start-up, its listeners and its notice
// to the master, refused requests, signals, reconfiguration, the machine
// monitor and a configuration that cannot be read.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "coremz/runtime/DaemonNames.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/wire/MzStream.h"
#include "coremz/net/OutboundTransAction.h"
#include "testing/NegotiatorPeers.h"
#include "testing/MzTestCluster.h"
#include "testing/TakenPort.h"

namespace {

using mztest::ask;
using mztest::count_of;

bool tcp_connectable(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = connect(fd, (struct sockaddr *)&a, sizeof a) == 0;
    close(fd);
    return ok;
}

// Every thread of the process is in the group stop (state T): none of them
// can take a signal off the pending set until the process is continued.
bool all_threads_stopped(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return false;
    int threads = 0, stopped = 0;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        threads++;
        // The state follows the command name, which ends with the last ')'.
        std::string stat = mztest::read_file(dir + "/" + e->d_name + "/stat");
        size_t p = stat.rfind(')');
        if (p != std::string::npos && p + 2 < stat.size() && stat[p + 2] == 'T') stopped++;
    }
    closedir(d);
    return threads > 0 && stopped == threads;
}

bool unix_connectable(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    bool ok = connect(fd, (struct sockaddr *)&a, sizeof a) == 0;
    close(fd);
    return ok;
}

// A master that takes one batch on its port and records the codes it read,
// after checking the batch's credential.
class FakeMaster {
  public:
    explicit FakeMaster(int port)
        : _peer(
              port,
              [this](MzStream &s, bool authenticated) {
                  _authenticated = authenticated;
                  for (;;) {
                      s.decode();
                      int code = -1;
                      if (!s.skiprecord() || !s.route(code)) break;
                      std::lock_guard<std::mutex> l(_m);
                      _codes.push_back(code);
                      if (code == 0) break;
                  }
                  return false;
              },
              10000) {}
    bool ok() const { return _peer.ok(); }
    std::vector<int> codes() {
        std::lock_guard<std::mutex> l(_m);
        return _codes;
    }
    bool authenticated() const { return _authenticated; }

  private:
    std::atomic<bool> _authenticated{false};
    std::mutex _m;
    std::vector<int> _codes;
    mztest::FakePeer _peer;  // last: its thread uses the members above
};

class NegotiatorDaemonTest : public mztest::NegotiatorDaemonFixture {
  protected:
    mztest::Child *start(const std::string &extra = "") {
        return start_negotiator("NEGOTIATOR_DEBUG = D_FULLDEBUG\n" + extra);
    }
    // Started: signals are handled and the listeners run once the
    // collector port answers (it opens after the signal set-up).
    mztest::Child *start_and_wait(const std::string &extra = "") {
        mztest::Child *c = start(extra);
        int port = cluster.port("NEGOTIATOR_UPDATE_PORT");
        if (c && !mztest::wait_for([&] { return tcp_connectable(port); }, 5000)) return nullptr;
        return c;
    }
};

TEST_F(NegotiatorDaemonTest, StartsUpListensNotifiesItsMasterAndRefusesRequestsItCannotServeYet) {
    FakeMaster master(cluster.port("MASTER_PORT"));
    ASSERT_TRUE(master.ok());
    mztest::Child *d =
        start("SCHEDULER_TYPE = BACKFILL\nMin_CM_cycle_delay = 4\nCM_RESCAN_SECONDS = 2\n");
    ASSERT_NE(nullptr, d) << out();

    std::string text = log();
    for (const char *line :
         {"*************************************************\n",
          "***       MIROZ_NEGOTIATOR STARTING UP        ***\n",
          "The BACKFILL scheduler will be used, the bitmap is currently 32 bit long .\n",
          "Min_CM_cycle_delay = 4\n", "Max_CM_cycle_delay = 60\n",
          "Invalid Negotiator Rescan Queue Interval = 2 specified, default will be used.\n",
          "CM Rescan Queue Interval = 12\n",
          "Negotiator Parallel Hold Interval not specified, default of 20 will be used.\n",
          "\"MACHPRIO\" expression not specified in config file\n"})
        EXPECT_NE(std::string::npos, text.find(line)) << line;

    // The stream port, the collector port and the Unix-domain socket (the
    // banner comes before the listeners start).
    EXPECT_TRUE(
        mztest::wait_for([&] { return tcp_connectable(cluster.port("NEGOTIATOR_PORT")); }, 5000));
    EXPECT_TRUE(mztest::wait_for(
        [&] { return tcp_connectable(cluster.port("NEGOTIATOR_UPDATE_PORT")); }, 5000));
    std::string unix_path = cluster.dir() + "/comm/" + NegotiatorUnixStreamFileName;
    EXPECT_TRUE(mztest::wait_for([&] { return unix_connectable(unix_path); }, 5000));

    // Code 67 with no body, then the end of the batch.
    ASSERT_TRUE(mztest::wait_for([&] { return master.codes().size() >= 2; }, 5000));
    EXPECT_EQ((std::vector<int>{67, 0}), master.codes());
    EXPECT_TRUE(master.authenticated());

    // A Zorbane query without its request gets the failure reply at once.
    EXPECT_EQ(0, ask(cluster.port("NEGOTIATOR_PORT"), 150));
    EXPECT_TRUE(cluster.wait_for_log(log_file(),
                                     "cannot receive the parameters of the Zorbane query", 5000))
        << log();
}

TEST_F(NegotiatorDaemonTest, TerminateAndInterruptEndTheDaemonWithStatusZero) {
    struct Case {
        int sig;
        const char *line;
    } cases[] = {{SIGTERM, "Killed by SIGTERM\n"}, {SIGINT, "Killed by SIGINT\n"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        std::remove(log_file().c_str());
        mztest::Child *d = start_and_wait();
        ASSERT_NE(nullptr, d) << out();
        kill(d->pid(), c.sig);
        ASSERT_TRUE(d->wait_exit(10000));
        ASSERT_TRUE(WIFEXITED(d->wait_status())) << out();
        EXPECT_EQ(0, WEXITSTATUS(d->wait_status())) << out();
        EXPECT_NE(std::string::npos, log().find(c.line));
    }
}

TEST_F(NegotiatorDaemonTest, TwoHangUpsBeforeTheNextCycleRereadTheConfigurationOnce) {
    mztest::Child *d = start_and_wait("Min_CM_cycle_delay = 1\nMax_CM_cycle_delay = 30\n");
    ASSERT_NE(nullptr, d) << out();
    // Both arrive while the daemon cannot run (its cycle is held up). The
    // stop takes effect thread by thread: until the signal thread itself
    // has stopped, it could still take the first hang-up on its own.
    kill(d->pid(), SIGSTOP);
    ASSERT_TRUE(mztest::wait_for([&] { return all_threads_stopped(d->pid()); }, 5000));
    kill(d->pid(), SIGHUP);
    kill(d->pid(), SIGHUP);
    kill(d->pid(), SIGCONT);
    ASSERT_TRUE(cluster.wait_for_log(log_file(), "Re reading config file", 5000));
    // A later one still works, and only one came from the pair.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(1, count_of(log(), "Re reading config file\n"));
    kill(d->pid(), SIGHUP);
    EXPECT_TRUE(
        mztest::wait_for([&] { return count_of(log(), "Re reading config file\n") == 2; }, 5000));
}

TEST_F(NegotiatorDaemonTest, AStartdThatStopsReportingIsTakenDown) {
    mztest::Child *d = start_and_wait("CM_MACHINE_CHECK_SECONDS = 1\n");
    ASSERT_NE(nullptr, d) << out() << log();
    MzMachine *m = new MzMachine(string(cluster.host().c_str()));
    m->get_ref("test");
    m->set_startd_state(string("Idle"));
    m->set_cpus(2);
    ASSERT_EQ(1, mztest::report_machine(cluster.port("NEGOTIATOR_UPDATE_PORT"), m)) << log();
    m->rel_ref("test");
    ASSERT_TRUE(cluster.wait_for_log(log_file(), "Startd update from " + cluster.host(), 5000))
        << log();
    // No further update: after more than one interval the monitor finds it
    // late and takes it down.
    EXPECT_TRUE(cluster.wait_for_log(log_file(), "cm_machine " + cluster.host() + " down\n", 5000))
        << log();
    EXPECT_TRUE(cluster.wait_for_log(log_file(),
                                     "Startd on machine " + cluster.host() + " is down\n", 5000))
        << log();
    // It ran clean and stops clean with the monitor running (a sanitizer
    // report goes to its output).
    kill(d->pid(), SIGTERM);
    ASSERT_TRUE(d->wait_exit(10000)) << log();
    EXPECT_TRUE(WIFEXITED(d->wait_status()) && WEXITSTATUS(d->wait_status()) == 0) << out();
    EXPECT_EQ("", out());
}

// A machine that runs only a schedd never sends a startd update: the
// monitor leaves it (and its schedd) up, so that it stays among the
// active schedds (mzq -x asks them).
TEST_F(NegotiatorDaemonTest, AMachineThatRunsOnlyAScheddIsNotTakenDown) {
    mztest::Child *d = start_and_wait("CM_MACHINE_CHECK_SECONDS = 1\n");
    ASSERT_NE(nullptr, d) << out() << log();
    MzMachine *m = new MzMachine(string(cluster.host().c_str()));
    m->get_ref("test");
    EXPECT_NE(INT_MIN, mztest::report_machine(cluster.port("NEGOTIATOR_UPDATE_PORT"), m, 19));
    m->rel_ref("test");
    ASSERT_TRUE(
        cluster.wait_for_log(log_file(), "SCHEDD update for \"" + cluster.host() + "\"\n", 5000))
        << log();
    // Three runs of the monitor after the update: each would have found it
    // late.
    size_t at = log().rfind("SCHEDD update for");
    auto runs = [&] {
        std::string text = log();
        return at == std::string::npos
                   ? 0
                   : mztest::count_of(text.substr(at), "Entering Monitor Machines interval");
    };
    ASSERT_TRUE(mztest::wait_for([&] { return runs() >= 3; }, 15000)) << log();
    EXPECT_EQ(std::string::npos, log().find("cm_machine " + cluster.host() + " down")) << log();
    EXPECT_EQ(std::string::npos, log().find("Schedd on " + cluster.host() + " no longer available"))
        << log();
    kill(d->pid(), SIGTERM);
    ASSERT_TRUE(d->wait_exit(10000)) << log();
}

TEST_F(NegotiatorDaemonTest, AConfigurationThatCannotBeReadEndsStartUp) {
    cluster.write_config("LOOP = $(LOOP)\n");
    mztest::Child *d = cluster.start(negotiator_path(), {"-f"});
    ASSERT_NE(nullptr, d);
    ASSERT_TRUE(d->wait_exit(10000));
    ASSERT_TRUE(WIFEXITED(d->wait_status()));
    EXPECT_NE(0, WEXITSTATUS(d->wait_status()));
    EXPECT_NE(std::string::npos, out().find("cannot start without a readable configuration"))
        << out();
    EXPECT_NE(std::string::npos, out().find("Miroz_config, line")) << out();
}

// A configured port the negotiator cannot open ends its start-up: a port
// another program holds, a number that is no port, a negative one.
TEST_F(NegotiatorDaemonTest, APortThatCannotBeOpenedEndsTheStartWithAMessageAndStatusOne) {
    const int collector = cluster.port("NEGOTIATOR_UPDATE_PORT");
    struct Case {
        const char *settings;
        int taken;  // held by the test, or 0
        std::string line;
    } cases[] = {
        {"", collector,
         "Cannot listen on port " + std::to_string(collector) + ": Address already in use"},
        {"NEGOTIATOR_UPDATE_PORT = 70000\n", 0, "Cannot listen on port 70000: not a port number."},
        {"NEGOTIATOR_PORT = -1\n", 0, "Cannot listen on port -1: not a port number."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        std::remove(log_file().c_str());
        std::unique_ptr<mztest::TakenPort> hold;
        if (c.taken) {
            hold = std::make_unique<mztest::TakenPort>(c.taken);
            ASSERT_TRUE(hold->held());
        }
        cluster.write_config(c.settings);
        mztest::Child *d = cluster.start(negotiator_path(), {"-f"});
        ASSERT_NE(nullptr, d);
        ASSERT_TRUE(d->wait_exit(10000)) << log();
        ASSERT_TRUE(WIFEXITED(d->wait_status())) << out();
        EXPECT_EQ(1, WEXITSTATUS(d->wait_status())) << log();
        std::string text = log();
        EXPECT_NE(std::string::npos, text.find(c.line)) << text;
        EXPECT_NE(std::string::npos, text.find(". This process will exit now.")) << text;
        // It stopped clean (a sanitizer report goes to its output).
        EXPECT_EQ("", out());
    }
}

}  // namespace
