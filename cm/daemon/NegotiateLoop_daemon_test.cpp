// The negotiator's negotiate loop on loopback: in timed mode cycles start on
// their own every maximum delay and a request during the wait brings the
// next one forward to the minimum delay after the last; in on-request mode
// a cycle runs only for a run-scheduler request of an administrator.
//
// The delays are kept small (maximum 4 s, minimum 1 s) so that the file
// runs in about 15 s.
#include <gtest/gtest.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "coremz/net/MachineQueue.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/wire/MzStream.h"
#include "coremz/net/OutboundTransAction.h"
#include "testing/NegotiatorPeers.h"
#include "testing/MzTestCluster.h"

extern char **environ;

namespace {

// Set for the client half that the run-scheduler test starts as another
// user: the negotiator's port.
const char *const client_port_env = "MZ_NEGLOOP_CLIENT_PORT";
const char *const client_munge_env = "MZ_NEGLOOP_CLIENT_MUNGE";

using mztest::ask;
using mztest::count_of;

// The lines of the log that contain what.
std::vector<std::string> lines_with(const std::string &text, const std::string &what) {
    std::vector<std::string> out;
    size_t b = 0;
    while (b < text.size()) {
        size_t e = text.find('\n', b);
        if (e == std::string::npos) e = text.size();
        std::string line = text.substr(b, e - b);
        if (line.find(what) != std::string::npos) out.push_back(line);
        b = e + 1;
    }
    return out;
}

// Seconds of the day of a log line ("MM/DD HH:MM:SS ...").
int line_seconds(const std::string &line) {
    if (line.size() < 14) return -1;
    return std::stoi(line.substr(6, 2)) * 3600 + std::stoi(line.substr(9, 2)) * 60 +
           std::stoi(line.substr(12, 2));
}

int seconds_between(const std::string &a, const std::string &b) {
    return (line_seconds(b) - line_seconds(a) + 86400) % 86400;
}

// Runs this test program's client half as user nobody and gives the answer
// it got to a run-scheduler request (INT_MIN when it got none).
int ask_run_scheduler_as_nobody(int port, const std::string &munge_socket) {
    std::vector<std::string> env_text;
    for (char **e = environ; *e; e++) env_text.push_back(*e);
    env_text.push_back(std::string(client_port_env) + "=" + std::to_string(port));
    env_text.push_back(std::string(client_munge_env) + "=" + munge_socket);
    std::vector<char *> envp;
    for (std::string &e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", filter = "--gtest_filter=RunSchedulerClient.AsksOnce";
    char *argv[] = {self.data(), filter.data(), nullptr};
    int out[2];
    if (pipe(out) != 0) return INT_MIN;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        gid_t g = 65534;
        if (setgroups(1, &g) != 0 || setresgid(65534, 65534, 65534) != 0 ||
            setresuid(65534, 65534, 65534) != 0)
            _exit(126);
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return INT_MIN;
    }
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    size_t p = text.find("run-scheduler answer ");
    if (p == std::string::npos) {
        ADD_FAILURE() << "client half gave no answer (status " << status << "):\n" << text;
        return INT_MIN;
    }
    return std::atoi(text.c_str() + p + 21);
}

class NegotiateLoopTest : public mztest::NegotiatorDaemonFixture {
  protected:
    int port() const { return cluster.port("NEGOTIATOR_PORT"); }
    int dispatches() const { return count_of(log(), "Dispatching.\n"); }

    // Started once its stream port answers a request.
    mztest::Child *start(const std::string &delays) {
        return start_negotiator("NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE\nMIROZ_ADMIN = root\n" +
                                delays);
    }
};

TEST_F(NegotiateLoopTest, TimedCyclesStartEveryMaximumDelayAndARequestBringsTheNextOneForward) {
    mztest::Child *d = start("Max_CM_cycle_delay = 4\nMin_CM_cycle_delay = 1\n");
    ASSERT_NE(nullptr, d) << out();

    // The first cycle at once, then one per maximum delay without traffic.
    ASSERT_TRUE(mztest::wait_for([&] { return dispatches() >= 3; }, 14000)) << log();
    std::string text = log();
    std::vector<std::string> cycles = lines_with(text, "Dispatching.");
    for (size_t i = 1; i < 3; i++) {
        int gap = seconds_between(cycles[i - 1], cycles[i]);
        EXPECT_GE(gap, 3) << cycles[i - 1] << "\n" << cycles[i];
        EXPECT_LE(gap, 5) << cycles[i - 1] << "\n" << cycles[i];
    }
    EXPECT_GE(count_of(text, "Enabling dispatching timer for 4 seconds.\n"), 2) << text;
    EXPECT_GE(count_of(text, "Dispatching event wait timed out.\n"), 2) << text;
    EXPECT_EQ(0, count_of(text, "Dispatching event wait was interrupted.\n")) << text;

    // A startd update during the long wait asks for a cycle: the wait is
    // interrupted and the next cycle waits only for the rest of the
    // minimum delay.
    ASSERT_TRUE(mztest::wait_for(
        [&] { return count_of(log(), "Enabling dispatching timer for 4 seconds.\n") >= 3; }, 6000));
    int before = dispatches();
    MzMachine *m = new MzMachine(string(cluster.host().c_str()));
    m->get_ref("test");
    m->set_startd_state(string("Idle"));
    EXPECT_EQ(1, mztest::report_machine(cluster.port("NEGOTIATOR_UPDATE_PORT"), m));
    m->rel_ref("test");
    ASSERT_TRUE(cluster.wait_for_log(log_file(), "Dispatching event wait was interrupted.\n", 5000))
        << log();
    ASSERT_TRUE(mztest::wait_for([&] { return dispatches() > before; }, 5000)) << log();
    text = log();
    std::string after = text.substr(text.find("Dispatching event wait was interrupted.\n"));
    std::vector<std::string> rest = lines_with(after, "Enabling dispatching timer for ");
    ASSERT_FALSE(rest.empty()) << after;
    int seconds = std::atoi(rest[0].c_str() + rest[0].find("timer for ") + 10);
    EXPECT_LE(seconds, 1) << rest[0];
    cycles = lines_with(text, "Dispatching.");
    ASSERT_GT(cycles.size(), size_t(before));
    EXPECT_LE(seconds_between(cycles[before - 1], cycles[before]), 2) << cycles[before - 1] << "\n"
                                                                      << cycles[before];

    // The run-scheduler request is for on-request mode only.
    EXPECT_EQ(-4, ask(port(), 134));
    EXPECT_TRUE(cluster.wait_for_log(
        log_file(), "Negotiator interval must be zero to issue RunScheduler command", 5000));
}

TEST_F(NegotiateLoopTest,
       OnRequestARunSchedulerOfAnAdministratorRunsOneCycleAndAnotherUserIsRefused) {
    mztest::Child *d = start("Max_CM_cycle_delay = 0\nMin_CM_cycle_delay = 1\n");
    ASSERT_NE(nullptr, d) << out();
    // No cycle until one is asked for.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(0, dispatches()) << log();

    EXPECT_EQ(0, ask(port(), 134));
    ASSERT_TRUE(mztest::wait_for([&] { return dispatches() == 1; }, 5000)) << log();
    EXPECT_TRUE(cluster.wait_for_log(log_file(), "Posting event to do negotiation.\n", 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(1, dispatches()) << log();

    if (geteuid() != 0)
        GTEST_SKIP() << "the refusal of another user needs root to run the request as nobody";
    EXPECT_EQ(-7, ask_run_scheduler_as_nobody(port(), cluster.munge_socket()));
    EXPECT_TRUE(cluster.wait_for_log(
        log_file(), "nobody has no permissions to issue RunScheduler command", 5000))
        << log();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(1, dispatches()) << log();
}

// The client half of the refusal above, run by it as user nobody; skipped
// when this program runs on its own.
TEST(RunSchedulerClient, AsksOnce) {
    const char *p = getenv(client_port_env);
    const char *munge = getenv(client_munge_env);
    if (p == nullptr || munge == nullptr)
        GTEST_SKIP() << "only run as the client half of the run-scheduler test";
    MzIdentity::setSocket(munge);
    printf("run-scheduler answer %d\n", ask(std::atoi(p), 134));
    fflush(stdout);
    MzIdentity::setSocket(nullptr);
}

}  // namespace
