// The shared cluster's own promises, which the other end-to-end tests rely
// on: a killed daemon comes back through its master, a master stops and
// starts again, a user's processes are found on the host that runs them,
// and nothing of a cluster is left behind, neither after an ordinary stop
// nor after its test process was killed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testing/HostCluster.h"
#include "testing/SeenProcess.h"

namespace {

using mztest::HostCluster;

class HostClusterE2eTest : public mztest::ClusterTest {};

bool gone(pid_t pid) { return mztest::ended_whole(pid); }

// A job of user that writes its host to <home>/<name>.host and then runs
// until <home>/<name>.release exists (at most five minutes).
std::string held_job(HostCluster &c, const std::string &user, const std::string &name) {
    std::string home = c.home(user);
    std::string script = c.write_file(
        user, name + ".sh",
        "#!/bin/sh\nhostname > " + home + "/" + name + ".host\ni=0\nwhile [ ! -e " + home + "/" +
            name + ".release ] && [ $i -lt 3000 ]; do sleep 0.1; i=$((i+1)); done\n",
        0755);
    return c.write_job(user, name, script);
}

TEST_F(HostClusterE2eTest, KilledDaemonsAndStoppedMastersComeBack) {
    HostCluster &c = *cluster;
    // SIGKILL and SIGTERM: the master starts the daemon again, and the new
    // one is up.
    for (int sig : {SIGKILL, SIGTERM}) {
        pid_t before = c.daemon_pid("cm", "Miroz_schedd");
        ASSERT_GT(before, 0) << c.logs();
        ASSERT_TRUE(c.kill_daemon("cm", "Miroz_schedd", sig)) << sig << c.logs();
        EXPECT_NE(before, c.daemon_pid("cm", "Miroz_schedd"));
        EXPECT_TRUE(mztest::wait_for([&] { return gone(before); }, 30000));
    }
    mztest::Outcome q = c.run("mzuser1", "cm", "mzq");
    EXPECT_EQ(0, q.status) << q.out;

    // A stopped master ends cleanly with its startd; started again, its
    // startd is up again.
    pid_t startd = c.daemon_pid("ex2", "Miroz_startd");
    ASSERT_GT(startd, 0);
    EXPECT_EQ(std::vector<pid_t>{startd}, c.processes_named("ex2", "Miroz_startd"));
    EXPECT_TRUE(c.processes_named("ex1", "Miroz_schedd").empty());
    int status = c.stop_master("ex2");
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << status << c.logs();
    EXPECT_TRUE(mztest::wait_for([&] { return gone(startd); }, 30000));
    EXPECT_EQ(-1, c.stop_master("ex2")) << "stopped twice";
    ASSERT_TRUE(c.start_master("ex2")) << c.logs();
    EXPECT_NE(startd, c.daemon_pid("ex2", "Miroz_startd"));
}

TEST_F(HostClusterE2eTest, AUsersProcessesAreFoundOnTheHostThatRunsThem) {
    HostCluster &c = *cluster;
    std::string jcf = held_job(c, "mzuser1", "held");
    std::string job = c.submit("mzuser1", jcf);
    ASSERT_NE("", job) << c.logs();
    std::string host_file = c.home("mzuser1") + "/held.host";
    ASSERT_TRUE(mztest::wait_for([&] { return !mztest::read_file(host_file).empty(); }, 120000))
        << c.logs();
    std::string host = mztest::read_file(host_file);
    host.erase(host.find('\n'));
    for (const char *h : {"cm", "ex1", "ex2", "ex3"}) {
        // One starter for the one step, on its host.
        EXPECT_EQ(h == host ? 1u : 0u, c.processes_named(h, "Miroz_starter").size()) << h;
        std::vector<pid_t> mine = c.processes("mzuser1", h);
        if (h == host)
            EXPECT_FALSE(mine.empty()) << h;
        else
            EXPECT_TRUE(mine.empty()) << h << " " << mine.size();
        EXPECT_TRUE(c.processes("mzuser2", h).empty()) << h;
    }
    c.write_file("mzuser1", "held.release", "");
    ASSERT_TRUE(c.wait_history(1, 120000)) << c.logs();
    EXPECT_EQ(int(Step::COMPLETED), c.history()[job + ".0"].state);
    EXPECT_TRUE(mztest::wait_for([&] { return c.processes("mzuser1", host).empty(); }, 30000));
}

// The namespaces, processes and files of a cluster, to look for later.
struct Traces {
    std::vector<std::string> namespaces;
    std::string dir;
    pid_t munged = 0;
    unsigned long long munged_started = 0;  // its pid may be another's later
};

// Whether the cluster's munged has ended: its pid gone, a zombie, or taken
// by another process since.
bool munged_gone(const Traces &t) {
    return gone(t.munged) || mztest::SeenProcess::started_of(t.munged) != t.munged_started;
}

// Descriptors of the hosts' network namespaces, open until the test has
// looked: while one is open its identity cannot pass to a namespace that
// another test makes (processes found there would not be this cluster's).
struct NamespacePins {
    std::vector<int> fds;
    explicit NamespacePins(const Traces &t) {
        for (const std::string &ns : t.namespaces)
            for (pid_t pid : HostCluster::processes_in(ns)) {
                int fd = open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(),
                              O_RDONLY | O_CLOEXEC);
                if (fd < 0) continue;
                fds.push_back(fd);
                break;
            }
    }
    ~NamespacePins() {
        for (int fd : fds) close(fd);
    }
    NamespacePins(const NamespacePins &) = delete;
    NamespacePins &operator=(const NamespacePins &) = delete;
};

Traces traces_of(HostCluster &c) {
    Traces t;
    for (const char *h : HostCluster::host_names) t.namespaces.push_back(c.net_namespace(h));
    t.dir = c.dir();
    t.munged = c.munged_pid();
    t.munged_started = mztest::SeenProcess::started_of(t.munged);
    return t;
}

// Kills what is left of a cluster and removes its directory.
void kill_remains(const Traces &t) {
    for (const std::string &ns : t.namespaces)
        for (pid_t pid : HostCluster::processes_in(ns)) kill(pid, SIGKILL);
    if (!munged_gone(t) &&
        mztest::read_file("/proc/" + std::to_string(t.munged) + "/cmdline").find(t.dir + "/") !=
            std::string::npos)
        kill(t.munged, SIGKILL);
    if (access(t.dir.c_str(), F_OK) == 0 && t.dir.rfind("/tmp/", 0) == 0)
        mztest::run_command("/bin/rm", {"-rf", "--one-file-system", t.dir}, "");
}

bool nothing_left(const Traces &t) {
    for (const std::string &ns : t.namespaces)
        if (!HostCluster::processes_in(ns).empty()) return false;
    return munged_gone(t) && access(t.dir.c_str(), F_OK) != 0;
}

// What is left of a cluster, for a failure's message.
std::string what_is_left(const Traces &t) {
    std::string left;
    for (const std::string &ns : t.namespaces)
        for (pid_t pid : HostCluster::processes_in(ns)) {
            std::string stat = mztest::read_file("/proc/" + std::to_string(pid) + "/stat");
            left += " process " + stat.substr(0, stat.find(')') + 3) + " in " + ns + ";";
        }
    if (!munged_gone(t)) left += " munged " + std::to_string(t.munged) + ";";
    if (access(t.dir.c_str(), F_OK) == 0) left += " the directory " + t.dir + ";";
    return left;
}

TEST(HostClusterTeardownE2eTest, StopLeavesNoProcessMountOrFileBehind) {
    std::string why;
    if (!HostCluster::can_run(why)) GTEST_SKIP() << why;
    Traces t;
    std::unique_ptr<NamespacePins> pins;
    {
        HostCluster c;
        if (!c.make(why)) GTEST_SKIP() << why;
        ASSERT_TRUE(c.start()) << c.logs();
        // The accounts are in the private /etc while the cluster runs.
        ASSERT_NE(nullptr, getpwnam("mzuser1"));
        // A job that would run for minutes is running when the cluster stops.
        ASSERT_NE("", c.submit("mzuser1", held_job(c, "mzuser1", "held"))) << c.logs();
        std::string host_file = c.home("mzuser1") + "/held.host";
        ASSERT_TRUE(mztest::wait_for([&] { return !mztest::read_file(host_file).empty(); }, 120000))
            << c.logs();
        t = traces_of(c);
        pins = std::make_unique<NamespacePins>(t);
        ASSERT_EQ(t.namespaces.size(), pins->fds.size());
        EXPECT_EQ("", c.stop());
        for (const std::string &ns : t.namespaces)
            EXPECT_TRUE(HostCluster::processes_in(ns).empty());
        EXPECT_EQ("", c.net_namespace("cm"));
        // The machine's /etc is back.
        EXPECT_EQ(nullptr, getpwnam("mzuser1"));
        EXPECT_EQ(std::string::npos, mztest::read_file("/proc/self/mountinfo").find(" /etc "));
    }
    EXPECT_TRUE(nothing_left(t)) << what_is_left(t);
}

TEST(HostClusterTeardownE2eTest, AKilledTestProcessLeavesNoProcessOrFileBehind) {
    std::string why;
    if (!HostCluster::can_run(why)) GTEST_SKIP() << why;
    // The cluster runs in a child process, which is killed without any
    // clean-up of its own; the watchdog cleans up after it.
    int p[2];
    ASSERT_EQ(0, pipe2(p, O_CLOEXEC));  // the cluster's programs must not hold it open
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(p[0]);
        HostCluster c;
        std::string report;
        std::string reason;
        if (!c.make(reason))
            report = "skip " + reason;
        else if (!c.start())
            report = "fail " + c.failure();
        else {
            Traces t = traces_of(c);
            report = "ok " + t.dir + " " + std::to_string(t.munged) + " " +
                     std::to_string(t.munged_started);
            for (const std::string &ns : t.namespaces) report += " " + ns;
        }
        report += "\n";
        ssize_t n = write(p[1], report.data(), report.size());
        (void)n;
        kill(getpid(), SIGKILL);
        _exit(1);
    }
    close(p[1]);
    std::string report;
    char buf[512];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) report.append(buf, size_t(n));
    close(p[0]);
    int st = 0;
    waitpid(child, &st, 0);
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st << " " << report;
    if (report.rfind("skip ", 0) == 0) GTEST_SKIP() << report;
    ASSERT_EQ(0u, report.rfind("ok ", 0)) << report;
    std::istringstream words(report.substr(3));
    Traces t;
    words >> t.dir >> t.munged >> t.munged_started;
    for (std::string ns; words >> ns;) t.namespaces.push_back(ns);
    ASSERT_EQ(HostCluster::host_count, t.namespaces.size()) << report;
    EXPECT_TRUE(mztest::wait_for([&] { return nothing_left(t); }, 180000))
        << report << "left:" << what_is_left(t);
    // Where the watchdog failed, this test cleans up in its place.
    kill_remains(t);
}

}  // namespace
