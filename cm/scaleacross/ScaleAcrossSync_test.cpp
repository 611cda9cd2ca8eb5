// The main cluster's synchronisation with its local clusters, with local
// stand-ins that answer at once or stay silent: the dispatch-cycle and the
// step exchanges, the time-out of a silent local within T/2, the active
// clusters of a step, the release at the end of the cycle.
#include "cm/scaleacross/ScaleAcrossSync.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cm/state/MetaData.h"
#include "cm/state/ScaleAcrossStepData.h"
#include "cm/state/cmStep.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/runtime/Event.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/Timer.h"

namespace {

// Tag for the fixture's own references, distinct from the one used by the code under test.
const char *const kTest = "test";

// Records each order as text and, for the names in answering, posts the answer from inside
// queue(). This is the earliest moment an answer can come, so it exercises the rule that SENT is
// set before queueing.
class Locals : public ScaleAcrossSync::Services {
  public:
    void queue(MzMCluster *c, const std::vector<MetaData *> &messages) override {
        // Throws before anything is recorded or answered, so the failed order does not show up in
        // sent.
        if (throwing == c->name().data()) throw std::runtime_error("cannot queue");
        // An order to B without a step id is recorded as "B:MetaOrderSynchronize[]"; with one, the
        // id stands between the brackets.
        for (MetaData *m : messages)
            sent.push_back(std::string(c->name().data()) + ":" + m->type_name() + "[" +
                           m->_step_id.data() + "]");
        // A silent cluster's order is still recorded; only the answer is left out.
        if (answering.count(c->name().data()) == 0) return;
        // Takes the cycle's lock for writing, so a caller that still held it while queueing would
        // block here.
        MZ_WRITE_HOLD(hold, *lock, "_scale_across_lock");
        states->post(c);
    }
    // One second makes the exchange wait at most 500 ms, which keeps the time-out test short.
    int timeoutSeconds() override { return 1; }
    void releaseForWait(cmStep *) override {}
    void retakeAfterWait(cmStep *) override {}

    Semaphore *lock = nullptr;
    ScaleAcrossClusterStates *states = nullptr;
    std::set<std::string> answering;
    std::vector<std::string> sent;
    std::string throwing;  // the cluster whose order cannot be queued
};

// Three up clusters, a cycle table and a step's arrival table, with the negotiator's fields as
// plain members, so that a test can set them before a call and read them after it.
class Sync : public ::testing::Test {
  protected:
    Sync() : data(&step) {
        for (const char *name : {"B", "C", "D"}) {
            auto *c = new MzMCluster(string(name));
            // Keeps the cluster alive for the whole test, independently of the tables and of the
            // holders in the code under test.
            c->get_ref(kTest);
            c->set_cluster_up(true);
            clusters[name] = c;
        }
        locals.lock = &lock;
        locals.states = &states;
    }
    // Both tables refer to the clusters, so they are emptied, each under its own lock, before the
    // fixture gives up its references.
    ~Sync() override {
        {
            MZ_WRITE_HOLD(hold, lock, "_scale_across_lock");
            states.clear();
        }
        {
            MZ_WRITE_HOLD(hold, step.scaleAcrossLock(), "_scale_across_lock");
            data._arrival_states.clear();
        }
        for (auto &c : clusters) c.second->rel_ref(kTest);
    }
    // Enters the cluster in the cycle's table, or changes its state if it is already there.
    void cycle_state(const char *c, ScaleAcross::ArrivalState s) {
        MZ_WRITE_HOLD(hold, lock, "_scale_across_lock");
        states.state(clusters[c], s);
    }
    // The same for the step's arrival table, which is guarded by the step's lock and not by the
    // cycle's.
    void arrival(const char *c, ScaleAcross::ArrivalState s) {
        MZ_WRITE_HOLD(hold, step.scaleAcrossLock(), "_scale_across_lock");
        data._arrival_states.state(clusters[c], s);
    }
    // Gives -1 for a cluster that is not in the table.
    int state(const char *c) { return states.stateOf(clusters[c]); }

    // Members are built in the order of declaration: data takes the address of step, states those
    // of lock, event and timer, and cycle refers to nearly all of them. Moving one up would pass
    // on an object that does not exist yet.
    cmStep step;
    ScaleAcrossStepData data;
    std::map<std::string, MzMCluster *> clusters;
    Semaphore lock{1, 0, 0};
    Event event;
    Timer timer;
    ScaleAcrossClusterStates states{&lock, &event, &timer, string("[dispatch cycle]")};
    bool synchronized = false;
    // Starts with a value that no exchange writes, so a test can tell "left alone" from "set to
    // empty".
    string synchronize_step{"old"};
    time_t t_now = 0;
    ScaleAcrossSync::Cycle cycle{lock, states, timer, event, synchronized, synchronize_step, t_now};
    Locals locals;
};

// B answers inside queue(), C stays silent, and D is down. The exchange therefore waits the full
// 500 ms for C and then marks C alone as TIMEOUT.
TEST_F(Sync, TheCycleExchangeTimesOutASilentLocalWithinHalfTheTimeout) {
    for (const char *c : {"B", "C", "D"}) cycle_state(c, ScaleAcross::NOT_SENT);
    clusters["D"]->set_cluster_up(false);
    locals.answering = {"B"};
    ScaleAcrossSync::synchronizeWithLocalClusters(nullptr, nullptr, cycle, locals);
    EXPECT_EQ(locals.sent,
              (std::vector<std::string>{"B:MetaOrderSynchronize[]", "C:MetaOrderSynchronize[]"}));
    EXPECT_EQ(state("B"), ScaleAcross::RECEIVED);
    EXPECT_EQ(state("C"), ScaleAcross::TIMEOUT);
    EXPECT_EQ(state("D"), ScaleAcross::NOT_SENT);  // down: not asked
    EXPECT_TRUE(synchronized);
    EXPECT_STREQ(synchronize_step.data(), "");
    EXPECT_NE(t_now, 0);
    EXPECT_EQ(timer.armed(), 0);
}

// B and C answered the cycle, so both are asked, but the step arrived only at B and D. B gets the
// step's id, C an empty one, and D is left out because it timed out in the cycle.
TEST_F(Sync, AStepExchangeNamesTheStepToTheClustersItReached) {
    cycle_state("B", ScaleAcross::RECEIVED);
    cycle_state("C", ScaleAcross::RECEIVED);
    cycle_state("D", ScaleAcross::TIMEOUT);
    arrival("B", ScaleAcross::RECEIVED);
    arrival("D", ScaleAcross::RECEIVED);
    locals.answering = {"B", "C", "D"};
    ScaleAcrossSync::synchronizeWithLocalClusters(&step, &data, cycle, locals);
    const std::string id = step.id().data();
    EXPECT_EQ(locals.sent, (std::vector<std::string>{"B:MetaOrderSynchronize[" + id + "]",
                                                     "C:MetaOrderSynchronize[]"}));
    EXPECT_STREQ(synchronize_step.data(), id.c_str());
    EXPECT_EQ(state("B"), ScaleAcross::RECEIVED);
    EXPECT_EQ(state("D"), ScaleAcross::TIMEOUT);  // not synchronised this cycle
    EXPECT_EQ(t_now, 0);                          // only the cycle's exchange sets it
}

// Each cluster covers one case: B passes both conditions, C fails in the cycle's table, and D
// fails in the step's, where SENT is not yet an arrival.
TEST_F(Sync, ActiveClustersAnsweredTheCycleAndHaveTheStep) {
    cycle_state("B", ScaleAcross::RECEIVED);
    cycle_state("C", ScaleAcross::TIMEOUT);
    cycle_state("D", ScaleAcross::RECEIVED);
    arrival("B", ScaleAcross::RECEIVED);
    arrival("C", ScaleAcross::RECEIVED);
    arrival("D", ScaleAcross::SENT);
    std::vector<MzMCluster *> active;
    ScaleAcrossSync::getScaleAcrossActiveSynchronizedClusters(&step, data, cycle, active);
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0], clusters["B"]);
    // The list came with one reference per cluster, to be given back under the tag of the code
    // that took it.
    for (MzMCluster *c : active) c->rel_ref("ScaleAcrossSync");
}

// The only cluster in the table is down, so the exchange returns early. The unchanged "old" and
// the false flag show that it touched nothing.
TEST_F(Sync, NothingToSynchronizeSendsNothing) {
    cycle_state("B", ScaleAcross::NOT_SENT);
    clusters["B"]->set_cluster_up(false);
    ScaleAcrossSync::synchronizeWithLocalClusters(nullptr, nullptr, cycle, locals);
    EXPECT_TRUE(locals.sent.empty());
    EXPECT_FALSE(synchronized);
    EXPECT_STREQ(synchronize_step.data(), "old");
}

// C is in the table too, but it timed out and so gets no release order.
TEST_F(Sync, TheEndOfTheCycleReleasesTheSynchronisedClusters) {
    cycle_state("B", ScaleAcross::RECEIVED);
    cycle_state("C", ScaleAcross::TIMEOUT);
    synchronized = true;
    ScaleAcrossSync::unsynchronizeWithLocalClusters(cycle, locals);
    EXPECT_EQ(locals.sent, (std::vector<std::string>{"B:MetaOrderUnSynchronize[]"}));
    EXPECT_FALSE(synchronized);
    EXPECT_STREQ(synchronize_step.data(), "");
}

// The second call must not add entries: B and C stay at two. C's TIMEOUT is turned back into
// NOT_SENT, and D, where the step has not arrived, is not entered.
TEST_F(Sync, APreparedStepEntersItsClustersOnce) {
    cycle_state("C", ScaleAcross::TIMEOUT);
    arrival("B", ScaleAcross::RECEIVED);
    arrival("C", ScaleAcross::RECEIVED);
    arrival("D", ScaleAcross::SENT);
    ScaleAcrossSync::prepare_scale_across_step_main(&step, data, cycle);
    ScaleAcrossSync::prepare_scale_across_step_main(&step, data, cycle);
    EXPECT_EQ(states.entries().size(), 2u);
    EXPECT_EQ(state("B"), ScaleAcross::NOT_SENT);
    EXPECT_EQ(state("C"), ScaleAcross::NOT_SENT);
    EXPECT_EQ(state("D"), -1);
}

// Compares reference counts around a throw from queue(), for each method that sends orders. In the
// cycle's case C throws after B's order has gone out, so the failure comes in the middle of the
// list.
TEST_F(Sync, AnOrderThatCannotBeQueuedLeavesEveryClustersReferenceAsItWas) {
    enum Exchange { CYCLE, STEP, END };
    const struct {
        const char *name;
        Exchange exchange;
        const char *throwing;
    } cases[] = {
        {"the cycle's exchange", CYCLE, "C"},
        {"a step's exchange", STEP, "B"},
        {"the end of the cycle", END, "B"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, and a failed exchange leaves clusters in SENT, so every
        // state is set again.
        for (const char *name : {"B", "C", "D"}) cycle_state(name, ScaleAcross::RECEIVED);
        arrival("B", ScaleAcross::RECEIVED);
        std::vector<int> before;
        // Counted after the tables are filled, so that the references they may hold are in both
        // counts.
        for (auto &e : clusters) before.push_back(e.second->display_ref());
        locals.throwing = c.throwing;
        EXPECT_THROW(
            {
                if (c.exchange == CYCLE)
                    ScaleAcrossSync::synchronizeWithLocalClusters(nullptr, nullptr, cycle, locals);
                else if (c.exchange == STEP)
                    ScaleAcrossSync::synchronizeWithLocalClusters(&step, &data, cycle, locals);
                else
                    ScaleAcrossSync::unsynchronizeWithLocalClusters(cycle, locals);
            },
            std::runtime_error);
        std::vector<int> after;
        for (auto &e : clusters) after.push_back(e.second->display_ref());
        EXPECT_EQ(before, after);
    }
}

}  // namespace
