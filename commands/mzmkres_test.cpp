// mzmkres as a user runs it: the refusals of its options with their
// messages, usage line and status before anything is sent, and the
// information options.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "testing/MzTestCluster.h"
#include "testing/RunCommand.h"

namespace {

// Runs the built mzmkres binary with many argument lists and compares its output and exit status
// with fixed texts. The fixture gives a test its own directory and a configuration file that holds
// a single blank line, and run hands both the arguments and that file to mztest::run_command. The
// refusals are a table walked by one loop that compares the whole output, so a changed space or an
// additional line fails a case. The information options are checked apart, because their status is
// 0 and the long help is only sampled.
const std::string program = MIROZ_BINARY_DIR "/commands/mzmkres";
// It ends with a newline and is joined after a message as it stands, so a case's text is the
// message followed directly by this one.
const std::string usage =
    "Usage: mzmkres { -? | -H | -v | [ -q ] -t start_time -d duration { -n number_of_nodes | -h "
    "free | -h hostlist | -j jobstep | -f job_command_file | -c number_of_zb_cnodes | -F "
    "host_file } [ -U userlist ] [ -G grouplist ] [ -s { yes | no } ] [ -i { yes | no } ] [ -g "
    "group ] [ -m binding_method ] [ -e expiration ] }\n";
// The line breaks and the five-space indents are part of the comparison. The cases that expect it
// always add the usage line after it.
const std::string bad_start =
    "mzmkres: 2512-846 Either the start time was not specified or the time format is not "
    "valid.\n     For a one-time reservation, the start time must be specified using the "
    "format:\n     [mm/dd[/[cc]yy] ]HH:MM.\n\n     For a recurring reservation, the start time "
    "must be specified\n     using the crontab format of 'minute hour day_of_month month "
    "day_of_week'.\n";

// GoogleTest builds a new fixture object for each TEST_F, so neither the directory nor the file is
// shared between tests.
class MzmkresTest : public ::testing::Test {
  protected:
    // The stream is a temporary and closes at the end of the statement, so the file is complete on
    // disk before run starts the command.
    void SetUp() override { std::ofstream(config) << "\n"; }
    mztest::Outcome run(const std::vector<std::string> &args) {
        return mztest::run_command(program, args, config);
    }
    // Must stay above config: members are initialised in the order of their declaration, and
    // config calls dir.path().
    mztest::TempDir dir{"mzmkres"};
    std::string config = dir.path() + "/Miroz_config";
};

TEST_F(MzmkresTest, RefusalsBeforeAnythingIsSent) {
    const std::string t1 = "01/02/2031", t2 = "10:00";
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    // The rows also fix which complaint wins. With no arguments everything is missing, yet only
    // the start time is reported; -n 0 without -t gives only the node count message. A one-time
    // start takes two arguments, t1 and t2, while a recurring one is a single quoted argument. In
    // the 2512-778 row the schedule is minute 0 of hour 9, but the first occurrence is given as
    // 10:00, so the two cannot agree.
    const std::vector<Case> cases = {
        {{}, bad_start + usage, 1},
        {{"-t"}, bad_start + usage, 1},
        {{"-t", "soon"}, bad_start + usage, 1},
        {{"-t", t1, t2, "x"}, bad_start + usage, 1},
        {{"-t", "0 9 * * *", "x"}, bad_start + usage, 1},
        {{"-t", "0 9 * * 1 01/02/2031"}, bad_start + usage, 1},
        {{"-t", "0 9 * * 1 01/02/2031 10:00", "-d", "30", "-n", "1"},
         "mzmkres: 2512-778 The start time specified for the first occurrence of a reservation "
         "does not correspond to a time that the reservation is to occur.\n" +
             usage,
         1},
        {{"-t", t1, t2},
         "mzmkres: 2512-847 Duration of at least 1 minute(s) must be specified.\n" + usage,
         1},
        {{"-t", t1, t2, "-d", "0"},
         "mzmkres: 2512-847 Duration of at least 1 minute(s) must be specified.\n",
         1},
        {{"-t", t1, t2, "-d", "x"}, usage, 1},
        {{"-t", t1, t2, "-d"},
         "mzmkres: 2512-872 The argument for the -d option is missing or missing a blank.\n" +
             usage,
         1},
        {{"-t", t1, t2, "-d", "30"},
         "mzmkres: 2512-875 The method for reserving nodes and the associated data must be "
         "specified using one of the following options: -j, -n, -h, -f, -c, -F.\n" +
             usage,
         1},
        {{"-n", "0"},
         "mzmkres: 2512-852 The minimum number of nodes that may be reserved is 1.\n",
         1},
        {{"-c", "0"},
         "mzmkres: 2512-852 The minimum number of nodes that may be reserved is 1.\n",
         1},
        {{"-n", "2", "-h", "m1"},
         "mzmkres: 2512-039 The -h option is not compatible with any of the following options: "
         "-n, -j, -f, -c, -F.\n" +
             usage,
         1},
        {{"-h", "m1", "-h", "m2"},
         "mzmkres: 2512-039 The -h option is not compatible with any of the following options: "
         "-n, -j, -f, -c, -F.\n" +
             usage,
         1},
        {{"-F", "f", "-n", "1"},
         "mzmkres: 2512-039 The -n option is not compatible with any of the following options: "
         "-h, -j, -f -c, -F.\n" +
             usage,
         1},
        {{"-h"},
         "mzmkres: 2512-250 No hostlist was specified. A hostlist is required with the -h "
         "option.\n" +
             usage,
         1},
        {{"-j"},
         "mzmkres: 2512-848 No jobstep was specified. A jobstep is required with the -j "
         "option.\n" +
             usage,
         1},
        {{"-U"},
         "mzmkres: 2512-848 No userlist was specified. A userlist is required with the -U "
         "option.\n" +
             usage,
         1},
        {{"-G"},
         "mzmkres: 2512-848 No grouplist was specified. grouplist is required with the -G "
         "option.\n" +
             usage,
         1},
        {{"-s", "maybe"}, usage, 1},
        {{"-m", "hard"}, "mzmkres: 2512-895 The binding method must be soft or firm.\n" + usage, 1},
        {{"-e"},
         "mzmkres: 2512-776 Either the expiration time was not specified or the time format is "
         "not valid.\n     The time should be specified using the format:  [mm/dd[/[cc]yy] "
         "]HH:MM.\n" +
             usage,
         1},
        {{"-t", t1, t2, "-d", "30", "-n", "1", "-e", t1, t2},
         "mzmkres: 2512-777 The expiration time cannot be set for a one-time reservation.\n" +
             usage,
         1},
        {{"-t", t1, t2, "-d", "30", "-F", "/nonexistent/hosts"},
         "mzmkres: Cannot open the host file /nonexistent/hosts: No such file or directory.\n",
         1},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const std::string &a : c.args) line += a + " ";
        // The trace lasts until the end of this iteration and adds the arguments to a failure
        // reported below, which would otherwise not tell which row it came from.
        SCOPED_TRACE(line);
        mztest::Outcome r = run(c.args);
        // EXPECT, not ASSERT, so one wrong row does not hide the results of the rows after it.
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ(c.status, r.status);
    }
}

TEST_F(MzmkresTest, InformationOptions) {
    mztest::Outcome q = run({"-?"});
    // The same usage text follows many refusals, but asked for with -? it comes alone and with
    // status 0.
    EXPECT_EQ(usage, q.out);
    EXPECT_EQ(0, q.status);
    mztest::Outcome h = run({"-H"});
    EXPECT_EQ(0, h.status);
    // Each excerpt is searched from the start of the help, so their presence is checked but not
    // their order. On failure both the excerpt and the full help are printed.
    for (const char *line :
         {" -h free\n -h hostlist\n\n     Specifies a blank-delimited list of machines to "
          "reserve.\n",
          " -s { yes | no }\n\n     Specifies SHARED mode if yes.\n", " -c num_zb_cnodes\n\n",
          "     Specifies the method that  will be used when job steps are bound to a\n",
          "issue the mzqres command.\n\n"})
        EXPECT_NE(std::string::npos, h.out.find(line)) << line << h.out;
}

}  // namespace
