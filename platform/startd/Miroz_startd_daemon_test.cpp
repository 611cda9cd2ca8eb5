// The startd program on loopback: its reports to the real negotiator and to
// a collector of the test's own, two instances on one port, the recovery
// orders and the senders it refuses, and the start without root.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "coremz/model/MzMachine.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "coremz/runtime/Version.h"
#include "startd/testing/StepOrder.h"
#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"
#include "testing/RunCommand.h"

namespace {

const std::string startd_path = MIROZ_BINARY_DIR "/platform/startd/Miroz_startd";
const std::string negotiator_path = MIROZ_BINARY_DIR "/cm/Miroz_negotiator";

bool connectable(const std::string &address, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    bool ok = connect(fd, (struct sockaddr *)&a, sizeof a) == 0;
    close(fd);
    return ok;
}

// What a collector of the test's own saw: the codes in order, and for each
// StartdInfo the machine record it carried.
struct Collected {
    std::mutex m;
    std::vector<int> codes;
    std::vector<std::string> machines;
    std::vector<int> cpus;
    bool authenticated = true;
    void add(int code, const std::string &machine = "", int n = 0) {
        std::lock_guard<std::mutex> l(m);
        codes.push_back(code);
        if (code == 20) {
            machines.push_back(machine);
            cpus.push_back(n);
        }
    }
    int count(int code) {
        std::lock_guard<std::mutex> l(m);
        int n = 0;
        for (int c : codes) n += c == code;
        return n;
    }
    bool has_machine(const std::string &name) {
        std::lock_guard<std::mutex> l(m);
        for (auto &s : machines)
            if (s == name) return true;
        return false;
    }
};

// Reads the batch of one connection: StartdInfo's datum is decoded into a
// machine record; 120 and 189 are answered as the negotiator does,
// nothing else.
bool collect(MzStream &s, bool authenticated, Collected &seen) {
    if (!authenticated) seen.authenticated = false;
    for (;;) {
        s.decode();
        int code = 0;
        if (!s.skiprecord() || !s.route(code) || code == 0) return true;
        if (code == 20) {
            datum d{nullptr, 0};
            if (!s.route(d)) return true;
            MzStream in(&d, 1);
            MzMachine *m = new MzMachine();
            m->get_ref("test");
            Element *target = m;
            int ok = Element::route_decode(in, target);
            seen.add(20, ok ? m->name().data() : "<unreadable>", m->cpus);
            m->rel_ref("test");
            free(d.dptr);
        } else if (code == 120 || code == 189) {
            // Answered as the negotiator answers them.
            datum d{nullptr, 0};
            int mode = 0;
            if (code == 120 ? !s.route(d) : !s.route(mode)) return true;
            free(d.dptr);
            seen.add(code);
            s.encode();
            bool ok = true;
            if (code == 120) {
                for (int item : {17038, 17080}) {
                    Element *e = Element::allocate_int(0);
                    ok = ok && s.route(item) && Element::route_encode(s, e);
                    Element::discard(e);
                }
                int end = 4001;
                ok = ok && s.route(end);
            } else {
                int one = 1;
                ok = s.route(one);
            }
            if (!ok || !s.endofrecord(1)) return true;
        } else {
            seen.add(code);
        }
    }
}

int order(int port, int code, const std::string &id, int64_t when = 1700000000) {
    return startdtest::step_order(port, code, id, when);
}

class StartdDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        startd_port = mztest::free_loopback_port();
    }
    void TearDown() override { MzIdentity::setSocket(nullptr); }

    std::string comm() const { return cluster.dir() + "/comm"; }
    std::string log() const { return cluster.dir() + "/log/StartLog"; }
    std::string common(const std::string &extra = "") const {
        return "STARTD_DEBUG = D_FULLDEBUG\nSTARTD_INTERVAL = 1\nMIROZ_STARTD_PORT = " +
               std::to_string(startd_port) + "\n" + extra;
    }
    mztest::Child *start_startd(std::vector<std::string> env = {}) {
        return cluster.start(startd_path, {"-f", "-c", comm()}, env);
    }
    bool logged(const std::string &file, const std::string &text, int ms = 5000) {
        return mztest::wait_for_log_line(file, text, ms);
    }

    mztest::TestCluster cluster;
    int startd_port = 0;
};

// The real negotiator hears the machine report, and the shut-down on
// SIGTERM; the startd ends with status 0.
TEST_F(StartdDaemonTest, NegotiatorHearsTheStartdAndItsShutdown) {
    cluster.write_config(common("NEGOTIATOR_DEBUG = D_FULLDEBUG\n"));
    std::string cmlog = cluster.dir() + "/log/CMLog";
    ASSERT_NE(nullptr, cluster.start(negotiator_path, {"-f"}));
    ASSERT_TRUE(logged(cmlog, "STARTING UP"));
    mztest::Child *d = start_startd();
    ASSERT_NE(nullptr, d);
    ASSERT_TRUE(logged(log(), "MIROZ_STARTD STARTING UP"));
    EXPECT_TRUE(logged(cmlog, "Startd update from " + cluster.host()));
    // The adapter list is answered with the cluster's settings; the power
    // status is stored.
    EXPECT_TRUE(logged(cmlog, "Got SendAllAdapters command from " + cluster.host()));
    EXPECT_TRUE(logged(cmlog, "power status from startd at " + cluster.host() + ", status = 1"));
    EXPECT_TRUE(logged(log(), "SendAllAdapters: scheduler type 0, preemption support"));
    EXPECT_FALSE(logged(log(), "PowerStatus: the central manager did not take it", 100));
    EXPECT_TRUE(connectable("127.0.0.1", startd_port));
    struct stat st;
    EXPECT_EQ(0, stat((comm() + "/startd_unix_stream").c_str(), &st));
    // Reports go on with the interval.
    EXPECT_TRUE(mztest::wait_for(
        [&] { return mztest::count_of(mztest::read_file(cmlog), "Startd update from") >= 2; },
        5000));
    kill(d->pid(), SIGTERM);
    ASSERT_TRUE(d->wait_exit(10000));
    EXPECT_TRUE(WIFEXITED(d->wait_status()));
    EXPECT_EQ(0, WEXITSTATUS(d->wait_status()));
    EXPECT_TRUE(logged(log(), "StartdShutdown sent to the central manager"));
    EXPECT_TRUE(logged(cmlog, "@@@ StartdShutdown machine " + cluster.host()));
}

// Two instances with their own configuration, machine name and address,
// on one port: the collector gets the records of two machines, and each
// instance's shut-down.
TEST_F(StartdDaemonTest, TwoInstancesOnOnePortReportAsTwoMachines) {
    Collected seen;
    mztest::FakePeer collector(cluster.port("NEGOTIATOR_UPDATE_PORT"),
                               [&](MzStream &s, bool a) { return collect(s, a, seen); });
    ASSERT_TRUE(collector.ok());
    cluster.write_config(common());
    std::string base = mztest::read_file(cluster.config_file());
    std::vector<mztest::Child *> instances;
    for (int i : {2, 3}) {
        std::string n = std::to_string(i);
        std::string dir = cluster.dir() + "/node" + n;
        mkdir(dir.c_str(), 0700);
        std::string file = dir + "/Miroz_config";
        mztest::TestCluster::write_file(
            file, base + "STARTD_MACHINE = node" + n + ".example\nSTARTD_ADDRESS = 127.0.0." + n +
                      "\nSTARTD_CPUS = " + std::to_string(10 + i) + "\nLOGDIR = " + dir +
                      "/log\nEXECUTE = " + dir + "/execute\n");
        mztest::Child *c =
            cluster.start(startd_path, {"-f", "-c", dir + "/comm"}, {"MIROZ_CONFIG=" + file});
        ASSERT_NE(nullptr, c);
        instances.push_back(c);
    }
    EXPECT_TRUE(mztest::wait_for(
        [&] { return seen.has_machine("node2.example") && seen.has_machine("node3.example"); },
        5000));
    EXPECT_TRUE(connectable("127.0.0.2", startd_port));
    EXPECT_TRUE(connectable("127.0.0.3", startd_port));
    EXPECT_FALSE(connectable("127.0.0.1", startd_port));
    {
        std::lock_guard<std::mutex> l(seen.m);
        for (size_t i = 0; i < seen.machines.size(); i++)
            EXPECT_EQ(seen.machines[i] == "node2.example" ? 12 : 13, seen.cpus[i]);
    }
    for (mztest::Child *c : instances) kill(c->pid(), SIGTERM);
    for (mztest::Child *c : instances) {
        ASSERT_TRUE(c->wait_exit(10000));
        EXPECT_EQ(0, WEXITSTATUS(c->wait_status()));
    }
    EXPECT_TRUE(mztest::wait_for([&] { return seen.count(27) == 2; }, 5000));
    EXPECT_TRUE(seen.authenticated);
}

// SIGHUP rereads the configuration: the next report carries the new
// values.
TEST_F(StartdDaemonTest, SighupRereadsTheConfiguration) {
    Collected seen;
    mztest::FakePeer collector(cluster.port("NEGOTIATOR_UPDATE_PORT"),
                               [&](MzStream &s, bool a) { return collect(s, a, seen); });
    ASSERT_TRUE(collector.ok());
    cluster.write_config(common("STARTD_INTERVAL = 60\nSTARTD_CPUS = 3\n"));
    mztest::Child *d = start_startd();
    ASSERT_NE(nullptr, d);
    auto has_cpus = [&](int n) {
        std::lock_guard<std::mutex> l(seen.m);
        for (int c : seen.cpus)
            if (c == n) return true;
        return false;
    };
    ASSERT_TRUE(mztest::wait_for([&] { return has_cpus(3); }, 5000));
    cluster.write_config(common("STARTD_INTERVAL = 60\nSTARTD_CPUS = 5\n"));
    kill(d->pid(), SIGHUP);
    EXPECT_TRUE(mztest::wait_for([&] { return has_cpus(5); }, 5000));
    EXPECT_TRUE(logged(log(), "SIGHUP received"));
}

// The schedd's recovery orders on a direct connection, and the senders the
// startd refuses.
TEST_F(StartdDaemonTest, RecoveryOrdersAreServedAndStrangersRefused) {
    cluster.write_config(common());
    mztest::Child *d = start_startd();
    ASSERT_NE(nullptr, d);
    ASSERT_TRUE(logged(log(), "reporting to the central manager"));
    std::string execute = cluster.dir() + "/execute";
    std::string step_dir = execute + "/node1.4.0";
    mkdir(step_dir.c_str(), 0700);
    mztest::TestCluster::write_file(step_dir + "/out", "left over");
    std::string outside = cluster.dir() + "/keep";
    mkdir(outside.c_str(), 0700);

    struct Case {
        int code;
        std::string step;
        int answer;
    } cases[] = {
        {17, "node1.4.0", 1},                                         // the files go
        {17, "node1.4.0", 1},                                         // nothing left: still gone
        {17, "../keep", -1},                                          // not a step id
        {17, "..", -1},       {17, "a/b", -1}, {55, "node1.4.0", 0},  // not known here
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.answer, order(startd_port, c.code, c.step)) << c.code << " " << c.step;
    struct stat st;
    EXPECT_NE(0, stat(step_dir.c_str(), &st));
    EXPECT_EQ(0, stat(outside.c_str(), &st));
    EXPECT_TRUE(logged(log(), "\"../keep\" is not a step id"));

    // An order without a credential is not served.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(startd_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, connect(fd, (struct sockaddr *)&a, sizeof a));
    {
        MzStream s(new FileDesc(fd));
        s.encode();
        string nothing("not a credential");
        s.route(nothing);
        s.endofrecord(TRUE);
        int code = 17;
        s.route(code);
        s.endofrecord(TRUE);
    }
    EXPECT_TRUE(logged(log(), "carries no valid credential"));
}

// Runs argv as user nobody with env, its output into out; its exit status
// (-1 when it did not end within 10 s).
int run_as_nobody(const std::vector<std::string> &args, const std::string &env,
                  const std::string &out) {
    int ofd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (ofd < 0) return -1;
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    char *envp[] = {const_cast<char *>(env.c_str()), nullptr};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(ofd, 1);
        dup2(ofd, 2);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
        execve(argv[0], argv.data(), envp);
        _exit(98);
    }
    close(ofd);
    if (pid < 0) return -1;
    int status = 0;
    if (!mztest::wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10000)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An order from a user process (an authenticated user that is neither root
// nor the daemons' user) is refused and changes nothing.
TEST_F(StartdDaemonTest, OrdersFromAUserProcessAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    cluster.write_config(common());
    // The user can reach the configuration and munged, not the startd's
    // directories.
    chmod(cluster.config_file().c_str(), 0644);
    chmod(cluster.admin_file().c_str(), 0644);
    mztest::Child *d = start_startd();
    ASSERT_NE(nullptr, d);
    ASSERT_TRUE(logged(log(), "reporting to the central manager"));
    std::string step_dir = cluster.dir() + "/execute/node1.6.0";
    mkdir(step_dir.c_str(), 0700);
    std::string out = cluster.dir() + "/user-order.out";
    ASSERT_EQ(0, run_as_nobody({MIROZ_BINARY_DIR "/platform/startd/startd_fake_starter", "--order",
                                std::to_string(startd_port), "17", "node1.6.0"},
                               "MIROZ_CONFIG=" + cluster.config_file(), out))
        << mztest::read_file(out);
    EXPECT_NE(std::string::npos, mztest::read_file(out).find("answer -1"))
        << mztest::read_file(out);
    struct stat st;
    EXPECT_EQ(0, stat(step_dir.c_str(), &st));
    EXPECT_TRUE(logged(log(), "refused: the sender is neither root nor the daemons' user"));
}

// A machine that the configuration does not name gets no order served.
TEST_F(StartdDaemonTest, OrdersFromAMachineOutsideTheClusterAreRefused) {
    cluster.write_config(common());
    mztest::TestCluster::write_file(cluster.admin_file(), "othernode.example: type = machine\n");
    mztest::Child *d = start_startd();
    ASSERT_NE(nullptr, d);
    ASSERT_TRUE(logged(log(), "reporting to the central manager"));
    std::string step_dir = cluster.dir() + "/execute/node1.5.0";
    mkdir(step_dir.c_str(), 0700);
    EXPECT_EQ(-1, order(startd_port, 17, "node1.5.0"));
    EXPECT_EQ(-1, order(startd_port, 55, "node1.5.0"));
    struct stat st;
    EXPECT_EQ(0, stat(step_dir.c_str(), &st));
    EXPECT_TRUE(logged(log(), "refused: the sending machine is not a machine of the cluster"));
}

// On a local cluster of scale-across scheduling the main cluster's schedd
// gives the orders of the steps it divided over the clusters: a schedd host
// of the main's stanza is served though it is no machine of this cluster;
// a main whose stanza names other schedds leaves this machine refused.
class StartdScaleAcrossLocalTest : public StartdDaemonTest {
  protected:
    // The answer to RmStartdFiles from this host with the main's stanza
    // naming schedd.
    int rm_files_with_main_schedd(const std::string &schedd) {
        cluster.write_config(common());
        mztest::TestCluster::write_file(cluster.admin_file(),
                                        "othernode.example: type = machine\n"
                                        "here: type = cluster\n\tlocal = true\n"
                                        "\tallow_scale_across_jobs = true\n"
                                        "main: type = cluster\n\tmain_scale_across_cluster = true\n"
                                        "\tinbound_hosts = " +
                                            schedd + "\n");
        if (start_startd() == nullptr || !logged(log(), "reporting to the central manager"))
            return INT_MIN;
        mkdir((cluster.dir() + "/execute/node1.5.0").c_str(), 0700);
        return order(startd_port, 17, "node1.5.0");
    }
    bool step_dir_left() const {
        struct stat st;
        return stat((cluster.dir() + "/execute/node1.5.0").c_str(), &st) == 0;
    }
};

TEST_F(StartdScaleAcrossLocalTest, TheMainClustersScheddIsServed) {
    EXPECT_EQ(1, rm_files_with_main_schedd(cluster.host())) << mztest::read_file(log());
    EXPECT_FALSE(step_dir_left());
}

TEST_F(StartdScaleAcrossLocalTest, AnotherMachineIsStillRefused) {
    EXPECT_EQ(-1, rm_files_with_main_schedd("othermain.example")) << mztest::read_file(log());
    EXPECT_TRUE(step_dir_left());
    EXPECT_TRUE(logged(log(), "refused: the sending machine is not a machine of the cluster"));
}

// The central manager's orders come only from a central manager of the
// configuration.
TEST_F(StartdDaemonTest, CentralManagerOrdersFromAnotherMachineAreRefused) {
    cluster.write_config(common("CENTRAL_MANAGERS = othercm.example\n"));
    mztest::Child *d = start_startd();
    ASSERT_NE(nullptr, d);
    ASSERT_TRUE(logged(log(), "reporting to the central manager"));
    EXPECT_EQ(-1, order(startd_port, 90, "node1.5.0"));
    EXPECT_TRUE(logged(log(), "refused: the sender is not a central manager of the configuration"));
}

// Without root, or without its communication directory, it does not start.
TEST_F(StartdDaemonTest, RefusesToStartWithoutRootOrCommunicationDirectory) {
    cluster.write_config(common());
    mztest::Child *c = cluster.start(startd_path, {"-f"});
    ASSERT_NE(nullptr, c);
    ASSERT_TRUE(c->wait_exit(5000));
    EXPECT_EQ(1, WEXITSTATUS(c->wait_status()));
    EXPECT_TRUE(logged(cluster.dir() + "/Miroz_startd.out", "communication directory (-c)"));

    if (geteuid() != 0) GTEST_SKIP() << "needs root to start it as another user";
    std::string out = cluster.dir() + "/nonroot.out";
    int ofd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    ASSERT_GE(ofd, 0);
    std::string env = "MIROZ_CONFIG=" + cluster.config_file();
    std::string comm_dir = comm();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(ofd, 1);
        dup2(ofd, 2);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
        char *argv[] = {const_cast<char *>(startd_path.c_str()), const_cast<char *>("-f"),
                        const_cast<char *>("-c"), const_cast<char *>(comm_dir.c_str()), nullptr};
        char *envp[] = {const_cast<char *>(env.c_str()), nullptr};
        execve(argv[0], argv, envp);
        _exit(98);
    }
    close(ofd);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_TRUE(mztest::wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 5000));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1, WEXITSTATUS(status));
    EXPECT_NE(std::string::npos, mztest::read_file(out).find("must be run as root"));
    struct stat st;
    EXPECT_NE(0, stat((comm() + "/startd_unix_stream").c_str(), &st));
}

// -v prints the version line, as the other programs do, with the one
// release of the system, and starts nothing (no root check, no -c).
TEST(StartdVersion, PrintsTheReleaseEveryProgramPrints) {
    const std::string starter_path = MIROZ_BINARY_DIR "/starter/Miroz_starter";
    mztest::Outcome startd = mztest::run_command(startd_path, {"-v"}, "/nonexistent");
    EXPECT_EQ(0, startd.status) << startd.out;
    EXPECT_EQ(std::string("Miroz_startd     ") + MIROZ_RELEASE + "  " + MIROZ_BUILD_NAME + "  " +
                  MIROZ_RELEASE_DATE + "  Linux  194\n",
              startd.out);
    // The starter beside it gives the same release and build.
    mztest::Outcome starter = mztest::run_command(starter_path, {"-v"}, "/nonexistent");
    ASSERT_GE(starter.out.size(), 17u) << starter.out;
    EXPECT_EQ(startd.out.substr(17), starter.out.substr(17));
}

}  // namespace
