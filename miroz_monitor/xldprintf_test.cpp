// gtest before the X headers: they define macros such as None and Bool.
#include <gtest/gtest.h>

#include "miroz_monitor/xldprintf.h"

#include <fstream>
#include <sstream>
#include <vector>

#include "miroz_monitor/globals.h"
#include "miroz_monitor/motif.h"
#include "testing/MzTestCluster.h"

namespace {

// Kept outside the fixture, because ExternDprintfRoutine is a plain function pointer and cannot
// carry an object.
std::vector<std::string> seen;
void collect(const char *text) { seen.push_back(text); }

// Reads through a stream of its own, so it sees only what the writer has flushed. A file that
// cannot be opened reads as an empty string.
std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Sends each message to seen and resets the global flags around every test, so that no test
// depends on the one before.
class Messages : public ::testing::Test {
  protected:
    void SetUp() override {
        seen.clear();
        DebugFlags = D_ALWAYS;
        ExternDprintfRoutine = collect;
        // Relative log and snapshot names now land in the test's own directory.
        Startup_Dir = dir.path();
    }
    void TearDown() override {
        // Logging is stopped while collect is still installed, so the closing message does not go
        // to DebugFP. The file is closed before dir is destroyed, as members outlive TearDown.
        if (message_log.flag) message_no_logging();
        ExternDprintfRoutine = nullptr;
        DebugFlags = D_ALWAYS;
    }
    std::string all() const {
        std::string s;
        for (const std::string &t : seen) s += t;
        return s;
    }
    mztest::TempDir dir{"mzxldprintf"};
};

TEST_F(Messages, CategoriesSelectAndTheHeaderIsTheLocalTime) {
    xmiroz_dprintf(D_FULLDEBUG, "dropped\n");
    EXPECT_TRUE(seen.empty());
    xmiroz_dprintf(MSG_TEXT, "plain %d\n", 7);
    xmiroz_dprintf_nls(MSG_NLS, 33, 322, "2539-112 %1$s is not a valid cluster name.\n", "x");
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ("plain 7\n", seen[0]);
    EXPECT_EQ("2539-112 x is not a valid cluster name.\n", seen[1]);
    xmiroz_dprintf(MSG_TEXT_STAMP, "stamped\n");
    ASSERT_EQ(3u, seen.size());
    // "%m/%d %H:%M:%S" and one blank.
    ASSERT_EQ(15u + 8u, seen[2].size()) << seen[2];
    // The stamp takes indexes 0 to 13 and the blank is index 14: 14 + 1 + 8 for the text make the
    // 23 checked above.
    EXPECT_EQ(" stamped\n", seen[2].substr(14));
    EXPECT_EQ('/', seen[2][2]);
    EXPECT_EQ(':', seen[2][8]);
}

TEST_F(Messages, TheTimeStampFormat) {
    struct tm tm = {};
    // tm_mon counts from 0, so month 0 prints as 01. mktime and the stamp both use the local zone,
    // so the result holds in any zone.
    tm.tm_year = 126, tm.tm_mon = 0, tm.tm_mday = 5, tm.tm_hour = 3, tm.tm_min = 4, tm.tm_sec = 9;
    tm.tm_isdst = -1;
    EXPECT_EQ("01/05 03:04:09", message_time_stamp(mktime(&tm)));
}

TEST_F(Messages, DebugEntriesToggleTheirBitsAndNoHeaderDropsTheStamp) {
    debug_toggle(D_NOHEADER);
    EXPECT_EQ(D_ALWAYS | D_NOHEADER, DebugFlags);
    xmiroz_dprintf(MSG_TEXT_STAMP, "bare\n");
    debug_toggle(D_NOHEADER);
    EXPECT_EQ(D_ALWAYS, DebugFlags);
    debug_toggle(D_FULLDEBUG | D_FILES);
    EXPECT_EQ(D_ALWAYS | D_FULLDEBUG | D_FILES, DebugFlags);
    // Any bit set clears them all.
    debug_toggle(D_FULLDEBUG | D_GUI_DEBUG);
    EXPECT_EQ(D_ALWAYS | D_FILES, DebugFlags);
    std::string s = all();
    // The two texts touch, which shows that "bare" got no stamp although its call lacks
    // D_NOHEADER: the bit in DebugFlags was enough.
    EXPECT_NE(std::string::npos, s.find("Setting debug flag\nbare\n")) << s;
    EXPECT_NE(std::string::npos, s.find("Unsetting debug flag\n")) << s;
}

TEST_F(Messages, LoggingTakesRelativeNamesFromTheStartUpDirectory) {
    message_logger("rel.log");
    std::string path = dir.path() + "/rel.log";
    EXPECT_EQ(1, message_log.flag);
    EXPECT_EQ(path, message_log.path);
    EXPECT_EQ(path, Default_Log_File);
    EXPECT_NE(std::string::npos, all().find("Logging started to " + path + "\n"));
    tkAddText("a line\n");
    // The log is still open here, so the line must already be flushed. The "Logging started"
    // message is not in the file because collect took it.
    EXPECT_EQ("a line\n", slurp(path));
    message_no_logging();
    EXPECT_NE(std::string::npos, all().find("Message logging to " + path + " has stopped.\n"));
    tkAddText("not logged\n");
    EXPECT_EQ("a line\n", slurp(path));
    seen.clear();
    // The first stop cleared the path, so this one sends the text without a file name.
    message_no_logging();
    ASSERT_EQ(1u, seen.size());
    EXPECT_NE(std::string::npos, seen[0].find("Message logging has stopped.\n"));
}

TEST_F(Messages, FileErrorsAreReportedAndLeaveLoggingOff) {
    std::string missing = dir.path() + "/no/such/dir/x";
    // The parent directories do not exist, so fopen fails with ENOENT, which is the 2 in the
    // expected text.
    message_logger(missing);
    EXPECT_EQ(0, message_log.flag);
    EXPECT_NE(std::string::npos,
              all().find("xmiroz: 2512-005 Open failed for file " + missing + ", errno = 2\n"))
        << all();
    seen.clear();
    snapshot_log(missing, "text");
    EXPECT_NE(std::string::npos,
              all().find("xmiroz: 2512-005 Open failed for file " + missing + ", errno = 2\n"))
        << all();
    snapshot_log("snap", "the whole text\n");
    EXPECT_EQ("the whole text\n", slurp(dir.path() + "/snap"));
    // The name stays relative here, whereas message_logger stores the resolved path.
    EXPECT_EQ("snap", Default_Snapshot_File);
}

}  // namespace
