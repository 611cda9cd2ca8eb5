#include "cm/reservations/ReservationSync.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "coremz/model/Reservation.h"

namespace {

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
    explicit Made(const Side &s, const char *id) : r(new Reservation()) {
        r->get_ref("test");
        r->id = id;
        r->reservation_type = s.type;
        r->creation_time = s.created;
        r->start_time = 1900000000 + s.start * 3600;
        r->duration = s.hours * 3600;
        r->state = s.type == Reservation::RECURRING ? Reservation::WAITING : s.state;
        for (const std::string &m : s.machines) r->reserved_nodes.insert(string(m.c_str()));
        if (s.type == Reservation::RECURRING) {
            Reservation *o = new Reservation();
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

TEST(ReservationCollisionTest, TheFourCasesDecideWhoYields) {
    using O = CollisionOutcome;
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
        EXPECT_EQ(int(c.outcome), int(judgeCollision(r.r, x.r))) << c.what;
    }
}

}  // namespace
