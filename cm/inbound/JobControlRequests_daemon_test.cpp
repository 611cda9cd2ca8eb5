// The job-control commands against the negotiator program, with a job
// submitted through the schedd program: mzhold (and -r), mzprio and
// mzcancel change the step as the negotiator sees it (mzq shows it), and a
// request forged by another user, naming an administrator in its block or
// claiming to come from the schedd, is that user's. Needs root (to send as
// another uid); skipped otherwise.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "coremz/api/JobManagement.h"
#include "coremz/api/MzSubmit.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzMoveJobParms.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/runtime/MzError.h"
#include "coremz/wire/JobControlParms.h"
#include "coremz/wire/MzStream.h"
#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"
#include "testing/RunCommand.h"

namespace {

const std::string negotiator_path = MIROZ_BINARY_DIR "/cm/Miroz_negotiator";
const std::string schedd_path = MIROZ_BINARY_DIR "/schedd/Miroz_schedd";
const std::string commands = MIROZ_BINARY_DIR "/commands/";
const uid_t other_uid = 65534;  // nobody

// One request on an authenticated connection to the negotiator: the int
// answered, -99 when none came.
int send_request(int port, int code, CmdParms &parms) {
    int answer = mztest::exchange(port, code, [&](MzStream &s) { return parms.route(s) != 0; });
    return answer == INT_MIN ? -99 : answer;
}

// The same from a child process running as other_uid.
int send_as_other_user(int port, int code, CmdParms &parms) {
    int p[2];
    if (pipe(p) != 0) return -98;
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        int out = -98;
        if (setresgid(other_uid, other_uid, other_uid) == 0 &&
            setresuid(other_uid, other_uid, other_uid) == 0)
            out = send_request(port, code, parms);
        ssize_t w = write(p[1], &out, sizeof out);
        (void)w;
        _exit(0);
    }
    close(p[1]);
    int got = -98;
    if (pid > 0) {
        if (read(p[0], &got, sizeof got) != ssize_t(sizeof got)) got = -98;
        int status = 0;
        waitpid(pid, &status, 0);
    }
    close(p[0]);
    return got;
}

class JobControlRequestsDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: sends requests as another uid";
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        cluster.write_config(
            "NEGOTIATOR_DEBUG = D_FULLDEBUG D_JOB\nSCHEDD_DEBUG = D_FULLDEBUG\n"
            "MIROZ_ADMIN = root\nMin_CM_cycle_delay = 1\nMax_CM_cycle_delay = 30\n",
            "night: type = class\n");
        setenv("MIROZ_CONFIG", cluster.config_file().c_str(), 1);
        setenv("MZ_CLUSTER_LIST", "", 1);
        setenv("MZ_CLUSTER_OPTION", "", 1);
        delete MzError::takePending();
        ASSERT_NE(nullptr, cluster.start(negotiator_path, {"-f"}));
        ASSERT_TRUE(cluster.wait_for_log(cluster.dir() + "/log/CMLog",
                                         "MIROZ_NEGOTIATOR STARTING UP", 5000));
        ASSERT_NE(nullptr, cluster.start(schedd_path, {"-f"}));
        ASSERT_TRUE(
            cluster.wait_for_log(cluster.dir() + "/log/ScheddLog", "init_wakeup_timers:", 10000));
        port = cluster.port("NEGOTIATOR_PORT");
        submit();
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << cm_log();
        delete jm;
        delete ApiProcess::theApiProcess;
        MzIdentity::setSocket(nullptr);
        unsetenv("MIROZ_CONFIG");
        unsetenv("MZ_CLUSTER_LIST");
        unsetenv("MZ_CLUSTER_OPTION");
        delete MzError::takePending();
    }
    std::string cm_log() const { return mztest::read_file(cluster.dir() + "/log/CMLog"); }

    void submit() {
        std::string prog = cluster.dir() + "/prog.sh";
        mztest::TestCluster::write_file(prog, "#!/bin/sh\necho hello\n");
        std::string jcf = cluster.dir() + "/one.cmd";
        mztest::TestCluster::write_file(jcf,
                                        "# @ job_name = one\n# @ class = night\n"
                                        "# @ executable = " +
                                            prog + "\n# @ queue\n");
        std::vector<char> name(jcf.begin(), jcf.end());
        name.push_back('\0');
        MzError *err = nullptr;
        ASSERT_EQ(0,
                  mz_submit_xtnd(name.data(), &jm, &job, nullptr, nullptr, 10, nullptr, &err, 1));
        delete err;
        ASSERT_NE(nullptr, job);
        id = job->id().data();
        std::string host = job->schedd_host.data();
        short_id = host.substr(0, host.find('.')) + "." + std::to_string(job->number);
        ASSERT_TRUE(cluster.wait_for_log(cluster.dir() + "/log/CMLog",
                                         "Step " + id + ".0 added to global_steppath.\n", 5000));
    }

    mztest::Outcome run(const std::string &program, const std::vector<std::string> &args) {
        return mztest::run_command(commands + program, args, cluster.config_file());
    }
    // The mzq line of the step, "" when it is not listed.
    std::string mzq_line() {
        mztest::Outcome r = run("mzq", {id + ".0"});
        size_t at = r.out.find(short_id + ".0 ");
        if (at == std::string::npos) return "";
        return r.out.substr(at, r.out.find('\n', at) - at);
    }
    // Waits until the step's mzq line has the text.
    bool listed_with(const std::string &text) {
        return mztest::wait_for([&] { return mzq_line().find(text) != std::string::npos; }, 60000);
    }

    mztest::TestCluster cluster;
    JobManagement *jm = nullptr;
    Job *job = nullptr;
    std::string id, short_id;
    int port = 0;
};

TEST_F(JobControlRequestsDaemonTest, HoldReleasePriorityAndCancelChangeTheStep) {
    const std::string step = id + ".0";
    ASSERT_TRUE(listed_with(" I  ")) << mzq_line();

    mztest::Outcome hold = run("mzhold", {step});
    EXPECT_EQ(0, hold.status) << hold.out;
    EXPECT_TRUE(listed_with(" H  ")) << mzq_line();
    EXPECT_TRUE(cluster.wait_for_log(cluster.dir() + "/log/CMLog",
                                     "Sent JOB_FLAGS (4) for " + step + "\n", 5000));

    mztest::Outcome release = run("mzhold", {"-r", step});
    EXPECT_EQ(0, release.status) << release.out;
    EXPECT_TRUE(listed_with(" I  ")) << mzq_line();

    mztest::Outcome prio = run("mzprio", {"-p", "70", step});
    EXPECT_EQ(0, prio.status) << prio.out;
    EXPECT_TRUE(listed_with(" 70 ")) << mzq_line();
    EXPECT_TRUE(cluster.wait_for_log(cluster.dir() + "/log/CMLog",
                                     "Changed priority of step " + step + " to 70\n", 5000));

    // Another user cannot cancel it, even naming the administrator.
    MzCancelParms forged(0);
    forged.user_name = "root";
    forged.steps.insert(string(step.c_str()));
    EXPECT_EQ(-1, send_as_other_user(port, 39, forged));
    EXPECT_TRUE(listed_with(" I  ")) << mzq_line();

    mztest::Outcome cancel = run("mzcancel", {step});
    EXPECT_EQ(0, cancel.status) << cancel.out;
    EXPECT_TRUE(cluster.wait_for_log(cluster.dir() + "/log/CMLog",
                                     "Removed step " + step + ", by user root", 5000));
    // The schedd gets JobTerminate with the owner's name, and the step is
    // Remove Pending until the schedd reports it removed.
    EXPECT_TRUE(cluster.wait_for_log(cluster.dir() + "/log/CMLog",
                                     "(133) for " + step + " by root\n", 5000));
}

// Requests forged by an ordinary user: a block naming the administrator,
// and a hold claiming to be the schedd's, act only as that user.
TEST_F(JobControlRequestsDaemonTest, ForgedRequestsAreTheConnectionUsers) {
    const std::string step = id + ".0";
    MzHoldParms system_hold(0);
    system_hold.user_name = "root";
    system_hold.hold_type = MZ_HOLD_SYSTEM;
    system_hold.steps.insert(string(step.c_str()));
    EXPECT_EQ(-1, send_as_other_user(port, 40, system_hold));

    MzHoldParms from_schedd(2);
    from_schedd.user_name = "root";
    from_schedd.hold_type = MZ_HOLD_USER;
    from_schedd.steps.insert(string(step.c_str()));
    EXPECT_EQ(0, send_as_other_user(port, 40, from_schedd));
    EXPECT_TRUE(cluster.wait_for_log(cluster.dir() + "/log/CMLog",
                                     "cannot hold or release step " + step, 5000));

    MzFavorjobParms favour(0);
    favour.user_name = "root";
    favour.steps.insert(string(step.c_str()));
    EXPECT_EQ(-1, send_as_other_user(port, 42, favour));

    MzMoveJobParms move(0);
    move.user_name = "root";
    move.job_id = string(id.c_str());
    move.cluster_name = "east";
    EXPECT_EQ(-1, send_as_other_user(port, 143, move));
    EXPECT_TRUE(listed_with(" I  ")) << mzq_line();

    // The administrator's own connection may.
    EXPECT_EQ(0, send_request(port, 42, favour));
    EXPECT_TRUE(cluster.wait_for_log(cluster.dir() + "/log/CMLog", "Ordered step " + step, 5000));
}

}  // namespace
