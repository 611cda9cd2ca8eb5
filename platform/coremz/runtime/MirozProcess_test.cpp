// Children with pipes to their standard streams (Process::open) and
// children that run as a given user (MirozProcess).
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <string>

#include "coremz/runtime/ArgList.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/runtime/MirozProcess.h"
#include "coremz/runtime/ProcessMgr.h"

namespace {

const int WAIT_MS = 5000;

class ManagerEnv : public ::testing::Environment {
  public:
    void SetUp() override {
        // An existing manager is kept, so one set up elsewhere in the test program is not
        // replaced.
        if (ProcessQueuedInterrupt::process_manager == nullptr)
            ProcessQueuedInterrupt::process_manager = new ProcessMgr;
    }
};
// Registered during static initialization, before the tests run; GoogleTest owns and deletes the
// environment.
const auto *env = ::testing::AddGlobalTestEnvironment(new ManagerEnv);

// Reads until end of file or an error. A null descriptor gives an empty string, so callers need
// not ask whether a stream had its own pipe.
std::string drain(FileDesc *fd) {
    std::string out;
    if (fd == nullptr) return out;
    char buf[256];
    for (;;) {
        ssize_t n = fd->read(buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
    return out;
}

// Runs /bin/sh -c script through open; the output of fds[1] and fds[2].
struct ChildRun {
    // The -1 values remain when the child was not started, so they cannot pass for a success.
    int rc = -1;
    std::string out, err;
    int status = -1;
};

// Feeds the input, collects both outputs and then waits for the exit. The order relies on small
// amounts of data: the input is written before any output is read, and fds[1] is read to its end
// before fds[2].
ChildRun run_shell(Process &p, const char *script, int flags, const char *input = nullptr) {
    ChildRun r;
    ArgList args;
    // The lengths count the characters without the terminating null: 7 for "/bin/sh", 2 for "-c".
    args.add("/bin/sh", 7);
    args.add("-c", 2);
    args.add(script, int(strlen(script)));
    FileDesc *fds[3] = {nullptr, nullptr, nullptr};
    r.rc = p.open(nullptr, fds, "/bin/sh", args.argv(), flags);
    if (r.rc != 0) {
        EXPECT_EQ(nullptr, fds[0]);
        EXPECT_EQ(nullptr, fds[2]);
        return r;
    }
    if (input) fds[0]->write(input, strlen(input));
    // Deleting the parent's end closes the pipe; without this a script that reads to end of file,
    // such as cat, would keep waiting.
    delete fds[0];
    r.out = drain(fds[1]);
    r.err = drain(fds[2]);
    delete fds[1];
    delete fds[2];
    EXPECT_EQ(1, p.wait_for_exit(WAIT_MS));
    r.status = p.exit_status();
    return r;
}

TEST(ProcessOpen, PipesCarryTheChildsStreamsSeparatelyOrMerged) {
    const char *script = "read line; echo \"out:$line\"; echo err >&2; echo more";
    {
        Process p;
        ChildRun r = run_shell(p, script, 0, "hello\n");
        ASSERT_EQ(0, r.rc);
        EXPECT_EQ("out:hello\nmore\n", r.out);
        EXPECT_EQ("err\n", r.err);
        EXPECT_EQ(0, r.status);
    }
    {
        Process p;
        ChildRun r = run_shell(p, script, Process::MERGE_OUTPUT, "merged\n");
        ASSERT_EQ(0, r.rc);
        // With MERGE_OUTPUT both streams arrive through fds[2], in the order the script wrote
        // them.
        EXPECT_EQ("", r.out) << "no separate output pipe";
        EXPECT_EQ("out:merged\nerr\nmore\n", r.err);
    }
    {
        // Closing the input at once gives the child end of file.
        Process p;
        ChildRun r = run_shell(p, "cat; echo done", Process::MERGE_OUTPUT);
        EXPECT_EQ("done\n", r.err);
    }
}

TEST(ProcessOpen, AProgramThatCannotBeStartedLeavesNoDescriptors) {
    Process p;
    char *argv[] = {const_cast<char *>("/nonexistent/program"), nullptr};
    FileDesc *fds[3] = {nullptr, nullptr, nullptr};
    // dup returns the lowest free number, which makes it a probe for leaks. If it gives 5 here and
    // the failed open left descriptor 5 in use, the second probe would give 6.
    int before = dup(0);
    close(before);
    EXPECT_LT(p.open(nullptr, fds, "/nonexistent/program", argv), 0);
    EXPECT_EQ(nullptr, fds[0]);
    EXPECT_EQ(nullptr, fds[1]);
    EXPECT_EQ(nullptr, fds[2]);
    int after = dup(0);
    close(after);
    EXPECT_EQ(before, after) << "every pipe end was closed";
}

TEST(MirozProcess, TheChildRunsAsTheUserOrNotAtAll) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to change users";
    int uid = -1, gid = -1;
    ASSERT_EQ(0, mz_getUserID("nobody", uid, gid));
    {
        MirozProcess p("nobody");
        ASSERT_TRUE(p.resolved());
        // id -u shows the effective user and id -ru the real one, so a child that changed only its
        // effective id would fail the comparison.
        ChildRun r = run_shell(p, "id -u; id -g; id -ru", Process::MERGE_OUTPUT);
        ASSERT_EQ(0, r.rc);
        EXPECT_EQ(
            std::to_string(uid) + "\n" + std::to_string(gid) + "\n" + std::to_string(uid) + "\n",
            r.err);
        EXPECT_EQ(0, r.status);
    }
    {
        // A user that does not resolve: the program never runs.
        MirozProcess p("no-such-user-mz");
        EXPECT_FALSE(p.resolved());
        ChildRun r = run_shell(p, "echo ran as $(id -u)", Process::MERGE_OUTPUT);
        // The start itself counts as successful; the refusal shows up in the error text and in
        // status 255.
        ASSERT_EQ(0, r.rc);
        EXPECT_EQ(std::string::npos, r.err.find("ran as")) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("Error: cannot set user to no-such-user-mz"))
            << r.err;
        EXPECT_EQ(255, r.status);
    }
    // Starting from 0, root's id, shows that a failed lookup overwrites both values.
    int u = 0, g = 0;
    EXPECT_EQ(-1, mz_getUserID("", u, g));
    EXPECT_EQ(-1, u);
    EXPECT_EQ(-1, g);
}

}  // namespace
