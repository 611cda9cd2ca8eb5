// mzcheckpriv as the starter runs it: a table of absolute and relative
// names, missing and unwritable files, and the exit status and the one
// line each gives.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/MzTestCluster.h"
#include "coremz/runtime/Version.h"

namespace {

const std::string program = MIROZ_BINARY_DIR "/auxiliary/mzcheckpriv";

struct Outcome {
    int status = -1;
    std::string output;
};

// Runs the program with args, as uid when uid is not 0.
Outcome run(const std::vector<std::string> &args, uid_t uid = 0) {
    Outcome r;
    int p[2];
    if (pipe(p) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        dup2(p[1], 2);
        close(p[0]);
        close(p[1]);
        if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(99);
        std::vector<char *> argv{const_cast<char *>(program.c_str())};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(98);
    }
    close(p[1]);
    char buf[512];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) r.output.append(buf, size_t(n));
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

class MzCheckPrivTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = tmp.path();
        mztest::TestCluster::write_file(dir + "/in", "input\n");
        mkdir((dir + "/sub").c_str(), 0755);
    }
    mztest::TempDir tmp{"mzcheckpriv"};
    std::string dir;
};

TEST_F(MzCheckPrivTest, EachFileGivesItsStatusAndOneLine) {
    struct Case {
        const char *what;
        std::vector<std::string> args;
        int status;
        std::string line;  // expected output ("" none)
        std::vector<std::string> created;
    } cases[] = {
        {"all relative", {dir, "in", "out", "err"}, 0, "", {dir + "/out", dir + "/err"}},
        {"absolute names ignore the directory",
         {"/nonexistent", dir + "/in", dir + "/sub/o", dir + "/sub/e"},
         0,
         "",
         {dir + "/sub/o", dir + "/sub/e"}},
        {"missing input",
         {dir, "none", "out2", "err2"},
         255,
         dir + "/none: No such file or directory (2)\n",
         {}},
        {"output in a missing directory",
         {dir, "in", "gone/out", "err3"},
         254,
         dir + "/gone/out: No such file or directory (2)\n",
         {}},
        {"error under a file",
         {dir, "in", "out4", "in/err"},
         253,
         dir + "/in/err: Not a directory (20)\n",
         {dir + "/out4"}},
    };
    for (const Case &c : cases) {
        Outcome r = run(c.args);
        EXPECT_EQ(c.status, r.status) << c.what << "\n" << r.output;
        EXPECT_EQ(c.line, r.output) << c.what;
        for (const std::string &f : c.created) {
            struct stat st;
            EXPECT_EQ(0, stat(f.c_str(), &st)) << c.what << " " << f;
            EXPECT_EQ(0u, size_t(st.st_size)) << f;
            EXPECT_EQ(0600u, st.st_mode & 0777) << f;
        }
    }
    // Nothing after the first failure is tried.
    EXPECT_NE(0, access((dir + "/out2").c_str(), F_OK));
    EXPECT_NE(0, access((dir + "/err3").c_str(), F_OK));
}

TEST_F(MzCheckPrivTest, AnExistingFileKeepsItsContents) {
    mztest::TestCluster::write_file(dir + "/kept", "keep me\n");
    Outcome r = run({dir, "in", "kept", "kept"});
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_EQ("keep me\n", mztest::read_file(dir + "/kept"));
}

TEST_F(MzCheckPrivTest, ADirectoryTheOwnerCannotWriteIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    chmod(dir.c_str(), 0755);
    chmod((dir + "/in").c_str(), 0644);
    Outcome r = run({dir, "in", "sub/out", "err"}, 65534);
    EXPECT_EQ(254, r.status) << r.output;
    EXPECT_EQ(dir + "/sub/out: Permission denied (13)\n", r.output);
    chmod((dir + "/sub").c_str(), 0777);
    r = run({dir, "in", "sub/out", "err"}, 65534);
    EXPECT_EQ(253, r.status) << r.output;
    EXPECT_EQ(dir + "/err: Permission denied (13)\n", r.output);
}

TEST_F(MzCheckPrivTest, VersionOnlyPrintsItsLine) {
    Outcome r = run({"-v"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(0u, r.output.find("mzcheckpriv      " MIROZ_RELEASE "  ")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("194\n"));
}

TEST_F(MzCheckPrivTest, AFileNamedLikeTheVersionOptionIsStillChecked) {
    // A missing standard input named "-v..." must not pass as the version.
    Outcome r = run({dir, "-vin", "out", "err"});
    EXPECT_EQ(255, r.status) << r.output;
    EXPECT_EQ(dir + "/-vin: No such file or directory (2)\n", r.output);
    r = run({dir, "in", "-vout", "err"});
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_EQ(0, access((dir + "/-vout").c_str(), F_OK));
}

}  // namespace
