// One job the whole road through the real programs on one machine: mzsubmit
// hands it to the schedd, the negotiator places it on the one startd's
// machine and orders the schedd to start it, the schedd sends the start
// order down the fan-out tree to the startd, the startd runs the starter,
// which runs the step as its owner; the statuses come back to the schedd,
// which reports them to the negotiator; at the end the step is in the job
// history file and mzq no longer lists the job.
//
// Each stage is checked in turn, so a failure names the first stage the
// job did not reach, with the logs of the daemons involved.
#include <gtest/gtest.h>
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "coremz/model/Job.h"
#include "coremz/model/Step.h"
#include "coremz/spool/JobHistoryReader.h"
#include "testing/MzTestCluster.h"
#include "testing/RunAs.h"

namespace {

const std::string bin = MIROZ_BINARY_DIR;
const std::string negotiator_path = bin + "/cm/Miroz_negotiator";
const std::string schedd_path = bin + "/schedd/Miroz_schedd";
const std::string startd_path = bin + "/platform/startd/Miroz_startd";
const std::string starter_path = bin + "/starter/Miroz_starter";
const std::string mzsubmit_path = bin + "/commands/mzsubmit";
const std::string checkpriv_path = bin + "/auxiliary/mzcheckpriv";
const std::string mzq_path = bin + "/commands/mzq";

using mztest::run_as;

class JobRoadE2eTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the startd and the starter run as root only";
        struct passwd *pw = getpwnam("nobody");
        if (pw == nullptr) GTEST_SKIP() << "no account \"nobody\" to own the job";
        owner_uid = pw->pw_uid;
        owner_gid = pw->pw_gid;
        ASSERT_TRUE(cluster.start_munge());
        // The job's own directory: its owner writes its output there.
        // The starter makes the step's run directory as the step's owner.
        ASSERT_EQ(0, chmod((cluster.dir() + "/execute").c_str(), 01777));
        jobdir = cluster.dir() + "/jobs";
        ASSERT_EQ(0, mkdir(jobdir.c_str(), 0755));
        ASSERT_EQ(0, chown(jobdir.c_str(), owner_uid, owner_gid));
        // The programs' folder: the starter runs its helpers from there.
        std::string bindir = cluster.dir() + "/bin";
        ASSERT_EQ(0, mkdir(bindir.c_str(), 0755));
        ASSERT_EQ(0, symlink(starter_path.c_str(), (bindir + "/Miroz_starter").c_str()));
        ASSERT_EQ(0, symlink(checkpriv_path.c_str(), (bindir + "/mzcheckpriv").c_str()));
        int startd_port = mztest::free_loopback_port();
        ASSERT_GT(startd_port, 0);
        cluster.write_config("MIROZ_STARTD_PORT = " + std::to_string(startd_port) +
                                 "\n"
                                 "BIN = " +
                                 bindir +
                                 "\n"
                                 "EXECUTE = " +
                                 cluster.dir() +
                                 "/execute\n"
                                 "ACCT = A_ON\n"
                                 "NEGOTIATOR_DEBUG = D_FULLDEBUG D_JOB D_NEGOTIATE\n"
                                 "SCHEDD_DEBUG = D_SCHEDD D_FULLDEBUG\n"
                                 "STARTD_DEBUG = D_FULLDEBUG\n"
                                 "STARTER_DEBUG = D_FULLDEBUG\n"
                                 "Min_CM_cycle_delay = 1\nMax_CM_cycle_delay = 5\n"
                                 "STARTD_INTERVAL = 2\n",
                             // The machine runs two steps of the default class at a time.
                             "  class = default(2)\n");
        // The daemons' files are their own; the commands read the
        // configuration as the job's owner.
        chmod(cluster.config_file().c_str(), 0644);
        chmod(cluster.admin_file().c_str(), 0644);
    }

    std::string log(const char *name) const {
        return mztest::read_file(cluster.dir() + "/log/" + name);
    }
    std::string logs() const {
        std::string all;
        for (const char *n : {"CMLog", "ScheddLog", "StartLog"})
            all += std::string("\n===== ") + n + "\n" + log(n);
        // Each starter writes a log of its own (StarterLog.<pid>).
        if (DIR *d = opendir((cluster.dir() + "/log").c_str())) {
            while (struct dirent *e = readdir(d))
                if (std::string(e->d_name).rfind("StarterLog", 0) == 0)
                    all += std::string("\n===== ") + e->d_name + "\n" + log(e->d_name);
            closedir(d);
        }
        for (const char *n : {"Miroz_negotiator.out", "Miroz_schedd.out", "Miroz_startd.out"})
            all += std::string("\n===== ") + n + "\n" + mztest::read_file(cluster.dir() + "/" + n);
        return all;
    }
    bool logged(const char *name, const std::string &text, int timeout_ms) const {
        return cluster.wait_for_log(cluster.dir() + "/log/" + name, text, timeout_ms);
    }
    mztest::Outcome mzq(const std::vector<std::string> &args = {}) {
        return run_as(owner_uid, owner_gid, mzq_path, args, cluster.config_file());
    }

    // Starts the negotiator, the schedd and the startd, and waits until the
    // negotiator knows the startd's machine.
    void start_cluster() {
        ASSERT_NE(nullptr, cluster.start(negotiator_path, {"-f"}));
        ASSERT_TRUE(logged("CMLog", "MIROZ_NEGOTIATOR STARTING UP", 10000)) << logs();
        ASSERT_NE(nullptr, cluster.start(schedd_path, {"-f"}));
        ASSERT_TRUE(logged("ScheddLog", "init_wakeup_timers:", 15000)) << logs();
        ASSERT_NE(nullptr, cluster.start(startd_path, {"-f", "-c", cluster.dir() + "/comm"}));
        ASSERT_TRUE(logged("StartLog", "STARTING UP", 10000)) << logs();
    }

    mztest::TestCluster cluster;
    std::string jobdir;
    uid_t owner_uid = 0;
    gid_t owner_gid = 0;
};

TEST_F(JobRoadE2eTest, ASubmittedJobRunsAsItsOwnerToCompletionAndIsRecordedInTheHistory) {
    start_cluster();
    if (HasFatalFailure()) return;

    std::string script = jobdir + "/job.sh";
    mztest::TestCluster::write_file(script,
                                    "#!/bin/sh\necho \"hello from $(id -un) $(id -u)\"\nsleep 2\n");
    ASSERT_EQ(0, chmod(script.c_str(), 0755));
    std::string jcf = jobdir + "/road.cmd";
    mztest::TestCluster::write_file(jcf,
                                    "# @ job_name = road\n"
                                    "# @ executable = " +
                                        script +
                                        "\n"
                                        "# @ output = " +
                                        jobdir +
                                        "/road.out\n"
                                        "# @ error = " +
                                        jobdir +
                                        "/road.err\n"
                                        "# @ initialdir = " +
                                        jobdir +
                                        "\n"
                                        "# @ shell = /bin/sh\n"
                                        "# @ wall_clock_limit = 00:05:00\n"
                                        "# @ queue\n");
    chmod(jcf.c_str(), 0644);

    // mzsubmit as the owner: the schedd takes the job in and tells the
    // negotiator.
    mztest::Outcome sub = run_as(owner_uid, owner_gid, mzsubmit_path, {jcf}, cluster.config_file());
    ASSERT_EQ(0, sub.status) << sub.out << logs();
    std::string::size_type at = sub.out.find("job \"");
    ASSERT_NE(std::string::npos, at) << sub.out;
    std::string job_id = sub.out.substr(at + 5, sub.out.find('"', at + 5) - at - 5);
    std::string step_id = job_id + ".0";
    ASSERT_TRUE(logged("CMLog", "Job " + job_id + " added to jobpath.", 10000)) << logs();

    // The negotiator places the step on the startd's machine and orders the
    // schedd to start it; the schedd takes the order with its machine.
    ASSERT_TRUE(logged("CMLog", "Sent JobStart", 30000))
        << "the negotiator never started the step" << logs();
    ASSERT_TRUE(logged("ScheddLog", "JOB_START: Step " + step_id + " on (1) servers:", 10000))
        << "the schedd did not take the start order with the step's machine" << logs();

    // The start order goes down the tree to the startd, which runs the
    // starter; the step runs and its statuses reach the schedd.
    ASSERT_TRUE(
        logged("StartLog", "JobStepCmd: step " + step_id + " delivered to its starter.", 30000))
        << "the startd never gave the step to a starter" << logs();
    ASSERT_TRUE(logged("ScheddLog", "Step " + step_id + ": state change Pending(old)", 30000))
        << "the schedd never heard that the step runs" << logs();

    // The step ends: the schedd records it, Completed, in the history file.
    std::string history = cluster.dir() + "/spool/history";
    int recorded_state = -1;
    bool recorded = mztest::wait_for(
        [&] {
            JobHistoryReader r(history.c_str());
            if (r.open() != 0) return false;
            int status = 0;
            bool found = false;
            while (Job *j = r.next(status)) {
                UiLink<Step> *cur = nullptr;
                Step *st = j->getFirstStep(cur);
                if (st && std::string(st->id().data()) == step_id) {
                    found = true;
                    recorded_state = st->state_code;
                }
                j->rel_ref("JobHistoryReader");
            }
            return found;
        },
        60000);
    ASSERT_TRUE(recorded) << "the step never reached the history file" << logs();
    EXPECT_EQ(int(Step::COMPLETED), recorded_state) << Step::stateName(recorded_state);

    // What the step printed, as its owner, in a file its owner owns.
    std::string out_file = jobdir + "/road.out";
    struct stat st;
    ASSERT_EQ(0, stat(out_file.c_str(), &st)) << logs();
    EXPECT_EQ(owner_uid, st.st_uid);
    struct passwd *pw = getpwuid(owner_uid);
    ASSERT_NE(nullptr, pw);
    EXPECT_EQ("hello from " + std::string(pw->pw_name) + " " + std::to_string(owner_uid) + "\n",
              mztest::read_file(out_file))
        << logs();

    // The schedd tells the negotiator, which keeps the ended step a while:
    // mzq lists it Completed (C), or no longer lists it.
    auto done = [&](const std::string &listing) {
        std::string::size_type at = listing.find(step_id + " ");
        if (at == std::string::npos) return true;
        std::string line = listing.substr(at, listing.find('\n', at) - at);
        return line.find(" C ") != std::string::npos;
    };
    bool ended = mztest::wait_for(
        [&] {
            mztest::Outcome q = mzq();
            return q.status == 0 && done(q.out);
        },
        20000);
    EXPECT_TRUE(ended) << mzq().out << logs();
}

}  // namespace
