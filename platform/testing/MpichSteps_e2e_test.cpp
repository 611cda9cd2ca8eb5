// An MPICH step across hosts, on the shared cluster, under either
// scheduler: a 2-node step of one task per node runs its master task as its
// owner on the first host the negotiator chose, with the MPICH environment
// (the machine file naming each task's host, the task count), the
// master's host and port reach every node's startd; mzq -l lists both
// allocated hosts while it runs, and it ends Completed in the history.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "coremz/model/Step.h"
#include "testing/Eventually.h"
#include "testing/HostCluster.h"

namespace {

using mztest::HostCluster;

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

class MpichStepsE2eTest : public mztest::ClusterTest {
  protected:
    void run_mpich_step() {
        HostCluster &c = *cluster;
        const std::string user = "mzuser1";
        const std::string home = c.home(user);
        // The master task: where it runs, as whom, its task count and
        // machine file; it runs until the test has listed the step.
        const std::string script = c.write_file(
            user, "mpi.sh",
            "#!/bin/sh\necho \"$(hostname) $(id -u) $MIROZ_TOTAL_TASKS\"\ncat "
            "\"$MIROZ_HOSTFILE\"\ni=0\nwhile [ ! -e " +
                home + "/mpi.release ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\n",
            0755);
        const std::string jcf = c.write_file(
            user, "mpi.cmd",
            "# @ job_name = mpi\n# @ job_type = mpich\n# @ node = 2\n# @ tasks_per_node = 1\n"
            "# @ executable = " +
                script + "\n# @ output = " + home + "/mpi.out\n# @ error = " + home +
                "/mpi.err\n# @ initialdir = " + home +
                "\n# @ wall_clock_limit = 00:05:00\n# @ queue\n");
        mztest::Outcome sub;
        const std::string job = c.submit(user, jcf, &sub);
        ASSERT_NE("", job) << sub.out << c.logs();
        const std::string step = job + ".0";

        // Running: mzq -l names both hosts it was given.
        std::string listing;
        ASSERT_TRUE(mztest::wait_for(
            [&] {
                listing = c.run(user, "cm", "mzq", {"-l", step}).out;
                return listing.find("Status: Running") != std::string::npos &&
                       lines_of(mztest::read_file(home + "/mpi.out")).size() >= 3;
            },
            180000))
            << listing << c.logs();
        std::vector<std::string> lines = lines_of(mztest::read_file(home + "/mpi.out"));
        ASSERT_EQ(3u, lines.size());
        const std::string master = lines[0].substr(0, lines[0].find(' '));
        EXPECT_EQ(master + " " + std::to_string(c.uid(user)) + " 2", lines[0]);
        EXPECT_EQ(master, lines[1]) << "the master's host holds task 0";
        const std::set<std::string> hosts(lines.begin() + 1, lines.end());
        ASSERT_EQ(2u, hosts.size());
        for (const std::string &h : hosts) {
            EXPECT_TRUE(h == "ex1" || h == "ex2" || h == "ex3") << h;
            EXPECT_NE(std::string::npos, listing.find(h)) << h << "\n" << listing;
        }
        EXPECT_NE(std::string::npos, listing.find("Allocated Host")) << listing;

        // The master's host and port went down to every node's startd.
        for (const std::string &h : hosts)
            EXPECT_TRUE(c.wait_log(
                h, "StartLog", "SendMasterPort: step " + step + ": master at " + master + " port ",
                30000))
                << h << c.logs();

        c.write_file(user, "mpi.release", "", 0644);
        ASSERT_TRUE(mztest::wait_for([&] { return c.history().count(step) == 1; }, 120000))
            << c.logs();
        EXPECT_EQ(int(Step::COMPLETED), c.history()[step].state)
            << Step::stateName(c.history()[step].state);
        struct stat st;
        ASSERT_EQ(0, stat((home + "/mpi.out").c_str(), &st));
        EXPECT_EQ(c.uid(user), st.st_uid);
    }
};

class MpichStepsBackfillE2eTest : public MpichStepsE2eTest {
  protected:
    HostCluster::Options options() const override {
        HostCluster::Options o;
        o.scheduler = "BACKFILL";
        return o;
    }
};

TEST_F(MpichStepsE2eTest, ATwoNodeMpichStepRunsAcrossHostsAndEndsCompleted) { run_mpich_step(); }

TEST_F(MpichStepsBackfillE2eTest, ATwoNodeMpichStepRunsAcrossHostsAndEndsCompleted) {
    run_mpich_step();
}

}  // namespace
