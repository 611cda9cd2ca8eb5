// The main cluster's top-dog attempt for a scale-across step, with
// stand-ins for the virtual spaces and for local clusters that answer at
// once: the aid order's delta, no release time (MAX_TOP_DOGS everywhere),
// a top dog with its future assignment and message, no solution, and a
// start that cannot be placed in the virtual spaces.
#include "cm/scaleacross/ScaleAcrossTopDogMain.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cm/scaleacross/ScaleAcrossClusterResources.h"
#include "cm/scaleacross/ScaleAcrossTopDogPlan.h"
#include "cm/scheduler/Scheduler.h"
#include "cm/state/MetaData.h"
#include "cm/state/MetaResourceAllocation.h"
#include "cm/state/ScaleAcrossStepData.h"
#include "cm/state/cmStep.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/model/Node.h"
#include "coremz/model/Task.h"
#include "coremz/runtime/SemaphoreHolder.h"

namespace {

// Drives the aid gathering and the top-dog attempt against a fake that plays both the scheduler's
// virtual spaces and the local clusters. An order that needs a reply is answered inside the call
// that sends it: the answer is pushed into the step data and the cluster's order state posted, so
// no second thread is involved. The fixture builds a step of four one-task nodes and two clusters,
// B and C. A test scripts the locals' release times and node counts, runs the attempt, and then
// reads back the orders, top dogs, removed spaces and indices the fake recorded.
const char *const kTest = "test";
const time_t kNow = 1800000000;

// The scripted answers of one local. Releases and consumes are seconds after now, and bit 0 of
// flags says the cluster has reached MAX_TOP_DOGS.
struct LocalCluster {
    std::vector<int> releases, consumes;
    int flags = 0;
    std::map<int, int> nodes_at;  // start delta -> one-task nodes
};

// Records what the attempt does and answers it from locals. step and data must be set before the
// first order, because answer_now dereferences both.
class Negotiator : public ScaleAcrossTopDogMain::Services {
  public:
    // No lock is held around the step here.
    void releaseForWait(cmStep *) override {}
    void retakeAfterWait(cmStep *) override {}
    // Gives back the one reference queue() took on each recorded message.
    ~Negotiator() override {
        for (auto &s : sent)
            for (MetaData *m : s.second) m->rel_ref(kTest);
    }
    // The aid orders and the commit's orders.
    void queue(MzMCluster *c, const std::vector<MetaData *> &messages) override {
        for (MetaData *m : messages) {
            // The extra reference keeps the message alive after the attempt has returned, since
            // tests inspect sent afterwards.
            m->get_ref(kTest);
            sent[c->name().data()].push_back(m);
            auto *e = dynamic_cast<MetaOrderForScheduling *>(m);
            // Both casts are needed because the payload travels inside a MetaOrderForScheduling.
            // Other payloads, such as an assignment, are recorded but get no answer.
            auto *ask = e ? dynamic_cast<MetaOrderSchedulingAid *>(e->_meta_data) : nullptr;
            if (ask == nullptr) continue;
            aid_deltas.push_back(ask->_time_delta_to_prior_T_NOW);
            const LocalCluster &l = locals[c->name().data()];
            auto *answer = new MetaResponseSchedulingAid();
            answer->get_ref(kTest);
            answer->setCluster(c);
            for (int r : l.releases) answer->_resource_release_time_deltas.insert(r);
            for (int k : l.consumes) answer->_resource_consume_time_deltas.insert(k);
            answer->_flags = l.flags;
            answer_now(c, answer);
        }
    }
    // The search's orders.
    void queueOrder(MzMCluster *c, cmStep *, MetaOrderScheduleMaxSubStep *order) override {
        auto *answer = new MetaResponseMaxSubStep();
        answer->get_ref(kTest);
        answer->setCluster(c);
        // One allocation per proposed start, in the order proposed, so entry i of the answer
        // belongs to start i.
        for (int i = 0; i < order->_proposed_start_time_deltas.size(); i++) {
            const int delta = order->_proposed_start_time_deltas[i];
            auto *a = new MetaResourceAllocation();
            a->_start_time_delta = delta;
            auto *g = new TaskNodeAllocation();
            // A delta the test did not script reads as 0 nodes, because the map's operator[]
            // inserts a zero.
            g->_node_count = locals[c->name().data()].nodes_at[delta];
            g->_tasks_per_node = 1;
            a->_task_allocations.insert_last(g);
            answer->_max_sub_steps.insert_last(a);
        }
        // This order is not kept in sent, so its reference is dropped here, and only after the
        // loop has read the proposed deltas.
        order->rel_ref(kTest);
        answer_now(c, answer);
    }
    void answer_now(MzMCluster *c, MetaData *answer) {
        // Push and post happen under one write lock, with the answer stored first, so whoever sees
        // the posted state also finds the answer.
        MZ_WRITE_HOLD(hold, step->scaleAcrossLock(), "_scale_across_lock");
        data->pushMetaData(answer);
        data->_order_states.post(c);
    }
    // The main fits at any time and in any space, so the locals' node counts alone decide which
    // start works.
    int checkMain(cmStep *, int space, time_t, bool &fits) override {
        fits = true;
        return space;
    }
    time_t v0Time() override { return kNow; }
    void assignMainNode(cmStep *) override { main_nodes++; }
    void startStep(cmStep *) override { starts++; }
    time_t tNow() override { return kNow; }
    time_t spaceTime(int i) override { return spaces.at(static_cast<size_t>(i)); }
    int addVirtualSpace(time_t t, cmStep *) override {
        if (full) return -1;
        // Space 0 is already there, so the first space added gets index 1, the index the tests
        // later expect to see removed.
        spaces.push_back(t);
        return static_cast<int>(spaces.size()) - 1;
    }
    int moveVirtualSpace(int i, time_t t) override {
        // 0 counts as failure here, as Services defines it for a move.
        if (unmovable) return 0;
        spaces.at(static_cast<size_t>(i)) = t;
        return i;
    }
    // Only noted: spaces keeps its size, so the other indices stay valid.
    void removeVirtualSpace(int i) override { removed.push_back(i); }
    void spaceIndices(int &current, int &last) override {
        current = this->current;
        last = this->last;
    }
    void setSpaceIndices(int c, int l) override {
        current = c;
        last = l;
    }
    // Overwrites both indices, which lets the tests notice an attempt that does not put them back.
    void makeCurrentSpace(cmStep *, int space) override { current = last = space; }
    void makeTopDog(cmStep *, int space, time_t start, time_t considered) override {
        // Times are stored relative to kNow, so a start at kNow + 200 is compared as plain 200.
        top_dogs.push_back(
            {space, static_cast<int>(start - kNow), static_cast<int>(considered - kNow)});
    }
    void setTopDogQueryMessage(cmStep *, const string &text) override {
        messages.push_back(text.data());
    }

    cmStep *step = nullptr;
    ScaleAcrossStepData *data = nullptr;
    std::map<std::string, LocalCluster> locals;
    std::vector<time_t> spaces{kNow};
    bool full = false, unmovable = false;
    int current = 0, last = 0, main_nodes = 0, starts = 0;
    std::vector<int> aid_deltas, removed;
    std::vector<std::array<int, 3>> top_dogs;
    std::map<std::string, std::vector<MetaData *>> sent;
    std::vector<std::string> messages;
};

// step is declared before data because data is built from its address. The destructor body runs
// while all members are still alive.
class TopDogMain : public ::testing::Test {
  protected:
    TopDogMain() : data(&step) {
        auto *n = new Node;
        // With minimum and maximum both 4, the clusters must supply exactly four nodes between
        // them.
        n->min_instances = n->max_instances = 4;
        auto *t = new Task;
        t->num_tasks = 1;
        n->addTask(t);
        step.addNode(n);
        for (const char *name : {"B", "C"}) {
            auto *c = new MzMCluster(string(name));
            c->get_ref(kTest);
            clusters.push_back(c);
            MZ_WRITE_HOLD(hold, step.scaleAcrossLock(), "_scale_across_lock");
            data._arrival_states.state(c, ScaleAcross::RECEIVED);
        }
        negotiator.step = &step;
        negotiator.data = &data;
        // Two different non-zero values, so restored indices can be told from reset or swapped
        // ones.
        negotiator.current = 2;
        negotiator.last = 3;
        // The reasons are static and shared between tests, so they are emptied before and after
        // each one.
        SchedulingReasons::clear();
    }
    ~TopDogMain() override {
        // The resources and both state tables are looked up by cluster pointer, so they are
        // emptied before the cluster references are dropped.
        resources.clear();
        {
            MZ_WRITE_HOLD(hold, step.scaleAcrossLock(), "_scale_across_lock");
            data._arrival_states.clear();
            data._order_states.clear();
        }
        for (MzMCluster *c : clusters) c->rel_ref(kTest);
        SchedulingReasons::clear();
    }
    bool run() {
        return ScaleAcrossTopDogMain::schedule_scale_across_top_dog_main(&step, data, clusters,
                                                                         resources, negotiator);
    }
    std::string reasons() const {
        std::string all;
        for (auto &r : SchedulingReasons::reasons) all += r.data();
        return all;
    }

    cmStep step;
    ScaleAcrossStepData data;
    ScaleAcrossClusterResources resources;
    std::vector<MzMCluster *> clusters;
    Negotiator negotiator;
};

// With no previous T_NOW both clusters are sent -1; with one 60 seconds back both are sent 60.
// That makes four orders over the two calls.
TEST_F(TopDogMain, TheAidOrderCarriesTheDeltaToThePreviousTNow) {
    ScaleAcrossTopDogMain::get_scale_across_scheduling_aid_main(&step, data, clusters, resources,
                                                                negotiator);
    data._prior_T_NOW = kNow - 60;
    ScaleAcrossTopDogMain::get_scale_across_scheduling_aid_main(&step, data, clusters, resources,
                                                                negotiator);
    EXPECT_EQ(negotiator.aid_deltas, (std::vector<int>{-1, -1, 60, 60}));
}

// 100 is released by both clusters but listed once. Each cluster gets a slot per gathered time, so
// C has three slots although it reported two releases.
TEST_F(TopDogMain, ReleaseTimesOfBothClustersAreGatheredOnce) {
    negotiator.locals["B"] = {{300, 100}, {250}, 0, {}};
    negotiator.locals["C"] = {{100, 200}, {}, 0, {}};
    ScaleAcrossTopDogMain::get_scale_across_scheduling_aid_main(&step, data, clusters, resources,
                                                                negotiator);
    EXPECT_EQ(resources._release_time_deltas, (std::vector<int>{100, 200, 300}));
    EXPECT_EQ(resources._consume_time_deltas, (std::vector<int>{250}));
    for (MzMCluster *c : clusters) EXPECT_EQ(resources.do_get(c)->_delta_allocations.size(), 3u);
}

// Checks the exact text and order: one reason per cluster at its limit, then the summary for all
// of them. The space count stays 1 because the attempt ends before adding a search space.
TEST_F(TopDogMain, MaxTopDogsOnEveryLocalAndNoReleaseTime) {
    negotiator.locals["B"] = {{}, {}, 1, {}};
    negotiator.locals["C"] = {{}, {}, 1, {}};
    EXPECT_FALSE(run());
    EXPECT_EQ(reasons(),
              "This step can not become a top-dog on cluster B. MAX_TOP_DOGS limit reached on this "
              "cluster.\n"
              "This step can not become a top-dog on cluster C. MAX_TOP_DOGS limit reached on this "
              "cluster.\n"
              "MAX_TOP_DOGS limit reached on all local clusters.\n"
              "Not enough resources for this step as top-dog.\n");
    EXPECT_EQ(negotiator.spaces.size(), 1u);  // no search
}

// At 100 the locals offer 1 + 1 = 2 of the 4 nodes, at 200 they offer 2 + 2 = 4, so 200 is the
// earliest start. C is scripted for 100 too, because starts come from the merged release list.
TEST_F(TopDogMain, ATopDogWithOneStartOnTheMainAndBothLocals) {
    negotiator.locals["B"] = {{100, 200}, {}, 0, {{100, 1}, {200, 2}}};
    negotiator.locals["C"] = {{200}, {}, 0, {{100, 1}, {200, 2}}};
    EXPECT_TRUE(run());
    ASSERT_EQ(negotiator.top_dogs.size(), 1u);
    EXPECT_EQ(negotiator.top_dogs[0][1], 200);  // the start
    EXPECT_EQ(negotiator.top_dogs[0][2], 0);    // considered at V0
    for (const char *name : {"B", "C"}) {
        // The last order is the future assignment, without a start order.
        const std::vector<MetaData *> &m = negotiator.sent[name];
        // back() on an empty vector is undefined, so the test stops here if nothing was sent.
        ASSERT_FALSE(m.empty());
        auto *e = dynamic_cast<MetaOrderForScheduling *>(m.back());
        auto *assign = e ? dynamic_cast<MetaOrderAssignResources *>(e->_meta_data) : nullptr;
        ASSERT_NE(assign, nullptr) << name;
        EXPECT_EQ(assign->_meta_resource_allocation->_start_time_delta, 200);
        EXPECT_EQ(assign->_meta_resource_allocation->getNodeCount(), 2u);
    }
    // The step is only placed in the future; nothing starts in this cycle.
    EXPECT_EQ(negotiator.starts, 0);
    // Success stores this cycle's T_NOW, from which the next aid order's delta is computed.
    EXPECT_EQ(data._prior_T_NOW, kNow);
    ASSERT_EQ(negotiator.messages.size(), 1u);
    EXPECT_EQ(negotiator.messages[0],
              std::string(scale_across::top_dog_message(kNow, kNow + 200).data()));
    EXPECT_TRUE(SchedulingReasons::reasons.empty());
    EXPECT_EQ(negotiator.current, 2);  // indices as they were
    EXPECT_EQ(negotiator.last, 3);
}

// The only release time yields 1 + 1 = 2 nodes of 4. The space added for the search, index 1, must
// be removed again and the scheduler's indices restored.
TEST_F(TopDogMain, NoCommonStartRemovesTheSearchSpace) {
    negotiator.locals["B"] = {{100}, {}, 0, {{100, 1}}};
    negotiator.locals["C"] = {{100}, {}, 0, {{100, 1}}};
    EXPECT_FALSE(run());
    EXPECT_EQ(negotiator.removed, (std::vector<int>{1}));
    EXPECT_NE(reasons().find("Not enough resources for this step as top-dog.\n"),
              std::string::npos);
    EXPECT_TRUE(negotiator.top_dogs.empty());
    EXPECT_EQ(negotiator.current, 2);
}

// Here 2 + 2 nodes do solve the step at 100, so the failure comes from the virtual spaces alone:
// first a move that returns 0, then a full table.
TEST_F(TopDogMain, AStartTheVirtualSpacesCannotHoldIsNoTopDog) {
    negotiator.locals["B"] = {{100}, {}, 0, {{100, 2}}};
    negotiator.locals["C"] = {{100}, {}, 0, {{100, 2}}};
    negotiator.unmovable = true;
    EXPECT_FALSE(run());
    EXPECT_TRUE(negotiator.top_dogs.empty());
    EXPECT_EQ(negotiator.removed, (std::vector<int>{1}));
    // Nothing was assigned on the locals.
    for (auto &s : negotiator.sent)
        for (MetaData *m : s.second) {
            // Aid orders are in sent as well, so each payload is checked instead of expecting the
            // list to be empty.
            auto *e = dynamic_cast<MetaOrderForScheduling *>(m);
            EXPECT_EQ(e ? dynamic_cast<MetaOrderAssignResources *>(e->_meta_data) : nullptr,
                      nullptr);
        }

    negotiator.unmovable = false;
    // Now adding a space returns -1, and the indices must still end up as they were.
    negotiator.full = true;
    EXPECT_FALSE(run());
    EXPECT_EQ(negotiator.current, 2);
}

}  // namespace
