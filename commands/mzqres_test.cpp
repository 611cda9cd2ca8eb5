// mzqres as a user runs it: the refusals of its options, with their
// messages, usage line and status, before the central manager is asked;
// and the information options.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "testing/MzTestCluster.h"
#include "testing/RunCommand.h"

namespace {

const std::string program = MIROZ_BINARY_DIR "/commands/mzqres";
const std::string usage =
    "Usage: mzqres { -? | -H | -v | -W | [ -l | -r ] [ -s ] [ [ -u userlist ] [ -g grouplist ] "
    "[ -h all | -h hostlist ] [ -B all | -B base_partition_list ] [ -b begin_time ] [ -e "
    "end_time ] | -R reservationlist ] }\n";
const std::string bad_time =
    "mzqres: 2512-891  The time must be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n";
const std::string bad_ids =
    "mzqres: 2512-252 Encountered one or more errors while processing the list of reservation "
    "IDs.\n";

class MzqresTest : public ::testing::Test {
  protected:
    void SetUp() override { std::ofstream(config) << "\n"; }
    mztest::Outcome run(const std::vector<std::string> &args) {
        return mztest::run_command(program, args, config);
    }
    mztest::TempDir dir{"mzqres"};
    std::string config = dir.path() + "/Miroz_config";
};

TEST_F(MzqresTest, RefusalsBeforeTheQuery) {
    const std::string d = "01/02/2031";
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    const std::vector<Case> cases = {
        {{"x"}, usage, 1},
        {{"-x"}, usage, 1},
        {{"-l", "-r"},
         "mzqres: 2512-038 The -r option and the -l option are not compatible.\n" + usage,
         1},
        {{"-r", "-l"},
         "mzqres: 2512-038 The -l option and the -r option are not compatible.\n" + usage,
         1},
        {{"-h", "m1", "-B", "all"},
         "mzqres: 2512-039 The -B option is not compatible with any of the following options: "
         "-h.\n" +
             usage,
         1},
        {{"-B", "all", "-h", "m1"},
         "mzqres: 2512-039 The -B option is not compatible with any of the following options: "
         "-h.\n" +
             usage,
         1},
        {{"-u"},
         "mzqres: 2512-251 No userlist was specified. A userlist is required with the -u "
         "option.\n" +
             usage,
         1},
        {{"-g"},
         "mzqres: 2512-848 No grouplist was specified. grouplist is required with the -g "
         "option.\n" +
             usage,
         1},
        {{"-R"},
         "mzqres: 2512-848 No reservationlist was specified. A reservationlist is required with "
         "the -R option.\n" +
             usage,
         1},
        {{"-b"}, bad_time + usage, 1},
        {{"-b", d, "10:00", "11:00"}, usage, 1},
        {{"-R", "5", "-b", d, "10:00"}, bad_time + usage, 1},
        {{"-R", "5", "-b", d, "10:00", "-e", d, "10:00"}, bad_time + usage, 1},
        {{"-R", "5.r.3", "-e", d, "10:00"}, bad_ids, 1},
        {{"-R", "5", "-u", "ann"},
         "mzqres: 2512-039 The -R option is not compatible with any of the following options: "
         "-u, -g, -h, -B, -b, -e.\n" +
             usage,
         1},
        {{"-R", "node1.x"},
         "mzqres: 2512-870 Encountered one or more errors while processing the list of "
         "reservation IDs.\n",
         1},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const std::string &a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        mztest::Outcome r = run(c.args);
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ(c.status, r.status);
    }
}

TEST_F(MzqresTest, InformationOptions) {
    mztest::Outcome q = run({"-?"});
    EXPECT_EQ(usage, q.out);
    EXPECT_EQ(0, q.status);
    mztest::Outcome h = run({"-H"});
    EXPECT_EQ(0, h.status);
    for (const char *line : {" -W  Specifies that the width of columns in tabular output will be\n",
                             " -l  Specifies that a long listing be generated for each\n",
                             " -h all\n -h hostlist\n\n", " -B all\n -B base_partition_list\n\n",
                             "     r    - Indicates that this is a reservation ID. Optional.\n\n"})
        EXPECT_NE(std::string::npos, h.out.find(line)) << line << h.out;
}

}  // namespace
