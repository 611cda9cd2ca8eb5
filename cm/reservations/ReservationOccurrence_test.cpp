// Whether a bound step may be placed in the occurrence of a recurring
// reservation that is active now: a step that asks for a later occurrence
// waits for it when it is firm-bound or of a recurring job.
#include <string>
#include <vector>

#include "cm/state/cmReservation.h"
#include "cm/testing/BackfillTestCluster.h"

namespace {

class ReservationOccurrenceTest : public BackfillTestCluster {};

TEST_F(ReservationOccurrenceTest, AStepWaitsForTheOccurrenceItAsksFor) {
    struct Case {
        const char *name;
        bool recurring_reservation;
        int current;        // the active occurrence
        const char *asked;  // the step's reservation id
        bool recurring_step;
        int binding;
        int expected;
    };
    const std::vector<Case> cases = {
        {"a one-time reservation", false, -1, "s1.1.r.5", false, 4, 1},
        {"firm, a later occurrence", true, 4, "s1.1.r.5", false, 4, 0},
        {"soft, a later occurrence", true, 4, "s1.1.r.5", false, 8, 1},
        {"a recurring job's step, a later occurrence", true, 4, "s1.1.r.5", true, 8, 0},
        {"firm, the occurrence it asks for", true, 5, "s1.1.r.5", false, 4, 1},
        {"firm, an occurrence past it", true, 6, "s1.1.r.5", false, 4, 1},
        {"no occurrence asked for", true, 4, "s1.1.r", false, 4, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cmReservation *r = new cmReservation;
        r->get_ref("test");
        r->id = "s1.1.r";
        r->reservation_type =
            c.recurring_reservation ? Reservation::RECURRING : Reservation::ONE_TIME;
        r->occurrence_id = c.current;
        cmStep *s = make_step({}, Step::IDLE, 100, false);
        s->reservation_id = c.asked;
        s->recurring = c.recurring_step ? 1 : 0;
        s->reservation_binding = c.binding;
        EXPECT_EQ(c.expected, hard->arrivedOccurrenceDispatchingTime(s, r));
        EXPECT_EQ(1, hard->arrivedOccurrenceDispatchingTime(s, nullptr));
        r->rel_ref("test");
    }
}

}  // namespace
