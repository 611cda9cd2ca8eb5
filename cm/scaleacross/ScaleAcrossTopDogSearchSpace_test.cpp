// The candidates of a scale-across top-dog search: the main's check, the
// starts each local cluster is asked about, their answers projected and
// the division at the lowest candidate, with stand-ins for the scheduler
// and the links that answer at once (or not at all).
#include "cm/scaleacross/ScaleAcrossTopDogSearchSpace.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cm/scaleacross/ScaleAcrossClusterResources.h"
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

const char *const kTest = "test";
const time_t kNow = 1800000000;

// The scheduler's check refuses the listed times (or cannot move the space
// to them); each cluster with an entry in nodes_at answers at once with
// that many one-task nodes for each start it is asked about.
class Links : public ScaleAcrossTopDogSearchSpace::Services {
  public:
    // No lock is held around the step here.
    void releaseForWait(cmStep *) override {}
    void retakeAfterWait(cmStep *) override {}
    int checkMain(cmStep *, int space, time_t time, bool &fits) override {
        checked.push_back(static_cast<int>(time - kNow));
        fits = refused.count(time - kNow) == 0;
        if (unmovable.count(time - kNow) != 0) return -1;
        return space + 1;
    }
    void queueOrder(MzMCluster *c, cmStep *step, MetaOrderScheduleMaxSubStep *order) override {
        std::vector<int> &asked = orders[c->name().data()];
        for (int i = 0; i < order->_proposed_start_time_deltas.size(); i++)
            asked.push_back(order->_proposed_start_time_deltas[i]);
        order->rel_ref(kTest);
        auto found = nodes_at.find(c->name().data());
        if (found == nodes_at.end()) return;  // silent
        auto *answer = new MetaResponseMaxSubStep();
        answer->get_ref(kTest);
        answer->setCluster(c);
        for (int delta : asked) {
            auto *a = new MetaResourceAllocation();
            a->_start_time_delta = delta;
            auto *g = new TaskNodeAllocation();
            g->_node_count = found->second[delta];
            g->_tasks_per_node = 1;
            a->_task_allocations.insert_last(g);
            answer->_max_sub_steps.insert_last(a);
        }
        MZ_WRITE_HOLD(hold, step->scaleAcrossLock(), "_scale_across_lock");
        data->pushMetaData(answer);
        data->_order_states.post(c);
    }

    ScaleAcrossStepData *data = nullptr;
    std::set<time_t> refused, unmovable;
    std::vector<int> checked;
    std::map<std::string, std::map<int, int>> nodes_at;
    std::map<std::string, std::vector<int>> orders;
};

class Search : public ::testing::Test {
  protected:
    Search() {
        auto *n = new Node;
        n->min_instances = n->max_instances = 4;
        auto *t = new Task;
        t->num_tasks = 1;
        n->addTask(t);
        step.addNode(n);
        data = new ScaleAcrossStepData(&step);
        links.data = data;
        resources._release_time_deltas = {0, 100, 200, 300};
        for (const char *name : {"B", "C"}) {
            auto *c = new MzMCluster(string(name));
            c->get_ref(kTest);
            clusters.push_back(c);
            resources.do_get(c)->resetSlots(4);
        }
        SchedulingReasons::clear();
    }
    ~Search() override {
        resources.clear();
        delete data;
        for (MzMCluster *c : clusters) c->rel_ref(kTest);
        for (MetaResponseSchedulingAid *a : aids) a->rel_ref(kTest);
        SchedulingReasons::clear();
    }
    void aid(size_t cluster, const std::vector<int> &releases) {
        auto *a = new MetaResponseSchedulingAid();
        a->get_ref(kTest);
        for (int r : releases) a->_resource_release_time_deltas.insert(r);
        resources.do_get(clusters[cluster])->setSchedulingAid(a);
        aids.push_back(a);
    }
    std::vector<std::pair<std::string, int>> best(ScaleAcrossTopDogSearchSpace &space) {
        std::vector<std::pair<std::string, int>> out;
        if (space._best_allocations == nullptr) return out;
        UiLink<MetaResourceAllocation> *cur = nullptr;
        while (MetaResourceAllocation *a = space._best_allocations->_list.next(cur))
            out.emplace_back(a->_cluster_name.data(), static_cast<int>(a->getNodeCount()));
        return out;
    }

    cmStep step;
    ScaleAcrossStepData *data = nullptr;
    ScaleAcrossClusterResources resources;
    std::vector<MzMCluster *> clusters;
    std::vector<MetaResponseSchedulingAid *> aids;
    Links links;
};

TEST_F(Search, CandidatesThatAllFailTheMainCheckAskNoCluster) {
    links.refused = {100};
    links.unmovable = {200};
    ScaleAcrossTopDogSearchSpace space(&step, *data, resources, clusters, 3, kNow, links);
    EXPECT_EQ(space.lowestCandidate({1, 2}), -1);
    EXPECT_EQ(links.checked, (std::vector<int>{100, 200}));
    EXPECT_TRUE(links.orders.empty());
    EXPECT_EQ(space._best_allocations, nullptr);
    EXPECT_EQ(space._best_start_time_delta, ScaleAcrossTopDogSearchSpace::kNoStart);
    EXPECT_EQ(space._virtual_space, 4);  // moved by 100, not by the failed move
}

TEST_F(Search, EachClusterIsAskedOnlyAboutStartsOutsideTheWindowsItWasAskedFor) {
    aid(0, {100, 300});  // B
    aid(1, {200});       // C
    links.nodes_at["B"] = {{100, 2}, {300, 4}};
    links.nodes_at["C"] = {{100, 1}, {200, 2}};
    ScaleAcrossTopDogSearchSpace space(&step, *data, resources, clusters, 1, kNow, links);
    // At 100 B gives 2 and C 1; at 200 B's answer for 100 still holds (no
    // release between) and C gives 2.
    EXPECT_EQ(space.lowestCandidate({1, 2}), 1);
    EXPECT_EQ(links.orders["B"], (std::vector<int>{100, 300}));
    EXPECT_EQ(links.orders["C"], (std::vector<int>{100, 200}));
    EXPECT_EQ(space._best_start_time_delta, 200);
    EXPECT_EQ(best(space), (std::vector<std::pair<std::string, int>>{{"B", 2}, {"C", 2}}));
    EXPECT_EQ(data->_order_states.stateOf(clusters[0]), ScaleAcross::RECEIVED);

    // Everything known: no order, the same answer.
    links.orders.clear();
    EXPECT_EQ(space.lowestCandidate({1, 2}), 1);
    EXPECT_TRUE(links.orders.empty());
    // A later start with a division keeps the best at 200.
    EXPECT_EQ(space.lowestCandidate({3}), 0);
    EXPECT_TRUE(links.orders.empty());
    EXPECT_EQ(space._best_start_time_delta, 200);
    EXPECT_EQ(best(space), (std::vector<std::pair<std::string, int>>{{"B", 2}, {"C", 2}}));
}

TEST_F(Search, ARefusedCandidateStillLeadsToAnotherReleaseTime) {
    aid(0, {100, 300});
    aid(1, {200});
    links.refused = {100};
    links.nodes_at["B"] = {{100, 2}, {300, 4}};
    links.nodes_at["C"] = {{100, 1}, {200, 2}};
    ScaleAcrossTopDogSearchSpace space(&step, *data, resources, clusters, 1, kNow, links);
    EXPECT_EQ(space.lowestCandidate({1, 2}), 1);
    // B: the refused 100 makes it look for a release it has no answer for
    // (its own 100); 200 then lies in that window, so 300 is asked.
    EXPECT_EQ(links.orders["B"], (std::vector<int>{100, 300}));
    EXPECT_EQ(links.orders["C"], (std::vector<int>{200}));
    EXPECT_EQ(space._best_start_time_delta, 200);
}

TEST_F(Search, ASilentClusterIsTimedOutOnlyWhenTheTimerRunsOut) {
    links.nodes_at["B"] = {{100, 4}};
    // No timer running: the wait ends, C is not timed out.
    {
        ScaleAcrossTopDogSearchSpace space(&step, *data, resources, clusters, 1, kNow, links);
        EXPECT_EQ(space.lowestCandidate({1}), 0);
        EXPECT_EQ(data->_order_states.stateOf(clusters[1]), ScaleAcross::SENT);
        EXPECT_EQ(best(space), (std::vector<std::pair<std::string, int>>{{"B", 4}}));
    }
    // The step's timer runs out while C is silent: C is timed out.
    resources.do_get(clusters[0])->resetSlots(4);
    resources.do_get(clusters[1])->resetSlots(4);
    data->_timer.enable(50, &data->_event);
    ScaleAcrossTopDogSearchSpace space(&step, *data, resources, clusters, 1, kNow, links);
    EXPECT_EQ(space.lowestCandidate({1}), 0);
    EXPECT_EQ(data->_order_states.stateOf(clusters[1]), ScaleAcross::TIMEOUT);
    EXPECT_EQ(data->_order_states.stateOf(clusters[0]), ScaleAcross::RECEIVED);
}

TEST_F(Search, NoDivisionAtAnyCandidate) {
    links.nodes_at["B"] = {{0, 1}, {100, 1}};
    links.nodes_at["C"] = {{0, 1}, {100, 1}};
    ScaleAcrossTopDogSearchSpace space(&step, *data, resources, clusters, 1, kNow, links);
    EXPECT_EQ(space.lowestCandidate({0, 1}), -1);
    EXPECT_EQ(space._best_allocations, nullptr);
    EXPECT_FALSE(SchedulingReasons::reasons.empty());
}

}  // namespace
