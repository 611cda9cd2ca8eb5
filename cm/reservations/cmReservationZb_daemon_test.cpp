// Reservations on a simulated Zorbane machine of 2x2x2 base partitions of
// 512 compute nodes: a reservation of c-nodes made with its partition,
// refused when the machine cannot hold it or another reservation holds the
// window, changed to a new window only when its own partition is free
// there; the temporary step of a selection; the reserved counters and the
// text of components that are not up.
#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <string>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/daemon/ChangeReservationCommand.h"
#include "cm/reservations/ChangeReservation.h"
#include "cm/reservations/MakeReservation.h"
#include "cm/reservations/ReservationQueues.h"
#include "cm/state/cmReservation.h"
#include "cm/reservations/cmReservationZb.h"
#include "cm/state/cmStep.h"
#include "cm/testing/ReservationTestCluster.h"
#include "cm/testing/ZbSimFixture.h"
#include "cm/zorbane/cmZbPartition.h"
#include "cm/zorbane/cmZbPartitionManager.h"
#include "cm/zorbane/cmZbPlacement.h"
#include "cm/zorbane/cmZbBP.h"
#include "cm/zorbane/cmZbSwitch.h"
#include "coremz/model/Job.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "testing/LogCapture.h"
#include "util/VirtualSpaces.h"

namespace {

// The negotiator works on the fixture's own machine model and partition manager, so a test can
// compare a reservation's partition with the base partitions behind it. The sizes asked for in the
// tests follow from 8 x 512 = 4096 compute nodes for the whole machine.
class ZbReservationTest : public ReservationTestCluster {
  public:
    ZbReservationTest() : t(zbsim::generate(2, 2, 2)), pm(t.model.get()) {
        // Inherited members, set in the constructor because ReservationTestCluster::SetUp runs
        // only after it.
        schedulable = 0;
        limit = 10;
    }

    void SetUp() override {
        ReservationTestCluster::SetUp();
        // The partitions are started before the negotiator is given the manager; a fatal failure
        // in there ends SetUp here.
        ASSERT_NO_FATAL_FAILURE(t.startPartitions(pm));
        negotiator->zb_machine = t.model.get();
        negotiator->zb_partition_manager = &pm;
    }

    void TearDown() override {
        // Reservations are released while the negotiator still points at the machine and the
        // manager. Both pointers are cleared before t and pm, which they point at, are destroyed
        // with the fixture.
        releaseReservations();
        negotiator->zb_machine = nullptr;
        negotiator->zb_partition_manager = nullptr;
        BackfillTestCluster::TearDown();
    }

    // Each window is 1800 seconds long, so two requests whose starts lie less than half an hour
    // apart compete for the same base partitions.
    MakeReservationValues by_cnodes(int cnodes, int64_t start) {
        MakeReservationValues v = request();
        v.start_time = start;
        v.duration = 1800;
        v.data_type = RESERVATION_BY_ZB_CNODE;
        v.number_of_zb_cnodes = cnodes;
        return v;
    }

    // Must stay declared before pm, whose constructor takes the model from it.
    cmZbTestMachine t;
    cmZbPartitionManager pm;
};

TEST_F(ZbReservationTest, AReservationOfCnodesGetsAPartitionOrIsRefusedWithItsReason) {
    // The two windows are three hours apart, so what is held in one takes nothing from the other.
    const int64_t hour = now + 3600, later = now + 4 * 3600;
    cmReservation *first = nullptr;
    ASSERT_EQ(0, make(by_cnodes(1024, hour), &first));
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, first->zb_partition);
    EXPECT_EQ(1024, first->zb_partition->size);
    EXPECT_EQ(2u, bps_of(first->zb_partition).size());
    EXPECT_EQ(0u, first->reserved_nodes.size()) << "a partition, no machines";

    // The cases build on each other and their order matters. The first reservation took 2 of the 8
    // base partitions; 2048 c-nodes take 4 more, so another 2048 finds only 2 left and is refused,
    // while 1024 takes exactly those 2. In the later window 4096 takes all 8, and even 32 c-nodes
    // then find no room.
    struct Case {
        const char *what;
        int cnodes;
        int64_t start;
        int rc;
        const char *log;
    } cases[] = {
        {"four more base partitions in the same window", 2048, hour, 0, nullptr},
        {"more than is left in the window", 2048, hour + 600, -13,
         "can not be scheduled - not enough zorbane resources.\n"},
        {"the last two in the window", 1024, hour + 900, 0, nullptr},
        {"more than the machine has", 5000, later, -13,
         "can not be scheduled - not enough zorbane resources.\n"},
        {"the whole machine in another window", 4096, later, 0, nullptr},
        {"a small part beside it", 32, later + 600, -13, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case, begun before the request, so that a refusal logged by an
        // earlier case cannot satisfy this one.
        LogCapture log(D_ALWAYS);
        cmReservation *r = nullptr;
        EXPECT_EQ(c.rc, make(by_cnodes(c.cnodes, c.start), &r));
        if (c.log != nullptr) {
            bool found = false;
            for (const std::string &l : log.lines()) found = found || l.find(c.log) != l.npos;
            EXPECT_TRUE(found) << c.log;
        }
        if (c.rc != 0) {
            EXPECT_EQ(nullptr, r);
            continue;
        }
        ASSERT_NE(nullptr, r);
        ASSERT_NE(nullptr, r->zb_partition);
        // At least the size asked for, since a placement may be larger than the request.
        EXPECT_GE(r->zb_partition->size, c.cnodes);
        // Only reservations sharing the first one's window must keep clear of its partition; the
        // whole machine later on contains it and may.
        if (c.start < later) {
            EXPECT_FALSE(r->zb_partition->overlapWith(first->zb_partition));
        }
    }

    // Zorbane switched off: refused before any selection.
    ZbManager::setZbActive(false);
    // 512 c-nodes in a window that nothing else holds would fit, so only the switched-off support
    // can be the reason for the refusal.
    EXPECT_EQ(-13, make(by_cnodes(512, now + 10 * 3600)));
}

TEST_F(ZbReservationTest, AChangedWindowKeepsThePartitionOnlyWhereItIsFree) {
    const int64_t hour = now + 3600, later = now + 4 * 3600;
    cmReservation *r = nullptr;
    ASSERT_EQ(0, make(by_cnodes(2048, hour), &r));
    ASSERT_NE(nullptr, r);
    const std::vector<std::string> own = bps_of(r->zb_partition);
    ASSERT_EQ(4u, own.size());
    // The whole machine later on: r cannot move there.
    cmReservation *big = nullptr;
    ASSERT_EQ(0, make(by_cnodes(4096, later), &big));

    // The new start lies 300 seconds into the window of the whole-machine reservation, so r's four
    // base partitions are taken there.
    EXPECT_EQ(-13, change(r, [&](MzChangeReservationParms &p) {
        p.start_kind = 0;
        p.start_time = later + 300;
    }));
    EXPECT_EQ(hour, r->start_time) << "a refused change changes nothing";
    EXPECT_EQ(own, bps_of(r->zb_partition));

    // Well past the end of the whole-machine reservation, which is over half an hour after later.
    const int64_t free_start = now + 8 * 3600;
    EXPECT_EQ(0, change(r, [&](MzChangeReservationParms &p) {
                  p.start_kind = 0;
                  p.start_time = free_start;
              }));
    EXPECT_EQ(free_start, r->start_time);
    EXPECT_EQ(own, bps_of(r->zb_partition)) << "its own partition, tested again";
    // The manager's lock is held for reading to the end of the test, as findPartition looks
    // through the manager's shared partitions.
    MZ_READ_HOLD(h, pm.lock, "zb_part_manager.lock");
    EXPECT_EQ(nullptr, pm.findPartition(r->id)) << "the copy named after the reservation is gone";
}

TEST_F(ZbReservationTest, TheTemporaryStepComesBackAsItWasAndStatusMovesTheReservedCounts) {
    cmStep *step = allocateZorbaneReservationStep(string("fake_res_step"), 900);
    ASSERT_NE(nullptr, step);
    EXPECT_EQ("fake_res_step.0.0", std::string(step->id().data()));
    EXPECT_EQ(4, step->job_type);
    step->editStepVars().zb_size = 512;
    step->requested_reservation_id = "mine";
    // The window is 60 seconds, unlike the step's limit of 900, and no reservation is named
    // "mine"; a selection that left its own values in the step would show in the two checks below.
    cmZbPartition *p =
        selectZorbaneResourcesForReservation(step, int(now), int(now + 60), nullptr, 4);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(900, step->stepVars().wall_clock_limit._hard);
    EXPECT_EQ("mine", std::string(step->requested_reservation_id.str().data()));
    // Twice the machine's 4096 c-nodes, to take the path on which no partition is found.
    step->editStepVars().zb_size = 8192;
    EXPECT_EQ(nullptr,
              selectZorbaneResourcesForReservation(step, int(now), int(now + 60), nullptr, 4));
    EXPECT_EQ(900, step->stepVars().wall_clock_limit._hard) << "also after a failure";
    EXPECT_EQ("mine", std::string(step->requested_reservation_id.str().data()));
    // The partition found above outlives the step, because p holds a reference of its own until
    // the end of the test.
    destroyZorbaneReservationStep(step);
    EXPECT_EQ(nullptr, selectZorbaneResourcesForReservation(nullptr, 0, 60, nullptr, 4));

    // The partition reserved and given back again.
    ASSERT_EQ(1u, bps_of(p).size());
    cmZbBP *bp = t.bp(bps_of(p)[0].c_str());
    ASSERT_NE(nullptr, bp);
    EXPECT_EQ(0, bp->reserved_whole.getReal());
    // The second argument reserves with 1 and gives back with 0; the counter of the one base
    // partition follows, from 0 to 1 and back to 0.
    EXPECT_EQ(0, t.model->changeReservedPartitionStatus(p, 1));
    EXPECT_EQ(1, bp->reserved_whole.getReal());
    EXPECT_EQ(0, t.model->changeReservedPartitionStatus(p, 0));
    EXPECT_EQ(0, bp->reserved_whole.getReal());
    p->rel_ref("test");
}

TEST_F(ZbReservationTest, ASeriesHoldsItsPartitionForEveryOccurrenceLookedAt) {
    // The next full hour two hours ahead, and an hourly series from there.
    const int64_t first = (now / 3600 + 2) * 3600;
    auto hourly = [&](int cnodes) {
        MakeReservationValues v = by_cnodes(cnodes, first);
        v.recurring = 1;
        v.recurrence = "0 * * * *";
        return v;
    };
    // The whole machine at the third occurrence's hour: no partition of
    // the series is free then.
    ASSERT_EQ(0, make(by_cnodes(4096, first + 2 * 3600)));
    EXPECT_EQ(-13, make(hourly(1024)));
    // Once that one is cancelled the series gets its partition.
    cmReservation *whole = made.back();
    // Only the state changes and the reservation stays where it is, so the selection itself has to
    // pass over a cancelled one.
    whole->state = Reservation::CANCEL;
    cmReservation *series = nullptr;
    ASSERT_EQ(0, make(hourly(1024), &series));
    ASSERT_NE(nullptr, series);
    ASSERT_NE(nullptr, series->zb_partition);
    EXPECT_EQ(1024, series->zb_partition->size);
}

TEST_F(ZbReservationTest, TheSchedulerReservesThePartitionAndGivesItBackAtTheEndOrACancel) {
    cmReservation *r = nullptr;
    ASSERT_EQ(0, make(by_cnodes(1024, now + 3600), &r));
    ASSERT_NE(nullptr, r);
    std::vector<cmZbBP *> bps;
    // The counters are read from the machine model's base partitions, looked up by id, and not
    // from the reservation's partition.
    for (const std::string &id : bps_of(r->zb_partition)) bps.push_back(t.bp(id.c_str()));
    ASSERT_EQ(2u, bps.size());
    // The sum over both base partitions: 2 when each is reserved once, 0 when both are given back.
    auto reserved = [&] {
        int n = 0;
        for (cmZbBP *bp : bps) n += bp->reserved_whole.getReal();
        return n;
    };
    EXPECT_EQ(0, reserved());
    hard->change_reserved_machine_status(r, 1);  // SETUP
    EXPECT_EQ(2, reserved());
    hard->change_reserved_machine_status(r, 0);  // shared, or over
    EXPECT_EQ(0, reserved());

    // A cancel inside the reserved time gives the partition back at once.
    r->start_time = now + 30;  // its setup time has passed
    hard->change_reserved_machine_status(r, 1);
    EXPECT_EQ(2, reserved());
    // No status change to 0 comes first, so the cancel itself must bring the counters down.
    hard->cancel_reservation(r);
    EXPECT_EQ(0, reserved());
}

TEST_F(ZbReservationTest, TheSetupCheckNamesTheComponentsThatAreNotUp) {
    cmReservation *r = nullptr;
    ASSERT_EQ(0, make(by_cnodes(1024, now + 3600), &r));
    ASSERT_NE(nullptr, r);
    EXPECT_EQ("", std::string(r->checkZbResources().data())) << "every component up";

    const std::string bp0 = bps_of(r->zb_partition)[0];
    cmZbBP *bp = t.bp(bp0.c_str());
    ASSERT_NE(nullptr, bp);
    // Set on the model's base partition, not on the reservation's partition; the check is expected
    // to see the machine's present state.
    bp->state = ZB_BP_ERROR;
    EXPECT_EQ("2544-812 The following Zorbane components are not in the UP state:\n\nBP       : " +
                  bp0 + " \n",
              std::string(r->checkZbResources().data()));
    // Put back up first, so that the next text names the switch alone.
    bp->state = ZB_BP_UP;

    UiLink<ZbSwitch> *cur = nullptr;
    ZbSwitch *sw = r->zb_partition->switches._list.next(cur);
    // A partition may use no switch, and then there is nothing to test here.
    if (sw != nullptr) {
        auto f = t.model->switchHash.find(sw->id);
        ASSERT_NE(t.model->switchHash.end(), f);
        f->value->state = ZB_SWITCH_ERROR;
        EXPECT_EQ(
            "2544-812 The following Zorbane components are not in the UP state:\n\n"
            "Switch   : " +
                std::string(sw->id.data()) + " \n",
            std::string(r->checkZbResources().data()));
        f->value->state = ZB_SWITCH_UP;
    }

    ZbManager::setZbActive(false);
    // With the system inactive this one message is the whole answer, with no list of components.
    EXPECT_EQ("Mirozen: 2512-306 The Zorbane system is not active.\n",
              std::string(r->checkZbResources().data()));
    ZbManager::setZbActive(true);
}

}  // namespace
