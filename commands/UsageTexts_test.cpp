// The usage texts of the commands as a user sees them: the short usage
// (-?), the extended help (-H) and the usage after an unknown option, with
// the exit status, compared with the files in testdata/usage. The program
// path getopt puts into its own line is written "<bin>".
//
// After an intended change of a text, MZ_WRITE_USAGE_TEXTS=1 writes the
// files anew from the programs (then read the difference).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/RunCommand.h"

namespace {

const char *const commands[] = {
    "mzacctmrg",  "mzbind",         "mzcancel",  "mzchres",    "mzckpt",
    "mzclass",    "mzclusterauth",  "mzctl",     "mzfavorjob", "mzfavoruser",
    "mzfrontend", "mzfs",           "mzhold",    "mzmkres",    "mzmodify",
    "mzmovejob",  "mzmovespool",    "mzpreempt", "mzprio",     "mzqres",
    "mzrmres",    "mzrunscheduler", "mzstatus",  "mzsubmit",   "mzsummary"};

const char *const cases[] = {"-?", "-H", "-%"};

std::string replace_all(std::string s, const std::string &from, const std::string &to) {
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
        s.replace(at, from.size(), to);
    return s;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class UsageTexts : public ::testing::TestWithParam<const char *> {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mzusage.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        _dir = tmpl;
        _config = _dir + "/Miroz_config";
        std::ofstream(_config) << "MIROZ_BASE = " << _dir << "\nCENTRAL_MANAGERS = localhost\n";
    }
    void TearDown() override {
        unlink(_config.c_str());
        rmdir(_dir.c_str());
    }

    // Every case of the command, one after the other, each under a line
    // that names it and its exit status.
    std::string listing(const std::string &command) {
        std::string bin = std::string(MIROZ_BINARY_DIR) + "/commands";
        std::string all;
        for (const char *c : cases) {
            mztest::Outcome o = mztest::run_command(bin + "/" + command, {c}, _config);
            all += "== " + command + " " + c + " (status " + std::to_string(o.status) + ")\n";
            all += replace_all(o.out, bin + "/", "<bin>/");
        }
        return all;
    }

    std::string _dir, _config;
};

TEST_P(UsageTexts, AreAsWritten) {
    std::string command = GetParam();
    std::string path =
        std::string(MIROZ_SOURCE_DIR) + "/commands/testdata/usage/" + command + ".txt";
    std::string now = listing(command);
    if (getenv("MZ_WRITE_USAGE_TEXTS")) {
        std::ofstream(path, std::ios::binary) << now;
        return;
    }
    std::string want = read_file(path);
    ASSERT_FALSE(want.empty()) << path << " is missing";
    EXPECT_EQ(want, now);
}

// The commands that answer -? before their own option parsing take -H and
// -v among their options: each ends the command with status 0 at the
// first of them, after an option that takes effect later (-q) too, and -v
// prints the version line under the command's name. (The -H text itself
// is recorded above.)
TEST_F(UsageTexts, HelpAndVersionLettersEndTheCommandWithStatusZero) {
    const std::string bin = std::string(MIROZ_BINARY_DIR) + "/commands/";
    struct Command {
        const char *name;
        bool quiet;  // takes -q
    };
    const Command which[] = {{"mzckpt", true},
                             {"mzclusterauth", false},
                             {"mzctl", true},
                             {"mzmovejob", false},
                             {"mzrunscheduler", true}};
    struct Case {
        std::vector<std::string> args;
        bool version;
        bool quiet;
    };
    const Case cases[] = {{{"-v"}, true, false},
                          {{"-vH"}, true, false},
                          {{"-Hv"}, false, false},
                          {{"-q", "-v"}, true, true},
                          {{"-q", "-H"}, false, true}};
    for (const Command &command : which) {
        SCOPED_TRACE(command.name);
        const mztest::Outcome help = mztest::run_command(bin + command.name, {"-H"}, _config);
        ASSERT_EQ(0, help.status) << help.out;
        for (const Case &c : cases) {
            if (c.quiet && !command.quiet) continue;
            const std::string said = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
            const mztest::Outcome o = mztest::run_command(bin + command.name, c.args, _config);
            EXPECT_EQ(0, o.status) << said << ": " << o.out;
            if (c.version) {
                std::string line = command.name;
                line.resize(16, ' ');
                EXPECT_EQ(0u, o.out.rfind(line + " ", 0)) << said << ": " << o.out;
                EXPECT_NE(' ', o.out.size() > 17 ? o.out[17] : ' ') << said << ": " << o.out;
                EXPECT_EQ(1, std::count(o.out.begin(), o.out.end(), '\n')) << said << ": " << o.out;
            } else if (!c.quiet) {
                // (mzctl's quiet mode silences its help as well.)
                EXPECT_EQ(help.out, o.out) << said;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, UsageTexts, ::testing::ValuesIn(commands),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             return std::string(i.param);
                         });

}  // namespace
