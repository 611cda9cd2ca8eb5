// A WAITING reservation's window on the backfill time axis: the top-dog
// search plans no step onto its machines inside the window (the cluster is
// full until NOW + 50, the window runs from NOW + 100 to NOW + 200).
#include "cm/backfill/ReservationAllocation.h"
#include "cm/testing/TopDogTestCluster.h"
#include "cm/reservations/cmReservation.h"

namespace {

// The test placement, which also keeps off machines that a reservation
// holds anywhere in the spaces the step's run would touch.
class ReservedFitHard : public FitHard {
  public:
    Accumulator *schedule_step(cmStep *step, int mode) override {
        VirtualSpaces *vs = virtual_spaces();
        const int last = computeLastInterferingVirtualSpace(step);
        std::vector<cmMachine *> all = machines;
        machines.clear();
        for (cmMachine *m : all)
            if (m->reservation_use.getVirtual(vs->current_index, last) <= 0) machines.push_back(m);
        Accumulator *a = FitHard::schedule_step(step, mode);
        machines = all;
        return a;
    }
};

class ReservationTopDogTest : public TopDogTestCluster {
  public:
    Hard *makeScheduler() override { return fit = new ReservedFitHard; }

    // The cluster is full until NOW + 50.
    void SetUp() override {
        TopDogTestCluster::SetUp();
        for (int i = 0; i < 3; i++) running_step({i}, NOW + 50);
    }

    void TearDown() override {
        // The cycle's end drops the reservation allocations it planned.
        for (int i = negotiator->resource_list.size(); i-- > 0;) {
            if (auto *a = dynamic_cast<ReservationAllocation *>(negotiator->resource_list[i])) {
                negotiator->resource_list.remove(i);
                delete a;
            }
        }
        for (cmReservation *r : made) {
            string id = r->id;
            negotiator->global_reservation_path.dequeue(&id);
            for (int i = 0; i < 3; i++) r->removeMachine(m(i), 0);
            r->rel_ref("test");
        }
        made.clear();
        TopDogTestCluster::TearDown();
    }

    // A WAITING reservation of every machine from NOW + 100 for 100 s.
    void reserve_all() {
        cmReservation *r = new cmReservation;
        r->get_ref("test");
        r->id = "s0.1.r";
        r->start_time = NOW + 100;
        r->duration = 100;
        for (int i = 0; i < 3; i++) r->addMachine(m(i));
        negotiator->global_reservation_path.enqueue(r, &r->id);
        made.push_back(r);
    }

    std::vector<cmReservation *> made;
};

TEST_F(ReservationTopDogTest, AWaitingWindowMovesATopDogPastItsEnd) {
    struct Case {
        const char *name;
        bool reserved;
        int run;
        long start;  // the top dog's start
    };
    const std::vector<Case> cases = {
        {"no reservation", false, 200, NOW + 50},
        {"a long step waits for the window's end", true, 200, NOW + 200},
        {"a short step runs before the window", true, 40, NOW + 50},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.reserved && made.empty()) reserve_all();
        cmStep *s = make_step({}, Step::IDLE, c.run, false);
        TopDog *td = hard->compute_top_dog_start_time(s);
        ASSERT_NE(td, nullptr);
        EXPECT_EQ(td->getStartTime(), c.start);
        // Its planned run stays clear of the reserved spaces.
        const int k = td->virtual_space_index;
        if (c.reserved) {
            EXPECT_EQ(m(0)->reservation_use.getVirtual(k), 0);
        }
        td->removeUsage();
        kept.push_back(td);
    }
}

}  // namespace
