// A remote job's cluster output files come home: the job is sent from home
// to east with -X, its step ends in east (removed by east's central
// manager, played here), east sends the file it left to home's schedd,
// which writes it as the owner, and the owner is mailed in home. The other
// roads: home's schedd away (six attempts, the job goes), and copy-backs
// home never asked for (forged over a link of east's own keys).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "coremz/net/ClusterCmQueue.h"
#include "coremz/net/ClusterLink.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "schedd/multicluster/RemoteJobCopyBack.h"
#include "schedd/testing/RemoteJobFixture.h"
#include "schedd/records/QdJob.h"

namespace {

namespace fs = std::filesystem;

class RemoteJobCopyBackTest : public mztest_remote::RemoteJobFixture {
  protected:
    void SetUp() override {
        mztest_remote::RemoteJobFixture::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        away = east.cluster.dir() + "/away";
        fs::create_directories(away);
        chmod(east.cluster.dir().c_str(), 0755);
        chmod(away.c_str(), 0777);
        result = jobdir + "/result";
        mztest::TestCluster::write_file(jcf,
                                        "# @ job_name = remote\n# @ executable = /bin/true\n"
                                        "# @ output = /dev/null\n# @ error = /dev/null\n"
                                        "# @ initialdir = " +
                                            jobdir + "\n# @ cluster_output_file = " + result + "," +
                                            away + "/out\n# @ queue\n");
        chmod(jcf.c_str(), 0644);
    }

    // Submits in home for east; the job's first step id in east.
    std::string sent_to_east() {
        mztest::Outcome sub = submit({"-X", "east"});
        EXPECT_EQ(0, sub.status) << sub.out;
        if (!mztest::wait_for([&] { return east.cm_fake.job_count() == 1; }, 60000)) return "";
        Job *j = east.cm_fake.jobs[0];
        UiLink<Step> *cur = nullptr;
        Step *st = j->getFirstStep(cur);
        return st ? st->id().data() : "";
    }
    // The job's output as it left it in east, owned by the mapped user.
    void leave_output(const std::string &text) {
        std::string out = away + "/out";
        mztest::TestCluster::write_file(out, text);
        ASSERT_EQ(0, chown(out.c_str(), uid, gid));
        chmod(out.c_str(), 0644);
    }
    // east's central manager removes the step: every step of the job ended.
    void end_in_east(const std::string &stepId) {
        EXPECT_EQ(1,
                  mztest_remote::send_order(east.cluster.host(), east.cluster.port("SCHEDD_PORT"),
                                            MZ_CMD_JOB_TERMINATE, [&](MzStream &s) {
                                                string i(stepId.c_str()), user("nobody");
                                                int mode = 0;
                                                return s.route(i) && s.route(user) && s.route(mode);
                                            }));
    }

    std::string away, result;
};

TEST_F(RemoteJobCopyBackTest, TheOutputFileComesHomeOwnedByTheOwnerAndTheOwnerIsMailed) {
    configure_home(home.cluster.host());
    configure_east();
    ASSERT_NO_FATAL_FAILURE(start_east_then_home());
    std::string step = sent_to_east();
    ASSERT_FALSE(step.empty()) << home.logText();
    ASSERT_TRUE(home.logged("is removed.")) << home.logText();
    leave_output("made in east\n");
    end_in_east(step);
    ASSERT_TRUE(mztest::wait_for([&] { return access(result.c_str(), F_OK) == 0; }, 60000))
        << east.logText();
    EXPECT_TRUE(east.logged("have been successfully copied from cluster east to cluster home"))
        << east.logText();
    // Written whole, as the owner.
    EXPECT_TRUE(
        mztest::wait_for([&] { return mztest::read_file(result) == "made in east\n"; }, 20000));
    struct stat sb;
    ASSERT_EQ(0, stat(result.c_str(), &sb));
    EXPECT_EQ(uid, sb.st_uid);
    // The owner hears of it in home, through home's schedd.
    EXPECT_TRUE(mztest::wait_for(
        [&] { return home.mailed("have been successfully copied from cluster east"); }, 60000))
        << home.logText();
    // east keeps nothing of the job.
    EXPECT_TRUE(mztest::wait_for([&] { return east.job_files().empty(); }, 20000));
}

TEST_F(RemoteJobCopyBackTest, WithHomesScheddAwayEachMachineIsTriedSixTimesAndTheJobGoes) {
    configure_home(home.cluster.host());
    configure_east();
    ASSERT_NO_FATAL_FAILURE(start_east_then_home());
    std::string step = sent_to_east();
    ASSERT_FALSE(step.empty()) << home.logText();
    ASSERT_TRUE(home.logged("is removed.")) << home.logText();
    home.stop();
    leave_output("never home\n");
    end_in_east(step);
    EXPECT_TRUE(east.logged("to Schedd on " + east.cluster.host() + ", 6 times.", 90000))
        << east.logText();
    EXPECT_TRUE(east.logged("failed to connect to a remote Schedd for cluster home", 30000));
    EXPECT_TRUE(mztest::wait_for([&] { return east.job_files().empty(); }, 20000));
    EXPECT_NE(0, access(result.c_str(), F_OK));
}

// east stops while the files wait to go: started again, it sends them.
TEST_F(RemoteJobCopyBackTest, ACopyBackCutShortByARestartIsMadeAfterIt) {
    configure_home(home.cluster.host());
    configure_east();
    ASSERT_NO_FATAL_FAILURE(start_east_then_home());
    std::string step = sent_to_east();
    ASSERT_FALSE(step.empty()) << home.logText();
    ASSERT_TRUE(home.logged("is removed.")) << home.logText();
    home.stop();
    leave_output("after a restart\n");
    end_in_east(step);
    ASSERT_TRUE(east.logged("go back to cluster home.")) << east.logText();
    east.stop();
    ASSERT_EQ(std::string::npos,
              east.logText().find("failed to connect to a remote Schedd for cluster home"));
    home.start();
    ASSERT_TRUE(home.logged("serves other clusters on port")) << home.logText();
    east.start();
    EXPECT_TRUE(
        mztest::wait_for([&] { return mztest::read_file(result) == "after a restart\n"; }, 60000))
        << east.logText();
    EXPECT_TRUE(mztest::wait_for([&] { return east.job_files().empty(); }, 20000));
}

// Only a job home sent, from the cluster it was sent to, has its files
// written; whatever else arrives is answered 2 and writes nothing.
TEST_F(RemoteJobCopyBackTest, CopyBacksHomeNeverAskedForAreRefused) {
    configure_home(home.cluster.host());
    configure_east();
    home.start();
    ASSERT_TRUE(home.logged("serves other clusters on port")) << home.logText();
    // As a schedd of east would send it, over a link of east's keys.
    auto forge = [&](Element *object) {
        return mztest_remote::send_order(
            home.cluster.host(), home_port, MZ_CMD_COPY_OUTPUT_FILES,
            [object](MzStream &s) {
                Element *e = object;
                return Element::route_encode(s, e);
            },
            east.keys(), "home");
    };
    // A job home never sent, naming a file of the owner's, and one
    // naming root as its owner.
    std::string target = jobdir + "/forged";
    for (const char *owner : {"nobody", "root"}) {
        SCOPED_TRACE(owner);
        QdJob *job = new QdJob();
        job->get_ref("test");
        job->credential()->user_name = owner;
        job->cluster_output_local.insert(string(target.c_str()));
        job->cluster_output_remote.insert(string("/etc/passwd"));
        ClusterInfo *info = new ClusterInfo();
        info->submitting_cluster = "home";
        info->submitting_user = owner;
        job->setClusterInfo(info);
        EXPECT_EQ(2, forge(job));
        job->rel_ref("test");
    }
    // Not a job at all.
    ClusterInfo *notJob = new ClusterInfo();
    notJob->get_ref("test");
    EXPECT_EQ(2, forge(notJob));
    notJob->rel_ref("test");
    EXPECT_TRUE(home.logged("was not sent from here; its output files are refused."))
        << home.logText();
    EXPECT_NE(0, access(target.c_str(), F_OK));
}

}  // namespace
