// mzacctval as a caller runs it: a table of argument lists and the status
// each gives, and the version line only for a lone -v.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "coremz/runtime/Version.h"

namespace {

const std::string program = MIROZ_BINARY_DIR "/auxiliary/mzacctval";

struct Outcome {
    int status = -1;
    std::string output;
};

Outcome run(const std::vector<std::string> &args) {
    Outcome r;
    int p[2];
    if (pipe(p) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        dup2(p[1], 2);
        close(p[0]);
        close(p[1]);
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

TEST(MzAcctValTest, TheAccountIsCheckedAgainstThePermittedValues) {
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"a", "b", "X", "X"}, 0},
        {{"a", "b", "X", "Y", "Z", "X"}, 0},
        {{"a", "b", "X", "Y", "Z"}, 255},
        {{"a", "b", "X"}, 255},
        {{}, 255},
        {{"a", "b", "", ""}, 0},
        {{"a", "b", "", "X"}, 255},
        {{"a", "b", "X", "x"}, 255},
        {{"a", "b", "X", "XX"}, 255},
        // The first two arguments are never compared.
        {{"X", "X", "Y", "Z"}, 255},
        // An argument beginning with -v among others is a value to check.
        {{"a", "b", "-v1", "-v1"}, 0},
        {{"a", "b", "-v", "Y"}, 255},
        {{"-v", "b", "X", "Y"}, 255},
    };
    for (const Case &c : cases) {
        std::string shown;
        for (const std::string &a : c.args) shown += "[" + a + "]";
        Outcome r = run(c.args);
        EXPECT_EQ(c.status, r.status) << shown;
        EXPECT_EQ("", r.output) << shown;
    }
}

TEST(MzAcctValTest, ALoneVersionArgumentPrintsTheVersionLine) {
    for (const char *arg : {"-v", "-version"}) {
        Outcome r = run({arg});
        EXPECT_EQ(0, r.status) << arg;
        EXPECT_EQ(0u, r.output.find("mzacctval        " MIROZ_RELEASE "  ")) << r.output;
        EXPECT_EQ(r.output.size() - 4, r.output.find("194\n")) << r.output;
    }
}

}  // namespace
