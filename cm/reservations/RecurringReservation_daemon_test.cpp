// Recurring reservations with the real negotiator and schedd on loopback
// (backfill scheduler; this host's startd reported idle by the test): a
// series made through mz_make_reservation, seen through the reservation
// query (its recurrence, its current occurrence and the cancelled ones) and
// through mzqres as a user sees it; the refusals of a series' checks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "coremz/api/MzQuery.h"
#include "coremz/api/MzReservation.h"
#include "coremz/api/MzReservationChange.h"
#include "coremz/api/MzReservationRemove.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/Reservation.h"
#include "coremz/model/ReservationParms.h"
#include "coremz/runtime/MzError.h"
#include "cm/testing/ReservationChanges.h"
#include "cm/testing/ReservationDaemonFixture.h"
#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"
#include "testing/RunCommand.h"

namespace {

// What the query shows of a series.
struct Series {
    bool found = false;
    int type = -1;
    std::string recurrence;
    int64_t start = 0, expiration = 0;
    std::string occurrence_id;
    int64_t occurrence_start = 0;
    int occurrence_state = -1;
    std::vector<int> canceled;
    std::vector<std::string> nodes;
    std::vector<std::string> users, occurrence_users;
    int duration = 0, occurrence_duration = 0, updates = 0;
};

std::vector<std::string> texts(const Vector<string> &v) {
    std::vector<std::string> out;
    for (int i = 0; i < v.size(); i++) out.push_back(v[i].data());
    return out;
}

// "mm/dd/yyyy HH:MM" of t in local time.
std::string time_text(time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%m/%d/%Y %H:%M", &tm);
    return buf;
}

// One change entry: a number, a text or a list of names.
using Change = mztest::ReservationChange;

class RecurringReservationDaemonTest : public mztest::ReservationDaemonFixture {
  protected:
    // root may hold ten reservations, none expiring later than two days
    // after its first occurrence.
    void start_cluster(int setup = 60) {
        ASSERT_NE(nullptr, start_negotiator(
                               "SCHEDULER_TYPE = BACKFILL\nMAX_RESERVATIONS = 20\n"
                               "NEGOTIATOR_DEBUG = D_RESERVATION D_FULLDEBUG D_NEGOTIATE\n"
                               "Min_CM_cycle_delay = 1\nMax_CM_cycle_delay = 2\n"
                               "MIROZ_ADMIN = daemon\nRESERVATION_SETUP_TIME = " +
                                   std::to_string(setup) +
                                   "\n"
                                   "RESERVATION_MIN_ADVANCE_TIME = 0\n"
                                   "RESERVATION_REMOVE_DELAY = 600\n",
                               "  class = small(1)\ndefault: type = class\nsmall: type = class\n"
                               "root: type = user\n\tmax_reservations = 10\n"
                               "\tmax_reservation_expiration = 172800\n"))
            << out();
        name_cluster_for_api();
        ASSERT_NO_FATAL_FAILURE(idle_host_indexed());
        ASSERT_NO_FATAL_FAILURE(start_schedd());
    }

    // root's series of this host on recurrence; its result, the id in *id.
    int make(const std::string &recurrence, int duration, int64_t expiration, std::string *id,
             int64_t first = 0) {
        MzMakeReservationParms *p = nullptr;
        mz_init_reservation_param(340, &p);
        if (p == nullptr) return -999;
        p->start_time = first;
        p->duration = duration;
        p->data_type = MzMakeReservationParms::BY_HOSTLIST;
        p->node_list.insert(string(cluster.host().c_str()));
        p->recurring = 1;
        p->schedule = recurrence.c_str();
        p->expiration = expiration;
        char *made = nullptr;
        MzError *err = nullptr;
        int rc = mz_make_reservation(340, p, &made, &err);
        delete p;
        delete err;
        if (id != nullptr) *id = made != nullptr ? made : "";
        free(made);
        return rc;
    }

    Series series(const std::string &id) {
        Series s;
        each_listed([&](Reservation *r) {
            if (id != r->id.data()) return;
            s.found = true;
            s.type = r->reservation_type;
            s.recurrence = r->recurrence.data();
            s.start = r->start_time;
            s.expiration = r->expiration;
            s.users = texts(r->users);
            s.duration = r->duration;
            s.updates = r->update_count;
            for (int i = 0; i < r->canceled_occurrences.size(); i++)
                s.canceled.push_back(r->canceled_occurrences[i]);
            if (const Reservation *occ = r->firstOccurrence()) {
                s.occurrence_id = occ->id.data();
                s.occurrence_start = occ->start_time;
                s.occurrence_state = occ->state;
                s.occurrence_users = texts(occ->users);
                s.occurrence_duration = occ->duration;
                for (int i = 0; i < occ->reserved_nodes.size(); i++)
                    s.nodes.push_back(occ->reserved_nodes[i].data());
            }
        });
        return s;
    }

    int change(const std::string &id, const std::vector<Change> &changes) {
        return mztest::change_reservation(id, changes);
    }

    mztest::Outcome qres(const std::vector<std::string> &args) {
        return mztest::run_command(MIROZ_BINARY_DIR "/commands/mzqres", args,
                                   cluster.config_file());
    }
};

// A series made hourly: its first occurrence is current, listed with the
// recurrence; a cancelled occurrence is listed as such and passed over
// among the future ones; two occurrence ids give two rows.
TEST_F(RecurringReservationDaemonTest, ASeriesIsMadeListedAndLosesOneOccurrence) {
    start_cluster();
    if (HasFatalFailure()) return;
    // An hour's occurrences at a minute that is at least ten minutes away.
    struct tm tm;
    time_t now = time(nullptr);
    localtime_r(&now, &tm);
    const int minute = (tm.tm_min + 15) % 60;
    const std::string recurrence = std::to_string(minute) + " * * * *";
    std::string id;
    ASSERT_EQ(0, make(recurrence, 1200, 0, &id)) << log();
    ASSERT_FALSE(id.empty());

    Series s = series(id);
    ASSERT_TRUE(s.found) << log();
    EXPECT_EQ(Reservation::RECURRING, s.type);
    EXPECT_EQ(recurrence, s.recurrence);
    EXPECT_EQ(id + ".0", s.occurrence_id);
    EXPECT_EQ(s.start, s.occurrence_start);
    EXPECT_EQ(Reservation::WAITING, s.occurrence_state);
    EXPECT_EQ(std::vector<std::string>{cluster.host()}, s.nodes);
    EXPECT_GT(s.start, int64_t(now) + 9 * 60);
    // No expiration asked: the owner's limit sets it.
    EXPECT_EQ(s.start + 172800, s.expiration);

    // The long listing: the current occurrence and the future block.
    mztest::Outcome l = qres({"-l"});
    EXPECT_EQ(0, l.status) << l.out;
    EXPECT_NE(std::string::npos, l.out.find("               ID: " + id + ".0\n")) << l.out;
    EXPECT_NE(std::string::npos, l.out.find("       Recurrence: " + recurrence + "\n")) << l.out;
    EXPECT_NE(std::string::npos, l.out.find("       Start Time: (0) (")) << l.out;
    EXPECT_NE(std::string::npos, l.out.find("                   (1) (")) << l.out;
    EXPECT_NE(std::string::npos, l.out.find("    Canceled OIDs: (none)\n")) << l.out;

    // One occurrence removed: the series stays, occurrence 1 is cancelled.
    MzRemoveReservationParms *p = nullptr;
    ASSERT_EQ(0, mz_init_remove_reservation_param(340, &p));
    p->ids.insert(string((id + ".1").c_str()));
    MzError *err = nullptr;
    EXPECT_EQ(0, mz_remove_reservation_xtnd(340, &err, &p)) << log();
    delete p;
    delete err;
    s = series(id);
    EXPECT_EQ(std::vector<int>{1}, s.canceled) << log();
    EXPECT_EQ(id + ".0", s.occurrence_id);

    l = qres({"-l"});
    EXPECT_EQ(0, l.status) << l.out;
    EXPECT_NE(std::string::npos, l.out.find("    Canceled OIDs: 1 \n")) << l.out;
    EXPECT_EQ(std::string::npos, l.out.find("                   (1) (")) << l.out;
    EXPECT_NE(std::string::npos, l.out.find("                   (2) (")) << l.out;

    // The table with two occurrence ids: two rows of the series.
    mztest::Outcome t = qres({"-W", "-R", id + ".0", id + ".2"});
    EXPECT_EQ(0, t.status) << t.out;
    EXPECT_NE(std::string::npos, t.out.find(id + ".0 ")) << t.out;
    EXPECT_NE(std::string::npos, t.out.find(id + ".2 ")) << t.out;
}

// The checks that only a series meets, each answered with its code and
// nothing made.
TEST_F(RecurringReservationDaemonTest, TheSeriesChecksRefuseWithTheirCodes) {
    start_cluster();
    if (HasFatalFailure()) return;
    struct Row {
        const char *what;
        std::string recurrence;
        int duration;
        int64_t expiration;  // seconds after now; 0: not given; -5: a negative value
        int rc;
    };
    const Row rows[] = {
        {"occurrences closer than duration and setup", "*/10 * * * *", 1200, 0, -39},
        {"a later pair of occurrences too close", "0,45 * * * *", 1200, 0, -39},
        {"an expiration past the owner's limit", "0 3 * * *", 1200, 5 * 86400, -37},
        {"a recurrence that does not parse", "0 25 * * *", 1200, 0, -18},
        {"a negative expiration", "0 3 * * *", 1200, -5, -18},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        int64_t expiration = row.expiration;
        if (expiration > 0) expiration += time(nullptr);
        std::string id;
        EXPECT_EQ(row.rc, make(row.recurrence, row.duration, expiration, &id)) << log();
        if (!id.empty()) {
            EXPECT_FALSE(series(id).found);
        }
    }
    mztest::Outcome t = qres({});
    EXPECT_EQ(0, t.status) << t.out;
    EXPECT_NE(std::string::npos, t.out.find("There is currently no reservation status to report"))
        << t.out;
}

// Changes of a series whose current occurrence waits: they reach the
// occurrence, which is made again from the series; a single-occurrence
// change touches the occurrence alone; refusals change nothing.
TEST_F(RecurringReservationDaemonTest, ChangesOfAWaitingSeriesAndOfItsOccurrence) {
    start_cluster();
    if (HasFatalFailure()) return;
    struct tm tm;
    const time_t now = time(nullptr);
    localtime_r(&now, &tm);
    const int minute = (tm.tm_min + 15) % 60, later = (tm.tm_min + 25) % 60;
    std::string id;
    ASSERT_EQ(0, make(std::to_string(minute) + " * * * *", 1200, 0, &id)) << log();
    const Change single{RESERVATION_SINGLE_OCCURRENCE, 1, "", {}};
    struct Row {
        const char *what;
        std::vector<Change> changes;
        int rc;
        std::function<void(const Series &before, const Series &after)> check;
    };
    const std::string moved = std::to_string(later) + " * * * *";
    // Two occurrences an hour apart at 5 minutes from each other, the first
    // of them still a quarter of an hour ahead whatever the clock says (a
    // schedule every ten minutes could begin within the setup time, which
    // is refused before the spacing is looked at).
    const int close = (minute + 5) % 60;
    const std::string too_close = std::to_string(std::min(minute, close)) + "," +
                                  std::to_string(std::max(minute, close)) + " * * * *";
    const std::vector<Row> rows = {
        {"users added reach the waiting occurrence",
         {{RESERVATION_ADD_USERS, 0, "", {"bob"}}},
         0,
         [](const Series &, const Series &a) {
             EXPECT_EQ(std::vector<std::string>{"bob"}, a.users);
             EXPECT_EQ(std::vector<std::string>{"bob"}, a.occurrence_users);
         }},
        {"a duration into the next occurrence",
         {{RESERVATION_DURATION, 3700, "", {}}},
         -39,
         nullptr},
        {"occurrences of a new recurrence too close",
         {{RESERVATION_RECURRENCE, 0, too_close, {}}},
         -39,
         nullptr},
        {"an expiration past the owner's limit",
         {{RESERVATION_EXPIRATION, 0, time_text(now + 5 * 86400), {}}},
         -37,
         nullptr},
        {"an expiration within it",
         {{RESERVATION_EXPIRATION, 0, time_text(now + 86400), {}}},
         0,
         [&](const Series &, const Series &a) {
             EXPECT_EQ(int64_t(now + 86400) / 60, a.expiration / 60);
         }},
        {"a new recurrence: the waiting occurrence moves with it",
         {{RESERVATION_RECURRENCE, 0, moved, {}}},
         0,
         [&](const Series &b, const Series &a) {
             EXPECT_EQ(moved, a.recurrence);
             EXPECT_EQ(b.occurrence_id, a.occurrence_id);
             struct tm at;
             time_t t = a.occurrence_start;
             localtime_r(&t, &at);
             EXPECT_EQ(later, at.tm_min);
             EXPECT_EQ(a.start, a.occurrence_start);
         }},
        {"one occurrence into the next",
         {single, {RESERVATION_DURATION, 3700, "", {}}},
         -39,
         nullptr},
        {"one occurrence longer, the series not",
         {single, {RESERVATION_DURATION, 25, "", {}}},
         0,
         [](const Series &b, const Series &a) {
             EXPECT_EQ(1500, a.occurrence_duration);
             EXPECT_EQ(b.duration, a.duration);
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const Series before = series(id);
        ASSERT_TRUE(before.found);
        EXPECT_EQ(row.rc, change(id, row.changes)) << log();
        const Series after = series(id);
        if (row.rc != 0) {
            EXPECT_EQ(before.updates, after.updates);
            EXPECT_EQ(before.recurrence, after.recurrence);
            EXPECT_EQ(before.expiration, after.expiration);
            EXPECT_EQ(before.duration, after.duration);
            EXPECT_EQ(before.occurrence_duration, after.occurrence_duration);
            continue;
        }
        // One for the change; a series' waiting occurrence made again from
        // it counts once more.
        const bool rebuilt = row.changes.front().code != RESERVATION_SINGLE_OCCURRENCE;
        EXPECT_EQ(before.updates + (rebuilt ? 2 : 1), after.updates);
        if (row.check) row.check(before, after);
    }
}

// With its current occurrence under way a change of the series starts at
// the next occurrence: the active one keeps its users; a new recurrence
// whose first time falls inside the active occurrence, and a duration into
// the next occurrence, are refused.
TEST_F(RecurringReservationDaemonTest, AChangeWhileAnOccurrenceIsActiveStartsAtTheNext) {
    start_cluster(0);
    if (HasFatalFailure()) return;
    // Occurrences at the next whole minute and half an hour later, four
    // minutes each.
    const time_t first = (time(nullptr) + 65) / 60 * 60;
    struct tm tm;
    localtime_r(&first, &tm);
    const std::string recurrence =
        std::to_string(tm.tm_min) + "," + std::to_string((tm.tm_min + 30) % 60) + " * * * *";
    std::string id;
    ASSERT_EQ(0, make(recurrence, 240, 0, &id, first)) << log();
    ASSERT_TRUE(mztest::wait_for([&] { return series(id).occurrence_state == Reservation::ACTIVE; },
                                 150000))
        << log();
    const Series active = series(id);
    EXPECT_EQ(id + ".0", active.occurrence_id);

    EXPECT_EQ(0, change(id, {{RESERVATION_ADD_USERS, 0, "", {"bob"}}})) << log();
    Series s = series(id);
    EXPECT_EQ(std::vector<std::string>{"bob"}, s.users);
    EXPECT_TRUE(s.occurrence_users.empty());
    EXPECT_EQ(id + ".0", s.occurrence_id);
    EXPECT_EQ(Reservation::ACTIVE, s.occurrence_state);

    EXPECT_EQ(-39, change(id, {{RESERVATION_RECURRENCE, 0, "* * * * *", {}}})) << log();
    EXPECT_NE(std::string::npos, log().find("RESERVATION_OCCURRENCE_OVERLAP: The request duration "
                                            "let recurring reservati      on occurrence overlap "
                                            "with pre-occurrence.\n"));
    // 35 minutes run into the occurrence half an hour later.
    EXPECT_EQ(-39, change(id, {{RESERVATION_DURATION, 35, "", {}}})) << log();
    s = series(id);
    EXPECT_EQ(recurrence, s.recurrence);
    EXPECT_EQ(240, s.duration);
    EXPECT_EQ(240, s.occurrence_duration);
}

}  // namespace
