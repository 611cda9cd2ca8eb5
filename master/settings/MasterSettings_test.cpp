// The master's derived settings and checks, and the in-process log tail.
#include "master/settings/MasterSettings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "testing/MzTestCluster.h"

namespace ms = master_settings;

namespace {

// Capping and interval are checked together because restartInterval applies the same limits
// itself. The raw configured value is passed to it, and 5000 still gives 30000 (3600000 / 120),
// while -3 counts as 0 restarts and gives 32767.
TEST(MasterSettingsTest, RestartsPerHourAreCappedAndGiveTheRestartInterval) {
    struct Case {
        int configured, restarts, interval;
    } cases[] = {{0, 0, 32767},      {7, 7, 3600000 / 7}, {120, 120, 30000}, {121, 120, 30000},
                 {5000, 120, 30000}, {1, 1, 3600000},     {-3, 0, 32767}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.configured);
        EXPECT_EQ(c.restarts, ms::cappedRestartsPerHour(c.configured));
        EXPECT_EQ(c.interval, ms::restartInterval(c.configured));
    }
    EXPECT_EQ(514285, ms::restartInterval(7));  // the fraction is dropped
}

// The timeout is worked out from the corrected heartbeat, not from the configured one. With -5 and
// 2 the heartbeat becomes 300 and the timeout 2 * 300 = 600; with 10 and -1 the default of 6
// intervals gives 60.
TEST(MasterSettingsTest, HeartbeatAndTimeoutDefaults) {
    struct Case {
        int heartbeat, timeout, heartbeatSeconds, timeoutSeconds;
    } cases[] = {
        {0, 0, 300, 1800}, {60, 3, 60, 180}, {-5, 2, 300, 600}, {10, -1, 10, 60}, {1, 1, 1, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.heartbeat) + "/" + std::to_string(c.timeout));
        int hb = ms::heartbeatSeconds(c.heartbeat);
        EXPECT_EQ(c.heartbeatSeconds, hb);
        EXPECT_EQ(c.timeoutSeconds, ms::timeoutSeconds(c.timeout, hb));
    }
}

// The comparison is exact: a different case ("Buckets") or a shorter text ("bucket") is refused.
// An empty MZ_MALLOCTYPE permits no value, just as an unset one does.
TEST(MasterSettingsTest, MallocTypeIsRefusedUnlessUnsetEmptyOrTheSameAsMzMalloctype) {
    struct Case {
        const char *malloctype, *mz;
        bool refused;
    } cases[] = {{nullptr, nullptr, false},     {"", nullptr, false},        {"", "buckets", false},
                 {"buckets", "buckets", false}, {"buckets", nullptr, true},  {"buckets", "", true},
                 {"buckets", "bucket", true},   {"Buckets", "buckets", true}};
    for (const Case &c : cases) {
        // A null pointer must not reach the std::string constructor, so unset values get a
        // printable text.
        SCOPED_TRACE(std::string(c.malloctype ? c.malloctype : "(unset)") + " / " +
                     (c.mz ? c.mz : "(unset)"));
        EXPECT_EQ(c.refused, ms::mallocTypeRefused(c.malloctype, c.mz));
    }
}

// Letter case is ignored, but the rest of the value has to match in full: the entry with a
// trailing blank is a different text and is not refused.
TEST(MasterSettingsTest, LargePageSettingsOfLdrCntrlAreRefusedInAnyCase) {
    struct Case {
        const char *value;
        bool refused;
    } cases[] = {{nullptr, false},
                 {"", false},
                 {"large_page_data=y", true},
                 {"LARGE_PAGE_DATA=Y", true},
                 {"large_page_data=M", true},
                 {"large_page_data=n", false},
                 {"large_page_data=y ", false},
                 {"MAXDATA=0x80000000", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_EQ(c.refused, ms::ldrCntrlRefused(c.value));
    }
}

// Two qualified names must agree in their domains too, so node1.a.com and node1.b.com differ.
// First labels are compared whole, not as prefixes, which keeps node1 apart from node10, and an
// empty name matches nothing, not even another empty one.
TEST(MasterSettingsTest, HostNamesCompareIgnoringCaseAndDomain) {
    struct Case {
        const char *a, *b;
        bool same;
    } cases[] = {{"node1", "node1", true},
                 {"NODE1", "node1", true},
                 {"node1.example.com", "node1", true},
                 {"node1", "node1.example.com", true},
                 {"node1.a.com", "node1.b.com", false},
                 {"node1", "node2", false},
                 {"", "", false},
                 {"node1", "node10", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " ~ " + c.b);
        EXPECT_EQ(c.same, ms::sameHost(c.a, c.b));
    }
}

// In the case with the 6-byte limit the file ends in "fghij", and the newline is the sixth byte.
// The line before it lies outside those bytes, so one line comes back although two were asked for.
TEST(MasterSettingsTest, LogTailReadsTheLastLinesInProcess) {
    mztest::TempDir dir("mzmaster");
    struct Case {
        const char *name, *text;
        int lines;
        long maxBytes;
        std::vector<std::string> want;
    } cases[] = {
        {"fewer lines than asked", "a\nb\n", 5, 1 << 20, {"a", "b"}},
        {"the last ones", "1\n2\n3\n4\n", 2, 1 << 20, {"3", "4"}},
        {"no final newline", "1\n2\n3", 2, 1 << 20, {"2", "3"}},
        {"empty lines count", "x\n\n\n", 2, 1 << 20, {"", ""}},
        {"empty file", "", 3, 1 << 20, {}},
        {"no lines asked", "a\nb\n", 0, 1 << 20, {}},
        {"a long line cut at its start", "first\nabcdefghij\n", 2, 6, {"fghij"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.path() + "/log";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before readLogTail opens it.
        std::ofstream(path, std::ios::trunc) << c.text;
        // The old entry shows that the result replaces what the vector held, even when no lines
        // are returned.
        std::vector<std::string> out{"stale"};
        ASSERT_EQ(0, ms::readLogTail(path, c.lines, out, c.maxBytes));
        EXPECT_EQ(c.want, out);
    }
    std::vector<std::string> out;
    EXPECT_EQ(-1, ms::readLogTail(dir.path() + "/missing", 3, out));
    EXPECT_EQ(-1, ms::readLogTail(dir.path(), 3, out));  // not a regular file
    EXPECT_TRUE(out.empty());
}

// An entry without '=' is returned whole, and the null pointer ends the array as it does in
// environ.
TEST(MasterSettingsTest, EnvironmentNamesLeaveTheValuesOut) {
    char a[] = "PATH=/bin", b[] = "SECRET=hunter2", c[] = "NOVALUE";
    char *env[] = {a, b, c, nullptr};
    // The extra parentheses keep the commas of the braced list from splitting the macro's
    // arguments.
    EXPECT_EQ((std::vector<std::string>{"PATH", "SECRET", "NOVALUE"}), ms::environmentNames(env));
    // Whatever begins with PATH counts as a PATH entry.
    EXPECT_TRUE(ms::isPathEntry("PATH=/bin"));
    EXPECT_TRUE(ms::isPathEntry("PATHS=x"));
    EXPECT_FALSE(ms::isPathEntry("MYPATH=/bin"));
    EXPECT_FALSE(ms::isPathEntry(nullptr));
}

}  // namespace
