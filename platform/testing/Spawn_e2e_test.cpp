// A task of an MPICH step started on another machine of the step, as the
// step's process manager does it, on the shared cluster: the script of a
// 2-node step runs mzspawn.stdio toward its other host, the task runs
// there as the owner and its output comes back through the program; mzspawn
// toward the execute host the step does not use says the step is not found
// there (2512-944, standard output) and ends with status 1; the startd of
// that host logs the refusal; another user's request for a task of the
// step is refused the same way; the step ends Completed.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "coremz/model/Step.h"
#include "testing/Eventually.h"
#include "testing/HostCluster.h"

namespace {

using mztest::HostCluster;

const std::string bin = MIROZ_BINARY_DIR "/auxiliary/";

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
    if (!line.empty()) out.push_back(line);
    return out;
}

class SpawnE2eTest : public mztest::ClusterTest {};

TEST_F(SpawnE2eTest, AnMpichStepStartsATaskOnItsOtherHostAndReadsItsOutput) {
    HostCluster &c = *cluster;
    const std::string user = "mzuser1";
    const std::string home = c.home(user);
    std::string base = c.host_dir("cm");
    base = base.substr(0, base.rfind('/'));
    // The process manager: the other host of the machine file gets a task
    // whose output comes back; the execute host outside the step is asked
    // too.
    const std::string script = c.write_file(
        user, "spawn.sh",
        "#!/bin/sh\nMIROZ_CONFIG=" + base +
            "/$(hostname)/config\nexport MIROZ_CONFIG\nme=$(hostname)\n"
            "other=$(grep -v \"^$me\\$\" \"$MIROZ_HOSTFILE\" | head -n 1)\n"
            "outside=\nfor h in ex1 ex2 ex3; do grep -q \"^$h\\$\" \"$MIROZ_HOSTFILE\" || "
            "outside=$h; done\n"
            "echo \"master $me other $other outside $outside\"\n" +
            bin +
            "mzspawn.stdio \"$other\" -n echo 'task on $(hostname) as $(id -u)'\n"
            "echo \"stdio rc=$?\"\n" +
            bin +
            "mzspawn \"$outside\" echo never\necho \"outside rc=$?\"\n"
            "i=0\nwhile [ ! -e " +
            home + "/spawn.release ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\n",
        0755);
    const std::string jcf = c.write_file(
        user, "spawn.cmd",
        "# @ job_name = spawn\n# @ job_type = mpich\n# @ node = 2\n# @ tasks_per_node = 1\n"
        "# @ executable = " +
            script + "\n# @ output = " + home + "/spawn.out\n# @ error = " + home +
            "/spawn.err\n# @ initialdir = " + home +
            "\n# @ wall_clock_limit = 00:05:00\n# @ queue\n");
    mztest::Outcome sub;
    const std::string job = c.submit(user, jcf, &sub);
    ASSERT_NE("", job) << sub.out << c.logs();
    const std::string step = job + ".0";
    std::string out;
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            out = mztest::read_file(home + "/spawn.out");
            return lines_of(out).size() >= 5;
        },
        180000))
        << out << c.logs();

    // While the step runs, another user's request for a task of it is
    // refused by the startd of the host, as for a step not there.
    std::string other_host;
    {
        std::string first = lines_of(out)[0];
        size_t at = first.find(" other ");
        ASSERT_NE(std::string::npos, at) << first;
        other_host = first.substr(at + 7, first.find(' ', at + 7) - at - 7);
    }
    mztest::Outcome stranger =
        c.run("mzuser2", "ex1", "/usr/bin/env",
              {"MIROZ_STEP_ID=" + step, "MIROZ_CONFIG=" + base + "/ex1/config", bin + "mzspawn",
               other_host, "echo", "stolen"});
    EXPECT_EQ(1, stranger.status) << stranger.out;
    EXPECT_EQ("mzspawn: 2512-944 The step to start was not found on " + other_host + ".\n",
              stranger.out);
    EXPECT_TRUE(c.wait_log(other_host, "StartLog",
                           "(user mzuser2) is not started: the requester does not own the step.",
                           30000))
        << c.logs();
    c.write_file(user, "spawn.release", "", 0644);

    ASSERT_TRUE(mztest::wait_for([&] { return c.history().count(step) == 1; }, 180000))
        << mztest::read_file(home + "/spawn.out") << c.logs();
    EXPECT_EQ(int(Step::COMPLETED), c.history()[step].state)
        << Step::stateName(c.history()[step].state);

    out = mztest::read_file(home + "/spawn.out");
    std::vector<std::string> lines = lines_of(out);
    ASSERT_EQ(5u, lines.size()) << out << mztest::read_file(home + "/spawn.err") << c.logs();
    std::vector<std::string> words;
    {
        std::string w;
        for (char ch : lines[0] + " ") {
            if (ch == ' ') {
                words.push_back(w);
                w.clear();
            } else {
                w += ch;
            }
        }
    }
    ASSERT_EQ(6u, words.size()) << lines[0];
    const std::string master = words[1], other = words[3], outside = words[5];
    const std::set<std::string> hosts{master, other, outside};
    EXPECT_EQ((std::set<std::string>{"ex1", "ex2", "ex3"}), hosts) << lines[0];
    // The task ran on the other host as the owner; its output came back.
    EXPECT_EQ("task on " + other + " as " + std::to_string(c.uid(user)), lines[1]) << out;
    EXPECT_EQ("stdio rc=0", lines[2]);
    EXPECT_EQ("mzspawn: 2512-944 The step to start was not found on " + outside + ".", lines[3]);
    EXPECT_EQ("outside rc=1", lines[4]);
    EXPECT_TRUE(
        c.wait_log(outside, "StartLog", "SpawnMpichTask: A task of step " + step + " from ", 30000))
        << c.logs();
    EXPECT_EQ(1u, c.count_in_log(outside, "StartLog",
                                 "(user " + user + ") is not started: the step does not run here."))
        << c.logs();
}

}  // namespace
