// A scale-across step's share built from its placement (createMap), the
// placement cut to the share assigned (trim), the requirement-state
// functor, and the dump of a share with its machines.
#include "cm/backfill/MetaResourceMaps.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "cm/backfill/Accumulator.h"
#include "cm/backfill/HardPlacementSteps.h"
#include "cm/scheduler/Machine_Allocation.h"
#include "cm/scheduler/Scheduler.h"
#include "cm/state/MetaResourceAllocation.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "coremz/model/Node.h"
#include "coremz/model/Task.h"

namespace {

using Sets = std::vector<std::array<int, 3>>;  // node count, tasks per node, id

Sets sets_of(MetaResourceAllocation &a) {
    Sets out;
    UiLink<TaskAllocation> *cur = nullptr;
    while (TaskAllocation *t = a._task_allocations._list.next(cur))
        if (auto *n = dynamic_cast<TaskNodeAllocation *>(t))
            out.push_back({n->_node_count, n->_tasks_per_node, n->_node_set_id});
    return out;
}

std::vector<std::string> names_of(UiList<Machine_Allocation> &l) {
    std::vector<std::string> out;
    UiLink<Machine_Allocation> *cur = nullptr;
    while (Machine_Allocation *a = l.next(cur)) out.push_back(a->machine->name().data());
    return out;
}

// A step whose nodes have the given initiators per machine, each with a
// placement (machines named m<node><k>, each with its task count) in one
// accumulator; the test holds one reference on every allocation.
struct NodeShape {
    int initiators;
    std::vector<int> machine_tasks;
};

class Placement {
  public:
    Placement() = default;
    explicit Placement(const std::vector<NodeShape> &shape, int blocking = 0) {
        make(shape, blocking);
    }
    Placement(const Placement &) = delete;
    Placement &operator=(const Placement &) = delete;

    void make(const std::vector<NodeShape> &shape, int blocking = 0) {
        step.editStepVars().blocking_type = blocking;
        for (size_t i = 0; i < shape.size(); i++) {
            auto *n = new Node;
            n->index = static_cast<int>(i);
            auto *t = new Task;
            t->num_tasks = shape[i].initiators;
            n->addTask(t);
            step.addNode(n);
        }
        placed = new Accumulator(std::max<int>(2, static_cast<int>(shape.size())));
        for (size_t i = 0; i < shape.size(); i++)
            for (size_t k = 0; k < shape[i].machine_tasks.size(); k++) {
                auto m = std::make_unique<cmMachine>(
                    string(("m" + std::to_string(i) + std::to_string(k)).c_str()));
                auto *a = new Machine_Allocation;
                a->get_ref("test");
                a->machine = m.get();
                a->num_tasks = shape[i].machine_tasks[k];
                a->get_ref("runlist");
                placed->runlist[i].insert_last(a);
                allocations.push_back(a);
                machines.push_back(std::move(m));
            }
    }

    // A share as the main cluster sends it, held by the test.
    MetaResourceAllocation *share(const Sets &sets) {
        auto *r = new MetaResourceAllocation;
        r->get_ref("test");
        for (const auto &s : sets) {
            auto *n = new TaskNodeAllocation;
            n->_node_count = s[0];
            n->_tasks_per_node = s[1];
            n->_node_set_id = s[2];
            r->_task_allocations.insert_last(n);
        }
        received.push_back(r);
        return r;
    }

    ~Placement() {
        for (Accumulator *a : trimmed) delete a;
        delete placed;
        for (MetaResourceAllocation *r : received) r->rel_ref("test");
        for (Machine_Allocation *a : allocations) {
            EXPECT_EQ(a->display_ref(), 1) << "only the test's reference is left";
            a->rel_ref("test");
        }
    }

    cmStep step;
    Accumulator *placed = nullptr;
    // The trims' results, deleted with the placement.
    std::vector<Accumulator *> trimmed;
    std::vector<MetaResourceAllocation *> received;
    std::vector<Machine_Allocation *> allocations;
    std::vector<std::unique_ptr<cmMachine>> machines;
};

// The trim cases work on one placement each.
class Placed : public ::testing::Test, public Placement {
  protected:
    void TearDown() override { SchedulingReasons::reasons.clear(); }
};

TEST(MetaMaps, CreateMapGroupsMachinesIntoNodeSets) {
    struct Case {
        const char *what;
        std::vector<NodeShape> nodes;
        int blocking;
        Sets sets;
        int total_tasks;
        unsigned node_count;
    };
    const std::vector<Case> cases = {
        {"by nodes: 4x2 then 2x1", {{4, {4, 4}}, {2, {2}}}, 0, {{2, 4, 4}, {1, 2, 2}}, 10, 3},
        {"by nodes: the machine's own count is not read", {{4, {1, 3}}}, 0, {{2, 4, 4}}, 8, 2},
        {"by nodes: equal initiators share a set", {{2, {2}}, {2, {2, 2}}}, 0, {{3, 2, 2}}, 6, 3},
        {"blocking: 3 and 1", {{4, {3, 1}}}, 1, {{1, 3, 3}, {1, 1, 1}}, 4, 2},
        {"blocking: 3, 1, 3", {{7, {3, 1, 3}}}, 2, {{2, 3, 3}, {1, 1, 1}}, 7, 3},
        {"no machines placed", {{4, {}}}, 0, {}, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Placement p(c.nodes, c.blocking);
        Accumulator *placed = p.placed;
        MetaResourceAllocation *map = MetaResourceAllocation::createMap(&p.step, placed);
        ASSERT_NE(map, nullptr);
        EXPECT_EQ(placed->meta_allocation, map) << "attached to the placement";
        EXPECT_EQ(map->display_ref(), 1) << "the placement holds the only reference";
        EXPECT_EQ(sets_of(*map), c.sets);
        EXPECT_EQ(map->computeTotalTasks(), c.total_tasks);
        EXPECT_EQ(map->getNodeCount(), c.node_count);
        for (Machine_Allocation *a : p.allocations)
            EXPECT_EQ(a->display_ref(), 3) << "test, runlist and node set";
    }
}

TEST(MetaMaps, CreateMapOfAStepWithoutNodesIsEmptyAndAttached) {
    Placement p;
    p.placed = new Accumulator(1);
    Accumulator *placed = p.placed;
    MetaResourceAllocation *map = MetaResourceAllocation::createMap(&p.step, placed);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(placed->meta_allocation, map);
    EXPECT_TRUE(sets_of(*map).empty());
    EXPECT_EQ(map->computeTotalTasks(), 0);
    EXPECT_EQ(map->getNodeCount(), 0u);
}

TEST(MetaMaps, HostListAndTaskGeometryGetNoShareAndAReason) {
    for (int geometry = 0; geometry < 2; geometry++) {
        SCOPED_TRACE(geometry ? "task geometry" : "host list");
        SchedulingReasons::reasons.clear();
        Placement p(std::vector<NodeShape>{{4, {4}}});
        UiLink<Node> *cur = nullptr;
        if (geometry)
            p.step.task_geometry = "{(0,1)}";
        else
            p.step.nodes._list.next(cur)->host_list_index = 0;
        EXPECT_EQ(MetaResourceAllocation::createMap(&p.step, p.placed), nullptr);
        EXPECT_EQ(p.placed->meta_allocation, nullptr);
        EXPECT_EQ(p.share({{1, 4, 4}})->trim(&p.step, p.placed), nullptr);
        ASSERT_EQ(SchedulingReasons::reasons.size(), 1u) << "one reason, added once";
        EXPECT_NE(
            std::string(SchedulingReasons::reasons[0].data()).find("Scale-across scheduling: "),
            std::string::npos);
        EXPECT_NE(std::string(SchedulingReasons::reasons[0].data())
                      .find(geometry ? "task geometry" : "host list"),
                  std::string::npos);
    }
}

TEST_F(Placed, TrimTakesFromTheFrontSoTwoTrimsNeverShareAMachine) {
    make({{4, {4, 4, 4}}, {2, {2}}});
    MetaResourceAllocation *offered = MetaResourceAllocation::createMap(&step, placed);
    ASSERT_NE(offered, nullptr);

    MetaResourceAllocation *first = share({{1, 4, 4}});
    Accumulator *a = first->trim(&step, placed);
    ASSERT_NE(a, nullptr);
    trimmed.push_back(a);
    EXPECT_EQ(names_of(a->runlist[0]), (std::vector<std::string>{"m00"}));
    EXPECT_EQ(a->taskCount(), 4);
    EXPECT_EQ(a->meta_allocation, first) << "the received share is attached";

    Accumulator *b = share({{2, 4, 4}, {1, 2, 2}})->trim(&step, placed);
    ASSERT_NE(b, nullptr);
    trimmed.push_back(b);
    EXPECT_EQ(names_of(b->runlist[0]), (std::vector<std::string>{"m01", "m02"}));
    EXPECT_EQ(names_of(b->runlist[1]), (std::vector<std::string>{"m10"}))
        << "a set of the second node's initiators goes to the second node";
    EXPECT_EQ(b->taskCount(), 10);

    Accumulator *c = share({{1, 4, 4}})->trim(&step, placed);
    ASSERT_NE(c, nullptr);
    trimmed.push_back(c);
    EXPECT_EQ(c->runlist[0].count(), 0) << "the offered set is used up";
    EXPECT_EQ(c->taskCount(), 0);
    EXPECT_EQ(sets_of(*offered), (Sets{{3, 4, 4}, {1, 2, 2}}))
        << "the offered record itself keeps its counts";
}

TEST_F(Placed, TrimSkipsSetsItCannotFill) {
    struct Case {
        const char *what;
        Sets asked;
        std::vector<std::string> first, second;
        int tasks;
    };
    const std::vector<Case> cases = {
        {"a short node set moves nothing", {{3, 4, 4}}, {}, {}, 0},
        {"an unknown id moves nothing", {{1, 7, 7}}, {}, {}, 0},
        {"the short set is skipped, the next one filled", {{3, 4, 4}, {1, 2, 2}}, {}, {"m10"}, 2},
        {"a negative count moves nothing", {{-1, 4, 4}}, {}, {}, 0},
    };
    make({{4, {4, 4}}, {2, {2}}});
    ASSERT_NE(MetaResourceAllocation::createMap(&step, placed), nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Accumulator *a = share(c.asked)->trim(&step, placed);
        ASSERT_NE(a, nullptr);
        trimmed.push_back(a);
        EXPECT_EQ(names_of(a->runlist[0]), c.first);
        EXPECT_EQ(names_of(a->runlist[1]), c.second);
        EXPECT_EQ(a->taskCount(), c.tasks);
        if (!c.second.empty()) break;  // m10 is taken now
    }
}

TEST_F(Placed, TrimWithBlockingGivesEachMachineTheSharesTasks) {
    make({{4, {3, 1, 3}}}, 1);
    placed->fabric = 7;
    ASSERT_NE(MetaResourceAllocation::createMap(&step, placed), nullptr);
    Accumulator *a = share({{2, 2, 3}, {1, 5, 1}})->trim(&step, placed);
    ASSERT_NE(a, nullptr);
    trimmed.push_back(a);
    EXPECT_EQ(names_of(a->runlist[0]), (std::vector<std::string>{"m00", "m02", "m01"}));
    EXPECT_EQ(allocations[0]->num_tasks, 2);
    EXPECT_EQ(allocations[2]->num_tasks, 2);
    EXPECT_EQ(allocations[1]->num_tasks, 5);
    EXPECT_EQ(a->taskCount(), 9);
    EXPECT_EQ(a->fabric, 7u) << "the placement's fabric is kept";
}

TEST_F(Placed, TrimWithoutAnOfferedShareMakesNothing) {
    make({{4, {4}}});
    EXPECT_EQ(share({{1, 4, 4}})->trim(&step, placed), nullptr);
}

TEST(MetaTouch, CombinesTheTargetsStatesByPrecedence) {
    using S = MzResourceReq::_req_state;
    struct Case {
        std::vector<S> target;
        S expected;
    } cases[] = {
        {{}, MzResourceReq::REQ_UNRESOLVED},
        {{MzResourceReq::REQ_UNRESOLVED, MzResourceReq::REQ_UNRESOLVED},
         MzResourceReq::REQ_UNRESOLVED},
        {{MzResourceReq::REQ_UNKNOWN, MzResourceReq::REQ_UNRESOLVED}, MzResourceReq::REQ_UNKNOWN},
        {{MzResourceReq::REQ_UNKNOWN, MzResourceReq::REQ_NOT_SATISFIED},
         MzResourceReq::REQ_NOT_SATISFIED},
        {{MzResourceReq::REQ_NOT_SATISFIED, MzResourceReq::REQ_SATISFIED},
         MzResourceReq::REQ_SATISFIED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.target.size() << " states, expected " << c.expected);
        ResourceReqList first, second;
        MzResourceReq *from = first.add("ConsumableCpus", 1, 2);
        from->_req_state_v.resize(static_cast<int>(c.target.size()));
        for (size_t i = 0; i < c.target.size(); i++)
            from->_req_state_v[static_cast<int>(i)] = c.target[i];
        MzResourceReq *to = second.add("consumablecpus", 1, 2);
        MzResourceReq *other = second.add("ConsumableMemory", 1, 2);
        to->set_mpl_id(1);
        to->set_state(MzResourceReq::REQ_UNKNOWN);
        other->set_state(MzResourceReq::REQ_UNKNOWN);
        meta_maps::Touch touch(first);
        EXPECT_TRUE(second.traverse(touch)) << "the walk is never stopped";
        EXPECT_EQ(to->mpl_id(), 1);
        EXPECT_EQ(to->state(), c.expected) << "stored at the requirement's current space";
        EXPECT_EQ(other->state(), MzResourceReq::REQ_UNKNOWN) << "a name the target lacks";
    }
}

TEST_F(Placed, FormatListsTheMachinesAndIndentsDeeperEachCall) {
    make({{4, {4}}, {2, {2}}});
    MetaResourceAllocation *map = MetaResourceAllocation::createMap(&step, placed);
    ASSERT_NE(map, nullptr);
    map->_cluster_name = "east";
    map->_start_time_delta = 30;
    string out = "old text", prefix = "  ";
    map->format(out, prefix);
    EXPECT_STREQ(out.data(),
                 "  >>>>>>>>>>>>>> MetaResourceAllocation <<<<<<<<<<<<<<<\n"
                 "  Cluster Name          = east\n"
                 "  Start time            = 30\n"
                 "  Index start time      = 0\n"
                 "  \t>>>NodeSetId    = 4\n"
                 "  \t>>>TasksPerNode = 4\n"
                 "  \t>>>NodeCount    = 1\n"
                 "\t  \t>>>>> [1] \"m00\" <<\n"
                 "\n"
                 "  \t>>>NodeSetId    = 2\n"
                 "  \t>>>TasksPerNode = 2\n"
                 "  \t>>>NodeCount    = 1\n"
                 "\t  \t>>>>> [1] \"m10\" <<\n"
                 "\n");
    EXPECT_STREQ(prefix.data(), "  \t>>>");
    map->format(out, prefix);
    const std::string second(out.data());
    EXPECT_EQ(second.rfind("  \t>>>>>>>>>>>>>>>>> MetaResourceAllocation", 0), 0u)
        << "the second dump replaces the first and starts at the longer prefix";
    EXPECT_NE(second.find("  \t>>>\t>>>NodeSetId    = 4\n"), std::string::npos)
        << "its node sets are one step deeper";
    EXPECT_NE(second.find("\t  \t>>>\t>>>>> [1] \"m00\" <<\n"), std::string::npos);
    EXPECT_STREQ(prefix.data(), "  \t>>>\t>>>");
}

}  // namespace

// An accumulator given again the share it already holds, as that share's
// last reference, keeps it (the new reference is taken before the old one
// is given back).
TEST(MetaMaps, ReattachingTheHeldShareKeepsIt) {
    Accumulator acc(1);
    MetaResourceAllocation *share = new MetaResourceAllocation();
    share->get_ref("test");
    acc.setMetaResourceAllocation(share);
    share->rel_ref("test");  // the accumulator's reference is the last
    acc.setMetaResourceAllocation(share);
    ASSERT_EQ(share, acc.meta_allocation);
    EXPECT_EQ(0, acc.meta_allocation->computeTotalTasks());
}

namespace {

// The first task's requirement, as the placement's check left it (or made
// unresolved when no check kept any); null when the task has none.
MzResourceReq *kept(Node *n, const char *name) {
    UiLink<Task> *tc = nullptr;
    Task *t = n->tasks._list.next(tc);
    ResourceReqList *l = t != nullptr ? t->req_states.list() : nullptr;
    return l != nullptr ? l->getResourceReq(name, 0) : nullptr;
}

// A share that gives the second node machines the placement gave it none
// carries the first node's requirement states over to the second; a share
// that leaves the second node as the placement had it changes nothing.
// (A share offered by createMap never does this: by nodes, a node set
// carries the initiators of the node it was placed for, so a set for the
// second node exists only when the second node was placed. The offered
// share here is made by hand.)
TEST_F(Placed, TrimCarriesTheFirstNodesStatesToASecondNodeItGivesMachines) {
    // Node 0 (4 initiators) placed on m00 and m01; node 1 (2 initiators)
    // placed nowhere.
    make({{4, {4, 2}}, {2, {}}});
    std::vector<Node *> nodes = placement::nodes_of(&step);
    ASSERT_EQ(nodes.size(), 2u);
    for (Node *n : nodes) {
        UiLink<Task> *tc = nullptr;
        n->tasks._list.next(tc)->resources.insert_last(new ResourceReq("ConsumableCpus", 1));
    }
    // What the placement's check left on the first node's task: satisfied
    // in space 1 only.
    ResourceReqList checked;
    MzResourceReq *r = checked.add("ConsumableCpus", 1, 2);
    r->_req_state_v.resize(2);
    r->_req_state_v[0] = MzResourceReq::REQ_NOT_SATISFIED;
    r->_req_state_v[1] = MzResourceReq::REQ_SATISFIED;
    UiLink<Task> *tc = nullptr;
    nodes[0]->tasks._list.next(tc)->req_states.keep(checked);
    // Offered: m00 in a set of 4 tasks per node, m01 in a set of 2.
    auto *offered = new MetaResourceAllocation;
    for (int k = 0; k < 2; k++) {
        auto *set = new TaskNodeAllocation;
        set->_node_set_id = set->_tasks_per_node = k == 0 ? 4 : 2;
        set->_node_count = 1;
        allocations[size_t(k)]->get_ref("node set");
        set->_machine_allocations.push_back(allocations[size_t(k)]);
        offered->_task_allocations.insert_last(set);
    }
    placed->setMetaResourceAllocation(offered);

    // The set of 4 goes to the first node: the second keeps no states.
    Accumulator *a = share({{1, 4, 4}})->trim(&step, placed);
    ASSERT_NE(a, nullptr);
    trimmed.push_back(a);
    EXPECT_EQ(a->runlist[1].count(), 0);
    EXPECT_EQ(kept(nodes[1], "ConsumableCpus"), nullptr);
    // The set of 2 goes to the second node, which takes the first node's
    // states combined (satisfied wins) at its own current space.
    Accumulator *b = share({{1, 2, 2}})->trim(&step, placed);
    ASSERT_NE(b, nullptr);
    trimmed.push_back(b);
    EXPECT_EQ(names_of(b->runlist[1]), (std::vector<std::string>{"m01"}));
    MzResourceReq *second = kept(nodes[1], "ConsumableCpus");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->state(), MzResourceReq::REQ_SATISFIED);
    // The first node's own states are as the check left them.
    MzResourceReq *first = kept(nodes[0], "consumablecpus");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->_req_state_v[0], MzResourceReq::REQ_NOT_SATISFIED);
}

}  // namespace
