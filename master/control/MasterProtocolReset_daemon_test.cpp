// The real master (as root, -f -t) with stand-ins for its negotiator, schedd
// and startd (programs that only wait), whose ports and local socket this
// process serves: a protocol
// reset from an administrator is answered 0 and passed on to the three
// daemons; from another user it is answered -1 and goes nowhere. The
// scheduler-type request answers the configured scheduler type and
// preemption support.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coremz/net/AllCommands.h"
#include "coremz/api/WaitedOrder.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/net/ProtocolResetCommand.h"
#include "coremz/runtime/DaemonNames.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "testing/MzTestCluster.h"

namespace {

const std::string master_program = MIROZ_BINARY_DIR "/master/Miroz_master";
const std::string fake_program = MIROZ_BINARY_DIR "/master/mz_fake_daemon";

// Opens a loopback connection and closes it at once without sending a command, so the probed
// listener sees an empty connection.
bool connectable(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    bool ok = connect(fd, (struct sockaddr *)&a, sizeof a) == 0;
    close(fd);
    return ok;
}

// What the stand-in daemons were told: "<daemon> <host> <version>".
struct Relayed {
    // Guards lines: the handlers add to it from the listeners' side while the test thread polls
    // it.
    std::mutex m;
    std::vector<std::string> lines;
    void add(const std::string &l) {
        std::lock_guard<std::mutex> g(m);
        lines.push_back(l);
    }
    // Returns a copy made under the lock, so the caller can sort and compare it while more lines
    // arrive.
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> g(m);
        return lines;
    }
};
// Shared by the handler instances and the tests. It outlives each fixture, which is why SetUp
// empties it.
Relayed relayed;

template <int daemon>
int take_reset(MzStream &s, Machine *, void *) {
    static const char *const names[] = {"negotiator", "schedd", "startd"};
    s.decode();
    string host;
    int version = -1;
    // A request that cannot be read in full is neither recorded nor answered.
    if (!s.route(host) || !s.route(version)) return 0;
    s.skiprecord();
    relayed.add(std::string(names[daemon]) + " " + host.data() + " " + std::to_string(version));
    s.encode();
    int answer = 0;
    int ok = s.route(answer) && s.endofrecord(1);
    s.decode();
    return ok;
}

// RequestSchedType (51): no payload; the answer's items as read.
class SchedTypeRequest : public WaitedOrder {
  public:
    SchedTypeRequest() : WaitedOrder(51, KIND_MASTER) {}
    // Sends an empty record, then reads two pairs of code and Element and the end mark. A failed
    // read returns early, leaving closed false and items short, so the test's checks fail instead
    // of hanging on a partial answer.
    void do_command() override {
        _ran = true;
        if (!(_result = _stream->endofrecord(TRUE))) return;
        _stream->decode();
        _stream->skiprecord();
        for (int i = 0; i < 2; i++) {
            int code = 0;
            Element *e = nullptr;
            if (!_stream->route(code) || !Element::route_decode(*_stream, e) || !e) return;
            int v = -1;
            // The number is taken out before the element is discarded.
            e->to_int(v);
            Element::discard(e);
            items.push_back({code, v});
        }
        int end = 0;
        closed = _stream->route(end) && end == 4001;
    }
    std::vector<std::pair<int, int>> items;
    bool closed = false;
};

// Starts a fresh master for each test while this process plays its three daemons. The master
// launches programs that only wait, so whatever it sends arrives at the listeners held here.
class MasterProtocolResetDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the master runs as root only";
        if (!getpwnam("daemon")) GTEST_SKIP() << "needs the account daemon";
        relayed.lines.clear();
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        mkdir((cluster.dir() + "/mcomm").c_str(), 0755);
        // The umask can trim the mode given to mkdir, whereas chmod sets it exactly. The directory
        // must be open to the account daemon as well as root; the sticky bit keeps users from
        // removing each other's entries.
        chmod((cluster.dir() + "/mcomm").c_str(), 01777);
        // Root is the only administrator and daemon is the daemons' account, which leaves uid
        // 65534 as neither. The last two settings are the ones the scheduler-type test expects
        // back.
        cluster.write_config(
            "MASTER = " + master_program + "\nMASTER_LOG = " + cluster.dir() +
            "/log/MasterLog\nMASTER_DEBUG = D_FULLDEBUG\nMIROZ_USER = daemon\nMIROZ_ADMIN = "
            "root\nCOMM = " +
            cluster.dir() + "/mcomm\nNEGOTIATOR = " + fake_program + "\nSCHEDD = " + fake_program +
            "\nSTARTD = " + fake_program + "\nSTARTER = " + fake_program +
            "\nDAEMON_STOP_TIMEOUT = 2\nSCHEDULER_TYPE = BACKFILL\n"
            "PREEMPTION_SUPPORT = no_adapter\n");
        // This process stands in for the three daemons.
        table.registerCommand(MZ_CMD_PROTOCOL_RESET, "ProtocolReset", &take_reset<0>);
        sched_table.registerCommand(MZ_CMD_PROTOCOL_RESET, "ProtocolReset", &take_reset<1>);
        startd_table.registerCommand(MZ_CMD_PROTOCOL_RESET, "ProtocolReset", &take_reset<2>);
        // One table for each listener, because all three register the same command code with
        // different handlers.
        negotiator = std::make_unique<Listener>(&table);
        schedd = std::make_unique<Listener>(&sched_table);
        startd = std::make_unique<Listener>(&startd_table);
        neg_info = std::make_unique<InetListenInfo>(cluster.port("NEGOTIATOR_PORT"));
        schedd_info = std::make_unique<InetListenInfo>(cluster.port("SCHEDD_PORT"));
        startd_info = std::make_unique<UnixListenInfo>(
            (cluster.dir() + "/mcomm/" + StartdUnixStreamFileName).c_str());

        // Existing options are kept and handle_segv=0 is appended. With detect_leaks=0 set, the
        // result is detect_leaks=0:handle_segv=0; with nothing set, no colon is written. The null
        // check matters because a std::string cannot be built from null.
        const char *asan = getenv("ASAN_OPTIONS");
        master = cluster.start(master_program, {"-f", "-t"},
                               {std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                                (asan && *asan ? ":" : "") + "handle_segv=0"});
        ASSERT_NE(nullptr, master);
        ASSERT_TRUE(mztest::wait_for(
            [&] {
                std::string t = out();
                return connectable(cluster.port("MASTER_PORT")) &&
                       t.find("Miroz_startd started") != std::string::npos &&
                       t.find("Miroz_schedd started") != std::string::npos &&
                       t.find("Miroz_negotiator started") != std::string::npos;
            },
            20000))
            << out();
        // The stand-ins' ports are taken once the master has checked that
        // they are free.
        ASSERT_EQ(0, negotiator->startStream(neg_info.get()));
        ASSERT_EQ(0, schedd->startStream(schedd_info.get()));
        ASSERT_EQ(0, startd->startUnixStream(startd_info.get()));
    }
    void TearDown() override {
        // The listeners must go before the listen infos and tables they were given pointers to.
        // Left to the destructor, the infos would be destroyed first, since members die in reverse
        // order of declaration. After a skipped SetUp these are null and reset does nothing.
        negotiator.reset();
        schedd.reset();
        startd.reset();
        MzIdentity::setSocket(nullptr);
    }

    std::string out() const { return mztest::read_file(cluster.dir() + "/Miroz_master.out"); }

    // Sends tx to the master with this thread's effective uid set to euid.
    void send(OutboundTransAction *tx, int euid = 0) {
        std::thread t([&] {
            if (euid != 0) {
                // The raw system call changes only this thread, whereas the C library's wrapper
                // would change the whole process. The -1 arguments leave the real and saved ids
                // alone, and the saved id of 0 is what permits the switch back below.
                ASSERT_EQ(0, syscall(SYS_setresuid, -1, euid, -1));
            }
            MachineQueue *q =
                new MachineQueue("127.0.0.1", cluster.port("MASTER_PORT"), MZ_SOCKET_STREAM);
            q->enQueue(tx, nullptr);
            q->waitIdle(10000);
            q->rel_ref("test");
            if (euid != 0) syscall(SYS_setresuid, -1, 0, -1);
        });
        // Joining makes send synchronous and keeps the variables captured by reference alive while
        // the thread uses them.
        t.join();
    }
    int reset(const std::string &host, int version, int euid = 0) {
        OutProtocolResetCommand *tx = new OutProtocolResetCommand(host.c_str(), version, 0);
        // The extra reference keeps the command alive after the queue has finished with it, so its
        // answer can still be read.
        tx->get_ref("test");
        send(tx, euid);
        int answer = tx->answer();
        tx->rel_ref("test");
        return answer;
    }

    mztest::TestCluster cluster;
    CommandTable table{0}, sched_table{0}, startd_table{0};
    std::unique_ptr<Listener> negotiator, schedd, startd;
    std::unique_ptr<InetListenInfo> neg_info, schedd_info;
    std::unique_ptr<UnixListenInfo> startd_info;
    mztest::Child *master = nullptr;
};

TEST_F(MasterProtocolResetDaemonTest, AnAdministratorsResetReachesTheThreeDaemonsOthersAreRefused) {
    // A user who is neither an administrator nor the daemons' user:
    // refused, and nothing goes on.
    EXPECT_EQ(-1, reset("peerhost", 120, 65534)) << out();
    EXPECT_TRUE(mztest::wait_for_log_line(cluster.dir() + "/Miroz_master.out",
                                          "ProtocolReset from user nobody", 5000))
        << out();

    EXPECT_EQ(0, reset("peerhost", 120)) << out();
    // The reset is passed on separately from the answer, so an answer of 0 does not mean the
    // daemons have it yet; hence the polling.
    ASSERT_TRUE(mztest::wait_for([&] { return relayed.all().size() >= 3; }, 15000)) << out();
    std::vector<std::string> got = relayed.all();
    // The three deliveries can arrive in any order, so they are sorted before the comparison.
    std::sort(got.begin(), got.end());
    EXPECT_EQ((std::vector<std::string>{"negotiator peerhost 120", "schedd peerhost 120",
                                        "startd peerhost 120"}),
              got);
    // A request whose version cannot be one is answered -1.
    EXPECT_EQ(-1, reset("peerhost", -5)) << out();
    // Leaves time for an unwanted delivery to show up. A count still at 3 shows that neither the
    // refused reset nor the one with version -5 was passed on.
    sleep(1);
    EXPECT_EQ(3u, relayed.all().size());
}

TEST_F(MasterProtocolResetDaemonTest, TheSchedulerTypeIsTheConfiguredOne) {
    SchedTypeRequest *q = new SchedTypeRequest;
    q->get_ref("test");
    send(q);
    EXPECT_TRUE(q->closed) << out();
    // BACKFILL comes back as 1 and no_adapter as 3. With support 3 a peer below version 90 would
    // be sent 101, so the plain 1 also shows that this requester is not treated as an old peer.
    EXPECT_EQ((std::vector<std::pair<int, int>>{{17038, 1}, {17080, 3}}), q->items);
    q->rel_ref("test");
}

}  // namespace
