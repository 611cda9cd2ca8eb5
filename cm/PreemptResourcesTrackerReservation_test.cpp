// A reservation's hold on the reservation counters of its machines over
// the virtual spaces.
#include <gtest/gtest.h>

#include <memory>

#include "cm/Hard.h"
#include "cm/PreemptResourcesTracker.h"
#include "cm/cm.h"
#include "cm/cmMachine.h"
#include "util/VirtualSpaces.h"

namespace {

// Sets up two machines and three virtual spaces, of which only spaces 1 and 2 are in the current
// range, so that a change leaking into space 0 or into the real count shows up.
class ReservationHoldTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The virtual spaces are shared by the whole process, so they are reset before and after
        // each test to keep one test's range out of the next.
        virtual_spaces()->reset(0);
        negotiator = std::make_unique<cm>();
        negotiator->scheduler = new Hard;
        VirtualSpaces *vs = virtual_spaces();
        // Adds the times 100 and 200 under the indexes 1 and 2.
        for (int i = 1; i < 3; i++) {
            vs->times.insert(i * 100);
            vs->order.insert(i);
        }
        vs->count = 3;
        vs->current_index = 1;
        vs->last_index = 2;
        a = std::make_unique<cmMachine>("a");
        b = std::make_unique<cmMachine>("b");
    }
    void TearDown() override {
        a.reset();
        b.reset();
        negotiator.reset();
        virtual_spaces()->reset(0);
    }
    static std::vector<int> counts(cmMachine *m) {
        // The order is real, then spaces 0, 1 and 2: {0, 0, 1, 1} means one use in each space of
        // the range and none elsewhere.
        return {m->reservation_use.getReal(), m->reservation_use.getVirtual(0),
                m->reservation_use.getVirtual(1), m->reservation_use.getVirtual(2)};
    }
    std::unique_ptr<cm> negotiator;
    std::unique_ptr<cmMachine> a, b;
};

TEST_F(ReservationHoldTest, EachMachineMovesByOneOverTheRange) {
    std::vector<cmMachine *> machines = {a.get(), b.get()};
    a->reservation_use.increaseRequirement(5);  // a stale requirement is replaced
    PreemptResourcesTracker::decreaseVirtualResourcesBy(machines);
    // Decreasing the available resources raises the use counter. The requirement of 5 set above
    // was reset to 1 first, so spaces 1 and 2 show 1.
    EXPECT_EQ(counts(a.get()), (std::vector<int>{0, 0, 1, 1}));
    EXPECT_EQ(counts(b.get()), (std::vector<int>{0, 0, 1, 1}));
    PreemptResourcesTracker::decreaseVirtualResourcesBy(machines);
    EXPECT_EQ(counts(b.get()), (std::vector<int>{0, 0, 2, 2})) << "two reservations";
    PreemptResourcesTracker::increaseVirtualResourcesBy(machines);
    PreemptResourcesTracker::increaseVirtualResourcesBy(machines);
    // Two increases undo the two decreases, bringing 2 back to 0.
    EXPECT_EQ(counts(a.get()), (std::vector<int>{0, 0, 0, 0}));

    // A range that is empty changes nothing.
    virtual_spaces()->current_index = 3;
    // The current index 3 is now past the last index 2, so the call returns before it reaches a
    // machine.
    PreemptResourcesTracker::decreaseVirtualResourcesBy(machines);
    EXPECT_EQ(counts(a.get()), (std::vector<int>{0, 0, 0, 0}));
    // No reservation, no change and no lock left held.
    PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(
        static_cast<cmReservation *>(nullptr));
    PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(
        static_cast<ReservationAllocation *>(nullptr));
    // The semaphore's value is 1 while nobody holds the machine's lock.
    EXPECT_EQ(a->machine_lock.value(), 1);
}

}  // namespace
