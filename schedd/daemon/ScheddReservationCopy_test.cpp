/*
 * Runs the storing and removal of reservation copies against a real spool and history file in a
 * fresh temporary directory. Each test builds reservations with the helpers, passes them through
 * the fixture, then compares what the in-memory tree, the spool and the history text hold. The
 * fixture's daemon object carries all three, so one test can change the accounting flags or reopen
 * the spool halfway and watch the next call behave differently.
 */
#include "schedd/daemon/ScheddReservationCopy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "coremz/model/Reservation.h"
#include "coremz/spool/ReservationQueue.h"
#include "schedd/daemon/QdDaemon.h"
#include "schedd/history/HistoryFile.h"

namespace {

// Kept at namespace scope because the callback ignores both its arguments; SetUp resets it so that
// counts don't leak between tests.
int spool_failures = 0;
void count_failure(void *, const char *) { spool_failures++; }

// The result carries one reference labelled "test", which the caller must release; store() does
// so. The number is 4 whatever the id says.
Reservation *reservation(const char *id, int update_count, int type = Reservation::ONE_TIME) {
    Reservation *r = new Reservation();
    r->get_ref("test");
    r->id = id;
    r->number = 4;
    r->owner = "ann";
    r->group = "staff";
    r->schedd_host = "s1";
    r->start_time = 1900000000;
    r->duration = 3600;
    r->update_count = update_count;
    r->reservation_type = type;
    r->reserved_nodes.insert(string("n1"));
    return r;
}

// Joins series and number into the id, so "s1.9.r" and 2 give "s1.9.r.2".
Reservation *occurrence(const char *series, int n, int64_t start) {
    Reservation *o = reservation((std::string(series) + "." + std::to_string(n)).c_str(), 1,
                                 Reservation::RECURRING);
    o->is_occurrence = 1;
    o->occurrence_id = n;
    o->start_time = start;
    return o;
}

std::vector<int> ints(const Vector<int> &v) {
    std::vector<int> out;
    for (int i = 0; i < v.size(); i++) out.push_back(v[i]);
    return out;
}

Vector<int> vec(std::initializer_list<int> xs) {
    Vector<int> v(0, 5);
    for (int x : xs) v.insert(x);
    return v;
}

class ScheddReservationCopyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/mz-rescopy-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        spool_failures = 0;
        open_queue(O_RDWR | O_CREAT);
        history_path = dir + "/reservation_history";
        d.accountingFlags = ACCT_RESERVATION_BIT;
        d.reservationHistory =
            new ReservationHistoryFile(history_path.c_str(), &d.accountingFlags, 0600);
    }
    void TearDown() override {
        // Searches from the start each time, since the element just found is deleted. The element
        // leaves the tree before its reference is released, so the tree never points at a freed
        // reservation.
        BT_Path::List list(0, 5);
        while (void *e = d.globalScheddReservationTreePath.locate_first(list)) {
            d.globalScheddReservationTreePath.delete_element(list);
            static_cast<Reservation *>(e)->rel_ref("test");
        }
        delete d.reservationQueue;
        d.reservationQueue = nullptr;
        std::string cmd = "rm -rf " + dir;
        EXPECT_EQ(0, system(cmd.c_str()));
    }
    // Closes the current queue before opening the same file again. Tests use this to change the
    // access mode while the stored records stay on disk.
    void open_queue(int flags) {
        delete d.reservationQueue;
        d.reservationQueue = new ReservationQueue((dir + "/reservation_queue").c_str(), flags, 0600,
                                                  &count_failure, nullptr);
    }
    // Returns null for an unknown id. No reference is taken, so look the reservation up again
    // after a store or removal.
    Reservation *in_tree(const char *id) {
        BT_Path::List list(0, 5);
        string key(id);
        return static_cast<Reservation *>(
            d.globalScheddReservationTreePath.locate_value(list, &key));
    }
    // Id and update count of every stored record.
    std::vector<std::string> spool() {
        // The scan callback captures nothing, so it reaches this call's vector through a static
        // pointer, set anew on each call.
        static std::vector<std::string> *seen;
        std::vector<std::string> out;
        seen = &out;
        d.reservationQueue->scan([](Reservation *r) {
            seen->push_back(std::string(r->id.data()) + "@" + std::to_string(r->update_count));
            r->get_ref("test");
            r->rel_ref("test");
            return 0;
        });
        // Sorted so that expectations don't depend on scan order.
        std::sort(out.begin(), out.end());
        return out;
    }
    // A history file that does not exist reads as an empty string, just like an empty one.
    std::string history() {
        std::ifstream in(history_path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Uses up the caller's reference whether or not the store succeeds, so tests must not touch
    // the argument afterwards and read back through in_tree().
    int store(Reservation *r) {
        int rc = storeReservationCopy(&d, r, "test");
        r->rel_ref("test");
        return rc;
    }

    QdDaemon d;
    std::string dir, history_path;
};

TEST_F(ScheddReservationCopyTest, StoresAndReplacesWholeReservationsInTreeAndSpool) {
    ASSERT_EQ(0, store(reservation("s1.4.r", 1)));
    ASSERT_NE(nullptr, in_tree("s1.4.r"));
    EXPECT_EQ((std::vector<std::string>{"s1.4.r@1"}), spool());

    ASSERT_EQ(0, store(reservation("s1.4.r", 3)));
    EXPECT_EQ(3, in_tree("s1.4.r")->update_count);
    EXPECT_EQ(1, d.globalScheddReservationTree.count());
    EXPECT_EQ((std::vector<std::string>{"s1.4.r@3"}), spool());
    // New numbers are drawn past the stored reservation's.
    EXPECT_GT(d.reservationQueue->getCluster(), 4);
}

TEST_F(ScheddReservationCopyTest, AnOccurrenceReplacesOnlyTheCurrentOneOfAHeldSeries) {
    // Of a series the schedd does not hold: nothing changes.
    EXPECT_EQ(0, store(occurrence("s1.9.r", 2, 1900000000)));
    EXPECT_EQ(0, d.globalScheddReservationTree.count());
    EXPECT_TRUE(spool().empty());

    ASSERT_EQ(0, store(reservation("s1.9.r", 5, Reservation::RECURRING)));
    // The occurrence has update count 1, yet the spool must still show the series at 5: it is
    // attached to the series, not stored in its place.
    EXPECT_EQ(0, store(occurrence("s1.9.r", 2, 1900003600)));
    Reservation *series = in_tree("s1.9.r");
    ASSERT_NE(nullptr, series);
    ASSERT_NE(nullptr, series->firstOccurrence());
    EXPECT_EQ(2, series->firstOccurrence()->occurrence_id);
    EXPECT_EQ(1900003600, series->firstOccurrence()->start_time);
    EXPECT_EQ((std::vector<std::string>{"s1.9.r@5"}), spool());
}

TEST_F(ScheddReservationCopyTest, AFailedSpoolWriteKeepsTheEarlierCopyUntilTheSpoolWorksAgain) {
    ASSERT_EQ(0, store(reservation("s1.4.r", 1)));
    // Reopening read-only makes writes fail while the earlier record stays in the file.
    open_queue(O_RDONLY);
    EXPECT_EQ(-1, store(reservation("s1.4.r", 2)));
    EXPECT_EQ(-1, store(reservation("s1.5.r", 1)));
    EXPECT_GT(spool_failures, 0);
    EXPECT_EQ(1, in_tree("s1.4.r")->update_count);
    EXPECT_EQ(nullptr, in_tree("s1.5.r"));
    // Nor does a removal change anything, or write history.
    EXPECT_EQ(-1, removeReservationCopy(&d, "s1.4.r", 1900003600, 0, vec({})));
    EXPECT_NE(nullptr, in_tree("s1.4.r"));
    EXPECT_EQ("", history());

    // The same update that was refused above must now go through.
    open_queue(O_RDWR);
    EXPECT_EQ(0, store(reservation("s1.4.r", 2)));
    EXPECT_EQ(2, in_tree("s1.4.r")->update_count);
    EXPECT_EQ((std::vector<std::string>{"s1.4.r@2"}), spool());
}

TEST_F(ScheddReservationCopyTest, RemovalPlansPickTheHistoryAndWhetherTheReservationGoes) {
    // For type 1, an empty list or a lone -1 drops the whole series and records the current
    // occurrence, or 0 if current is -1, unless that one is already cancelled. Otherwise the
    // listed occurrences are recorded and the series stays: from {1, -1, 3, 1} with 3 already
    // cancelled, the -1, the 3 and the second 1 fall out, leaving {1}.
    struct Case {
        int type;
        std::vector<int> received, canceled;
        int current;
        std::vector<int> history;
        bool drops;
    } cases[] = {
        {0, {}, {}, -1, {-1}, true}, {0, {3}, {}, 2, {-1}, true},
        {1, {}, {}, 2, {2}, true},   {1, {-1}, {}, -1, {0}, true},
        {1, {-1}, {2}, 2, {}, true}, {1, {1, -1, 3, 1}, {3}, 4, {1}, false},
        {1, {3}, {3}, 4, {}, false},
    };
    for (const Case &c : cases) {
        Vector<int> received(0, 5), canceled(0, 5);
        for (int x : c.received) received.insert(x);
        for (int x : c.canceled) canceled.insert(x);
        ReservationRemoval p = planReservationRemoval(c.type, received, canceled, c.current);
        EXPECT_EQ(c.history, p.history) << c.type << " current " << c.current;
        EXPECT_EQ(c.drops, p.drops) << c.type << " current " << c.current;
    }
}

TEST_F(ScheddReservationCopyTest, RemoveOrdersWriteHistoryAndDropOrKeepTheReservation) {
    // Unknown ids and types other than 0 and 1 change nothing.
    ASSERT_EQ(0, store(reservation("s1.4.r", 1)));
    EXPECT_EQ(-1, removeReservationCopy(&d, "s1.77.r", 5, 0, vec({})));
    EXPECT_EQ(-1, removeReservationCopy(&d, "s1.4.r", 5, 7, vec({})));
    EXPECT_NE(nullptr, in_tree("s1.4.r"));
    EXPECT_EQ("", history());

    // A one-time reservation: one record with the received end; gone.
    EXPECT_EQ(0, removeReservationCopy(&d, "s1.4.r", 1900003000, 0, vec({})));
    EXPECT_EQ(nullptr, in_tree("s1.4.r"));
    EXPECT_TRUE(spool().empty());
    std::string h = history();
    EXPECT_NE(std::string::npos, h.find("id=s1.4.r!")) << h;
    // The scheduled end would be 1900000000 + 3600 = 1900003600, so this value can only come from
    // the order.
    EXPECT_NE(std::string::npos, h.find("!actual_end=1900003000!")) << h;

    // A series: cancelled occurrences are recorded, the stored series keeps
    // its own start time and stays.
    Reservation *series = reservation("s1.9.r", 5, Reservation::RECURRING);
    series->canceled_occurrences.insert(3);
    Reservation *cur = occurrence("s1.9.r", 2, 1900007200);
    series->setFirstOccurrence(cur);
    // From here on the series' own hold keeps the occurrence alive.
    cur->rel_ref("test");
    ASSERT_EQ(0, store(series));
    // The id names occurrence 2, but the order acts on the series s1.9.r. Occurrence 3 was
    // cancelled beforehand, so only 2 is recorded and appended, giving {3, 2}.
    EXPECT_EQ(0, removeReservationCopy(&d, "s1.9.r.2", 1900009000, 1, vec({2, 3})));
    Reservation *kept = in_tree("s1.9.r");
    ASSERT_NE(nullptr, kept);
    EXPECT_EQ(1900000000, kept->start_time);
    EXPECT_EQ((std::vector<int>{3, 2}), ints(kept->canceled_occurrences));
    EXPECT_TRUE(ints(kept->history_pending_occurrences).empty());
    h = history();
    EXPECT_NE(std::string::npos, h.find("id=s1.9.r.2!")) << h;
    EXPECT_EQ(std::string::npos, h.find("id=s1.9.r.3!")) << h;
    // The record takes the start of the current occurrence, while the kept series still has
    // 1900000000.
    EXPECT_NE(std::string::npos, h.find("!start=1900007200!")) << h;

    // With accounting off the whole series only goes.
    d.accountingFlags = 0;
    EXPECT_EQ(0, removeReservationCopy(&d, "s1.9.r", 1900009000, 1, vec({-1})));
    EXPECT_EQ(nullptr, in_tree("s1.9.r"));
    EXPECT_TRUE(spool().empty());
    EXPECT_EQ(h, history());
}

}  // namespace
