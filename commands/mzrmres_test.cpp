// mzrmres as a user runs it: every refusal of its options, with its message,
// the usage line where it goes with it and the status, before anything is
// sent; and the information options.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "testing/MzTestCluster.h"
#include "testing/RunCommand.h"

namespace {

const std::string program = MIROZ_BINARY_DIR "/commands/mzrmres";
const std::string usage =
    "Usage: mzrmres { -? | -H | -v | [ -q ] [ -b begin_time ] [ -e end_time  ] { [ -u userlist "
    "] [ -g grouplist ] [ -h all | -h hostlist ] [ -B all | -B base_partition_list ] | -R { all "
    "| reservationlist } } }\n";
const std::string bad_time =
    "mzrmres: 2512-891  The time must be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n";
const std::string bad_id =
    "mzrmres: 2512-885 The ID of an existing reservation to which job steps are bound must be in "
    "the format [host.]rid[r[.oid]].\n";

class MzrmresTest : public ::testing::Test {
  protected:
    void SetUp() override { std::ofstream(config) << "\n"; }
    mztest::Outcome run(const std::vector<std::string> &args) {
        return mztest::run_command(program, args, config);
    }
    mztest::TempDir dir{"mzrmres"};
    std::string config = dir.path() + "/Miroz_config";
};

TEST_F(MzrmresTest, RefusalsBeforeAnythingIsSent) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    const std::vector<Case> cases = {
        {{}, usage, 1},
        {{"-q"}, usage, 1},
        {{"5.r"}, usage, 1},
        {{"-x"}, usage, 1},
        {{"-b"}, bad_time + usage, 1},
        {{"-b", "01/02", "10:00", "x"}, bad_time + usage, 1},
        {{"-b", "10:00"}, bad_time + usage, 1},
        {{"-b", "01/02/2031", "10:00", "-e", "01/02/2031", "10:00"}, bad_time + usage, 1},
        {{"-b", "01/02/2031", "11:00", "-e", "01/02/2031", "10:00"}, bad_time + usage, 1},
        {{"-e", "25:00"},
         "mzrmres: The time \"25:00\" is not valid: the hour must be 0 to 23 and the minute 0 to "
         "59.\n" +
             bad_time + usage,
         1},
        {{"-u"},
         "mzrmres: 2512-848 No userlist was specified. userlist is required with the -u "
         "option.\n" +
             usage,
         1},
        {{"-u", ""},
         "mzrmres: 2512-263 Encountered one or more errors while processing the list "
         "of user names.\n" +
             usage,
         1},
        {{"-g"},
         "mzrmres: 2512-848 No grouplist was specified. grouplist is required with the -g "
         "option.\n" +
             usage,
         1},
        {{"-h"},
         "mzrmres: 2512-250 No hostlist was specified. A hostlist is required with the -h "
         "option.\n" +
             usage,
         1},
        {{"-h", ""},
         "mzrmres: 2512-262 Encountered one or more errors while processing the list "
         "of host names.\n" +
             usage,
         1},
        {{"-B"},
         "mzrmres: 2512-877 A base_partition_list was not specified. A "
         "base_partition_list is required with the -B option.\n" +
             usage,
         1},
        {{"-B", ""},
         "mzrmres: 2512-878 Encountered one or more errors while processing the list "
         "of base partition names.\n",
         1},
        {{"-h", "m1", "-B", "all"},
         "mzrmres: 2512-039 The -B option is not compatible with any of the following options: "
         "-h.\n" +
             usage,
         1},
        {{"-B", "all", "-h", "m1"},
         "mzrmres: 2512-039 The -B option is not compatible with any of the following options: "
         "-h.\n" +
             usage,
         1},
        {{"-R"},
         "mzrmres: 2512-848 No reservationlist was specified. reservationlist is required "
         "with the -R option.\n" +
             usage,
         1},
        {{"-R", "all", "h.5.r"}, usage, 1},
        {{"-R", "h.5.r", "-R", "h.6.r"}, usage, 1},
        {{"-R", "h.x.y"}, bad_id + usage, 1},
        {{"-R", "h.5.r.2", "-e", "01/02/2031", "10:00"}, bad_id + usage, 1},
        {{"-b", "01/02/2031", "09:00", "-e", "01/02/2031", "10:00", "-R", "h.5.r.2"},
         bad_id + usage,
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

TEST_F(MzrmresTest, InformationOptions) {
    mztest::Outcome q = run({"-?"});
    EXPECT_EQ(usage, q.out);
    EXPECT_EQ(0, q.status);
    mztest::Outcome h = run({"-H"});
    EXPECT_EQ(0, h.status);
    EXPECT_EQ(0u, h.out.rfind(usage + "\nOptions:\n\n", 0)) << h.out;
    for (const char *line :
         {"\n -b begin_time\n\n     Specifies a begin time using the format [mm/dd[/[cc]yy] "
          "]HH:MM.\n",
          "\n -h all\n -h hostlist\n\n",
          "     reserved word \"all\" to cancel all reservations in the system.\n",
          "     oid - Is the occurrence ID of a recurring reservation. Optional.\n\n"})
        EXPECT_NE(std::string::npos, h.out.find(line)) << line << h.out;
    mztest::Outcome v = run({"-v"});
    EXPECT_EQ(0, v.status);
    EXPECT_EQ(0u, v.out.rfind("mzrmres", 0)) << v.out;
}

}  // namespace
