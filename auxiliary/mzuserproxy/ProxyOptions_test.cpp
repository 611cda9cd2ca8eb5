// The user proxy's option words: what the usage refuses, what each stage
// and operation sets, and the checked fields of a re-parse word.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "ProxyOptions.h"

namespace {

bool parse(std::vector<std::string> args, ProxyOptions &o) {
    args.insert(args.begin(), "/opt/bin/mzuserproxy");
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return o.parse(int(args.size()), argv.data());
}

TEST(ProxyOptions, TheUsageRefusesEveryConflict) {
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"-x"},
        {"-i", "-f"},
        {"-f", "-i"},
        {"-i", "-d", "-w"},
        {"-i", "-w", "-d"},
        {"-i", "-r", "-w"},
        {"-i", "-rx"},
        {"-i", "-rww"},
        {"-i", "-v"},  // -v only alone
        {"-d"},        // no stage
        {"-i", "-dd"},
        {"-i", "-r", "-d"},
    };
    for (const auto &args : bad) {
        ProxyOptions o;
        std::string line;
        for (const auto &a : args) line += a + " ";
        EXPECT_FALSE(parse(args, o)) << line;
    }
}

TEST(ProxyOptions, StagesAndOperations) {
    struct Case {
        std::vector<std::string> args;
        int options;
        const char *mode, *word;
    } cases[] = {
        {{"-i", "-rw"}, 0x1 | 0x4 | 0x8, "-rw", "-rw"},
        {{"-f", "-rw"}, 0x2 | 0x4 | 0x8, "-rw", "-rw"},
        {{"-i", "-r"}, 0x1 | 0x4, "-r", "-r"},
        {{"-i", "-w"}, 0x1 | 0x8, "-w", "-w"},
        {{"-i", "-d"}, 0x1 | 0x10, "-d", "-d"},
        {{"-f", ""}, 0x2, "", ""},  // stage 2 with nothing to do
        {{"-i", "-p /u/ann/jobs 12 east.example 2 a.out 140 -w"},
         0x1 | 0x20 | 0x8,
         "-w",
         "-p /u/ann/jobs 12 east.example 2 a.out 140 -w"},
        {{"-i", "-p /u/ann 3 h 1 x 100"}, 0x1 | 0x20, "", "-p /u/ann 3 h 1 x 100"},
        {{"-i", "-p /u/ann 3 h 1 x 100 -rw"}, 0x1 | 0x20 | 0xc, "-rw", "-p /u/ann 3 h 1 x 100 -rw"},
    };
    for (const Case &c : cases) {
        ProxyOptions o;
        ASSERT_TRUE(parse(c.args, o)) << c.word;
        EXPECT_EQ(c.options, o.options) << c.word;
        EXPECT_EQ(c.mode, o.fileMode()) << c.word;
        EXPECT_EQ(c.word, o.stageTwoWord()) << c.word;
    }
    ProxyOptions v;
    ASSERT_TRUE(parse({"-v"}, v));
    EXPECT_TRUE(v.version);
}

TEST(ProxyOptions, AReparseWordIsSplitIntoCheckedFields) {
    ProxyOptions o;
    ASSERT_TRUE(parse({"-i", "-p /u/ann/jobs 12 east.example 2 a.out 140"}, o));
    EXPECT_EQ("/u/ann/jobs", o.submit_cwd);
    EXPECT_EQ(12, o.jobid);
    EXPECT_EQ("east.example", o.schedd_host);
    EXPECT_EQ(2, o.step_count);
    EXPECT_EQ("a.out", o.executable_name);
    EXPECT_EQ(140, o.route_code);

    const std::string longField(ProxyOptions::MAX_FIELD + 1, 'a');
    const std::vector<std::string> bad = {
        "-p /u/my jobs 12 h 2 a.out 140",       // a blank shifts the fields
        "-p /u/ann 12 h 2 a.out",               // a field missing
        "-p /u/ann 12 h 2 a.out 140 -w extra",  // one too many
        "-p /u/ann x12 h 2 a.out 140",          // not a number
        "-p /u/ann 12 h 0 a.out 140",           // no steps
        "-p /u/ann -1 h 2 a.out 140",
        "-p /u/ann 12 h 2 a.out 99999999999",
        "-p  12 h 2 a.out 140",           // an empty field
        "-p /u/ann 12 h 2 a.out 140 -d",  // no delete after a re-parse
        "-p /u/a\tnn 12 h 2 a.out 140",   // a control character
        "-p " + longField + " 12 h 2 a.out 140",
    };
    for (const std::string &w : bad) {
        ProxyOptions b;
        EXPECT_FALSE(parse({"-i", w}, b)) << w;
    }
    // The word must be the second argument.
    ProxyOptions late;
    EXPECT_FALSE(parse({"-i", "-w", "-p /u/ann 12 h 2 a.out 140"}, late));
}

}  // namespace

namespace {

// The program does its identity change itself from root, started by the
// schedd: it is never installed set-user-ID or set-group-ID.
TEST(ProxyOptions, TheProgramIsNotSetUserId) {
    struct stat st;
    ASSERT_EQ(0, stat(MIROZ_BINARY_DIR "/auxiliary/mzuserproxy", &st));
    EXPECT_EQ(0u, st.st_mode & (S_ISUID | S_ISGID));
}

}  // namespace
