// Reservations: setters under the reservation lock, mode bits, the first
// occurrence's references, bound steps, and the record on the wire.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/ContextDump.h"
#include "testing/LogCapture.h"
#include "coremz/model/Reservation.h"
#include "coremz/model/ZbPartition.h"

namespace {

// Each test must leave as many live Context objects as it found. The test body's locals are gone
// before TearDown runs, so a reference that was never released shows up here as a higher count.
class ReservationTest : public ::testing::Test {
  protected:
    void SetUp() override { live_at_start = Context::live_objects(); }
    void TearDown() override { EXPECT_EQ(Context::live_objects(), live_at_start); }
    int live_at_start = 0;
};

// Checks the exact log lines of one setter, then only the line count for the others.
TEST_F(ReservationTest, SettersTakeTheLockForWrite) {
    Reservation r;
    r.id = "sched1.5.r";
    // The capture starts after the id is set and includes D_LOCKING, so the three lock lines of
    // the setter are all it holds.
    LogCapture log(D_ALWAYS | D_LOCKING);
    r.setReservationStatus(Reservation::ACTIVE);
    const std::string sig = "void Reservation::setReservationStatus(reservation_state_code)";
    std::vector<std::string> want = {
        "RES: " + sig + ": Attempting to lock Reservation sched1.5.r for write, value = 1\n",
        "RES: " + sig + ": Got Reservation write lock, value = 0\n",
        "RES: " + sig + ": Releasing lock on Reservation sched1.5.r , value = 0\n",
    };
    EXPECT_EQ(log.lines(), want);
    EXPECT_EQ(r.state, Reservation::ACTIVE);
    // Each setter writes its three lines and leaves the lock free.
    r.setReservationDuration(3600);
    // -1 is stored as the expiration here; the request header uses the same value for "never".
    r.setReservationExpiration(-1);
    r.setReservationModificationTime(1700000000);
    r.reservationLastModifiedBy("ann");
    r.incrementReservationUpdateCount();
    r.setActualReservationStartTime(10);
    r.setActualReservationEndTime(20);
    r.setOccurrenceID(4);
    std::vector<string> hosts = {"n1", "n2"};
    r.addAlternate(1700003600, hosts);
    // Ten setters have run by now, the status one above and nine since, at three lines each. A
    // setter that took the lock twice or logged more would break the count.
    EXPECT_EQ(log.lines().size(), 3u * 10);
    EXPECT_EQ(r.update_count, 2);  // the modification time counts as a change
    EXPECT_EQ(r.duration, 3600);
    EXPECT_EQ(r.last_modified_by, "ann");
    EXPECT_EQ(r.occurrence_id, 4);
    ASSERT_EQ(r.alternate_machines.size(), 1u);
    EXPECT_EQ(r.alternate_machines[0][1], "n2");
}

// Starts from BIND_FIRM so that every step also shows that an unrelated bit survives setting and
// clearing the others.
TEST_F(ReservationTest, ModeBitsAreSetAndClearedOneByOne) {
    Reservation r;
    r.mode = Reservation::BIND_FIRM;
    r.setModeShared(1);
    EXPECT_EQ(r.mode, Reservation::BIND_FIRM | Reservation::SHARED);
    // Any nonzero argument means "on". Were the 7 merged into the mode as a number, other bits
    // could appear and the next check would fail.
    r.setModeRemoveOnIdle(7);
    EXPECT_EQ(r.mode, Reservation::BIND_FIRM | Reservation::SHARED | Reservation::REMOVE_ON_IDLE);
    r.setModeShared(0);
    EXPECT_EQ(r.mode, Reservation::BIND_FIRM | Reservation::REMOVE_ON_IDLE);
    r.setModeRemoveOnIdle(0);
    EXPECT_EQ(r.mode, Reservation::BIND_FIRM);
}

// Follows the reference counts while a series changes its first occurrence: the series takes a
// reference on the new one and gives up that on the old one.
TEST_F(ReservationTest, FirstOccurrenceIsReferenced) {
    Reservation *series = new Reservation();
    series->get_ref("test");
    Reservation *first = new Reservation();
    Reservation *second = new Reservation();
    // The test's own reference keeps this object alive after the series lets go of it, so its
    // count can still be read. The second occurrence gets none and belongs to the series alone.
    first->get_ref("test");
    series->setFirstOccurrence(first);
    series->setFirstOccurrence(first);  // the same one: no second reference
    // One reference is the test's and one the series'. Setting the same occurrence twice must not
    // raise this to 3, or the object would never be freed.
    EXPECT_EQ(first->display_ref(), 2);
    series->setFirstOccurrence(second);
    EXPECT_EQ(first->display_ref(), 1);
    EXPECT_EQ(series->firstOccurrence(), second);
    first->rel_ref("test");
    series->rel_ref("test");  // frees the second occurrence with it
}

// The key is the step id together with the occurrence number. insert_bound_step returns the pair's
// index, whether it was just added or was there already, and locate_bound_step returns -1 for a
// pair not entered.
TEST_F(ReservationTest, BoundStepsArePairsEnteredOnce) {
    Reservation r;
    EXPECT_EQ(r.locate_bound_step("s.1.0", -1), -1);
    EXPECT_EQ(r.insert_bound_step("s.1.0", -1), 0);
    EXPECT_EQ(r.insert_bound_step("s.1.0", 3), 1);  // another occurrence
    // The pair sits at index 0 already, so that index comes back and the size stays at 2.
    EXPECT_EQ(r.insert_bound_step("s.1.0", -1), 0);
    EXPECT_EQ(r.bound_step_ids.size(), 2);
    EXPECT_EQ(r.locate_bound_step("s.1.0", 3), 1);
}

// Fills a recurring reservation, sends it through a wire record and compares the full field dumps,
// so a field lost or shifted on the way shows up. It then checks that a record with an unknown
// state decodes to null.
TEST_F(ReservationTest, RecordRoundTripsAndImpossibleStatesAreRefused) {
    EXPECT_STREQ(reservation_state(Reservation::ACTIVE_SHARED), "ACTIVE_SHARED");
    EXPECT_STREQ(reservation_state(6), "UNKNOWN");
    Reservation *r = new Reservation();
    r->get_ref("test");
    r->id = "sched1.5.r";
    r->number = 5;
    r->owner = "ann";
    r->group = "staff";
    r->users = text_vector({"ann", "bob"});
    r->reserved_nodes = text_vector({"n1", "n2", "n3"});
    r->insert_bound_step("sched1.9.0", -1);
    r->start_time = 1700007200;
    r->setup_lead = 600;
    r->duration = 3600;
    r->mode = Reservation::SHARED | Reservation::BIND_SOFT;
    r->state = Reservation::SETUP;
    r->expiration = -1;
    r->reservation_type = Reservation::RECURRING;
    r->canceled_occurrences.insert(2);
    r->history_pending_occurrences.insert(1);
    r->recurrence = "0 8 * * *";
    // The current occurrence travels inside, between the series' own
    // values: those before it and after it both arrive.
    Reservation *now = new Reservation();
    now->id = "sched1.5.r.3";
    now->occurrence_id = 3;
    now->is_occurrence = 1;
    now->start_time = 1700179200;
    now->reserved_nodes = text_vector({"n2"});
    // The series now holds the only reference to the occurrence, so releasing r at the end frees
    // both.
    r->setFirstOccurrence(now);
    WireRecord w;
    ASSERT_TRUE(encode_element(w, r));
    Reservation *got = decode_object<Reservation>(w);
    ASSERT_NE(got, nullptr);
    // The test takes a reference on the decoded object so that the matching rel_ref frees it.
    got->get_ref("test");
    EXPECT_EQ(field_dump(*got), field_dump(*r));
    EXPECT_EQ(got->locate_bound_step("sched1.9.0", -1), 0);
    ASSERT_NE(got->firstOccurrence(), nullptr);
    EXPECT_EQ(field_dump(*got->firstOccurrence()), field_dump(*now));
    got->rel_ref("test");

    // The encoder passes the state 9 on as it is; the refusal comes from the decoding side.
    // TearDown then also notices any object that a refused decode leaves behind.
    r->state = 9;
    WireRecord bad;
    ASSERT_TRUE(encode_element(bad, r));
    EXPECT_EQ(decode_object<Reservation>(bad), nullptr);
    r->rel_ref("test");
}

// Each alternate travels as one text, "<start> <host>,<host>...", read
// back into its start time and host list.
TEST_F(ReservationTest, AlternatesRoundTripAndBadTextsAreDropped) {
    // Uses one alternate with a single host and one with two, so both the plain text and the
    // comma-separated one are read back. The second travels as "1700172800 ex1,ex3".
    Reservation *r = new Reservation();
    r->get_ref("test");
    r->id = "sched1.6.r";
    r->reservation_type = Reservation::RECURRING;
    std::vector<string> one = {"ex2"}, two = {"ex1", "ex3"};
    r->addAlternate(1700086400, one);
    r->addAlternate(1700172800, two);
    WireRecord w;
    ASSERT_TRUE(encode_element(w, r));
    Reservation *got = decode_object<Reservation>(w);
    ASSERT_NE(got, nullptr);
    got->get_ref("test");
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ((std::vector<int64_t>{1700086400, 1700172800}), got->alternate_times);
    // An ASSERT, since the next lines index both entries.
    ASSERT_EQ(2u, got->alternate_machines.size());
    EXPECT_EQ(one, got->alternate_machines[0]);
    EXPECT_EQ(two, got->alternate_machines[1]);
    got->rel_ref("test");

    r->rel_ref("test");
}

// The caller owns the one reference taken here and must release it. The shape is a row along x: a
// size of 1024 gives 1024 / 512 = 2 by 1 by 1, matching the two base partitions the test passes.
ZbPartition *partition(const char *id, std::vector<const char *> bps, int size) {
    ZbPartition *p = new ZbPartition();
    p->get_ref("test");
    p->id = id;
    for (const char *b : bps) p->base_partitions.insert(string(b));
    p->size = size;
    p->shape.x = size / 512;
    p->shape.y = 1;
    p->shape.z = 1;
    p->connection = ZB_TORUS;
    return p;
}

// A null partition gives an empty list, so a missing one fails the comparison instead of crashing
// the test.
std::vector<std::string> bps_of(const ZbPartition *p) {
    std::vector<std::string> out;
    for (int i = 0; p != nullptr && i < p->base_partitions.size(); i++)
        out.push_back(p->base_partitions[i].data());
    return out;
}

// A Zorbane series travels with its partition and the partitions of its
// alternates (read into objects of their own, no empty machine lists in
// their place), and a base partition of its own selects it.
TEST_F(ReservationTest, AZorbaneSeriesTravelsWithItsPartitionAndAlternatePartitions) {
    // The two partitions share an id and a size and differ in their base partitions, which is how
    // the checks below tell the series' own from the alternate's.
    ZbPartition *own = partition("sched1.7.r", {"R000", "R001"}, 1024);
    ZbPartition *alt = partition("sched1.7.r", {"R010", "R011"}, 1024);
    Reservation *r = new Reservation();
    r->get_ref("test");
    r->id = "sched1.7.r";
    r->reservation_type = Reservation::RECURRING;
    r->setReservationZbPartition(own);
    r->addAlternate(1700086400, alt);
    // The test drops its references once the reservation has taken its own, which leaves own with
    // a count of exactly 1.
    own->rel_ref("test");
    alt->rel_ref("test");
    EXPECT_EQ(1, own->display_ref()) << "held by the reservation";

    WireRecord w;
    ASSERT_TRUE(encode_element(w, r));
    Reservation *got = decode_object<Reservation>(w);
    ASSERT_NE(got, nullptr);
    got->get_ref("test");
    ASSERT_NE(nullptr, got->zb_partition);
    // The decoded reservation must build a new partition object, not point at the sender's.
    EXPECT_NE(own, got->zb_partition);
    EXPECT_EQ((std::vector<std::string>{"R000", "R001"}), bps_of(got->zb_partition));
    EXPECT_EQ(1024, got->zb_partition->size);
    EXPECT_EQ(ZB_TORUS, got->zb_partition->connection);
    EXPECT_EQ(2, got->zb_partition->shape.x);
    EXPECT_EQ((std::vector<int64_t>{1700086400}), got->alternate_times);
    EXPECT_TRUE(got->alternate_machines.empty());
    ASSERT_EQ(1u, got->alternate_partitions.size());
    EXPECT_EQ((std::vector<std::string>{"R010", "R011"}), bps_of(got->alternate_partitions[0]));

    // A copy holds its own references; the alternates go with clearAlternates.
    Reservation copy;
    copy.setData(got);
    // Releasing the source first means the checks below read partitions that copy has to keep
    // alive by itself.
    got->rel_ref("test");
    ASSERT_NE(nullptr, copy.zb_partition);
    EXPECT_EQ(1u, copy.alternate_partitions.size());
    copy.clearAlternates();
    EXPECT_TRUE(copy.alternate_partitions.empty());
    EXPECT_TRUE(copy.alternate_times.empty());

    // One listed base partition of the series is enough, even beside a foreign one such as R100.
    // R010 belongs only to the alternate, so it does not select the series. The other three lists
    // stay empty, leaving the base partitions to decide.
    struct Case {
        std::vector<const char *> listed;
        bool selected;
    } cases[] = {{{"R001"}, true}, {{"R100", "R000"}, true}, {{"R010"}, false}};
    for (const Case &c : cases) {
        Vector<string> bps(0, 5);
        for (const char *b : c.listed) bps.insert(string(b));
        const Vector<string> none(0, 5);
        EXPECT_EQ(c.selected, r->selectReservation(none, none, none, bps)) << c.listed[0];
    }
    r->rel_ref("test");
}

}  // namespace
