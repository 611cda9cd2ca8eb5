// mzbind as a user runs it: the refusals of its options with their
// messages, usage line and status before anything is sent, and the
// information options.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "testing/MzTestCluster.h"
#include "testing/RunCommand.h"

namespace {

// Runs the built mzbind in a process of its own and compares its output and status. No cluster is
// started, because each case must end before a request is sent. The usage line is kept in one
// place and added to the expected messages, since a refusal prints its reason first and then that
// line.
const std::string program = MIROZ_BINARY_DIR "/commands/mzbind";
const std::string usage =
    "Usage: mzbind { -? | -H | -v | [ -q ] [ -m soft|firm ] { -r | -R reservation_id } "
    "jobsteplist }\n";

class MzbindTest : public ::testing::Test {
  protected:
    // The file holds a single line break, so a configuration exists but sets no keyword.
    void SetUp() override { std::ofstream(config) << "\n"; }
    mztest::Outcome run(const std::vector<std::string> &args) {
        return mztest::run_command(program, args, config);
    }
    mztest::TempDir dir{"mzbind"};
    // Built from dir's path, so dir must stay declared above it: members are initialised in the
    // order of their declaration.
    std::string config = dir.path() + "/Miroz_config";
};

TEST_F(MzbindTest, RefusalsBeforeAnythingIsSent) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    // The output must match completely. Naming neither -r nor -R, as in the second case, and
    // naming both, as in the third, end the same way: the usage line without a reason.
    const std::vector<Case> cases = {
        {{}, usage, 1},
        {{"h.1.0"}, usage, 1},
        {{"-r", "-R", "h.5.r", "h.1.0"}, usage, 1},
        {{"-x", "-r", "h.1.0"}, usage, 1},
        {{"-m", "hard", "-r", "h.1.0"},
         "mzbind: 2512-895 The binding method must be soft or firm.\n" + usage,
         1},
        {{"-R"},
         "mzbind: 2512-881 The ID of an existing reservation must be provided when binding job "
         "steps to a reservation.\n" +
             usage,
         1},
        {{"-R", "h.r.x", "h.1.0"},
         "mzbind: 2512-885 The ID of an existing reservation to which job steps are bound must be "
         "in the format [host.]rid[r[.oid]].\n" +
             usage,
         1},
        {{"-R", "h.5.r.3"},
         "mzbind: 2512-880 A list of job steps must be specified when binding to or unbinding "
         "from a reservation.\n" +
             usage,
         1},
        {{"-r"},
         "mzbind: 2512-880 A list of job steps must be specified when binding to or unbinding "
         "from a reservation.\n" +
             usage,
         1},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const std::string &a : c.args) line += a + " ";
        // Several cases expect the same text, so the trace names the arguments of the one that
        // failed.
        SCOPED_TRACE(line);
        mztest::Outcome r = run(c.args);
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ(c.status, r.status);
    }
}

TEST_F(MzbindTest, InformationOptions) {
    mztest::Outcome q = run({"-?"});
    EXPECT_EQ(usage, q.out);
    EXPECT_EQ(0, q.status);
    mztest::Outcome h = run({"-H"});
    EXPECT_EQ(0, h.status);
    // The first text includes the blank line that follows a paragraph by default. The last one
    // spans the end of the shared job step paragraph and the start of mzbind's own, so it fails if
    // they are separated or reordered.
    for (const char *line :
         {" -m  Specifies binding method: soft or firm.\n\n",
          " -r  Specifies unbind operation.\n\n     The list of job steps will be unbound from "
          "whichever reservation\n",
          " jobsteplist\n\n     A blank-delimited list of job steps to be bound to the\n",
          "     stepid - The step ID assigned to the job step when it was submitted.\n"
          "              The default is that all steps of the job will be bound\n"})
        EXPECT_NE(std::string::npos, h.out.find(line)) << line << h.out;
}

}  // namespace
