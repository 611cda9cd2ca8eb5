// A one-machine cluster under its master, worked by eight ordinary users at
// once for a bounded time: each submits short jobs, lists the queue with
// mzq, holds and releases its jobs, cancels them, and tries to hold a
// neighbour's job. Every command answers whole, no daemon dies or is
// restarted, the daemons' descriptors and memory stay flat, nothing is
// reported by the sanitizers, and the master stops cleanly at the end.
#include <gtest/gtest.h>
#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/MzTestCluster.h"
#include "testing/RunAs.h"

namespace {

// Builds a private cluster as root, starts its master and lets one thread per user send commands
// while the test's own thread watches the daemons. Each thread walks a fixed round of commands on
// its own job list, and looks at the next user's list for the attempt on a foreign job. The
// threads share the fault list, the query count and the job lists, the lists each under a lock.
// Descriptors and memory are sampled a third of the way into the load and again at its end, and
// growth is judged between the two. The threads must be joined before the results are read and the
// master is stopped.
const std::string bin = MIROZ_BINARY_DIR;
const std::string master_program = bin + "/master/Miroz_master";
const std::string commands = bin + "/commands/";

// The ordinary accounts of a Debian system that play the users.
const char *const user_names[] = {"daemon", "bin", "sys", "games", "man", "lp", "mail", "news"};
// The master's output is searched for these exact names followed by " started, pid = ", so they
// must match what it prints.
const char *const daemons[] = {"Miroz_negotiator", "Miroz_schedd", "Miroz_startd"};

int open_descriptors(pid_t pid) {
    int n = 0;
    // The entries "." and ".." are left out of the count. When the directory cannot be opened, as
    // for a process that is gone, the result is 0.
    if (DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (struct dirent *e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
        closedir(d);
    }
    return n;
}

// Resident memory in kB (0 when the process is gone).
long resident_kb(pid_t pid) {
    std::string status = mztest::read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    // The 6 steps over "VmRSS:"; atol then skips the blanks and stops before the unit.
    return at == std::string::npos ? 0 : atol(status.c_str() + at + 6);
}

// The lock guards jobs alone, because the neighbour's thread reads the newest job while the owner
// adds and removes. The other fields do not change after SetUp.
struct User {
    std::string name;
    uid_t uid;
    gid_t gid;
    std::mutex lock;
    std::deque<std::string> jobs;  // submitted, newest last
};

class ClusterSoakE2eTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so nothing there needs to ask for
        // root again.
        if (geteuid() != 0) GTEST_SKIP() << "the master runs as root only";
        for (const char *n : user_names) {
            struct passwd *pw = getpwnam(n);
            if (pw == nullptr) GTEST_SKIP() << "no account \"" << n << "\" to play a user";
            users.emplace_back(new User{n, pw->pw_uid, pw->pw_gid, {}, {}});
        }
        ASSERT_TRUE(cluster.start_munge());
        jobdir = cluster.dir() + "/jobs";
        ASSERT_EQ(0, mkdir(jobdir.c_str(), 0755));
        ASSERT_EQ(0, chmod((cluster.dir() + "/execute").c_str(), 01777));
        std::string bindir = cluster.dir() + "/bin";
        ASSERT_EQ(0, mkdir(bindir.c_str(), 0755));
        for (const char *p : {"/starter/Miroz_starter", "/auxiliary/mzcheckpriv"}) {
            std::string target = bin + p;
            // The link takes the part of the path from its last slash: "/starter/Miroz_starter"
            // becomes bin/Miroz_starter in the scratch directory.
            ASSERT_EQ(0,
                      symlink(target.c_str(), (bindir + target.substr(target.rfind('/'))).c_str()));
        }
        // A short job every user may read and run.
        jcf = jobdir + "/soak.cmd";
        mztest::TestCluster::write_file(jcf,
                                        "# @ job_name = soak\n"
                                        "# @ executable = /bin/sleep\n"
                                        "# @ arguments = 1\n"
                                        "# @ output = /dev/null\n"
                                        "# @ error = /dev/null\n"
                                        "# @ initialdir = /tmp\n"
                                        "# @ shell = /bin/sh\n"
                                        "# @ queue\n");
        // mzsubmit runs under the user's own uid, so the command file has to be readable by
        // everyone.
        ASSERT_EQ(0, chmod(jcf.c_str(), 0644));
        int startd_port = mztest::free_loopback_port();
        cluster.write_config(
            "MASTER = " + master_program + "\nMASTER_LOG = " + cluster.dir() +
                "/log/MasterLog\nMIROZ_USER = nobody\nCOMM = " + cluster.dir() +
                "/mcomm\nNEGOTIATOR = " + bin + "/cm/Miroz_negotiator\nSCHEDD = " + bin +
                "/schedd/Miroz_schedd\nSTARTD = " + bin +
                "/platform/startd/Miroz_startd\nSTARTD_ADDRESS = 127.0.0.1\n"
                "MIROZ_STARTD_PORT = " +
                std::to_string(startd_port) + "\nSTARTER = " + bin +
                "/starter/Miroz_starter\nBIN = " + bindir + "\nEXECUTE = " + cluster.dir() +
                "/execute\nDAEMON_STOP_TIMEOUT = 10\nRESTARTS_PER_HOUR = 5\n"
                "Min_CM_cycle_delay = 1\nMax_CM_cycle_delay = 5\nSTARTD_INTERVAL = 2\n"
                // Ended jobs leave the negotiator soon, while users query.
                "CM_COMPLETED_KEEP_SECONDS = 2\nNEGOTIATOR_DEBUG = D_FULLDEBUG\n"
                // A step cancelled as it starts can lose its starter before
                // any status; the schedd then removes it when its removal
                // wait (twice this) runs out, which must stay well inside the
                // test's time.
                "STARTER_TERMINATE_WAIT = 10\n",
            "  class = default(2)\n");
        // The commands get this file while running as ordinary users, so it must be readable by
        // others.
        chmod(cluster.config_file().c_str(), 0644);
        chmod(cluster.admin_file().c_str(), 0644);
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << out() << mztest::read_file(cluster.dir() + "/log/CMLog");
    }

    std::string out() const { return mztest::read_file(cluster.dir() + "/Miroz_master.out"); }
    // The pid of a daemon's n-th start (0 before it).
    pid_t pid_of(const std::string &name, int start = 1) const {
        // Both texts are searched as one, so a start must be reported in only one of them;
        // otherwise a single start would count as two and look like a restart.
        std::string text = out() + mztest::read_file(cluster.dir() + "/log/MasterLog");
        std::string key = name + " started, pid = ";
        int n = 0;
        for (size_t p = text.find(key); p != std::string::npos; p = text.find(key, p + 1))
            if (++n == start) return pid_t(atoi(text.c_str() + p + key.size()));
        return 0;
    }
    mztest::Outcome run(User &u, const std::string &program, const std::vector<std::string> &args) {
        return mztest::run_as(u.uid, u.gid, commands + program, args, cluster.config_file());
    }

    // One user's mixed commands until stop; what went wrong goes to faults.
    void work(size_t index, const std::atomic<bool> &stop) {
        User &me = *users[index];
        // The last user wraps round to the first: with eight users, index 7 gives (7 + 1) % 8 = 0.
        User &neighbour = *users[(index + 1) % users.size()];
        auto fault = [&](const std::string &what, const mztest::Outcome &r) {
            std::lock_guard<std::mutex> l(faults_lock);
            faults.push_back(me.name + ": " + what + " (status " + std::to_string(r.status) +
                             "):\n" + r.out);
        };
        // A zero status is not enough: the confirming text must be there too, so a command that
        // ends quietly without sending is also a fault.
        auto sent = [&](const std::string &what, const mztest::Outcome &r) {
            if (r.status != 0 || r.out.find("command has been sent") == std::string::npos)
                fault(what, r);
        };
        // Returns a copy, so the lock is free again before the command runs and a slow command
        // does not hold up the other thread.
        auto latest = [](User &u) {
            std::lock_guard<std::mutex> l(u.lock);
            return u.jobs.empty() ? std::string() : u.jobs.back();
        };
        // The flag is read only between steps, so a command already begun runs to its end and is
        // still checked.
        for (int round = 0; !stop.load(); round++) {
            switch (round % 6) {
                case 0: {
                    mztest::Outcome r = run(me, "mzsubmit", {jcf});
                    size_t at = r.out.find("job \"");
                    if (r.status != 0 || at == std::string::npos) {
                        fault("mzsubmit", r);
                        break;
                    }
                    std::lock_guard<std::mutex> l(me.lock);
                    // The name lies between the quotes. For job "h.12" at position 0, it starts at
                    // 5, the closing quote is at 9, and 9 - 0 - 5 = 4 characters are kept.
                    me.jobs.push_back(r.out.substr(at + 5, r.out.find('"', at + 5) - at - 5));
                    break;
                }
                case 1: {
                    mztest::Outcome r = run(me, "mzq", {});
                    // A listing counts as whole when it has the line of totals; an empty queue
                    // must give exactly the one message and nothing else.
                    bool whole = r.out.find(" job step(s) in queue, ") != std::string::npos ||
                                 r.out == "mzq: There is currently no job status to report.\n";
                    if (r.status != 0 || !whole) fault("mzq", r);
                    queries++;
                    break;
                }
                case 2:
                    if (std::string j = latest(me); !j.empty())
                        sent("mzhold", run(me, "mzhold", {j}));
                    break;
                case 3:
                    if (std::string j = latest(me); !j.empty())
                        sent("mzhold -r", run(me, "mzhold", {"-r", j}));
                    break;
                case 4: {
                    std::string j;
                    {
                        std::lock_guard<std::mutex> l(me.lock);
                        // The newest job always stays, so that the hold steps and the neighbour
                        // have one to name. If every submission succeeds, round 4 finds one job
                        // and cancels nothing; round 6 adds a second, and round 10 cancels the
                        // first.
                        if (me.jobs.size() > 1) {
                            j = me.jobs.front();
                            me.jobs.pop_front();
                        }
                    }
                    // Runs outside the lock. The job has left the list already, so a failed cancel
                    // is reported but not tried again.
                    if (!j.empty()) sent("mzcancel", run(me, "mzcancel", {j}));
                    break;
                }
                case 5:
                    // Another user's job: sent, and said to be unconfirmed.
                    if (std::string j = latest(neighbour); !j.empty()) {
                        // The order must be sent like any other, yet the answer must also carry
                        // the warning; one bad answer can therefore enter two faults.
                        mztest::Outcome r = run(me, "mzhold", {j});
                        sent("mzhold of another user's job", r);
                        if (r.out.find("does not confirm") == std::string::npos)
                            fault("mzhold of another user's job", r);
                    }
                    break;
            }
        }
    }

    mztest::TestCluster cluster;
    // Held by pointer because a User contains a mutex and cannot be moved when the vector grows.
    std::vector<std::unique_ptr<User>> users;
    std::string jobdir, jcf;
    std::mutex faults_lock;
    std::vector<std::string> faults;
    std::atomic<int> queries{0};
};

TEST_F(ClusterSoakE2eTest, EightUsersMixedCommandsLeaveEveryDaemonUpAndFlat) {
    // The daemons keep little freed memory aside for the sanitizer's checks,
    // so that their resident size follows what they hold.
    const char *asan = getenv("ASAN_OPTIONS");
    // Options already set are kept and joined by a colon: "a=1" gives
    // "ASAN_OPTIONS=a=1:quarantine_size_mb=16". With none set there is no leading colon.
    std::string asan_options = std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                               (asan && *asan ? ":" : "") + "quarantine_size_mb=16";
    mztest::Child *master = cluster.start(master_program, {"-f", "-t"}, {asan_options});
    ASSERT_NE(nullptr, master);
    for (const char *d : daemons)
        ASSERT_TRUE(mztest::wait_for([&] { return pid_of(d) > 0; }, 60000)) << d << out();
    ASSERT_TRUE(cluster.wait_for_log(cluster.dir() + "/log/CMLog",
                                     "Startd update from " + cluster.host(), 60000))
        << out();
    // The schedd's listeners are open (the users' first submissions go
    // there): they may come after the startd's first report.
    ASSERT_TRUE(
        cluster.wait_for_log(cluster.dir() + "/log/ScheddLog", "init_wakeup_timers:", 60000))
        << out();
    // The pids of the first starts are kept for the whole test, so a restarted daemon cannot stand
    // in for the one that was sampled.
    std::map<std::string, pid_t> pids;
    for (const char *d : daemons) pids[d] = pid_of(d);

    const auto load_time = std::chrono::seconds(75);
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    // From here to the joins no ASSERT may be used: it would return early, and destroying a thread
    // that is not joined ends the whole process. The threads also hold a reference to stop.
    for (size_t i = 0; i < users.size(); i++)
        workers.emplace_back([this, i, &stop] { work(i, stop); });

    // Samples once the cluster has warmed up, and at the end of the load.
    struct Sample {
        int fds;
        long rss_kb;
    };
    std::map<std::string, Sample> warm, last;
    auto sample = [&](std::map<std::string, Sample> &into) {
        for (const auto &p : pids)
            into[p.first] = {open_descriptors(p.second), resident_kb(p.second)};
    };
    auto start = std::chrono::steady_clock::now();
    bool warmed = false;
    while (std::chrono::steady_clock::now() - start < load_time) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // With 75 seconds of load this falls at the first look after 25 seconds, leaving about 50
        // in which growth can show.
        if (!warmed && std::chrono::steady_clock::now() - start > load_time / 3) {
            sample(warm);
            warmed = true;
        }
        bool all_up = true;
        // Signal 0 delivers nothing and only tells whether the process exists.
        for (const auto &p : pids) all_up = all_up && kill(p.second, 0) == 0;
        if (!all_up) break;
    }
    // Taken before the users stop, so that both samples see the daemons under the same load.
    sample(last);
    stop = true;
    for (std::thread &t : workers) t.join();

    {
        std::lock_guard<std::mutex> l(faults_lock);
        // The message is built only when the check fails, so front() is not called on an empty
        // list.
        EXPECT_TRUE(faults.empty()) << faults.size() << " commands went wrong; the first:\n"
                                    << faults.front();
    }
    EXPECT_GT(queries.load(), 0);
    size_t submitted = 0;
    for (const auto &u : users) submitted += u->jobs.size();
    std::cerr << queries.load() << " queries; " << submitted << " jobs not cancelled\n";
    for (const auto &p : pids)
        std::cerr << p.first << ": descriptors " << warm[p.first].fds << " -> " << last[p.first].fds
                  << ", resident kB " << warm[p.first].rss_kb << " -> " << last[p.first].rss_kb
                  << "\n";
    for (const auto &p : pids) {
        EXPECT_EQ(0, kill(p.second, 0)) << p.first << " ended";
        EXPECT_EQ(0, pid_of(p.first, 2)) << p.first << " was restarted";
        // Missing when a daemon ended before the first sample. It comes after the two checks above
        // so that they can report first; without that sample the limits below would compare with
        // zeros.
        ASSERT_TRUE(warmed);
        const Sample &w = warm[p.first], &l = last[p.first];
        EXPECT_LE(l.fds, w.fds + 16) << p.first << " descriptors: " << w.fds << " -> " << l.fds;
        // Growth of half or of 32 MB is allowed, whichever is more: 40000 kB may reach 72768, and
        // 200000 kB may reach 300000.
        EXPECT_LE(l.rss_kb, w.rss_kb + std::max(w.rss_kb / 2, 32L * 1024))
            << p.first << " resident kB: " << w.rss_kb << " -> " << l.rss_kb;
    }

    ASSERT_EQ(0, kill(master->pid(), SIGTERM));
    ASSERT_TRUE(master->wait_exit(120000)) << out();
    EXPECT_TRUE(WIFEXITED(master->wait_status()) && WEXITSTATUS(master->wait_status()) == 0)
        << out();
    // Read after the master has ended, so that reports written at its exit are included. The word
    // matches AddressSanitizer and LeakSanitizer alike.
    EXPECT_EQ(std::string::npos, out().find("Sanitizer")) << out();
}

}  // namespace
