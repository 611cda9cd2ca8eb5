// Steps parked for a reservation that does not exist yet, admitted as the
// negotiator admits a schedd's step under the backfill scheduler: parked
// Not Queued in the orphan tree, then, when the reservation is entered, out
// of it, bound and queued Idle again, so that the negotiator's queues take
// every later state change of the step.
#include <string>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/reservations/ReservationQueues.h"
#include "cm/state/cmReservation.h"
#include "cm/state/AuxClassRec.h"
#include "cm/state/ClassRec.h"
#include "cm/state/UserRec.h"
#include "cm/state/cmQueueSupport.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "testing/NegotiatorFixture.h"

namespace {

class ParkedStepsTest : public NegotiatorFixture {
  protected:
    void SetUp() override {
        NegotiatorFixture::SetUp();
        delete negotiator->scheduler;
        negotiator->scheduler = new Hard;
        ASSERT_EQ(Scheduler::BACKFILL, negotiator->schedulerType());
    }

    void TearDown() override {
        terminate_held_steps();
        for (cmStep *s : admitted) negotiator->orphanpath.dequeue(s);
        admitted.clear();
        negotiator->reservation_queues->stop();
        for (cmReservation *r : made) {
            r->unbind_all_steps();
            string id = r->id;
            negotiator->global_reservation_path.dequeue(&id);
            r->rel_ref("test");
        }
        made.clear();
        NegotiatorFixture::TearDown();
    }

    // One Idle step of ann's asking for the reservation, admitted.
    cmStep *asking(const char *rid, int number) {
        cmJob *job = routed_job("ann", {{"batch", "physics", Step::IDLE}}, number);
        cmStep *s = steps_of(job)[0];
        EXPECT_EQ(1, s->initialize());
        s->requested_reservation_id = string(rid);
        string id = s->id();
        EXPECT_EQ(1, negotiator->global_steppath.enqueue(s, &id));
        admitted.push_back(s);
        MZ_WRITE_HOLD(queues, negotiator->update_queues_lock, "Update Queues");
        EXPECT_EQ(1, negotiator->add_step_queue(s));
        return s;
    }

    void move(cmStep *s, int state) {
        MZ_WRITE_HOLD(queues, negotiator->update_queues_lock, "Update Queues");
        s->contextLock(nullptr);
        negotiator->dequeue_step(s);
        if (s->state_code != state) s->changeState(state);
        negotiator->enqueue_step(s);
        s->contextUnLock(nullptr);
    }

    // ann's waiting reservation, an hour ahead, entered as a make enters it.
    cmReservation *reservation(const char *id) {
        cmReservation *r = new cmReservation;
        r->get_ref("test");
        r->id = id;
        r->owner = "ann";
        r->group = "physics";
        r->schedd_host = "sched1";
        r->start_time = time(nullptr) + 3600;
        r->setup_lead = 60;
        r->duration = 1800;
        r->mode = Reservation::BIND_FIRM;
        r->state = Reservation::WAITING;
        made.push_back(r);
        MZ_WRITE_HOLD(queues, negotiator->update_queues_lock, "Update Queues");
        enqueue_reservation(r, false);
        return r;
    }

    static std::string messages(cmStep *s) {
        string out;
        return s->getMessages(out).data();
    }

    std::vector<cmStep *> admitted;
    std::vector<cmReservation *> made;
};

TEST_F(ParkedStepsTest, AParkedStepIsQueuedIdleAgainWhenItsReservationComes) {
    cmStep *s = asking("sched1.5.r", 1);
    EXPECT_EQ(1, negotiator->orphanpath.count());
    EXPECT_EQ(Step::NOTQUEUED, s->state_code);
    EXPECT_EQ("Reservation sched1.5.r does not exist.\n", messages(s));
    EXPECT_EQ(1, s->_class_rec->not_queued_queue.count());

    cmReservation *r = reservation("sched1.5.r");
    EXPECT_EQ(0, negotiator->orphanpath.count());
    EXPECT_EQ("sched1.5.r", std::string(s->reservation_id.data()));
    EXPECT_EQ(1, r->reswaitpath.count());
    // Idle and queued again, in the class queue and not in the not-queued one.
    EXPECT_EQ(Step::IDLE, s->state_code);
    EXPECT_TRUE(step_queued(s));
    EXPECT_EQ(0, s->_class_rec->not_queued_queue.count());
    EXPECT_EQ(1, s->_class_rec->waiting_queue.count());
    EXPECT_EQ(
        "The reservation ID of this job step is sched1.5.r. The job step can not start since the "
        "reservation is not active yet.\n",
        messages(s));

    // The queues take the step out and in again (as each later change
    // does), and it ends through them in the tear-down.
    move(s, Step::IDLE);
    EXPECT_EQ(1, r->reswaitpath.count());
    EXPECT_EQ(1, s->_class_rec->waiting_queue.count());
}

// A step parked for another reservation, and one parked for this one that
// its owner may not use, stay parked.
TEST_F(ParkedStepsTest, OnlyTheStepsOfTheReservationLeaveTheOrphanTree) {
    cmStep *mine = asking("sched1.6.r", 1);
    cmStep *other = asking("sched1.9.r", 2);
    EXPECT_EQ(2, negotiator->orphanpath.count());
    reservation("sched1.6.r");
    EXPECT_EQ(1, negotiator->orphanpath.count());
    EXPECT_EQ(Step::IDLE, mine->state_code);
    EXPECT_EQ(Step::NOTQUEUED, other->state_code);
    EXPECT_EQ("Reservation sched1.9.r does not exist.\n", messages(other));
}

}  // namespace
