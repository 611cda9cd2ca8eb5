// The queues of routable objects built on the job queue (reservations and
// fair-share records), with a small object type of the test's own: records
// replaced and removed read back by a fresh queue, a record of another type
// refuses the scan, numbers persist.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "coremz/ContextFactory.h"
#include "coremz/FairShareQueue.h"
#include "coremz/ReservationQueue.h"

namespace {

// The numbers under which SetUp registers the allocators, so that records can be turned back into
// objects.
const int BOOKING_TYPE = 4301;
const int OTHER_TYPE = 4302;

class Booking : public Context {
public:
    int sub_type() const override { return BOOKING_TYPE; }
    Element *key() override { return allocate_string(id); }
    string id;
    int hours = 0;
    std::vector<string> hosts;

protected:
    // The job field ids are merely borrowed to carry one string, one number and one list.
    void describe(FieldVisitor &v) override {
        v.field(MZ_JobName, id);
        v.field(MZ_JobNumber, hours);
        v.field(MZ_JobExecutables, hosts);
    }
};

// Routable, but not a Booking.
class Other : public Context {
public:
    int sub_type() const override { return OTHER_TYPE; }
    Element *key() override { return allocate_string(id); }
    string id;

protected:
    void describe(FieldVisitor &v) override { v.field(MZ_JobName, id); }
};

// The caller owns one "test" reference and must release it. The hosts are the same for every
// booking, which lets read_back check them without being told.
Booking *booking(const char *id, int hours) {
    Booking *b = new Booking();
    b->id = id;
    b->hours = hours;
    b->hosts = {"n1", "n2"};
    b->get_ref("test");
    return b;
}

// scan takes a plain function pointer with no room for an argument, so take finds its list here.
// It is valid only while read_back is scanning.
std::vector<Booking *> *delivered = nullptr;
int take(Booking *b) {
    // take is handed the object for good; this reference keeps it until read_back has compared it
    // and lets it go.
    b->get_ref("test");
    delivered->push_back(b);
    return 0;
}

// Gives each test a fresh directory and checks that no object outlives it. The queue class is the
// parameter, so the same tests run against every type in Queues.
template <class Q>
class ObjectQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        context_factory()->add_context_allocator(BOOKING_TYPE, []() -> Context * { return new Booking(); });
        context_factory()->add_context_allocator(OTHER_TYPE, []() -> Context * { return new Other(); });
        char tmpl[] = "/tmp/objectqueue_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // The baseline for the leak check in TearDown, taken before the test creates its first
        // object.
        live_at_start = Context::live_objects();
    }
    void TearDown() override {
        // Fails when a test, or the queue it used, leaves an object behind.
        EXPECT_EQ(Context::live_objects(), live_at_start);
        // One queue path is kept as two files; both must go before rmdir can remove the directory.
        for (const char *n : {"/queue.dir", "/queue.pag"})
            unlink((dir + n).c_str());
        rmdir(dir.c_str());
    }
    // O_CREAT without O_TRUNC, so opening the same path again finds the earlier records.
    std::unique_ptr<Q> open_queue() {
        return std::make_unique<Q>((dir + "/queue").c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
    }
    // Scans into a list of (id, hours); -1 as the only entry's hours when
    // the scan failed.
    std::vector<std::pair<std::string, int>> read_back(Q &q) {
        std::vector<Booking *> got;
        delivered = &got;
        int rc = q.scan(take);
        delivered = nullptr;
        std::vector<std::pair<std::string, int>> out;
        for (Booking *b : got) {
            out.push_back({b->id.data(), b->hours});
            EXPECT_EQ(b->hosts, (std::vector<string>{"n1", "n2"}));
            b->rel_ref("test");
        }
        // Sorted so that expectations do not depend on the order in which the scan delivers.
        std::sort(out.begin(), out.end());
        // The marker is added after whatever was delivered, so a result of exactly one {"", -1}
        // also proves that a failed scan delivered nothing.
        if (rc < 0)
            out.push_back({"", -1});
        else
            EXPECT_EQ(rc, static_cast<int>(out.size()));
        return out;
    }
    std::string dir;
    int live_at_start = 0;
};

typedef ::testing::Types<ReservationQueue, FairShareQueue> Queues;
TYPED_TEST_SUITE(ObjectQueueTest, Queues);

TYPED_TEST(ObjectQueueTest, RecordsAreReplacedAndRemovedAndReadBack) {
    Booking *a = booking("sched1.4.r", 2), *b = booking("sched1.5.r", 3), *c = booking("sched1.6.r", 4);
    {
        // This queue is destroyed at the end of the block, so what is read back below comes from
        // the files and not from its memory.
        auto q = this->open_queue();
        EXPECT_EQ(q->store(a), 0);
        EXPECT_EQ(q->store(b), 0);
        EXPECT_EQ(q->store(c), 0);
        // The id, and with it the key, stays the same; the second store must therefore leave one
        // record with 30 hours, not two records.
        b->hours = 30;
        EXPECT_EQ(q->store(b), 0);  // replaces
        EXPECT_EQ(q->eliminate(c), 0);
        EXPECT_EQ(q->eliminate(c), 0);  // already gone
        EXPECT_EQ(q->store(nullptr), -1);
    }
    auto q = this->open_queue();
    EXPECT_EQ(this->read_back(*q), (std::vector<std::pair<std::string, int>>{{"sched1.4.r", 2}, {"sched1.5.r", 30}}));
    // Compression keeps them too.
    EXPECT_EQ(q->compress(), 0);
    EXPECT_EQ(this->read_back(*q).size(), 2u);
    // Drops the references from booking() before TearDown counts the live objects.
    for (Booking *x : {a, b, c})
        x->rel_ref("test");
}

TYPED_TEST(ObjectQueueTest, ARecordOfAnotherTypeFailsTheScan) {
    auto q = this->open_queue();
    Booking *a = booking("sched1.4.r", 2);
    Other *o = new Other();
    o->id = "stray";
    o->get_ref("test");
    EXPECT_EQ(q->store(a), 0);
    // Storing accepts any Context; the type is checked only by scan, where the cast to Booking
    // yields null. The valid record must then be held back as well.
    EXPECT_EQ(q->store(o), 0);
    EXPECT_EQ(this->read_back(*q), (std::vector<std::pair<std::string, int>>{{"", -1}}));
    a->rel_ref("test");
    o->rel_ref("test");
}

TEST(ReservationQueueNumbers, NumbersFollowSetClusterAndSurviveReopening) {
    char tmpl[] = "/tmp/objectqueue_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string path = std::string(tmpl) + "/reservation_queue";
    {
        ReservationQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
        // A new queue starts numbering at 1.
        EXPECT_EQ(q.getCluster(), 1);
        EXPECT_EQ(q.setCluster(17), 0);  // a reservation numbered 17 arrived
    }
    {
        ReservationQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
        // 17 was the last number in use, so the next is 18, and it has to come from the file
        // because the first queue is gone.
        EXPECT_EQ(q.getCluster(), 18);
    }
    // Unlike in TearDown, a failed unlink counts here, so both files must exist.
    for (const char *n : {"/reservation_queue.dir", "/reservation_queue.pag"})
        EXPECT_EQ(unlink((std::string(tmpl) + n).c_str()), 0) << n;
    rmdir(tmpl);
}

}  // namespace
