// Steps that run or are about to start on a reservation's machines when it
// enters SETUP, on the backfill fixture: a running step goes through the
// negotiator's queues to the state the reservation's preemption method
// gives it, and a step of the start collection that is starting is
// preempted there and gives back what its start had planned.
#include <ctime>
#include <string>
#include <vector>

#include "cm/backfill/PreemptPendingCMStepContainer.h"
#include "cm/backfill/StartingCMStepContainer.h"
#include "cm/reservations/ReservationQueues.h"
#include "cm/state/cmReservation.h"
#include "cm/testing/BackfillTestCluster.h"
#include "coremz/model/Machine.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "testing/LogCapture.h"

namespace {

// A schedd that takes the orders queued to it and sends none.
class QuietSchedd : public cmMachine {
  public:
    QuietSchedd() : cmMachine("s1") {}
    int queueSchedd(OutboundTransAction *tx) override {
        orders++;
        tx->get_ref("test");
        tx->cancel();
        tx->rel_ref("test");
        return 1;
    }
    int orders = 0;
};

class InvadingStepsTest : public BackfillTestCluster {
  public:
    void SetUp() override {
        BackfillTestCluster::SetUp();
        // The reservation work takes the start collection's lock itself.
        mz_unlock(coll->lock, "JobStartPreemptCollection", "fixture");
        enter_machine_table("Busy");
        quiet = new QuietSchedd;
        quiet->get_ref("test");
        user->steps_held = 10;
        group->steps_held = 10;
        saved = cmReservation::settings;
        cmReservation::settings.preemption = true;
        negotiator->Max_CM_cycle_delay = 0;
    }

    void TearDown() override {
        for (cmStep *s : queued) {
            MZ_WRITE_HOLD(hold, s->stepLock(), "Step");
            negotiator->dequeue_step(s);
            s->_run_mach_count = 0;
        }
        queued.clear();
        mz_write_lock(coll->lock, "JobStartPreemptCollection", "test");
        for (PreemptPendingCMStepContainer *e : std::vector<PreemptPendingCMStepContainer *>(
                 coll->preempt_pending.begin(), coll->preempt_pending.end()))
            coll->destroyPreemptPending(e);
        mz_unlock(coll->lock, "JobStartPreemptCollection", "test");
        for (cmReservation *r : made) {
            r->removeAllMachines();
            r->rel_ref("test");
        }
        made.clear();
        negotiator->reservation_queues->stop();
        leave_machine_table();
        for (auto &s : steps)
            if (s->_schedd_machine == quiet) {
                s->_schedd_machine = schedd;
                schedd->get_ref("test");
                quiet->rel_ref("test");
            }
        quiet->rel_ref("test");
        quiet = nullptr;
        cmReservation::settings = saved;
        mz_write_lock(coll->lock, "JobStartPreemptCollection", "fixture");
        BackfillTestCluster::TearDown();
    }

    // A step running on machine i until an hour from now, entered in the
    // negotiator's queues as the start report enters it.
    cmStep *running_on(int i, int state = Step::RUNNING) {
        cmStep *s = make_step({i}, state, 3600);
        schedd->rel_ref("test");
        s->_schedd_machine = quiet;
        quiet->get_ref("test");
        s->_expected_end_time = static_cast<int>(time(nullptr) + 3600);
        s->_run_mach = new cmMachine *[1];
        s->_run_mach_size = 1;
        s->_run_mach[0] = m(i);
        s->_first_machine = m(i);
        s->_run_mach_count = 1;
        s->preemptable = 1;
        s->suspendable = 1;
        {
            MZ_WRITE_HOLD(hold, s->stepLock(), "Step");
            negotiator->enqueue_step(s);
        }
        queued.push_back(s);
        return s;
    }

    // ann's reservation of machine i, from a minute ago for an hour.
    cmReservation *reservation(int i) {
        cmReservation *r = new cmReservation;
        r->get_ref("test");
        r->id = "s0.70.r";
        r->owner = "ann";
        r->group = "physics";
        r->schedd_host = "s0";
        r->start_time = time(nullptr) + 60;
        r->setup_lead = 120;
        r->duration = 3600;
        r->state = Reservation::SETUP;
        std::vector<string> names = {m(i)->name()};
        r->addMachines(names);
        made.push_back(r);
        return r;
    }

    bool in_running_queue(cmMachine *machine, cmStep *s) {
        return machine->running_steps.find(s) != nullptr;
    }

    QuietSchedd *quiet = nullptr;
    ReservationSettings saved;
    std::vector<cmStep *> queued;
    std::vector<cmReservation *> made;
};

TEST_F(InvadingStepsTest, ARunningStepIsPreemptedThroughTheQueues) {
    struct Case {
        const char *what;
        int method;  // 1 vacate, 2 remove
        int state;   // the step's state afterwards
    };
    const std::vector<Case> cases = {
        {"vacated", 1, Step::VACATE_PENDING},
        {"removed", 2, Step::REMOVE_PENDING},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmReservation::settings.preempt_method = c.method;
        cmStep *invader = running_on(0);
        cmStep *elsewhere = running_on(1);
        ASSERT_TRUE(in_running_queue(m(0), invader));
        cmReservation *r = reservation(0);
        LogCapture log(D_RESERVATION | D_NEGOTIATE);
        EXPECT_EQ("", std::string(r->preemptInvadingSteps().data()));
        const std::string sid = invader->id().data();
        EXPECT_TRUE(log.contains("RES: Step " + sid + " in state Running will be preempted.\n"));
        EXPECT_EQ(c.state, invader->state_code);
        EXPECT_EQ("s0.70.r", std::string(invader->_preemptor.data()));
        EXPECT_EQ("s0.70.r", std::string(invader->preempt_reason.data()));
        EXPECT_EQ(0, invader->_preemptor_kind);
        // Its schedd is told, the other step's is not asked anything.
        EXPECT_EQ(1, quiet->orders);
        // The preemption is on record with the reservation's method.
        mz_read_lock(coll->lock, "JobStartPreemptCollection", "test");
        PreemptPendingCMStepContainer *e = coll->findPreemptPendingStep(invader);
        mz_unlock(coll->lock, "JobStartPreemptCollection", "test");
        ASSERT_NE(nullptr, e);
        EXPECT_EQ(c.method, e->method);
        // A vacating step still holds its machine; a removed one is done.
        EXPECT_EQ(c.state == Step::VACATE_PENDING, in_running_queue(m(0), invader));
        // The step elsewhere runs on, untouched.
        EXPECT_EQ(Step::RUNNING, elsewhere->state_code);
        EXPECT_TRUE(in_running_queue(m(1), elsewhere));
        EXPECT_EQ("", std::string(elsewhere->_preemptor.data()));
        TearDown();
        SetUp();
    }
}

TEST_F(InvadingStepsTest, ANonpreemptableRunningStepIsReportedAndRunsOn) {
    cmReservation::settings.preempt_method = 1;
    cmStep *s = running_on(0);
    s->preemptable = 0;
    cmReservation *r = reservation(0);
    EXPECT_EQ(std::string(s->id().data()) + "\n", std::string(r->preemptInvadingSteps().data()));
    EXPECT_EQ(Step::RUNNING, s->state_code);
    EXPECT_TRUE(in_running_queue(m(0), s));
    mz_read_lock(coll->lock, "JobStartPreemptCollection", "test");
    EXPECT_EQ(nullptr, coll->findPreemptPendingStep(s));
    mz_unlock(coll->lock, "JobStartPreemptCollection", "test");
}

// A step the start collection is starting on the machine: preempted there
// (kind 2, the reservation as preemptor), out of the collection's starting
// steps, and an idle one no longer planned on the time axis.
TEST_F(InvadingStepsTest, AStartingStepOfTheCollectionIsPreemptedThere) {
    cmReservation::settings.preempt_method = 1;
    cmStep *s = make_step({0}, Step::IDLE, 3600, false);
    s->_expected_end_time = static_cast<int>(time(nullptr) + 3600);
    s->preemptable = 1;
    StartingCMStepContainer *entry = new StartingCMStepContainer;
    entry->step = s;
    entry->method = 1;
    mz_write_lock(coll->lock, "JobStartPreemptCollection", "test");
    coll->starting_steps.push_back(entry);
    mz_unlock(coll->lock, "JobStartPreemptCollection", "test");
    // A starting step on another machine stays.
    cmStep *other = make_step({1}, Step::IDLE, 3600, false);
    other->_expected_end_time = static_cast<int>(time(nullptr) + 3600);
    other->preemptable = 1;
    StartingCMStepContainer *kept = new StartingCMStepContainer;
    kept->step = other;
    kept->method = 1;
    mz_write_lock(coll->lock, "JobStartPreemptCollection", "test");
    coll->starting_steps.push_back(kept);
    mz_unlock(coll->lock, "JobStartPreemptCollection", "test");

    cmReservation *r = reservation(0);
    LogCapture log(D_RESERVATION | D_NEGOTIATE);
    EXPECT_EQ("", std::string(r->preemptInvadingSteps().data()));
    EXPECT_TRUE(log.contains("RES: Step " + std::string(s->id().data()) +
                             " on JobStartPreemptCollection will be preempted.\n"));
    EXPECT_FALSE(log.contains("RES: Step " + std::string(other->id().data()) +
                              " on JobStartPreemptCollection will be preempted.\n"));
    EXPECT_EQ("s0.70.r", std::string(s->_preemptor.data()));
    EXPECT_EQ(2, s->_preemptor_kind);
    EXPECT_EQ("", std::string(other->_preemptor.data()));
    mz_read_lock(coll->lock, "JobStartPreemptCollection", "test");
    std::vector<StartingCMStepContainer *> left(coll->starting_steps.begin(),
                                                coll->starting_steps.end());
    mz_unlock(coll->lock, "JobStartPreemptCollection", "test");
    EXPECT_EQ(std::vector<StartingCMStepContainer *>{kept}, left);
    mz_write_lock(coll->lock, "JobStartPreemptCollection", "test");
    coll->starting_steps.clear();
    mz_unlock(coll->lock, "JobStartPreemptCollection", "test");
    delete kept;
}

}  // namespace
