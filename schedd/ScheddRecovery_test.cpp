// Removing a job's files from the spool when it leaves the schedd.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "coremz/MzConfig.h"
#include "schedd/QdDaemon.h"
#include "schedd/QdJob.h"
#include "schedd/QdStep.h"
#include "testing/MzTestCluster.h"

namespace {

// Gives each test a temporary directory of its own, with a configuration whose SPOOL points into
// it, so the files that get deleted are the test's own.
class ClearSpoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mkdir(spool().c_str(), 0700);
        std::ofstream(dir.path() + "/config") << "SPOOL = " << spool() << "\n";
        ASSERT_EQ(0, config.config((dir.path() + "/config").c_str(), 0));
        MzNetProcess::theConfig = &config;
    }
    void TearDown() override {
        // The configuration is a member of the fixture and is destroyed with it, so the global
        // pointers to it are cleared first.
        MzNetProcess::theConfig = nullptr;
        MzConfig::setCurrent(nullptr);
    }
    // A job of key 12 with two steps, in the registry.
    QdJob *make_job(const char *reservation) {
        QdJob *j = new QdJob();
        j->schedd_host = "hostA";
        j->number = 12;
        j->queue_key = 12;
        for (int n : {0, 1}) {
            QdStep *s = new QdStep();
            s->number = n;
            s->reservation_id = reservation;
            j->addStep(s);
        }
        // The test's own reference keeps the job usable after deleteJob, until rel_ref at the end
        // of the case.
        j->get_ref("test");
        EXPECT_EQ(0, daemon.insertJob(j, 0));
        return j;
    }
    std::string spool() const { return dir.path() + "/spool"; }
    bool present(const std::string &n) const {
        return access((spool() + "/" + n).c_str(), F_OK) == 0;
    }
    void write_all() {
        for (const char *n : files) mztest::TestCluster::write_file(spool() + "/" + n, "x");
    }
    // The job number is padded to six digits, so 12 becomes 000012. The order must match that of
    // Case::gone.
    const char *files[5] = {"job000012.ckpt.0", "job000012.ckpt.1", "job000012.ickpt.0",
                            "job000012.ickpt.1", "job000012.jcf"};

    mztest::TempDir dir;
    MzConfig config;
    QdDaemon daemon;
};

TEST_F(ClearSpoolTest, AJobEndingForGoodLosesEveryFileAndAReservedOneKeepsWhatItNeeds) {
    struct Case {
        const char *what;
        const char *reservation;
        int final;
        bool gone[5];  // ckpt.0, ckpt.1, ickpt.0, ickpt.1, jcf
    } cases[] = {
        {"ends for good", "", 1, {true, true, true, true, true}},
        {"bound to a reservation, ends for good", "hostA.r.1", 1, {true, true, true, true, true}},
        {"runs again at the next occurrence", "hostA.r.1", 0, {true, true, false, false, false}},
        {"final 0 without a reservation", "", 0, {true, true, true, true, true}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The case before has deleted some or all of the files, so they are written afresh.
        write_all();
        // A neighbouring job's file shows whether the clean-up takes in more than job 12.
        mztest::TestCluster::write_file(spool() + "/job000013.jcf", "another job");
        QdJob *j = make_job(c.reservation);
        daemon.clearSpoolDirectory(j, c.final);
        for (int i = 0; i < 5; i++) EXPECT_EQ(c.gone[i], !present(files[i])) << files[i];
        EXPECT_TRUE(present("job000013.jcf"));
        // Takes job 12 out of the daemon, as the next case inserts a new job with the same key.
        daemon.deleteJob(j);
        j->rel_ref("test");
    }
}

}  // namespace
