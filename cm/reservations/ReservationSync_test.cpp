/*
 * Checks judgeCollision, the rule for who yields when a received reservation meets one already
 * held, through two tables of cases. Each row describes both sides in plain values; a small holder
 * builds a real Reservation from each, with an occurrence object attached when it is a series, and
 * the verdict is compared with the row's outcome. The first table settles state and age with a
 * single occurrence per series. The second gives series real recurrence expressions, so that later
 * occurrences decide.
 */
#include "cm/reservations/ReservationSync.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "coremz/model/RecurringSchedule.h"
#include "coremz/model/Reservation.h"

namespace {

// A row reads type, state, start, hours, created, machines: {ONE, W, 0, 2, 10, {"n1"}} is a
// waiting one-time reservation on n1 from hour 0 to hour 2, created at 10. A lower created means
// older.
struct Side {
    int type;       // Reservation::ONE_TIME or RECURRING
    int state;      // of the reservation, or of a series' current occurrence
    int64_t start;  // hours from an arbitrary base
    int hours;
    int64_t created;
    std::vector<std::string> machines;
};

// A reservation (a series with its current occurrence object) to judge.
struct Made {
    // Holds one reference from here until the destructor gives it back, so r must not be used once
    // the Made is gone.
    explicit Made(const Side &s, const char *id) : r(new Reservation()) {
        r->get_ref("test");
        r->id = id;
        r->reservation_type = s.type;
        r->creation_time = s.created;
        r->start_time = 1900000000 + s.start * 3600;
        r->duration = s.hours * 3600;
        // A series stays WAITING itself and the row's state goes to its occurrence. The rows with
        // a begun series therefore pass only if the rule reads the occurrence's state and not the
        // series' own.
        r->state = s.type == Reservation::RECURRING ? Reservation::WAITING : s.state;
        for (const std::string &m : s.machines) r->reserved_nodes.insert(string(m.c_str()));
        if (s.type == Reservation::RECURRING) {
            Reservation *o = new Reservation();
            // The occurrence begins as a copy of the series, with its times and machines, and gets
            // its own marks afterwards; set before the copy, they could be overwritten by it.
            o->setData(r);
            o->is_occurrence = 1;
            o->occurrence_id = 0;
            o->state = s.state;
            r->setFirstOccurrence(o);
        }
    }
    ~Made() { r->rel_ref("test"); }
    Reservation *r;
};

constexpr int ONE = Reservation::ONE_TIME, REC = Reservation::RECURRING;
constexpr int W = Reservation::WAITING, A = Reservation::ACTIVE, AS = Reservation::ACTIVE_SHARED,
              SU = Reservation::SETUP;

// Time and machines are settled before state or age. The end of a reservation is not part of it:
// hours 0 to 2 against 2 to 4 give NONE. An existing series in SETUP counts as begun: created at
// 5, it wins against an active one-time created at 1.
TEST(ReservationCollisionTest, TheFourCasesDecideWhoYields) {
    using O = CollisionOutcome;
    // Some rows set age against state, so that neither can pass for the other: in "both: received
    // begun" the existing series is older, 0 against 1, and the received one still wins because
    // its occurrence is active.
    struct Case {
        const char *what;
        Side received, existing;
        O outcome;
    } cases[] = {
        // Both one-time.
        {"apart in time", {ONE, W, 0, 2, 10, {"n1"}}, {ONE, W, 2, 2, 5, {"n1"}}, O::NONE},
        {"no common machine", {ONE, W, 0, 2, 10, {"n1"}}, {ONE, W, 1, 2, 5, {"n2"}}, O::NONE},
        {"existing active", {ONE, A, 0, 2, 1, {"n1"}}, {ONE, A, 1, 2, 5, {"n1"}}, O::EXISTING_WINS},
        {"existing shared",
         {ONE, W, 0, 2, 1, {"n1"}},
         {ONE, AS, 1, 2, 5, {"n1"}},
         O::EXISTING_WINS},
        {"received active",
         {ONE, A, 0, 2, 10, {"n1"}},
         {ONE, W, 1, 2, 5, {"n1", "n2"}},
         O::RECEIVED_WINS},
        {"existing older",
         {ONE, W, 0, 2, 10, {"n1"}},
         {ONE, SU, 1, 2, 5, {"n1"}},
         O::EXISTING_WINS},
        {"received older", {ONE, W, 0, 2, 4, {"n1"}}, {ONE, W, 1, 2, 5, {"n1"}}, O::RECEIVED_WINS},
        {"same age", {ONE, W, 0, 2, 5, {"n1"}}, {ONE, W, 1, 2, 5, {"n1"}}, O::EXISTING_WINS},
        // Existing one-time, received series.
        {"series: existing active",
         {REC, W, 0, 2, 1, {"n1"}},
         {ONE, A, 1, 2, 5, {"n1"}},
         O::EXISTING_WINS},
        {"series waiting, older",
         {REC, W, 0, 2, 1, {"n1"}},
         {ONE, W, 1, 2, 5, {"n1"}},
         O::RECEIVED_WINS},
        {"series waiting, same age",
         {REC, W, 0, 2, 5, {"n1"}},
         {ONE, W, 1, 2, 5, {"n1"}},
         O::EXISTING_WINS},
        {"series begun", {REC, A, 0, 2, 10, {"n1"}}, {ONE, W, 1, 2, 5, {"n1"}}, O::RECEIVED_WINS},
        // Existing series, received one-time.
        {"existing series begun",
         {ONE, A, 0, 2, 1, {"n1"}},
         {REC, SU, 1, 2, 5, {"n1"}},
         O::EXISTING_WINS},
        {"existing series waiting, received active",
         {ONE, A, 0, 2, 10, {"n1"}},
         {REC, W, 1, 2, 5, {"n1"}},
         O::RECEIVED_WINS},
        {"existing series waiting, received younger",
         {ONE, W, 0, 2, 10, {"n1"}},
         {REC, W, 1, 2, 5, {"n1"}},
         O::EXISTING_WINS},
        // Both series.
        {"both: existing begun",
         {REC, W, 0, 2, 1, {"n1"}},
         {REC, A, 1, 2, 5, {"n1"}},
         O::EXISTING_WINS},
        {"both waiting, existing older or same",
         {REC, W, 0, 2, 5, {"n1"}},
         {REC, W, 1, 2, 5, {"n1"}},
         O::EXISTING_WINS},
        {"both waiting, received older",
         {REC, W, 0, 2, 4, {"n1"}},
         {REC, W, 1, 2, 5, {"n1"}},
         O::RECEIVED_WINS},
        {"both: received begun",
         {REC, A, 0, 2, 1, {"n1"}},
         {REC, W, 1, 2, 0, {"n1"}},
         O::RECEIVED_WINS},
    };
    for (const Case &c : cases) {
        Made r(c.received, "s1.1.r"), x(c.existing, "s2.1.r");
        // The outcomes are cast to int so that a failure prints plain numbers next to the row's
        // name.
        EXPECT_EQ(int(c.outcome), int(judgeCollision(r.r, x.r))) << c.what;
    }
}

// A side of a collision over series, in minutes from a midnight (UTC): a
// series' current occurrence is its first occurrence at or after start.
struct Timed {
    // With null here the builder stops after the state, so the fields below machines have no
    // effect on a one-time side.
    const char *recurrence;  // null: one-time
    int state;               // of the reservation, or of a series' current occurrence
    int64_t start;
    int minutes;
    int64_t created;
    std::vector<std::string> machines;
    // Occurrences are numbered from 0 at the first one at or after start, so {5} in an hourly
    // series from midnight cancels the one at 05:00.
    std::vector<int> canceled = {};
    // 4 * 60 + 50 ends an hourly series at 04:50, after its 04:00 occurrence and before the one at
    // 05:00.
    int64_t expiration = -1;  // minutes; -1 none
    int64_t alternate = -1;   // an alternate at the occurrence starting then (minutes)
    std::string alternate_machine = "";
    // The last row sets -1, which gives the received series no place in its schedule. The existing
    // one is then expected to win, although the received one is older, 1 against 5.
    int current = 0;  // the current occurrence's number
};

// A fixed weekday makes the weekly expressions predictable: "30 10 * * 3" first falls on the
// Wednesday, at minute 2 * 1440 + 630 = 3510.
constexpr int64_t MIDNIGHT = 1900022400;  // a Monday

struct MadeTimed {
    // The order of the steps matters for a series: the start is set before the expression is
    // parsed, because parsing is given it, and the occurrence is copied last, when the start has
    // moved to the first occurrence and the exceptions are in place.
    explicit MadeTimed(const Timed &s, const char *id) : r(new Reservation()) {
        r->get_ref("test");
        r->id = id;
        r->creation_time = s.created;
        r->start_time = MIDNIGHT + s.start * 60;
        r->duration = s.minutes * 60;
        for (const std::string &m : s.machines) r->reserved_nodes.insert(string(m.c_str()));
        if (s.recurrence == nullptr) {
            r->reservation_type = Reservation::ONE_TIME;
            r->state = s.state;
            return;
        }
        r->reservation_type = Reservation::RECURRING;
        r->recurrence = s.recurrence;
        std::string error;
        std::unique_ptr<CrontabSchedule> S =
            CrontabSchedule::parse(s.recurrence, r->start_time, error);
        EXPECT_TRUE(S) << error;
        // EXPECT_TRUE does not end the test, so a null schedule has to be passed over here.
        // Otherwise the start moves: "30 * * * *" from minute 0 gives a series starting at minute
        // 30.
        if (S) r->start_time = S->timeAtIndex(0);
        r->state = Reservation::WAITING;
        if (s.expiration >= 0) r->expiration = MIDNIGHT + s.expiration * 60;
        for (int n : s.canceled) r->canceled_occurrences.insert(n);
        if (s.alternate >= 0) {
            std::vector<string> m = {string(s.alternate_machine.c_str())};
            // The alternate is keyed by the start time of the occurrence it applies to, not by its
            // number: 5 * 60 names the hourly one at 05:00.
            r->addAlternate(MIDNIGHT + s.alternate * 60, m);
        }
        Reservation *o = new Reservation();
        o->setData(r);
        o->is_occurrence = 1;
        o->occurrence_id = s.current;
        o->state = s.state;
        r->setFirstOccurrence(o);
    }
    ~MadeTimed() { r->rel_ref("test"); }
    Reservation *r;
};

// Series are judged over their later occurrences too, not only the current
// one: cancelled occurrences, expirations and alternates count.
TEST(ReservationCollisionTest, SeriesAreJudgedOverTheirOccurrences) {
    // The minutes in the table count from a midnight in UTC. The zone is set to match, so that "0
    // 10 * * *" means minute 600; it stays set for whatever runs later in this process.
    setenv("TZ", "UTC", 1);
    tzset();
    using O = CollisionOutcome;
    // Occurrence 5 runs from 05:00 to 05:30. A one-time of 10 minutes at 5 * 60 + 10 lies inside
    // it, while one at 5 * 60 + 40 falls in the gap before 06:00.
    const char *HOURLY = "0 * * * *";  // 30 minutes each below
    // On Wednesday the daily series runs 10:00 to 11:00 and the weekly one 10:30 to 11:30, so they
    // meet. An expiration at 36 * 60 is Tuesday noon, before that day. The row that cancels
    // occurrence 2, the Wednesday one, also expires the daily series at 3 * 1440; without that the
    // two would meet again a week later.
    struct Case {
        const char *what;
        Timed received, existing;
        O outcome;
    } cases[] = {
        // A one-time reservation against the sixth occurrence of a series.
        {"series meets a one-time in a later occurrence",
         {HOURLY, W, 0, 30, 1, {"n1"}},
         {nullptr, W, 5 * 60 + 10, 10, 5, {"n1"}},
         O::RECEIVED_WINS},
        {"between two occurrences",
         {HOURLY, W, 0, 30, 1, {"n1"}},
         {nullptr, W, 5 * 60 + 40, 10, 5, {"n1"}},
         O::NONE},
        {"that occurrence cancelled",
         {HOURLY, W, 0, 30, 1, {"n1"}, {5}},
         {nullptr, W, 5 * 60 + 10, 10, 5, {"n1"}},
         O::NONE},
        {"the series expires before",
         {HOURLY, W, 0, 30, 1, {"n1"}, {}, 4 * 60 + 50},
         {nullptr, W, 5 * 60 + 10, 10, 5, {"n1"}},
         O::NONE},
        {"an alternate elsewhere for that occurrence",
         {HOURLY, W, 0, 30, 1, {"n1"}, {}, -1, 5 * 60, "n2"},
         {nullptr, W, 5 * 60 + 10, 10, 5, {"n1"}},
         O::NONE},
        {"an alternate on the one-time's machine",
         {HOURLY, W, 0, 30, 1, {"n2"}, {}, -1, 5 * 60, "n1"},
         {nullptr, W, 5 * 60 + 10, 10, 5, {"n1"}},
         O::RECEIVED_WINS},
        {"the series begins after it",
         {HOURLY, A, 6 * 60, 30, 10, {"n1"}},
         {nullptr, W, 5 * 60 + 10, 10, 5, {"n1"}},
         O::NONE},
        {"the series younger and waiting",
         {HOURLY, W, 0, 30, 9, {"n1"}},
         {nullptr, W, 5 * 60 + 10, 10, 5, {"n1"}},
         O::EXISTING_WINS},
        // The roles exchanged: the existing series is judged the same way.
        {"existing series meets a one-time later",
         {nullptr, W, 3 * 60 + 20, 5, 1, {"n1"}},
         {HOURLY, W, 0, 30, 5, {"n1"}},
         O::RECEIVED_WINS},
        {"existing series begun",
         {nullptr, A, 3 * 60 + 20, 5, 1, {"n1"}},
         {HOURLY, A, 0, 30, 5, {"n1"}},
         O::EXISTING_WINS},
        // Two series.
        {"times of day never meet",
         {"0 * * * *", W, 0, 20, 1, {"n1"}},
         {"30 * * * *", W, 0, 20, 5, {"n1"}},
         O::NONE},
        {"current occurrences meet, no common machine",
         {"0 * * * *", W, 0, 30, 1, {"n1"}},
         {"15 * * * *", W, 0, 10, 5, {"n2"}},
         O::NONE},
        {"current occurrences meet",
         {"0 * * * *", W, 0, 30, 1, {"n1"}},
         {"15 * * * *", W, 0, 10, 5, {"n1"}},
         O::RECEIVED_WINS},
        {"a daily and a Wednesday series meet on Wednesday",
         {"0 10 * * *", W, 0, 60, 1, {"n1"}},
         {"30 10 * * 3", W, 0, 60, 5, {"n1"}},
         O::RECEIVED_WINS},
        {"the daily one expires on Tuesday",
         {"0 10 * * *", W, 0, 60, 1, {"n1"}, {}, 36 * 60},
         {"30 10 * * 3", W, 0, 60, 5, {"n1"}},
         O::NONE},
        {"the Wednesday occurrence of the daily one cancelled",
         {"0 10 * * *", W, 0, 60, 1, {"n1"}, {2}, 3 * 1440},
         {"30 10 * * 3", W, 0, 60, 5, {"n1"}},
         O::NONE},
        {"existing series older",
         {"0 10 * * *", W, 0, 60, 5, {"n1"}},
         {"30 10 * * 3", W, 0, 60, 5, {"n1"}},
         O::EXISTING_WINS},
        {"existing series active",
         {"0 10 * * *", W, 0, 60, 1, {"n1"}},
         {"30 10 * * 3", A, 0, 60, 5, {"n1"}},
         O::EXISTING_WINS},
        {"a current occurrence without a number",
         {"0 10 * * *", W, 0, 60, 1, {"n1"}, {}, -1, -1, "", -1},
         {"30 10 * * 3", W, 0, 60, 5, {"n1"}},
         O::EXISTING_WINS},
    };
    for (const Case &c : cases) {
        MadeTimed r(c.received, "s1.1.r"), x(c.existing, "s1.2.r");
        // A wrong verdict is reported and the loop goes on, so one run shows each row that fails.
        EXPECT_EQ(int(c.outcome), int(judgeCollision(r.r, x.r))) << c.what;
    }
}

}  // namespace
