// The reservation test the main pass asks of every step (whether a window
// would go on the time axis over the step's run), kept per run within a
// cycle: a reservation changed between two steps is seen by the next one,
// through the change count every change of a reservation moves.
#include <string>
#include <vector>

#include "cm/backfill/BackfillContext.h"
#include "cm/backfill/Hard.h"
#include "cm/state/cmReservation.h"
#include "cm/testing/BackfillTestCluster.h"

namespace {

class KeptReservationAnswerTest : public BackfillTestCluster {
  protected:
    void TearDown() override {
        for (cmReservation *r : made) {
            string id = r->id;
            negotiator->global_reservation_path.dequeue(&id);
            r->rel_ref("test");
        }
        made.clear();
        cmReservation::noteChange();
        BackfillTestCluster::TearDown();
    }

    // A one-time reservation of 300 s from start, entered in the index as
    // the make enters it (which moves the count).
    cmReservation *reservation(const char *id, long start, int state) {
        cmReservation *r = new cmReservation;
        r->get_ref("test");
        r->id = id;
        r->start_time = start;
        r->setup_lead = 0;
        r->duration = 300;
        r->state = state;
        negotiator->global_reservation_path.enqueue(r, &r->id);
        cmReservation::noteChange();
        made.push_back(r);
        return r;
    }

    // What the main pass asks of a step that runs 600 s from NOW.
    bool asked() { return hard->reservations_to_place(NOW, NOW + 600, true); }

    std::vector<cmReservation *> made;
};

// Each row: a reservation that puts no window over the run, one change,
// and the answer after it. A second reservation outside the run is there
// all along, so the index is not empty.
TEST_F(KeptReservationAnswerTest, AReservationChangedBetweenTwoStepsIsSeenByTheNext) {
    struct Row {
        const char *name;
        long start;  // after NOW
        int state;
        void (*change)(cmReservation *r);
        bool after;
    };
    const std::vector<Row> rows = {
        {"a cancelled reservation back to waiting", 100, Reservation::CANCEL,
         [](cmReservation *r) { r->setReservationStatus(Reservation::WAITING); }, true},
        {"a record taken from its schedd's copy moves the window into the run", 5000,
         Reservation::WAITING,
         [](cmReservation *r) {
             cmReservation copy(static_cast<const Reservation &>(*r));
             copy.start_time = r->start_time - 4900;
             r->setData(&copy);
         },
         true},
        {"a window that stays out of the run", 5000, Reservation::WAITING,
         [](cmReservation *r) { r->setReservationStatus(Reservation::WAITING); }, false},
    };
    reservation("far.r", NOW + 100000, Reservation::WAITING);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        cmReservation *r = reservation("near.r", NOW + row.start, row.state);
        EXPECT_FALSE(asked());
        EXPECT_FALSE(asked()) << "the kept answer";
        row.change(r);
        EXPECT_EQ(row.after, asked());
        string id = r->id;
        negotiator->global_reservation_path.dequeue(&id);
        cmReservation::noteChange();
        made.pop_back();
        r->rel_ref("test");
    }
}

// The answer is kept: a field written behind the count's back is not seen
// in the cycle (every change in the negotiator goes through what moves
// it), and is seen in the next cycle.
TEST_F(KeptReservationAnswerTest, TheAnswerIsKeptForTheCycleWhileNothingMovesTheCount) {
    cmReservation *r = reservation("near.r", NOW + 100, Reservation::CANCEL);
    EXPECT_FALSE(asked());
    r->state = Reservation::WAITING;
    EXPECT_FALSE(asked()) << "kept in the cycle";
    EXPECT_TRUE(hard->reservations_to_place(NOW, NOW + 600)) << "asked afresh";
    negotiator->dispatch_cycle_count++;
    EXPECT_TRUE(asked()) << "the next cycle";
}

}  // namespace
