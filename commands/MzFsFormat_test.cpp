// The fair-share listing: the settings lines and the table with and
// without the Zorbane column.
#include "commands/MzFsFormat.h"

#include <gtest/gtest.h>

#include "commands/MzqFormat.h"

namespace {

// Each case compares the complete text, so a changed blank anywhere fails it. The name of 24
// characters overruns its column by four and moves the rest of that row by as much, which shows
// that names are kept whole. The table of a listing without entries still has its title and
// dashes.
TEST(FairShareListing, HeaderAndRows) {
    const struct {
        const char *what;
        bool zorbane;
        std::vector<FairShareEntry> entries;
        // Begins with the newline that makes the blank line between the settings and the table.
        const char *table;
    } cases[] = {
        {"no entries",
         false,
         {},
         "\nName                 Type  Allocated Shares Used Shares\n"
         "-------------------- ----- ---------------- -----------\n"},
        {"a user and a group",
         false,
         {{"alice", 0, 10, 3, 0}, {"staff", 1, 200, 45, 0}},
         "\nName                 Type  Allocated Shares Used Shares\n"
         "-------------------- ----- ---------------- -----------\n"
         "alice                user                10           3\n"
         "staff                group              200          45\n"},
        {"a long name pushes the row",
         false,
         {{"a_name_of_twenty_four_ch", 0, 1, 2, 0}},
         "\nName                 Type  Allocated Shares Used Shares\n"
         "-------------------- ----- ---------------- -----------\n"
         "a_name_of_twenty_four_ch user                 1           2\n"},
        {"Zorbane column",
         true,
         {{"bob", 0, 5, 1, 0}},
         "\nName                 Type  Allocated Shares Used Shares ZB Used Shares\n"
         "-------------------- ----- ---------------- ----------- --------------\n"
         "bob                  user                 5           1              0\n"},
    };
    for (const auto &c : cases) {
        FairShareListing l;
        // The two settings and the time are the same in each case, so only the table has to be
        // spelled out per case.
        l.now = 1700000000;
        l.total_shares = 1000;
        l.interval = 168;
        l.zorbane = c.zorbane;
        l.entries = c.entries;
        // The time goes through the same NlsTime call as in text(), so the expectation does not
        // depend on the time zone of the machine.
        const std::string expected = "Current Time: " + NlsTime(l.now) +
                                     "\nFAIR_SHARE_TOTAL_SHARES = 1000\n"
                                     "FAIR_SHARE_INTERVAL = 168 hours\n" +
                                     c.table;
        EXPECT_EQ(expected, l.text()) << c.what;
    }
}

}  // namespace
