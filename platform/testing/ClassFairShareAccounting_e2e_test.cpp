// The class, fair-share and accounting commands on the cluster after jobs
// ran across the execute hosts, as a user and an administrator see them:
// mzclass shows the class's slots over the three execute hosts; mzfs lists
// shares for the administrator, refuses the user and takes the
// administrator's reset, which reaches both schedds; mzacctmrg collects the
// histories of the two schedds (cm and ex1) into one global file and each
// schedd's own file is emptied after; mzsummary of that file counts the
// jobs of both schedds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <dirent.h>

#include <string>
#include <vector>

#include "testing/Eventually.h"
#include "testing/HostCluster.h"

namespace {

using mztest::HostCluster;

class ClassFairShareAccountingE2eTest : public mztest::ClusterTest {
  protected:
    HostCluster::Options options() const override {
        HostCluster::Options o;
        o.scheduler = "BACKFILL";
        o.admin_extra = "default: type = user\n  fair_shares = 10\n";
        // The fair-share orders and their receipts are logged.
        o.config_extra["*"] =
            "FAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 5\n"
            "NEGOTIATOR_DEBUG = D_FULLDEBUG D_JOB D_FAIRSHARE\n"
            "SCHEDD_DEBUG = D_SCHEDD D_FULLDEBUG D_FAIRSHARE\n";
        // A second schedd, on ex1.
        o.config_extra["ex1"] = "Schedd_runs_here = true\n";
        return o;
    }
    // A short job of user submitted on host; its step id.
    std::string job(const std::string &user, const std::string &name, const std::string &host) {
        HostCluster &c = *cluster;
        std::string home = c.home(user);
        std::string jcf = c.write_file(
            user, name + ".cmd",
            "# @ job_name = " + name + "\n# @ executable = /bin/true\n# @ output = " + home + "/" +
                name + ".out\n# @ error = " + home + "/" + name + ".err\n# @ initialdir = " + home +
                "\n# @ wall_clock_limit = 00:05:00\n# @ queue\n");
        mztest::Outcome sub;
        std::string id = c.submit(user, jcf, &sub, host);
        EXPECT_NE("", id) << sub.out << c.logs();
        return id + ".0";
    }
};

std::vector<std::string> files_in(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

TEST_F(ClassFairShareAccountingE2eTest, UserAndAdministratorViewsAfterJobsRan) {
    HostCluster &c = *cluster;
    const std::string user = "mzuser1";
    job(user, "a0", "cm");
    job(user, "a1", "cm");
    // The cluster's start waits for the central manager's schedd only.
    ASSERT_TRUE(mztest::wait_for(
        [&] { return c.log("ex1", "ScheddLog").find("init_wakeup_timers:") != std::string::npos; },
        60000))
        << c.logs();
    std::string on_ex1 = job(user, "b0", "ex1");
    ASSERT_TRUE(c.wait_history(2, 120000)) << c.logs();
    const std::string ex1_history = c.host_dir("ex1") + "/spool/history";
    ASSERT_TRUE(mztest::wait_for([&] { return !mztest::read_file(ex1_history).empty(); }, 120000))
        << on_ex1 << c.logs();

    // The user's class table: one default slot on each execute host, all
    // free once the jobs have ended.
    std::string classes;
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            mztest::Outcome r = c.run(user, "cm", "mzclass");
            classes = r.out;
            return r.status == 0 &&
                   r.out.find("\ndefault              undefined      undefined     3     3") !=
                       std::string::npos;
        },
        60000))
        << classes;

    // Fair share: the administrator's listing, the user's refusal.
    mztest::Outcome fs = c.run("root", "cm", "mzfs", {"-u", user});
    EXPECT_EQ(0, fs.status) << fs.out;
    EXPECT_NE(std::string::npos, fs.out.find("FAIR_SHARE_TOTAL_SHARES = 100\n")) << fs.out;
    EXPECT_NE(std::string::npos, fs.out.find("\nmzuser1              user                10"))
        << fs.out;
    mztest::Outcome refused = c.run(user, "cm", "mzfs");
    EXPECT_EQ(1, refused.status) << refused.out;
    EXPECT_NE(std::string::npos, refused.out.find("2512-025")) << refused.out;

    // The administrator's reset: the central manager takes it only with
    // both schedds up and sends it on to them.
    mztest::Outcome reset = c.run("root", "cm", "mzfs", {"-r"});
    EXPECT_EQ(0, reset.status) << reset.out << c.logs();
    EXPECT_EQ("mzfs: request has been sent to Mirozen.\n", reset.out);
    // Each schedd takes the order and the central manager hears so.
    for (const char *host : {"cm", "ex1"}) {
        EXPECT_TRUE(mztest::wait_for(
            [&] {
                return c.log(host, "ScheddLog").find("Received order RESET from the CM.") !=
                       std::string::npos;
            },
            60000))
            << host << "\n"
            << c.log(host, "ScheddLog");
        EXPECT_TRUE(mztest::wait_for(
            [&] {
                return c.log("cm", "CMLog")
                           .find(std::string("RESET order received by Schedd ") + host) !=
                       std::string::npos;
            },
            60000))
            << host << "\n"
            << c.log("cm", "CMLog");
    }

    // The merge: every machine is asked; the two schedds answer with their
    // histories, the other hosts have no schedd.
    const std::string global = c.home("root") + "/global";
    mkdir(global.c_str(), 0700);
    const std::string cm_history = c.host_dir("cm") + "/spool/history";
    const size_t cm_bytes = mztest::read_file(cm_history).size();
    const size_t ex1_bytes = mztest::read_file(ex1_history).size();
    mztest::Outcome merged = c.run("root", "cm", "mzacctmrg", {"-d", global});
    EXPECT_EQ(0, merged.status) << merged.out;
    EXPECT_NE(std::string::npos, merged.out.find("History transferred successfully from cm (" +
                                                 std::to_string(cm_bytes) + " bytes)"))
        << merged.out;
    EXPECT_NE(std::string::npos, merged.out.find("History transferred successfully from ex1 (" +
                                                 std::to_string(ex1_bytes) + " bytes)"))
        << merged.out;
    EXPECT_NE(std::string::npos,
              merged.out.find("2512-021 Cannot connect to Miroz_schedd on host ex2."))
        << merged.out;
    std::vector<std::string> made = files_in(global);
    ASSERT_EQ(1u, made.size()) << merged.out;
    EXPECT_EQ(cm_bytes + ex1_bytes, mztest::read_file(global + "/" + made[0]).size());
    EXPECT_TRUE(mztest::wait_for([&] { return mztest::read_file(ex1_history).empty(); }, 30000));
    EXPECT_TRUE(mztest::wait_for([&] { return mztest::read_file(cm_history).empty(); }, 30000));

    // The summary of the merged file counts the jobs of both schedds.
    mztest::Outcome summary =
        c.run("root", "cm", "mzsummary", {"-d", "user", global + "/" + made[0]});
    EXPECT_EQ(0, summary.status) << summary.out;
    EXPECT_NE(std::string::npos, summary.out.find("             mzuser1      3      3"))
        << summary.out;
    mztest::Outcome jobs =
        c.run("root", "cm", "mzsummary", {"-d", "jobid", global + "/" + made[0]});
    EXPECT_NE(std::string::npos, jobs.out.find(" ex1.")) << jobs.out;
    EXPECT_NE(std::string::npos, jobs.out.find(" cm.")) << jobs.out;
}

}  // namespace
