// The division of a scale-across step over the local clusters' offers: by
// nodes (feasibility, first fit, tightening, the two passes, the reason),
// by blocks (first fit, sweeps with splits, weight, replacement) and by
// packing.
#include "cm/scaleacross/MetaScheduler.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "cm/scheduler/Scheduler.h"
#include "cm/state/MetaResourceAllocation.h"
#include "cm/state/cmStep.h"
#include "coremz/model/Node.h"
#include "coremz/model/Task.h"

namespace {

using Sets = std::vector<std::array<int, 3>>;  // nodes, tasks per node, node set

// One allocation reduced to plain values, so that an expected division can be written as a literal
// and compared whole.
struct Shape {
    std::string cluster;
    Sets sets;
};

// Keeps the node sets in list order and drops entries that are not a TaskNodeAllocation, so a
// comparison cannot notice an entry of another kind.
Sets sets_of(MetaResourceAllocation *a) {
    Sets out;
    UiLink<TaskAllocation> *cur = nullptr;
    // next moves cur along and returns null at the end; a null cur starts at the head of the list.
    while (TaskAllocation *t = a->_task_allocations._list.next(cur))
        if (auto *n = dynamic_cast<TaskNodeAllocation *>(t))
            out.push_back({n->_node_count, n->_tasks_per_node, n->_node_set_id});
    return out;
}

// Keeps the order of the list, so the tests also fix the order in which the chosen clusters are
// appended.
std::vector<Shape> shapes_of(ContextList<MetaResourceAllocation> &l) {
    std::vector<Shape> out;
    UiLink<MetaResourceAllocation> *cur = nullptr;
    while (MetaResourceAllocation *a = l._list.next(cur))
        out.push_back({a->_cluster_name.data(), sets_of(a)});
    return out;
}

// The comparison of two vectors of Shape in EXPECT_EQ needs this; cluster name, node sets and
// their order must all agree.
bool operator==(const Shape &x, const Shape &y) {
    return x.cluster == y.cluster && x.sets == y.sets;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Shape.
// A failed comparison then prints A{[3x2 #5]} for cluster A giving 3 nodes with 2 tasks each from
// node set 5.
void PrintTo(const Shape &s, std::ostream *os) {
    *os << s.cluster << "{";
    for (auto &g : s.sets) *os << "[" << g[0] << "x" << g[1] << " #" << g[2] << "]";
    *os << "}";
}

// What one Node of the step is built from: tasks_per_node becomes the num_tasks of its single
// Task, min and max its instance limits.
struct NodeType {
    int tasks_per_node;
    int min;
    int max;
};

class Division : public ::testing::Test {
  protected:
    // The reasons are static and outlive a test. Clearing them before and after keeps the text of
    // one test out of the exact comparisons of the next.
    void SetUp() override { SchedulingReasons::clear(); }
    void TearDown() override { SchedulingReasons::clear(); }

    // Adds one Node per type to the fixture's step. With blocking 0 the step is divided by nodes,
    // with 1 by packing and with 2 by blocks of factor. The last two count tasks, so their tests
    // write {1, 10, 10} for 10 instances of one task, 10 tasks in all.
    void nodes(const std::vector<NodeType> &types, int blocking = 0, int factor = 0) {
        step.editStepVars().blocking_type = blocking;
        step.editStepVars().blocking_factor = factor;
        for (size_t i = 0; i < types.size(); i++) {
            auto *n = new Node;
            n->index = static_cast<int>(i);
            n->min_instances = types[i].min;
            n->max_instances = types[i].max;
            auto *t = new Task;
            t->num_tasks = types[i].tasks_per_node;
            n->addTask(t);
            step.addNode(n);
        }
    }
    // Appends an offer with its node sets in the given order. The index delta is a tenth of delta
    // by integer division, so the two fields differ and a mix-up between them shows: 30 gives 3.
    void offer(const std::string &cluster, const Sets &sets, int delta = 0) {
        auto *a = new MetaResourceAllocation();
        a->_cluster_name = string(cluster.c_str());
        a->_start_time_delta = delta;
        a->_index_start_time_delta = delta / 10;
        for (auto &s : sets) {
            auto *g = new TaskNodeAllocation();
            g->_node_count = s[0];
            g->_tasks_per_node = s[1];
            g->_node_set_id = s[2];
            a->_task_allocations.insert_last(g);
        }
        offers.insert_last(a);
    }
    // Joins the reasons without a separator, so each newline in an expected text comes from the
    // reasons themselves.
    std::string reasons() const {
        std::string all;
        for (auto &r : SchedulingReasons::reasons) all += r.data();
        return all;
    }

    cmStep step;
    ContextList<MetaResourceAllocation> offers;
    ContextList<MetaResourceAllocation> result;
};

// n1_total, n2_total, n1_min, n1_max, n2 -> fits, assigned, leftover
TEST(MetaSchedulerCheck, FeasibilityTable) {
    struct Case {
        int n1, n2tot, n1min, n1max, n2;
        bool fits;
        int assigned, leftover;
    };
    const Case cases[] = {
        {5, 0, 4, 4, 0, true, 4, 1},   // one type, one node too many
        {3, 0, 4, 4, 0, false, 0, 0},  // short of the minimum
        {6, 0, 4, 8, 0, true, 6, 0},   // within minimum and maximum
        {10, 0, 4, 8, 0, true, 8, 2},  // above the maximum
        {4, 1, 2, 4, 3, true, 5, 0},   // first-type nodes cover the second's shortfall
        {3, 0, 2, 4, 2, false, 0, 0},  // not enough left for the second type
        {2, 5, 2, 2, 3, true, 5, 2},   // second-type surplus
    };
    // In the row {4, 1, 2, 4, 3} the second type has 1 node of its own and borrows 2 of the 4,
    // which leaves the first type its minimum of 2: 2 + 3 = 5 assigned, none over. In {3, 0, 2, 4,
    // 2} borrowing 2 leaves only 1, below the minimum of 2.
    for (const Case &c : cases) {
        int assigned = -1, leftover = -1;
        const bool fits = MetaScheduler::check_schedule_by_nodes(c.n1, c.n2tot, c.n1min, c.n1max,
                                                                 c.n2, assigned, leftover);
        EXPECT_EQ(fits, c.fits) << c.n1 << "/" << c.n2tot;
        // The numbers are compared only for a fit; the zeros in the rows that do not fit are
        // fillers and say nothing about the outputs on failure.
        if (fits) {
            EXPECT_EQ(assigned, c.assigned) << c.n1 << "/" << c.n2tot;
            EXPECT_EQ(leftover, c.leftover) << c.n1 << "/" << c.n2tot;
        }
    }
}

// B is offered first, yet A with 3 nodes comes before B with 2. A gives all 3 and B only the 1
// still needed for 4.
TEST_F(Division, ByNodesFirstFitTakesBothAndTheLargestFirst) {
    nodes({{2, 4, 4}});
    offer("B", {{2, 2, 7}}, 30);
    offer("A", {{3, 2, 5}}, 30);
    ASSERT_TRUE(MetaScheduler::schedule_step(&step, offers, result));
    EXPECT_EQ(shapes_of(result), (std::vector<Shape>{{"A", {{3, 2, 5}}}, {"B", {{1, 2, 7}}}}));
    UiLink<MetaResourceAllocation> *cur = nullptr;
    MetaResourceAllocation *first = result._list.next(cur);
    // The chosen allocation carries over both start times of its offer.
    EXPECT_EQ(first->_start_time_delta, 30);
    EXPECT_EQ(first->_index_start_time_delta, 3);
    EXPECT_TRUE(SchedulingReasons::reasons.empty());
}

// By size the order is A 4, C 2, B 1. A and C are the first fit for 5 nodes but leave one over; B
// in place of C gives exactly 4 + 1.
TEST_F(Division, ByNodesTighteningReplacesAnOfferThatLeavesNodesOver) {
    nodes({{2, 5, 5}});
    offer("A", {{4, 2, 1}});
    offer("B", {{1, 2, 2}});
    offer("C", {{2, 2, 3}});
    ASSERT_TRUE(MetaScheduler::schedule_by_nodes(&step, offers, result));
    EXPECT_EQ(shapes_of(result), (std::vector<Shape>{{"A", {{4, 2, 1}}}, {"B", {{1, 2, 2}}}}));
}

// Set 1 has more nodes, but room for 1 task is too little for the 2 each node must run. Set 2 has
// room for 4 and is still given 2, the step's own number.
TEST_F(Division, ByNodesGivesTasksOfTheStepNotTheRoomAndSkipsSmallSets) {
    nodes({{2, 2, 2}});
    offer("A", {{3, 1, 1}, {2, 4, 2}});
    ASSERT_TRUE(MetaScheduler::schedule_by_nodes(&step, offers, result));
    EXPECT_EQ(shapes_of(result), (std::vector<Shape>{{"A", {{2, 2, 2}}}}));
}

// The second type needs 2 nodes and only one serves it alone, so one of the three larger nodes is
// borrowed and the first type gets the other 2, its maximum. The borrowed node is an entry of its
// own: node set 1 appears twice, with 4 tasks and with 1 task per node.
TEST_F(Division, ByNodesTwoTypesServesTheFirstUpToItsMaximumThenTheSecond) {
    nodes({{4, 1, 2}, {1, 2, 2}});
    offer("A", {{3, 4, 1}, {1, 1, 2}});
    ASSERT_TRUE(MetaScheduler::schedule_by_nodes(&step, offers, result));
    EXPECT_EQ(shapes_of(result), (std::vector<Shape>{{"A", {{1, 1, 2}, {2, 4, 1}, {1, 1, 1}}}}));
}

TEST_F(Division, ByNodesChosenOfferWithNothingGivenStillHasItsAllocation) {
    // A's nodes are too small for the step's one type but count among the
    // totals, so A comes first and is chosen; only B gives a node.
    nodes({{2, 1, 1}});
    offer("A", {{1, 1, 1}, {1, 1, 2}, {1, 1, 3}});
    offer("B", {{1, 2, 4}});
    ASSERT_TRUE(MetaScheduler::schedule_by_nodes(&step, offers, result));
    // A stays in the result with no node sets at all, so code that reads a division must cope with
    // an empty allocation.
    EXPECT_EQ(shapes_of(result), (std::vector<Shape>{{"A", {}}, {"B", {{1, 2, 4}}}}));
}

TEST_F(Division, EqualTotalsComeInClusterNameOrder) {
    nodes({{1, 2, 2}}, 1);
    offer("zeta", {{1, 1, 1}});
    offer("alpha", {{1, 1, 2}});
    offer("big", {{1, 2, 4}, {1, 1, 5}});
    offer("mid", {{1, 1, 3}});
    std::vector<std::string> order;
    for (MetaResourceAllocation *a : MetaScheduler::sorted_offers(offers))
        order.push_back(a->_cluster_name.data());
    EXPECT_EQ(order, (std::vector<std::string>{"big", "alpha", "mid", "zeta"}));
    // The second half needs big gone: with room for 3 tasks it would take both tasks alone, and
    // the order among equals would not show. Without it alpha and mid take one task each and zeta
    // is left out.
    offers.clearList();
    offer("zeta", {{1, 1, 1}});
    offer("alpha", {{1, 1, 2}});
    offer("mid", {{1, 1, 3}});
    ASSERT_TRUE(MetaScheduler::schedule_by_packing(&step, offers, result));
    EXPECT_EQ(shapes_of(result),
              (std::vector<Shape>{{"alpha", {{1, 1, 2}}}, {"mid", {{1, 1, 3}}}}));
}

// The machine count for Node Type 1 is 1, not 3: A's two nodes with room for 2 tasks could serve
// it too, but are counted under Node Type 0. The offer without a name or node sets gets no line in
// the reason.
TEST_F(Division, ByNodesNoFitGivesEachClusterAndTheRequirements) {
    nodes({{2, 4, 4}, {1, 1, 3}});
    offer("A", {{2, 2, 1}, {1, 1, 2}});
    offer("", {});  // a cluster that has not answered
    EXPECT_FALSE(MetaScheduler::schedule_step(&step, offers, result));
    EXPECT_EQ(result.count(), 0);
    ASSERT_EQ(SchedulingReasons::reasons.size(), 1u);
    EXPECT_EQ(reasons(),
              "\nCluster A: can provide 2 nodes with 2 tasks per node, can provide 1 nodes with 1 "
              "tasks per node"
              "\nRequirements of Node Type 0 :\n"
              "   Minimum Instance(s) : 4\n"
              "   Number of Initiator(s)/Task(s)  : 2\n"
              "   Number of machine(s) meeting requirements of Node Type 0: 2\n"
              "\nRequirements of Node Type 1 :\n"
              "   Minimum Instance(s) : 3\n"
              "   Number of Initiator(s)/Task(s)  : 1\n"
              "   Number of machine(s) meeting requirements of Node Type 1: 1\n");
    // The same failure again adds no second copy.
    EXPECT_FALSE(MetaScheduler::schedule_step(&step, offers, result));
    EXPECT_EQ(SchedulingReasons::reasons.size(), 1u);
}

// An empty list of offers fails like any shortage, with 0 machines found and no cluster line.
TEST_F(Division, ByNodesWithoutOffersNamesOnlyTheRequirements) {
    nodes({{2, 1, 1}});
    EXPECT_FALSE(MetaScheduler::schedule_by_nodes(&step, offers, result));
    EXPECT_EQ(reasons(),
              "\nRequirements of Node Type 0 :\n"
              "   Minimum Instance(s) : 1\n"
              "   Number of Initiator(s)/Task(s)  : 2\n"
              "   Number of machine(s) meeting requirements of Node Type 0: 0\n");
}

// Steps no division can serve are refused with a reason, nothing divided.
TEST_F(Division, StepsThatCannotBeDividedAreRefusedWithAReason) {
    // One refused step per row; what names the row in a failure message, and reason_part is the
    // piece of text that tells this refusal from the others.
    struct Case {
        const char *what;
        std::vector<NodeType> types;
        int blocking, factor;
        bool host_list;
        const char *geometry;
        const char *reason_part;
    };
    const Case cases[] = {
        {"host list", {{1, 2, 2}}, 0, 0, true, "", "bound to a host list"},
        {"geometry", {{1, 2, 2}}, 0, 0, false, "{(0,1)}", "bound to a task geometry"},
        {"three types", {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, 0, 0, false, "", "3 node types"},
        {"factor 0", {{1, 4, 4}}, 2, 0, false, "", "blocking factor 0 is below 1"},
        {"factor -2", {{1, 4, 4}}, 2, -2, false, "", "blocking factor -2 is below 1"},
        {"blocked two types", {{1, 4, 4}, {1, 1, 1}}, 2, 2, false, "", "exactly one node type"},
        {"packed two types", {{1, 4, 4}, {1, 1, 1}}, 1, 0, false, "", "exactly one node type"},
    };
    for (const Case &c : cases) {
        // All rows share one test body. Without this, a reason left by an earlier row could
        // satisfy the search of a later one.
        SchedulingReasons::clear();
        Division::offers.clearList();
        // Each row builds its own step, since the fixture's step would keep the nodes added by the
        // rows before.
        cmStep s;
        s.editStepVars().blocking_type = c.blocking;
        s.editStepVars().blocking_factor = c.factor;
        for (const NodeType &t : c.types) {
            auto *n = new Node;
            n->min_instances = t.min;
            n->max_instances = t.max;
            // Index 0 is enough to bind the step to a host list; the other rows leave the default.
            if (c.host_list) n->host_list_index = 0;
            auto *task = new Task;
            task->num_tasks = t.tasks_per_node;
            n->addTask(task);
            s.addNode(n);
        }
        s.task_geometry = string(c.geometry);
        // Eight nodes with room for 8 tasks each cover the needs of every row, so no refusal can
        // come from a shortage.
        offer("A", {{8, 8, 1}});
        EXPECT_FALSE(MetaScheduler::schedule_step(&s, offers, result)) << c.what;
        EXPECT_EQ(result.count(), 0) << c.what;
        EXPECT_NE(reasons().find(c.reason_part), std::string::npos) << c.what << ": " << reasons();
    }
}

// 10 tasks in blocks of 4 make 2 full blocks and a remainder of 2. Two nodes with room for 4 are
// full after one block each, so the remainder has no place although both full blocks fit.
TEST_F(Division, BlockingRemainderNeedsRoomBesideTheFullBlocks) {
    nodes({{1, 10, 10}}, 2, 4);
    offer("A", {{2, 4, 1}});
    EXPECT_FALSE(MetaScheduler::schedule_step(&step, offers, result));
    EXPECT_EQ(reasons(),
              "\nCluster A: can run 2 full blocks with 4 tasks per block"
              "\nblocks_requested = 2, blocks_available = 2, remainder = 2, remainder_available = "
              "FALSE\n");

    SchedulingReasons::clear();
    offers.clearList();
    // With room for 6, each node has 2 tasks of room left beside its block, just enough for the
    // remainder.
    offer("A", {{2, 6, 1}});
    ASSERT_TRUE(MetaScheduler::schedule_step(&step, offers, result));
    // The first sweep puts a block on each node, the second the remainder
    // on one of them, which splits off.
    EXPECT_EQ(shapes_of(result), (std::vector<Shape>{{"A", {{1, 4, 1}, {1, 6, 1}}}}));
    EXPECT_TRUE(SchedulingReasons::reasons.empty());
}

TEST_F(Division, BlockingSpreadsBlocksOverClustersAndDropsEmptySets) {
    // 12 tasks in blocks of 3 over A {2 nodes room 6} and B {1 node room 3,
    // 1 node room 1}: A holds 4 blocks, so the first fit is A alone.
    nodes({{1, 12, 12}}, 2, 3);
    offer("A", {{2, 6, 1}});
    offer("B", {{1, 3, 2}, {1, 1, 3}});
    ASSERT_TRUE(MetaScheduler::schedule_by_blocking(&step, offers, result));
    // Two sweeps give each node 2 blocks of 3. Both nodes end with the same 6 tasks, so the node
    // set stays whole and is not split.
    EXPECT_EQ(shapes_of(result), (std::vector<Shape>{{"A", {{2, 6, 1}}}}));

    // 9 tasks need both: one block per node in the first sweep (A's two,
    // B's room-3 node), none more needed.
    SchedulingReasons::clear();
    // The scheduler appends to result and expects it empty, so the first division must go before
    // the second call.
    result.clearList();
    offers.clearList();
    cmStep nine;
    auto *n = new Node;
    n->min_instances = n->max_instances = 9;
    n->addTask(new Task);
    nine.addNode(n);
    nine.editStepVars().blocking_type = 2;
    nine.editStepVars().blocking_factor = 3;
    offer("A", {{2, 3, 1}});
    offer("B", {{1, 3, 2}, {1, 1, 3}});
    ASSERT_TRUE(MetaScheduler::schedule_by_blocking(&nine, offers, result));
    // B's node with room for 1 task cannot hold a block of 3, and its set is left out instead of
    // being listed with no tasks.
    EXPECT_EQ(shapes_of(result), (std::vector<Shape>{{"A", {{2, 3, 1}}}, {"B", {{1, 3, 2}}}}));
}

TEST_F(Division, BlockingReplacementOnlyForAStrictlySmallerWeight) {
    // A and B offer the same: swapping A for B gives the same weight and is
    // not taken.
    nodes({{1, 8, 8}}, 2, 4);
    offer("A", {{2, 4, 1}});
    offer("B", {{2, 4, 2}});
    // Both divisions weigh 4 * 4 / 2 = 8, and on a tie the first fit stays.
    ASSERT_TRUE(MetaScheduler::schedule_by_blocking(&step, offers, result));
    EXPECT_EQ(shapes_of(result), (std::vector<Shape>{{"A", {{2, 4, 1}}}}));

    // A's one big node takes both blocks (weight 64); B spreads them over
    // two nodes (weight 8) and replaces it.
    result.clearList();
    offers.clearList();
    offer("A", {{1, 8, 1}});
    offer("B", {{2, 4, 2}});
    ASSERT_TRUE(MetaScheduler::schedule_by_blocking(&step, offers, result));
    EXPECT_EQ(shapes_of(result), (std::vector<Shape>{{"B", {{2, 4, 2}}}}));
}

TEST(MetaSchedulerWeight, SquaresOverNodes) {
    auto *a = new MetaResourceAllocation();
    // No list holds this allocation, so the test takes a reference itself and gives it back under
    // the same tag at the end.
    a->get_ref("test");
    for (auto s : Sets{{2, 4, 1}, {1, 6, 1}, {0, 3, 1}}) {
        auto *g = new TaskNodeAllocation();
        g->_node_count = s[0];
        g->_tasks_per_node = s[1];
        a->_task_allocations.insert_last(g);
    }
    // 4 * 4 / 2 = 8 and 6 * 6 / 1 = 36. The set with no nodes adds nothing and must not lead to a
    // division by zero.
    EXPECT_DOUBLE_EQ(MetaScheduler::compute_schedule_by_blocking_weight({a}), 8.0 + 36.0);
    a->rel_ref("test");
}

// Set 1 is listed last but its nodes have the most room, so it is used first: 4 tasks on one node
// and the last 3 on the other. The set splits because the two nodes run different numbers, and set
// 2 is not needed.
TEST_F(Division, PackingFillsTheLargestNodesFirst) {
    nodes({{1, 7, 7}}, 1);
    offer("A", {{3, 1, 2}, {2, 4, 1}});
    ASSERT_TRUE(MetaScheduler::schedule_step(&step, offers, result));
    EXPECT_EQ(shapes_of(result), (std::vector<Shape>{{"A", {{1, 4, 1}, {1, 3, 1}}}}));
    // Each offer taken names its room, success or not.
    EXPECT_EQ(reasons(), "Cluster A: can run 11 tasks\n");
}

TEST_F(Division, PackingThatCannotPlaceEveryTaskSaysHowMany) {
    nodes({{1, 9, 9}}, 1);
    offer("A", {{1, 4, 1}});
    offer("B", {{1, 3, 2}});
    EXPECT_FALSE(MetaScheduler::schedule_step(&step, offers, result));
    // The 7 tasks that did fit are not handed out as a partial division.
    EXPECT_EQ(result.count(), 0);
    EXPECT_EQ(reasons(),
              "Cluster A: can run 4 tasks\nCluster B: can run 3 tasks\n"
              "tasks_requested = 9, tasks_available = 7\n");
}

TEST_F(Division, PackingStopsTakingOffersOnceEveryTaskIsPlaced) {
    nodes({{1, 4, 4}}, 1);
    offer("A", {{1, 4, 1}});
    offer("B", {{1, 2, 2}});
    ASSERT_TRUE(MetaScheduler::schedule_by_packing(&step, offers, result));
    EXPECT_EQ(shapes_of(result), (std::vector<Shape>{{"A", {{1, 4, 1}}}}));
    // A holds all 4 tasks, so B is not taken and leaves no line.
    EXPECT_EQ(reasons(), "Cluster A: can run 4 tasks\n");
}

}  // namespace
