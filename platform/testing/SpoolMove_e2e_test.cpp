// A schedd host that goes down has its spool moved by the administrator:
// jobs submitted on ex1 (whose master runs a schedd too) wait on hold; ex1
// goes down, the administrator fences its schedd in the administration file
// and moves its spool to the schedd of cm with mzmovespool; mzq lists the
// jobs under their ids, and once released they run and end Completed in the
// history of cm's schedd.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "testing/HostCluster.h"
#include "testing/NegotiatorPeers.h"

namespace {

using mztest::HostCluster;

class SpoolMoveE2eTest : public mztest::ClusterTest {
  protected:
    HostCluster::Options options() const override {
        HostCluster::Options o;
        o.config_extra["ex1"] = "Schedd_runs_here = true\n";
        return o;
    }
};

TEST_F(SpoolMoveE2eTest, AFailedScheddsJobsMoveToAnotherScheddAndRunThere) {
    HostCluster &c = *cluster;
    const std::string user = "mzuser1";
    const std::string home = c.home(user);
    ASSERT_TRUE(c.wait_log("ex1", "ScheddLog", "init_wakeup_timers:", 60000)) << c.logs();
    std::string script = c.write_file(user, "job.sh", "#!/bin/sh\necho \"$(hostname)\"\n", 0755);
    std::vector<std::string> jobs;
    for (int n = 0; n < 2; n++) {
        std::string name = "moved" + std::to_string(n);
        std::string jcf =
            c.write_file(user, name + ".cmd",
                         "# @ job_name = " + name + "\n# @ executable = " + script +
                             "\n# @ output = " + home + "/" + name + ".out\n# @ error = " + home +
                             "/" + name + ".err\n# @ initialdir = " + home +
                             "\n# @ shell = /bin/sh\n# @ hold = user\n# @ queue\n");
        mztest::Outcome sub;
        std::string job = c.submit(user, jcf, &sub, "ex1");
        ASSERT_EQ(0u, job.rfind("ex1.", 0)) << sub.out << c.logs();
        jobs.push_back(job);
    }
    // The negotiator knows them, held.
    auto listed = [&](const std::string &listing, const char *state) {
        for (const std::string &j : jobs) {
            std::string::size_type at = listing.find(j + ".0 ");
            if (at == std::string::npos) return false;
            std::string line = listing.substr(at, listing.find('\n', at) - at);
            if (line.find(state) == std::string::npos) return false;
        }
        return true;
    };
    mztest::Outcome q;
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            q = c.run(user, "cm", "mzq");
            return q.status == 0 && listed(q.out, " H ");
        },
        60000))
        << q.out << c.logs();

    // ex1 goes down; the administrator fences its schedd.
    int status = c.stop_master("ex1");
    ASSERT_TRUE(status != -1 && WIFEXITED(status)) << status << c.logs();
    std::string admin = mztest::read_file(c.admin_file());
    std::string stanza = "ex1: type = machine\n";
    ASSERT_NE(std::string::npos, admin.find(stanza)) << admin;
    admin.replace(admin.find(stanza), stanza.size(), stanza + "  schedd_fenced = true\n");
    mztest::TestCluster::write_file(c.admin_file(), admin);
    int rereads = mztest::count_of(c.log("cm", "CMLog"), "Re reading config file");
    pid_t negotiator = c.daemon_pid("cm", "Miroz_negotiator");
    ASSERT_GT(negotiator, 0);
    ASSERT_EQ(0, kill(negotiator, SIGHUP));
    ASSERT_TRUE(mztest::wait_for(
        [&] { return mztest::count_of(c.log("cm", "CMLog"), "Re reading config file") > rereads; },
        60000))
        << c.logs();

    // The spool moves to cm's schedd, job by job.
    mztest::Outcome move = c.run("root", "cm", MIROZ_BINARY_DIR "/commands/mzmovespool",
                                 {"-d", c.host_dir("ex1") + "/spool", "-h", "cm"});
    EXPECT_EQ(0, move.status) << move.out << c.logs();
    for (const std::string &j : jobs)
        EXPECT_NE(std::string::npos,
                  move.out.find("The records for job " + j + " were successfully transferred."))
            << move.out;
    EXPECT_NE(std::string::npos, move.out.find("The transfer is complete.")) << move.out;

    // Listed under their ids, held; released, they run and end Completed
    // in cm's schedd's history.
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            q = c.run(user, "cm", "mzq");
            return q.status == 0 && listed(q.out, " H ");
        },
        60000))
        << q.out << c.logs();
    std::vector<std::string> args = {"-r"};
    args.insert(args.end(), jobs.begin(), jobs.end());
    mztest::Outcome release = c.run(user, "cm", "mzhold", args);
    EXPECT_EQ(0, release.status) << release.out << c.logs();
    ASSERT_TRUE(c.wait_history(jobs.size(), 120000)) << c.logs();
    auto recorded = c.history();
    for (const std::string &j : jobs) {
        ASSERT_EQ(1u, recorded.count(j + ".0")) << j << c.logs();
        EXPECT_EQ(int(Step::COMPLETED), recorded[j + ".0"].state)
            << j << " " << Step::stateName(recorded[j + ".0"].state);
    }
}

}  // namespace
