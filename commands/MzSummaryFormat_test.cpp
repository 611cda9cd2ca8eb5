// The option words of mzsummary: section and report keywords, and dates.
#include "commands/MzSummaryFormat.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

// Expected values go through mktime, so the date cases hold in whatever time zone the test runs.
int64_t local(int y, int mo, int d, int h, int mi, int s) {
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // With -1 mktime works out itself whether daylight saving applies on that day; the 0 left by
    // the initializer would claim standard time.
    tm.tm_isdst = -1;
    return int64_t(mktime(&tm));
}

TEST(SummaryKeywords, SectionsAndReports) {
    const struct {
        const char *word;
        int section, report;
    } cases[] = {
        {"all", 2047, 31},         {"User", 1, -1},    {"class", 4, -1},    {"UNIXGROUP", 16, -1},
        {"allocated", 1024, -1},   {"numeric", -1, 1}, {"resource", -1, 2}, {"Throughput", -1, 28},
        {"minthroughput", -1, 16}, {"users", -1, -1},  {"", -1, -1},
    };
    // Both lookups get each word, so a keyword of one option must be refused by the other: "User"
    // is 1 as a section and -1 as a report.
    for (const auto &c : cases) {
        EXPECT_EQ(c.section, summary_section_value(c.word)) << c.word;
        EXPECT_EQ(c.report, summary_report_value(c.word)) << c.word;
    }
    // Section values are bits that can be joined: 1 for user and 4 for class give 5.
    EXPECT_EQ(5, summary_section_value("user") | summary_section_value("class"));
}

TEST(SummaryDates, FormsAndRefusals) {
    const struct {
        const char *text;
        bool end_of_day;
        int64_t expected;
    } cases[] = {
        {"01/01/2010", false, local(2010, 1, 1, 0, 0, 0)},
        {"12/31/2009", true, local(2009, 12, 31, 23, 59, 59)},
        {"1/2/10", false, local(2010, 1, 2, 0, 0, 0)},
        {"02/28/99", false, local(1999, 2, 28, 0, 0, 0)},
        {"1262304000", true, 1262304000},
        {"02/30/2010", false, -1},
        {"13/01/2010", false, -1},
        {"01/01/210", false, -1},
        {"01/01/2010x", false, -1},
        {"yesterday", false, -1},
        {"", false, -1},
    };
    // A date such as 02/30/2010 must give -1 and not roll over into March, as mktime alone would
    // make it.
    for (const auto &c : cases) EXPECT_EQ(c.expected, summary_date(c.text, c.end_of_day)) << c.text;
}

}  // namespace
