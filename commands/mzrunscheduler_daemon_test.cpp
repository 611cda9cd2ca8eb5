// mzrunscheduler against the real negotiator: an administrator gets one
// cycle of a negotiator whose cycles run on request; another user (nobody)
// is refused with the reason and status 1; a negotiator that runs its own
// cycles refuses the request; the option refusals.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/NegotiatorPeers.h"
#include "testing/RunCommand.h"

namespace {

// Runs the built command as a child process against a negotiator started by the fixture, and
// judges it by exit status, merged output and the negotiator's log. The first test tells a granted
// request from a refused one by counting "Dispatching." lines, so its steps build on the count the
// earlier ones left. It changes user through run_as and therefore needs root, while the second
// test uses the shared run_command.
const std::string program = MIROZ_BINARY_DIR "/commands/mzrunscheduler";

// The command as the user with uid (its group too), output collected.
mztest::Outcome run_as(uid_t uid, const std::vector<std::string> &args, const std::string &config) {
    mztest::Outcome r;
    int p[2];
    if (pipe(p) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        dup2(p[1], 2);
        close(p[0]);
        close(p[1]);
        gid_t g = uid;
        // Groups go first and the user id last: once the uid is no longer 0 the process may not
        // change its groups. Uid 0 skips the whole switch.
        if (uid != 0 && (setgroups(1, &g) != 0 || setresgid(uid, uid, uid) != 0 ||
                         setresuid(uid, uid, uid) != 0))
            _exit(126);
        std::vector<std::string> words{program};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        // The child's environment holds this one variable, so nothing set in the test's own
        // environment reaches the command.
        std::string env_config = "MIROZ_CONFIG=" + config;
        char *envp[] = {env_config.data(), nullptr};
        execve(program.c_str(), argv.data(), envp);
        // _exit leaves without flushing the stdio buffers copied by fork, which would print the
        // test's pending output twice.
        _exit(127);
    }
    // While the parent holds its own write end open, the read loop below would never see end of
    // file.
    close(p[1]);
    char buf[4096];
    // The output is drained before waitpid: a child that fills the pipe would block in write while
    // the parent waited for it to exit.
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) r.out.append(buf, size_t(n));
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    // A command killed by a signal gives -1, which matches none of the expected statuses.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

class MzrunschedulerDaemonTest : public mztest::NegotiatorDaemonFixture {
  protected:
    int dispatches() const { return mztest::count_of(log(), "Dispatching.\n"); }
    mztest::Child *start(const std::string &delays) {
        return start_negotiator("NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE\nMIROZ_ADMIN = root\n" +
                                delays);
    }
};

TEST_F(MzrunschedulerDaemonTest, AnAdministratorGetsOneCycleOthersAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the command as another user";
    // The directory must be readable by nobody for its configuration.
    chmod(cluster.dir().c_str(), 0755);
    ASSERT_NE(nullptr, start("Max_CM_cycle_delay = 0\nMin_CM_cycle_delay = 0\n")) << out();
    // Cycles only on request: none runs by itself.
    int before = dispatches();

    mztest::Outcome admin = run_as(0, {}, cluster.config_file());
    EXPECT_EQ(0, admin.status) << admin.out;
    EXPECT_EQ("mzrunscheduler: request has been sent to Mirozen.\n", admin.out);
    // The command may return before the cycle is logged, so the count is polled for up to 10
    // seconds.
    EXPECT_TRUE(mztest::wait_for([&] { return dispatches() == before + 1; }, 10000)) << log();

    mztest::Outcome quiet = run_as(0, {"-q"}, cluster.config_file());
    EXPECT_EQ(0, quiet.status) << quiet.out;
    EXPECT_EQ("", quiet.out);
    EXPECT_TRUE(mztest::wait_for([&] { return dispatches() == before + 2; }, 10000)) << log();

    mztest::Outcome other = run_as(65534, {"-q"}, cluster.config_file());
    EXPECT_EQ(1, other.status) << other.out;
    EXPECT_NE(std::string::npos,
              other.out.find("Only a Mirozen administrator may ask the central manager for a "
                             "scheduling cycle."))
        << other.out;
    EXPECT_NE(std::string::npos,
              other.out.find("mzrunscheduler: request has not been sent to Mirozen.\n"))
        << other.out;
    // Waiting for the refusal in the log shows that the negotiator has dealt with the request
    // before the cycles are counted again.
    EXPECT_TRUE(
        cluster.wait_for_log(log_file(), "has no permissions to issue RunScheduler command", 5000));
    EXPECT_EQ(before + 2, dispatches());
}

TEST_F(MzrunschedulerDaemonTest, TimedCyclesTakeNoRequestAndOptionsAreChecked) {
    ASSERT_NE(nullptr, start("Max_CM_cycle_delay = 30\nMin_CM_cycle_delay = 1\n")) << out();
    mztest::Outcome timed = mztest::run_command(program, {}, cluster.config_file());
    EXPECT_EQ(1, timed.status) << timed.out;
    EXPECT_NE(std::string::npos, timed.out.find("Max_CM_cycle_delay is not 0")) << timed.out;

    const std::string usage = "Usage: mzrunscheduler { -? | -H | -v | [ -q ] }\n";
    // The out text may stand anywhere in the output. In the second case -? follows -x, which takes
    // an argument, yet still gives the usage with status 0; -x and -C with a value are read as
    // options and then refused.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{"-?"}, 0, usage},      {{"-x", "-?"}, 0, usage}, {{"-H"}, 0, " -q  Specifies quiet mode"},
        {{"-x", "1"}, 1, usage}, {{"-C", "c"}, 1, usage},  {{"-z"}, 1, usage},
    };
    for (const Case &c : cases) {
        mztest::Outcome r = mztest::run_command(program, c.args, cluster.config_file());
        EXPECT_EQ(c.status, r.status) << c.args[0] << "\n" << r.out;
        EXPECT_NE(std::string::npos, r.out.find(c.out)) << c.args[0] << "\n" << r.out;
    }
}

}  // namespace
