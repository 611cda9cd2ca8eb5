// mzchres as a user runs it: the refusals of its options with their
// messages, usage line and status before anything is sent, and the
// information options.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "testing/MzTestCluster.h"
#include "testing/RunCommand.h"

namespace {

// The build supplies the directory as a string literal, which the compiler joins to the path. The
// tests therefore run the command from the build tree, not one found on the search path.
const std::string program = MIROZ_BINARY_DIR "/commands/mzchres";
// The full expected line, compared as a whole. It repeats the words in usage() of the command, so
// adding or reordering an option there means editing this string as well.
const std::string usage =
    "Usage: mzchres { -? | -H | -v | [ -q ] [ -t [ + | - ] start_time ] [ -d [ + | - ] duration "
    "] [ -n [ + | - ] number_of_nodes | -h free | -h [ + | - ] hostlist | -j jobstep | -f "
    "job_command_file | -c number_of_zb_cnodes | -F host_file ] [ -U [ + | - ] userlist ] [ -G "
    "[ + | - ] grouplist ] [ -s { yes | no } ] [ -i { yes | no } ] [ -u user ] [ -g group ] [ -m "
    "binding_method ] [ -o ] [ -e expiration ] -R reservation }\n";
// Shared by the three -t cases in the table that are refused for their form: no value at all, too
// many words, and a crontab string with a date added after its five fields.
const std::string bad_start =
    "mzchres: 2512-846 Either the start time was not specified or the time format is not "
    "valid.\n     For a one-time reservation, the start time must be specified using the "
    "format:\n     [mm/dd[/[cc]yy] ]HH:MM.\n\n     For a recurring reservation, the start time "
    "must be specified\n     using the crontab format of 'minute hour day_of_month month "
    "day_of_week'.\n";

// Used for -d, -n, -c, -s and -i. The first literal is wrapped in std::string because two
// character pointers cannot be added with +.
std::string missing(const char *option) {
    return std::string("mzchres: 2512-872 The argument for the ") + option +
           " option is missing or missing a blank.\n";
}
// The word appears twice without an article, as in "No user was specified. user is required with
// the -u option." The -h and -F messages say "A hostlist" and "A host_file", so those two cases
// spell out their text in the table.
std::string no_value(const std::string &what, const char *option) {
    return "mzchres: 2512-848 No " + what + " was specified. " + what + " is required with the " +
           option + " option.\n";
}
// The option named is the later of the two on the command line: "-n 3 -c 2" is refused for -c. The
// list of others is passed as text because its order differs from option to option.
std::string not_compatible(const char *option, const char *others) {
    return std::string("mzchres: 2512-039 The ") + option +
           " option is not compatible with any of the following options: " + others + ".\n";
}

// Each test gets a fresh fixture object, and so its own directory and configuration file; nothing
// one test writes is seen by the next.
class MzchresTest : public ::testing::Test {
  protected:
    // Writes a configuration file that holds just an empty line. The stream is a temporary, so it
    // is flushed and closed at the end of this statement, before any command reads the file.
    void SetUp() override { std::ofstream(config) << "\n"; }
    mztest::Outcome run(const std::vector<std::string> &args) {
        return mztest::run_command(program, args, config);
    }
    // Must stay ahead of config, whose initializer calls dir.path(). Members are built in the
    // order of declaration, so swapping them would use the directory before it exists.
    mztest::TempDir dir{"mzchres"};
    std::string config = dir.path() + "/Miroz_config";
};

TEST_F(MzchresTest, RefusalsBeforeAnythingIsSent) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    // Each row holds the arguments, the complete output and the status. Some rows differ in a
    // single detail: "-t + soon" has a sign but no number and gets the bare usage, while "-t -R 5"
    // has no value and gets the message too. "-d + 30 40" fails for its extra word. In the rows
    // for an empty list after a sign, such as "-U -", the message stands alone without the usage.
    const std::vector<Case> cases = {
        // Nothing asked: the usage, and nothing wrong.
        {{"-R", "5"}, usage, 0},
        {{"-d", "30"}, "mzchres: 2512-869 2512-869 Reservation ID is required.\n" + usage, 1},
        {{"-R"}, no_value("reservation", "-R") + usage, 1},
        {{"-t", "-R", "5"}, bad_start + usage, 1},
        {{"-t", "12/30/2031", "10:00", "x", "-R", "5"}, bad_start + usage, 1},
        {{"-t", "0 10 * * 1 12/30/2031", "-R", "5"}, bad_start + usage, 1},
        {{"-t", "+", "soon", "-R", "5"}, usage, 1},
        {{"-d", "-R", "5"}, missing("-d") + usage, 1},
        // The sign belongs to -d's number only when it is a word of -d.
        {{"-d", "-n", "2", "-R", "5"}, missing("-d") + usage, 1},
        {{"-d", "+", "30", "40", "-R", "5"}, usage, 1},
        {{"-n", "-R", "5"}, missing("-n") + usage, 1},
        {{"-n", "3", "-c", "2", "-R", "5"}, not_compatible("-c", "-n, -h, -j, -f, -F") + usage, 1},
        {{"-h", "a", "-F", "f", "-R", "5"}, not_compatible("-F", "-n, -j, -f, -c, -h") + usage, 1},
        {{"-j", "1.0", "-h", "a", "-R", "5"},
         not_compatible("-h", "-n, -j, -f, -c, -F") + usage,
         1},
        {{"-h", "-R", "5"},
         "mzchres: 2512-250 No hostlist was specified. A hostlist is required with the -h "
         "option.\n" +
             usage,
         1},
        {{"-h", "+", "-R", "5"},
         "mzchres: 2512-262 Encountered one or more errors while processing the list of host "
         "names.\n",
         1},
        {{"-U", "-R", "5"}, no_value("userlist", "-U") + usage, 1},
        {{"-U", "-", "-R", "5"},
         "mzchres: 2512-263 Encountered one or more errors while processing the list of user "
         "names.\n",
         1},
        {{"-G", "-R", "5"}, no_value("grouplist", "-G") + usage, 1},
        {{"-G", "+", "-R", "5"},
         "mzchres: 2512-849 Encountered one or more errors while processing the list of group "
         "names.\n",
         1},
        {{"-j"}, no_value("jobstep", "-j") + usage, 1},
        {{"-f"}, no_value("job_command_file", "-f") + usage, 1},
        {{"-F"},
         "mzchres: 2512-848 No host_file was specified. A host_file is required with the -F "
         "option.\n" +
             usage,
         1},
        {{"-c"}, missing("-c") + usage, 1},
        {{"-c", "two", "-R", "5"}, usage, 1},
        {{"-s"}, missing("-s") + usage, 1},
        {{"-i"}, missing("-i") + usage, 1},
        {{"-s", "maybe", "-R", "5"}, usage, 1},
        {{"-u"}, no_value("user", "-u") + usage, 1},
        {{"-g"}, no_value("group", "-g") + usage, 1},
        {{"-m"}, "mzchres: 2512-895 The binding method must be soft or firm.\n" + usage, 1},
        {{"-m", "hard", "-R", "5"},
         "mzchres: 2512-895 The binding method must be soft or firm..\n" + usage,
         1},
        {{"-e", "-R", "5"},
         "mzchres: 2512-776 Either the expiration time was not specified or the time format is "
         "not valid.\n     The time should be specified using the format:  [mm/dd[/[cc]yy] "
         "]HH:MM.\n" +
             usage,
         1},
        {{"-e", "a", "b", "c", "-R", "5"}, usage, 1},
        {{"-x", "-R", "5"}, usage, 1},
        {{"-R", "5", "extra"}, usage, 1},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const std::string &a : c.args) line += a + " ";
        // Puts the joined arguments, for instance "-d -R 5 ", into any failure report from this
        // pass. Without it a failed comparison would not tell which row it came from.
        SCOPED_TRACE(line);
        mztest::Outcome r = run(c.args);
        // Whole-string equality also fails on an extra or missing line. EXPECT rather than ASSERT
        // lets the remaining rows run after a mismatch.
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ(c.status, r.status);
    }
}

TEST_F(MzchresTest, InformationOptions) {
    mztest::Outcome q = run({"-?"});
    EXPECT_EQ(usage, q.out);
    EXPECT_EQ(0, q.status);
    mztest::Outcome v = run({"-v"});
    // rfind with position 0 can match only at the start, so this is a prefix test. What follows
    // the name is left open, as the version text may change.
    EXPECT_EQ(0u, v.out.rfind("mzchres ", 0)) << v.out;
    EXPECT_EQ(0, v.status);
    mztest::Outcome h = run({"-H"});
    EXPECT_EQ(0, h.status);
    // Pins the start of the help: the usage, an empty line, the heading and the first option.
    EXPECT_EQ(0u, h.out.rfind(usage + "\nOptions:\n\n -?  Provides a short usage message.\n", 0))
        << h.out;
    // The fragments are chosen at the joints between entries, where a wrong newline or blank would
    // show, and not to cover the whole text. Each is searched for on its own, so their order in
    // the output is not checked.
    for (const char *line :
         {" -t [ + | - ] start_time\n\n     For a one-time reservation, specifies a new start "
          "time for the reservation.\n",
          " -h free\n -h [ + | - ] hostlist\n\n     Specifies a change to the list of machines "
          "to be reserved.\n",
          "     be included in the reservation.\n     \n -j jobstep\n\n",
          "              The stepid is required.\n\n -f job_command_file\n\n",
          " -s { yes | no }\n\n     SHARED mode is enabled when the reserved word \"yes\" is "
          "specified.\n",
          " -o\n\n     Modify only a single occurrence of a recurring reservation.",
          " -R reservation\n\n     Specifies the reservation ID to be modified. Input\n     for "
          "reservation ID takes the form [host.]rid[.r] where:\n     host - Is the name",
          "     r    - Indicates that this is a reservation ID. Optional.\n\nNote that it is "
          "possible",
          "issue the mzqres command.\n\n"})
        EXPECT_NE(std::string::npos, h.out.find(line)) << line << h.out;
    // The occurrence line belongs to the commands that take occurrence ids.
    EXPECT_EQ(std::string::npos, h.out.find("oid - ")) << h.out;
}

}  // namespace
