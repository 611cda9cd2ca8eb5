// Making a recurring reservation in the negotiator: the first occurrence
// becomes the start, the expiration comes from the request or the limits,
// occurrences too close refuse the request, and the machines are one set
// free for every occurrence examined or alternates where they differ.
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "cm/reservations/MakeReservation.h"
#include "cm/reservations/ReservationQueues.h"
#include "cm/state/cmReservation.h"
#include "cm/testing/ReservationTestCluster.h"
#include "coremz/model/Machine.h"
#include "coremz/model/RecurringSchedule.h"
#include "testing/LogCapture.h"

namespace {

class MakeRecurringReservationTest : public ReservationTestCluster {
  public:
    MakeRecurringReservationTest() { limit = 10; }

    void SetUp() override {
        ReservationTestCluster::SetUp();
        // Occurrence 0 of "0 * * * *": the first full hour after the setup lead.
        first = (now + 60 + 3599) / 3600 * 3600;
    }

    MakeReservationValues hourly(int nodes) {
        MakeReservationValues v = request();
        v.duration = 1800;
        v.data_type = RESERVATION_BY_NODE;
        v.number_of_nodes = nodes;
        v.recurring = 1;
        v.recurrence = "0 * * * *";
        return v;
    }

    // A one-time reservation of one machine for the window of occurrence k.
    void hold(int machine, int k) {
        MakeReservationValues v = hourly(0);
        v.recurring = 0;
        v.data_type = RESERVATION_BY_HOSTLIST;
        v.node_list = {m(machine)->name()};
        v.start_time = first + 3600 * k;
        ASSERT_EQ(0, make(v));
    }

    static std::vector<std::string> texts(const Vector<string> &v) {
        std::vector<std::string> out;
        for (int i = 0; i < v.size(); i++) out.push_back(v[i].data());
        return out;
    }
    static std::vector<std::string> texts(const std::vector<string> &v) {
        std::vector<std::string> out;
        for (const string &s : v) out.push_back(s.data());
        return out;
    }

    int64_t first = 0;
};

TEST_F(MakeRecurringReservationTest, ASeriesStartsAtItsFirstOccurrenceWhichIsCurrent) {
    std::string id;
    ASSERT_EQ(0, make(hourly(1), &id));
    cmReservation *r = indexed(id);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(Reservation::RECURRING, r->reservation_type);
    EXPECT_EQ("0 * * * *", std::string(r->recurrence.data()));
    EXPECT_EQ(first, r->start_time);
    EXPECT_EQ(-1, r->expiration);  // no limit anywhere
    ASSERT_NE(nullptr, r->schedule);
    EXPECT_EQ(first + 7200, r->schedule->timeAtIndex(2));
    cmReservation *occ = r->currentOccurrence();
    ASSERT_NE(nullptr, occ);
    EXPECT_EQ(id + ".0", std::string(occ->id.data()));
    EXPECT_EQ(first, occ->start_time);
    EXPECT_EQ(Reservation::WAITING, occ->state);
    EXPECT_EQ(std::vector<std::string>{"m0"}, texts(occ->reserved_nodes));
    EXPECT_TRUE(negotiator->reservation_queues->setup.holds(occ));
    // Counted once, for the series.
    EXPECT_EQ(base_total + 1, cmReservation::cur_total_reservations);

    // A first occurrence asked for must be one of the schedule's.
    MakeReservationValues v = hourly(1);
    v.start_time = first + 7200;
    ASSERT_EQ(0, make(v, &id));
    EXPECT_EQ(first + 7200, indexed(id)->start_time);
    v = hourly(1);
    v.start_time = first + 600;
    EXPECT_EQ(-18, make(v));
}

// Machines for a series: a set free for all occurrences examined when one
// exists, else the first occurrence's with an alternate for each
// occurrence whose machines differ; none for one occurrence refuses all.
TEST_F(MakeRecurringReservationTest, OneSetForAllOccurrencesOrAlternatesWhereTheyDiffer) {
    struct Alternate {
        int occurrence;
        std::vector<std::string> hosts;
    };
    struct Case {
        const char *what;
        std::vector<std::pair<int, int>> held;  // machine, occurrence
        int nodes;
        int rc;
        std::vector<std::string> series;
        std::vector<Alternate> alternates;
    };
    const std::vector<Case> cases = {
        {"nothing else reserved", {}, 1, 0, {"m0"}, {}},
        {"m0 held at occurrence 2: m1 serves all", {{0, 2}}, 1, 0, {"m1"}, {}},
        {"no pair free throughout",
         {{0, 1}, {1, 2}},
         2,
         0,
         {"m0", "m1"},
         {{1, {"m1", "m2"}}, {2, {"m0", "m2"}}}},
        {"occurrence 1 has too few", {{0, 1}}, 3, -13, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        for (const auto &h : c.held) hold(h.first, h.second);
        const int before = cmReservation::cur_total_reservations;
        std::string id;
        ASSERT_EQ(c.rc, make(hourly(c.nodes), &id));
        cmReservation *r = indexed(id);
        if (c.rc != 0) {
            EXPECT_EQ(nullptr, r);
            EXPECT_EQ(before, cmReservation::cur_total_reservations);
            continue;
        }
        ASSERT_NE(nullptr, r);
        EXPECT_EQ(c.series, texts(r->reserved_nodes));
        ASSERT_EQ(c.alternates.size(), r->alternate_times.size());
        for (size_t k = 0; k < c.alternates.size(); k++) {
            EXPECT_EQ(first + 3600 * c.alternates[k].occurrence, r->alternate_times[k]);
            EXPECT_EQ(c.alternates[k].hosts, texts(r->alternate_machines[k]));
        }
    }
}

TEST_F(MakeRecurringReservationTest, SpacingAndExpirationChecks) {
    struct Case {
        const char *what;
        std::string recurrence;
        int duration;
        int64_t expiration;  // after the first occurrence; 0 not given
        int64_t user_limit, group_limit;
        int rc;
        int64_t expires;  // after the first occurrence; -1 never
    };
    const std::vector<Case> cases = {
        {"hourly, no limits", "0 * * * *", 1800, 0, -1, -1, 0, -1},
        {"the owner's limit sets it", "0 * * * *", 1800, 0, 86400, -1, 0, 86400},
        {"the smaller limit sets it", "0 * * * *", 1800, 0, 86400, 7200, 0, 7200},
        {"an expiration within the limits", "0 * * * *", 1800, 3600 * 5, 86400, 86400, 0, 3600 * 5},
        {"past the owner's limit", "0 * * * *", 1800, 86401, 86400, -1, -37, 0},
        {"past the group's limit", "0 * * * *", 1800, 7201, -1, 7200, -37, 0},
        {"duration and setup exactly fit", "0 * * * *", 3540, 0, -1, -1, 0, -1},
        {"one second more", "0 * * * *", 3541, 0, -1, -1, -39, 0},
        {"a later pair too close", "0,40 * * * *", 1800, 0, -1, -1, -39, 0},
        // The close pair comes after the expiration: never met.
        {"too close only after the expiration", "0,40 * * * *", 1800, 60, -1, -1, 0, 60},
        {"a text that does not parse", "61 * * * *", 1800, 0, -1, -1, -18, 0},
        {"a negative expiration", "0 * * * *", 1800, -first - 1, -1, -1, -18, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        user->max_reservation_expiration = c.user_limit;
        group->max_reservation_expiration = c.group_limit;
        MakeReservationValues v = hourly(1);
        v.recurrence = c.recurrence.c_str();
        v.start_time = first;  // an occurrence of every case's schedule
        v.duration = c.duration;
        v.expiration = c.expiration == 0 ? 0 : first + c.expiration;
        std::string id;
        LogCapture log(D_ALWAYS);
        ASSERT_EQ(c.rc, make(v, &id));
        cmReservation *r = indexed(id);
        if (c.rc != 0) {
            EXPECT_EQ(nullptr, r);
            if (c.rc == -39) {
                EXPECT_TRUE(
                    log.contains("RES: MakeReservationInboundTransaction::checkLimits: "
                                 "RESERVATION_OCCURRENCE_OVERLAP: The requested "
                                 "occurrence overlap with itself.\n"));
            }
            continue;
        }
        ASSERT_NE(nullptr, r);
        EXPECT_EQ(c.expires == -1 ? -1 : first + c.expires, r->expiration);
    }
}

}  // namespace
