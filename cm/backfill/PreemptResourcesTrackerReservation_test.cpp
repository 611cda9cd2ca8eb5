// An active reservation's hold on the reservation counters of its
// machines, in real and over the current range of spaces.
#include <gtest/gtest.h>

#include <memory>

#include "cm/backfill/Hard.h"
#include "cm/backfill/PreemptResourcesTracker.h"
#include "cm/daemon/cm.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmReservation.h"
#include "coremz/runtime/Thread.h"
#include "util/VirtualSpaces.h"

namespace {

// Sets up two machines in one reservation and three spaces with the current range V1..V2. V0 is
// left outside the range so that a real update, which reaches it, can be told from a virtual one,
// which does not.
class ReservationHoldTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Several machines at once, as the dispatching thread holds them
        // with the process-wide control.
        Thread::gainControl();
        virtual_spaces()->reset(0);
        negotiator = std::make_unique<cm>();
        negotiator->scheduler = new Hard;
        VirtualSpaces *vs = virtual_spaces();
        // Adds V1 at 100 and V2 at 200. The count and the range are then set by hand and must
        // match these insertions.
        for (int i = 1; i < 3; i++) {
            vs->times.insert(i * 100);
            vs->order.insert(i);
        }
        vs->count = 3;
        vs->current_index = 1;
        vs->last_index = 2;
        for (const char *n : {"a", "b"}) {
            cmMachine *m = new cmMachine(n);
            // The test's own reference keeps the machine alive after the reservation drops it,
            // until TearDown gives it up.
            m->get_ref("test");
            machines.push_back(m);
        }
        reservation = new cmReservation;
        reservation->get_ref("test");
        reservation->id = "h.1.r";
        for (cmMachine *m : machines) reservation->addMachine(m);
    }
    void TearDown() override {
        // The machines leave the reservation before any reference is dropped. The spaces are
        // process-wide, so they are reset for the next test, and control is given up last.
        for (cmMachine *m : machines) reservation->removeMachine(m);
        reservation->rel_ref("test");
        for (cmMachine *m : machines) m->rel_ref("test");
        negotiator.reset();
        virtual_spaces()->reset(0);
        Thread::loseControl();
    }
    // Lists real, V0, V1 and V2, in that order.
    static std::vector<int> counts(cmMachine *m) {
        return {m->reservation_use.getReal(), m->reservation_use.getVirtual(0),
                m->reservation_use.getVirtual(1), m->reservation_use.getVirtual(2)};
    }
    std::unique_ptr<cm> negotiator;
    std::vector<cmMachine *> machines;
    cmReservation *reservation = nullptr;
};

TEST_F(ReservationHoldTest, EachMachineMovesByOneInRealAndOverTheRange) {
    typedef PreemptResourcesTracker PRT;
    // The update resets the requirement before adding 1, so the counters move by 1 and not by 6.
    machines[0]->reservation_use.increaseRequirement(5);  // a stale requirement is replaced
    PRT::decreaseRealResourcesWithLockingBy(reservation);
    // A real decrease raises the real count and also every space up to last_index, V0 included.
    for (cmMachine *m : machines) EXPECT_EQ(counts(m), (std::vector<int>{1, 1, 1, 1}));
    PRT::decreaseVirtualResourcesWithLockingBy(reservation);
    EXPECT_EQ(counts(machines[1]), (std::vector<int>{1, 1, 2, 2})) << "V0 lies before the range";
    PRT::increaseRealResourcesWithLockingBy(reservation);
    // The real increase takes 1 from all four values: {1, 1, 2, 2} becomes {0, 0, 1, 1}. The
    // virtual hold on V1 and V2 stays.
    EXPECT_EQ(counts(machines[0]), (std::vector<int>{0, 0, 1, 1}));
    for (cmMachine *m : machines) EXPECT_EQ(m->machine_lock.value(), 1) << "locks released";

    // An empty range: the virtual form changes nothing, the real ones still
    // work.
    virtual_spaces()->current_index = 3;
    // The range is now 3..2. The real forms look at last_index alone, so the next call still moves
    // V0..V2.
    PRT::decreaseVirtualResourcesWithLockingBy(reservation);
    EXPECT_EQ(counts(machines[0]), (std::vector<int>{0, 0, 1, 1}));
    PRT::decreaseRealResourcesWithLockingBy(reservation);
    EXPECT_EQ(counts(machines[0]), (std::vector<int>{1, 1, 2, 2}));
    PRT::increaseRealResourcesWithLockingBy(reservation);
    // The cast names the reservation overload; null must return before the id is read for the
    // trace line.
    PRT::decreaseVirtualResourcesWithLockingBy(static_cast<cmReservation *>(nullptr));
}

}  // namespace
