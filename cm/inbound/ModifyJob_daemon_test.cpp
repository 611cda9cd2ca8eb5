// mzmodify against the negotiator program, with a job submitted through the
// schedd program: what the owner may change and what only an administrator
// may, what a missing step gets, and what mzq shows afterwards.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "coremz/api/JobManagement.h"
#include "coremz/api/MzSubmit.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/Job.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/runtime/MzError.h"
#include "testing/MzTestCluster.h"
#include "testing/RunCommand.h"

namespace {

const std::string negotiator_path = MIROZ_BINARY_DIR "/cm/Miroz_negotiator";
const std::string schedd_path = MIROZ_BINARY_DIR "/schedd/Miroz_schedd";
const std::string mzq_path = MIROZ_BINARY_DIR "/commands/mzq";
const std::string mzmodify_path = MIROZ_BINARY_DIR "/commands/mzmodify";
// Compared with the whole output, so one extra line from mzmodify fails the test.
const std::string kSent = "mzmodify: request has been sent to Mirozen.\n";

// The login name of the real user running the test, or an empty string when that uid has no
// password entry.
std::string me() {
    struct passwd *pw = getpwuid(getuid());
    return pw ? pw->pw_name : "";
}

// Runs a private cluster for each test. The tests call start themselves instead of relying on
// SetUp, because each chooses whether its user is an administrator. Afterwards step holds the full
// step id for mzmodify and the log lines, and short_id the form looked up in the mzq output.
class ModifyJobDaemonTest : public ::testing::Test {
  protected:
    // Starts the negotiator and the schedd (the requester an administrator
    // or not) and submits a one-step job of class night.
    void start(bool admin) {
        // The authentication service comes first, and this process is pointed at its socket,
        // because the daemons and the submission below depend on it.
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        std::string global = "NEGOTIATOR_DEBUG = D_FULLDEBUG D_JOB\nSCHEDD_DEBUG = D_FULLDEBUG\n";
        // The default administrator is root, who may run the tests.
        global += "MIROZ_ADMIN = " + (admin ? me() : std::string("no_such_admin")) + "\n";
        // The class closed admits only nobody_else, which gives the tests a class that exists but
        // refuses the job's owner.
        cluster.write_config(global,
                             "night: type = class\nday: type = class\n"
                             "closed: type = class\n include_users = nobody_else\n");
        // The job is submitted from within this process, so its configuration comes from the
        // environment; the commands run later are handed the file by run_command.
        setenv("MIROZ_CONFIG", cluster.config_file().c_str(), 1);
        setenv("MZ_CLUSTER_LIST", "", 1);
        setenv("MZ_CLUSTER_OPTION", "", 1);
        delete MzError::takePending();
        // Each daemon is waited for through its log before the next step, so the schedd finds a
        // running negotiator and the submission a running schedd.
        ASSERT_NE(nullptr, cluster.start(negotiator_path, {"-f"}));
        ASSERT_TRUE(cluster.wait_for_log(cm_log_file(), "MIROZ_NEGOTIATOR STARTING UP", 5000));
        ASSERT_NE(nullptr, cluster.start(schedd_path, {"-f"}));
        ASSERT_TRUE(
            cluster.wait_for_log(cluster.dir() + "/log/ScheddLog", "init_wakeup_timers:", 10000));

        std::string prog = cluster.dir() + "/prog.sh";
        mztest::TestCluster::write_file(prog, "#!/bin/sh\necho hello\n");
        std::string jcf = cluster.dir() + "/one.cmd";
        mztest::TestCluster::write_file(jcf,
                                        "# @ job_name = one\n# @ class = night\n"
                                        "# @ executable = " +
                                            prog + "\n# @ queue\n");
        // A writable copy with its own terminator, since the call is given a plain char pointer.
        std::vector<char> name(jcf.begin(), jcf.end());
        name.push_back('\0');
        MzError *err = nullptr;
        ASSERT_EQ(0,
                  mz_submit_xtnd(name.data(), &jm, &job, nullptr, nullptr, 10, nullptr, &err, 1));
        delete err;
        ASSERT_NE(nullptr, job);
        step = std::string(job->id().data()) + ".0";
        std::string host = job->schedd_host.data();
        // The host is cut at its first dot: host a.b.c with job number 5 gives a.5.0. Without a
        // dot, find returns npos and the whole name is kept.
        short_id = host.substr(0, host.find('.')) + "." + std::to_string(job->number) + ".0";
        // Without this wait, mzmodify could reach the negotiator before the job does and be told
        // that the step does not exist.
        ASSERT_TRUE(cluster.wait_for_log(cm_log_file(),
                                         "Step " + step + " added to global_steppath.\n", 5000));
    }
    // The socket, the environment variables, the API process object and the pending error belong
    // to the whole test process, so they are reset here for the next test.
    void TearDown() override {
        delete jm;
        delete ApiProcess::theApiProcess;
        MzIdentity::setSocket(nullptr);
        unsetenv("MIROZ_CONFIG");
        unsetenv("MZ_CLUSTER_LIST");
        unsetenv("MZ_CLUSTER_OPTION");
        delete MzError::takePending();
    }
    std::string cm_log_file() const { return cluster.dir() + "/log/CMLog"; }
    mztest::Outcome modify(const std::vector<std::string> &args) {
        return mztest::run_command(mzmodify_path, args, cluster.config_file());
    }
    // The mzq line of the step.
    std::string mzq_line() {
        mztest::Outcome all = mztest::run_command(mzq_path, {}, cluster.config_file());
        // The space after the id keeps it from matching a longer id that begins the same way. When
        // the step is not listed, the whole output is returned, so a failed check prints what mzq
        // did show.
        size_t at = all.out.find(short_id + " ");
        if (at == std::string::npos) return all.out;
        return all.out.substr(at, all.out.find('\n', at) - at);
    }

    mztest::TestCluster cluster;
    JobManagement *jm = nullptr;
    Job *job = nullptr;
    std::string step, short_id;
};

TEST_F(ModifyJobDaemonTest, OwnerChangesTheClassAndIsRefusedAnAdministratorsKeyword) {
    start(false);
    // A failed ASSERT inside start returns only from start, so the test has to stop itself here.
    if (HasFatalFailure()) return;
    EXPECT_NE(std::string::npos, mzq_line().find(" night ")) << mzq_line();

    mztest::Outcome c = modify({"-C", "day", step});
    EXPECT_EQ(0, c.status) << c.out;
    EXPECT_EQ(kSent, c.out);
    // The command's reply says only that the request was sent; the log line shows that the
    // negotiator acted on it, so mzq is asked after that.
    EXPECT_TRUE(cluster.wait_for_log(cm_log_file(), "Modify JOB_CLASS to be day\n", 5000));
    EXPECT_NE(std::string::npos, mzq_line().find(" day ")) << mzq_line();
    // The change goes on to the schedd.
    EXPECT_TRUE(cluster.wait_for_log(cm_log_file(), "Sending Modify data to Schedd", 5000));

    // SYSPRIO is an administrator's: refused with the reason, nothing changes.
    mztest::Outcome s = modify({"-s", "10", step});
    EXPECT_EQ(1, s.status) << s.out;
    EXPECT_NE(std::string::npos,
              s.out.find(step + ": only an administrator may change this (-13).\n"))
        << s.out;
    EXPECT_TRUE(cluster.wait_for_log(
        cm_log_file(), "User " + me() + " cannot change SYSPRIO of step " + step, 5000));

    // A class that does not admit the owner: -17 with the owner's name.
    mztest::Outcome closed = modify({"-C", "closed", step});
    EXPECT_EQ(1, closed.status) << closed.out;
    EXPECT_NE(std::string::npos,
              closed.out.find(me() + ": the class is not valid for the job's owner (-17).\n"))
        << closed.out;
    // Still day from the first change: the refused request left the class alone.
    EXPECT_NE(std::string::npos, mzq_line().find(" day ")) << mzq_line();

    // A step the negotiator does not hold.
    std::string missing = std::string(job->id().data()) + ".7";
    // The job was submitted with a single step, number 0, so step 7 cannot exist.
    mztest::Outcome m = modify({"-a", "proj", missing});
    EXPECT_EQ(1, m.status) << m.out;
    EXPECT_NE(std::string::npos, m.out.find(missing + ": the step does not exist (-15).\n"))
        << m.out;
}

// The counterpart of the refusal above: the same -s option succeeds once start has put the user's
// own name in MIROZ_ADMIN.
TEST_F(ModifyJobDaemonTest, AnAdministratorSetsAFixedSysprio) {
    start(true);
    if (HasFatalFailure()) return;
    mztest::Outcome s = modify({"-s", "77", step});
    EXPECT_EQ(0, s.status) << s.out;
    EXPECT_EQ(kSent, s.out);
    EXPECT_TRUE(
        cluster.wait_for_log(cm_log_file(), "Modify SYSPRIO to be a fixed value 77\n", 5000));
    EXPECT_TRUE(cluster.wait_for_log(cm_log_file(), "Sending Modify data to Schedd", 5000));
}

}  // namespace
