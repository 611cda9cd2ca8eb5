// Central-manager failover between real masters, each on a machine of its
// own: a network and host-name namespace per machine, joined by veth pairs,
// names in a private /etc/hosts (this test's mount namespace; see
// testing/NetHosts.h). Heartbeat
// 2 s, time-out 2 intervals. Skipped, with the reason, where namespaces or
// veth pairs cannot be made; the decisions themselves are tested without a
// network in CmFailover_test.cpp.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "coremz/net/MachineQueue.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/wire/MzStream.h"
#include "testing/MzTestCluster.h"
#include "testing/NetHosts.h"
#include "testing/SeenProcess.h"

namespace {

const std::string master_program = MIROZ_BINARY_DIR "/master/Miroz_master";
const std::string negotiator_program = MIROZ_BINARY_DIR "/cm/Miroz_negotiator";
const char *const nsenter_program = mztest::NetHosts::nsenter_program;

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

// A transaction without a body, or with the name, sent from the intruder.
class Forged : public OutboundTransAction {
  public:
    // A null or empty name both mean a transaction without a body.
    Forged(int code, SocketType type, const char *name)
        : OutboundTransAction(code, type), _name(name ? name : "") {}
    void do_command() override {
        if (!_name.empty()) {
            string n = _name.c_str();
            if (!_stream->route(n)) {
                _result = 0;
                return;
            }
        }
        _result = _stream->endofrecord(TRUE) ? 1 : 0;
    }
    // Never sent again, so one forged command gives at most one refusal, which the exact counts in
    // the first test rely on.
    int reInit(int) override { return 0; }

  private:
    std::string _name;
};

// Runs real master programs and judges them from outside, by their output, their record file and
// the mails they drop. A test calls make_network first, then starts and stops masters by their
// index in nodes.
class MasterFailoverDaemonTest : public ::testing::Test {
  protected:
    // One machine; its index in nodes is also its index in hosts, because make_network hands over
    // the names in the same order.
    struct Node {
        std::string name;
        std::string address;
        std::unique_ptr<mztest::Child> master;
        std::string dir;
    };

    void SetUp() override {
        std::string why;
        if (!mztest::NetHosts::private_mounts(why)) GTEST_SKIP() << why;
        // One munge daemon serves every node: the machines differ in network and host name but
        // reach the same socket path.
        ASSERT_TRUE(cluster.start_munge());
    }
    void TearDown() override {
        // Masters first, then the namespaces' holders.
        for (Node &n : nodes) n.master.reset();
        hosts.stop();
        // Undoes the socket that forge sets for the whole test process.
        MzIdentity::setSocket(nullptr);
    }

    // cms central managers cm1.., and an intruder machine that is no
    // machine of the cluster. False (with why) when the network cannot be
    // made.
    bool make_network(int cms, std::string &why) {
        std::vector<std::pair<std::string, std::string>> names;
        // Runs once more than cms to append the intruder: for 2 managers the nodes are cm1, cm2
        // and intruder, with host numbers 1, 2 and 9. The intruder must stay last, as forge finds
        // it by position, and cms must stay below 9 to keep the addresses distinct.
        for (int i = 0; i <= cms; i++) {
            Node n;
            n.name = i < cms ? "cm" + std::to_string(i + 1) : "intruder";
            n.address = "10.77.0." + std::to_string(i < cms ? i + 1 : 9);
            n.dir = cluster.dir() + "/" + n.name;
            names.push_back({n.name, n.address});
            nodes.push_back(std::move(n));
        }
        if (!hosts.make(names, cluster.dir(), why)) return false;
        // The shared administration file names the central managers only.
        std::string admin;
        for (int i = 0; i < cms; i++) admin += nodes[size_t(i)].name + ": type = machine\n";
        mztest::TestCluster::write_file(cluster.admin_file(), admin);
        std::string list;
        // The order sets the ranks: cm1 is the primary and the others are alternates in turn, so 3
        // managers give "cm1 cm2 cm3".
        for (int i = 0; i < cms; i++) list += (i ? " " : "") + nodes[size_t(i)].name;
        for (Node &n : nodes) {
            // The empty entry comes first because mkdir does not create parents, and the others
            // lie inside the node's directory.
            for (const char *d : {"", "/log", "/mail", "/spool", "/execute"})
                mkdir((n.dir + d).c_str(), 0755);
            mztest::TestCluster::write_file(
                n.dir + "/config",
                "MIROZ_BASE = " + n.dir + "\nADMIN_FILE = " + cluster.admin_file() +
                    "\nCENTRAL_MANAGERS = " + list + "\nMUNGE_SOCKET = " + cluster.munge_socket() +
                    "\nMAIL_DROP_DIR = " + n.dir + "/mail\nMASTER = " + master_program +
                    "\nMASTER_LOG = " + n.dir + "/log/MasterLog\nMASTER_DEBUG = D_FULLDEBUG\n" +
                    "MIROZ_USER = nobody\nCOMM = " + n.dir + "/mcomm\nLOGDIR = " + n.dir +
                    "/log\nNEGOTIATOR = " + negotiator_program +
                    "\nSchedd_runs_here = false\nStartd_runs_here = false\n"
                    "CENTRAL_MANAGER_HEARTBEAT_INTERVAL = 2\nCENTRAL_MANAGER_TIMEOUT = 2\n"
                    "DAEMON_STOP_TIMEOUT = 2\nFS_INTERVAL = 0\n" +
                    ports());
        }
        return true;
    }
    // Every node is given the same port numbers, which do not collide because each has a network
    // namespace of its own.
    std::string ports() const {
        std::string text;
        for (const char *k : {"NEGOTIATOR_PORT", "NEGOTIATOR_UPDATE_PORT", "SCHEDD_PORT",
                              "SCHEDD_UPDATE_PORT", "MASTER_PORT", "MASTER_HEARTBEAT_PORT"})
            text += std::string(k) + " = " + std::to_string(cluster.port(k)) + "\n";
        return text;
    }

    void start_master(size_t i) {
        Node &n = nodes[i];
        n.master = std::make_unique<mztest::Child>();
        // The inherited sanitizer options are kept and handle_segv=0 is appended, with a colon
        // only when there is something before it: "a=1" becomes "a=1:handle_segv=0", and an unset
        // variable gives just "handle_segv=0".
        const char *asan = getenv("ASAN_OPTIONS");
        ASSERT_TRUE(n.master->start(nsenter_program,
                                    hosts.enter_args(i, master_program, {"-f", "-t"}),
                                    {"MIROZ_CONFIG=" + n.dir + "/config",
                                     std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                                         (asan && *asan ? ":" : "") + "handle_segv=0"},
                                    n.dir + "/master.out"));
    }
    // The master must have been started. It gets SIGTERM and 20 s to exit; running over that fails
    // the test but does not end it, and the child object is dropped either way.
    void stop_master(size_t i) {
        Node &n = nodes[i];
        ASSERT_TRUE(n.master);
        kill(n.master->pid(), SIGTERM);
        EXPECT_TRUE(n.master->wait_exit(20000)) << out(i);
        n.master.reset();
    }
    std::string out(size_t i) const { return mztest::read_file(nodes[i].dir + "/master.out"); }
    // Returns the raw content, which the tests compare directly with a name because write_cm_rec
    // adds no newline.
    std::string record(size_t i) const { return mztest::read_file(nodes[i].dir + "/log/Miroz_CM"); }
    bool has_record(size_t i) const {
        return access((nodes[i].dir + "/log/Miroz_CM").c_str(), F_OK) == 0;
    }
    std::vector<std::string> mails(size_t i) const {
        std::vector<std::string> out;
        if (DIR *d = opendir((nodes[i].dir + "/mail").c_str())) {
            std::vector<std::string> names;
            while (struct dirent *e = readdir(d))
                if (e->d_name[0] != '.') names.push_back(e->d_name);
            closedir(d);
            // readdir gives no particular order, so the names are sorted to keep the result
            // stable.
            std::sort(names.begin(), names.end());
            for (const std::string &n : names)
                out.push_back(mztest::read_file(nodes[i].dir + "/mail/" + n));
        }
        return out;
    }
    bool mailed(size_t i, const std::string &text) const {
        for (const std::string &m : mails(i))
            if (m.find(text) != std::string::npos) return true;
        return false;
    }
    // Counts over the whole output so far, not from the call on, so text logged earlier satisfies
    // it at once. To wait for new lines, pass the earlier count plus the number expected as times.
    bool wait_log(size_t i, const std::string &text, int ms = 20000, int times = 1) const {
        return mztest::wait_for([&] { return count_of(out(i), text) >= times; }, ms);
    }
    // The pid of the last negotiator machine i's master started (0: none).
    pid_t negotiator(size_t i) const {
        std::string text = out(i);
        std::string key = "Miroz_negotiator started, pid = ";
        // The last match is taken because a master can start several negotiators. The line stays
        // in the output after that process has ended, so a pid from here does not show that it
        // still runs.
        size_t p = text.rfind(key);
        return p == std::string::npos ? 0 : pid_t(atoi(text.c_str() + p + key.size()));
    }
    // A pid of 0, meaning none was started, counts as not alive.
    static bool alive(pid_t pid) { return pid > 0 && !mztest::ended_whole(pid); }
    // Sends a transaction from the intruder's network namespace.
    void forge(size_t to, int code, SocketType type, const char *name) {
        size_t intruder = nodes.size() - 1;
        // setns moves only the calling thread into the intruder's network, so the work is done on
        // a thread that ends with the call and the test's own thread stays where it was. A failed
        // ASSERT in here leaves only the lambda; forge then returns normally with the failure
        // recorded.
        std::thread t([&] {
            ASSERT_EQ(0, setns(hosts.net_fd(intruder), CLONE_NEWNET));
            MzIdentity::setSocket(cluster.munge_socket().c_str());
            // Masters take datagrams and streams on different ports, so the port must follow the
            // socket type.
            int port = type == MZ_SOCKET_DGRAM ? cluster.port("MASTER_HEARTBEAT_PORT")
                                               : cluster.port("MASTER_PORT");
            MachineQueue *q = new MachineQueue(nodes[to].address.c_str(), port, type);
            q->enQueue(new Forged(code, type, name), nullptr);
            // Gives the transaction up to 5 s to go out before the queue's reference is given up.
            q->waitIdle(5000);
            q->rel_ref("forge");
        });
        t.join();
    }

    mztest::TestCluster cluster;
    std::vector<Node> nodes;
    mztest::NetHosts hosts;
};

// A macro rather than a helper, because GTEST_SKIP returns from the function it stands in and has
// to leave the test body itself.
#define MAKE_NETWORK(n)                                                   \
    do {                                                                  \
        std::string why;                                                  \
        if (!make_network(n, why)) GTEST_SKIP() << "no network: " << why; \
    } while (0)

TEST_F(MasterFailoverDaemonTest, TheAlternateTakesOverAndRetiresWhenThePrimaryReturns) {
    MAKE_NETWORK(2);
    start_master(0);
    start_master(1);
    ASSERT_TRUE(wait_log(0, "Miroz_negotiator started, pid = ")) << out(0);
    // The alternate must have heard the primary before it is stopped, so that what follows is a
    // loss of heartbeats and not a start without any.
    ASSERT_TRUE(wait_log(1, "Received heartbeat from machine = cm1")) << out(1);
    EXPECT_FALSE(has_record(0));  // the primary never writes it
    EXPECT_EQ(0, negotiator(1));

    // The primary stops: the alternate takes over.
    pid_t first = negotiator(0);
    stop_master(0);
    // Checked without waiting: the negotiator has to be gone by the time its master has exited.
    EXPECT_FALSE(alive(first));
    // With a heartbeat of 2 s and a time-out of 2 intervals the silence to notice is about 4 s,
    // well inside the default wait of 20 s.
    ASSERT_TRUE(wait_log(1, "Alternate central manager cm2 will become an active central manager"))
        << out(1);
    ASSERT_TRUE(wait_log(1, "Miroz_negotiator started, pid = ")) << out(1);
    // The record is written once the takeover is under way, not always
    // before the negotiator's start is logged.
    EXPECT_TRUE(mztest::wait_for([&] { return record(1) == "cm2"; }, 10000)) << record(1);
    EXPECT_TRUE(
        mztest::wait_for([&] { return mailed(1, "Central manager recovery took place"); }, 10000));

    // Forged heartbeat and notice from a machine outside the list.
    int refusals = count_of(out(1), "refused");
    forge(1, 68, MZ_SOCKET_DGRAM, nullptr);
    forge(1, 67, MZ_SOCKET_STREAM, "cm1");
    // The output is cumulative, so the wait is for the earlier count plus 2, one refusal for each
    // forged command.
    EXPECT_TRUE(wait_log(1, "refused", 10000, refusals + 2)) << out(1);
    // The sender is logged as root, so the refusal rests on its machine and not on its user.
    EXPECT_EQ(1, count_of(out(1), "Command 68 from user root on "));
    EXPECT_EQ(1, count_of(out(1), "Command 67 from user root on "));
    // The refused commands must change nothing: cm2 stays active, its record still names it and
    // its negotiator keeps running.
    EXPECT_EQ(0, count_of(out(1), "will return to stand-by state"));
    EXPECT_EQ("cm2", record(1));
    EXPECT_TRUE(alive(negotiator(1)));

    // The primary returns: the alternate hands the role back.
    pid_t second = negotiator(1);
    // The pid of cm2's negotiator is read before this start, so the later check concerns the
    // process that was running when the primary returned.
    start_master(0);
    ASSERT_TRUE(wait_log(1, "Alternate central manager cm2 will return to stand-by state"))
        << out(1);
    EXPECT_TRUE(mztest::wait_for([&] { return !alive(second); }, 10000));
    // The record follows the role back: it held "cm2" during the takeover and must now name the
    // primary.
    EXPECT_TRUE(mztest::wait_for([&] { return record(1) == "cm1"; }, 10000)) << record(1);
    EXPECT_TRUE(mztest::wait_for(
        [&] { return mailed(1, "Alternate central manager returned to stand-by state"); }, 10000));
    EXPECT_TRUE(wait_log(0, "Received CM_retiring from machine = cm2")) << out(0);
    // The primary may recycle its negotiator on the notice: one runs after.
    EXPECT_TRUE(mztest::wait_for([&] { return alive(negotiator(0)); }, 10000)) << out(0);
}

TEST_F(MasterFailoverDaemonTest, TheThirdTakesOverOnlyWhenBothBeforeItAreSilent) {
    MAKE_NETWORK(3);
    for (size_t i = 0; i < 3; i++) start_master(i);
    // Only cm1's heartbeat is awaited here, so the third is known to be watching the primary
    // before that one stops.
    ASSERT_TRUE(wait_log(2, "Received heartbeat from machine = cm1")) << out(2);

    stop_master(0);
    ASSERT_TRUE(wait_log(1, "will become an active central manager")) << out(1);
    // The new negotiator's notice reaches the third, which follows it.
    EXPECT_TRUE(mztest::wait_for([&] { return record(2) == "cm2"; }, 20000)) << out(2);
    // Meaningful only after the wait above: once its record names cm2, the third has followed the
    // new manager, and it must have neither announced a takeover nor started a negotiator.
    EXPECT_EQ(0, count_of(out(2), "will become an active central manager"));
    EXPECT_EQ(0, negotiator(2));

    pid_t second = negotiator(1);
    // cm1 was never started again, so from here both managers ranked before cm3 are silent.
    stop_master(1);
    EXPECT_FALSE(alive(second));
    ASSERT_TRUE(wait_log(2, "Alternate central manager cm3 will become an active central manager"))
        << out(2);
    EXPECT_TRUE(wait_log(2, "Miroz_negotiator started, pid = ")) << out(2);
    EXPECT_TRUE(mztest::wait_for([&] { return record(2) == "cm3"; }, 10000)) << record(2);
}

}  // namespace
