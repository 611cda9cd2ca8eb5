// The negotiator program preempting a running step on an administrator's
// request: the step's schedd (the test, on loopback) receives the preempt
// order (95) with the step id and the reason, answers 1 and reports the
// step preempted (98), after which the step is Preempted. A request of
// another user, or one that names nothing, is answered -1 and changes
// nothing; a report from a machine that is not the step's schedd, or with a
// malformed step id, is refused and changes nothing. Needs root (requests as
// another uid).
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <climits>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "coremz/runtime/FileDesc.h"
#include "coremz/wire/AdminParms.h"
#include "testing/NegotiatorPeers.h"

namespace {

using mztest::exchange;

using mztest::count_of;

const uid_t other_uid = 65534;  // nobody

// A local IPv4 address that is not a loopback address, "" when there is
// none: connections from it come from another machine than this host.
std::string other_local_address() {
    struct ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0) return "";
    std::string found;
    for (struct ifaddrs *a = all; a != nullptr && found.empty(); a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        const struct sockaddr_in *in = reinterpret_cast<const struct sockaddr_in *>(a->ifa_addr);
        if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN] = "";
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = text;
    }
    freeifaddrs(all);
    return found;
}

int preempt_request(int port, MzPreemptParms &p) {
    return exchange(port, 95, [&](MzStream &s) { return p.route(s) != 0; });
}

// The same from a child process running as other_uid.
int preempt_request_as_other_user(int port, MzPreemptParms &p) {
    int fds[2];
    if (pipe(fds) != 0) return -98;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        int out = -98;
        if (setresgid(other_uid, other_uid, other_uid) == 0 &&
            setresuid(other_uid, other_uid, other_uid) == 0)
            out = preempt_request(port, p);
        ssize_t w = write(fds[1], &out, sizeof out);
        (void)w;
        _exit(0);
    }
    close(fds[1]);
    int got = -98;
    if (pid > 0) {
        if (read(fds[0], &got, sizeof got) != ssize_t(sizeof got)) got = -98;
        int status = 0;
        waitpid(pid, &status, 0);
    }
    close(fds[0]);
    return got;
}

int preempted_report(int port, const std::string &id, const std::string &source = "") {
    return exchange(
        port, 98,
        [&](MzStream &s) {
            string sid = id.c_str();
            return s.route(sid) != 0;
        },
        source);
}

class PreemptRequestsTest : public mztest::NegotiatorDaemonFixture {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: sends requests as another uid";
        NegotiatorDaemonFixture::SetUp();
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << log();
        NegotiatorDaemonFixture::TearDown();
    }
    bool logged(const std::string &text, int ms = 5000) const {
        return cluster.wait_for_log(log_file(), text, ms);
    }
    int port() { return cluster.port("NEGOTIATOR_PORT"); }
};

TEST_F(PreemptRequestsTest, AnAdministratorsSuspendEndsWithTheStepPreemptedOnItsScheddsReport) {
    mztest::FakeScheddPort schedd(cluster.port("SCHEDD_PORT"));
    ASSERT_TRUE(schedd.ok());
    const std::string other = other_local_address();
    std::string admin =
        "  class = small(2)\n"
        "default: type = class\nsmall: type = class\n";
    if (!other.empty()) admin += other + ": type = machine\n";
    ASSERT_NE(nullptr, start_negotiator("NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE\n"
                                        "MIROZ_ADMIN = root\n"
                                        "Min_CM_cycle_delay = 1\nMax_CM_cycle_delay = 5\n",
                                        admin))
        << out();
    const std::string host = cluster.host();
    ASSERT_EQ(1, idle_startd_update());
    ASSERT_EQ(1, send_jobs({small_serial_job(1, 3600)}));
    const std::string id = host + ".1.0";
    ASSERT_TRUE(mztest::wait_for([&] { return !schedd.started().empty(); }, 20000));
    ASSERT_EQ(schedd.started()[0], id);
    // The dispatch time the schedd's report repeats.
    const std::string mark = "step " + id + " dispatch time is ";
    ASSERT_TRUE(logged(mark));
    const std::string text = log();
    const int dispatched = atoi(text.c_str() + text.find(mark) + mark.size());
    ASSERT_GT(dispatched, 0);
    // The schedd reports the step started: it runs.
    ASSERT_EQ(1, exchange(port(), 9, [&](MzStream &s) {
                  string sid = id.c_str();
                  int t = dispatched;
                  return s.route(sid) && s.route(t);
              }));
    ASSERT_TRUE(logged("->Running(new)\n"));

    MzPreemptParms suspend(0);
    suspend.request_type = MZ_PREEMPT_REQUEST;
    suspend.method = MZ_PREEMPT_SUSPEND;
    suspend.steps.insert(string(id.c_str()));
    // Another user naming the administrator in the block: refused.
    suspend.user_name = "root";
    EXPECT_EQ(-1, preempt_request_as_other_user(port(), suspend));
    EXPECT_TRUE(logged("Mirozen administrator must issue PREEMPT command\n"));
    // A request that names nothing: refused.
    MzPreemptParms nothing(0);
    EXPECT_EQ(-1, preempt_request(port(), nothing));
    EXPECT_TRUE(logged("Unknown preempt command type.\n"));
    EXPECT_EQ(0, schedd.count(95));
    EXPECT_EQ(0, count_of(log(), "Preempt Pending(new)"));

    // The administrator's suspend: Preempt Pending, and the order.
    EXPECT_EQ(0, preempt_request(port(), suspend));
    EXPECT_TRUE(logged("Step " + id + " preempted by method suspend by user root\n"));
    EXPECT_TRUE(logged("MZ: Step " + id + ": state change "));
    EXPECT_TRUE(logged("->Running(cur)->Preempt Pending(new)\n"));
    ASSERT_TRUE(mztest::wait_for([&] { return schedd.count(95) > 0; }, 10000));
    ASSERT_EQ(1, schedd.count(95));
    for (const auto &o : schedd.orders()) {
        if (o.code != 95) continue;
        EXPECT_EQ((std::vector<std::string>{id, ""}), o.items) << "the step and no reason";
    }

    // Reports that change nothing: a malformed step id, and (where this
    // host has an address besides loopback) the right id from a machine
    // that is not the step's schedd. Neither is answered.
    for (const char *bad :
         {"", "host.x.0", "host..1", ".1.0", "host.1.0.extra", "host.1.99999999999"})
        EXPECT_EQ(INT_MIN, preempted_report(port(), bad)) << bad;
    EXPECT_TRUE(logged("refused: \"host.x.0\" is not a step id.\n"));
    // Well formed but unknown, with conversions in it: answered, logged as
    // text.
    EXPECT_EQ(1, preempted_report(port(), "%s%s%n.1.0"));
    EXPECT_TRUE(logged("Step %s%s%n.1.0 not found by JobPreempted command.\n"));
    if (!other.empty()) {
        EXPECT_EQ(INT_MIN, preempted_report(port(), id, other));
        EXPECT_TRUE(logged("JobPreempted (98) for step " + id + " from " + other +
                           " (user root) refused: the step belongs to the schedd on " + host +
                           ".\n"));
    } else {
        std::cerr << "no local address besides loopback: the report of another machine is not "
                     "tried\n";
    }
    EXPECT_EQ(0, count_of(log(), "Preempted(new)"));

    // The step's own schedd: answered 1, and the step is Preempted.
    EXPECT_EQ(1, preempted_report(port(), id));
    EXPECT_TRUE(logged("MZ: Step " + id + ": Preempted from Schedd\n"));
    EXPECT_TRUE(logged("MZ: Step " + id +
                       ": state change Running(old)->Preempt Pending(cur)->Preempted(new)\n"));
    // A second report finds it Preempted and is ignored.
    EXPECT_EQ(1, preempted_report(port(), id));
    EXPECT_TRUE(
        logged("Step " + id + " not found in preempt pending state by JobPreempted command.\n"));
    EXPECT_EQ(1, count_of(log(), "->Preempted(new)"));
    // An unknown step is answered all the same.
    EXPECT_EQ(1, preempted_report(port(), host + ".7.0"));
    EXPECT_TRUE(logged("Step " + host + ".7.0 not found by JobPreempted command.\n"));
}

}  // namespace
