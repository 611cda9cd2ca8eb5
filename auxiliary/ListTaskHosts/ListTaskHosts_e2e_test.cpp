// ListTaskHosts as a job's script runs it, on the shared cluster
// (testing/HostCluster.h): a three-node parallel step lists the hosts of
// its tasks by task id, the lines the machine file gives; -s gives them on
// one line without a newline; outside a job the program says why and ends
// with status 2.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/HostCluster.h"

namespace {

using mztest::HostCluster;

const std::string program = MIROZ_BINARY_DIR "/auxiliary/ListTaskHosts";

class ListTaskHostsE2eTest : public mztest::ClusterTest {
  protected:
    // The script: the lister's lines, its status, its one-line form
    // between brackets, then the machine file.
    std::string script() {
        HostCluster &c = *cluster;
        std::string base = c.host_dir("cm");
        base = base.substr(0, base.rfind('/'));
        return c.write_file("mzuser1", "par.sh",
                            "#!/bin/sh\nMIROZ_CONFIG=" + base +
                                "/$(hostname)/config\nexport MIROZ_CONFIG\n" + program +
                                "\necho \"rc=$?\"\necho \"[$(" + program + " -s)]\"\n" +
                                "cat \"$MIROZ_HOSTFILE\"\n",
                            0755);
    }
    std::string run_step(const std::string &name, const std::string &script,
                         const std::string &keywords) {
        HostCluster &c = *cluster;
        std::string jcf = c.write_job("mzuser1", name, script, keywords);
        mztest::Outcome sub;
        std::string job = c.submit("mzuser1", jcf, &sub);
        EXPECT_NE("", job) << sub.out << c.logs();
        if (job.empty()) return "";
        EXPECT_TRUE(mztest::wait_for([&] { return c.history().count(job + ".0") == 1; }, 180000))
            << c.logs();
        EXPECT_EQ(int(Step::COMPLETED), c.history()[job + ".0"].state);
        return mztest::read_file(c.home("mzuser1") + "/" + name + ".out");
    }
};

TEST_F(ListTaskHostsE2eTest, AParallelStepListsTheHostsOfItsTasksByTaskId) {
    std::string out = run_step("par", script(),
                               "# @ job_type = parallel\n# @ node = 3\n# @ tasks_per_node = 1\n"
                               "# @ shell = /bin/sh\n");
    // The lister's lines are the machine file's (the hosts of tasks 0 to 2).
    size_t rc = out.find("rc=0\n");
    ASSERT_NE(std::string::npos, rc) << out << cluster->logs();
    std::string listed = out.substr(0, rc);
    size_t close = out.find("]\n", rc);
    ASSERT_NE(std::string::npos, close) << out;
    std::string one_line = out.substr(rc + 6, close - rc - 6);
    std::string machine_file = out.substr(close + 2);
    EXPECT_EQ(machine_file, listed) << out;
    std::string joined = machine_file;
    for (char &ch : joined)
        if (ch == '\n') ch = ' ';
    if (!joined.empty()) joined.pop_back();
    EXPECT_EQ(joined, one_line) << out;
    for (const char *h : {"ex1\n", "ex2\n", "ex3\n"}) EXPECT_NE(std::string::npos, listed.find(h));
}

TEST_F(ListTaskHostsE2eTest, OutsideAJobItSaysWhyAndEndsWithStatusTwo) {
    mztest::Outcome o = cluster->run("mzuser1", "ex1", program);
    EXPECT_EQ(2, o.status);
    EXPECT_EQ("Unable to determine the job step ID: MIROZ_STEP_ID env. variable is not defined.\n",
              o.out);
}

}  // namespace
