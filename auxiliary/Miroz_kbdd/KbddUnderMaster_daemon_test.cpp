// The keyboard daemon as a machine with a display runs it: the real master,
// told Kbdd_runs_here, starts Miroz_kbdd beside the startd and the
// negotiator; mouse use on the display brings the machine's KeyboardIdle in
// "mzstatus -l" down; a crashed kbdd gets its obituary mailed, is started
// again and works as before; the master's SIGTERM ends it. The display is an
// Xvfb on ":0" in a network and mount namespace of this test (its abstract
// socket is per network namespace, its socket file and its compiled keymap
// on private tmpfs mounts).
#include <gtest/gtest.h>
#include <dirent.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testing/MzTestCluster.h"
#include "testing/RunCommand.h"

namespace {

const std::string bin = MIROZ_BINARY_DIR;
const std::string master_program = bin + "/master/Miroz_master";
const std::string kbdd_program = bin + "/auxiliary/Miroz_kbdd";

// The words of a running process's command line (empty once it is gone).
std::vector<std::string> read_cmdline(pid_t pid) {
    std::string text = mztest::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c == '\0') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    return out;
}

// The kbdd's command line once its program is in place: the master logs
// the pid when it forks, and until the child's exec has set the kbdd's
// arguments up the kernel shows the master's, or none.
std::vector<std::string> kbdd_cmdline(pid_t pid) {
    std::vector<std::string> out;
    mztest::wait_for(
        [&] {
            out = read_cmdline(pid);
            return !out.empty() && out[0] == "Miroz_kbdd";
        },
        60000);
    return out;
}

// A process that has ended (reaped, or a zombie nobody reaps yet).
bool gone(pid_t pid) {
    std::string stat = mztest::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    size_t p = stat.rfind(')');
    return p != std::string::npos && p + 2 < stat.size() && stat[p + 2] == 'Z';
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

class KbddUnderMasterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the master runs as root only";
        if (access("/usr/bin/Xvfb", X_OK) != 0 || access("/usr/bin/xdotool", X_OK) != 0)
            GTEST_SKIP() << "needs Xvfb and xdotool";
        ASSERT_EQ(0, unshare(CLONE_NEWNET | CLONE_NEWNS)) << strerror(errno);
        ASSERT_EQ(0, mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) << strerror(errno);
        {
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
        // The server compiles its keymap into a file named after the
        // display number ("server-0.xkm") in this directory, which every
        // other server on ":0" of the machine (this file's other test, a
        // second test run) writes too: one server reading the other's file
        // half written, or after it was removed, fails its keyboard and
        // ends just after its socket appeared. Each test gets its own.
        mkdir("/var/lib/xkb", 0755);
        ASSERT_EQ(0, mount("tmpfs", "/var/lib/xkb", "tmpfs", 0, "mode=755")) << strerror(errno);
        ASSERT_TRUE(cluster.start_munge()) << mztest::read_file(cluster.dir() + "/munge/output");
        mkdir((cluster.dir() + "/core").c_str(), 0755);
        display = cluster.start("/usr/bin/Xvfb", {":0", "-nolock", "-nolisten", "tcp"});
        ASSERT_NE(nullptr, display);
        ASSERT_TRUE(display_answers());
    }
    // The display serves a client (its socket can be there before it does,
    // and a server that failed its set-up ends after making it); otherwise
    // the failure carries the server's own output.
    ::testing::AssertionResult display_answers() {
        bool ok = mztest::wait_for(
            [&] {
                if (!display->running()) return true;
                mztest::Child c;
                return c.start("/usr/bin/xdotool", {"getmouselocation"}, {"DISPLAY=:0"},
                               "/dev/null") &&
                       c.wait_exit(30000) && WIFEXITED(c.wait_status()) &&
                       WEXITSTATUS(c.wait_status()) == 0;
            },
            60000);
        if (ok && display->running()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "the display does not answer (" << (display->running() ? "running" : "ended")
               << "); its output:\n"
               << xvfb_out();
    }
    std::string xvfb_out() const { return mztest::read_file(cluster.dir() + "/Xvfb.out"); }
    // The daemons the master started run in sessions of their own: any
    // still there once the test is over (it failed early) are ended here.
    void TearDown() override {
        if (geteuid() != 0) return;
        std::string text = out();
        for (size_t at = text.find(" started, pid = "); at != std::string::npos;
             at = text.find(" started, pid = ", at + 1)) {
            pid_t pid = pid_t(atoi(text.c_str() + at + 16));
            char exe[PATH_MAX] = {};
            std::string link = "/proc/" + std::to_string(pid) + "/exe";
            if (pid > 0 && readlink(link.c_str(), exe, sizeof exe - 1) > 0 &&
                std::string(exe).compare(0, bin.size(), bin) == 0)
                kill(pid, SIGKILL);
        }
        EXPECT_EQ(std::string::npos, text.find("Sanitizer")) << text;
    }

    std::string comm() const { return cluster.dir() + "/mcomm"; }
    std::string core() const { return cluster.dir() + "/core"; }
    std::string out() const { return mztest::read_file(cluster.dir() + "/Miroz_master.out"); }
    std::string kbdd_log() const { return mztest::read_file(cluster.dir() + "/log/KbdLog"); }
    std::string startd_log() const { return mztest::read_file(cluster.dir() + "/log/StartLog"); }

    // The machine runs the negotiator, the startd and (when kbdd is set)
    // the kbdd, no schedd; the startd reports every second, the kbdd checks
    // every polling seconds.
    void write_settings(const std::string &polling = "1", bool kbdd = true) {
        cluster.write_config(
            "MASTER = " + master_program + "\nMASTER_LOG = " + cluster.dir() +
            "/log/MasterLog\nMASTER_DEBUG = D_FULLDEBUG\nMIROZ_USER = nobody\nCOMM = " + comm() +
            "\nNEGOTIATOR = " + bin + "/cm/Miroz_negotiator\nSTARTD = " + bin +
            "/platform/startd/Miroz_startd\nSTARTER = " + bin +
            "/starter/Miroz_starter\nSTARTD_ADDRESS = 127.0.0.1\nMIROZ_STARTD_PORT = " +
            std::to_string(startd_port) +
            "\nSTARTD_INTERVAL = 1\nSTARTD_DEBUG = D_FULLDEBUG\nKBDD = " + kbdd_program +
            "\nKBDD_COREDUMP_DIR = " + core() + "\nKBDD_DEBUG = D_FULLDEBUG\npolling_frequency = " +
            polling + "\npolls_per_update = 24\nSchedd_runs_here = false\nKbdd_runs_here = " +
            (kbdd ? "true" : "false") + "\nDAEMON_STOP_TIMEOUT = 30\nRESTARTS_PER_HOUR = 5\n");
    }
    mztest::Child *start_master() {
        write_settings();
        // A daemon hit by SIGSEGV dies of it, sanitizer or not.
        std::vector<std::string> env;
        for (const char *name : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
            const char *v = getenv(name);
            env.push_back(std::string(name) + "=" + (v ? v : "") + (v && *v ? ":" : "") +
                          "handle_segv=0");
        }
        return cluster.start(master_program, {"-f", "-t"}, env);
    }
    // The pid of the n-th start of a daemon, from the master's output; 0
    // before it.
    pid_t pid_of(const std::string &name, size_t n = 1) const {
        std::string text = out();
        std::string key = name + " started, pid = ";
        size_t seen = 0;
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1))
            if (++seen == n) return pid_t(atoi(text.c_str() + at + key.size()));
        return 0;
    }
    bool wait_started(const std::string &name, size_t n, int ms = 60000) const {
        return mztest::wait_for([&] { return pid_of(name, n) > 0; }, ms);
    }

    // The mails to the administrators, one after the other.
    std::string mails() const {
        std::string all;
        if (DIR *d = opendir((cluster.dir() + "/mail").c_str())) {
            while (struct dirent *e = readdir(d))
                if (e->d_name[0] != '.')
                    all += mztest::read_file(cluster.dir() + "/mail/" + e->d_name);
            closedir(d);
        }
        return all;
    }
    // The local machine's KeyboardIdle in "mzstatus -l", -1 while it is
    // not listed.
    int keyboard_idle() {
        last_listing = mztest::run_command(bin + "/commands/mzstatus", {"-l", cluster.host()},
                                           cluster.config_file())
                           .out;
        const std::string key = "KeyboardIdle        = ";
        size_t at = last_listing.find(key);
        return at == std::string::npos ? -1 : atoi(last_listing.c_str() + at + key.size());
    }
    void move_mouse(int step) {
        mztest::Child c;
        ASSERT_TRUE(c.start("/usr/bin/xdotool",
                            {"mousemove", std::to_string(10 + step % 50), std::to_string(20)},
                            {"DISPLAY=:0"}));
        ASSERT_TRUE(c.wait_exit(30000));
    }
    // The machine has been left alone for a few seconds as mzstatus shows
    // it, then the mouse is moved until its KeyboardIdle is 0 or 1.
    ::testing::AssertionResult input_lowers_keyboard_idle() {
        if (::testing::AssertionResult up = display_answers(); !up) return up;
        if (!mztest::wait_for([&] { return keyboard_idle() >= 3; }, 90000))
            return ::testing::AssertionFailure() << "never idle:\n"
                                                 << last_listing << startd_log().substr(0, 4000);
        int step = 0;
        if (!mztest::wait_for(
                [&] {
                    move_mouse(step++);
                    int idle = keyboard_idle();
                    return idle >= 0 && idle <= 1;
                },
                60000))
            return ::testing::AssertionFailure() << "input not seen:\n"
                                                 << last_listing << kbdd_log() << xvfb_out();
        return ::testing::AssertionSuccess();
    }

    mztest::TestCluster cluster;
    mztest::Child *display = nullptr;
    int startd_port = mztest::free_loopback_port();
    std::string last_listing;
};

TEST_F(KbddUnderMasterTest,
       StartedBesideTheStartdItsInputShowsInMzstatusRestartedAfterACrashStopped) {
    mztest::Child *m = start_master();
    ASSERT_NE(nullptr, m);
    ASSERT_TRUE(wait_started("Miroz_kbdd", 1)) << out();
    ASSERT_TRUE(wait_started("Miroz_startd", 1)) << out();
    EXPECT_NE(
        std::string::npos,
        (out() + mztest::read_file(cluster.dir() + "/log/MasterLog")).find("Kbdd_runs_here = true"))
        << out();

    // Its command line: -C after -c, as for every daemon but the startd.
    pid_t kbdd = pid_of("Miroz_kbdd");
    EXPECT_EQ((std::vector<std::string>{"Miroz_kbdd", "-f", "-c", comm(), "-C", core()}),
              kbdd_cmdline(kbdd));
    ASSERT_TRUE(display_answers());
    ASSERT_TRUE(
        cluster.wait_for_log(cluster.dir() + "/log/KbdLog", "Connection completed on ':0'", 60000))
        << kbdd_log() << out() << xvfb_out();
    EXPECT_NE(std::string::npos, kbdd_log().find("MIROZ_KBDD STARTING UP"));

    // Input on the display: the machine is no longer keyboard idle.
    EXPECT_TRUE(input_lowers_keyboard_idle());

    // Crashed: the master starts it again and mails the administrators
    // its obituary with the end of its log; the new one works.
    ASSERT_EQ(0, kill(kbdd, SIGSEGV));
    ASSERT_TRUE(wait_started("Miroz_kbdd", 2)) << out();
    ASSERT_TRUE(display_answers());
    pid_t again = pid_of("Miroz_kbdd", 2);
    EXPECT_NE(kbdd, again);
    EXPECT_EQ((std::vector<std::string>{"Miroz_kbdd", "-f", "-c", comm(), "-C", core()}),
              kbdd_cmdline(again));
    ASSERT_TRUE(mztest::wait_for(
        [&] { return count_of(kbdd_log(), "Connection completed on ':0'") >= 2; }, 60000))
        << kbdd_log() << xvfb_out();
    EXPECT_TRUE(input_lowers_keyboard_idle());
    std::string mail;
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            mail = mails();
            return !mail.empty();
        },
        60000))
        << out();
    EXPECT_NE(std::string::npos,
              mail.find("\"Miroz_kbdd\" on \"" + cluster.host() + "\" died due to signal 11"))
        << mail;
    EXPECT_NE(std::string::npos,
              mail.find("***** The last 20 lines of the \"Miroz_kbdd\" logfile follow: *****"))
        << mail;
    EXPECT_NE(std::string::npos, mail.find("Connection completed on ':0'")) << mail;
    // The startd kept running all along.
    EXPECT_EQ(0, pid_of("Miroz_startd", 2)) << out();

    // The master's SIGTERM ends the kbdd with it.
    ASSERT_EQ(0, kill(m->pid(), SIGTERM));
    ASSERT_TRUE(m->wait_exit(90000)) << out();
    EXPECT_TRUE(WIFEXITED(m->wait_status()) && WEXITSTATUS(m->wait_status()) == 0) << out();
    EXPECT_TRUE(mztest::wait_for([&] { return gone(again); }, 30000));
    EXPECT_NE(std::string::npos, kbdd_log().find("Received SIGTERM. Exiting Keybdd."))
        << kbdd_log();
}

// The master's SIGHUP reaches the kbdd, which takes the new interval; with
// Kbdd_runs_here turned off the next SIGHUP ends the kbdd and leaves the
// startd; turned on again, a new kbdd starts.
TEST_F(KbddUnderMasterTest, HangUpPassesNewSettingsOnAndTurnsTheKbddOffAndOn) {
    mztest::Child *m = start_master();
    ASSERT_NE(nullptr, m);
    ASSERT_TRUE(wait_started("Miroz_kbdd", 1)) << out();
    ASSERT_TRUE(wait_started("Miroz_startd", 1)) << out();
    ASSERT_TRUE(display_answers());
    ASSERT_TRUE(
        cluster.wait_for_log(cluster.dir() + "/log/KbdLog", "Connection completed on ':0'", 60000))
        << kbdd_log() << out() << xvfb_out();
    pid_t kbdd = pid_of("Miroz_kbdd");
    pid_t startd = pid_of("Miroz_startd");

    write_settings("2");
    ASSERT_EQ(0, kill(m->pid(), SIGHUP));
    EXPECT_TRUE(
        cluster.wait_for_log(cluster.dir() + "/log/KbdLog", "Set POLLING_FREQENCY to 2\n", 60000))
        << kbdd_log() << out();
    EXPECT_NE(std::string::npos, kbdd_log().find("SIGHUP received: rereading config files."));

    write_settings("2", false);
    ASSERT_EQ(0, kill(m->pid(), SIGHUP));
    ASSERT_TRUE(mztest::wait_for([&] { return gone(kbdd); }, 60000)) << out();
    EXPECT_NE(std::string::npos, kbdd_log().find("Received SIGTERM. Exiting Keybdd."))
        << kbdd_log();
    EXPECT_FALSE(gone(startd));
    EXPECT_EQ(0, pid_of("Miroz_kbdd", 2)) << out();

    write_settings("1", true);
    ASSERT_EQ(0, kill(m->pid(), SIGHUP));
    ASSERT_TRUE(wait_started("Miroz_kbdd", 2)) << out();
    ASSERT_TRUE(display_answers());
    EXPECT_TRUE(mztest::wait_for(
        [&] { return count_of(kbdd_log(), "Connection completed on ':0'") >= 2; }, 60000))
        << kbdd_log() << xvfb_out();
    EXPECT_TRUE(input_lowers_keyboard_idle());
    EXPECT_EQ(startd, pid_of("Miroz_startd"));
    EXPECT_EQ(0, pid_of("Miroz_startd", 2)) << out();

    ASSERT_EQ(0, kill(m->pid(), SIGTERM));
    ASSERT_TRUE(m->wait_exit(90000)) << out();
    EXPECT_TRUE(mztest::wait_for([&] { return gone(pid_of("Miroz_kbdd", 2)); }, 30000));
}

}  // namespace
