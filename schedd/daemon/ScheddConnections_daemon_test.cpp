// The schedd's stream port under load from outside: the bounds on open
// connections, the deadline of a request, and the accept loop when the
// process has no descriptors left.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <dirent.h>
#include <string>
#include <vector>

#include "coremz/net/MachineQueue.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/wire/MzStream.h"
#include "schedd/testing/Probe.h"
#include "testing/MzTestCluster.h"

namespace {

const char *const schedd_program = MIROZ_BINARY_DIR "/schedd/Miroz_schedd";

using mztest::Probe;

// A plain TCP connection to the schedd from a chosen loopback address
// (all of 127/8 is this machine, and each address is a peer of its own).
class RawConnection {
  public:
    RawConnection(const char *from, int port) {
        _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (_fd < 0) return;
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, from, &a.sin_addr);
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        if (bind(_fd, (struct sockaddr *)&a, sizeof a) != 0 ||
            connect(_fd, (struct sockaddr *)&to, sizeof to) != 0) {
            close(_fd);
            _fd = -1;
        }
    }
    ~RawConnection() {
        if (_fd >= 0) close(_fd);
    }
    RawConnection(const RawConnection &) = delete;
    RawConnection &operator=(const RawConnection &) = delete;

    bool connected() const { return _fd >= 0; }
    // True once the schedd has closed its end (end of data or a reset).
    bool closedByPeer() {
        if (_fd < 0) return true;
        struct pollfd p = {_fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        char c;
        ssize_t n = recv(_fd, &c, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    bool sendBytes(const void *p, size_t n) {
        return _fd >= 0 && ::send(_fd, p, n, MSG_NOSIGNAL) == ssize_t(n);
    }

  private:
    int _fd = -1;
};

int count_closed(std::vector<std::unique_ptr<RawConnection>> &cs) {
    int n = 0;
    for (auto &c : cs) n += c->closedByPeer() ? 1 : 0;
    return n;
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

int open_descriptors(pid_t pid) {
    int n = 0;
    if (DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (struct dirent *e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
        closedir(d);
    }
    return n;
}

class ScheddConnectionsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
    }
    void TearDown() override { MzIdentity::setSocket(nullptr); }

    std::string log() const { return cluster.dir() + "/log/ScheddLog"; }
    std::string logText() const {
        return mztest::read_file(log()) + mztest::read_file(cluster.dir() + "/Miroz_schedd.out");
    }
    mztest::Child *start(const std::string &extra) {
        cluster.write_config("SCHEDD_DEBUG = D_DAEMON\n" + extra);
        mztest::Child *c = cluster.start(schedd_program, {"-f"});
        if (c && !cluster.wait_for_log(log(), "init_wakeup_timers:", 10000))
            ADD_FAILURE() << "no start-up: " << logText();
        return c;
    }
    int port() const { return cluster.port("SCHEDD_PORT"); }
    // A valid request (QueryMCluster, which anyone may send): the schedd's
    // answer, or 1000 when none came within timeout_ms.
    int ask(int timeout_ms) {
        std::atomic<int> answer{1000};
        MachineQueue *q = new MachineQueue(cluster.host().c_str(), port(), MZ_SOCKET_STREAM);
        q->setTimeout(timeout_ms);
        q->enQueue(new Probe(141, &answer), nullptr);
        mztest::wait_for([&] { return q->pending() == 0; }, timeout_ms + 2000);
        q->rel_ref("test");
        return answer.load();
    }
    std::vector<std::unique_ptr<RawConnection>> open_from(const char *from, int n) {
        std::vector<std::unique_ptr<RawConnection>> cs;
        for (int i = 0; i < n; i++) {
            cs.push_back(std::make_unique<RawConnection>(from, port()));
            EXPECT_TRUE(cs.back()->connected()) << from << " #" << i;
        }
        return cs;
    }

    mztest::TestCluster cluster;
};

TEST_F(ScheddConnectionsTest,
       ConnectionsBeyondTheBoundsAreRefusedOrWaitAndAValidRequestGetsThrough) {
    mztest::Child *d =
        start("MAX_CONNECTIONS = 6\nMAX_CONNECTIONS_PER_HOST = 3\nREQUEST_TIMEOUT = 6\n");
    ASSERT_NE(nullptr, d);

    // One peer address: three connections wait for their credential, the
    // oldest others give up their places.
    auto one = open_from("127.0.0.2", 5);
    EXPECT_TRUE(mztest::wait_for([&] { return count_closed(one) >= 2; }, 30000)) << logText();
    usleep(200 * 1000);
    EXPECT_EQ(2, count_closed(one)) << logText();
    EXPECT_TRUE(one[0]->closedByPeer() && one[1]->closedByPeer());
    std::string refused =
        "3 connections from 127.0.0.2 wait for their credential, the most "
        "MAX_CONNECTIONS_PER_HOST allows; the oldest on port " +
        std::to_string(port()) + " is closed.";
    EXPECT_EQ(1u, count_of(logText(), refused)) << logText();
    // Another peer is served beside them.
    EXPECT_NE(1000, ask(5000)) << logText();

    // Six idle connections in all wait for their credential: a seventh
    // takes the place of the oldest, and a valid request is answered at once.
    auto two = open_from("127.0.0.3", 3);
    usleep(300 * 1000);
    EXPECT_EQ(0, count_closed(two)) << logText();
    RawConnection seventh("127.0.0.4", port());
    ASSERT_TRUE(seventh.connected());
    EXPECT_TRUE(mztest::wait_for([&] { return one[2]->closedByPeer(); }, 5000)) << logText();
    EXPECT_NE(1000, ask(5000)) << logText();
    std::string full =
        "6 connections wait for their credential, the most MAX_CONNECTIONS "
        "allows; the oldest on port " +
        std::to_string(port()) + " is closed.";
    EXPECT_TRUE(cluster.wait_for_log(log(), full, 5000)) << logText();
    // The idle ones are cut off by their credential's deadline, not left for
    // ever.
    EXPECT_TRUE(mztest::wait_for([&] { return count_closed(two) == 3; }, 20000)) << logText();
    EXPECT_TRUE(mztest::wait_for([&] { return seventh.closedByPeer(); }, 20000)) << logText();
    std::string text = logText();
    EXPECT_NE(std::string::npos, text.find("broken off: its credential did not come within 6 "
                                           "seconds."))
        << text;
    EXPECT_TRUE(d->running());
}

TEST_F(ScheddConnectionsTest, TricklingClientIsCutOffAtTheRequestDeadline) {
    mztest::Child *d = start("REQUEST_TIMEOUT = 2\n");
    ASSERT_NE(nullptr, d);
    RawConnection c("127.0.0.2", port());
    ASSERT_TRUE(c.connected());
    // A record of 256 bytes holding a credential of 240 bytes, whose bytes
    // then come one every 100 ms: each single wait is short, the request
    // would take half a minute.
    const unsigned char head[] = {0x80, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0xf0};
    ASSERT_TRUE(c.sendBytes(head, sizeof head));
    bool cut = false;
    for (int i = 0; i < 240 && !cut; i++) {
        usleep(100 * 1000);
        cut = c.closedByPeer() || !c.sendBytes("A", 1);
    }
    EXPECT_TRUE(cut) << "the connection outlived its request time\n" << logText();
    EXPECT_TRUE(cluster.wait_for_log(log(),
                                     "Connection from 127.0.0.2 on port " + std::to_string(port()) +
                                         " broken off: its credential did not come within 2 "
                                         "seconds",
                                     5000))
        << logText();
    EXPECT_NE(1000, ask(5000)) << logText();
    EXPECT_TRUE(d->running());
}

TEST_F(ScheddConnectionsTest, OutOfDescriptorsTheAcceptLoopPausesAndLogsOnce) {
    mztest::Child *d = start("MAX_CONNECTIONS = 1000\nMAX_CONNECTIONS_PER_HOST = 1000\n");
    ASSERT_NE(nullptr, d);
    // One request served first: the sanitizer build's checks of the types
    // on that path then need no descriptor of their own (its check of a
    // type it has not seen yet opens a pipe, which fails here).
    ASSERT_NE(1000, ask(5000)) << logText();
    // Leave the schedd a few descriptors beyond those it holds now.
    int held = open_descriptors(d->pid());
    ASSERT_GT(held, 0);
    struct rlimit lim;
    ASSERT_EQ(0, prlimit(d->pid(), RLIMIT_NOFILE, nullptr, &lim));
    lim.rlim_cur = rlim_t(held + 6);
    ASSERT_EQ(0, prlimit(d->pid(), RLIMIT_NOFILE, &lim, nullptr));

    size_t before = mztest::read_file(log()).size();
    {
        auto many = open_from("127.0.0.2", 40);
        sleep(3);
        std::string added = mztest::read_file(log()).substr(before);
        std::string line = "Cannot accept a connection on port " + std::to_string(port()) +
                           ": Too many open files";
        // The descriptors run out either at the accept or at the second
        // descriptor a connection needs (which one depends on what the
        // schedd's other threads hold at that moment): each is said once.
        std::string serve =
            "Cannot serve a connection on port " + std::to_string(port()) + ": Too many open files";
        EXPECT_GE(count_of(added, line) + count_of(added, serve), 1u) << added;
        EXPECT_LE(count_of(added, line), 1u) << "the log floods:\n" << added.substr(0, 4000);
        EXPECT_LE(count_of(added, "Cannot serve a connection on port"), 1u)
            << added.substr(0, 4000);
        EXPECT_LT(added.size(), 20000u) << added.substr(0, 4000);
    }
    // With the connections gone it serves again, once it has taken the
    // closed ones from its backlog, a few descriptors at a time (a request
    // among them may still find none free).
    EXPECT_TRUE(mztest::wait_for([&] { return ask(3000) != 1000; }, 30000)) << logText();
    EXPECT_TRUE(d->running());
}

}  // namespace
