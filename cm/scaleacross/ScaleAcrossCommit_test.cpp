// The commit of a scale-across division: per cluster its share and, for a
// start now, the one shared start order; the arrival states, run clusters
// and totals; a future start only reserves.
#include "cm/scaleacross/ScaleAcrossCommit.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "cm/state/MetaData.h"
#include "cm/state/MetaResourceAllocation.h"
#include "cm/state/ScaleAcrossStepData.h"
#include "cm/state/cmStep.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/runtime/SemaphoreHolder.h"

namespace {

const char *const kTest = "test";

class Daemon : public ScaleAcrossCommit::Services {
  public:
    time_t v0Time() override { return 1800000000; }
    void queue(MzMCluster *c, const std::vector<MetaData *> &messages) override {
        // Messages are collected by cluster name in the order given, so index 0 is the share and
        // index 1, for a start now, the start order.
        std::vector<MetaData *> &got = sent[c->name().data()];
        for (MetaData *m : messages) {
            m->get_ref(kTest);
            got.push_back(m);
        }
    }
    void assignMainNode(cmStep *) override { main_nodes++; }
    void startStep(cmStep *) override { starts++; }
    ~Daemon() override {
        for (auto &s : sent)
            for (MetaData *m : s.second) m->rel_ref(kTest);
    }
    std::map<std::string, std::vector<MetaData *>> sent;
    int main_nodes = 0, starts = 0;
};

class Commit : public ::testing::Test {
  protected:
    // All three clusters begin as SENT. A start now must therefore change each of them, and a
    // future start must leave them as they are. The states are written under the step's lock, as
    // in the commit itself.
    Commit() : data(&step) {
        for (const char *name : {"B", "C", "D"}) {
            auto *c = new MzMCluster(string(name));
            c->get_ref(kTest);
            clusters[name] = c;
            MZ_WRITE_HOLD(hold, step.scaleAcrossLock(), "_scale_across_lock");
            data._arrival_states.state(c, ScaleAcross::SENT);
        }
    }
    // The arrival states are emptied under the lock before the fixture gives back the clusters
    // they refer to.
    ~Commit() override {
        division.clearList();
        {
            MZ_WRITE_HOLD(hold, step.scaleAcrossLock(), "_scale_across_lock");
            data._arrival_states.clear();
        }
        for (auto &c : clusters) c.second->rel_ref(kTest);
    }
    // Adds one group of nodes to the division, so the share's tasks are nodes times
    // tasks_per_node: 2 and 2 give 4.
    MetaResourceAllocation *share(const char *cluster, int nodes, int tasks_per_node) {
        auto *a = new MetaResourceAllocation();
        a->_cluster_name = string(cluster);
        // An arbitrary delta that the commit has to overwrite; the tests look for 0 or 300 in its
        // place.
        a->_start_time_delta = 77;
        auto *g = new TaskNodeAllocation();
        g->_node_count = nodes;
        g->_tasks_per_node = tasks_per_node;
        a->_task_allocations.insert_last(g);
        division.insert_last(a);
        return a;
    }
    int state(const char *cluster) { return data._arrival_states.stateOf(clusters[cluster]); }

    // Must stay above data, which is constructed with the step's address.
    cmStep step;
    ScaleAcrossStepData data;
    std::map<std::string, MzMCluster *> clusters;
    ContextList<MetaResourceAllocation> division;
    Daemon daemon;
};

// Gives null for a message that is no envelope. A dynamic_cast of null is null again, so the tests
// then fail on their own assertion and do not crash.
MetaData *nested(MetaData *m) {
    auto *e = dynamic_cast<MetaOrderForScheduling *>(m);
    return e != nullptr ? e->_meta_data : nullptr;
}

TEST_F(Commit, AStartNowSendsEachShareAndOneSharedStartOrder) {
    MetaResourceAllocation *b = share("B", 2, 2);
    MetaResourceAllocation *c = share("C", 3, 1);
    ScaleAcrossCommit::assign_and_start_step_main(&step, data, division, 0, daemon);

    ASSERT_EQ(daemon.sent.size(), 2u);
    MetaData *start = nullptr;
    for (auto [name, alloc] : {std::pair{"B", b}, std::pair{"C", c}}) {
        const std::vector<MetaData *> &m = daemon.sent[name];
        ASSERT_EQ(m.size(), 2u) << name;
        auto *assign = dynamic_cast<MetaOrderAssignResources *>(nested(m[0]));
        ASSERT_NE(assign, nullptr) << name;
        // The same object is expected and not an equal copy, so the delta the commit writes is
        // also the one that is sent.
        EXPECT_EQ(assign->_meta_resource_allocation, alloc) << name;
        EXPECT_STREQ(m[0]->_step_id.data(), step.id().data());
        auto *order = dynamic_cast<MetaOrderStartStep *>(nested(m[1]));
        ASSERT_NE(order, nullptr) << name;
        EXPECT_EQ(order->_dispatch_time, 1800000000);
        // The first cluster's start order is remembered and the second one's compared with it by
        // address.
        if (start == nullptr) start = m[1];
        EXPECT_EQ(m[1], start) << "one start order for every cluster";
        EXPECT_EQ(alloc->_start_time_delta, 0);
    }
    EXPECT_EQ(state("B"), ScaleAcross::RECEIVED);
    EXPECT_EQ(state("C"), ScaleAcross::RECEIVED);
    EXPECT_EQ(state("D"), ScaleAcross::NOT_SENT);  // no share
    ASSERT_EQ(data._run_clusters.size(), 2u);
    EXPECT_STREQ(data._run_clusters[0].data(), "B");
    EXPECT_STREQ(data._run_clusters[1].data(), "C");
    // Nodes are 2 + 3 = 5 and tasks 2 * 2 + 3 * 1 = 7.
    EXPECT_EQ(data._total_nodes, 5);
    EXPECT_EQ(data._total_tasks, 7);
    EXPECT_EQ(step._dispatch_time, 1800000000);
    // The main's own start takes the time it ordered the locals.
    EXPECT_EQ(data._requested_dispatch_time, 1800000000);
    EXPECT_EQ(daemon.main_nodes, 1);
    EXPECT_EQ(daemon.starts, 1);
}

TEST_F(Commit, AFutureStartOnlyReserves) {
    MetaResourceAllocation *b = share("B", 2, 2);
    share("C", 1, 4);
    ScaleAcrossCommit::assign_and_start_step_main(&step, data, division, 300, daemon);
    // One message each: the share without a start order.
    ASSERT_EQ(daemon.sent["B"].size(), 1u);
    ASSERT_EQ(daemon.sent["C"].size(), 1u);
    EXPECT_NE(dynamic_cast<MetaOrderAssignResources *>(nested(daemon.sent["B"][0])), nullptr);
    EXPECT_EQ(b->_start_time_delta, 300);
    EXPECT_EQ(state("B"), ScaleAcross::SENT);  // untouched
    EXPECT_TRUE(data._run_clusters.empty());
    // The totals are written for a reservation too: 2 + 1 = 3 nodes and 2 * 2 + 1 * 4 = 8 tasks.
    EXPECT_EQ(data._total_nodes, 3);
    EXPECT_EQ(data._total_tasks, 8);
    EXPECT_EQ(daemon.main_nodes, 0);
    EXPECT_EQ(daemon.starts, 0);
    // The step is not marked as dispatched when the start lies in the future.
    EXPECT_EQ(step._dispatch_time, 0);
}

TEST_F(Commit, AShareOfAClusterTheStepNeverReachedIsSkipped) {
    share("X", 4, 4);
    share("C", 1, 2);
    ScaleAcrossCommit::assign_and_start_step_main(&step, data, division, 0, daemon);
    // Looked up with count, as indexing the map would itself create an entry for X. The totals
    // below show that its 4 nodes and 16 tasks were left out.
    EXPECT_EQ(daemon.sent.count("X"), 0u);
    EXPECT_EQ(daemon.sent["C"].size(), 2u);
    EXPECT_EQ(data._total_nodes, 1);
    EXPECT_EQ(data._total_tasks, 2);
    ASSERT_EQ(data._run_clusters.size(), 1u);
    EXPECT_STREQ(data._run_clusters[0].data(), "C");
}

// A queue that refuses with a throw once it has taken `accept` sends.
class RefusingDaemon : public Daemon {
  public:
    explicit RefusingDaemon(int accept) : accept(accept) {}
    void queue(MzMCluster *c, const std::vector<MetaData *> &messages) override {
        // With accept at 1 the first call passes and lowers it to 0, and the second throws. The
        // throw comes before the message is recorded, so a refused send leaves no reference here.
        if (accept-- <= 0) throw std::runtime_error("queue refused");
        Daemon::queue(c, messages);
    }
    int accept;
};

// A throw out of a queue gives back what the commit held for every send,
// queued or not: the clusters' counts are as before, and each message
// lives on only in the queue that took it.
TEST_F(Commit, AQueueThatThrowsLeavesNoSendHeld) {
    struct Case {
        const char *name;
        int start_time_delta;
        int accept;
    };
    const Case cases[] = {
        {"start now, the first queue throws", 0, 0},
        {"start now, the second queue throws", 0, 1},
        {"future start, the second queue throws", 300, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The step and its data are shared by the cases, so the division is emptied first;
        // otherwise the shares of the last case would be sent again.
        division.clearList();
        share("B", 2, 2);
        share("C", 3, 1);
        std::map<std::string, int> before;
        for (auto &cl : clusters) before[cl.first] = cl.second->display_ref();
        // A new recorder for each case, whose destructor gives back the messages it took.
        RefusingDaemon refusing(c.accept);
        EXPECT_THROW(ScaleAcrossCommit::assign_and_start_step_main(&step, data, division,
                                                                   c.start_time_delta, refusing),
                     std::runtime_error);
        for (auto &cl : clusters) EXPECT_EQ(cl.second->display_ref(), before[cl.first]) << cl.first;
        // One queue at most took a message: its reference is the only one.
        for (auto &sent : refusing.sent)
            for (MetaData *m : sent.second) EXPECT_EQ(m->display_ref(), 1) << sent.first;
    }
}

}  // namespace
