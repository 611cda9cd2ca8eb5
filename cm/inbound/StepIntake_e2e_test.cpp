// A job submitted to the schedd program reaches the negotiator program:
// the schedd's new-job notice is read and the job's steps are taken in.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "coremz/frame/ApiProcess.h"
#include "coremz/model/Job.h"
#include "coremz/api/JobManagement.h"
#include "coremz/config/MzConfig.h"
#include "coremz/runtime/MzError.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/api/MzSubmit.h"
#include "testing/MzTestCluster.h"

namespace {

const std::string negotiator_path = MIROZ_BINARY_DIR "/cm/Miroz_negotiator";
const std::string schedd_path = MIROZ_BINARY_DIR "/schedd/Miroz_schedd";

// The programs run as child processes while the test process itself acts as the submitting client,
// so the children and this process must work from the same configuration file. The current config,
// the identity socket and the environment are process-wide, which is why TearDown withdraws them.
class StepIntakeE2eTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        cluster.write_config(
            "NEGOTIATOR_DEBUG = D_FULLDEBUG D_JOB\nSCHEDD_DEBUG = D_SCHEDD D_FULLDEBUG\n"
            "Min_CM_cycle_delay = 1\nMax_CM_cycle_delay = 30\n");
        // Parses the file just written, so write_config has to come first. A failed assertion here
        // skips the test body, but TearDown still runs.
        ASSERT_EQ(0, config.config(cluster.config_file().c_str(), 0));
        MzConfig::setCurrent(&config);
        // The last argument, 1, replaces an inherited value, so a setting in the caller's shell
        // cannot point the test at another cluster.
        setenv("MIROZ_CONFIG", cluster.config_file().c_str(), 1);
        setenv("MZ_CLUSTER_LIST", "", 1);
        setenv("MZ_CLUSTER_OPTION", "", 1);
    }
    void TearDown() override {
        // Still null when SetUp failed or no submit was reached; deleting null does nothing.
        delete jm;
        delete ApiProcess::theApiProcess;
        MzConfig::setCurrent(nullptr);
        MzIdentity::setSocket(nullptr);
        unsetenv("MIROZ_CONFIG");
    }

    std::string cm_log() const { return mztest::read_file(cluster.dir() + "/log/CMLog"); }
    std::string schedd_log() const { return mztest::read_file(cluster.dir() + "/log/ScheddLog"); }

    // Returns the submit call's own code, 0 being what the test expects; errors is written only if
    // an error object came back.
    int submit(const std::string &file, std::string &errors) {
        // The call gets a writable, null-terminated copy because file is const.
        std::vector<char> name(file.begin(), file.end());
        name.push_back('\0');
        MzError *err = nullptr;
        int rc = mz_submit_xtnd(name.data(), &jm, &job, nullptr, nullptr, 10, nullptr, &err, 1);
        if (err) {
            string e;
            err->explain(1, e);
            errors = e.data();
            // The error object is the caller's to delete, after its text has been copied out.
            delete err;
        }
        return rc;
    }

    mztest::TestCluster cluster;
    MzConfig config;
    JobManagement *jm = nullptr;
    Job *job = nullptr;
};

TEST_F(StepIntakeE2eTest, ASubmittedJobsStepsAreTakenInByTheNegotiator) {
    mztest::Child *cm = cluster.start(negotiator_path, {"-f"});
    ASSERT_NE(nullptr, cm);
    ASSERT_TRUE(
        cluster.wait_for_log(cluster.dir() + "/log/CMLog", "MIROZ_NEGOTIATOR STARTING UP", 5000));
    // Started only once the negotiator has logged its startup, and the submit below waits for the
    // schedd in turn; otherwise the test would race their initialisation.
    mztest::Child *schedd = cluster.start(schedd_path, {"-f"});
    ASSERT_NE(nullptr, schedd);
    ASSERT_TRUE(
        cluster.wait_for_log(cluster.dir() + "/log/ScheddLog", "init_wakeup_timers:", 10000))
        << schedd_log();

    std::string prog = cluster.dir() + "/prog.sh";
    mztest::TestCluster::write_file(prog, "#!/bin/sh\necho hello\n");
    std::string jcf = cluster.dir() + "/two.cmd";
    // Each queue line closes one step, so this file makes a job of two steps, numbered 0 and 1.
    mztest::TestCluster::write_file(jcf, "# @ job_name = two\n# @ executable = " + prog +
                                             "\n# @ queue\n# @ executable = " + prog +
                                             "\n# @ queue\n");
    std::string errors;
    ASSERT_EQ(0, submit(jcf, errors)) << errors << schedd_log();
    ASSERT_NE(nullptr, job);
    std::string id = job->id().data();

    // The submit can return before the negotiator has read the notice, so the log is polled for up
    // to 5 seconds.
    EXPECT_TRUE(cluster.wait_for_log(cluster.dir() + "/log/CMLog",
                                     "Job " + id + " added to jobpath.\n", 5000))
        << cm_log();
    // Looks for the second step: for a job id of host.7 the line names host.7.1.
    EXPECT_TRUE(cluster.wait_for_log(cluster.dir() + "/log/CMLog",
                                     "Step " + id + ".1 added to global_steppath.\n", 5000))
        << cm_log();
}

}  // namespace
