// The crontab schedule on fixed dates in New York time: daylight-saving
// changes, month ends, the 29th of February, both day fields, and the
// searches at their edges.
#include "coremz/model/RecurringSchedule.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

namespace {

// Each test runs in New York time and the previous zone comes back after it. The expected times
// below are seconds worked out for that zone, and TZ belongs to the whole process, so without
// TearDown() the change would reach later tests.
class CrontabTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char *tz = getenv("TZ");
        had_tz = tz != nullptr;
        // Copied before setenv(), which may overwrite the text that getenv() points to.
        if (had_tz) saved_tz = tz;
        setenv("TZ", "America/New_York", 1);
        tzset();
    }
    void TearDown() override {
        if (had_tz)
            setenv("TZ", saved_tz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // A fatal ASSERT may only stand in a function that returns void, so a failed parse is reported
    // with EXPECT and null is returned. A caller has to check the result before using it.
    static std::unique_ptr<CrontabSchedule> make(const char *text, int64_t anchor) {
        std::string error;
        auto s = CrontabSchedule::parse(text, anchor, error);
        EXPECT_NE(s, nullptr) << error;
        return s;
    }

    bool had_tz = false;
    std::string saved_tz;
};

TEST_F(CrontabTest, OccurrencesOnFixedDates) {
    struct Case {
        const char *name;
        const char *text;
        int64_t anchor;
        std::vector<int64_t> starts;  // occurrences 0, 1, ...
    };
    // The gaps show what is skipped. From 7 to 9 March 02:30 is 169200 s, or 47 hours, since the
    // 8th has none and the clock loses an hour. The 31st goes from January to March to May, and 29
    // February waits until 2028. 1 June is both the 1st and a Monday but is listed once.
    const std::vector<Case> cases = {
        // 02:30 does not exist on 8 March 2026: that day has none.
        {"daylight saving begins", "30 2 * * *", 1772859600, {1772868600, 1773037800}},
        // Noon stays noon: 25 hours between the two days around 1 November.
        {"daylight saving ends", "0 12 * * *", 1793419200, {1793462400, 1793552400, 1793638800}},
        {"month ends", "0 0 31 * *", 1767243600, {1769835600, 1774929600, 1780200000}},
        {"29 February", "0 0 29 2 *", 1767243600, {1835413200}},
        // The 1st or a Monday: Monday 1 June, the Mondays, then Wednesday 1 July.
        {"both day fields",
         "0 9 1 * 1",
         1780200000,
         {1780318800, 1780923600, 1781528400, 1782133200, 1782738000, 1782910800, 1783342800}},
        // Monday only from 2 June: the 1st of the month is not wanted.
        {"day of week alone", "0 9 * * 1", 1780372800, {1780923600, 1781528400}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto s = make(c.text, c.anchor);
        ASSERT_NE(s, nullptr);
        for (size_t i = 0; i < c.starts.size(); i++) {
            EXPECT_EQ(s->timeAtIndex(static_cast<int>(i)), c.starts[i]) << "occurrence " << i;
            // The two lookups have to be each other's inverse.
            EXPECT_EQ(s->indexAtTime(c.starts[i]), static_cast<int>(i));
        }
        EXPECT_EQ(s->nextOccurrence(c.anchor), c.starts[0]);
    }
}

// On 1 November 2026 01:30 comes twice, at 1793511000 and an hour later. Either may be taken, but
// not both: number 2 has to be 01:30 on the 2nd, and a second hit on the 1st would push that to
// number 3.
TEST_F(CrontabTest, TheRepeatedHourOfTheAutumnChangeOccursOnce) {
    auto s = make("30 1 * * *", 1793419200);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->timeAtIndex(0), 1793424600);
    const int64_t second = s->timeAtIndex(1);
    EXPECT_TRUE(second == 1793511000 || second == 1793514600) << second;
    EXPECT_EQ(s->timeAtIndex(2), 1793601000);
}

TEST_F(CrontabTest, SearchesAtTheirEdges) {
    // Daily at noon from 31 October: 0, 1, 2 as above; 60 s long, 300 s lead.
    auto s = make("0 12 * * *", 1793419200);
    ASSERT_NE(s, nullptr);
    const int dur = 60, lead = 300;
    const int64_t t1 = s->timeAtIndex(1), t2 = s->timeAtIndex(2);
    struct Case {
        const char *name;
        int got;
        int want;
    };
    // An occurrence is included while the time is before start + dur: t1 + 59 gives 1, t1 + 60
    // gives 2. The last one is found by its setup, start - lead, which must lie before the span's
    // end. An expiration still admits a start equal to it, and -1 there sets no limit; as a
    // result, -1 means none.
    const std::vector<Case> cases = {
        {"include: ends just after", s->getFirstIncludeInterruptID(t1 + dur - 1, -1, dur), 1},
        {"include: ended exactly", s->getFirstIncludeInterruptID(t1 + dur, -1, dur), 2},
        {"include: expiration before the next",
         s->getFirstIncludeInterruptID(t1 + dur, t2 - 1, dur), -1},
        {"include: expiration on the start", s->getFirstIncludeInterruptID(t1 + dur, t2, dur), 2},
        {"last: span ends at the setup", s->getLastInterruptID(t2 - lead, -1, lead), 1},
        {"last: span ends a second later", s->getLastInterruptID(t2 - lead + 1, -1, lead), 2},
        {"last: expiration on a start", s->getLastInterruptID(t2 + 86400 * 10, t2, lead), 2},
        {"last: expiration a second before", s->getLastInterruptID(t2 + 86400 * 10, t2 - 1, lead),
         1},
        {"index of a time between", s->indexAtTime(t1 + 1), -1},
    };
    for (const Case &c : cases) EXPECT_EQ(c.got, c.want) << c.name;
    EXPECT_EQ(s->nextOccurrence(t1), t1);
    EXPECT_EQ(s->nextOccurrence(t1 + 1), t2);
    // With its lead, number 2 takes up the time from t2 - 300 on, so a span of one second there
    // meets it. The next span only touches number 1 at its end and number 2 at its setup, which is
    // no overlap.
    EXPECT_TRUE(s->isInterruptRecurringReservation(t2 - lead, t2 - lead + 1, -1, dur, lead));
    EXPECT_FALSE(s->isInterruptRecurringReservation(t1 + dur, t2 - lead, -1, dur, lead));

    // Renumbered: the first occurrence at or after t2 is number 5.
    s->backOffFirst(t2, 5);
    EXPECT_EQ(s->timeAtIndex(5), t2);
    // Number 4 now lies before the first occurrence, and its time is given as 0.
    EXPECT_EQ(s->timeAtIndex(4), 0);
    EXPECT_EQ(s->indexAtTime(t2), 5);
}

// Each text must give null and an error naming the cause. In "0 0 30 2 *" every field is valid
// alone; only the two together rule out all dates.
TEST_F(CrontabTest, TextsThatDoNotParseOrNeverOccurAreRefused) {
    const std::vector<std::pair<const char *, const char *>> cases = {
        {"61 * * * *", "minute field"}, {"* * *", "five fields"},
        {"0 24 * * *", "hour field"},   {"0 0 0 * *", "day of month field"},
        {"0 0 * 13 *", "month field"},  {"0 0 * * 8", "day of week field"},
        {"0 0 * * 1-", "day of week"},  {"*/0 * * * *", "minute field"},
        {"0 0 30 2 *", "never occurs"}, {"", "five fields"},
    };
    for (const auto &c : cases) {
        std::string error;
        EXPECT_EQ(CrontabSchedule::parse(c.first, 1767243600, error), nullptr) << c.first;
        EXPECT_NE(error.find(c.second), std::string::npos) << c.first << ": " << error;
    }
}

TEST_F(CrontabTest, PeriodsAndOverlapChecks) {
    struct Case {
        const char *text;
        const char *period;
        int per_period;
    };
    const std::vector<Case> cases = {
        {"*/15 * * * *", "hour", 4},  {"0,30 9 * * *", "day", 2}, {"0 9 * * 1-5", "week", 5},
        {"0 9 1,15 * *", "month", 2}, {"0 0 1 1,7 *", "year", 2},
    };
    for (const Case &c : cases) {
        auto s = make(c.text, 1767243600);
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s->period(), c.period) << c.text;
        EXPECT_EQ(s->occurrencesPerPeriod(), c.per_period) << c.text;
    }
    auto nine = make("0 9 * * *", 1767243600);
    auto ten = make("0 10 * * *", 1767243600);
    // 900 s from 23:55 run to 00:10, past the 00:05 start of the next schedule.
    auto late = make("55 23 * * *", 1767243600);
    auto early = make("5 0 * * *", 1767243600);
    // An hour apart: 30 minutes each never meet; 61 minutes do.
    EXPECT_FALSE(checkHourOverlap(*nine, 0, 1800, *ten, 0, 1800));
    // 3660 s from 09:00 end at 10:01. In the check after it, the 3600 s lead brings the 10:00 span
    // back to 09:00.
    EXPECT_TRUE(checkHourOverlap(*nine, 0, 3660, *ten, 0, 60));
    EXPECT_TRUE(checkHourOverlap(*nine, 0, 60, *ten, 3600, 60));
    // Across midnight.
    EXPECT_TRUE(checkHourOverlap(*late, 0, 900, *early, 0, 60));
    EXPECT_FALSE(checkMismatch(*nine, *ten));
    auto monthly = make("0 9 1 * *", 1767243600);
    EXPECT_TRUE(checkMismatch(*nine, *monthly));
}

}  // namespace
