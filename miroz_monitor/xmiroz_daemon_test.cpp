// The programs as a user starts them: the version line without a display,
// the start-up errors, and the main window on a private X display.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "miroz_monitor/XvfbDisplay.h"
#include "testing/Eventually.h"
#include "testing/MzTestCluster.h"

namespace {

const std::string xmiroz = MIROZ_BINARY_DIR "/miroz_monitor/xmiroz";
const std::string xmiroz_so = MIROZ_BINARY_DIR "/miroz_monitor/xmiroz_so";

// A file that cannot be opened gives an empty string, so a caller can poll a log before the
// program has created it.
std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Status -1 covers a program that could not be started, one that outlasted the wait and one ended
// by a signal; only in the last case is the output filled in.
struct Outcome {
    int status = -1;  // exit status, -1 when it did not exit
    std::string output;
};

// Runs the program to its end with the extra environment; its standard
// output and error go to one file.
Outcome run(const std::string &program, const std::vector<std::string> &args,
            const std::vector<std::string> &env, const std::string &dir) {
    // The counter gives every run in this process its own file, run1.out, run2.out and so on, so
    // runs that share a directory do not mix their output.
    static int count = 0;
    std::string out = dir + "/run" + std::to_string(++count) + ".out";
    mztest::Child c;
    Outcome r;
    if (!c.start(program, args, env, out)) return r;
    if (!c.wait_exit(120000)) return r;
    int st = c.wait_status();
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.output = slurp(out);
    return r;
}

// Each test gets its own display and cluster. The fatal assertion in SetUp keeps the test body
// from running when no display came up.
class XmirozProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(display.ok()) << "no X display could be started";
        cluster.write_config();
    }
    // The caller's entries go last, after the display's variables and MIROZ_CONFIG.
    std::vector<std::string> env(std::vector<std::string> more = {}) {
        std::vector<std::string> e = display.env();
        e.push_back("MIROZ_CONFIG=" + cluster.config_file());
        e.insert(e.end(), more.begin(), more.end());
        return e;
    }

    mztest::XvfbDisplay display;
    mztest::TestCluster cluster;
};

// The version argument stands between two others, so it must be recognized in any position and
// before the stray "extra" is refused. DISPLAY is empty, so an attempt to open the display would
// fail.
TEST(XmirozVersion, AnyArgumentBeginningWithVPrintsTheVersionWithoutADisplay) {
    mztest::TempDir dir("mzxmiroz");
    for (const std::string &program : {xmiroz, xmiroz_so}) {
        for (const char *arg : {"-v", "-verbose"}) {
            Outcome r = run(program, {"-prompt", arg, "extra"}, {"DISPLAY="}, dir.path());
            EXPECT_EQ(0, r.status) << program << " " << arg;
            std::string name = program.substr(program.rfind('/') + 1);
            // The name must open the output, padded to 16 characters and followed by one more
            // blank: xmiroz has 6 letters and gets 10 blanks of padding, xmiroz_so gets 7. A name
            // longer than 16 would make the unsigned subtraction wrap.
            EXPECT_EQ(0u, r.output.find(name + std::string(16 - name.size(), ' ') + " "))
                << r.output;
            EXPECT_NE(std::string::npos, r.output.find("  194\n")) << r.output;
        }
    }
}

// Both programs must give the same text, so the usage line names xmiroz even when xmiroz_so was
// started.
TEST_F(XmirozProgram, StartUpErrorsEndWithTheirTextAndStatusOne) {
    struct Case {
        std::vector<std::string> args;
        std::string config;  // "" keeps the cluster's configuration
        std::string text;
    } cases[] = {
        {{"leftover"}, "", "Usage: xmiroz [options]"},
        {{"-X", "nosuch"}, "", "2539-112 nosuch is not a valid cluster name."},
        {{"-Xcluster", "nosuch"}, "", "2539-112 nosuch is not a valid cluster name."},
        {{},
         "MIROZ_BASE = /tmp\nCENTRAL_MANAGERS = localhost\n",
         "2539-039 No ADMIN_FILE specified in Miroz_config.  Cannot start xmiroz."},
    };
    for (const Case &c : cases) {
        std::vector<std::string> e = env();
        if (!c.config.empty()) {
            std::string file = cluster.dir() + "/other_config";
            mztest::TestCluster::write_file(file, c.config);
            // The environment now holds MIROZ_CONFIG twice, and the case relies on the later entry
            // taking effect.
            e.push_back("MIROZ_CONFIG=" + file);
        }
        for (const std::string &program : {xmiroz, xmiroz_so}) {
            Outcome r = run(program, c.args, e, cluster.dir());
            EXPECT_EQ(1, r.status) << program << " " << c.text << "\n" << r.output;
            EXPECT_NE(std::string::npos, r.output.find(c.text)) << r.output;
        }
    }
}

// Three start-up settings are given values that have to be corrected: an identifier width of 10,
// an unknown sort key and a refresh of 30 seconds. Each must be reported and replaced without
// ending the program.
TEST_F(XmirozProgram, TheMainWindowShowsTheBannerAndLogsTheMessageArea) {
    std::string log = cluster.dir() + "/messages.log";
    mztest::Child c;
    ASSERT_TRUE(c.start(xmiroz,
                        {"-logging", "-logfile", log, "-xrm", "*jobid_len: 10", "-job_sort",
                         "bogus", "-job_refresh", "30"},
                        env(), cluster.dir() + "/xmiroz.out"));
    // Everything below needs the program to be up, so this wait is fatal when it fails and then
    // prints what the program wrote.
    ASSERT_TRUE(testing_util::eventually(
        [&] { return display.window_titles("Miroz").find("Miroz\n") == 0; },
        std::chrono::seconds(120)))
        << slurp(cluster.dir() + "/xmiroz.out");
    EXPECT_TRUE(testing_util::eventually(
        [&] { return slurp(log).find("Logging started to " + log) != std::string::npos; },
        std::chrono::seconds(60)));
    // The start-up interval is raised to the minimum.
    EXPECT_TRUE(testing_util::eventually(
        [&] {
            std::string l = slurp(log);
            return l.find("Automatic refresh is set to the minimum timeout value, 60 seconds.\n") !=
                       std::string::npos &&
                   l.find("Setting Job Status timeout to 60 seconds\n") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << slurp(log);
    // The output is read once without polling, so both messages must be in the file by the time
    // the log lines above have appeared.
    std::string out = slurp(cluster.dir() + "/xmiroz.out");
    EXPECT_NE(std::string::npos,
              out.find("xmiroz: The sort specification bogus is not valid so the default, "
                       "name, is used."))
        << out;
    EXPECT_NE(std::string::npos,
              out.find("xmiroz: 2539-038 value of jobid_len is not valid, resetting from 10 to "
                       "24."))
        << out;
    EXPECT_TRUE(c.running());
    c.stop();
}

// The title shows the cluster as typed, EAST, and not as the stanza spells it, east. The part
// before the arrow is the cluster marked local.
TEST_F(XmirozProgram, AClusterOptionMatchesWithoutRegardToCaseAndNamesBothClusters) {
    // This must be written before the program starts, since env() only passes on the path of the
    // configuration file.
    cluster.write_config("",
                         "home: type = cluster\n"
                         "\tlocal = true\n"
                         "east: type = cluster\n"
                         "\tcentral_managers = cm1.east\n");
    std::string log = cluster.dir() + "/cluster.log";
    // The submit-only variant with the spelling the usage names.
    mztest::Child c;
    ASSERT_TRUE(c.start(xmiroz_so, {"-Xcluster", "EAST", "-logging", "-logfile", log}, env(),
                        cluster.dir() + "/so.out"));
    ASSERT_TRUE(testing_util::eventually(
        [&] { return display.window_titles("home->EAST").find("home->EAST: Miroz\n") == 0; },
        std::chrono::seconds(120)))
        << slurp(cluster.dir() + "/so.out") << display.window_titles("");
    EXPECT_TRUE(c.running());
    c.stop();
    // An unknown name is refused in a multicluster setup too, here through the short option and
    // the full program.
    Outcome r = run(xmiroz, {"-X", "west"}, env(), cluster.dir());
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.output.find("2539-112 west is not a valid cluster name."))
        << r.output;
}

}  // namespace
