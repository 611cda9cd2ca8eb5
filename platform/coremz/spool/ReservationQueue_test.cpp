// The reservation queue on real files: reservations replaced and removed
// read back by a fresh queue, a damaged record fails the scan, numbers
// follow setCluster and persist.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "coremz/spool/ReservationQueue.h"

namespace {

// The object comes back holding one reference tagged "test", which the caller must give up with
// rel_ref. The two users and the single canceled occurrence are what read_back checks for.
Reservation *reservation(const char *id, int number, int duration) {
    Reservation *r = new Reservation();
    r->id = id;
    r->number = number;
    r->duration = duration;
    r->owner = "ann";
    r->users.insert(string("ann"));
    r->users.insert(string("bob"));
    r->canceled_occurrences.insert(3);
    r->get_ref("test");
    return r;
}

// scan takes a plain function pointer, which cannot capture, so take finds its target vector here.
// read_back sets it just before the scan and clears it right after.
std::vector<Reservation *> *delivered = nullptr;
int take(Reservation *r) {
    // This reference keeps the object alive until read_back has looked at it and calls rel_ref.
    r->get_ref("test");
    delivered->push_back(r);
    return 0;
}

class ReservationQueueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/reservationqueue_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/reservation_queue";
        // Counted before the test makes any object; TearDown expects the same number, so a
        // reservation left unreleased fails the test.
        live_at_start = Context::live_objects();
    }
    void TearDown() override {
        EXPECT_EQ(Context::live_objects(), live_at_start);
        // The queue's single path becomes two files on disk. Both must exist and be removed, or
        // rmdir would find the directory not empty.
        for (const char *n : {"/reservation_queue.dir", "/reservation_queue.pag"})
            EXPECT_EQ(unlink((dir + n).c_str()), 0) << n;
        rmdir(dir.c_str());
    }
    std::unique_ptr<ReservationQueue> open_queue() {
        return std::make_unique<ReservationQueue>(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr,
                                                  nullptr);
    }
    // "id:duration" of each reservation read back, in id order; "-1" when
    // the scan failed.
    std::vector<std::string> read_back(ReservationQueue &q) {
        std::vector<Reservation *> got;
        delivered = &got;
        int rc = q.scan(take);
        delivered = nullptr;
        std::vector<std::string> out;
        for (Reservation *r : got) {
            out.push_back(std::string(r->id.data()) + ":" + std::to_string(r->duration));
            EXPECT_EQ(r->users.size(), 2);
            // "ann" was inserted first, so finding "bob" at index 1 shows that the order of users
            // survives the round trip.
            EXPECT_EQ(r->users[1], "bob");
            EXPECT_EQ(r->canceled_occurrences.size(), 1);
            r->rel_ref("test");
        }
        // Sorting frees the expected lists from the order in which the scan delivers records.
        std::sort(out.begin(), out.end());
        // The marker is added after whatever was delivered, so a scan that failed halfway would
        // show its records ahead of "-1".
        if (rc < 0)
            out.push_back("-1");
        else
            EXPECT_EQ(rc, static_cast<int>(out.size()));
        return out;
    }
    std::string dir, path;
    int live_at_start = 0;
};

TEST_F(ReservationQueueTest, ReservationsAreReplacedAndRemovedAndReadBack) {
    Reservation *a = reservation("sched1.4.r", 4, 3600), *b = reservation("sched1.5.r", 5, 7200),
                *c = reservation("sched1.6.r", 6, 60);
    {
        auto q = open_queue();
        EXPECT_EQ(q->store(a), 0);
        EXPECT_EQ(q->store(b), 0);
        EXPECT_EQ(q->store(c), 0);
        // The stored copy still says 7200 here; reading 9000 later proves that update replaced the
        // record.
        b->duration = 9000;
        EXPECT_EQ(q->update(b), 0);
        EXPECT_EQ(q->eliminate(c), 0);
        EXPECT_EQ(q->eliminate(c), 0);  // already gone
        // Cleared so that the EINVAL checked below can only come from the null store.
        errno = 0;
        EXPECT_EQ(q->store(nullptr), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    // The first queue was destroyed with its block, so these records come from the files and not
    // from memory.
    auto q = open_queue();
    EXPECT_EQ(read_back(*q), (std::vector<std::string>{"sched1.4.r:3600", "sched1.5.r:9000"}));
    EXPECT_EQ(q->compress(), 0);
    EXPECT_EQ(read_back(*q), (std::vector<std::string>{"sched1.4.r:3600", "sched1.5.r:9000"}));
    for (Reservation *x : {a, b, c}) x->rel_ref("test");
}

TEST_F(ReservationQueueTest, ADamagedRecordFailsTheScan) {
    Reservation *a = reservation("sched1.4.r", 4, 3600), *b = reservation("sched1.5.r", 5, 60);
    {
        auto q = open_queue();
        EXPECT_EQ(q->store(a), 0);
        EXPECT_EQ(q->store(b), 0);
    }
    {
        // With the queue closed, the file is opened directly to reach the raw bytes. The key is
        // the prefix, a dot and the id.
        SpoolDb db;
        ASSERT_EQ(db.open(path.c_str(), O_RDWR, 0660), 0);
        SpoolDb::Bytes rec;
        ASSERT_EQ(db.fetch("reservation.sched1.5.r", rec), 0);
        // Dropping the last 12 bytes leaves the record under its key but too short to read back.
        rec.resize(rec.size() - 12);
        ASSERT_EQ(db.store("reservation.sched1.5.r", rec), 0);
    }
    auto q = open_queue();
    // A lone "-1" shows that the intact sched1.4.r was not delivered either.
    EXPECT_EQ(read_back(*q), std::vector<std::string>{"-1"});
    a->rel_ref("test");
    b->rel_ref("test");
}

TEST_F(ReservationQueueTest, NumbersFollowSetClusterAndSurviveReopening) {
    {
        auto q = open_queue();
        EXPECT_EQ(q->getCluster(), 1);
        EXPECT_EQ(q->setCluster(17), 0);  // a reservation numbered 17 arrived
        EXPECT_EQ(q->setCluster(9), 0);   // never back
    }
    auto q = open_queue();
    // 17 was taken, so the next number is 18; the later call with 9 did not lower it.
    EXPECT_EQ(q->getCluster(), 18);
}

}  // namespace
