// The user mapper and mzq -s run as real children (shell-script fixtures)
// as the daemons' account: what each output and exit code gives, names
// that reach the exit unchanged with nothing run, a flood of error output,
// a child that never ends, and step lists that are refused before any
// child starts.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "coremz/runtime/ProcessMgr.h"
#include "schedd/multicluster/ClusterExits.h"
#include "testing/MzTestCluster.h"

namespace {

class ManagerEnv : public ::testing::Environment {
  public:
    // googletest calls this once before the first test, so the process manager is in place before
    // a child is started. An existing manager is kept.
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        if (ProcessQueuedInterrupt::process_manager == nullptr)
            ProcessQueuedInterrupt::process_manager = new ProcessMgr;
    }
};
// Registered while statics are set up, which is before the tests run; googletest owns and deletes
// the object.
const auto *env = ::testing::AddGlobalTestEnvironment(new ManagerEnv);

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison.
std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class ClusterExitsTest : public ::testing::Test {
  protected:
    // The children run as another account, which takes root, so without root or without nobody
    // each test is skipped rather than failed.
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        if (getpwnam("nobody") == nullptr) GTEST_SKIP() << "no account nobody";
        // The fixtures run as nobody and create files such as "args" and "ran" here, so the
        // directory must be writable for others.
        chmod(dir.path().c_str(), 0777);
        settings.daemonUser = "nobody";
        settings.binDir = (dir.path() + "/bin").c_str();
        // Ample for the short scripts; the tests of a child that hangs lower it to 2 seconds.
        settings.timeoutSeconds = 60;
        mkdir(settings.binDir.data(), 0755);
    }
    // Writes an executable shell script into the test's own directory and returns its path. The
    // mode must allow reading and executing, or accessTest stops the call before any child starts.
    // A second script of the same name replaces the first.
    std::string script(const std::string &name, const std::string &body) {
        std::string path = dir.path() + "/" + name;
        mztest::TestCluster::write_file(path, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
        return path;
    }
    mztest::TempDir dir{"mzexits"};
    ClusterExits::Settings settings;
};

TEST_F(ClusterExitsTest, TheMapperOutputAndExitCodeGiveTheName) {
    // mapped is compared only when rc is 0. message is looked for as a part of the text, so the ""
    // of the successful rows matches anything.
    struct Case {
        const char *name, *body;
        int rc;
        const char *mapped, *message;
    } cases[] = {
        {"name", "echo alice\n", 0, "alice", ""},
        {"lines", "printf 'alice\\nbob\\nmore\\n'\n", 0, "alice", ""},
        {"newline", "echo\n", 0, "", ""},
        {"nothing", "exit 0\n", -1, "", "2539-831 The Schedd did not receive the mapped user name"},
        {"nothing1", "exit 1\n", -1, "", "2539-831"},
        {"exit1", "echo alice; exit 1\n", 0, "alice", ""},
        {"exit255", "echo alice; exit 255\n", -1, "alice", "2539-832 The user mapper program "},
        // Two writes: the name is read to its newline, not cut at a read.
        {"short", "printf ali; sleep 1; printf 'ce\\n'\n", 0, "alice", ""},
        {"flood", "head -c 3000000 /dev/zero >&2; echo alice\n", 0, "alice", ""},
        {"whoami", "id -un\n", 0, "nobody", ""},  // runs as the daemons' account
    };
    // The flood row writes 3000000 bytes of error output, more than the 1048576 that are kept,
    // before the name. It passes only if both outputs are read together and the surplus is
    // dropped.
    for (const Case &c : cases) {
        settings.userMapper = script(c.name, c.body).c_str();
        string mapped, msg;
        EXPECT_EQ(c.rc, ClusterExits::userMapperProcess(settings, "ann", "east", mapped, msg))
            << c.name << ": " << msg.data();
        if (c.rc == 0) {
            EXPECT_STREQ(c.mapped, mapped.data()) << c.name;
        }
        EXPECT_NE(nullptr, strstr(msg.data(), c.message)) << c.name << ": " << msg.data();
    }
    string mapped, msg;
    // Run again for the number in the message: exit status 255 has to appear as -1.
    settings.userMapper = script("exit255", "echo alice; exit 255\n").c_str();
    ClusterExits::userMapperProcess(settings, "ann", "east", mapped, msg);
    EXPECT_NE(nullptr, strstr(msg.data(), "failed with rc = -1.\n")) << msg.data();

    settings.userMapper = (dir.path() + "/missing").c_str();
    EXPECT_EQ(-1, ClusterExits::userMapperProcess(settings, "ann", "east", mapped, msg));
    EXPECT_NE(nullptr, strstr(msg.data(),
                              "2539-826 The Schedd cannot access the cluster_user_mapper "
                              "installation exit "))
        << msg.data();
}

TEST_F(ClusterExitsTest, NamesReachTheMapperUnchangedAndNothingRuns) {
    // This file appears only if a shell runs one of the touch commands hidden in the names, so its
    // absence at the end is the proof.
    const std::string ran = dir.path() + "/ran";
    const std::string user = "a 'b\" $(touch " + ran + ") ;c `touch " + ran + "`";
    const std::string cluster = "east; touch " + ran;
    const std::string args = dir.path() + "/args";
    // The script records its argument count and each argument, quoted, so that the comparison
    // below sees them byte for byte.
    settings.userMapper = script("echo", "printf '%s|%s|%s|%s\\n' \"$#\" \"$1\" \"$2\" \"$3\" > " +
                                             args + "\necho mapped\n")
                              .c_str();
    string mapped, msg;
    EXPECT_EQ(0,
              ClusterExits::userMapperProcess(settings, user.c_str(), cluster.c_str(), mapped, msg))
        << msg.data();
    EXPECT_STREQ("mapped", mapped.data());
    // The count is 3: user, cluster and the fixed "1".
    EXPECT_EQ("3|" + user + "|" + cluster + "|1\n", slurp(args));
    EXPECT_NE(0, access(ran.c_str(), F_OK));
}

TEST_F(ClusterExitsTest, AMapperThatNeverEndsIsKilledAtTheBound) {
    // exec puts sleep in the place of the shell, so the kill hits the very process that holds the
    // outputs open.
    settings.userMapper = script("hang", "exec sleep 600\n").c_str();
    settings.timeoutSeconds = 2;
    string mapped, msg;
    EXPECT_EQ(-1, ClusterExits::userMapperProcess(settings, "ann", "east", mapped, msg));
    EXPECT_NE(nullptr, strstr(msg.data(), "2539-831")) << msg.data();
}

TEST_F(ClusterExitsTest, MzqRunsOnlyForStepIds) {
    const std::string ran = dir.path() + "/ran";
    std::string mzq = std::string(settings.binDir.data()) + "/mzq";
    mztest::TestCluster::write_file(
        mzq, "#!/bin/sh\ntouch " + ran + "\necho \"out: $*\"\necho 'err line' >&2\nexit 3\n");
    chmod(mzq.c_str(), 0755);

    string out;
    EXPECT_EQ(
        0, ClusterExits::mzqsProcess(settings, "east.example.1.0 east.example.2.1", "east", out));
    EXPECT_STREQ("out: -s east.example.1.0 east.example.2.1\nerr line\n", out.data());
    // The good run left the mark; it must go, or the check after the refused lists would find it.
    unlink(ran.c_str());

    // In turn: a leading '-', words without dots, no id at all, a good id followed by a bad one,
    // and a last part "0;id" that is not a number.
    for (const char *bad : {"-x", "a b", "", "host.1.0 -x", "host.1.0;id"}) {
        EXPECT_EQ(1, ClusterExits::mzqsProcess(settings, bad, "east", out)) << bad;
        // A find result of 0 means the message stands at the very start of the output, with
        // nothing left over from the call before.
        EXPECT_EQ(0u, std::string(out.data())
                          .find("mzq: 2539-833 The ArgList creation returned the error 1 while"))
            << out.data();
        EXPECT_NE(nullptr, strstr(out.data(), "failed for the remote node in cluster east.\n"));
    }
    EXPECT_NE(0, access(ran.c_str(), F_OK));  // no child ran

    // With the program gone, a valid id passes the list check and the call fails at accessTest,
    // with -1 instead of 1.
    unlink(mzq.c_str());
    EXPECT_EQ(-1, ClusterExits::mzqsProcess(settings, "host.1.0", "east", out));
    EXPECT_NE(nullptr, strstr(out.data(), "2539-834 The Schedd cannot access the Mirozen mzq"))
        << out.data();

    mztest::TestCluster::write_file(mzq, "#!/bin/sh\nexec sleep 600\n");
    chmod(mzq.c_str(), 0755);
    // The time-out takes the same path as a failed start, hence 1 and 2539-835.
    settings.timeoutSeconds = 2;
    EXPECT_EQ(1, ClusterExits::mzqsProcess(settings, "host.1.0", "east", out));
    EXPECT_NE(nullptr, strstr(out.data(), "2539-835")) << out.data();
}

// The user proxy's first stage serves only a start by root: started by
// another user it says why on its error output and ends with status 1.
TEST_F(ClusterExitsTest, TheUserProxyRefusesAStartByAnotherUser) {
    const char *proxy = MIROZ_BINARY_DIR "/auxiliary/mzuserproxy";
    std::vector<char *> argv = {const_cast<char *>(proxy), const_cast<char *>("-i"),
                                const_cast<char *>("-d"), nullptr};
    ClusterExits::Run r = ClusterExits::runChild("nobody", proxy, argv.data(), 60, false);
    // Asserted, since a Run that never started has waitStatus 0, which would read as a normal exit
    // with status 0.
    ASSERT_EQ(0, r.started);
    // The exit status has a meaning only for a child that ended by itself and not by a signal.
    EXPECT_TRUE(WIFEXITED(r.waitStatus));
    EXPECT_EQ(1, WEXITSTATUS(r.waitStatus));
    EXPECT_NE(nullptr, strstr(r.err.data(), "2539-871")) << r.err.data();
}

}  // namespace
