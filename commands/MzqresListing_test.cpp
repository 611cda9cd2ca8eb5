// The listings of mzqres from fixture reservation objects (local time UTC):
// the table with its widths, -W, state letters and window, the long block,
// the raw line, the small text helpers, and the occurrence window of a
// recurring reservation.
#include "commands/MzqresListing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "coremz/model/RecurringSchedule.h"
#include "coremz/model/Reservation.h"
#include "coremz/model/ZbPartition.h"

namespace {

// 2030-03-03 09:05 UTC, 2030-11-12 14:30 UTC.
const int64_t MAR3 = 1898759100, NOV12 = 1920724200;

// Every time the tests compare is written in local time, so the fixture pins the zone to UTC for
// each test and puts the old one back afterwards. It also holds a reference to each reservation
// built by res() until TearDown.
class MzqresListingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char *tz = getenv("TZ");
        // The value is copied because the text getenv points to may no longer be valid once setenv
        // has changed the variable.
        if (tz != nullptr) saved_tz = tz;
        had_tz = tz != nullptr;
        setenv("TZ", "UTC", 1);
        // setenv changes only the environment; tzset makes the C library take the new zone over
        // for its conversions to local time.
        tzset();
    }
    void TearDown() override {
        // A variable that was unset must be removed again, since an empty TZ is not the same as
        // none; saved_tz alone could not tell the two apart, hence had_tz.
        if (had_tz)
            setenv("TZ", saved_tz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        // Gives back the reference res() took, under the same label. A test must not use a
        // reservation from res() after this point, and must not drop this reference itself.
        for (Reservation *r : made) r->rel_ref("test");
    }
    // Builds a reservation with one reference held by the fixture. The length is given in minutes
    // but stored in seconds, so 30 becomes 1800; the listings turn it back into minutes and print
    // 30.
    Reservation *res(const char *id, const char *owner, int64_t start, int minutes, int state,
                     std::vector<const char *> nodes) {
        Reservation *r = new Reservation;
        r->get_ref("test");
        r->id = id;
        r->owner = owner;
        r->group = "physics";
        r->start_time = start;
        r->duration = minutes * 60;
        r->state = state;
        for (const char *n : nodes) r->reserved_nodes.insert(string(n));
        made.push_back(r);
        return r;
    }
    std::vector<Reservation *> made;
    std::string saved_tz;
    bool had_tz = false;
};

// Checks the default table, the table with -W, and the state names. Without -W the domain is cut
// out of the id (node1.example.com.1.r becomes node1.1.r) and the owner is cut to its 10 columns
// (a_very_long_owner_name becomes a_very_lon).
TEST_F(MzqresListingTest, TableColumnsWidthsAndStates) {
    Reservation *a =
        res("node1.example.com.1.r", "ann", MAR3, 30, Reservation::WAITING, {"node1.example.com"});
    Reservation *b = res("node2.7.r", "a_very_long_owner_name", NOV12, 120,
                         Reservation::ACTIVE_SHARED, {"node1", "node2"});
    mzqres::Options o;
    mzqres::Table t(o);
    t.gather({a, -1});
    t.gather({b, -1});
    EXPECT_EQ("ID                       Owner      ST Start Time  Duration #Nodes\n", t.header());
    EXPECT_EQ("------------------------ ---------- -- ----------- -------- ------\n",
              t.separator());
    EXPECT_EQ(
        "node1.1.r                ann        W   3/3  09:05       30      1\n"
        "node2.7.r                a_very_lon AS 11/12 14:30      120      2\n",
        t.body());

    // -W: whole ids and owners, the columns as wide as the widest.
    o.W = true;
    // A table keeps its own Options, so the -W set on o after t was built needs a new table. The
    // Owner column grows to the 22 characters of the longer name, while ID stays at its 24 because
    // both ids fit.
    mzqres::Table w(o);
    w.gather({a, -1});
    w.gather({b, -1});
    EXPECT_EQ("ID                       Owner                  ST Start Time  Duration #Nodes\n",
              w.header());
    EXPECT_EQ(
        "node1.example.com.1.r    ann                    W   3/3  09:05       30      1\n"
        "node2.7.r                a_very_long_owner_name AS 11/12 14:30      120      2\n",
        w.body());
    // An id longer than the column widens it.
    Reservation *c = res("a-rather-long-host-name.example.com.12.r", "ann", MAR3, 30, 0, {});
    mzqres::Table wide(o);
    wide.gather({c, -1});
    // rfind with position 0 can match only at the very start, so this is a prefix test. The id has
    // 40 characters, so ID is padded to 40 before the blank that separates it from Owner.
    EXPECT_EQ(0u, wide.header().rfind("ID                                       Owner ", 0))
        << wide.header();

    // Codes 0 to 5 are the known states; 9 stands for any code outside them and must give the
    // fallback letter rather than fail.
    const std::vector<std::pair<int, std::string>> states = {
        {0, "W"}, {1, "S"}, {2, "A"}, {3, "AS"}, {4, "CA"}, {5, "C"}, {9, "U"}};
    for (const auto &s : states) {
        EXPECT_EQ(s.second, mzqres::reservation_state_string(s.first, false));
    }
    EXPECT_STREQ("ACTIVE_SHARED", mzqres::reservation_state_string(3, true));
    EXPECT_STREQ("UNDEFINED", mzqres::reservation_state_string(-1, true));
}

// The reservation runs from 09:05 to 09:35. The window counts only a real overlap: touching at
// either edge is not enough, so an end equal to the begin, or a start equal to the end, leaves it
// out.
TEST_F(MzqresListingTest, TheWindowOfBeginAndEnd) {
    Reservation *a = res("h.1.r", "ann", MAR3, 30, 0, {"h"});
    struct Case {
        const char *name;
        bool b, e;
        int64_t begin, end;
        bool listed;
    };
    // The offsets are seconds from the start. 1800 is the full half hour, so the reservation is
    // just over at the begin; 1740 is 29 minutes, which leaves one minute of overlap.
    const std::vector<Case> cases = {
        {"ends exactly at the begin", true, false, MAR3 + 1800, 0, false},
        {"ends a minute after the begin", true, false, MAR3 + 1740, 0, true},
        {"starts exactly at the end", false, true, 0, MAR3, false},
        {"starts a minute before the end", false, true, 0, MAR3 + 60, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        mzqres::Options o;
        o.b = c.b;
        o.e = c.e;
        o.begin = c.begin;
        o.end = c.end;
        mzqres::Table t(o);
        t.gather({a, -1});
        EXPECT_EQ(c.listed ? 1 : 0, t.rows());
        // An object outside the window gives an empty text here, where the table simply has no
        // row. All three forms have to agree on the same window.
        EXPECT_EQ(c.listed, !mzqres::long_form({a, -1}, o).empty());
        EXPECT_EQ(c.listed, !mzqres::raw_form({a, -1}, o).empty());
    }
}

// One reservation is shown in both forms, so the two expected texts can be compared field by
// field. The end time is not set anywhere: it is the start plus the duration, 09:05 plus 30
// minutes giving 09:35.
TEST_F(MzqresListingTest, LongBlockAndRawLine) {
    Reservation *r = res("node1.example.com.3.r", "ann", MAR3, 30, Reservation::ACTIVE,
                         {"node1.example.com", "node2.example.com"});
    r->creation_time = MAR3 - 3600;
    r->modification_time = MAR3 - 1800;
    r->last_modified_by = "ann";
    // The mode is a set of bits; sharing and the binding method are combined in it and shown as
    // separate lines of the long block.
    r->mode = Reservation::SHARED | Reservation::BIND_SOFT;
    r->users.insert(string("bob"));
    r->bound_step_ids.insert(string("node1.example.com.12.0"));
    mzqres::Options o;
    o.query_mode = 2;
    EXPECT_EQ(
        "=============== Reservation node1.example.com.3.r ===============\n"
        "               ID: node1.example.com.3.r\n"
        "    Creation Time: Sun Mar  3 08:05:00 2030\n"
        "            Owner: ann\n"
        "            Group: physics\n"
        "       Start Time: Sun Mar  3 09:05:00 2030\n"
        "         Duration: 30 minutes\n"
        "Expected End Time: Sun Mar  3 09:35:00 2030\n"
        "           SHARED: yes\n"
        "   REMOVE_ON_IDLE: no\n"
        "   Binding Method: soft\n"
        "           Status: ACTIVE\n"
        "      Modified By: ann\n"
        "Modification Time: Sun Mar  3 08:35:00 2030\n"
        "            Users: 1\n"
        "                   bob\n"
        "           Groups: 0\n"
        "            Nodes: 2\n"
        "                   node1.example.com\n"
        "                   node2.example.com\n"
        "        Job Steps: 1\n"
        "                   node1.example.com.12.0\n",
        mzqres::long_form({r, -1}, o));
    o.query_mode = 4;
    // The raw line has its own order: the remove-on-idle answer (no) comes before the shared one
    // (yes), the reverse of the long block, and the binding method does not appear. Lists are a
    // count and then the names joined by commas. An empty list keeps its empty field, as in "!0!!"
    // for the groups, so later fields stay in place.
    EXPECT_EQ(
        "node1.example.com.3.r!Sun Mar  3 08:05:00 2030!ann!physics!Sun Mar  3 09:05:00 2030!30!"
        "Sun Mar  3 09:35:00 2030!no!yes!ACTIVE!ann!Sun Mar  3 08:35:00 2030!1!bob!0!!2!"
        "node1.example.com,node2.example.com!1!node1.example.com.12.0\n",
        mzqres::raw_form({r, -1}, o));
    // -s: short names of machines, job steps and the id.
    o.s = true;
    EXPECT_EQ(
        "node1.3.r!Sun Mar  3 08:05:00 2030!ann!physics!Sun Mar  3 09:05:00 2030!30!"
        "Sun Mar  3 09:35:00 2030!no!yes!ACTIVE!ann!Sun Mar  3 08:35:00 2030!1!bob!0!!2!"
        "node1,node2!1!node1.12.0\n",
        mzqres::raw_form({r, -1}, o));
    // Clears the shared and the binding bits together. With no binding bit set the block still
    // names a method and marks it as the default.
    r->mode = 0;
    o.query_mode = 2;
    EXPECT_NE(std::string::npos,
              mzqres::long_form({r, -1}, o).find("   Binding Method: firm (by default)\n"));
}

// With Zorbane support the long block ends in the partition's lines and
// the raw line in its six fields; a reservation without a partition shows
// 0 c-nodes and empty texts; without the support neither appears.
TEST_F(MzqresListingTest, ZorbaneLinesAndFieldsOnlyWithZorbaneSupport) {
    Reservation *r = res("zb1.4.r", "ann", MAR3, 30, Reservation::WAITING, {});
    Reservation *plain = res("zb1.5.r", "ann", MAR3, 30, Reservation::WAITING, {});
    ZbPartition *p = new ZbPartition;
    p->get_ref("test");
    p->id = "zb1.4.r";
    p->size = 1024;
    p->shape.x = 1;
    p->shape.y = 1;
    p->shape.z = 2;
    p->connection = ZB_TORUS;
    p->base_partitions.insert(string("R000"));
    p->base_partitions.insert(string("R001"));
    // The test drops its own reference right after handing the partition over. The listings below
    // still read the partition through r, so from here on it lives by the reservation's hold on
    // it.
    r->setReservationZbPartition(p);
    p->rel_ref("test");
    const std::string lines =
        "       ZB C-nodes: 1024\n"
        "    ZB Connection: TORUS\n"
        "         ZB Shape: 1x1x2\n"
        "           ZB BPs: 2\n"
        "                   R000\n"
        "                   R001\n"
        "     ZB Partition: zb1.4.r\n";
    const std::string none =
        "       ZB C-nodes: 0\n"
        "    ZB Connection: \n"
        "         ZB Shape: \n"
        "           ZB BPs: 0\n"
        "     ZB Partition: \n";
    // The first two rows differ only in having a partition, and the third takes the reservation
    // that has one but switches the support off, so its data must not show. In the raw tails the
    // leading "!0!!" is the empty job step list; the six fields follow, for example 1024, TORUS,
    // 1x1x2, 2, the two names and the partition's id.
    struct Case {
        Reservation *r;
        bool zorbane;
        const char *tail;      // of the long block
        const char *raw_tail;  // of the raw line
    } cases[] = {
        {r, true, lines.c_str(), "!0!!1024!TORUS!1x1x2!2!R000,R001!zb1.4.r\n"},
        {plain, true, none.c_str(), "!0!!0!!!0!!\n"},
        {r, false, "        Job Steps: 0\n", "!0!!0!\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.r->id.data()) + (c.zorbane ? " with Zorbane" : ""));
        mzqres::Options o;
        o.zorbane = c.zorbane;
        o.query_mode = 2;
        const std::string block = mzqres::long_form({c.r, -1}, o);
        const std::string tail = c.tail;
        // The sizes are unsigned: were the text shorter than its expected tail, the subtraction
        // below would wrap to a huge position and substr would throw. The assertion ends the test
        // with a plain failure first.
        ASSERT_GE(block.size(), tail.size());
        EXPECT_EQ(tail, block.substr(block.size() - tail.size()));
        o.query_mode = 4;
        const std::string raw = mzqres::raw_form({c.r, -1}, o);
        const std::string raw_tail = c.raw_tail;
        ASSERT_GE(raw.size(), raw_tail.size());
        EXPECT_EQ(raw_tail, raw.substr(raw.size() - raw_tail.size())) << raw;
    }
}

// Covers the edges of the helpers: a job step id that is already short stays as it is, a list type
// other than 4 and 8 leaves the name alone, and a null shape gives an empty text.
TEST_F(MzqresListingTest, TextHelpers) {
    EXPECT_EQ("node1", mzqres::chop_domain("node1.example.com", 4));
    EXPECT_EQ("node1.12.0", mzqres::chop_domain("node1.example.com.12.0", 8));
    EXPECT_EQ("node1.12.0", mzqres::chop_domain("node1.12.0", 8));
    EXPECT_EQ("a.b.c", mzqres::chop_domain("a.b.c", 1));
    const int shape[3] = {2, 4, 8};
    EXPECT_EQ("2x4x8", mzqres::numbers_to_shape(shape));
    EXPECT_EQ("", mzqres::numbers_to_shape(nullptr));
    EXPECT_EQ("MESH", mzqres::enum_to_connection(0));
    EXPECT_EQ("TORUS", mzqres::enum_to_connection(1));
    EXPECT_EQ("", mzqres::enum_to_connection(2));
    EXPECT_EQ("<unknown>", mzqres::enum_to_connection(7));
    // The month is padded on the left and the day on the right, so a one-digit day is followed by
    // two blanks: its padding and the separator. Both times come out 11 characters wide.
    EXPECT_EQ(" 3/3  09:05", mzqres::table_start(MAR3));
    EXPECT_EQ("11/12 14:30", mzqres::table_start(NOV12));
}

// The result follows the requested ids, not only the objects: h.2.r is asked for as a whole and as
// occurrence 3 and gives two entries for the same object. h.1.r was not requested and h.9.r names
// no object, so neither gives one. The request is passed in sorted order, as pair_requested needs.
TEST_F(MzqresListingTest, RequestedIdsGiveOneEntryEach) {
    Reservation *a = res("h.1.r", "ann", MAR3, 30, 0, {"h"});
    Reservation *b = res("h.2.r", "ann", MAR3, 30, 0, {"h"});
    std::vector<mzqres::Listed> l =
        mzqres::pair_requested({a, b}, {"h.2.r", "h.2.r.3", "h.9.r"}, true, "h");
    ASSERT_EQ(2u, l.size());
    EXPECT_EQ(b, l[0].r);
    EXPECT_EQ(-1, l[0].requested_occurrence);
    EXPECT_EQ(3, l[1].requested_occurrence);
    EXPECT_EQ(2u, mzqres::pair_requested({a, b}, {}, false, "h").size());
}

// Occurrences an hour apart from T0, each lasting ten minutes.
TEST(CalculateOid, WindowsExpirationsAndOccurrenceEnds) {
    const int64_t T0 = 1900000000;
    RecurringSchedule s;
    // The starts are filled in directly, so an occurrence's number is its index: number 2 starts
    // at T0 + 7200 and ends at T0 + 7800.
    for (int i = 0; i < 10; i++) s.starts.push_back(T0 + i * 3600);
    s.duration = 600;
    const int D = 600;
    struct Case {
        const char *name;
        int64_t X, now;
        const int64_t *begin, *end;
        int first, last;
    };
    // The names give the place in the series: in_2 lies in the middle of occurrence 2, end_2 is
    // the second it ends, after_2 is 100 seconds later and at_5 is the start of occurrence 5.
    const int64_t before = T0 - 100, in_2 = T0 + 2 * 3600 + 300, end_2 = T0 + 2 * 3600 + 600,
                  after_2 = T0 + 2 * 3600 + 700, at_5 = T0 + 5 * 3600;
    // The last occurrence is bounded in two ways. An expiration includes an occurrence that starts
    // exactly on it (at_5 gives 5), while a window's end excludes it (at_5 gives 4). With neither,
    // the last is -2, open-ended.
    const std::vector<Case> cases = {
        {"now: a running occurrence is the first", -1, in_2, nullptr, nullptr, 2, -2},
        {"now: one that ends exactly now still counts", -1, end_2, nullptr, nullptr, 2, -2},
        {"now: one that ended is not", -1, after_2, nullptr, nullptr, 3, -2},
        {"begin before the start", -1, 0, &before, nullptr, 0, -2},
        {"begin after the expiration", T0 + 3600, 0, &after_2, nullptr, -1, 1},
        {"expiration on an occurrence's start is the last", at_5, in_2, nullptr, nullptr, 2, 5},
        {"end before the start", -1, 0, nullptr, &before, -1, -1},
        {"end only: the current occurrence", -1, 0, nullptr, &at_5, 4, 4},
        {"both", -1, 0, &in_2, &at_5, 2, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // -9 is no value the function gives, so an output left unwritten shows up as a mismatch.
        int first = -9, last = -9;
        // Occurrence 4 is passed as the current one in every case, but it shows only in the case
        // with an end after the start and no begin. With a begin or a now, the first is found from
        // that time, such as 2 for in_2.
        int rc =
            mzqres::CalculateOid(true, &s, D, T0, c.X, 4, c.begin, c.end, c.now, &first, &last);
        EXPECT_EQ(c.first, rc);
        EXPECT_EQ(c.first, first);
        EXPECT_EQ(c.last, last);
    }
    int first = -9, last = -9;
    // A one-time reservation needs no schedule, so null is allowed here, and the window given does
    // not change the answer.
    EXPECT_EQ(
        0, mzqres::CalculateOid(false, nullptr, D, T0, -1, -1, &before, &at_5, 0, &first, &last));
    EXPECT_EQ(0, first);
    EXPECT_EQ(0, last);
    first = last = -9;
    // The begin lies after the end, which is a bad window. The return value is -1 as for "none of
    // interest", but there the outputs are written; here first keeps its -9.
    EXPECT_EQ(-1, mzqres::CalculateOid(true, &s, D, T0, -1, -1, &at_5, &in_2, 0, &first, &last));
    EXPECT_EQ(-9, first);
}

// After a new recurrence a series goes on with the numbers of the old one:
// its first occurrence is 7, and every answer that names the first
// occurrence names 7 (one-minute occurrences of 20 seconds).
TEST(CalculateOid, ARenumberedSeriesStartsAtItsFirstNumber) {
    const int64_t T0 = 1900000020;  // on the minute
    std::string error;
    std::unique_ptr<CrontabSchedule> s = CrontabSchedule::parse("* * * * *", T0, error);
    // The schedule is used through the pointer right below, so a failed parse has to end the test
    // here, with the parser's message.
    ASSERT_TRUE(s) << error;
    // Ties the number 7 to the occurrence at T0, so the one k minutes later is 7 + k.
    s->backOffFirst(T0, 7);
    const int D = 20;
    struct Case {
        const char *name;
        int current;
        int64_t now;
        const int64_t *begin, *end;
        int first, last;
    };
    // in_third is 130 seconds after T0, within the occurrence that runs from 120 to 140 and has
    // the number 9. at_fourth is the start of number 10, which an end at that moment leaves out,
    // so the last is 9.
    const int64_t before = T0 - 100, in_first = T0 + 10, in_third = T0 + 2 * 60 + 10,
                  at_fourth = T0 + 3 * 60;
    // With only an end given, the first is the current occurrence when there is one (8) and
    // otherwise the series' first number (7), not 0.
    const std::vector<Case> cases = {
        {"now before the start", -1, before, nullptr, nullptr, 7, -2},
        {"now in the first", -1, in_first, nullptr, nullptr, 7, -2},
        {"now in the third", -1, in_third, nullptr, nullptr, 9, -2},
        {"begin before the start", -1, 0, &before, nullptr, 7, -2},
        {"begin and end around the start", -1, 0, &before, &at_fourth, 7, 9},
        {"end only, no current occurrence", -1, 0, nullptr, &at_fourth, 7, 9},
        {"end only, the current occurrence", 8, 0, nullptr, &at_fourth, 8, 9},
        {"begin in the third", -1, 0, &in_third, nullptr, 9, -2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int first = -9, last = -9;
        int rc = mzqres::CalculateOid(true, s.get(), D, T0, -1, c.current, c.begin, c.end, c.now,
                                      &first, &last);
        EXPECT_EQ(c.first, rc);
        EXPECT_EQ(c.first, first);
        EXPECT_EQ(c.last, last);
    }
}

// A daily series from 4 March 2030 09:00 (UTC) to its expiration on the
// 9th, 30 minutes each, occurrence 2 cancelled; occurrence 1 is current.
class MzqresSeriesTest : public MzqresListingTest {
  protected:
    // The base SetUp has to run first: it sets the zone in which 09:00 is reckoned. res() then
    // registers the series for release in TearDown.
    void SetUp() override {
        MzqresListingTest::SetUp();
        series = res("node1.5.r", "ann", T0, 30, Reservation::WAITING, {"node1"});
        series->reservation_type = Reservation::RECURRING;
        series->recurrence = "0 9 * * *";
        // The expiration falls exactly on the start of occurrence 5, so that one still belongs to
        // the series and 6 does not.
        series->expiration = T0 + 5 * DAY;
        series->canceled_occurrences.insert(2);
        series->mode = Reservation::BIND_FIRM;
        // Times and machines are parallel lists: the entry for T0 + 4 days, which is occurrence 4,
        // goes with node7 in place of node1.
        series->alternate_times.push_back(T0 + 4 * DAY);
        series->alternate_machines.push_back({string("node7")});
        // Step ids and occurrence numbers are inserted in pairs: step 8.0 is bound to occurrence 1
        // and step 9.0 to occurrence 3. Adding one without the other would break the pairing.
        series->bound_step_ids.insert(string("node1.example.com.8.0"));
        series->bound_step_occurrences.insert(1);
        series->bound_step_ids.insert(string("node1.example.com.9.0"));
        series->bound_step_occurrences.insert(3);
        Reservation *occ = new Reservation;
        occ->id = "node1.5.r.1";
        occ->owner = "ann";
        occ->start_time = T0 + DAY;
        occ->duration = 1800;
        // Differs on purpose from the WAITING of the series, so a listing shows which of the two
        // objects its state was taken from.
        occ->state = Reservation::ACTIVE;
        occ->is_occurrence = 1;
        occ->occurrence_id = 1;
        occ->reserved_nodes.insert(string("node1"));
        // The occurrence is not added to made, so TearDown releases only the series.
        series->setFirstOccurrence(occ);
    }
    static constexpr int64_t T0 = 1898845200, DAY = 86400;
    Reservation *series = nullptr;
};

TEST_F(MzqresSeriesTest, TheTableShowsTheCurrentOccurrenceOrEachRequestedOne) {
    mzqres::Options o;
    mzqres::Table plain(o);
    plain.gather({series, -1});
    // Without -R the row keeps the id of the series but takes start and state from occurrence 1: 5
    // March and A, not 4 March and W.
    EXPECT_EQ("node1.5.r                ann        A   3/5  09:00       30      1\n", plain.body());
    // Two occurrence ids: two rows; the current one as it stands, another
    // one by the schedule with the series' own state; none past the
    // expiration.
    o.R = true;
    mzqres::Table rows(o);
    // Occurrence 3 has no object of its own, so its start is worked out as T0 plus 3 days, 7
    // March. Occurrence 9 would fall on 13 March; it is paired with the series all the same, and
    // gather passes over it.
    for (const mzqres::Listed &l : mzqres::pair_requested(
             {series}, {"node1.5.r.1", "node1.5.r.3", "node1.5.r.9"}, true, "node1"))
        rows.gather(l);
    EXPECT_EQ(
        "node1.5.r.1              ann        A   3/5  09:00       30      1\n"
        "node1.5.r.3              ann        W   3/7  09:00       30      1\n",
        rows.body());
}

TEST_F(MzqresSeriesTest, TheLongBlockListsTheFutureAndTheCancelledOccurrences) {
    mzqres::Options o;
    o.query_mode = 2;
    // Fixes the time the window is computed for; left at 0 it would be the clock, and the list of
    // future starts would depend on the day the test runs.
    o.now = T0 + DAY + 600;  // occurrence 1 runs
    const std::string text = mzqres::long_form({series, -1}, o);
    const std::string head =
        "=============== Reservation node1.5.r.1 ===============\n"
        "               ID: node1.5.r.1\n";
    EXPECT_EQ(head, text.substr(0, head.size()));
    EXPECT_NE(std::string::npos, text.find("       Start Time: Tue Mar  5 09:00:00 2030\n"));
    EXPECT_NE(std::string::npos, text.find("           Status: ACTIVE\n"));
    // The steps bound up to the shown occurrence.
    EXPECT_NE(std::string::npos, text.find("        Job Steps: 1\n"
                                           "                   node1.example.com.8.0\n"));
    // The running occurrence 1 opens the list, 2 is missing from the starts and named as
    // cancelled, and 5 is the last because of the expiration. The job steps here are those of the
    // whole series and are cut to short names even without -s, unlike in the block above.
    const std::string future =
        "--------------------------- Future Occurrences ---------------------------\n"
        "       Expiration: Sat Mar  9 09:00:00 2030\n"
        "       Recurrence: 0 9 * * *\n"
        "                   09:00 of\n"
        "                   every day\n"
        "       Start Time: (1) (Tue Mar  5 09:00:00 2030)\n"
        "                   (3) (Thu Mar  7 09:00:00 2030)\n"
        "                   (4) (Fri Mar  8 09:00:00 2030)\n"
        "                   (5) (Sat Mar  9 09:00:00 2030)\n"
        "    Canceled OIDs: 2 \n"
        "         Duration: 30 minutes\n"
        "           SHARED: no\n"
        "   REMOVE_ON_IDLE: no\n"
        "            Users: 0\n"
        "           Groups: 0\n"
        "        Job Steps: 2\n"
        "                   node1.8.0\n"
        "                   node1.9.0\n";
    const size_t at = text.find("--------------------------- Future");
    ASSERT_NE(std::string::npos, at) << text;
    // Comparing through to the end of the text also checks that nothing follows the future block.
    EXPECT_EQ(future, text.substr(at));

    // Another occurrence asked for: its start, the series' state, the
    // alternate's machines, no future block.
    o.R = true;
    const std::string four = mzqres::long_form({series, 4}, o);
    EXPECT_NE(std::string::npos, four.find("               ID: node1.5.r.4\n")) << four;
    EXPECT_NE(std::string::npos, four.find("       Start Time: Fri Mar  8 09:00:00 2030\n"));
    EXPECT_NE(std::string::npos, four.find("           Status: WAITING\n"));
    EXPECT_NE(std::string::npos, four.find("            Nodes: 1\n                   node7\n"));
    EXPECT_EQ(std::string::npos, four.find("Future Occurrences"));
    EXPECT_EQ("", mzqres::long_form({series, 6}, o));  // past the expiration
    // The whole series asked for: the future block.
    EXPECT_NE(std::string::npos, mzqres::long_form({series, -1}, o).find("Future Occurrences"));

    // -b after the expiration: not listed; -b within it: occurrence first.
    o.R = false;
    o.b = true;
    // This is 10 March, a day past the expiration, so no occurrence is left to show.
    o.begin = T0 + 6 * DAY;
    EXPECT_EQ("", mzqres::long_form({series, -1}, o));
    // This is 7 March 10:00. Occurrence 3 ended at 09:30, so 4 is the first of interest; the begin
    // decides here, although now still lies in occurrence 1.
    o.begin = T0 + 3 * DAY + 3600;
    const std::string from = mzqres::raw_form({series, -1}, o);
    // The 12 characters are the id and its separator; including the "!" rules out a longer number
    // such as 40.
    EXPECT_EQ("node1.5.r.4!", from.substr(0, 12)) << from;
    EXPECT_NE(std::string::npos, from.find("!Fri Mar  8 09:00:00 2030!30!")) << from;
}

}  // namespace
