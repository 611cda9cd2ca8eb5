// Parallel steps across hosts, on the shared cluster (testing/HostCluster.h):
// a 2-node and a 3-node step of one task per node under the default
// scheduler, and those and a step of two tasks on one node under the
// backfill scheduler. Each runs on the hosts the negotiator chose: the
// master task as its owner on the first of them, with the machine file
// naming each task's host; every chosen host's starter runs the step to its
// end; each ends Completed in the schedd's history; mzq -x (no -h: the
// active schedds) lists the steps while the schedd holds them, also once
// the negotiator's machine monitor has checked the hosts.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/HostCluster.h"

namespace {

using mztest::HostCluster;

// A step of the test: its job name, nodes and tasks per node.
struct ParallelCase {
    std::string name;
    int nodes, tasks_per_node;
};

// The lines of a text.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::string line;
    for (char ch : text) {
        if (ch != '\n') {
            line += ch;
            continue;
        }
        out.push_back(line);
        line.clear();
    }
    return out;
}

size_t occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

class ParallelJobsE2eTest : public mztest::ClusterTest {
  protected:
    // Submits the cases' steps as mzuser1 and checks each.
    void run_cases(const std::vector<ParallelCase> &cases) {
        HostCluster &c = *cluster;
        const std::string user = "mzuser1";
        const std::string home = c.home(user);
        // The master task prints where it runs, as whom, and the machine
        // file.
        std::string script = c.write_file(
            user, "par.sh",
            "#!/bin/sh\necho \"$(hostname) $(id -u)\"\ncat \"$MIROZ_HOSTFILE\"\nsleep 4\n", 0755);
        std::map<std::string, std::string> step_of;
        for (const ParallelCase &p : cases) {
            std::string jcf = c.write_file(
                user, p.name + ".cmd",
                "# @ job_name = " + p.name +
                    "\n# @ job_type = parallel\n# @ node = " + std::to_string(p.nodes) +
                    "\n# @ tasks_per_node = " + std::to_string(p.tasks_per_node) +
                    "\n# @ executable = " + script + "\n# @ output = " + home + "/" + p.name +
                    ".out\n# @ error = " + home + "/" + p.name + ".err\n# @ initialdir = " + home +
                    "\n# @ shell = /bin/sh\n# @ wall_clock_limit = 00:05:00\n# @ queue\n");
            mztest::Outcome sub;
            std::string job = c.submit(user, jcf, &sub);
            ASSERT_NE("", job) << sub.out << c.logs();
            step_of[p.name] = job + ".0";
        }

        // While the schedd holds them, mzq -x lists them; every step ends in
        // the history.
        std::set<std::string> listed;
        bool all = mztest::wait_for(
            [&] {
                mztest::Outcome x = c.run(user, "cm", "mzq", {"-x"});
                for (auto &s : step_of)
                    if (x.out.find(s.second + " ") != std::string::npos) listed.insert(s.first);
                auto h = c.history();
                for (auto &s : step_of)
                    if (!h.count(s.second)) return false;
                return true;
            },
            180000);
        ASSERT_TRUE(all) << "steps missing from the history" << c.logs();
        auto recorded = c.history();
        for (const ParallelCase &p : cases) {
            SCOPED_TRACE(p.name);
            const std::string &step = step_of[p.name];
            EXPECT_EQ(int(Step::COMPLETED), recorded[step].state)
                << Step::stateName(recorded[step].state);
            EXPECT_TRUE(listed.count(p.name)) << "mzq -x never listed " << step;

            // The master ran as the owner on an execute host; the machine
            // file names one host per task, the master's first, a host of
            // its own for each node.
            std::string out_file = home + "/" + p.name + ".out";
            struct stat st;
            ASSERT_EQ(0, stat(out_file.c_str(), &st)) << out_file << c.logs();
            EXPECT_EQ(c.uid(user), st.st_uid);
            std::string text = mztest::read_file(out_file);
            std::vector<std::string> lines = lines_of(text);
            ASSERT_EQ(size_t(1 + p.nodes * p.tasks_per_node), lines.size()) << text;
            std::string master = lines[0].substr(0, lines[0].find(' '));
            EXPECT_EQ(master + " " + std::to_string(c.uid(user)), lines[0]);
            EXPECT_EQ(master, lines[1]) << "the master's host holds task 0";
            std::set<std::string> hosts(lines.begin() + 1, lines.end());
            EXPECT_EQ(size_t(p.nodes), hosts.size()) << text;
            // Every chosen host's starter ran the step to its end.
            for (const std::string &h : hosts) {
                ASSERT_TRUE(h == "ex1" || h == "ex2" || h == "ex3") << h;
                bool ended = false;
                if (DIR *dir = opendir((c.host_dir(h) + "/log").c_str())) {
                    while (struct dirent *e = readdir(dir))
                        if (strncmp(e->d_name, "StarterLog", 10) == 0 &&
                            c.log(h, e->d_name).find(step + " Sending COMPLETED status") !=
                                std::string::npos)
                            ended = true;
                    closedir(dir);
                }
                EXPECT_TRUE(ended) << h << " did not end " << step << c.logs();
            }
        }
    }
};

class ParallelJobsBackfillE2eTest : public ParallelJobsE2eTest {
  protected:
    HostCluster::Options options() const override {
        HostCluster::Options o;
        o.scheduler = "BACKFILL";
        // Two tasks on one node take two of a host's slots.
        for (std::string &s : o.exec_stanzas) s = "  class = default(2)\n";
        return o;
    }
};

// The default scheduler places steps of one task per node.
TEST_F(ParallelJobsE2eTest, TwoAndThreeNodeStepsRunOnTheChosenHostsAndEndCompleted) {
    run_cases({{"two", 2, 1}, {"three", 3, 1}});
}

// The backfill scheduler places them too, and two tasks on one node.
TEST_F(ParallelJobsBackfillE2eTest, NodeStepsAndTwoTasksOnOneNodeRunAndEndCompleted) {
    run_cases({{"two", 2, 1}, {"three", 3, 1}, {"pair", 1, 2}});
}

// The machine monitor checks every host each few seconds here: the
// central manager, which runs a schedd and no startd, stays up, so mzq -x
// still finds its schedd and the step it holds.
class ParallelJobsMonitorE2eTest : public ParallelJobsE2eTest {
  protected:
    HostCluster::Options options() const override {
        HostCluster::Options o;
        o.config_extra["cm"] = "CM_MACHINE_CHECK_SECONDS = 8\n";
        return o;
    }
};

TEST_F(ParallelJobsMonitorE2eTest, MzqXListsARunningStepAfterTheMachinesWereChecked) {
    HostCluster &c = *cluster;
    const std::string user = "mzuser1";
    const std::string home = c.home(user);
    // The master task runs until the test lets it go (bounded).
    std::string script = c.write_file(user, "wait.sh",
                                      "#!/bin/sh\nhostname\ni=0\nwhile [ ! -e " + home +
                                          "/release ] && [ $i -lt 1200 ]; do sleep 0.1; "
                                          "i=$((i+1)); done\n",
                                      0755);
    std::string jcf =
        c.write_file(user, "wait.cmd",
                     "# @ job_type = parallel\n# @ node = 2\n# @ executable = " + script +
                         "\n# @ output = " + home + "/wait.out\n# @ error = " + home +
                         "/wait.err\n# @ initialdir = " + home +
                         "\n# @ shell = /bin/sh\n# @ wall_clock_limit = 00:05:00\n# @ queue\n");
    mztest::Outcome sub;
    std::string job = c.submit(user, jcf, &sub);
    ASSERT_NE("", job) << sub.out << c.logs();
    std::string step = job + ".0";
    ASSERT_TRUE(
        mztest::wait_for([&] { return !mztest::read_file(home + "/wait.out").empty(); }, 60000))
        << c.logs();
    // Two runs of the monitor while the step runs.
    size_t from = c.log("cm", "CMLog").size();
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            std::string t = c.log("cm", "CMLog");
            return t.size() > from &&
                   occurrences(t.substr(from), "Entering Monitor Machines interval") >= 2;
        },
        60000))
        << c.logs();
    mztest::Outcome x = c.run(user, "cm", "mzq", {"-x"});
    EXPECT_EQ(0, x.status) << x.out;
    EXPECT_NE(std::string::npos, x.out.find(step + " ")) << x.out << c.logs();
    c.write_file(user, "release", "");
    ASSERT_TRUE(c.wait_history(1, 60000)) << c.logs();
    EXPECT_EQ(int(Step::COMPLETED), c.history()[step].state);
}

// An administrator's mzpreempt of a parallel step the moment it runs
// preempts it in one try: its processes stop; cancelled, it ends Removed.
TEST_F(ParallelJobsE2eTest, AStepPreemptedAsSoonAsItRunsIsPreemptedInOneTry) {
    HostCluster &c = *cluster;
    const std::string user = "mzuser1";
    const std::string home = c.home(user);
    std::string script = c.write_file(user, "held.sh",
                                      "#!/bin/sh\nhostname\ni=0\nwhile [ ! -e " + home +
                                          "/release ] && [ $i -lt 1200 ]; do sleep 0.1; "
                                          "i=$((i+1)); done\n",
                                      0755);
    std::string jcf =
        c.write_file(user, "held.cmd",
                     "# @ job_type = parallel\n# @ node = 2\n# @ executable = " + script +
                         "\n# @ output = " + home + "/held.out\n# @ error = " + home +
                         "/held.err\n# @ initialdir = " + home +
                         "\n# @ shell = /bin/sh\n# @ wall_clock_limit = 00:05:00\n# @ queue\n");
    mztest::Outcome sub;
    std::string job = c.submit(user, jcf, &sub);
    ASSERT_NE("", job) << sub.out << c.logs();
    std::string step = job + ".0";
    auto status_is = [&](const std::string &state) {
        // "Status: Preempted (user-initiated)" names who preempted it.
        mztest::Outcome l = c.run(user, "cm", "mzq", {"-l", step});
        return l.out.find("Status: " + state + "\n") != std::string::npos ||
               l.out.find("Status: " + state + " (") != std::string::npos;
    };
    ASSERT_TRUE(mztest::wait_for([&] { return status_is("Running"); }, 120000)) << c.logs();

    size_t cm_from = c.log("cm", "CMLog").size(), schedd_from = c.log("cm", "ScheddLog").size();
    // The central manager's and the schedd's logs since the request.
    auto since = [&] {
        std::string starters;
        for (const char *h : {"ex1", "ex2", "ex3"})
            if (DIR *dir = opendir((c.host_dir(h) + "/log").c_str())) {
                while (struct dirent *e = readdir(dir))
                    if (strncmp(e->d_name, "StarterLog", 10) == 0)
                        starters +=
                            std::string("\n") + h + " " + e->d_name + ":\n" + c.log(h, e->d_name);
                closedir(dir);
            }
        return "\nCMLog:\n" + c.log("cm", "CMLog").substr(cm_from) + "\nScheddLog:\n" +
               c.log("cm", "ScheddLog").substr(schedd_from) + starters;
    };
    mztest::Outcome pre = c.run("root", "cm", "mzpreempt", {step});
    EXPECT_EQ(0, pre.status) << pre.out;
    EXPECT_NE(std::string::npos, pre.out.find("request has been sent")) << pre.out;
    EXPECT_TRUE(mztest::wait_for([&] { return status_is("Preempted"); }, 120000))
        << c.run(user, "cm", "mzq", {"-l", step}).out << since();
    EXPECT_NE(std::string::npos, c.log("cm", "CMLog").find("Got Preempt command")) << c.logs();

    // Its processes stop (the master's host runs them): each is stopped
    // but those that ended meanwhile and wait for their stopped parent, and
    // a parent in vfork whose child is stopped, which stays in
    // uninterruptible sleep ('D') until the child goes on.
    auto state_of = [](pid_t p) {
        std::string st = mztest::read_file("/proc/" + std::to_string(p) + "/stat");
        std::string::size_type at = st.rfind(')');
        return at == std::string::npos || at + 2 >= st.size() ? '?' : st[at + 2];
    };
    std::string seen;
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            int stopped = 0;
            seen.clear();
            for (const char *h : {"ex1", "ex2", "ex3"})
                for (pid_t p : c.processes(user, h)) {
                    char st = state_of(p);
                    seen += std::string(h) + ":" + std::to_string(p) + ":" + st + " ";
                    if (st == 'T')
                        stopped++;
                    else if (st != 'Z' && st != 'D' && st != '?')
                        return false;
                }
            return stopped > 0;
        },
        60000))
        << seen << since();

    // Cancelled while preempted, it ends Removed and leaves nothing behind.
    mztest::Outcome cancel = c.run(user, "cm", "mzcancel", {step});
    EXPECT_EQ(0, cancel.status) << cancel.out;
    ASSERT_TRUE(c.wait_history(1, 120000)) << since();
    EXPECT_EQ(int(Step::REMOVED), c.history()[step].state)
        << Step::stateName(c.history()[step].state);
    for (const char *h : {"ex1", "ex2", "ex3"})
        EXPECT_TRUE(mztest::wait_for([&] { return c.processes(user, h).empty(); }, 60000)) << h;
}

}  // namespace
