// An administrator's preemption and resume of a running step under the
// default scheduler, on the shared cluster (testing/HostCluster.h):
// mzpreempt stops the step's processes and the step is Preempted; mzpreempt
// -r makes it Running again with the same processes going on (one run in
// its output), and it ends Completed with one record in the history.
#include <gtest/gtest.h>
#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "coremz/model/Step.h"
#include "testing/HostCluster.h"

namespace {

using mztest::HostCluster;

size_t occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// The process state letter of pid ('?' when it is gone).
char state_of(pid_t p) {
    std::string st = mztest::read_file("/proc/" + std::to_string(p) + "/stat");
    std::string::size_type at = st.rfind(')');
    return at == std::string::npos || at + 2 >= st.size() ? '?' : st[at + 2];
}

// The parent of pid (0 when it is gone).
pid_t parent_of(pid_t p) {
    std::string st = mztest::read_file("/proc/" + std::to_string(p) + "/stat");
    std::string::size_type at = st.rfind(')');
    if (at == std::string::npos || at + 4 >= st.size()) return 0;
    return pid_t(std::atol(st.c_str() + at + 4));
}

// Whether none of the processes runs: each is stopped or gone, or is a
// shell held in the kernel (state D) by a stopped child of its own. The
// shell starts its commands with vfork: a stop that comes between the
// child's vfork and its exec stops the child there, and the shell waits for
// that exec, uninterruptibly, until the child is continued.
bool none_runs(const std::vector<std::pair<std::string, pid_t>> &processes, std::string &seen) {
    seen.clear();
    std::vector<std::pair<pid_t, char>> states;
    for (const auto &p : processes) {
        states.emplace_back(p.second, state_of(p.second));
        seen += p.first + ":" + std::to_string(p.second) + ":" + states.back().second + " ";
    }
    int stopped = 0;
    for (const auto &s : states) {
        if (s.second == 'T') {
            stopped++;
            continue;
        }
        if (s.second == 'Z' || s.second == '?') continue;
        if (s.second != 'D') return false;
        bool held_by_stopped_child = false;
        for (const auto &child : states)
            if (child.second == 'T' && parent_of(child.first) == s.first)
                held_by_stopped_child = true;
        if (!held_by_stopped_child) return false;
    }
    return stopped > 0;
}

class PreemptResumeE2eTest : public mztest::ClusterTest {};

TEST_F(PreemptResumeE2eTest, AResumedStepGoesOnWithItsProcessesAndCompletesOnce) {
    HostCluster &c = *cluster;
    const std::string user = "mzuser1";
    const std::string home = c.home(user);
    // Each run prints one "started" line; the step waits for the release
    // file, then prints how long it waited.
    std::string script = c.write_file(user, "resumed.sh",
                                      "#!/bin/sh\necho started\ni=0\nwhile [ ! -e " + home +
                                          "/release ] && [ $i -lt 3000 ]; do sleep 0.1; "
                                          "i=$((i+1)); done\necho ended\n",
                                      0755);
    std::string jcf = c.write_file(
        user, "resumed.cmd",
        "# @ executable = " + script + "\n# @ output = " + home +
            "/resumed.out\n# @ error = " + home + "/resumed.err\n# @ initialdir = " + home +
            "\n# @ shell = /bin/sh\n# @ wall_clock_limit = 00:10:00\n# @ queue\n");
    mztest::Outcome sub;
    std::string job = c.submit(user, jcf, &sub);
    ASSERT_NE("", job) << sub.out << c.logs();
    const std::string step = job + ".0";
    auto status_is = [&](const std::string &state) {
        mztest::Outcome l = c.run(user, "cm", "mzq", {"-l", step});
        return l.out.find("Status: " + state + "\n") != std::string::npos ||
               l.out.find("Status: " + state + " (") != std::string::npos;
    };
    // The step's processes on the execute hosts, as "host:pid".
    auto processes = [&] {
        std::vector<std::pair<std::string, pid_t>> v;
        for (const char *h : {"ex1", "ex2", "ex3"})
            for (pid_t p : c.processes(user, h)) v.emplace_back(h, p);
        return v;
    };
    ASSERT_TRUE(mztest::wait_for([&] { return status_is("Running"); }, 120000)) << c.logs();
    ASSERT_TRUE(mztest::wait_for(
        [&] { return occurrences(mztest::read_file(home + "/resumed.out"), "started") == 1; },
        60000))
        << c.logs();
    std::vector<std::pair<std::string, pid_t>> before = processes();
    ASSERT_FALSE(before.empty()) << c.logs();

    mztest::Outcome pre = c.run("root", "cm", "mzpreempt", {step});
    EXPECT_EQ(0, pre.status) << pre.out;
    ASSERT_TRUE(mztest::wait_for([&] { return status_is("Preempted"); }, 120000))
        << c.run(user, "cm", "mzq", {"-l", step}).out << c.logs();
    // Stopped while preempted (a sleep may end and wait for its stopped
    // parent; the shell may wait for a child stopped before its exec).
    std::string seen;
    EXPECT_TRUE(mztest::wait_for([&] { return none_runs(processes(), seen); }, 60000)) << seen;

    mztest::Outcome res = c.run("root", "cm", "mzpreempt", {"-r", step});
    EXPECT_EQ(0, res.status) << res.out;
    ASSERT_TRUE(mztest::wait_for([&] { return status_is("Running"); }, 120000))
        << c.run(user, "cm", "mzq", {"-l", step}).out << c.logs();
    // The same shell goes on: it was neither restarted nor left stopped,
    // and nothing of the step stays stopped. (A child between its vfork and
    // its exec has the shell's command line, and the shell for parent.)
    auto runs_script = [](pid_t p) {
        return mztest::read_file("/proc/" + std::to_string(p) + "/cmdline").find("resumed.sh") !=
               std::string::npos;
    };
    pid_t shell = 0;
    for (auto &p : before)
        if (runs_script(p.second) && !runs_script(parent_of(p.second))) shell = p.second;
    ASSERT_GT(shell, 0) << seen;
    std::string after;
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            after.clear();
            char st = state_of(shell);
            if (st == 'T' || st == '?' || st == 'Z') return false;
            for (auto &p : processes()) {
                after += p.first + ":" + std::to_string(p.second) + ":" + state_of(p.second) + " ";
                if (state_of(p.second) == 'T') return false;
            }
            return true;
        },
        60000))
        << shell << ":" << state_of(shell) << " " << after;

    c.write_file(user, "release", "");
    ASSERT_TRUE(c.wait_history(1, 120000)) << c.logs();
    std::vector<HostCluster::HistoryRecord> records = c.history_records();
    size_t of_step = 0;
    for (const auto &r : records)
        if (r.step == step) of_step++;
    EXPECT_EQ(1u, of_step);
    EXPECT_EQ(int(Step::COMPLETED), c.history()[step].state)
        << Step::stateName(c.history()[step].state);
    std::string out = mztest::read_file(home + "/resumed.out");
    EXPECT_EQ(1u, occurrences(out, "started")) << out;
    EXPECT_EQ(1u, occurrences(out, "ended")) << out;
}

}  // namespace
