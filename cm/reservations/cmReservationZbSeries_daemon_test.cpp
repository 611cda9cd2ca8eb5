// A Zorbane series on a simulated machine of 2x2x2 base partitions of 512
// compute nodes, where a later occurrence's window meets another
// reservation's partition: that occurrence gets a partition of its own
// (an alternate), which the time axis, the overlap test and the collision
// rules use for it; and the series, sent back by its schedd after a
// negotiator restart, comes back with its partition and its alternates.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/backfill/ReservationAllocation.h"
#include "cm/reservations/MakeReservation.h"
#include "cm/reservations/ReservationAlternates.h"
#include "cm/reservations/ReservationQueues.h"
#include "cm/reservations/ReservationSync.h"
#include "cm/state/cmReservation.h"
#include "cm/testing/BackfillTestCluster.h"
#include "cm/testing/ZbSimFixture.h"
#include "cm/zorbane/cmZbPartition.h"
#include "cm/zorbane/cmZbPartitionManager.h"
#include "cm/zorbane/cmZbPlacement.h"
#include "coremz/model/ZbPartition.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "testing/ContextDump.h"
#include "util/VirtualSpaces.h"

namespace {

class ZbSeriesTest : public BackfillTestCluster {
  public:
    ZbSeriesTest() : t(zbsim::generate(2, 2, 2)), pm(t.model.get()) {}

    void SetUp() override {
        BackfillTestCluster::SetUp();
        ASSERT_NO_FATAL_FAILURE(t.startPartitions(pm));
        negotiator->zb_machine = t.model.get();
        negotiator->zb_partition_manager = &pm;
        // run() takes the start collection's lock itself.
        mz_unlock(coll->lock, "JobStartPreemptCollection", "fixture");
        negotiator->userpath.enqueue(user.get(), user->name);
        negotiator->grouppath.enqueue(group.get(), group->name);
        user->max_reservations = 10;
        group->max_reservations = 10;
        saved = cmReservation::settings;
        cmReservation::settings.remove_delay = 0;
        cmReservation::settings.setup_time = 60;
        cmReservation::settings.min_advance_time = 0;
        cmReservation::settings.max_reservations = -1;
        negotiator->Max_CM_cycle_delay = 0;
        now = time(nullptr);
        // The next full hour two hours ahead: an hourly series from there.
        first = (now / 3600 + 2) * 3600;
    }

    void TearDown() override {
        negotiator->reservation_queues->stop();
        for (cmReservation *r : indexed()) {
            take_out(r);
            r->releaseCounts();
            string id = r->id;
            negotiator->global_reservation_path.dequeue(&id);
        }
        for (cmReservation *r : made) r->rel_ref("test");
        made.clear();
        negotiator->userpath.dequeue(user->name);
        negotiator->grouppath.dequeue(group->name);
        cmReservation::settings = saved;
        mz_write_lock(coll->lock, "JobStartPreemptCollection", "fixture");
        negotiator->zb_machine = nullptr;
        negotiator->zb_partition_manager = nullptr;
        BackfillTestCluster::TearDown();
    }

    MakeReservationValues by_cnodes(int cnodes, int64_t start) {
        MakeReservationValues v;
        v.start_time = start;
        v.duration = 1800;
        v.data_type = RESERVATION_BY_ZB_CNODE;
        v.number_of_zb_cnodes = cnodes;
        v.owner = "ann";
        v.group = "physics";
        v.schedd_host = "s0";
        v.submit_host = "s0";
        v.number = ++number;
        return v;
    }

    MakeReservationValues hourly(int cnodes) {
        MakeReservationValues v = by_cnodes(cnodes, first);
        v.recurring = 1;
        v.recurrence = "0 * * * *";
        // Four occurrences: the series ends before the fifth.
        v.expiration = first + 3 * 3600 + 1800;
        return v;
    }

    int make(const MakeReservationValues &v, cmReservation **out = nullptr) {
        MakeReservationRequest req(negotiator.get(), v);
        req.now = now;
        int rc = req.run();
        if (req.made != nullptr) {
            req.made->get_ref("test");
            made.push_back(req.made);
        }
        if (out) *out = req.made;
        return rc;
    }

    // A series and the one-time reservation of 1024 c-nodes at its third
    // occurrence that it meets there with its own partition.
    void make_series_beside_blocker() {
        ASSERT_EQ(0, make(by_cnodes(1024, third()), &blocker));
        ASSERT_NE(nullptr, blocker->zb_partition);
        ASSERT_EQ(0, make(hourly(1024), &series));
        ASSERT_NE(nullptr, series);
        ASSERT_NE(nullptr, series->zb_partition);
        // The placement's first choice in an empty window is the blocker's
        // own: what the alternate is there for.
        ASSERT_TRUE(series->zb_partition->overlapWith(blocker->zb_partition));
    }

    int64_t second() const { return first + 3600; }
    int64_t third() const { return first + 2 * 3600; }

    void take_out(cmReservation *r) {
        ReservationQueues *q = negotiator->reservation_queues;
        for (cmReservation *x : {r->currentOccurrence(), r}) {
            if (x == nullptr) continue;
            q->setup.dequeueReservation(x);
            q->start.dequeueReservation(x);
            q->end.dequeueReservation(x);
            q->remove.dequeueReservation(x);
        }
    }

    std::vector<cmReservation *> indexed() {
        std::vector<cmReservation *> out;
        BTreeManager<Reservation, string>::PathList list(0, 5);
        for (void *e = negotiator->global_reservation_path.path.locate_first(list); e != nullptr;
             e = negotiator->global_reservation_path.path.locate_next(list))
            out.push_back(dynamic_cast<cmReservation *>(static_cast<Reservation *>(e)));
        return out;
    }

    ReservationSyncPlaces places() {
        return ReservationSyncPlaces{
            {negotiator->global_reservation_path, negotiator->active_reservation_path,
             negotiator->update_queues_lock, negotiator->reservation_queues},
            nullptr};
    }

    // The reservation as its schedd holds it: routed and read back.
    static Reservation *schedd_copy(Reservation *r) {
        WireRecord w;
        EXPECT_TRUE(encode_element(w, r));
        Reservation *copy = decode_object<Reservation>(w);
        if (copy != nullptr) copy->get_ref("test");
        return copy;
    }

    cmZbTestMachine t;
    cmZbPartitionManager pm;
    ReservationSettings saved;
    int number = 0;
    int64_t now = 0, first = 0;
    std::vector<cmReservation *> made;
    cmReservation *blocker = nullptr, *series = nullptr;
};

TEST_F(ZbSeriesTest, AnOccurrenceWhoseWindowAnotherPartitionMeetsGetsAPartitionOfItsOwn) {
    make_series_beside_blocker();
    ASSERT_EQ((std::vector<int64_t>{third()}), series->alternate_times);
    ASSERT_EQ(1u, series->alternate_partitions.size());
    EXPECT_TRUE(series->alternate_machines.empty());
    ZbPartition *alt = series->alternate_partitions[0];
    ASSERT_NE(nullptr, alt);
    EXPECT_GE(alt->size, 1024);
    EXPECT_FALSE(alt->overlapWith(blocker->zb_partition));

    // The time axis holds the alternate for that occurrence, the series'
    // own partition for the others.
    struct Case {
        int64_t start;
        ZbPartition *held;
    } cases[] = {{second(), series->zb_partition}, {third(), alt}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.start - first);
        hard->insert_reservation_virtual_space(static_cast<long>(c.start - 60),
                                               static_cast<long>(c.start + 1800), nullptr, -1, 0);
        ReservationAllocation *a = hard->reservation_in_resource_list(series, c.start);
        ASSERT_NE(nullptr, a);
        EXPECT_EQ(c.held, a->zb_partition);
        hard->clearReservationVirtualSpace();
    }

    // The overlap test and the collision rule: a one-time reservation of
    // the blocker's partition meets the series at its second occurrence
    // and not at its third, where the alternate serves.
    EXPECT_EQ(1, overlap_resource(series, second(), blocker, blocker->start_time));
    EXPECT_EQ(0, overlap_resource(series, third(), blocker, blocker->start_time));
    struct Received {
        int64_t start;
        CollisionOutcome outcome;
    } received[] = {{second(), CollisionOutcome::EXISTING_WINS}, {third(), CollisionOutcome::NONE}};
    for (const Received &c : received) {
        SCOPED_TRACE(c.start - first);
        Reservation r;
        r.id = "s1.1.r";
        r.schedd_host = "s1";
        r.start_time = c.start;
        r.duration = 1800;
        r.setup_lead = 60;
        r.creation_time = series->creation_time + 10;
        r.setReservationZbPartition(blocker->zb_partition);
        EXPECT_EQ(c.outcome, judgeCollision(&r, series));
    }
}

TEST_F(ZbSeriesTest, TheOccurrenceOfAnAlternateIsGivenItsPartitionWhenItComes) {
    make_series_beside_blocker();
    ASSERT_EQ(1u, series->alternate_partitions.size());
    ZbPartition *alt = series->alternate_partitions[0];
    // The series moves on to its third occurrence as it would once the
    // first two are over.
    cmReservation *occ = series->currentOccurrence();
    ASSERT_NE(nullptr, occ);
    EXPECT_EQ(series->zb_partition, occ->zb_partition);
    series->canceled_occurrences.insert(occ->occurrence_id + 1);
    const string current = occ->id;  // the occurrence object goes on
    {
        MZ_WRITE_HOLD(h, negotiator->update_queues_lock, "Update Queues");
        negotiator->reservation_queues->setup.dequeueReservation(occ);
        processRecurringReservation(current, false);
    }
    cmReservation *next = series->currentOccurrence();
    ASSERT_NE(nullptr, next);
    EXPECT_EQ(third(), next->start_time);
    EXPECT_EQ(bps_of(alt), bps_of(next->zb_partition));
}

TEST_F(ZbSeriesTest, ASeriesSentBackAfterARestartComesBackWithItsPartitionAndAlternates) {
    make_series_beside_blocker();
    const std::vector<std::string> own = bps_of(series->zb_partition);
    const std::vector<std::string> alt = bps_of(series->alternate_partitions.at(0));
    const std::vector<int64_t> times = series->alternate_times;
    const string id = series->id;

    // The schedd's copy; the negotiator forgets the series as a restart
    // does (the blocker stays: it came back first).
    Reservation *copy = schedd_copy(series);
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(own, bps_of(copy->zb_partition));
    take_out(series);
    series->releaseCounts();
    {
        string key = id;
        negotiator->global_reservation_path.dequeue(&key);
    }

    std::vector<Reservation *> sent{copy};
    process_reservations(sent, "s0", places());
    for (Reservation *r : sent) r->rel_ref("test");

    cmReservation *back = nullptr;
    for (cmReservation *r : indexed())
        if (r->id == id) back = r;
    // Without its alternate the copy's own partition meets the blocker at
    // the third occurrence, and the older blocker would win.
    ASSERT_NE(nullptr, back) << "the series is restored";
    EXPECT_NE(series, back);
    EXPECT_EQ(own, bps_of(back->zb_partition));
    EXPECT_EQ(times, back->alternate_times);
    ASSERT_EQ(1u, back->alternate_partitions.size());
    EXPECT_EQ(alt, bps_of(back->alternate_partitions[0]));
    EXPECT_TRUE(back->alternate_machines.empty());
    cmReservation *occ = back->currentOccurrence();
    ASSERT_NE(nullptr, occ);
    EXPECT_EQ(own, bps_of(occ->zb_partition));
    EXPECT_EQ(Reservation::WAITING, blocker->state);
}

TEST_F(ZbSeriesTest, AnOccurrenceWithoutAnyFreePartitionRefusesTheSeries) {
    // The whole machine at the third occurrence: no alternate exists.
    ASSERT_EQ(0, make(by_cnodes(4096, third())));
    const size_t before = indexed().size();
    EXPECT_EQ(-13, make(hourly(1024)));
    EXPECT_EQ(before, indexed().size());
}

}  // namespace
