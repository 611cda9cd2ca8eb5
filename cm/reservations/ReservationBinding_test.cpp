// Steps and the reservations they ask for: parking in orphanpath with the
// message queries show, binding (ids, method, trees, bound steps, waiting
// message), the bind order to the schedd, and unbinding.
#include "cm/reservations/ReservationBinding.h"

#include <string>
#include <vector>

#include "cm/testing/BackfillTestCluster.h"
#include "cm/outbound/MoveJobOutboundTransaction.h"
#include "cm/state/cmQueueSupport.h"
#include "cm/state/cmReservation.h"
#include "coremz/model/ZbPartition.h"

namespace {

// A schedd that keeps the bind orders queued to it.
class RecordingSchedd : public cmMachine {
  public:
    RecordingSchedd() : cmMachine("s1") {}
    int queueSchedd(OutboundTransAction *tx) override {
        // Only bind orders are recorded; another kind of transaction fails the cast and is just
        // cancelled. The ids are copied into std::string here, so an Order stays readable after tx
        // is gone.
        auto *bind = dynamic_cast<JobBindOutboundTransaction *>(tx);
        if (bind != nullptr)
            orders.push_back({bind->stepId().data(), bind->reservationId().data(), bind->method()});
        // The reference is held across cancel() so that tx cannot go away in the middle of the
        // call, and it is given up last.
        tx->get_ref("test");
        tx->cancel();
        tx->rel_ref("test");
        return 1;
    }
    struct Order {
        std::string step, reservation;
        int method;
    };
    std::vector<Order> orders;
};

// Adds to the base cluster a recording schedd and two lists, made_steps and reservations, through
// which TearDown undoes what asking() and reservation() set up. A step or reservation made some
// other way has to be cleaned up by its test.
class ReservationBindingTest : public BackfillTestCluster {
  public:
    void SetUp() override {
        BackfillTestCluster::SetUp();
        recorder = new RecordingSchedd;
        recorder->get_ref("test");
    }
    void TearDown() override {
        // Steps leave the trees before any reservation is released, since the loop needs every
        // reservation still alive. A step is taken out of each tree because the fixture does not
        // track which one holds it.
        for (cmStep *s : made_steps) {
            negotiator->orphanpath.dequeue(s);
            for (cmReservation *r : reservations) {
                r->reswaitpath.dequeue(s);
                r->resrunningstepspath.dequeue(s);
            }
            // Reverses the swap made in asking(): the step points at the base class's schedd
            // again, with one reference taken there and one dropped on the recorder, so the base
            // TearDown finds the counts as make_step left them.
            s->_schedd_machine = schedd;
            schedd->get_ref("test");
            recorder->rel_ref("test");
        }
        for (cmReservation *r : reservations) {
            // The key is a copy, and the entry leaves the global path before rel_ref, after which
            // r may no longer exist.
            string id = r->id;
            negotiator->global_reservation_path.dequeue(&id);
            r->rel_ref("test");
        }
        recorder->rel_ref("test");
        BackfillTestCluster::TearDown();
    }

    // The owner is bob while the steps belong to ann, so a test that wants a binding must add ann
    // to users or make her the owner. The mode matters too: a bound step's method is taken from
    // it.
    cmReservation *reservation(const char *id, int mode = Reservation::BIND_FIRM) {
        cmReservation *r = new cmReservation;
        r->get_ref("test");
        r->id = id;
        r->owner = "bob";
        r->mode = mode;
        string key = r->id;
        EXPECT_EQ(1, negotiator->global_reservation_path.enqueue(r, &key));
        reservations.push_back(r);
        return r;
    }

    // An idle queued step of ann asking for id.
    cmStep *asking(const char *id) {
        cmStep *s = make_step({}, Step::IDLE, 100);
        s->_cm_flags |= cmStep::CM_QUEUED;
        s->_sequence_number = s->number;  // the wait tree orders by it
        s->requested_reservation_id = string(id);
        // Moves the step's schedd reference from the base schedd to the recorder, so that bind
        // orders for this step land in recorder->orders. This has to happen before the step is
        // enqueued.
        schedd->rel_ref("test");
        s->_schedd_machine = recorder;
        recorder->get_ref("test");
        made_steps.push_back(s);
        return s;
    }

    std::string messages(cmStep *s) {
        string out;
        return s->getMessages(out).data();
    }

    bool bound_in(cmReservation *r, cmStep *s) {
        for (int i = 0; i < r->bound_step_ids.size(); i++)
            if (r->bound_step_ids[i] == s->id()) return true;
        return false;
    }

    RecordingSchedd *recorder = nullptr;
    std::vector<cmReservation *> reservations;
    std::vector<cmStep *> made_steps;
};

// A Zorbane step binds only to a reservation with a partition, any other
// step only to one without; the wrong kind is parked with its message.
TEST_F(ReservationBindingTest, AStepBindsOnlyToAReservationOfItsKind) {
    ZbPartition *p = new ZbPartition;
    p->get_ref("test");
    cmReservation *machines = reservation("h.1.r");
    cmReservation *zorbane = reservation("h.2.r");
    zorbane->setReservationZbPartition(p);
    p->rel_ref("test");
    // With ann allowed on both reservations, permission cannot be why a step is parked; only the
    // kind of step and reservation decides.
    for (cmReservation *r : {machines, zorbane}) r->users.insert(string("ann"));
    struct Case {
        const char *id;
        bool zorbane_step;
        const char *parked;  // the message, or null when bound
    } cases[] = {
        {"h.1.r", false, nullptr},
        {"h.2.r", true, nullptr},
        {"h.1.r", true, "This Zorbane step cannot be bound to non-ZB reservation h.1.r.\n"},
        {"h.2.r", false, "This non-ZB step cannot be bound to Zorbane reservation h.2.r.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.id) + (c.zorbane_step ? " by a Zorbane step" : ""));
        cmStep *s = asking(c.id);
        if (c.zorbane_step) {
            s->job_type = 4;
            s->JobIsZorbane = 1;
        }
        // Parked steps stay in orphanpath until TearDown, so the count is compared with its value
        // before the call: the third case goes from 0 to 1, the fourth from 1 to 2.
        const int parked_before = negotiator->orphanpath.count();
        enqueue_step_reservation(negotiator.get(), s);
        if (c.parked != nullptr) {
            EXPECT_EQ(parked_before + 1, negotiator->orphanpath.count());
            EXPECT_EQ(c.parked, messages(s));
            EXPECT_EQ(Step::NOTQUEUED, s->state_code);
            EXPECT_EQ(0, s->reservation_id.length());
        } else {
            EXPECT_EQ(parked_before, negotiator->orphanpath.count());
            EXPECT_EQ(c.id, std::string(s->reservation_id.data()));
        }
    }
}

TEST_F(ReservationBindingTest, AMissingReservationParksTheStepUntilItIsMade) {
    cmStep *s = asking("h.1.r");
    enqueue_step_reservation(negotiator.get(), s);
    EXPECT_EQ(1, negotiator->orphanpath.count());
    EXPECT_EQ("Reservation h.1.r does not exist.\n", messages(s));
    EXPECT_EQ(Step::NOTQUEUED, s->state_code);
    EXPECT_TRUE(recorder->orders.empty());

    // Parking left the step NOTQUEUED. It must be idle again for the later enqueue to put it in
    // the reservation's waiting tree.
    s->state_code = Step::IDLE;
    dequeue_step_reservation(negotiator.get(), s);
    EXPECT_EQ(0, negotiator->orphanpath.count());
    EXPECT_EQ("", messages(s));

    cmReservation *r = reservation("h.1.r");
    r->users.insert(string("ann"));
    enqueue_step_reservation(negotiator.get(), s);
    EXPECT_EQ(0, negotiator->orphanpath.count());
    EXPECT_EQ("h.1.r", std::string(s->reservation_id.data()));
    // Binding uses up the request: the id moves from requested_reservation_id to reservation_id,
    // and the method comes from the reservation's mode.
    EXPECT_EQ(0, s->requested_reservation_id.length());
    EXPECT_EQ(Reservation::BIND_FIRM, s->reservation_binding);
    EXPECT_TRUE(bound_in(r, s));
    EXPECT_EQ(1, r->reswaitpath.count());
    EXPECT_EQ(
        "The reservation ID of this job step is h.1.r. The job step can not start since the "
        "reservation is not active yet.\n",
        messages(s));
    // The parked attempt sent nothing, so this single order comes from the binding itself.
    ASSERT_EQ(1u, recorder->orders.size());
    EXPECT_EQ("h.1.r", recorder->orders[0].reservation);
    EXPECT_EQ(Reservation::BIND_FIRM, recorder->orders[0].method);

    // Dequeued and unbound: out of the tree and bound steps, the schedd told
    // with an empty id.
    dequeue_step_reservation(negotiator.get(), s);
    EXPECT_EQ(0, r->reswaitpath.count());
    unbind_step(negotiator.get(), s);
    sendJobBindInfo(s);
    EXPECT_FALSE(bound_in(r, s));
    EXPECT_EQ(0, s->reservation_id.length());
    // Two orders in total: one from the binding, one from the explicit sendJobBindInfo. Neither
    // dequeueing nor unbinding sends one, so a caller that unbinds a step must tell the schedd
    // itself.
    ASSERT_EQ(2u, recorder->orders.size());
    EXPECT_EQ("", recorder->orders[1].reservation);
}

TEST_F(ReservationBindingTest, AnOwnerWithoutPermissionIsParked) {
    reservation("h.2.r");
    cmStep *s = asking("h.2.r");
    enqueue_step_reservation(negotiator.get(), s);
    EXPECT_EQ(1, negotiator->orphanpath.count());
    EXPECT_EQ("The step owner ann has no permission to use reservation h.2.r.\n", messages(s));
    EXPECT_EQ(Step::NOTQUEUED, s->state_code);
}

TEST_F(ReservationBindingTest, SoftStepsAndOtherSchedulersStayOutOfReservations) {
    cmReservation *r = reservation("h.3.r");
    // ann owns the reservation, so lack of permission cannot be what keeps these steps out.
    r->owner = "ann";
    cmStep *soft = asking("h.3.r");
    soft->reservation_binding = Reservation::BIND_SOFT;
    enqueue_step_reservation(negotiator.get(), soft);
    EXPECT_FALSE(bound_in(r, soft));
    EXPECT_EQ(0, negotiator->orphanpath.count());

    cmStep *s = asking("h.3.r");
    // The scheduler type is shared configuration, so it is switched for this one call and put back
    // at once. Under the API scheduler the request is dropped and the step is neither bound nor
    // parked.
    hard->scheduler_type = Scheduler::API;
    enqueue_step_reservation(negotiator.get(), s);
    hard->scheduler_type = Scheduler::BACKFILL;
    EXPECT_EQ(0, s->requested_reservation_id.length());
    EXPECT_FALSE(bound_in(r, s));
    EXPECT_TRUE(recorder->orders.empty());
}

TEST_F(ReservationBindingTest, ARequestedOccurrenceIsKeptAndATerminatedStepLeaves) {
    cmReservation *r = reservation("h.4.r");
    r->owner = "ann";
    r->state = Reservation::ACTIVE;
    cmStep *s = asking("h.4.r.3");
    // The series is found by the id with its occurrence.
    s->requested_reservation_id = string("h.4.r");
    enqueue_step_reservation(negotiator.get(), s);
    EXPECT_EQ("h.4.r", std::string(s->reservation_id.data()));
    EXPECT_EQ("", messages(s));  // active: no waiting message

    cmStep *t = asking("h.4.r");
    t->requested_reservation_id = string("h.4.r.3");
    // bind_step is called directly here. The step keeps the full id h.4.r.3, while the series
    // records the trailing 3 in bound_step_occurrences at index 1, because s already holds index
    // 0.
    r->bind_step(t);
    EXPECT_EQ("h.4.r.3", std::string(t->reservation_id.data()));
    ASSERT_EQ(2, r->bound_step_occurrences.size());
    EXPECT_EQ(3, r->bound_step_occurrences[1]);

    r->dequeue_step(t);
    // Enqueueing a terminated step removes it from the bound steps instead of adding it to a tree;
    // the one step still waiting is s.
    t->state_code = Step::TERMINATED;
    r->enqueue_step(t);
    EXPECT_FALSE(bound_in(r, t));
    EXPECT_EQ(1, r->reswaitpath.count());
}

// A recurring job's steps come back bound to a later occurrence of their
// series (no requested id): the series takes them to wait for it, the
// message says so, and they leave it again by that id.
TEST_F(ReservationBindingTest, AStepBoundToALaterOccurrenceWaitsInItsSeries) {
    cmReservation *r = reservation("h.5.r");
    r->owner = "ann";
    r->reservation_type = Reservation::RECURRING;
    r->state = Reservation::ACTIVE;
    cmReservation *current = new cmReservation;
    current->id = "h.5.r.1";
    current->is_occurrence = 1;
    current->occurrence_id = 1;
    current->state = Reservation::ACTIVE;
    // The series is now at occurrence 1, so a step bound to occurrence 2 has to wait even though
    // the series is ACTIVE.
    r->setFirstOccurrence(current);

    cmStep *s = asking("");
    s->requested_reservation_id = string();
    // Only h.5.r is in the global path, so h.5.r.2 has to be resolved to its series by leaving off
    // the occurrence number.
    s->reservation_id = string("h.5.r.2");
    s->reservation_binding = Reservation::BIND_FIRM;
    enqueue_step_reservation(negotiator.get(), s);
    EXPECT_EQ(0, negotiator->orphanpath.count());
    EXPECT_EQ(Step::IDLE, s->state_code);
    EXPECT_TRUE(bound_in(r, s));
    EXPECT_EQ(1, r->reswaitpath.count());
    EXPECT_EQ(
        "The reservation ID of this job step is h.5.r.2. The job step can not start since the "
        "occurrence has not arrived yet.\n",
        messages(s));

    // Dequeueing leaves reservation_id in place, which is what lets the next enqueue find the
    // series again without a new request. Only unbind_step clears the id.
    dequeue_step_reservation(negotiator.get(), s);
    EXPECT_EQ(0, r->reswaitpath.count());
    EXPECT_EQ(0, negotiator->orphanpath.count());
    enqueue_step_reservation(negotiator.get(), s);
    EXPECT_EQ(1, r->reswaitpath.count());
    unbind_step(negotiator.get(), s);
    EXPECT_FALSE(bound_in(r, s));
    EXPECT_EQ("", std::string(s->reservation_id.data()));
}

}  // namespace
