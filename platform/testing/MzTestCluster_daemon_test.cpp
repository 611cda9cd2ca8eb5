// The test cluster that later daemon tests stand on.
#include "testing/MzTestCluster.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "coremz/config/MzConfig.h"
#include "testing/SeenProcess.h"

namespace {

// Ended: no such process, or a zombie waiting for a parent that is not
// ours, with all its threads ended.
bool gone(pid_t pid) { return mztest::ended_whole(pid); }

// Tests run side by side in processes of their own: a port one of them has
// picked is never picked by another before its program binds it, and none
// comes from the range the kernel hands out to connections.
TEST(TestCluster, PortsAreReservedAcrossProcessesAndOutsideTheConnectionRange) {
    int lo = 0, hi = 0;
    mztest::detail::ephemeral_range(lo, hi);
    if (lo - 1 - 10000 < 1000) GTEST_SKIP() << "no room below the ephemeral range " << lo;
    const int n = 40;
    int out[2];
    ASSERT_EQ(0, pipe(out));
    // After the fork both draw the same candidates in the same order.
    EXPECT_GT(mztest::free_loopback_port(), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(out[0]);
        for (int i = 0; i < n; i++) {
            int port = mztest::free_loopback_port(i % 2 ? SOCK_DGRAM : SOCK_STREAM);
            if (write(out[1], &port, sizeof port) != sizeof port) _exit(2);
        }
        // Holds its ports until the parent has drawn its own.
        for (;;) pause();
    }
    close(out[1]);
    std::set<std::pair<int, int>> mine;
    for (int i = 0; i < n; i++) {
        int type = i % 2 ? SOCK_DGRAM : SOCK_STREAM;
        int port = mztest::free_loopback_port(type);
        EXPECT_GE(port, 10000);
        EXPECT_LT(port, lo);
        mine.insert({type, port});
    }
    std::set<std::pair<int, int>> theirs;
    for (int i = 0; i < n; i++) {
        int port = -1;
        ASSERT_EQ(ssize_t(sizeof port), read(out[0], &port, sizeof port));
        EXPECT_GE(port, 10000);
        EXPECT_LT(port, lo);
        theirs.insert({i % 2 ? SOCK_DGRAM : SOCK_STREAM, port});
    }
    close(out[0]);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(size_t(n), mine.size());
    EXPECT_EQ(size_t(n), theirs.size());
    for (const auto &p : mine) EXPECT_EQ(0u, theirs.count(p)) << p.second;
}

TEST(TestCluster, ConfigurationDescribesTheOneMachineCluster) {
    mztest::TestCluster cluster;
    cluster.write_config("EXTRA = 1\n", "alice: type = user\n\tmaxjobs = 2\n");
    MzConfig c;
    ASSERT_EQ(0, c.config(cluster.config_file().c_str(), 0)) << c.last_error().data();

    std::set<int> ports;
    for (const char *k : {"NEGOTIATOR_PORT", "NEGOTIATOR_UPDATE_PORT", "SCHEDD_PORT",
                          "SCHEDD_UPDATE_PORT", "MASTER_PORT", "MASTER_HEARTBEAT_PORT"}) {
        EXPECT_GT(cluster.port(k), 0) << k;
        EXPECT_EQ(cluster.port(k), c.param_int(k, -1)) << k;
        ports.insert(cluster.port(k));
    }
    EXPECT_EQ(6u, ports.size());
    EXPECT_EQ(cluster.dir() + "/spool", std::string(c.param_string("SPOOL").data()));
    EXPECT_EQ(cluster.munge_socket(), std::string(c.param_string("MUNGE_SOCKET").data()));
    EXPECT_EQ(1, c.param_int("EXTRA", 0));
    ConfigStanza *m = c.get_stanza(cluster.host().c_str(), STANZA_MACHINE);
    ASSERT_NE(nullptr, m);
    m->rel_ref("test");
    ConfigStanza *u = c.get_stanza("alice", STANZA_USER);
    ASSERT_NE(nullptr, u);
    EXPECT_EQ(2, u->get_int("maxjobs", 0));
    u->rel_ref("test");
}

TEST(TestCluster, StartsWaitsForLogLinesAndStopsEverything) {
    std::string dir;
    pid_t program, munged, grandchild;
    {
        mztest::TestCluster cluster;
        dir = cluster.dir();
        ASSERT_TRUE(cluster.start_munge());
        munged = cluster.munged()->pid();
        cluster.write_config();
        // A program that starts a helper of its own and then reports.
        mztest::Child *c =
            cluster.start("/bin/sh",
                          {"-c",
                           "sleep 30 & echo \"helper=$!\"; echo \"config=$MIROZ_CONFIG $MZ_X\";"
                           " echo ready; wait"},
                          {"MZ_X=x1"});
        ASSERT_NE(nullptr, c);
        program = c->pid();
        std::string out = dir + "/sh.out";
        ASSERT_TRUE(cluster.wait_for_log(out, "ready", 5000)) << mztest::read_file(out);
        std::string text = mztest::read_file(out);
        EXPECT_NE(std::string::npos, text.find("config=" + cluster.config_file() + " x1")) << text;
        grandchild = atoi(text.substr(text.find("helper=") + 7).c_str());
        ASSERT_GT(grandchild, 0);
        EXPECT_FALSE(cluster.wait_for_log(out, "never written", 100));
        EXPECT_TRUE(c->running());
    }
    // All of it stopped and reaped, and the directory removed.
    EXPECT_TRUE(
        mztest::wait_for([&] { return gone(program) && gone(munged) && gone(grandchild); }, 5000));
    EXPECT_NE(0, access(dir.c_str(), F_OK));
}

TEST(TestCluster, StopEndsAProgramThatIgnoresTerminate) {
    mztest::TestCluster cluster;
    mztest::Child *c =
        cluster.start("/bin/sh", {"-c", "trap '' TERM; echo armed; while :; do sleep 1; done"});
    ASSERT_NE(nullptr, c);
    ASSERT_TRUE(cluster.wait_for_log(cluster.dir() + "/sh.out", "armed", 5000));
    c->stop(200);
    EXPECT_FALSE(c->running());
    EXPECT_TRUE(WIFSIGNALED(c->wait_status()));
    EXPECT_EQ(SIGKILL, WTERMSIG(c->wait_status()));
}

TEST(TestCluster, MissingProgramIsNotStarted) {
    mztest::TestCluster cluster;
    EXPECT_EQ(nullptr, cluster.start(cluster.dir() + "/no-such-program"));
    mztest::Child c;
    EXPECT_FALSE(c.start("/bin/true-but-missing", {}));
}

// Run by the next test in a process of its own (skipped when this program
// runs on its own): its first thread ends while a second waits for a byte
// on its standard input.
TEST(EndedWholeChild, FirstThreadEndsBeforeTheOther) {
    if (getenv("MZ_ENDED_WHOLE_CHILD") == nullptr)
        GTEST_SKIP() << "only run as the child of the ended-process test";
    std::thread([] {
        char c;
        (void)!read(0, &c, 1);
        _exit(0);
    }).detach();
    // Only this thread ends, at once: no unwinding through the test (which
    // would take the unwinding for an exception) and no exit handlers.
    syscall(SYS_exit, 0);
}

// A process whose first thread has ended while another runs on shows as a
// zombie, but it still holds what it opened (a killed daemon's ports among
// them): it has ended only once its last thread has.
TEST(TestCluster, AProcessHasEndedOnlyWithItsLastThread) {
    std::vector<std::string> env_text;
    for (char **e = environ; *e; e++) env_text.push_back(*e);
    env_text.push_back("MZ_ENDED_WHOLE_CHILD=1");
    std::vector<char *> envp;
    for (std::string &e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", filter = "--gtest_filter=EndedWholeChild.*";
    char *argv[] = {self.data(), filter.data(), nullptr};
    int in[2];
    ASSERT_EQ(0, pipe2(in, O_CLOEXEC));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(in[0], 0);
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    close(in[0]);
    auto first_thread_ended = [&] {
        std::string stat = mztest::read_file("/proc/" + std::to_string(pid) + "/stat");
        size_t p = stat.rfind(')');
        return p != std::string::npos && p + 2 < stat.size() && stat[p + 2] == 'Z';
    };
    EXPECT_TRUE(mztest::wait_for(first_thread_ended, 60000));
    EXPECT_FALSE(mztest::ended_whole(pid));
    // A child that is gone already fails the test above, not the write.
    struct sigaction ignore {
    }, before{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &before);
    EXPECT_EQ(1, write(in[1], "x", 1));
    close(in[1]);
    sigaction(SIGPIPE, &before, nullptr);
    EXPECT_TRUE(mztest::wait_for([&] { return mztest::ended_whole(pid); }, 60000));
    int status = 0;
    EXPECT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(mztest::ended_whole(pid));
}

}  // namespace
