// Both daemons with configurations an unlucky administrator writes: a FIFO
// where a file belongs, and values that cannot be read.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <string>

#include "testing/MzTestCluster.h"

namespace {

const char *const schedd_program = MIROZ_BINARY_DIR "/schedd/Miroz_schedd";
const char *const negotiator_program = MIROZ_BINARY_DIR "/cm/Miroz_negotiator";

class DaemonSettingsTest : public ::testing::Test {
  protected:
    // The output file is named after the part of the program path behind the last slash: a path
    // ending in /schedd/Miroz_schedd gives Miroz_schedd.out in the cluster's directory. Without a
    // slash, rfind yields npos, npos + 1 wraps to 0, and the whole name is used.
    std::string out(const char *program) const {
        std::string base = std::string(program).substr(std::string(program).rfind('/') + 1);
        return mztest::read_file(cluster.dir() + "/" + base + ".out");
    }
    // The line of the configuration file that sets keyword (1 = first).
    int line_of(const std::string &keyword) const {
        // The file is read anew at each call, so the number fits the configuration as it stands
        // then. A line matches when it starts with the keyword and one space, in the same case; a
        // longer keyword with the same beginning does not match. The first match counts, and 0
        // means none.
        std::ifstream in(cluster.config_file());
        std::string text;
        for (int n = 1; std::getline(in, text); n++)
            if (text.compare(0, keyword.size() + 1, keyword + " ") == 0) return n;
        return 0;
    }

    // gtest builds a new fixture for each test, so the two tests do not share a cluster object.
    mztest::TestCluster cluster;
};

// A FIFO as the configuration or the administration file kept both daemons
// waiting for a writer, without a word; now they end with a message.
TEST_F(DaemonSettingsTest, AFifoForAConfigurationFileEndsStartUpWithAMessage) {
    std::string fifo = cluster.dir() + "/fifo";
    // Opening a FIFO for reading blocks until some process opens it for writing. Nothing here does
    // so before the wait below is over, so a daemon that simply opened the file would hang.
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const struct {
        const char *what;
        bool global;  // the global file is the FIFO, else the administration file
    } cases[] = {{"configuration file", true}, {"administration file", false}};
    for (const auto &t : cases) {
        for (const char *program : {schedd_program, negotiator_program}) {
            SCOPED_TRACE(std::string(t.what) + ", " + program);
            // Written on each pass, before the administration case appends its own line to the
            // file.
            cluster.write_config();
            std::vector<std::string> env;
            if (t.global) {
                env.push_back("MIROZ_CONFIG=" + fifo);
            } else {
                // Append mode keeps the configuration just written. The stream is a temporary, so
                // it is flushed and closed at the end of this statement, before the daemon starts.
                std::ofstream(cluster.config_file(), std::ios::app)
                    << "ADMIN_FILE = " << fifo << "\n";
            }
            // Each program runs once per case and is judged by the same .out file, so what an
            // earlier run left there is dropped first. The result is ignored because the file need
            // not exist yet.
            truncate((cluster.dir() + "/" +
                      std::string(program).substr(std::string(program).rfind('/') + 1) + ".out")
                         .c_str(),
                     0);
            mztest::Child *d = cluster.start(program, {"-f"}, env);
            ASSERT_NE(nullptr, d);
            bool ended = d->wait_exit(15000);
            if (!ended) {
                // Let a waiting reader go, so that the test ends.
                int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                if (w >= 0) close(w);
                d->stop();
            }
            // Asserted after the clean-up above, since a failing ASSERT leaves the test at once
            // and would skip stopping the daemon.
            ASSERT_TRUE(ended) << "the daemon waited on the FIFO\n" << out(program);
            // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first; a
            // daemon killed by a signal fails the check too.
            EXPECT_TRUE(WIFEXITED(d->wait_status()) && WEXITSTATUS(d->wait_status()) != 0)
                << out(program);
            EXPECT_NE(std::string::npos, out(program).find(fifo + ", line 0: cannot read the " +
                                                           t.what + ": it is not a regular file"))
                << out(program);
        }
    }
}

TEST_F(DaemonSettingsTest, ValuesThatCannotBeReadAreReportedWithFileLineKeywordAndValue) {
    ASSERT_TRUE(cluster.start_munge());
    // One file serves both daemons, and each is checked for its own keywords only. Every setting
    // starts its line and has a space before the equals sign, as line_of needs.
    cluster.write_config(
        "SCHEDD_DEBUG = D_DAEMON\nSCHEDD_INTERVAL = 10 minutes\nMAX_SCHEDD_LOG = -5\n"
        "MIROZ_STARTD_PORT = abc\n"
        "Max_CM_cycle_delay = 60s\nMAX_NEGOTIATOR_LOG = -1\n");
    const std::string file = cluster.config_file();
    struct Expect {
        const char *keyword;
        const char *rest;
    };
    const struct {
        const char *program;
        const char *log;
        const char *ready;
        std::vector<Expect> lines;
    } cases[] = {
        {schedd_program,
         "ScheddLog",
         "init_wakeup_timers:",
         {{"SCHEDD_INTERVAL", " = \"10 minutes\" is not a whole number; the default 120 is used."},
          {"MAX_SCHEDD_LOG",
           " = \"-5\" is below the least value 0; the default 67108864 is "
           "used."},
          // Read with the ports, before the log is open.
          {"MIROZ_STARTD_PORT", " = \"abc\" is not a whole number; the default 9611 is used."}}},
        {negotiator_program,
         "CMLog",
         "STARTING UP",
         {{"Max_CM_cycle_delay", " = \"60s\" is not a whole number; the default 60 is used."},
          {"MAX_NEGOTIATOR_LOG",
           " = \"-1\" is below the least value 0; the default 67108864 "
           "is used."}}},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.program);
        mztest::Child *d = cluster.start(t.program, {"-f"});
        ASSERT_NE(nullptr, d);
        std::string log = cluster.dir() + "/log/" + t.log;
        // The text is read only after the daemon has logged its ready mark, so that the messages
        // of the start-up are there to be found.
        ASSERT_TRUE(cluster.wait_for_log(log, t.ready, 10000))
            << mztest::read_file(log) << out(t.program);
        // A message may be in the log or, if it came before the log was open, in the program's
        // output, so both are searched as one text.
        std::string text = mztest::read_file(log) + out(t.program);
        for (const Expect &e : t.lines) {
            std::string line =
                file + ", line " + std::to_string(line_of(e.keyword)) + ": " + e.keyword + e.rest;
            EXPECT_NE(std::string::npos, text.find(line)) << line << "\n" << text;
        }
        d->stop();
    }
}

}  // namespace
