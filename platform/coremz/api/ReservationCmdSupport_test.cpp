// The reservation commands' id and time routines: the kinds of ids, their
// completion and shortening, dates and times in local time (UTC here) and
// recurring starts.
#include "coremz/api/ReservationCmdSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "coremz/model/RecurringSchedule.h"

namespace {

// Runs each test with the time zone set to UTC and puts the old one back afterwards. The epoch
// numbers in the tables hold only in UTC.
class ReservationCmdSupportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char *tz = getenv("TZ");
        had_tz = tz != nullptr;
        // Copied because the setenv below may invalidate the text that getenv returned.
        if (had_tz) saved = tz;
        setenv("TZ", "UTC", 1);
        // Makes the C library take up the new TZ; localtime_r by itself is not required to look at
        // it again.
        tzset();
    }
    void TearDown() override {
        // An unset TZ is not the same as an empty one, so had_tz records which of the two to
        // restore.
        if (had_tz)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    bool had_tz = false;
    std::string saved;
};

TEST_F(ReservationCmdSupportTest, IdKindsCompletionAndShortening) {
    struct Case {
        const char *id;
        int kind;
        const char *full;  // null: refused
        int occurrence;
        const char *shortened;  // to 24
    };
    const std::vector<Case> cases = {
        {"5", RESERVATION_ID_PLAIN, "here.example.com.5.r", -1, "here.5.r"},
        {"node1.5", RESERVATION_ID_PLAIN, "node1.5.r", -1, "node1.5.r"},
        {"5.r", RESERVATION_ID_MARKED, "here.example.com.5.r", -1, "here.5.r"},
        {"node1.example.com.5.r", RESERVATION_ID_MARKED, "node1.example.com.5.r", -1, "node1.5.r"},
        {"5.r.3", RESERVATION_ID_OCCURRENCE, "here.example.com.5.r.3", 3, "here.5.r.3"},
        {"node1.5.r.12", RESERVATION_ID_OCCURRENCE, "node1.5.r.12", 12, "node1.5.r.12"},
        {"node1", RESERVATION_ID_INVALID, nullptr, -1, nullptr},
        {"node1.5.x", RESERVATION_ID_INVALID, nullptr, -1, nullptr},
        {"node1..5", RESERVATION_ID_INVALID, nullptr, -1, nullptr},
        {"", RESERVATION_ID_INVALID, nullptr, -1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(c.kind, parseReservationIdType(c.id));
        string id(c.id);
        // No path yields -7, so an occurrence left unwritten shows up where -1 is expected.
        int occurrence = -7;
        int rc = formFullRid(id, string("here.example.com"), &occurrence);
        // A refused id must come back unchanged, and it has no completed form for the checks
        // further down.
        if (c.full == nullptr) {
            EXPECT_EQ(-1, rc);
            EXPECT_STREQ(c.id, id.data());
            continue;
        }
        EXPECT_EQ(0, rc);
        EXPECT_STREQ(c.full, id.data());
        EXPECT_EQ(c.occurrence, occurrence);
        // "here.example.com.5.r" has 20 characters and would fit in 24, yet the domain is expected
        // to go; width 0 is what keeps the id whole.
        EXPECT_STREQ(c.shortened, trunc_reservation_id(id, 24).data());
        EXPECT_STREQ(c.full, trunc_reservation_id(id, 0).data());
    }
    // Taking off the domain changes nothing here, so the 12 characters lose their first two to fit
    // 10.
    EXPECT_STREQ("st.12345.r", trunc_reservation_id(string("host.12345.r"), 10).data());
}

TEST_F(ReservationCmdSupportTest, DatesAndTimes) {
    time_t now = time(nullptr);
    struct tm today;
    localtime_r(&now, &today);
    struct Case {
        const char *text;
        int64_t want;  // -1 refused; 0: today at 09:30
    };
    // March 3 is 61 days into 2030, so the first number is the start of that year, 1893456000,
    // plus 61 days of 86400 seconds and 32700 seconds for 09:05.
    const std::vector<Case> cases = {
        {"03/03/2030 09:05", 1898759100},
        {"03/03/30 09:05", 1898759100},
        {"09:30", 0},
        {"9:30", 0},
        {"24:00", -1},
        {"09:60", -1},
        {"0930", -1},
        {"02/30/2030 09:00", -1},
        {"13/01/2030 09:00", -1},
        {"03/03/030 09:05", -1},
        {"03/03 09:05 x", -1},
        {"", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        int64_t t = cvt_dateTime_to_utc(c.text, nullptr);
        // The result for a bare time depends on the day the test runs, so its fields are compared
        // instead of a fixed number.
        if (c.want == 0) {
            struct tm tm;
            time_t tt = static_cast<time_t>(t);
            localtime_r(&tt, &tm);
            EXPECT_EQ(today.tm_yday, tm.tm_yday);
            EXPECT_EQ(9, tm.tm_hour);
            EXPECT_EQ(30, tm.tm_min);
        } else {
            EXPECT_EQ(c.want, t);
        }
    }
}

TEST_F(ReservationCmdSupportTest, RecurringStarts) {
    EXPECT_EQ(0, isRecurringReservation("12/24"));
    EXPECT_EQ(0, isRecurringReservation("09:30"));
    EXPECT_EQ(0, isRecurringReservation("12/24 09:30"));
    EXPECT_EQ(1, isRecurringReservation("0 9 * * 1-5"));
    EXPECT_EQ(1, isRecurringReservation("0 9 * * 1 12/24 09:00"));
    EXPECT_EQ(-1, isRecurringReservation("tomorrow"));
    // Four words are too few for a crontab and too many for a date and a time.
    EXPECT_EQ(-1, isRecurringReservation("0 9 * *"));

    string crontab, first;
    // The doubled blank in the input must come out as a single one.
    EXPECT_EQ(0, parseCmdTimeInput(crontab, first, "0  9 * * 1 03/04/2030 09:00"));
    EXPECT_STREQ("0 9 * * 1", crontab.data());
    EXPECT_STREQ("03/04/2030 09:00", first.data());
    EXPECT_NE(0, parseCmdTimeInput(crontab, first, "0 9 *"));

    // Starts at -1 so that the 0 checked below must have been written by the call.
    int error = -1;
    std::unique_ptr<CrontabSchedule> s = cvt_string_to_crontab("0 9 * * 1", &error);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(0, error);
    // 2030-03-04 is a Monday, 2030-03-05 a Tuesday.
    EXPECT_EQ(0, compareFirstOccurrence("03/04/2030 09:00", s.get()));
    EXPECT_NE(0, compareFirstOccurrence("03/05/2030 09:00", s.get()));
    // The right day but one minute late: the match has to be exact to the minute.
    EXPECT_NE(0, compareFirstOccurrence("03/04/2030 09:01", s.get()));
    // 61 is made of allowed characters but is no minute, so the parser has to refuse it.
    EXPECT_EQ(nullptr, cvt_string_to_crontab("61 9 * * 1", &error));
    EXPECT_EQ(1, error);
}

}  // namespace
