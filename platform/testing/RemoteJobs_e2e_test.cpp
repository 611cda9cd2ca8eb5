// Jobs submitted in one cluster for another: two clusters, each a
// central-manager host of its own (master, negotiator, schedd, its own
// MUNGE key and key material), whose schedds are their clusters' inbound
// and outbound schedds, linked over TLS. What a user sees: `mzsubmit -X
// west` on east queues the job in west (west's `mzq` lists it, east's does
// not); with west down the job is given up after the retries and is left
// nowhere.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "testing/ClusterSet.h"

namespace {

class RemoteJobsE2eTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!mztest::ClusterSet::can_run(why)) GTEST_SKIP() << why;
        struct passwd *pw = getpwnam("nobody");
        if (pw == nullptr) GTEST_SKIP() << "no account nobody";
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        set = std::make_unique<mztest::ClusterSet>(std::vector<std::string>{"east", "west"});
        if (!set->make(why)) GTEST_SKIP() << why;
        ASSERT_TRUE(set->start_all()) << set->logs();
        chmod(jobs.path().c_str(), 0755);
        jcf = jobs.path() + "/remote.cmd";
        mztest::TestCluster::write_file(jcf,
                                        "# @ job_name = travels\n# @ executable = /bin/true\n"
                                        "# @ output = /dev/null\n# @ error = /dev/null\n"
                                        "# @ initialdir = /tmp\n# @ queue\n");
        chmod(jcf.c_str(), 0644);
    }
    void TearDown() override {
        if (!set) return;
        std::string reports = set->stop();
        if (!reports.empty()) ADD_FAILURE() << reports;
    }

    mztest::Outcome as_user(const std::string &host, const std::string &program,
                            const std::vector<std::string> &args) {
        return set->run_on(host, uid, gid, program, args);
    }
    // Whether host's mzq lists the job's first step.
    bool lists(const std::string &host, const std::string &job) {
        return as_user(host, "mzq", {}).out.find(job + ".0 ") != std::string::npos;
    }

    std::unique_ptr<mztest::ClusterSet> set;
    mztest::TempDir jobs{"mzremote"};
    std::string jcf;
    uid_t uid = 0;
    gid_t gid = 0;
};

TEST_F(RemoteJobsE2eTest, AJobSubmittedForAnotherClusterIsQueuedThere) {
    mztest::Outcome sub = as_user("east", "mzsubmit", {"-X", "west", jcf});
    ASSERT_EQ(0, sub.status) << sub.out << set->logs();
    std::string::size_type at = sub.out.find("job \"");
    ASSERT_NE(std::string::npos, at) << sub.out;
    std::string job = sub.out.substr(at + 5, sub.out.find('"', at + 5) - at - 5);
    EXPECT_TRUE(set->wait_log("west", "ScheddLog",
                              "Job " + job + " has been submitted to cluster \"west\"", 120000))
        << set->logs();
    EXPECT_TRUE(mztest::wait_for([&] { return lists("west", job); }, 60000)) << set->logs();
    // It left east.
    EXPECT_TRUE(mztest::wait_for([&] { return !lists("east", job); }, 60000)) << set->logs();
}

TEST_F(RemoteJobsE2eTest, WithTheOtherClusterDownTheJobIsGivenUpAndLeftNowhere) {
    ASSERT_TRUE(set->stop_master("west")) << set->logs();
    mztest::Outcome sub = as_user("east", "mzsubmit", {"-X", "west", jcf});
    ASSERT_EQ(0, sub.status) << sub.out << set->logs();
    std::string::size_type at = sub.out.find("job \"");
    ASSERT_NE(std::string::npos, at) << sub.out;
    std::string job = sub.out.substr(at + 5, sub.out.find('"', at + 5) - at - 5);
    EXPECT_TRUE(set->wait_log("east", "ScheddLog", "2539-837 The job " + job, 120000))
        << set->logs();
    EXPECT_TRUE(mztest::wait_for([&] { return !lists("east", job); }, 60000)) << set->logs();
}

}  // namespace
