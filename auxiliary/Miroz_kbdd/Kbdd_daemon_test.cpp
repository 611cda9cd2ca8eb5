// The keyboard daemon against an X display of the test's own: Xvfb on ":0"
// in a network and mount namespace of this test (the display's abstract
// socket is per network namespace, its socket file on a private tmpfs), a
// private munged, and a receiver of the test's own on
// <COMM>/startd_unix_dgram that counts the XEvent (28) datagrams and the
// user each carries. Mouse moves (xdotool) give one datagram per tick, an
// idle display none; a display that never opens is tried on the first tick
// and every polls_per_update-th; SIGHUP takes a new interval; SIGTERM ends
// it with status 0; with the real startd, its reported KeyboardIdle drops.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>
#include <string>
#include <thread>

#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/InboundTransAction.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/runtime/DaemonNames.h"
#include "startd/testing/MachineReports.h"
#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"

namespace {

const std::string kbdd_path = MIROZ_BINARY_DIR "/auxiliary/Miroz_kbdd";
const std::string startd_path = MIROZ_BINARY_DIR "/platform/startd/Miroz_startd";

std::atomic<int> xevents{0};
std::atomic<int> last_uid{-1};

class CountedXEvent : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        last_uid = _stream->peerUid();
        xevents++;
        _result = 1;
    }
};

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

class KbddTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root (namespaces, the display)";
        if (access("/usr/bin/Xvfb", X_OK) != 0 || access("/usr/bin/xdotool", X_OK) != 0)
            GTEST_SKIP() << "needs Xvfb and xdotool";
        // This test process (one test each) gets namespaces of its own.
        ASSERT_EQ(0, unshare(CLONE_NEWNET | CLONE_NEWNS)) << strerror(errno);
        ASSERT_EQ(0, mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) << strerror(errno);
        {
            // The namespace's loopback, for the startd and its collector.
            int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            struct ifreq ifr;
            memset(&ifr, 0, sizeof ifr);
            strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
            ASSERT_EQ(0, ioctl(fd, SIOCGIFFLAGS, &ifr)) << strerror(errno);
            ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
            ASSERT_EQ(0, ioctl(fd, SIOCSIFFLAGS, &ifr)) << strerror(errno);
            close(fd);
        }
        mkdir("/tmp/.X11-unix", 01777);
        ASSERT_EQ(0, mount("tmpfs", "/tmp/.X11-unix", "tmpfs", 0, "mode=1777")) << strerror(errno);
        xevents = 0;
        last_uid = -1;
        ASSERT_TRUE(cluster.start_munge()) << mztest::read_file(cluster.dir() + "/munge/output");
        MzIdentity::setSocket(cluster.munge_socket().c_str());
    }
    // The test's own receiver on the startd's datagram path.
    void receive_here() {
        table.registerCommand(MZ_CMD_X_EVENT, "XEvent", CommandDriver<CountedXEvent>::run);
        listener = std::make_unique<Listener>(&table);
        info = std::make_unique<UnixListenInfo>(
            (cluster.dir() + "/comm/" + StartdUnixDgramFileName).c_str());
        ASSERT_EQ(0, listener->startUnixDgram(info.get()));
    }
    void TearDown() override {
        if (listener) listener->stop();
        listener.reset();
        MzIdentity::setSocket(nullptr);
    }

    void write_config(const std::string &frequency, const std::string &polls) {
        cluster.write_config("LOGDIR = " + cluster.dir() +
                             "/log\nKBDD_DEBUG = D_FULLDEBUG\npolling_frequency = " + frequency +
                             "\npolls_per_update = " + polls + "\n");
    }
    static bool ended_zero(mztest::Child *k) {
        return k->wait_exit(30000) && WIFEXITED(k->wait_status()) &&
               WEXITSTATUS(k->wait_status()) == 0;
    }
    bool start_display() {
        display = cluster.start("/usr/bin/Xvfb", {":0", "-nolock", "-nolisten", "tcp"});
        return display &&
               mztest::wait_for(
                   [&] {
                       struct stat st;
                       return stat("/tmp/.X11-unix/X0", &st) == 0 || !display->running();
                   },
                   30000) &&
               display->running();
    }
    mztest::Child *start_kbdd() {
        return cluster.start(kbdd_path, {"-f", "-c", cluster.dir() + "/comm"});
    }
    std::string log() const { return mztest::read_file(cluster.dir() + "/log/KbdLog"); }
    bool wait_log_count(const std::string &text, size_t n, int ms) const {
        return mztest::wait_for([&] { return count_of(log(), text) >= n; }, ms);
    }
    // Moves the mouse to a new place.
    void move_mouse(int step) {
        mztest::Child c;
        ASSERT_TRUE(c.start("/usr/bin/xdotool",
                            {"mousemove", std::to_string(10 + step % 50), std::to_string(20)},
                            {"DISPLAY=:0"}));
        ASSERT_TRUE(c.wait_exit(30000));
    }

    mztest::TestCluster cluster;
    CommandTable table;
    std::unique_ptr<Listener> listener;
    std::unique_ptr<UnixListenInfo> info;
    mztest::Child *display = nullptr;
};

const char *const tick = "screen saver idle time = ";

TEST_F(KbddTest, InputGivesOneDatagramPerTickAndAnIdleDisplayNone) {
    receive_here();
    write_config("1", "24");
    ASSERT_TRUE(start_display());
    mztest::Child *k = start_kbdd();
    ASSERT_NE(nullptr, k);
    ASSERT_TRUE(wait_log_count(tick, 1, 30000)) << log();
    std::string text = log();
    EXPECT_NE(std::string::npos, text.find("***          MIROZ_KBDD STARTING UP          ***"));
    EXPECT_NE(std::string::npos, text.find("Set POLLING_FREQENCY to 1\n"));
    EXPECT_NE(std::string::npos, text.find("Set POLLS_PER_UPDATE to 24\n"));
    EXPECT_NE(std::string::npos, text.find("Connection completed on ':0'"));

    // Used: every tick with input since the last one sends one datagram.
    int step = 0;
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            move_mouse(step++);
            return xevents >= 3;
        },
        60000))
        << log();
    EXPECT_EQ(0, last_uid.load());  // the daemon runs as root here
    EXPECT_LE(size_t(xevents.load()), count_of(log(), "Not idle\n"));

    // Idle: once the datagrams of the last input are in, ticks go by
    // without any.
    size_t used = count_of(log(), "Not idle\n");
    ASSERT_TRUE(mztest::wait_for([&] { return size_t(xevents.load()) >= used; }, 30000));
    size_t ticks = count_of(log(), tick);
    ASSERT_TRUE(wait_log_count(tick, ticks + 3, 30000)) << log();
    // The tick after the last input may still count it as used.
    size_t used_after = count_of(log(), "Not idle\n");
    EXPECT_LE(used_after, used + 1) << log();
    ASSERT_TRUE(mztest::wait_for([&] { return size_t(xevents.load()) >= used_after; }, 30000));
    EXPECT_EQ(int(used_after), xevents.load());

    kill(k->pid(), SIGTERM);
    EXPECT_TRUE(ended_zero(k));
    EXPECT_TRUE(mztest::wait_for(
        [&] { return log().find("Received SIGTERM. Exiting Keybdd.") != std::string::npos; },
        5000));
}

TEST_F(KbddTest, ADisplayThatNeverOpensIsTriedEveryPollsPerUpdateTicks) {
    receive_here();
    write_config("1", "2");
    mztest::Child *k = start_kbdd();
    ASSERT_NE(nullptr, k);
    ASSERT_TRUE(wait_log_count("Could not open display\n", 3, 60000)) << log();
    std::string text = log();
    EXPECT_EQ(count_of(text, "Attempting to connect to X server on ':0'"),
              count_of(text, "Could not open display\n"));
    EXPECT_NE(std::string::npos, text.find("Connection failed on ':0'"));
    EXPECT_EQ(0, xevents.load());
    kill(k->pid(), SIGINT);
    EXPECT_TRUE(ended_zero(k));
}

TEST_F(KbddTest, SighupTakesTheNewIntervalAndABadOneTheDefault) {
    receive_here();
    write_config("1", "24");
    ASSERT_TRUE(start_display());
    mztest::Child *k = start_kbdd();
    ASSERT_NE(nullptr, k);
    ASSERT_TRUE(wait_log_count(tick, 1, 30000)) << log();
    write_config("2", "3");
    kill(k->pid(), SIGHUP);
    ASSERT_TRUE(wait_log_count("Set POLLING_FREQENCY to 2\n", 1, 30000)) << log();
    EXPECT_TRUE(wait_log_count("Set POLLS_PER_UPDATE to 3\n", 1, 30000)) << log();
    EXPECT_NE(std::string::npos, log().find("SIGHUP received: rereading config files."));
    // The checks go on at the new pace.
    size_t ticks = count_of(log(), tick);
    EXPECT_TRUE(wait_log_count(tick, ticks + 1, 30000)) << log();

    // A bad value: its line and the default.
    write_config("-4", "24");
    kill(k->pid(), SIGHUP);
    ASSERT_TRUE(wait_log_count("Invalid \"POLLING_FEQUENCY\": -4. Using default.\n", 1, 30000))
        << log();
    EXPECT_TRUE(wait_log_count("Set POLLING_FREQENCY to 5\n", 1, 30000)) << log();
    kill(k->pid(), SIGQUIT);
    EXPECT_TRUE(ended_zero(k));
}

// The real startd: its machine reports count the seconds since its start
// as KeyboardIdle until the mouse moves; the next report after the move
// says 0 or 1.
TEST_F(KbddTest, MouseUseReachesTheStartdsKeyboardIdle) {
    std::mutex m;
    std::vector<int> idle;
    mztest::FakePeer collector(cluster.port("NEGOTIATOR_UPDATE_PORT"), [&](MzStream &s, bool) {
        return startdtest::collectMachineReports(s, [&](MzMachine &r) {
            std::lock_guard<std::mutex> l(m);
            idle.push_back(r.keyboard_idle);
        });
    });
    ASSERT_TRUE(collector.ok());
    auto reports = [&] {
        std::lock_guard<std::mutex> l(m);
        return idle;
    };
    write_config("1", "24");
    mztest::TestCluster::write_file(cluster.config_file(),
                                    mztest::read_file(cluster.config_file()) +
                                        "STARTD_DEBUG = D_FULLDEBUG\nSTARTD_INTERVAL = 1\n"
                                        "MIROZ_STARTD_PORT = " +
                                        std::to_string(mztest::free_loopback_port()) + "\n");
    ASSERT_TRUE(start_display());
    ASSERT_NE(nullptr, cluster.start(startd_path, {"-f", "-c", cluster.dir() + "/comm"}));
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            std::vector<int> v = reports();
            return !v.empty() && v.back() >= 3;
        },
        60000))
        << mztest::read_file(cluster.dir() + "/log/StartLog");
    mztest::Child *k = start_kbdd();
    ASSERT_NE(nullptr, k);
    ASSERT_TRUE(wait_log_count(tick, 1, 30000)) << log();
    size_t before = reports().size();
    int step = 0;
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            move_mouse(step++);
            std::vector<int> v = reports();
            for (size_t i = before; i < v.size(); i++)
                if (v[i] <= 1) return true;
            return false;
        },
        60000))
        << log() << mztest::read_file(cluster.dir() + "/log/StartLog");
    EXPECT_GE(count_of(log(), "Not idle\n"), 1u);
    kill(k->pid(), SIGTERM);
    EXPECT_TRUE(ended_zero(k));
}

}  // namespace
