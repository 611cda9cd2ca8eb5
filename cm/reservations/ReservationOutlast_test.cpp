// Whether a bound step may be placed when its wall-clock limit would take
// it past the end of its reservation: a firm-bound step may not unless the
// cluster lets steps outlast their reservations, and the reason stands once
// among the scheduling reasons however many steps give it.
#include <string>
#include <vector>

#include "cm/state/cmReservation.h"
#include "cm/scheduler/Scheduler.h"
#include "cm/testing/BackfillTestCluster.h"

namespace {

class ReservationOutlastTest : public BackfillTestCluster {
  public:
    void SetUp() override {
        BackfillTestCluster::SetUp();
        saved = cmReservation::settings;
        SchedulingReasons::clear();
        res = new cmReservation;
        res->get_ref("test");
        res->id = "s1.1.r";
        res->owner = "ann";
        res->state = Reservation::ACTIVE;
        // Begun 100 s before the axis' present, ending 900 s after it.
        res->start_time = NOW - 100;
        res->duration = 1000;
        string key = res->id;
        ASSERT_EQ(1, negotiator->global_reservation_path.enqueue(res, &key));
    }
    void TearDown() override {
        string key = res->id;
        negotiator->global_reservation_path.dequeue(&key);
        res->rel_ref("test");
        cmReservation::settings = saved;
        SchedulingReasons::clear();
        BackfillTestCluster::TearDown();
    }

    int reasons_given(const std::string &text) const {
        int n = 0;
        for (const string &r : SchedulingReasons::reasons)
            if (text == r.data()) n++;
        return n;
    }

    int references() {
        const int n = res->get_ref("test");
        res->rel_ref("test");
        return n;
    }

    ReservationSettings saved;
    cmReservation *res = nullptr;
};

TEST_F(ReservationOutlastTest, AFirmStepThatWouldOutlastItsReservationIsNotPlaced) {
    const std::string reason = "Step end time is beyond its reservation's end time.\n";
    struct Case {
        const char *what;
        bool may_outlast;
        const char *reservation;
        int binding;
        int run;  // expected remaining seconds
        int skip;
        bool placed;
        int reasons;  // the reason's entries afterwards
    };
    const std::vector<Case> cases = {
        {"firm, ends before the end", false, "s1.1.r", Reservation::BIND_FIRM, 800, 0, true, 0},
        {"firm, ends exactly at the end", false, "s1.1.r", Reservation::BIND_FIRM, 900, 0, true, 0},
        {"firm, ends after the end", false, "s1.1.r", Reservation::BIND_FIRM, 1200, 0, false, 1},
        {"a second such step adds no second reason", false, "s1.1.r", Reservation::BIND_FIRM, 1500,
         0, false, 1},
        {"soft, ends after the end", false, "s1.1.r", Reservation::BIND_SOFT, 1200, 0, true, 0},
        {"firm, allowed to outlast", true, "s1.1.r", Reservation::BIND_FIRM, 1200, 0, true, 0},
        {"firm, the test skipped", false, "s1.1.r", Reservation::BIND_FIRM, 1200, 1, true, 0},
        {"no reservation", false, "", Reservation::BIND_FIRM, 1200, 0, true, 0},
        {"a reservation that is gone", false, "s1.9.r", Reservation::BIND_FIRM, 1200, 0, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.what).find("second") == std::string::npos) SchedulingReasons::clear();
        cmReservation::settings.steps_may_outlast = c.may_outlast;
        cmStep *s = make_step({}, Step::IDLE, c.run, false);
        s->reservation_id = c.reservation;
        s->reservation_binding = c.binding;
        const int refs = references();
        EXPECT_EQ(c.placed, hard->stepWCLLessThanReservationDuration(s, c.skip));
        EXPECT_EQ(c.reasons, reasons_given(reason));
        EXPECT_EQ(refs, references());  // the look-up's reference is given back
    }
}

}  // namespace
