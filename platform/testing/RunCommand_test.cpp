// The tests' way of running a command: what it printed and how it ended,
// and never a wait without a bound.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testing/RunAs.h"
#include "testing/RunCommand.h"

namespace {

TEST(RunCommandTest, OutputAndStatusOfACommand) {
    const struct {
        const char *script;
        int status;
        const char *out;
    } cases[] = {
        {"echo out; echo err >&2; exit 3", 3, "out\nerr\n"},
        {"exec 1>&-; exec 2>&-; exit 4", 4, ""},        // closes its output first
        {"kill -KILL $$", -1, ""},                      // no exit status
        {"sleep 60 & echo left; exit 0", 0, "left\n"},  // a helper keeps the pipe
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        auto start = std::chrono::steady_clock::now();
        mztest::Outcome o = mztest::run_command("/bin/sh", {"-c", c.script}, "");
        EXPECT_EQ(c.status, o.status);
        EXPECT_EQ(c.out, o.out);
        // Not held by what the command left running.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    }
}

TEST(RunCommandTest, ACommandThatDoesNotEndIsKilledAtItsLimit) {
    int p[2];
    ASSERT_EQ(0, pipe2(p, O_CLOEXEC));
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        execl("/bin/sh", "sh", "-c", "echo started; exec sleep 600", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(p[1]);
    mztest::Outcome o;
    mztest::collect_child(pid, p[0], "sleeper", o, 2000);
    EXPECT_EQ(-1, o.status);
    EXPECT_NE(std::string::npos, o.out.find("started\n")) << o.out;
    EXPECT_NE(std::string::npos, o.out.find("sleeper did not end within 2 s and was killed"))
        << o.out;
    // Reaped: nothing of it is left.
    EXPECT_EQ(-1, waitpid(pid, nullptr, WNOHANG));
}

TEST(RunCommandTest, RunAsRunsAsTheAccountWithThePlainEnvironment) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    mztest::Outcome o = mztest::run_as(65534, 65534, "/bin/sh", {"-c", "id -u; echo $PATH"}, "c");
    EXPECT_EQ(0, o.status);
    EXPECT_EQ("65534\n/usr/bin:/bin\n", o.out);
}

}  // namespace
