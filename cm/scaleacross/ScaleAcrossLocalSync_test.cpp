// A local cluster's side of its main's synchronisation: one answer per
// synchronize order, the synchronisation step served before lower steps of
// the queue, the wait on the whole cycle bounded by the timer.
#include "cm/scaleacross/ScaleAcrossLocalSync.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cm/state/MetaData.h"
#include "cm/state/ScaleAcrossStepData.h"
#include "cm/state/cmStep.h"
#include "coremz/runtime/Event.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/Timer.h"

namespace {

// Drives the local side of the synchronisation without a real scheduler or main cluster. Scheduler
// records the answers, fudges and dispatches it is asked for, and the LocalSync fixture owns the
// fields that Sync refers to, so a test plays the main by calling synchronize_on and then checks
// both the records and the fields. The tests run on one thread; an order that should arrive in
// mid-pass is given from the on_dispatch hook.
class Scheduler : public ScaleAcrossLocalSync::Services {
  public:
    void queueMain(const std::vector<MetaData *> &messages) override {
        for (MetaData *m : messages) answers.push_back(m->type_name());
    }
    cmStep *idleStep(const string &id) override {
        auto found = steps.find(id.data());
        return found == steps.end() ? nullptr : found->second;
    }
    // With no step ever a top dog, the tests take the fudge branch of
    // processScaleAcrossSynchronization and withdrawTopDog is not reached.
    bool hasTopDog(cmStep *) override { return false; }
    bool withdrawTopDog(cmStep *) override { return true; }
    void setTopDogFudge(cmStep *s, int seconds) override { fudge[s] = seconds; }
    void dispatchStep(cmStep *s) override {
        dispatched.push_back(s->id().data());
        // Runs inside the dispatch, before the loop looks at the synchronisation again, so an
        // order given here decides the next turn.
        if (on_dispatch) on_dispatch();
    }
    bool isScaleAcross(cmStep *) override { return true; }

    std::map<std::string, cmStep *> steps;
    std::map<cmStep *, int> fudge;
    std::vector<std::string> answers, dispatched;
    std::function<void()> on_dispatch;
};

class LocalSync : public ::testing::Test {
  protected:
    LocalSync() {
        // Positions 5 and 2 put other ahead of current in the queue; a test that needs the reverse
        // moves other to 7.
        current.number = 5;
        current._queue_position = 5;
        other.number = 2;
        other._queue_position = 2;
        scheduler.steps[current.id().data()] = &current;
        scheduler.steps[other.id().data()] = &other;
    }
    // Plays one synchronize order from the main: the three fields change in one hold, and a null
    // step means the whole dispatch cycle.
    void synchronize_on(cmStep *s) {
        MZ_WRITE_HOLD(hold, lock, "_scale_across_lock");
        synchronized = true;
        response_due = true;
        synchronize_step = s != nullptr ? s->id() : string();
    }

    cmStep current, other;
    Semaphore lock{1, 0, 0};
    Event event;
    Timer timer;
    ScaleAcrossClusterStates states{&lock, &event, &timer, string("[dispatch cycle]")};
    bool synchronized = false, response_due = false;
    string synchronize_step;
    // Binds references to the members above, so what a test sets is what the code under test
    // reads, and what the code releases shows in the fixture.
    ScaleAcrossLocalSync::Sync sync{lock,         synchronized, synchronize_step,
                                    response_due, states,       timer};
    Scheduler scheduler;
};

TEST_F(LocalSync, WithoutSynchronisationNothingIsSent) {
    ScaleAcrossLocalSync::processScaleAcrossSynchronization(&current, sync, scheduler);
    EXPECT_TRUE(scheduler.answers.empty());
    EXPECT_TRUE(scheduler.dispatched.empty());
}

TEST_F(LocalSync, TwoSynchronizeOrdersGetOneAnswer) {
    synchronize_on(nullptr);
    synchronize_on(nullptr);
    ScaleAcrossLocalSync::respondToMainWithSynchronization(sync, scheduler);
    // The flag is a bool, so the second order only set it again; the first call cleared it and
    // this one finds nothing due.
    ScaleAcrossLocalSync::respondToMainWithSynchronization(sync, scheduler);
    EXPECT_EQ(scheduler.answers, (std::vector<std::string>{"MetaResponseSynchronize"}));
}

TEST_F(LocalSync, AHigherSynchronisationStepIsServedFirst) {
    synchronize_on(&other);
    // Once the higher step is served, the main synchronises on the current
    // one.
    scheduler.on_dispatch = [&] { synchronize_on(&current); };
    ScaleAcrossLocalSync::processScaleAcrossSynchronization(&current, sync, scheduler);
    EXPECT_EQ(scheduler.dispatched, (std::vector<std::string>{other.id().data()}));
    // One answer is for the order on other, the second for the order given during its dispatch.
    // The loop then ends on current, which is not dispatched here because the pass schedules it.
    EXPECT_EQ(scheduler.answers,
              (std::vector<std::string>{"MetaResponseSynchronize", "MetaResponseSynchronize"}));
    EXPECT_EQ(scheduler.fudge[&other], 120);
    EXPECT_EQ(scheduler.fudge[&current], 120);
    EXPECT_TRUE(synchronized);
}

TEST_F(LocalSync, ALowerSynchronisationStepDoesNotHoldTheCurrentOne) {
    other._queue_position = 7;
    synchronize_on(&other);
    ScaleAcrossLocalSync::processScaleAcrossSynchronization(&current, sync, scheduler);
    EXPECT_TRUE(scheduler.dispatched.empty());
    // Uses count because operator[] would insert the missing entry.
    EXPECT_EQ(scheduler.fudge.count(&other), 0u);
}

TEST_F(LocalSync, AnUnknownStepReleasesTheSynchronisation) {
    synchronize_on(nullptr);
    {
        MZ_WRITE_HOLD(hold, lock, "_scale_across_lock");
        // An id absent from scheduler.steps, so idleStep returns null and the lookup has to drop
        // the synchronisation.
        synchronize_step = string("gone.1");
    }
    EXPECT_EQ(ScaleAcrossLocalSync::getScaleAcrossSynchronizeStep(sync, scheduler), nullptr);
    EXPECT_FALSE(synchronized);
    EXPECT_STREQ(synchronize_step.data(), "");
}

TEST_F(LocalSync, TheWaitOnTheCycleEndsWithTheTimer) {
    synchronize_on(nullptr);
    // The timer is given the event that states also points to, so its expiry can end the wait.
    timer.enable(50, &event);
    ScaleAcrossLocalSync::waitNextScaleAcrossSynchronizeStep(sync);
    EXPECT_FALSE(synchronized);
    // Without a running timer nothing would end it: given up at once.
    synchronize_on(nullptr);
    // armed() is false by now, so the wait is skipped. Whatever expired() still reports, the
    // synchronisation stands on the whole cycle and is released.
    ScaleAcrossLocalSync::waitNextScaleAcrossSynchronizeStep(sync);
    EXPECT_FALSE(synchronized);
}

}  // namespace
