// The per-cluster states a scale-across step waits on: the state table
// with its posts, the wait on the shared event, the time-out that marks
// clusters down, and the step's queue of received messages.
#include "cm/state/ScaleAcrossStepData.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "cm/state/MetaData.h"
#include "cm/state/cmStep.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/OwnProcess.h"
#include "testing/RefusedThreadStarts.h"

namespace {

using namespace ScaleAcross;

// Records the clusters the down handling was asked for.
class DownRecorder : public MzNetProcess {
  public:
    DownRecorder() : MzNetProcess(1) {}
    void startClusterDownThread(MzMCluster *c) override { down.push_back(c->name().data()); }
    std::vector<std::string> down;
};

class ScaleAcrossStatesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        step.editStepVars().sv_flags |= StepVars::SV_SCALE_ACROSS;
        step.initializeScaleAcrossStepData();
        for (const char *n : {"east", "west", "north"})
            clusters.push_back(new MzMCluster(string(n)));
        for (MzMCluster *c : clusters) c->get_ref("test");
    }
    void TearDown() override {
        delete step._scale_across_step_data;
        step._scale_across_step_data = nullptr;
        for (MzMCluster *c : clusters) EXPECT_EQ(c->rel_ref("test"), 0);
    }
    ScaleAcrossStepData &data() { return step.getScaleAcross(); }
    ScaleAcrossClusterStates &states() { return data()._arrival_states; }
    bool posted() { return data()._event.posted() != 0; }

    cmStep step;
    std::vector<MzMCluster *> clusters;
};

TEST_F(ScaleAcrossStatesTest, EachPostMovesOnlyTheStatesItActsOn) {
    // {state before, operation, state after}; -1: no entry.
    enum Op { POST, RETRY, FAILURE };
    const struct {
        int before;
        Op op;
        int after;
    } cases[] = {
        {-1, POST, -1},
        {-1, RETRY, -1},
        {-1, FAILURE, -1},
        {NOT_SENT, POST, NOT_SENT},
        {NOT_SENT, RETRY, NOT_SENT},
        {NOT_SENT, FAILURE, NOT_SENT},
        {SENT, POST, RECEIVED},
        {SENT, RETRY, NOT_SENT},
        {SENT, FAILURE, TIMEOUT},
        {RECEIVED, POST, RECEIVED},
        {RECEIVED, RETRY, RECEIVED},
        {RECEIVED, FAILURE, RECEIVED},
        {TIMEOUT, POST, RECEIVED},
        {TIMEOUT, RETRY, NOT_SENT},
        {TIMEOUT, FAILURE, TIMEOUT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.before) + " op " + std::to_string(c.op));
        ScaleAcrossClusterStates t(&step.scaleAcrossLock(), &data()._event, &data()._timer,
                                   string("cm1.1.0"));
        MzMCluster *east = clusters[0];
        if (c.before >= 0) t.state(east, ArrivalState(c.before));
        data()._event.reset();
        switch (c.op) {
            case POST:
                t.post(east);
                break;
            case RETRY:
                t.postRetry(east);
                break;
            case FAILURE:
                t.postFailure(east);
                break;
        }
        EXPECT_EQ(t.stateOf(east), c.after);
        EXPECT_TRUE(posted());  // every post wakes the waiter, whatever it moved
        data()._event.reset();
    }
    // A null cluster only posts.
    states().post(nullptr);
    EXPECT_TRUE(posted());
}

TEST_F(ScaleAcrossStatesTest, APostBeforeTheWaitIsKeptAndTwoPostsWakeOnce) {
    states().state(clusters[0], SENT);
    states().state(clusters[1], SENT);
    EXPECT_TRUE(states().isPending());
    states().post(clusters[0]);
    states().post(clusters[1]);
    states().wait();  // returns at once: the posts came first
    EXPECT_FALSE(posted());
    EXPECT_FALSE(states().isPending());

    // The next wait waits for the next post, from another thread.
    states().state(clusters[2], SENT);
    std::atomic<bool> woke{false};
    auto waiter = std::async(std::launch::async, [&] {
        states().wait();
        woke = true;
    });
    {
        MZ_WRITE_HOLD(hold, step.scaleAcrossLock(), "_scale_across_lock");
        states().post(clusters[2]);
    }
    waiter.get();
    EXPECT_TRUE(woke);
    EXPECT_EQ(states().stateOf(clusters[2]), RECEIVED);

    std::vector<string> names;
    states().clusterNames(names);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_STREQ(names[0].data(), "east");
    EXPECT_STREQ(names[2].data(), "north");
}

TEST_F(ScaleAcrossStatesTest, TimeoutMarksEverySentClusterDownAndNothingElse) {
    DownRecorder process;
    EXPECT_FALSE(states().isPending());
    states().timeout();  // no entries: nothing
    EXPECT_TRUE(process.down.empty());

    states().state(clusters[0], SENT);
    states().state(clusters[1], RECEIVED);
    states().state(clusters[2], SENT);
    data()._event.reset();
    states().timeout();
    EXPECT_EQ(process.down, (std::vector<std::string>{"east", "north"}));
    EXPECT_EQ(states().stateOf(clusters[0]), TIMEOUT);
    EXPECT_EQ(states().stateOf(clusters[1]), RECEIVED);
    EXPECT_FALSE(states().isPending());
    EXPECT_FALSE(posted());
    // A late answer still counts.
    states().post(clusters[2]);
    EXPECT_EQ(states().stateOf(clusters[2]), RECEIVED);
}

TEST_F(ScaleAcrossStatesTest, TheTimerEndsAWaitAndBothTablesShareTheEvent) {
    data()._order_states.state(clusters[0], SENT);
    data()._timer.enable(50, &data()._event);
    data()._arrival_states.wait();  // woken by the timer through the shared event
    EXPECT_TRUE(data()._order_states.isPending());
    data()._order_states.timeout();
    EXPECT_FALSE(data()._order_states.isPending());
}

TEST_F(ScaleAcrossStatesTest, AWaitTellsTheTimersTimeLeftInSeconds) {
    struct Case {
        int armed_ms;
        const char *told;
    } cases[] = {{20000, "Will timeout in 20 seconds."},
                 {1500, "Will timeout in 2 seconds."},
                 {0, "Will timeout in 0 seconds."}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.armed_ms);
        if (c.armed_ms > 0) data()._timer.enable(c.armed_ms, &data()._event);
        states().post(nullptr);  // the wait returns at once
        std::string told;
        {
            LogCapture log(D_FULLDEBUG);
            states().wait();
            for (const std::string &l : log.lines())
                if (l.find("SA: wait(), waiting for a post()") != std::string::npos) told = l;
        }
        data()._timer.cancel();
        data()._event.reset();
        EXPECT_NE(told.find(c.told), std::string::npos) << told;
    }
}

// With the system out of threads the first arming of a process cannot
// start the timer service: the arming says so in the log, the step's wait
// takes its pending clusters as timed out at once instead of waiting for a
// post that would never come, and the next arming runs the timer. (The
// timer service is started by a process's first arming: this test arms no
// timer before the refused one, in a process of its own.)
TEST_F(ScaleAcrossStatesTest, ATimerThatCannotBeArmedIsLoggedAndTheWaitTimesOutAtOnce) {
    // The recorder goes before the fixture is torn down.
    auto refused_first_arming = [&] {
        DownRecorder process;
        states().state(clusters[1], SENT);
        data()._event.reset();
        {
            LogCapture log(D_ALWAYS | D_FULLDEBUG);
            mztest::RefusedThreadStarts none("timer service");
            EXPECT_FALSE(arm_scale_across_timer(data()._timer, data()._event, 20000, step.id(),
                                                D_FULLDEBUG));
            ASSERT_EQ(none.refusals(), 1) << "a timer was armed earlier in this process";
            bool said = false;
            for (const std::string &l : log.lines()) {
                EXPECT_EQ(l.find("Timer started"), std::string::npos) << l;
                said |= l.find("SA: Cannot arm the timer for " + std::string(step.id().data()) +
                               "; it is taken as timed out") != std::string::npos;
            }
            EXPECT_TRUE(said);
        }
        EXPECT_FALSE(data()._timer.armed());
        step.waitForDistribute();  // returns at once
        EXPECT_EQ(states().stateOf(clusters[1]), TIMEOUT);
        EXPECT_EQ(process.down, (std::vector<std::string>{"west"}));

        // The next arming starts the timer service; one armed already keeps
        // its time, and a time-out of 0 arms nothing.
        struct Case {
            int ms;
            bool runs;
            const char *told;
        } cases[] = {{20000, true, "Timer started for "},
                     {50, true, "already runs"},
                     {0, false, "a time-out of 0 ms"}};
        for (const Case &c : cases) {
            SCOPED_TRACE(c.ms);
            if (c.ms == 0) data()._timer.cancel();
            LogCapture log(D_FULLDEBUG);
            EXPECT_EQ(
                arm_scale_across_timer(data()._timer, data()._event, c.ms, step.id(), D_FULLDEBUG),
                c.runs);
            EXPECT_EQ(data()._timer.armed() != 0, c.runs);
            ASSERT_EQ(log.lines().size(), 1u);
            EXPECT_NE(log.lines()[0].find(c.told), std::string::npos) << log.lines()[0];
        }
        data()._timer.cancel();
    };
    MZ_IN_OWN_PROCESS(refused_first_arming(); TearDown());
}

TEST_F(ScaleAcrossStatesTest, ReceivedMessagesComeOutInOrderWithTheirReferences) {
    EXPECT_EQ(data().popMetaData(data()._order_states), nullptr);
    std::vector<MetaData *> sent;
    for (int i = 0; i < 3; i++) {
        auto *m = new MetaOrderStartStep();
        m->_step_id = string("cm1.1.0");
        m->_dispatch_time = i;
        m->get_ref("queue");
        sent.push_back(m);
        MZ_WRITE_HOLD(hold, step.scaleAcrossLock(), "_scale_across_lock");
        data().pushMetaData(m);
    }
    for (int i = 0; i < 2; i++) {
        MetaData *m = data().popMetaData(data()._order_states);
        ASSERT_EQ(m, sent[i]);
        m->rel_ref("queue");
    }
    // The one left goes with the step's data.
}

TEST_F(ScaleAcrossStatesTest, DestroyingTheDataWakesAWaiter) {
    auto waiter = std::async(std::launch::async, [&] { data()._arrival_states.wait(); });
    ASSERT_TRUE(testing_util::eventually([&] { return data()._event.waiters() == 1; },
                                         std::chrono::seconds(60)));
    delete step._scale_across_step_data;
    step._scale_across_step_data = nullptr;
    waiter.get();
    step.initializeScaleAcrossStepData();
}

}  // namespace
