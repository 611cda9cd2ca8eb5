// The master program on loopback, as root with -f -t: it supervises the real
// negotiator, schedd and startd (with the real starter as its STARTER),
// restarts them, mails obituaries and the restart-limit message, follows
// SIGHUP, SIGINT and SIGTERM, kills a daemon that ignores SIGTERM, and
// refuses to start when it must not.
//
// The stand-in daemon (testing/mz_fake_daemon_main.cpp) is left only where a
// real daemon cannot do what the test needs: a startd that ignores SIGTERM,
// and the version listing, where each program's -v answer names its path.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/MzTestCluster.h"
#include "coremz/runtime/Version.h"
#include "testing/TakenPort.h"
#include "testing/SeenProcess.h"

namespace {

const std::string master_program = MIROZ_BINARY_DIR "/master/Miroz_master";
const std::string negotiator_program = MIROZ_BINARY_DIR "/cm/Miroz_negotiator";
const std::string schedd_program = MIROZ_BINARY_DIR "/schedd/Miroz_schedd";
const std::string startd_program = MIROZ_BINARY_DIR "/platform/startd/Miroz_startd";
const std::string starter_program = MIROZ_BINARY_DIR "/starter/Miroz_starter";
const std::string fake_program = MIROZ_BINARY_DIR "/master/mz_fake_daemon";

// The words of a running process's command line (empty once it is gone).
std::vector<std::string> cmdline(pid_t pid) {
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

// A process that has ended (reaped, or a zombie nobody reaps yet, with all
// its threads ended).
bool gone(pid_t pid) { return mztest::ended_whole(pid); }

int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

class MasterDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the master runs as root only";
        ASSERT_TRUE(cluster.start_munge());
        mkdir((cluster.dir() + "/core").c_str(), 0755);
    }

    // The master's output holds the daemons' standard error too: no
    // sanitizer report in it.
    void TearDown() override {
        if (geteuid() != 0) return;
        std::string text = out();
        EXPECT_EQ(std::string::npos, text.find("Sanitizer")) << text;
    }

    std::string comm() const { return cluster.dir() + "/mcomm"; }
    std::string master_log() const { return cluster.dir() + "/Miroz_master.out"; }
    std::string record() const { return cluster.dir() + "/record"; }
    std::string out() const { return mztest::read_file(master_log()); }
    std::string startd_log() const { return cluster.dir() + "/log/StartLog"; }

    // The master's settings, the daemons' programs and extra. The startd
    // listens on loopback only, on a port of its own.
    std::string settings(const std::string &extra = "") const {
        return "MASTER = " + master_program + "\n" + "MASTER_LOG = " + cluster.dir() +
               "/log/MasterLog\n" + "MASTER_DEBUG = D_FULLDEBUG\n" + "MIROZ_USER = nobody\n" +
               "COMM = " + comm() + "\n" + "NEGOTIATOR = " + negotiator_program + "\n" +
               "SCHEDD = " + schedd_program + "\n" + "SCHEDD_COREDUMP_DIR = " + cluster.dir() +
               "/core\n" + "STARTD = " + startd_program + "\n" +
               "STARTD_COREDUMP_DIR = " + cluster.dir() + "/core\n" +
               "STARTD_ADDRESS = 127.0.0.1\n" +
               "MIROZ_STARTD_PORT = " + std::to_string(startd_port) + "\n" +
               "STARTD_DEBUG = D_FULLDEBUG\n" + "STARTER = " + starter_program + "\n" +
               "DAEMON_STOP_TIMEOUT = 2\n" + "RESTARTS_PER_HOUR = 5\n" + extra;
    }

    mztest::Child *start_master(const std::string &extra = "", std::vector<std::string> args = {},
                                std::vector<std::string> env = {}, bool terminal = true) {
        cluster.write_config(settings(extra));
        std::vector<std::string> a{"-f"};
        if (terminal) a.push_back("-t");
        a.insert(a.end(), args.begin(), args.end());
        env.push_back("MZ_FAKE_DAEMON_RECORD=" + record());
        // A daemon hit by SIGSEGV dies of it, sanitizer or not.
        const char *asan = getenv("ASAN_OPTIONS");
        env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                      (asan && *asan ? ":" : "") + "handle_segv=0");
        const char *tsan = getenv("TSAN_OPTIONS");
        env.push_back(std::string("TSAN_OPTIONS=") + (tsan ? tsan : "") +
                      (tsan && *tsan ? ":" : "") + "handle_segv=0");
        return cluster.start(master_program, a, env);
    }

    // The pid of the latest start of a daemon, from the master's log; 0
    // before it started.
    pid_t pid_of(const std::string &name, int start = 1) {
        // On the terminal with -t, else in the master's log.
        std::string text = out() + mztest::read_file(cluster.dir() + "/log/MasterLog");
        std::string key = name + " started, pid = ";
        int n = 0;
        for (size_t p = text.find(key); p != std::string::npos; p = text.find(key, p + 1))
            if (++n == start) return pid_t(atoi(text.c_str() + p + key.size()));
        return 0;
    }
    bool wait_started(const std::string &name, int start = 1, int ms = 10000) {
        return mztest::wait_for([&] { return pid_of(name, start) > 0; }, ms);
    }
    bool all_started(int start = 1) {
        return wait_started("Miroz_negotiator", start) && wait_started("Miroz_schedd", start) &&
               wait_started("Miroz_startd", start);
    }

    std::vector<std::string> mails() const {
        std::vector<std::string> names;
        if (DIR *d = opendir((cluster.dir() + "/mail").c_str())) {
            while (struct dirent *e = readdir(d))
                if (e->d_name[0] != '.') names.push_back(e->d_name);
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        std::vector<std::string> out;
        for (const std::string &n : names)
            out.push_back(mztest::read_file(cluster.dir() + "/mail/" + n));
        return out;
    }

    bool wait_exit(mztest::Child *m, int expected_status, int ms = 20000) {
        if (!m->wait_exit(ms)) return false;
        return WIFEXITED(m->wait_status()) && WEXITSTATUS(m->wait_status()) == expected_status;
    }

    // Started and taking signals: the real daemons listen (their signals
    // are set up before their listeners); a stand-in startd has recorded
    // its start.
    bool ready(bool fake_startd = false, int ms = 10000) {
        if (!mztest::wait_for([&] { return all_started(); }, ms)) return false;
        pid_t startd = pid_of("Miroz_startd");
        // Each daemon is connected to once it listens, not again: every
        // such connection, which carries no credential, is a line in the
        // daemon's log (and the obituaries quote the log's last lines).
        bool negotiator = false, schedd = false, startd_up = false;
        return mztest::wait_for(
            [&] {
                negotiator = negotiator || connectable(cluster.port("NEGOTIATOR_PORT"));
                schedd = schedd || connectable(cluster.port("SCHEDD_PORT"));
                startd_up = startd_up || (fake_startd ? mztest::read_file(record()).find(
                                                            "start " + std::to_string(startd)) !=
                                                            std::string::npos
                                                      : connectable(startd_port));
                return negotiator && schedd && startd_up;
            },
            ms);
    }
    static bool connectable(int port) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        bool ok = connect(fd, (struct sockaddr *)&a, sizeof a) == 0;
        close(fd);
        return ok;
    }

    mztest::TestCluster cluster;
    int startd_port = mztest::free_loopback_port();
};

TEST_F(MasterDaemonTest, StartsTheDaemonsWithTheirCommandLinesRestartsThemAndStopsOnSigterm) {
    // A daemon restarted just before the SIGTERM below may still be
    // starting on a busy machine: it gets time to end before the SIGKILL.
    mztest::Child *m = start_master(
        "NEGOTIATOR_DEBUG = D_FULLDEBUG\nSTARTD_INTERVAL = 1\nDAEMON_STOP_TIMEOUT = 30\n", {"-d"});
    ASSERT_NE(nullptr, m);
    ASSERT_TRUE(ready(false, 60000)) << out();

    // The communication directory: made sticky, open to all, owned by root.
    struct stat st;
    ASSERT_EQ(0, stat(comm().c_str(), &st));
    EXPECT_EQ(01777u, st.st_mode & 07777);
    EXPECT_EQ(0u, st.st_uid);

    // The command lines: -C only with a core directory, the startd's -d and
    // -C before its -c.
    std::string core = cluster.dir() + "/core";
    EXPECT_EQ((std::vector<std::string>{"Miroz_negotiator", "-f", "-c", comm()}),
              cmdline(pid_of("Miroz_negotiator")));
    EXPECT_EQ((std::vector<std::string>{"Miroz_schedd", "-f", "-c", comm(), "-C", core}),
              cmdline(pid_of("Miroz_schedd")));
    EXPECT_EQ((std::vector<std::string>{"Miroz_startd", "-f", "-d", "-C", core, "-c", comm()}),
              cmdline(pid_of("Miroz_startd")));
    // The real daemons come up under it.
    EXPECT_TRUE(cluster.wait_for_log(cluster.dir() + "/log/CMLog", "STARTING UP", 60000));
    EXPECT_TRUE(cluster.wait_for_log(cluster.dir() + "/log/ScheddLog", "STARTING UP", 60000));
    EXPECT_TRUE(cluster.wait_for_log(startd_log(), "MIROZ_STARTD STARTING UP", 60000));
    // Its Unix-domain socket may come a moment after its port.
    EXPECT_TRUE(mztest::wait_for(
        [&] { return access((comm() + "/startd_unix_stream").c_str(), F_OK) == 0; }, 60000));
    // The startd reports to the negotiator the master started (every
    // second: the first report may come before the negotiator listens).
    EXPECT_TRUE(cluster.wait_for_log(cluster.dir() + "/log/CMLog",
                                     "Startd update from " + cluster.host(), 60000));
    EXPECT_NE(std::string::npos, out().find("CentralManager = " + cluster.host())) << out();
    // The negotiator's notice reaches the master, which tells the cluster.
    EXPECT_TRUE(cluster.wait_for_log(master_log(), "Notification received from local CM", 60000))
        << out();

    // SIGSEGV: restarted at once, an obituary with the log's last lines.
    pid_t schedd = pid_of("Miroz_schedd");
    ASSERT_EQ(0, kill(schedd, SIGSEGV));
    ASSERT_TRUE(wait_started("Miroz_schedd", 2, 60000)) << out();
    ASSERT_TRUE(mztest::wait_for([&] { return mails().size() == 1; }, 60000)) << out();
    std::string mail = mails()[0];
    EXPECT_NE(std::string::npos, mail.find("Subject: Mirozen Problem")) << mail;
    EXPECT_NE(std::string::npos,
              mail.find("\"Miroz_schedd\" on \"" + cluster.host() + "\" died due to signal 11"))
        << mail;
    EXPECT_NE(std::string::npos,
              mail.find("***** The last 20 lines of the \"Miroz_schedd\" logfile follow: *****"));
    EXPECT_NE(std::string::npos, mail.find("STARTING UP")) << mail;
    // No helper file beside the log.
    EXPECT_NE(0, access((cluster.dir() + "/log/ScheddLog.temp").c_str(), F_OK));

    // SIGKILL: restarted without an obituary.
    ASSERT_EQ(0, kill(pid_of("Miroz_schedd", 2), SIGKILL));
    ASSERT_TRUE(wait_started("Miroz_schedd", 3, 60000)) << out();
    EXPECT_NE(std::string::npos, out().find("\"Miroz_schedd\" on \"" + cluster.host() +
                                            "\" died due to signal 9, attempting to restart"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(1u, mails().size());

    // SIGTERM, once the restarted schedd listens: every daemon ends, then
    // the master with 0.
    EXPECT_TRUE(mztest::wait_for([&] { return connectable(cluster.port("SCHEDD_PORT")); }, 60000));
    std::vector<pid_t> pids{pid_of("Miroz_negotiator"), pid_of("Miroz_schedd", 3),
                            pid_of("Miroz_startd")};
    ASSERT_EQ(0, kill(m->pid(), SIGTERM));
    ASSERT_TRUE(wait_exit(m, 0, 60000)) << out();
    EXPECT_NE(std::string::npos, out().find("Received SIGTERM, shutting down master...\n"));
    for (pid_t p : pids) EXPECT_TRUE(mztest::wait_for([&] { return gone(p); }, 30000)) << p;
    // The startd ended on the SIGTERM itself, within the bounded wait.
    EXPECT_TRUE(cluster.wait_for_log(startd_log(), "SIGTERM received, shutting down", 30000));
    EXPECT_EQ(std::string::npos, out().find("sending SIGKILL")) << out();
    // The environment went to the log by name only.
    EXPECT_NE(std::string::npos, out().find("  MZ_FAKE_DAEMON_RECORD\n"));
    EXPECT_EQ(std::string::npos, out().find(record()));
}

TEST_F(MasterDaemonTest, WithoutTerminalModeTheMasterDetachesAndLogsToItsLog) {
    // An empty core directory: no -C, and no -d without the master's.
    mztest::Child *m = start_master("STARTD_COREDUMP_DIR =\n", {}, {}, false);
    ASSERT_NE(nullptr, m);
    ASSERT_TRUE(ready()) << out();
    EXPECT_EQ((std::vector<std::string>{"Miroz_startd", "-f", "-c", comm()}),
              cmdline(pid_of("Miroz_startd")));
    std::string log = cluster.dir() + "/log/MasterLog";
    EXPECT_NE(std::string::npos, mztest::read_file(log).find("Miroz_schedd started, pid = "));
    // Only the banner reached the terminal: standard output and error lead
    // elsewhere once the checks have passed.
    EXPECT_EQ(std::string::npos, out().find("started, pid")) << out();
    EXPECT_NE(std::string::npos, out().find("CentralManager = " + cluster.host())) << out();
    ASSERT_EQ(0, kill(m->pid(), SIGTERM));
    EXPECT_TRUE(wait_exit(m, 0)) << out();
    EXPECT_TRUE(cluster.wait_for_log(log, "Received SIGTERM, shutting down master...", 5000));
}

TEST_F(MasterDaemonTest, ADaemonOverItsRestartLimitEndsTheMasterWithStatusOne) {
    mztest::Child *m = start_master("RESTARTS_PER_HOUR = 1\n");
    ASSERT_NE(nullptr, m);
    ASSERT_TRUE(ready()) << out();
    pid_t negotiator = pid_of("Miroz_negotiator");
    ASSERT_EQ(0, kill(pid_of("Miroz_schedd"), SIGKILL));
    ASSERT_TRUE(wait_started("Miroz_schedd", 2)) << out();
    ASSERT_EQ(0, kill(pid_of("Miroz_schedd", 2), SIGKILL));
    ASSERT_TRUE(wait_exit(m, 1)) << out();
    std::vector<std::string> all = mails();
    ASSERT_EQ(1u, all.size()) << out();
    EXPECT_NE(std::string::npos, all[0].find("HELP!"));
    EXPECT_NE(std::string::npos, all[0].find("The Miroz_master Daemon on [" + cluster.host() +
                                             "] has exceeded 1 restarts/hour for [Miroz_schedd]"))
        << all[0];
    EXPECT_NE(std::string::npos, all[0].find("Mirozen will be terminated."));
    EXPECT_TRUE(mztest::wait_for([&] { return gone(negotiator); }, 5000));
    EXPECT_TRUE(mztest::wait_for([&] { return gone(pid_of("Miroz_startd")); }, 5000));
    EXPECT_EQ(0, pid_of("Miroz_schedd", 3));
}

TEST_F(MasterDaemonTest, HangUpStopsADaemonTurnedOffAndStartsItWhenTurnedOnAgain) {
    mztest::Child *m = start_master();
    ASSERT_NE(nullptr, m);
    ASSERT_TRUE(ready()) << out();
    pid_t schedd = pid_of("Miroz_schedd");
    pid_t startd = pid_of("Miroz_startd");

    cluster.write_config(settings("Schedd_runs_here = false\n"));
    ASSERT_EQ(0, kill(m->pid(), SIGHUP));
    ASSERT_TRUE(mztest::wait_for([&] { return gone(schedd); }, 10000)) << out();
    EXPECT_NE(std::string::npos, out().find("Received SIGHUP. Rereading configuration files...\n"));
    // The kept daemons are hung up.
    EXPECT_TRUE(cluster.wait_for_log(startd_log(),
                                     "SIGHUP received, reading the configuration again", 5000))
        << mztest::read_file(startd_log());

    cluster.write_config(settings());
    ASSERT_EQ(0, kill(m->pid(), SIGHUP));
    ASSERT_TRUE(wait_started("Miroz_schedd", 2)) << out();
    EXPECT_NE(schedd, pid_of("Miroz_schedd", 2));
    // The others kept running; a daemon stopped on request gets no
    // obituary.
    EXPECT_EQ(startd, pid_of("Miroz_startd"));
    EXPECT_EQ(0, pid_of("Miroz_startd", 2));
    EXPECT_FALSE(gone(startd));
    EXPECT_TRUE(mails().empty()) << mails()[0];
    ASSERT_EQ(0, kill(m->pid(), SIGTERM));
    EXPECT_TRUE(wait_exit(m, 0)) << out();
}

TEST_F(MasterDaemonTest, InterruptStopsEveryDaemonAndStartsThemAgain) {
    mztest::Child *m = start_master();
    ASSERT_NE(nullptr, m);
    ASSERT_TRUE(ready()) << out();
    std::vector<pid_t> first{pid_of("Miroz_negotiator"), pid_of("Miroz_schedd"),
                             pid_of("Miroz_startd")};
    ASSERT_EQ(0, kill(m->pid(), SIGINT));
    ASSERT_TRUE(all_started(2)) << out();
    for (pid_t p : first) EXPECT_TRUE(mztest::wait_for([&] { return gone(p); }, 5000)) << p;
    EXPECT_NE(std::string::npos,
              out().find("Received SIGINT. Killing and restarting all daemons...\n"));
    EXPECT_TRUE(mails().empty());
    ASSERT_EQ(0, kill(m->pid(), SIGTERM));
    EXPECT_TRUE(wait_exit(m, 0)) << out();
}

TEST_F(MasterDaemonTest, AMasterKilledTakesItsDaemonsWithItAndOneStartedAgainRunsThem) {
    mztest::Child *m = start_master();
    ASSERT_NE(nullptr, m);
    ASSERT_TRUE(ready()) << out();
    std::vector<pid_t> first{pid_of("Miroz_negotiator"), pid_of("Miroz_schedd"),
                             pid_of("Miroz_startd")};
    ASSERT_EQ(0, kill(m->pid(), SIGKILL));
    ASSERT_TRUE(m->wait_exit(20000));
    // No daemon runs on without the master that watched it: they hold no
    // port that the next master needs.
    for (pid_t p : first) EXPECT_TRUE(mztest::wait_for([&] { return gone(p); }, 10000)) << p;
    // Started again, the machine's daemons come up under the new master.
    mztest::Child *again = start_master();
    ASSERT_NE(nullptr, again);
    ASSERT_TRUE(all_started(2)) << out();
    EXPECT_EQ(std::string::npos, out().find("Mirozen not started")) << out();
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            return connectable(cluster.port("NEGOTIATOR_PORT")) &&
                   connectable(cluster.port("SCHEDD_PORT")) && connectable(startd_port);
        },
        20000))
        << out();
    EXPECT_TRUE(again->running());
    ASSERT_EQ(0, kill(again->pid(), SIGTERM));
    EXPECT_TRUE(wait_exit(again, 0)) << out();
}

// The stand-in in the startd's place: a daemon that ignores SIGTERM.
TEST_F(MasterDaemonTest, ADaemonThatIgnoresSigtermIsKilledAfterTheBoundedWait) {
    mztest::Child *m =
        start_master("STARTD = " + fake_program + "\n", {}, {"MZ_FAKE_DAEMON_IGNORE_TERM=1"});
    ASSERT_NE(nullptr, m);
    ASSERT_TRUE(ready(true)) << out();
    pid_t startd = pid_of("Miroz_startd");
    ASSERT_EQ(0, kill(m->pid(), SIGTERM));
    ASSERT_TRUE(wait_exit(m, 0)) << out();
    EXPECT_TRUE(gone(startd));
    EXPECT_NE(std::string::npos,
              mztest::read_file(record()).find("term " + std::to_string(startd)));
    EXPECT_NE(std::string::npos, out().find("did not end 2 seconds after SIGTERM; sending SIGKILL"))
        << out();
}

// The parent pid of a running or zombie process (0 when there is none).
pid_t parent_of(pid_t pid) {
    std::string stat = mztest::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t p = stat.rfind(')');
    if (p == std::string::npos) return 0;
    std::istringstream in(stat.substr(p + 2));
    char state = 0;
    long ppid = 0;
    in >> state >> ppid;
    return pid_t(ppid);
}

// The startd (a stand-in) runs a step's main task, which has a child, and is
// killed: the task is handed to the master, not to init. When the task ends
// and then its child, the master reaps both (no zombie is left) and keeps
// the task's end where the step's recovering starter looks for it; the
// child, which no note names, leaves no line.
TEST_F(MasterDaemonTest, AStepsTaskThatOutlivesTheStartdIsReapedByTheMasterWhichKeepsItsEnd) {
    std::string execute = cluster.dir() + "/execute";
    mkdir(execute.c_str(), 0755);  // the test cluster may have made it
    std::ofstream(execute + "/7.startd") << "record";
    const std::string note = execute + "/7.task";
    mztest::Child *m = start_master("STARTD = " + fake_program + "\nEXECUTE = " + execute + "\n",
                                    {}, {"MZ_FAKE_DAEMON_TASK=" + note});
    ASSERT_NE(nullptr, m);
    ASSERT_TRUE(ready(true)) << out();
    pid_t startd = pid_of("Miroz_startd");
    pid_t task = 0, child = 0;
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            task = atoi(mztest::read_file(note).c_str());
            child = atoi(mztest::read_file(note + ".child").c_str());
            return task > 0 && child > 0;
        },
        10000));
    ASSERT_EQ(startd, parent_of(task));
    ASSERT_EQ(0, kill(startd, SIGKILL));
    EXPECT_TRUE(mztest::wait_for([&] { return parent_of(task) == m->pid(); }, 10000))
        << parent_of(task);
    // The stand-in started again runs no second task (the note is there).
    ASSERT_TRUE(wait_started("Miroz_startd", 2)) << out();
    std::ofstream(note + ".go") << "go";
    auto reaped = [](pid_t p) { return access(("/proc/" + std::to_string(p)).c_str(), F_OK) != 0; };
    EXPECT_TRUE(mztest::wait_for([&] { return reaped(task) && reaped(child); }, 20000))
        << parent_of(task) << " " << parent_of(child);
    EXPECT_EQ(std::to_string(task) + " " + std::to_string(3 << 8) + "\n",
              mztest::read_file(execute + "/7.exit"));
    // On the terminal with -t, else in the master's log.
    std::string logged = out() + mztest::read_file(cluster.dir() + "/log/MasterLog");
    EXPECT_NE(std::string::npos, logged.find("Step 7: its main task " + std::to_string(task) +
                                             " ended after its starter (status 3)"))
        << logged;
    ASSERT_EQ(0, kill(m->pid(), SIGTERM));
    EXPECT_TRUE(wait_exit(m, 0)) << out();
}

TEST_F(MasterDaemonTest, RefusalsEndWithTheirMessageAndStatusOneWithNothingStarted) {
    struct Case {
        const char *name;
        std::string extra;
        bool withoutMaster;
        bool holdMasterPort;
        std::vector<std::string> lines;
    } cases[] = {
        {"missing MASTER", "", true, false, {"MASTER not specified in config file.\n"}},
        {"DCE security",
         "SECURITY_MECHANISM = DCE\n",
         false,
         false,
         {"DCE", "Mirozen will be terminated.\n"}},
        {"product user unknown",
         "MIROZ_USER = no-such-user-here\n",
         false,
         false,
         {"2512-712 Mirozen daemons cannot be run while MirozUserid \"no-such-user-here\""}},
        {"Quiescor enabled without its checkpoint tool beside the starter",
         "QUIESCOR_ENABLEMENT = true\n",
         false,
         false,
         {"2512-621 The value of the QUIESCOR_ENABLEMENT configuration keyword is TRUE."}},
        {"START_DAEMONS false",
         "START_DAEMONS = false\n",
         false,
         false,
         {"START_DAEMONS flag was set to False.  Exiting.\n"}},
        {"communication directory closed to users",
         "COMM = " + cluster.dir() + "/comm\n",
         false,
         false,
         {"Access is not permitted for all users to the communication directory"}},
        {"master port taken",
         "",
         false,
         true,
         {"The following daemons must be killed, or the corresponding ports made available",
          "\tMiroz_master, port " + std::to_string(cluster.port("MASTER_PORT")) + "\n",
          "Mirozen not started.\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(master_log().c_str());
        std::string text = settings(c.extra);
        if (c.withoutMaster) text = text.substr(text.find('\n') + 1);
        cluster.write_config(text);
        std::unique_ptr<mztest::TakenPort> taken;
        if (c.holdMasterPort) {
            taken = std::make_unique<mztest::TakenPort>(cluster.port("MASTER_PORT"));
            ASSERT_TRUE(taken->held());
        }
        mztest::Child *m = cluster.start(master_program, {"-f", "-t"});
        ASSERT_NE(nullptr, m);
        ASSERT_TRUE(wait_exit(m, 1)) << out();
        if (getenv("MZ_SHOW")) fprintf(stderr, "%s\n", out().c_str());
        for (const std::string &l : c.lines) EXPECT_NE(std::string::npos, out().find(l)) << out();
        EXPECT_EQ(std::string::npos, out().find("started, pid")) << out();
        EXPECT_NE(0, access(startd_log().c_str(), F_OK));
    }
}

TEST_F(MasterDaemonTest, OnlyRootMayRunTheMaster) {
    cluster.write_config(settings());
    std::string output = cluster.dir() + "/nonroot.out";
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
        std::string cfg = "MIROZ_CONFIG=" + cluster.config_file();
        char *argv[] = {const_cast<char *>(master_program.c_str()), const_cast<char *>("-f"),
                        const_cast<char *>("-t"), nullptr};
        char *envp[] = {const_cast<char *>(cfg.c_str()), nullptr};
        execve(argv[0], argv, envp);
        _exit(98);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    bool ended = mztest::wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10000);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1, WEXITSTATUS(status)) << mztest::read_file(output);
    EXPECT_NE(
        std::string::npos,
        mztest::read_file(output).find(
            "The Miroz_master binary must be owned by root and have its set-user-id bit set."))
        << mztest::read_file(output);
}

TEST_F(MasterDaemonTest, NoDaemonsOptionStartsNoneAndSkipsTheChecks) {
    // The port check is skipped too: a held port is not reported.
    mztest::TakenPort taken(cluster.port("NEGOTIATOR_PORT"));
    ASSERT_TRUE(taken.held());
    mztest::Child *m = start_master("", {"-n"});
    ASSERT_NE(nullptr, m);
    for (const std::string &p : {negotiator_program, schedd_program, startd_program})
        EXPECT_TRUE(cluster.wait_for_log(
            master_log(), "NOT Starting \"" + p + "\" because the -n option was specified.", 10000))
            << out();
    EXPECT_EQ(std::string::npos, out().find("started, pid")) << out();
    // No start-up banner (the log's own line about the role may be there).
    EXPECT_EQ(std::string::npos, out().find("\nCentralManager = ")) << out();
    ASSERT_EQ(0, kill(m->pid(), SIGQUIT));
    EXPECT_TRUE(wait_exit(m, 0)) << out();
    EXPECT_NE(std::string::npos, out().find("Received SIGQUIT, shutting down master...\n"));
    EXPECT_NE(0, access(startd_log().c_str(), F_OK));
}

TEST_F(MasterDaemonTest, WithoutForegroundTheParentWaitsAndPassesOnTheOutcome) {
    // A refused start: the parent ends with the child's status 1.
    std::string text = settings();
    cluster.write_config(text.substr(text.find('\n') + 1));
    mztest::Child *m = cluster.start(master_program, {"-t"});
    ASSERT_NE(nullptr, m);
    ASSERT_TRUE(wait_exit(m, 1)) << out();

    // A start that passes its checks: the child signals the parent (the
    // process that forked it) and goes on.
    cluster.write_config(settings());
    m = cluster.start(master_program, {"-t"});
    ASSERT_NE(nullptr, m);
    pid_t parent = m->pid();
    // The forked master stays in the parent's process group: stopped with it
    // whatever happens below.
    struct GroupStop {
        pid_t group;
        ~GroupStop() {
            kill(-group, SIGTERM);
            if (!mztest::wait_for([&] { return kill(-group, 0) != 0; }, 10000))
                kill(-group, SIGKILL);
        }
    } stop{parent};
    ASSERT_TRUE(m->wait_exit(20000)) << out();
    EXPECT_TRUE(WIFSIGNALED(m->wait_status()));
    EXPECT_EQ(SIGKILL, WTERMSIG(m->wait_status()));
    ASSERT_TRUE(ready()) << out();
    ASSERT_EQ(0, kill(-parent, SIGTERM));
    std::vector<pid_t> pids{pid_of("Miroz_negotiator"), pid_of("Miroz_schedd"),
                            pid_of("Miroz_startd")};
    for (pid_t p : pids) EXPECT_TRUE(mztest::wait_for([&] { return gone(p); }, 10000)) << p;
    EXPECT_TRUE(mztest::wait_for([&] { return !connectable(cluster.port("MASTER_PORT")); }, 10000));
    EXPECT_TRUE(cluster.wait_for_log(master_log(), "Received SIGTERM", 5000));
}

TEST_F(MasterDaemonTest, VersionListingRunsEachProgramFromAnArgumentVector) {
    // Stand-ins for every daemon, each answering -v with its own path; the
    // listing starts none of them as a daemon, only with -v.
    std::string programs = "NEGOTIATOR = " + fake_program + "\nSCHEDD = " + fake_program +
                           "\nSTARTD = " + fake_program + "\nSTARTER = " + fake_program + "\n";
    cluster.write_config(settings(programs));
    mztest::Child *m =
        cluster.start(master_program, {"-f", "-t", "-V"}, {"MZ_FAKE_DAEMON_RECORD=" + record()});
    ASSERT_NE(nullptr, m);
    ASSERT_TRUE(wait_exit(m, 1)) << out();
    std::string text = out();
    EXPECT_NE(std::string::npos, text.find("***********************************************\n"));
    EXPECT_NE(std::string::npos, text.find("Miroz_master     " MIROZ_RELEASE "  "));
    EXPECT_EQ(4, count_of(text, fake_program + " fake\n")) << text;
    EXPECT_NE(std::string::npos,
              text.find("BIN not specified in config file; version option cannot complete.\n"));
    EXPECT_EQ("", mztest::read_file(record()));

    // With BIN the commands follow.
    std::string bin = cluster.dir() + "/bin";
    mkdir(bin.c_str(), 0755);
    ASSERT_EQ(0, symlink(fake_program.c_str(), (bin + "/mzq").c_str()));
    ASSERT_EQ(0, symlink(MIROZ_BINARY_DIR "/auxiliary/mzacctval", (bin + "/mzacctval").c_str()));
    cluster.write_config(settings(programs + "BIN = " + bin + "\n"));
    std::remove(master_log().c_str());
    m = cluster.start(master_program, {"-f", "-t", "-V"});
    ASSERT_NE(nullptr, m);
    ASSERT_TRUE(wait_exit(m, 0)) << out();
    EXPECT_NE(std::string::npos, out().find(bin + "/mzq fake\n")) << out();
    EXPECT_NE(std::string::npos, out().find(bin + "/mzcancel: not installed\n")) << out();
    EXPECT_NE(std::string::npos, out().find("mzacctval        " MIROZ_RELEASE "  ")) << out();
}

TEST_F(MasterDaemonTest, TooManyWordsGiveTheUsageAndVersionGivesOneLine) {
    cluster.write_config(settings());
    mztest::Child *m = cluster.start(master_program, {"-f", "-t", "-q", "-n", "-d", "-V"});
    ASSERT_NE(nullptr, m);
    ASSERT_TRUE(wait_exit(m, 1, 10000));
    EXPECT_NE(std::string::npos,
              out().find("Usage: Miroz_master [-f] [-n] [-t] [-d] [-q] [-v] [-V]"))
        << out();
    std::remove(master_log().c_str());
    m = cluster.start(master_program, {"-f", "-v"});
    ASSERT_NE(nullptr, m);
    ASSERT_TRUE(wait_exit(m, 0, 10000));
    EXPECT_EQ(1, count_of(out(), "\n"));
    EXPECT_EQ(0u, out().find("Miroz_master     " MIROZ_RELEASE "  ")) << out();
}

}  // namespace
