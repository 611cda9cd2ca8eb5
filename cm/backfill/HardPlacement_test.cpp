// The placement driver, by nodes and by host list, on hand-built machines
// and steps; every accumulator is validated by the independent checker.
#include <algorithm>
#include <climits>
#include <cstring>
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cm/backfill/Accumulator.h"
#include "cm/backfill/FullMachinePrefix.h"
#include "cm/testing/BackfillTestCluster.h"
#include "cm/backfill/HardPlacementSteps.h"
#include "cm/scheduler/Machine_Allocation.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmMachineRequirements.h"
#include "cm/state/cmReservation.h"
#include "cm/scheduler/MachineWalkOrder.h"
#include "cm/testing/PlacementChecker.h"
#include "coremz/model/AdapterReq.h"
#include "coremz/model/Job.h"
#include "coremz/model/Machine.h"
#include "coremz/model/MzAdapter.h"
#include "coremz/model/StepScheduleResult.h"
#include "testing/LogCapture.h"

namespace {

// The scheduler with two seams: the adapters a machine serves only on one
// fabric, and machines refused by their start-class rules; both count what
// they are asked.
class SeamHard : public Hard {
  public:
    int check_adapter_usage(cmStep *, Node *, Machine_Allocation *a, int when, int) override {
        const uint64_t f = MzSwitchAdapter::_use_fabric_global;
        fabrics_seen.push_back(f);
        if (when != 0) return 1000;  // the ideal service knows no fabric in use
        auto it = good_fabric.find(std::string(a->machine->name().data()));
        return it == good_fabric.end() || it->second == f ? 1000 : 0;
    }
    int checkStartClass(cmStep *, cmMachine *m, int) override {
        const std::string name(m->name().data());
        start_checks[name]++;
        return refused.count(name) ? -1 : 0;
    }
    std::vector<uint64_t> fabrics_seen;
    std::map<std::string, uint64_t> good_fabric;
    std::set<std::string> refused;
    std::map<std::string, int> start_checks;
};

struct NodeShape {
    int min, max, initiators;
};

// Spaces on the axis at the given times for the scope, in order; at its end
// they go again (the last first) and the axis has the range it had.
class AddedSpaces {
  public:
    AddedSpaces(Hard *hard, std::initializer_list<long> times)
        : _hard(hard),
          _first(virtual_spaces()->current_index),
          _last(virtual_spaces()->last_index) {
        for (long t : times) _at.push_back(_hard->addVirtualSpace(t));
    }
    ~AddedSpaces() {
        VirtualSpaces *vs = virtual_spaces();
        vs->current_index = vs->last_index = 0;
        for (size_t k = _at.size(); k-- > 0;) _hard->removeVirtualSpace(_at[k]);
        vs->current_index = _first;
        vs->last_index = _last;
    }
    AddedSpaces(const AddedSpaces &) = delete;
    AddedSpaces &operator=(const AddedSpaces &) = delete;
    int operator[](size_t k) const { return _at[k]; }
    size_t size() const { return _at.size(); }

  private:
    Hard *_hard;
    const int _first, _last;
    std::vector<int> _at;
};

class PlacementTest : public BackfillTestCluster {
  public:
    Hard *makeScheduler() override { return seams = new SeamHard; }

    void SetUp() override {
        BackfillTestCluster::SetUp();
        SchedulingReasons::clear();
        open_limits();
        for (int i = 0; i < 3; i++) serve(m(i), 4);
    }

    void TearDown() override {
        for (cmMachine *x : served) {
            negotiator->serverpath.do_dequeue(x);
            if (in_table.count(x)) Machine::remove_machine(x);
        }
        served.clear();
        for (cmReservation *r : reservations) {
            for (int i = 0; i < 3; i++) r->removeMachine(m(i));
            r->rel_ref("test");
        }
        reservations.clear();
        SchedulingReasons::clear();
        BackfillTestCluster::TearDown();
    }

    // A machine of class small with slots initiators, on the server path.
    cmMachine *machine(const std::string &name, int slots) {
        auto x = std::make_unique<cmMachine>(string(name.c_str()));
        auto p = std::make_unique<MzRunpolicy>("general");
        p->runclasses.emplace_back("small", slots);
        x->setOwnRunpolicy(std::move(p));
        x->set_initiators();
        x->get_ref("fixture");
        cmMachine *raw = x.get();
        machines.push_back(std::move(x));
        serve(raw, slots);
        return raw;
    }

    void serve(cmMachine *x, int slots) {
        x->max_starters = slots;
        x->state_flags |= cmMachine::ON_SERVERPATH;
        negotiator->serverpath.do_enqueue(x, x);
        served.push_back(x);
    }

    // Entered in the table of machines by name (host lists look there).
    void name_table(cmMachine *x) {
        if (Machine::add_machine(x)) in_table.insert(x);
    }

    // The served machines running busy tasks (in order) and a step of
    // these node shapes, its tasks dealt in blocks of blocking when that is
    // not 0.
    cmStep *step_on_busy(const std::vector<NodeShape> &shape, const std::vector<int> &busy,
                         int blocking) {
        for (size_t i = 0; i < busy.size(); i++) served[i]->tasks_running.setReal(busy[i]);
        cmStep *s = step_of(shape);
        if (blocking > 0) {
            s->editStepVars().blocking_type = 2;
            s->editStepVars().blocking_factor = blocking;
        }
        return s;
    }

    // A step of class small whose nodes have these shapes, mapped on every
    // machine served.
    cmStep *step_of(const std::vector<NodeShape> &shape) {
        cmStep *s = make_step({}, Step::IDLE, 100, false);
        s->_node_usages.clear();
        UiLink<Node> *cur = nullptr;
        Node *first = s->nodes._list.next(cur);
        for (size_t i = 0; i < shape.size(); i++) {
            Node *n = first;
            if (i > 0) {
                n = new Node;
                Task *t = new Task;
                n->tasks.insert_last(t);
                s->addNode(n);
            }
            n->min_instances = shape[i].min;
            n->max_instances = shape[i].max;
            UiLink<Task> *tc = nullptr;
            n->tasks._list.next(tc)->num_tasks = shape[i].initiators;
        }
        map_all(s);
        s->max_cluster_tasks = s->max_cluster_tasks_virtual = 100000;
        return s;
    }

    void map_all(cmStep *s) {
        s->dropNodeMachines(0, s->_node_machines.size());
        s->_node_machines.resize(s->nodes.count());
        for (int i = 0; i < s->nodes.count(); i++) {
            s->_node_machines[i] = new BitVector(64, 0);
            for (cmMachine *x : served) s->_node_machines[i]->set(x->machine_index);
        }
    }

    std::vector<Node *> nodes(cmStep *s) { return placement::nodes_of(s); }

    // A user-space requirement of network sn0, which every machine served
    // has (its network type is "sn_all").
    AdapterReq *needs_switch(cmStep *s) {
        for (cmMachine *x : served)
            if (x->adapter_list.count() == 0)
                x->adapter_list.insert_last(new MzSwitchAdapter("sn0", "sn_all", 8));
        AdapterReq *r = new AdapterReq;
        r->name = "sn0";
        r->subsystem = AdapterReq::US;
        s->adapters.insert_last(r);
        return r;
    }

    std::vector<std::string> names(Accumulator *acc, int node) {
        std::vector<std::string> out;
        UiLink<Machine_Allocation> *cur = nullptr;
        for (Machine_Allocation *a = acc->runlist[node].next(cur); a != nullptr;
             a = acc->runlist[node].next(cur))
            out.push_back(a->machine->name().data());
        return out;
    }

    bool has_reason(const std::string &text) { return SchedulingReasons::has(text.c_str()); }

    // Places the step; a returned accumulator must be valid, a failed
    // placement must leave every machine as it was.
    std::unique_ptr<Accumulator> place(cmStep *s, int whatfor = 0) {
        PlacementChecker::Snapshot before(served);
        std::unique_ptr<Accumulator> acc(hard->do_schedule_step(s, whatfor));
        if (acc) {
            if (s->state_code != Step::PREEMPTED) {
                std::vector<std::string> p = PlacementChecker::problems(s, acc.get(), whatfor == 0);
                string dump, indent;
                if (!p.empty()) acc->format(dump, *s, indent);
                EXPECT_TRUE(p.empty()) << PlacementChecker::text(p) << dump.data();
            }
        } else {
            std::vector<std::string> c = before.changes();
            EXPECT_TRUE(c.empty()) << PlacementChecker::text(c);
        }
        return acc;
    }

    // What a placement leaves: the machines per node and the reasons in
    // order.
    std::string placement_outcome(cmStep *s) {
        SchedulingReasons::clear();
        std::unique_ptr<Accumulator> acc = place(s);
        std::string out = acc ? "placed" : "refused";
        for (size_t i = 0; acc && i < placement::nodes_of(s).size(); i++) {
            out += " [";
            for (const std::string &n : names(acc.get(), static_cast<int>(i))) out += n + " ";
            out += "]";
        }
        out += "\n";
        for (const string &r : SchedulingReasons::reasons) out += r.data();
        return out;
    }

    // A reservation of these machines from now on, in the reservation index
    // (taken out again by the test), its reference kept until the teardown.
    cmReservation *reservation_on(const char *id, const std::vector<cmMachine *> &on) {
        cmReservation *r = new cmReservation;
        r->get_ref("test");
        r->id = id;
        r->start_time = NOW;
        r->duration = 100000;
        for (cmMachine *x : on) r->addMachine(x);
        reservations.push_back(r);
        negotiator->global_reservation_path.do_enqueue(r, &r->id);
        return r;
    }

    SeamHard *seams = nullptr;
    std::vector<cmMachine *> served;
    std::set<cmMachine *> in_table;
    std::vector<cmReservation *> reservations;
};

// ------------------------------------------------------------ by nodes

TEST_F(PlacementTest, NodesTakeTheirMachinesWithinMinimumAndMaximum) {
    struct Case {
        const char *name;
        std::vector<NodeShape> shape;
        std::vector<int> busy;  // tasks running on m0, m1, m2
        bool placed;
        std::vector<size_t> sizes;
    };
    const std::vector<Case> cases = {
        {"one node up to its maximum", {{2, 3, 1}}, {0, 0, 0}, true, {3}},
        {"one node of exactly two", {{2, 2, 1}}, {0, 0, 0}, true, {2}},
        {"two nodes never share a machine", {{1, 1, 2}, {2, 2, 2}}, {0, 0, 0}, true, {1, 2}},
        {"a full machine is passed over", {{2, 2, 3}}, {0, 2, 0}, true, {2}},
        {"a short maximum ends at the minimum", {{2, 3, 3}}, {0, 2, 0}, true, {2}},
        {"too few machines with room", {{2, 2, 3}}, {2, 2, 0}, false, {}},
        {"more machines than the cluster has", {{4, 4, 1}}, {0, 0, 0}, false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SchedulingReasons::clear();
        for (int i = 0; i < 3; i++) m(i)->tasks_running.setReal(c.busy[static_cast<size_t>(i)]);
        cmStep *s = step_of(c.shape);
        std::unique_ptr<Accumulator> acc = place(s);
        ASSERT_EQ(acc != nullptr, c.placed);
        if (!c.placed) {
            EXPECT_FALSE(SchedulingReasons::reasons.empty());
            continue;
        }
        for (size_t i = 0; i < c.sizes.size(); i++)
            EXPECT_EQ(acc->runlist[i].count(), static_cast<int>(c.sizes[i])) << "node " << i;
    }
}

TEST_F(PlacementTest, WalksPastTheFullHeadOfTheOrderPlaceAndRefuseAsTheWholeWalk) {
    // Machines m3..m6 after m0..m2; busy: tasks running on each of the
    // seven (4 starters each).
    for (int i = 3; i < 7; i++) machine("m" + std::to_string(i), 4);
    struct Case {
        const char *name;
        std::vector<NodeShape> shape;
        std::vector<int> busy;
        int blocking = 0;  // a blocking factor: the node's tasks dealt in blocks
    };
    const std::vector<Case> cases = {
        {"one task after four full machines", {{1, 1, 1}}, {4, 4, 4, 4, 0, 0, 0}},
        {"two machines of two tasks", {{2, 2, 2}}, {4, 4, 3, 0, 2, 0, 4}},
        {"two nodes", {{1, 1, 1}, {1, 2, 2}}, {4, 4, 0, 0, 4, 2, 0}},
        {"refused: every machine full", {{1, 1, 1}}, {4, 4, 4, 4, 4, 4, 4}},
        {"refused: room only for one of three", {{3, 3, 2}}, {4, 4, 4, 1, 3, 2, 4}},
        {"blocks of two after two full machines", {{6, 6, 1}}, {4, 4, 2, 0, 3, 4, 4}, 2},
        {"refused: too few blocks", {{8, 8, 1}}, {4, 4, 4, 2, 3, 1, 4}, 2},
        {"refused blocks: every machine full", {{2, 2, 1}}, {4, 4, 4, 4, 4, 4, 4}, 1},
    };
    auto outcome = [&](cmStep *s) { return placement_outcome(s); };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cmStep *s = step_on_busy(c.shape, c.busy, c.blocking);
        const std::string whole = outcome(s);
        FullMachinePrefix::Scope cycle;
        FullMachinePrefix *full = FullMachinePrefix::active();
        ASSERT_NE(full, nullptr);
        EXPECT_EQ(outcome(s), whole) << "the walk that finds the full head";
        size_t head = 0;
        while (head < c.busy.size() && c.busy[head] == 4) head++;
        EXPECT_EQ(full->size(), head);
        EXPECT_EQ(outcome(s), whole) << "the walk that goes past it";
        // A starter given back voids the record.
        FullMachinePrefix::released();
        EXPECT_EQ(full->usable({m(0), m(1), m(2)}), 0u);
    }
}

TEST_F(PlacementTest, WalksPastMachinesWithTooFewFreeStartersPlaceAndRefuseAsTheWholeWalk) {
    // m0..m6, 4 starters each; busy: tasks running on each. The first walk
    // of the cycle finds every machine's free starters; the next one goes
    // past those with fewer than each open node needs, wherever they lie.
    for (int i = 3; i < 7; i++) machine("m" + std::to_string(i), 4);
    struct Case {
        const char *name;
        std::vector<NodeShape> shape;
        std::vector<int> busy;
        int blocking = 0;  // a blocking factor: the node's tasks dealt in blocks
    };
    const std::vector<Case> cases = {
        {"two tasks past machines with one free", {{2, 2, 2}}, {3, 3, 0, 3, 0, 4, 4}},
        {"blocks past full machines", {{6, 6, 1}}, {4, 2, 4, 4, 3, 4, 0}, 2},
        {"blocks on the machines with room only", {{5, 5, 1}}, {1, 4, 3, 4, 4, 2, 4}, 2},
        {"refused blocks: full machines between", {{8, 8, 1}}, {2, 4, 4, 3, 4, 4, 2}, 2},
        {"refused blocks: the run reaches the end", {{4, 4, 1}}, {1, 3, 4, 4, 4, 4, 4}, 4},
        {"blocks of three past machines with two free", {{6, 6, 1}}, {2, 1, 2, 0, 2, 1, 2}, 3},
        {"the remainder block on a machine with one free", {{5, 5, 1}}, {2, 3, 2, 3, 4, 2, 3}, 2},
        {"refused blocks of three: at most two free", {{6, 6, 1}}, {2, 1, 2, 2, 4, 1, 0}, 3},
        {"the open node's need rises once the first is placed",
         {{1, 1, 1}, {1, 1, 3}},
         {4, 2, 2, 2, 1, 0, 4}},
        {"up to the maximum past a run", {{1, 3, 2}}, {0, 3, 3, 3, 2, 3, 0}},
        {"refused: one machine with room", {{2, 2, 2}}, {3, 3, 3, 2, 3, 3, 3}},
        {"refused: the run reaches the end", {{2, 2, 3}}, {4, 0, 2, 2, 2, 2, 2}},
        {"refused: two nodes", {{1, 1, 2}, {2, 2, 2}}, {3, 1, 3, 3, 4, 3, 3}},
    };
    auto outcome = [&](cmStep *s) { return placement_outcome(s); };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cmStep *s = step_on_busy(c.shape, c.busy, c.blocking);
        const std::string whole = outcome(s);
        FullMachinePrefix::Scope cycle;
        FullMachinePrefix *full = FullMachinePrefix::active();
        ASSERT_NE(full, nullptr);
        EXPECT_EQ(outcome(s), whole) << "the walk that finds the free starters";
        const FullMachinePrefix::Bounds *bounds = full->free_bounds();
        ASSERT_NE(bounds, nullptr);
        size_t known = 0;
        for (size_t i = 0; i < c.busy.size(); i++) {
            const int b = bounds->of(served[i], static_cast<size_t>(served[i]->machine_index));
            if (b != INT_MAX) {
                EXPECT_EQ(b, 4 - c.busy[i]) << served[i]->name().data();
                known++;
            }
        }
        // Another machine at a known machine's index has no bound.
        EXPECT_EQ(bounds->of(m(5), static_cast<size_t>(served[0]->machine_index)), INT_MAX);
        EXPECT_GT(known, 0u);
        EXPECT_EQ(outcome(s), whole) << "the walk that goes past them";
        EXPECT_EQ(outcome(s), whole) << "and once more";
        // A starter given back voids what was found.
        FullMachinePrefix::released();
        bounds = full->free_bounds();
        ASSERT_NE(bounds, nullptr);
        EXPECT_TRUE(bounds->free.empty());
    }
}

TEST_F(PlacementTest, TheBlockingSurveyStopsWhereTheFirstSweepCompletesTheStep) {
    // m0..m6, 4 starters each; busy: tasks running on each. Within a cycle
    // the survey of free slots ends at the machine where the first sweep
    // of blocks would complete the step; the placement and the reasons
    // are those of the whole survey, and the machines after are not
    // checked.
    for (int i = 3; i < 7; i++) machine("m" + std::to_string(i), 4);
    struct Case {
        const char *name;
        int tasks, blocking;
        std::vector<int> busy;
        int cluster_limit;  // the step's tasks on the cluster
        // The machines the cycle's first placement checks; none named: those
        // the whole survey checks (a refusal checks them for its reasons).
        std::vector<std::string> checked;
    };
    const std::vector<Case> cases = {
        {"three blocks on the first three", 6, 2, {0, 0, 0, 0, 0, 0, 0}, 100, {"m0", "m1", "m2"}},
        {"the remainder block ends it", 5, 2, {3, 0, 2, 4, 0, 0, 0}, 100, {"m0", "m1", "m2", "m4"}},
        {"a second sweep needs the whole survey",
         8,
         2,
         {0, 0, 3, 3, 4, 4, 4},
         100,
         {"m0", "m1", "m2", "m3"}},
        {"refused by the cluster's task limit", 6, 2, {0, 0, 0, 4, 4, 4, 0}, 4, {}},
        {"refused: too few blocks", 8, 4, {0, 1, 4, 4, 4, 4, 2}, 100, {}},
    };
    auto outcome = [&](cmStep *s) {
        SchedulingReasons::clear();
        std::unique_ptr<Accumulator> acc = place(s);
        std::string out = acc ? "placed" : "refused";
        UiLink<Machine_Allocation> *cur = nullptr;
        for (Machine_Allocation *a = acc ? acc->runlist[0].next(cur) : nullptr; a != nullptr;
             a = acc->runlist[0].next(cur))
            out +=
                std::string(" ") + a->machine->name().data() + ":" + std::to_string(a->num_tasks);
        out += "\n";
        for (const string &r : SchedulingReasons::reasons) out += r.data();
        return out;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cmStep *s = step_on_busy({{c.tasks, c.tasks, 1}}, c.busy, c.blocking);
        s->max_cluster_tasks = s->max_cluster_tasks_virtual = c.cluster_limit;
        seams->start_checks.clear();
        const std::string whole = outcome(s);
        std::vector<std::string> whole_checked;
        for (cmMachine *x : served)
            if (seams->start_checks.count(x->name().data()))
                whole_checked.push_back(x->name().data());
        // The cycle keeps one walk order and what its walks found.
        MachineWalkOrder::Scope order;
        FullMachinePrefix::Scope cycle;
        seams->start_checks.clear();
        EXPECT_EQ(outcome(s), whole) << "the first survey of the cycle";
        std::vector<std::string> checked;
        for (cmMachine *x : served)
            if (seams->start_checks.count(x->name().data())) checked.push_back(x->name().data());
        EXPECT_EQ(checked, c.checked.empty() ? whole_checked : c.checked);
        EXPECT_EQ(outcome(s), whole) << "the survey that goes past the full machines";
    }
}

TEST_F(PlacementTest, WalksPastMachinesNotPreferredPlaceAndRefuseAsTheWholeWalk) {
    // m0..m4 free; the preferences name the machine alone, so the memo
    // knows after the first walk which machines the step does not prefer.
    for (int i = 3; i < 5; i++) machine("m" + std::to_string(i), 4);
    struct Case {
        const char *name;
        std::vector<NodeShape> shape;
        const char *preferences;
    };
    const std::vector<Case> cases = {
        {"the preferred machines complete the node",
         {{2, 2, 1}},
         "(Machine == \"m2\") || (Machine == \"m4\")"},
        {"two nodes on preferred machines",
         {{1, 1, 1}, {1, 2, 2}},
         "(Machine == \"m1\") || (Machine == \"m3\") || (Machine == \"m4\")"},
        {"held back machines complete it", {{3, 3, 1}}, "Machine == \"m3\""},
        {"up to the maximum with held back machines", {{2, 4, 1}}, "Machine == \"m4\""},
        {"refused: more nodes than machines", {{6, 6, 1}}, "Machine == \"m1\""},
    };
    auto outcome = [&](cmStep *s) { return placement_outcome(s); };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cmStep *s = step_of(c.shape);
        nodes(s)[0]->preferences = c.preferences;
        const std::string whole = outcome(s);
        const RequirementMemo::Entry *memo = placement::preference_memo(s);
        ASSERT_NE(memo, nullptr) << "a text of the machine alone";
        FullMachinePrefix::Scope cycle;
        EXPECT_EQ(outcome(s), whole) << "the walk that learns the free starters";
        EXPECT_EQ(outcome(s), whole) << "the walk that goes past the machines not preferred";
        EXPECT_FALSE(placement::whole_walk_again);
    }
}

TEST_F(PlacementTest, TooFewMappedMachinesGiveTheReasonAndNoOtherFabric) {
    cmStep *s = step_of({{2, 2, 1}});
    s->_node_machines[0]->clear(m(1)->machine_index);
    s->_node_machines[0]->clear(m(2)->machine_index);
    const std::string id(s->id().data());
    EXPECT_EQ(place(s), nullptr);
    EXPECT_TRUE(
        has_reason("Not enough machines to start step " + id + ", available = 1, needed = 2\n"));
}

TEST_F(PlacementTest, TheMasterMachineLeadsNodeZeroAndServesNoOtherNode) {
    cls->flags |= ClassRec::FLAG_MASTER_NODE;
    cmMachine *master = machine("mm", 4);
    master->master_node_exclusive = 1;
    // Freed by a virtual preemption: examined in the first pass.
    master->virtuallyPreemptedStepCount = 1;
    cmStep *s = step_of({{3, 3, 1}, {1, 1, 1}});
    std::unique_ptr<Accumulator> acc = place(s);
    ASSERT_NE(acc, nullptr);
    EXPECT_EQ(names(acc.get(), 0), (std::vector<std::string>{"mm", "m0", "m1"}));
    EXPECT_EQ(names(acc.get(), 1), (std::vector<std::string>{"m2"}));
    EXPECT_EQ(acc->task_count, 3) << "the master machine counts no task";
    EXPECT_EQ(acc->master, 0);

    // Without a master machine the step cannot start.
    negotiator->serverpath.do_dequeue(master);
    served.pop_back();
    EXPECT_EQ(place(s), nullptr);
}

TEST_F(PlacementTest, HeldBackMachinesCompleteTheNodesOnceEach) {
    // Only m0 is preferred; the others are held back for every node they
    // fit and may serve only one of them in the end.
    cmMachine *m3 = machine("m3", 4);
    (void)m3;
    struct Case {
        const char *name;
        std::vector<NodeShape> shape;
        const char *preferences;
        std::vector<size_t> sizes;
    };
    const std::vector<Case> cases = {
        {"held back for node 0, placed on node 1",
         {{1, 1, 1}, {1, 1, 1}},
         "Machine == \"m0\"",
         {1, 1}},
        {"the minimum first, then towards the maximum",
         {{1, 2, 1}, {1, 1, 1}},
         "Machine == \"none\"",
         {2, 1}},
        {"held back machines fill up to the maximum", {{2, 4, 1}}, "Machine != \"m3\"", {4}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cmStep *s = step_of(c.shape);
        nodes(s)[0]->preferences = c.preferences;
        std::unique_ptr<Accumulator> acc = place(s);
        ASSERT_NE(acc, nullptr);
        for (size_t i = 0; i < c.sizes.size(); i++)
            EXPECT_EQ(acc->runlist[i].count(), static_cast<int>(c.sizes[i])) << "node " << i;
    }
}

TEST_F(PlacementTest, PreferencesAreOneExpressionOfTheirOwn) {
    cmStep *s = step_of({{1, 1, 1}});
    Node *n = nodes(s)[0];
    struct Case {
        const char *text;
        int m0, m1;
    };
    const std::vector<Case> cases = {
        {"Machine == \"m0\"", 1, 0},
        // Text that would close a surrounding "PREFERENCES = (...)" and
        // add a term of its own is no expression: not determined, so no
        // machine is preferred.
        {"Machine == \"m0\") || (1 == 1", 0, 0},
        {") || TRUE || (", 0, 0},
        {"Machine == \"m0\"\nREQUIREMENTS = TRUE", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        n->preferences = c.text;
        EXPECT_EQ(placement::prefers(s, m(0)), c.m0);
        EXPECT_EQ(placement::prefers(s, m(1)), c.m1);
    }
    // Such a step is still placed, on held-back machines.
    n->preferences = "Machine == \"m0\") || (1 == 1";
    EXPECT_NE(place(s), nullptr);
}

// A preference of the machine's fixed properties answers as a fresh
// evaluation after the machine's record changes; one naming anything else
// (the load) follows that value at once.
TEST_F(PlacementTest, PreferencesFollowTheMachinesValues) {
    cmStep *s = step_of({{1, 1, 1}});
    cmStep *t = step_of({{1, 1, 1}});
    for (int i = 0; i < 2; i++)
        if (m(i)->machine_index < 0) m(i)->machine_index = 40 + i;
    struct Case {
        const char *what;
        const char *text;
        std::function<void()> change;
        int m0, m1;
    } cases[] = {
        {"as made", "Memory >= 2048",
         [&] {
             m(0)->real_memory = 4096;
             m(1)->real_memory = 1024;
             RequirementMemo::machinesChanged();
         },
         1, 0},
        {"asked again", "Memory >= 2048", [] {}, 1, 0},
        {"m0 updated", "Memory >= 2048",
         [&] {
             m(0)->real_memory = 1024;
             RequirementMemo::machinesChanged();
         },
         0, 0},
        {"m1 updated", "Memory >= 2048",
         [&] {
             m(1)->real_memory = 8192;
             RequirementMemo::machinesChanged();
         },
         0, 1},
        {"the load", "LoadAvg < 1.0",
         [&] {
             m(0)->load_average = 0.5;
             m(1)->load_average = 3.0;
         },
         1, 0},
        {"the load moved", "LoadAvg < 1.0",
         [&] {
             m(0)->load_average = 2.0;
             m(1)->load_average = 0.0;
         },
         0, 1},
    };
    for (Case &c : cases) {
        c.change();
        for (cmStep *x : {s, t}) {
            nodes(x)[0]->preferences = c.text;
            EXPECT_EQ(placement::prefers(x, m(0)), c.m0) << c.what;
            EXPECT_EQ(placement::prefers(x, m(1)), c.m1) << c.what;
        }
    }
}

TEST_F(PlacementTest, TheTaskLimitEndsTheScanOrDropsTheMachine) {
    // A node of fixed size beyond the limit drops the machine, as a
    // reservation's selection does; the step cannot be placed.
    for (int whatfor : {0, 1}) {
        SCOPED_TRACE(whatfor);
        cmStep *s = step_of({{2, 2, 2}});
        s->max_cluster_tasks = 3;
        EXPECT_EQ(place(s, whatfor), nullptr);
    }
    // A node of range 1..3 stops at the limit with what it has.
    cmStep *s = step_of({{1, 3, 2}});
    s->max_cluster_tasks = 5;
    std::unique_ptr<Accumulator> acc = place(s, 1);
    ASSERT_NE(acc, nullptr);
    EXPECT_EQ(acc->runlist[0].count(), 2);
    EXPECT_EQ(acc->task_count, 4);
}

// ------------------------------------------------------------ the driver

TEST_F(PlacementTest, FabricsAreTriedInRotationAndEachMachineCheckedOnce) {
    Vector<unsigned long> ids(0, 5);
    ids.insert(11);
    ids.insert(22);
    ids.insert(33);
    cluster.set_networkid_list(ids);
    cmStep *s = step_of({{2, 2, 1}});
    AdapterReq *r = needs_switch(s);
    // m0 and m1 serve the step on fabric 11 only; m2 is refused for the
    // step at its first check.
    seams->good_fabric = {{"m0", 11}, {"m1", 11}};
    seams->refused = {"m2"};
    hard->placement_counter = 6;
    std::unique_ptr<Accumulator> acc = place(s);
    ASSERT_NE(acc, nullptr);
    EXPECT_EQ(acc->fabric, 11u);
    EXPECT_EQ(hard->placement_counter, 7);
    // Index 7 % 3 = 1 (22), then 2 (33), then 0 (11); the refused machine
    // is not examined after the first attempt.
    EXPECT_EQ(seams->fabrics_seen, (std::vector<uint64_t>{22, 22, 33, 33, 11, 11}));
    EXPECT_EQ(seams->start_checks["m2"], 1);
    EXPECT_EQ(MzSwitchAdapter::_use_fabric_global, 0u);

    // Only "sn_all" requirements: one attempt, on the rotation's fabric.
    seams->fabrics_seen.clear();
    seams->good_fabric.clear();
    seams->refused.clear();
    r->name = "sn_all";
    acc = place(s);
    ASSERT_NE(acc, nullptr);
    EXPECT_EQ(acc->fabric, 11u) << "8 % 1 = 0";
}

TEST_F(PlacementTest, AFabricStepOnAClusterWithoutNetworksIsNotPlaced) {
    cmStep *s = step_of({{1, 1, 1}});
    AdapterReq *r = needs_switch(s);
    EXPECT_EQ(place(s), nullptr);
    EXPECT_TRUE(seams->fabrics_seen.empty()) << "no method ran";
    // An IP step needs no fabric.
    r->subsystem = AdapterReq::IP;
    std::unique_ptr<Accumulator> acc = place(s);
    ASSERT_NE(acc, nullptr);
    EXPECT_EQ(acc->fabric, 0u);
}

TEST_F(PlacementTest, AMachineRefusedOnceIsNotExaminedInTheNextAttempt) {
    Vector<unsigned long> ids(0, 5);
    ids.insert(1);
    ids.insert(2);
    cluster.set_networkid_list(ids);
    cmStep *s = step_of({{1, 1, 1}});
    needs_switch(s);
    seams->refused = {"m0", "m1"};
    seams->good_fabric = {{"m2", 1}};
    hard->placement_counter = 0;  // 1 % 2: fabric 2 first, then 1
    std::unique_ptr<Accumulator> acc = place(s);
    ASSERT_NE(acc, nullptr);
    EXPECT_EQ(names(acc.get(), 0), (std::vector<std::string>{"m2"}));
    EXPECT_EQ(seams->start_checks["m0"], 1);
    EXPECT_EQ(seams->start_checks["m1"], 1);
    EXPECT_TRUE(acc->unusable->test(m(0)->machine_index));
}

TEST_F(PlacementTest, APreemptedStepIsTestedOnItsOwnMachines) {
    cmStep *s = step_of({{1, 1, 1}});
    s->state_code = Step::PREEMPTED;
    s->_node_usages.resize(1);
    s->_node_usages[0].push_back({m(0), 1});
    hard->placement_counter = 0;
    const int lock = m(0)->machine_lock.value();
    std::unique_ptr<Accumulator> acc = place(s);
    ASSERT_NE(acc, nullptr);
    EXPECT_EQ(acc->max_nodes, 1);
    EXPECT_EQ(acc->runlist[0].count(), 0);
    EXPECT_EQ(acc->task_count, 0);
    EXPECT_EQ(hard->placement_counter, 0) << "no placement method ran";
    EXPECT_EQ(m(0)->machine_lock.value(), lock);

    // Its user may run no more steps: it does not fit, and is not placed
    // anew either.
    user->maxjobs = 0;
    EXPECT_EQ(place(s), nullptr);
    EXPECT_EQ(hard->placement_counter, 0);
    EXPECT_EQ(m(0)->machine_lock.value(), lock);
}

TEST_F(PlacementTest, NotSharedStepsNeedIdleMachines) {
    cmStep *s = step_of({{4, 4, 1}});
    machine("m3", 4);
    map_all(s);
    s->node_usage = 3;
    hard->idle_machines.setReal(3);
    const std::string id(s->id().data());
    EXPECT_EQ(place(s), nullptr);
    EXPECT_TRUE(has_reason("Not enough idle machines to start step " + id +
                           " which specified \"node_usage = not_shared\", available = 3, "
                           "needed = 4\n"));

    // A scale-across step goes on to the placement.
    s->editStepVars().sv_flags |= StepVars::SV_SCALE_ACROSS;
    SchedulingReasons::clear();
    std::unique_ptr<Accumulator> acc = place(s);
    EXPECT_NE(acc, nullptr);
    hard->idle_machines.setReal(4);
    s->editStepVars().sv_flags = 0;
    EXPECT_NE(place(s), nullptr);
}

TEST_F(PlacementTest, ANowPlacementClearsTheStepsMessages) {
    cmStep *s = step_of({{1, 1, 1}});
    s->setMessages("old reasons");
    ASSERT_NE(place(s), nullptr);
    string text;
    EXPECT_TRUE(s->getMessages(text).empty());
}

TEST_F(PlacementTest, ACoscheduledSetIsPlacedWholeOrNotAtAll) {
    cmJob *job = new cmJob;
    job->get_ref("test");
    cmStep *a = step_of({{1, 1, 1}});
    cmStep *b = step_of({{2, 2, 1}});
    for (cmStep *s : {a, b}) {
        s->editStepVars().flags |= StepVars::FLAG_COSCHEDULE;
        job->addStep(s);
        job->get_ref("step");
        s->_cm_job = job;
    }
    const int lock = m(0)->machine_lock.value();
    a->stepLock().pr();  // as the per-step decision holds it
    std::unique_ptr<Accumulator> acc(hard->schedule_step(a, 0));
    ASSERT_NE(acc, nullptr);
    ASSERT_NE(acc->next_accumulator, nullptr);
    std::vector<std::string> p = PlacementChecker::problems(a, acc.get());
    std::vector<std::string> q = PlacementChecker::problems(b, acc->next_accumulator);
    EXPECT_TRUE(p.empty() && q.empty()) << PlacementChecker::text(p) << PlacementChecker::text(q);
    // The first step's trial use is gone again.
    EXPECT_TRUE(a->_node_usages.empty() || a->_node_usages[0].empty());
    for (int i = 0; i < 3; i++) EXPECT_EQ(m(i)->tasks_running.getVirtual(), 0);

    // The second step cannot fit: the set gets one reason and no placement.
    nodes(b)[0]->min_instances = nodes(b)[0]->max_instances = 4;
    acc.reset(hard->schedule_step(a, 0));
    EXPECT_EQ(acc, nullptr);
    EXPECT_EQ(SchedulingReasons::reasons.size(), 1u);
    EXPECT_TRUE(
        has_reason("Not enough resources to start all job steps in the set of "
                   "coscheduled job steps.\n"));
    for (int i = 0; i < 3; i++) EXPECT_EQ(m(i)->tasks_running.getVirtual(), 0);
    a->stepLock().v();
    EXPECT_EQ(m(0)->machine_lock.value(), lock);

    job->steps.clearList();
    for (cmStep *s : {a, b}) {
        s->_cm_job = nullptr;
        s->_job = nullptr;
        job->rel_ref("step");
    }
    job->rel_ref("test");
}

// ------------------------------------------------------------ host lists

TEST_F(PlacementTest, HostListsPlaceEachNodeOnItsHost) {
    for (int i = 0; i < 3; i++) name_table(m(i));
    cmMachine *inter = machine("mi", 4);
    name_table(inter);
    inter->runpolicy()->machine_mode = MzRunpolicy::MODE_INTERACTIVE;
    cmReservation *res = new cmReservation;
    res->get_ref("test");
    res->id = "r1";
    // Its window outlasts any run: the steps inside fit it.
    res->duration = INT_MAX;
    res->addMachine(m(0));
    res->addMachine(m(1));
    reservations.push_back(res);
    struct Case {
        const char *name;
        std::vector<std::string> hosts;
        bool inside;  // the step runs inside r1
        bool placed;
        const char *reason;  // %s: the step id
    };
    const std::vector<Case> cases = {
        {"every host", {"m2", "m0"}, false, true, nullptr},
        {"a missing host",
         {"m0", "nowhere"},
         false,
         false,
         "Machine nowhere in hostlist is not in the cluster.\n"},
        {"a host outside the reservation",
         {"m0", "m2"},
         true,
         false,
         "Machine m2 in hostlist is not in reservation r1.\n"},
        {"hosts inside the reservation", {"m1", "m0"}, true, true, nullptr},
        {"a machine of the wrong mode",
         {"mi", "m0"},
         false,
         false,
         "Batch step %s cannot run on machine mi, machine mode is interactive\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SchedulingReasons::clear();
        cmStep *s = step_of({{1, 1, 1}, {1, 1, 1}});
        for (size_t i = 0; i < c.hosts.size(); i++) {
            s->host_list.push_back(string(c.hosts[i].c_str()));
            nodes(s)[i]->host_list_index = static_cast<int>(i);
        }
        if (c.inside) {
            s->reservation_id = "r1";
            s->reservation_binding = 4;
            negotiator->global_reservation_path.do_enqueue(res, &res->id);
        }
        std::unique_ptr<Accumulator> acc = place(s);
        if (c.inside) negotiator->global_reservation_path.do_dequeue(&res->id);
        ASSERT_EQ(acc != nullptr, c.placed);
        if (c.placed) {
            EXPECT_EQ(names(acc.get(), 0)[0], c.hosts[0]);
            EXPECT_EQ(names(acc.get(), 1)[0], c.hosts[1]);
        }
        if (c.reason != nullptr) {
            string text;
            dprintfToBuf(text, 2, c.reason, s->id().data());
            EXPECT_TRUE(has_reason(text.data())) << text.data();
        }
    }
}

TEST_F(PlacementTest, HostNamesOfAnyLengthAndBytesAreRefusedByName) {
    name_table(m(0));
    const std::vector<std::string> hosts = {
        std::string(5000, 'a'), "%s%s%n%x", "m0\n", "\x01\xff\xfe", "m0 ", "",
    };
    for (const std::string &h : hosts) {
        SCOPED_TRACE(h.size());
        SchedulingReasons::clear();
        cmStep *s = step_of({{1, 1, 1}});
        s->host_list.push_back(string(h.c_str()));
        nodes(s)[0]->host_list_index = 0;
        EXPECT_EQ(place(s), nullptr);
        const std::string want = "Machine " + h + " in hostlist is not in the cluster.\n";
        EXPECT_TRUE(has_reason(want)) << "the name is an argument, never a format";
        Machine *made = Machine::find_machine(h.c_str());
        EXPECT_EQ(made, nullptr) << "a lookup makes no machine";
        if (made != nullptr) made->rel_ref("test");
    }
    // A node whose host index is outside the list is refused, not read.
    cmStep *s = step_of({{1, 1, 1}});
    nodes(s)[0]->host_list_index = 3;
    EXPECT_EQ(place(s), nullptr);
}

TEST_F(PlacementTest, HostListsNeedTheClustersFloatingResources) {
    name_table(m(0));
    cluster.resources.add("licenses", 1);
    cmStep *s = step_of({{1, 1, 1}});
    s->host_list.push_back(string("m0"));
    nodes(s)[0]->host_list_index = 0;
    UiLink<Task> *tc = nullptr;
    Task *t = nodes(s)[0]->tasks._list.next(tc);
    ResourceReq *r = new ResourceReq("licenses", 2);
    t->resources.insert_last(r);
    // The cluster-wide check refuses such a step first; the method keeps
    // its own test.
    Accumulator acc(1);
    EXPECT_EQ(hard->schedule_by_hostlist(s, &acc, 0, 0), -1);
    EXPECT_TRUE(has_reason("Floating consumable resources are not sufficient.\n"));
    EXPECT_EQ(acc.runlist[0].count(), 0);
    r->amount = 1;
    EXPECT_NE(place(s), nullptr);
}

TEST_F(PlacementTest, HostListFailingOnlyForAdaptersTriesTheNextFabric) {
    for (int i = 0; i < 3; i++) name_table(m(i));
    Vector<unsigned long> ids(0, 5);
    ids.insert(5);
    ids.insert(6);
    cluster.set_networkid_list(ids);
    cmStep *s = step_of({{1, 1, 1}, {1, 1, 1}});
    s->host_list.push_back(string("m0"));
    s->host_list.push_back(string("m1"));
    nodes(s)[0]->host_list_index = 0;
    nodes(s)[1]->host_list_index = 1;
    needs_switch(s);
    seams->good_fabric = {{"m0", 5}, {"m1", 5}};
    hard->placement_counter = 0;  // 6 first, then 5
    std::unique_ptr<Accumulator> acc = place(s);
    ASSERT_NE(acc, nullptr);
    EXPECT_EQ(acc->fabric, 5u);
    // One refused for another cause: no other fabric helps.
    seams->refused = {"m1"};
    seams->fabrics_seen.clear();
    EXPECT_EQ(place(s), nullptr);
    EXPECT_EQ(seams->fabrics_seen.size(), 3u) << "m0's probe and check, m1's probe: one fabric";
}

// ------------------------------------------------------------ geometry rows

std::vector<std::string> slot_names(Slot *head) {
    std::vector<std::string> out;
    for (Slot *x = head; x != nullptr; x = x->next) out.push_back(x->machine->name().data());
    return out;
}

TEST_F(PlacementTest, GeometryRowsTakeMachinesAtOrBelowTheirFirstRow) {
    cmMachine *m3 = machine("m3", 4);
    // Groups of 2, 4 and 1 tasks: rows 0, 1, 2 are nodes 1, 0, 2.
    cmStep *s = step_of({{1, 1, 2}, {1, 1, 4}, {1, 1, 1}});
    s->task_geometry = "{(0,1)(2,3,4,5)(6)}";
    for (int n : {1, 0, 2}) s->_node_order.insert(n);
    s->_node_qualified[m(0)->machine_index] = 1;
    s->_node_qualified[m(1)->machine_index] = 1;
    s->_node_qualified[m(2)->machine_index] = 0;
    s->_node_qualified[m3->machine_index] = 2;
    Accumulator acc(7);
    acc.worker = 3;
    int to_go = 3;
    // Below the top row a machine becomes a candidate of its first row,
    // and of the next while the row it joined had one ahead of it.
    EXPECT_EQ(hard->check_all_nodes(s, &acc, m(0), to_go, 0), 0);
    EXPECT_EQ(slot_names(acc.slots[0]), (std::vector<std::string>{"m0"}));
    EXPECT_EQ(hard->check_all_nodes(s, &acc, m(1), to_go, 0), 0);
    EXPECT_EQ(slot_names(acc.slots[0]), (std::vector<std::string>{"m0", "m1"}));
    EXPECT_EQ(slot_names(acc.slots[2]), (std::vector<std::string>{"m1"}));
    EXPECT_EQ(acc.num_slot[0], 2);
    // A machine first qualified for row 2 is never offered rows 0 and 1.
    EXPECT_EQ(hard->check_all_nodes(s, &acc, m3, to_go, 0), 0);
    EXPECT_EQ(slot_names(acc.slots[0]), (std::vector<std::string>{"m0", "m1"}));
    EXPECT_EQ(slot_names(acc.slots[2]), (std::vector<std::string>{"m1", "m3"}));
    EXPECT_EQ(acc.runlist[1].count(), 0);
    // The top row's machine is placed at once.
    hard->check_all_nodes(s, &acc, m(2), to_go, 0);
    EXPECT_EQ(names(&acc, 1), (std::vector<std::string>{"m2"}));
    EXPECT_GE(acc.top_row, 1);
    EXPECT_GE(acc.task_count, 4);
    // A machine already examined and not able to run a row is passed
    // over; an unusable one is not offered at all.
    acc.unusable->set(m(0)->machine_index);
    const int before = acc.num_slot[0];
    EXPECT_EQ(hard->check_all_nodes(s, &acc, m(0), to_go, 0), 0);
    EXPECT_LE(acc.num_slot[0], before);
}

TEST_F(PlacementTest, GeometryWalksPastMachinesWithTooFewFreeStartersAsTheWholeWalk) {
    // m0..m6, 4 starters each; busy: tasks running on each. The first walk
    // of the cycle finds the machines' free starters; the next goes past
    // those with fewer than every open row needs, recording the rows each
    // is passed over for in its place.
    for (int i = 3; i < 7; i++) machine("m" + std::to_string(i), 4);
    struct Case {
        const char *name;
        std::vector<NodeShape> shape;
        const char *geometry;
        std::vector<int> order;  // the rows' nodes
        std::vector<int> busy;
        int qualified_m3 = 0;  // the first row m3 may serve
    };
    const std::vector<Case> cases = {
        {"two rows past machines with one free",
         {{1, 1, 2}, {1, 1, 3}},
         "{(0,1)(2,3,4)}",
         {1, 0},
         {3, 3, 4, 2, 1, 0, 0}},
        {"a lower row's candidate before the top row's machine",
         {{1, 1, 1}, {1, 1, 3}, {1, 1, 2}},
         "{(0)(1,2,3)(4,5)}",
         {1, 2, 0},
         {3, 4, 2, 3, 3, 0, 4}},
        {"a machine first qualified for a lower row",
         {{1, 1, 1}, {1, 1, 2}, {1, 1, 1}},
         "{(0)(1,2)(3)}",
         {1, 0, 2},
         {4, 3, 3, 0, 3, 2, 1},
         1},
        {"refused: no room for the large row",
         {{1, 1, 4}, {1, 1, 1}},
         "{(0,1,2,3)(4)}",
         {0, 1},
         {1, 2, 3, 1, 2, 1, 3}},
        {"refused: the run reaches the end",
         {{1, 1, 3}, {1, 1, 3}},
         "{(0,1,2)(3,4,5)}",
         {0, 1},
         {0, 4, 2, 2, 2, 2, 2}},
    };
    auto outcome = [&](cmStep *s) { return placement_outcome(s); };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cmStep *s = step_on_busy(c.shape, c.busy, 0);
        s->task_geometry = c.geometry;
        for (int n : c.order) s->_node_order.insert(n);
        s->_node_qualified[served[3]->machine_index] = c.qualified_m3;
        const std::string whole = outcome(s);
        MachineWalkOrder::Scope order;
        FullMachinePrefix::Scope cycle;
        FullMachinePrefix *full = FullMachinePrefix::active();
        ASSERT_NE(full, nullptr);
        EXPECT_EQ(outcome(s), whole) << "the walk that finds the free starters";
        const FullMachinePrefix::Bounds *bounds = full->free_bounds();
        ASSERT_NE(bounds, nullptr);
        EXPECT_FALSE(bounds->free.empty());
        EXPECT_EQ(outcome(s), whole) << "the walk that goes past them";
        EXPECT_EQ(outcome(s), whole) << "and once more";
    }
}

TEST_F(PlacementTest, GeometryGoesPastTheKnownFullHeadAsTheWholeWalk) {
    // m0..m6, 4 starters each; busy: tasks running on each; master: the
    // machines that serve only a master node. A walk by nodes of the cycle
    // finds the full machines at the head of the order; a geometry walk
    // then goes past them without a look at each and places or refuses as
    // the whole walk, with the same reasons.
    for (int i = 3; i < 7; i++) machine("m" + std::to_string(i), 4);
    struct Case {
        const char *name;
        std::vector<NodeShape> shape;
        const char *geometry;
        std::vector<int> order;  // the rows' nodes
        std::vector<int> busy;
        std::vector<int> master;
        size_t head;  // the full machines the walk by nodes finds
    };
    const std::vector<Case> cases = {
        {"placed past the full head",
         {{1, 1, 2}, {1, 1, 1}},
         "{(0,1)(2)}",
         {0, 1},
         {4, 4, 4, 3, 0, 2, 0},
         {},
         3},
        {"refused: the head and the rest too busy",
         {{1, 1, 3}, {1, 1, 2}},
         "{(0,1,2)(3,4)}",
         {0, 1},
         {4, 4, 4, 4, 2, 3, 3},
         {},
         4},
        {"refused: a master machine in the head",
         {{1, 1, 3}, {1, 1, 1}},
         "{(0,1,2)(3)}",
         {0, 1},
         {4, 4, 4, 2, 3, 3, 2},
         {1},
         3},
        {"placed: a master machine in the head",
         {{1, 1, 2}, {1, 1, 2}},
         "{(0,1)(2,3)}",
         {0, 1},
         {4, 4, 3, 2, 0, 1, 4},
         {0},
         2},
    };
    auto outcome = [&](cmStep *s) { return placement_outcome(s); };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t i = 0; i < c.busy.size(); i++) {
            served[i]->tasks_running.setReal(c.busy[i]);
            served[i]->master_node_exclusive = 0;
        }
        for (int i : c.master) served[static_cast<size_t>(i)]->master_node_exclusive = 1;
        cmStep *s = step_of(c.shape);
        s->task_geometry = c.geometry;
        for (int n : c.order) s->_node_order.insert(n);
        const std::string whole = outcome(s);
        MachineWalkOrder::Scope order;
        FullMachinePrefix::Scope cycle;
        FullMachinePrefix *full = FullMachinePrefix::active();
        ASSERT_NE(full, nullptr);
        outcome(step_of({{1, 1, 1}}));  // finds the full head
        ASSERT_EQ(full->size(), c.head);
        EXPECT_EQ(outcome(s), whole) << "the walk that goes past the head";
        EXPECT_EQ(outcome(s), whole) << "and once more";
    }
    for (cmMachine *x : served) x->master_node_exclusive = 0;
}

TEST_F(PlacementTest, GeometryGoesPastMachinesNotPreferredAsTheWholeWalk) {
    // m0..m6, 4 starters each; busy: tasks running on each. Rows of 3 and
    // 1 tasks; the preferences name the machine alone, so the memo knows
    // which machines the step does not prefer. Once the lower row has a
    // candidate, the walk goes past those machines unchecked; the first
    // candidate, preferred or not, is what the row is filled from, so a
    // machine not preferred is never gone past before the row has one.
    for (int i = 3; i < 7; i++) machine("m" + std::to_string(i), 4);
    struct Case {
        const char *name;
        std::vector<int> busy;
        const char *preferences;
        std::vector<std::string> unchecked;  // by the walk that goes past
    };
    const std::vector<Case> cases = {
        {"placed: a candidate not preferred comes first",
         {2, 2, 0, 0, 0, 0, 0},
         "(Machine == \"m1\") || (Machine == \"m5\") || (Machine == \"m6\")",
         {"m2", "m3", "m4"}},
        {"placed: the preferred candidate comes first",
         {0, 2, 0, 2, 0, 0, 0},
         "(Machine == \"m1\") || (Machine == \"m5\")",
         {"m2", "m3", "m4"}},
        {"completed after the walk: the whole walk again",
         {2, 0, 0, 0, 0, 0, 0},
         "Machine == \"m6\"",
         {}},
        {"refused: the whole walk again", {3, 2, 2, 1, 2, 2, 2}, "Machine == \"m6\"", {}},
        {"placed: no candidate below, nothing gone past",
         {0, 0, 0, 0, 0, 0, 0},
         "Machine == \"m4\"",
         {}},
    };
    auto outcome = [&](cmStep *s) {
        seams->start_checks.clear();
        return placement_outcome(s);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t i = 0; i < c.busy.size(); i++) served[i]->tasks_running.setReal(c.busy[i]);
        cmStep *s = step_of({{1, 1, 3}, {1, 1, 1}});
        s->task_geometry = "{(0,1,2)(3)}";
        for (int n : {0, 1}) s->_node_order.insert(n);
        nodes(s)[0]->preferences = c.preferences;
        const std::string whole = outcome(s);
        ASSERT_NE(placement::preference_memo(s), nullptr) << "a text of the machine alone";
        MachineWalkOrder::Scope order;
        FullMachinePrefix::Scope cycle;
        EXPECT_EQ(outcome(s), whole) << "the walk that learns the free starters";
        EXPECT_EQ(outcome(s), whole) << "the walk that goes past the machines not preferred";
        for (const std::string &name : c.unchecked)
            EXPECT_EQ(seams->start_checks.count(name), 0u) << name << " gone past";
        EXPECT_FALSE(placement::whole_walk_again);
    }
}

// ------------------------------------------------------------ randomized

// Small clusters and steps of every shape, from fixed seeds: whatever the
// placement returns must pass the checker, and a failed placement leaves
// every machine as it was (place() checks both).
// The top-dog search's quick pass skips a placement only where the free
// task slots rule it out; such a placement would have failed. Steps by
// nodes, packing, blocking and task geometry on random clusters (starters
// and class initiators in use).
TEST_F(PlacementTest, TheSlotCountRulesOutOnlyPlacementsThatFail) {
    for (int i = 3; i < 6; i++) machine("m" + std::to_string(i), 4);
    std::map<int, int> ruled, placed, failed_anyway;
    placement::SlotMachines kept;  // shared by every step: rebuilt for each
    for (unsigned seed = 1; seed <= 60; seed++) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        auto pick = [&rng](int lo, int hi) {
            return std::uniform_int_distribution<int>(lo, hi)(rng);
        };
        for (cmMachine *x : served) {
            x->max_starters = pick(1, 4);
            x->tasks_running.setReal(pick(0, 4));
            if (RunClassRec *rc = x->runclasses.do_find("small"))
                rc->initiators_in_use.setReal(pick(0, 4));
        }
        for (int k = 0; k < 6; k++) {
            SCOPED_TRACE(k);
            SchedulingReasons::clear();
            const int kind = pick(0, 3);  // nodes, packing, blocking, geometry
            std::vector<NodeShape> shape;
            const int node_count = kind == 1 || kind == 2 ? 1 : pick(1, 3);
            for (int n = 0; n < node_count; n++) {
                const int lo = kind == 1 || kind == 2 ? pick(1, 14) : kind == 3 ? 1 : pick(0, 3);
                const int hi = kind == 0 ? lo + pick(0, 2) : lo;
                shape.push_back({lo, hi, kind == 1 || kind == 2 ? 1 : pick(1, 3)});
            }
            cmStep *s = step_of(shape);
            for (cmMachine *x : served)
                if (pick(0, 4) == 0)
                    s->_node_machines[pick(0, node_count - 1)]->clear(x->machine_index);
            if (kind == 1) {
                s->editStepVars().blocking_type = 1;
            } else if (kind == 2) {
                s->editStepVars().blocking_type = 2;
                s->editStepVars().blocking_factor = pick(1, 3);
            } else if (kind == 3) {
                s->task_geometry = "{(0)}";
                for (int n = 0; n < node_count; n++) s->_node_order.insert(n);
            }
            const bool out = placement::slots_rule_out(s, nodes(s));
            EXPECT_EQ(placement::slots_rule_out(s, nodes(s), &kept), out)
                << "the kept machine lists answer as the map";
            std::unique_ptr<Accumulator> acc = place(s);
            if (out) {
                ruled[kind]++;
                EXPECT_EQ(acc, nullptr) << "a ruled-out step of shape " << kind << " was placed";
            } else if (acc) {
                placed[kind]++;
            } else {
                failed_anyway[kind]++;
            }
        }
    }
    for (int kind = 0; kind < 4; kind++) {
        SCOPED_TRACE(kind);
        EXPECT_GT(ruled[kind], 0);
        EXPECT_GT(placed[kind], 0);
    }
    EXPECT_GT(failed_anyway[0] + failed_anyway[3], 0)
        << "the count is a necessary test, not a sufficient one";
}

// The machine lists a top-dog search keeps for the slot count: the mapped
// machines in index order with the step's run class, the same answers as
// the walk of the map while only the amounts change, and rebuilt when the
// map, the step or the machine table changes.
TEST_F(PlacementTest, TheKeptMachineListsFollowTheMapAndAnswerAsIt) {
    cmStep *s = step_of({{3, 3, 2}});
    placement::SlotMachines kept;
    EXPECT_TRUE(kept.refresh(s));
    EXPECT_FALSE(kept.refresh(s));
    ASSERT_EQ(kept.node(0).size(), served.size());
    for (size_t i = 0; i < served.size(); i++) {
        EXPECT_EQ(kept.node(0)[i].machine, served[i]);
        EXPECT_EQ(kept.node(0)[i].runclass, served[i]->runclasses.do_find("small"));
    }
    EXPECT_TRUE(kept.node(1).empty());
    EXPECT_TRUE(kept.node(-1).empty());
    struct Case {
        const char *what;
        int running, in_use;  // on every machine (4 starters)
        bool out;
    } cases[] = {
        {"all free", 0, 0, false},
        {"two starters free", 2, 0, false},
        {"one starter free", 3, 0, true},
        {"class initiators used up", 0, 3, true},
        {"two initiators free", 0, 2, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (cmMachine *x : served) {
            x->tasks_running.setReal(c.running);
            if (RunClassRec *rc = x->runclasses.do_find("small"))
                rc->initiators_in_use.setReal(c.in_use);
        }
        kept.touched_all();  // amounts set outside a move of the space
        EXPECT_EQ(placement::slots_rule_out(s, nodes(s)), c.out);
        EXPECT_EQ(placement::slots_rule_out(s, nodes(s), &kept), c.out);
        EXPECT_EQ(kept.builds(), 1) << "the amounts alone change no list";
    }
    for (cmMachine *x : served) {
        x->tasks_running.setReal(0);
        if (RunClassRec *rc = x->runclasses.do_find("small")) rc->initiators_in_use.setReal(0);
    }
    // A machine leaving the map: rebuilt without it, and the node now
    // lacks a third machine.
    s->_node_machines[0]->clear(served[1]->machine_index);
    EXPECT_TRUE(placement::slots_rule_out(s, nodes(s), &kept));
    EXPECT_EQ(kept.builds(), 2);
    ASSERT_EQ(kept.node(0).size(), served.size() - 1);
    EXPECT_EQ(kept.node(0)[1].machine, served[2]);
    // Another step, a new machine in the table: rebuilt each time.
    cmStep *other = step_of({{3, 3, 2}});
    EXPECT_FALSE(placement::slots_rule_out(other, nodes(other), &kept));
    EXPECT_EQ(kept.builds(), 3);
    EXPECT_FALSE(kept.refresh(other));
    machine("m3", 4);
    map_all(other);
    EXPECT_TRUE(kept.refresh(other));
    EXPECT_EQ(kept.node(0).size(), served.size());
}

// The next search of a step of the same class and map takes the lists of
// the last one: a machine that has got a run record of the class since is
// found with it, and a map or a class of its own makes lists of its own.
TEST_F(PlacementTest, TheMachineListsOfTheLastSearchServeTheNextOneAsTheMachinesStandNow) {
    auto owned = std::make_unique<cmMachine>(string("bare"));
    owned->setOwnRunpolicy(std::make_unique<MzRunpolicy>("general"));
    owned->get_ref("fixture");
    cmMachine *bare = owned.get();
    machines.push_back(std::move(owned));
    serve(bare, 4);
    auto entry_of = [](const placement::SlotMachines &k, cmMachine *x) {
        for (const placement::SlotMachines::Entry &e : k.node(0))
            if (e.machine == x) return &e;
        return static_cast<const placement::SlotMachines::Entry *>(nullptr);
    };
    cmStep *s = step_of({{1, 1, 1}});
    map_all(s);
    {
        placement::SlotMachines first;
        ASSERT_TRUE(first.refresh(s));
        ASSERT_NE(entry_of(first, bare), nullptr);
        EXPECT_EQ(entry_of(first, bare)->runclass, nullptr);
    }
    RunClassRec *got = bare->get_runclass(cls);
    ASSERT_NE(got, nullptr);
    cmStep *same = step_of({{1, 1, 1}});
    map_all(same);
    placement::SlotMachines next;
    ASSERT_TRUE(next.refresh(same));
    ASSERT_EQ(next.node(0).size(), served.size());
    ASSERT_NE(entry_of(next, bare), nullptr);
    EXPECT_EQ(entry_of(next, bare)->runclass, got) << "the record added since is seen";
    for (const placement::SlotMachines::Entry &e : next.node(0))
        if (e.machine != bare) {
            EXPECT_EQ(e.runclass, e.machine->runclasses.do_find("small"));
        }

    // Another map: lists of its own.
    cmStep *fewer = step_of({{1, 1, 1}});
    map_all(fewer);
    fewer->_node_machines[0]->clear(bare->machine_index);
    placement::SlotMachines other;
    ASSERT_TRUE(other.refresh(fewer));
    EXPECT_EQ(other.node(0).size(), served.size() - 1);
    EXPECT_EQ(entry_of(other, bare), nullptr);

    // A step of no class: no run record on any machine.
    cmStep *classless = step_of({{1, 1, 1}});
    map_all(classless);
    classless->_class_rec = nullptr;
    placement::SlotMachines none;
    EXPECT_TRUE(none.refresh(classless));
    EXPECT_EQ(none.node(0).size(), served.size());
    for (const placement::SlotMachines::Entry &e : none.node(0)) EXPECT_EQ(e.runclass, nullptr);
    classless->_class_rec = cls;
}

// The free slots the kept lists read at a probe stand for the next probes
// until the machine is reported charged (touched), every machine is
// (touched_all) or the range of spaces is another: then they are read
// again. A node wants all four machines; m1 is filled after the first
// probe, which rules the step out once m1 is read again.
TEST_F(PlacementTest, TheKeptFreeSlotsAreReadAgainWhereAChargeMayHaveChangedThem) {
    machine("m3", 4);
    struct Case {
        const char *what;
        int report;  // 0 none, 1 m1 touched, 2 m0 touched, 3 all, 4 another range
        bool out;
        long reads;  // machines read at the second probe
    } cases[] = {
        {"nothing reported: kept", 0, false, 0},    {"m1 touched: read again", 1, true, 1},
        {"m0 touched: m0 read again", 2, false, 1}, {"all touched", 3, true, 4},
        {"another range of spaces", 4, true, 4},
    };
    VirtualSpaces *vs = virtual_spaces();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmStep *s = step_of({{4, 4, 2}});
        map_all(s);
        placement::SlotMachines kept;
        served[1]->tasks_running.setReal(0);
        ASSERT_FALSE(placement::slots_rule_out(s, nodes(s), &kept));
        EXPECT_EQ(kept.reads(), 4);
        served[1]->tasks_running.setReal(4);
        const int first = vs->current_index, last = vs->last_index;
        if (c.report == 1) kept.touched(served[1]);
        if (c.report == 2) kept.touched(served[0]);
        if (c.report == 3) kept.touched_all();
        if (c.report == 4) vs->current_index = vs->last_index = hard->addVirtualSpace(NOW + 10);
        EXPECT_EQ(placement::slots_rule_out(s, nodes(s), &kept), c.out);
        EXPECT_EQ(kept.reads() - 4, c.reads);
        EXPECT_TRUE(placement::slots_rule_out(s, nodes(s))) << "the walk of the map reads all";
        if (c.report == 4) {
            hard->removeVirtualSpace(vs->current_index);
            vs->current_index = first;
            vs->last_index = last;
        }
    }
    served[1]->tasks_running.setReal(0);
}

// In the quick pass a ruled-out placement is answered without walking the
// machines, and counts as a placement as before (the fabric rotation goes
// on); other steps are placed as always, and outside the pass nothing is
// skipped.
TEST_F(PlacementTest, TheQuickPassSkipsOnlyWhatTheSlotsRuleOut) {
    struct Case {
        const char *what;
        int running;  // tasks running on every machine (4 slots)
        int blocking;
        bool quick, refuse, skipped, placed;
    } cases[] = {
        {"no slot free: skipped", 4, 0, true, false, true, false},
        {"no slot free, blocking: skipped", 4, 2, true, false, true, false},
        {"no slot free, outside the pass: walked", 4, 0, false, false, false, false},
        {"slots free: placed", 0, 0, true, false, false, true},
        {"slots free, start class refuses: walked", 0, 0, true, true, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (cmMachine *x : served) {
            x->tasks_running.setReal(c.running);
            if (c.refuse) seams->refused.insert(std::string(x->name().data()));
        }
        cmStep *s = step_of({{2, 2, 1}});
        s->editStepVars().blocking_type = c.blocking;
        s->editStepVars().blocking_factor = 1;
        seams->start_checks.clear();
        const int counter = hard->placement_counter;
        const long skipped = placement::QuickTopDogProbe::skipped;
        placement::QuickTopDogProbe::on = c.quick;
        std::unique_ptr<Accumulator> acc = place(s);
        placement::QuickTopDogProbe::on = false;
        EXPECT_EQ(acc != nullptr, c.placed);
        EXPECT_EQ(hard->placement_counter, counter + 1);
        EXPECT_EQ(placement::QuickTopDogProbe::skipped, skipped + (c.skipped ? 1 : 0));
        EXPECT_EQ(seams->start_checks.empty(), c.skipped) << "machines walked";
        seams->refused.clear();
    }
    for (cmMachine *x : served) x->tasks_running.setReal(0);
}

// The quick walk (logs off) places every step where the full walk (a log
// on) does; a refusal has the same reasons in the same order, the same
// bookkeeping and the same checks; only a placement that succeeds may
// leave the checks of full machines out.
TEST_F(PlacementTest, TheQuickWalkPlacesAsTheFullWalkAndRefusesWithItsReasons) {
    for (int i = 3; i < 8; i++) machine("m" + std::to_string(i), 4);
    const int seeds = 80;
    const std::vector<std::string> prefs = {"", "Machine == \"m1\" || Machine == \"m4\"",
                                            "Machine != \"m0\""};
    struct Walk {
        bool placed = false;
        std::vector<std::vector<std::string>> runlists;
        std::vector<std::string> reasons;
        std::vector<int> reusable, checked;
        int unusable = 0, counter = 0;
        std::map<std::string, int> checks;
    };
    int placed = 0, refused = 0, spared = 0;
    std::map<int, int> placed_by_kind, refused_by_kind;
    for (int seed = 1; seed <= seeds; seed++) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(static_cast<unsigned>(seed));
        auto pick = [&rng](int lo, int hi) {
            return std::uniform_int_distribution<int>(lo, hi)(rng);
        };
        for (cmMachine *x : served) {
            x->max_starters = pick(1, 4);
            x->tasks_running.setReal(pick(0, 4));
            x->master_node_exclusive = pick(0, 7) == 0;
            if (RunClassRec *rc = x->runclasses.do_find("small"))
                rc->initiators_in_use.setReal(pick(0, 3));
        }
        cls->flags = pick(0, 4) == 0 ? ClassRec::FLAG_MASTER_NODE : 0;
        seams->refused.clear();
        for (cmMachine *x : served)
            if (pick(0, 5) == 0) seams->refused.insert(std::string(x->name().data()));
        for (int k = 0; k < 4; k++) {
            SCOPED_TRACE(k);
            const int kind = pick(0, 3);  // nodes, packing, blocking, geometry
            std::vector<NodeShape> shape;
            const int node_count = kind == 1 || kind == 2 ? 1 : pick(1, 3);
            for (int n = 0; n < node_count; n++) {
                const int lo = kind == 1 || kind == 2 ? pick(1, 14) : kind == 3 ? 1 : pick(1, 3);
                const int hi = kind == 0 ? lo + pick(0, 2) : lo;
                shape.push_back({lo, hi, kind == 1 || kind == 2 ? 1 : pick(1, 4)});
            }
            SCOPED_TRACE("shape " + std::to_string(kind));
            cmStep *s = step_of(shape);
            for (cmMachine *x : served)
                if (pick(0, 5) == 0)
                    s->_node_machines[pick(0, node_count - 1)]->clear(x->machine_index);
            nodes(s)[0]->preferences = prefs[static_cast<size_t>(pick(0, 2))].c_str();
            if (kind == 1) {
                s->editStepVars().blocking_type = 1;
            } else if (kind == 2) {
                s->editStepVars().blocking_type = 2;
                s->editStepVars().blocking_factor = pick(1, 3);
            } else if (kind == 3) {
                s->task_geometry = "{(0)}";
                for (int n = 0; n < node_count; n++) s->_node_order.insert(n);
                for (cmMachine *x : served) s->_node_qualified[x->machine_index] = pick(-1, 1);
            }
            auto walk = [&](uint64_t log) {
                Walk w;
                LogCapture capture(log);
                SchedulingReasons::clear();
                seams->start_checks.clear();
                const int counter = hard->placement_counter;
                std::unique_ptr<Accumulator> acc = place(s);
                w.counter = hard->placement_counter - counter;
                hard->placement_counter = counter;
                w.placed = acc != nullptr;
                for (const string &r : SchedulingReasons::reasons) w.reasons.push_back(r.data());
                w.checks = seams->start_checks;
                if (acc) {
                    for (int i = 0; i < node_count; i++) w.runlists.push_back(names(acc.get(), i));
                    for (int i = 0; i < node_count; i++)
                        w.reusable.push_back(acc->reusable[i] ? acc->reusable[i]->ones() : -1);
                }
                return w;
            };
            const Walk quick = walk(0), full = walk(D_LOCKING);
            ASSERT_EQ(quick.placed, full.placed);
            EXPECT_EQ(quick.counter, full.counter);
            (full.placed ? placed_by_kind : refused_by_kind)[kind]++;
            if (full.placed) {
                placed++;
                EXPECT_EQ(quick.runlists, full.runlists);
                EXPECT_EQ(quick.reusable, full.reusable);
                int q = 0, f = 0;
                for (auto &c : quick.checks) q += c.second;
                for (auto &c : full.checks) f += c.second;
                EXPECT_LE(q, f);
                if (q < f) spared++;
            } else {
                refused++;
                EXPECT_EQ(quick.reasons, full.reasons);
                EXPECT_EQ(quick.checks, full.checks);
            }
        }
    }
    EXPECT_GT(placed, 0);
    EXPECT_GT(refused, 0);
    EXPECT_GT(spared, 0) << "the quick walk passed full machines over";
    for (int kind = 0; kind < 4; kind++) {
        EXPECT_GT(placed_by_kind[kind], 0) << "shape " << kind;
        EXPECT_GT(refused_by_kind[kind], 0) << "shape " << kind;
    }
    cls->flags = 0;
    for (cmMachine *x : served) {
        x->tasks_running.setReal(0);
        x->master_node_exclusive = 0;
    }
}

TEST_F(PlacementTest, RandomClustersAndStepsGiveValidPlacementsOrNone) {
    for (int i = 0; i < 3; i++) name_table(m(i));
    for (int i = 3; i < 6; i++) name_table(machine("m" + std::to_string(i), 4));
    for (cmMachine *x : served)
        x->adapter_list.insert_last(new MzSwitchAdapter("sn0", "sn_all", 8));
    const std::vector<std::string> hosts = {"m0", "m1", "m2", "m3", "m4", "m5", "ghost"};
    const std::vector<std::string> prefs = {"", "Machine == \"m1\" || Machine == \"m4\"",
                                            "Machine != \"m0\"", "Machine == \"m2\") || (1"};
    int placed = 0, refused = 0;
    std::map<int, int> placed_by_kind;
    for (unsigned seed = 1; seed <= 40; seed++) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        auto pick = [&rng](int lo, int hi) {
            return std::uniform_int_distribution<int>(lo, hi)(rng);
        };
        for (cmMachine *x : served) {
            x->max_starters = pick(1, 6);
            x->tasks_running.setReal(pick(0, 2));
            x->master_node_exclusive = pick(0, 5) == 0;
            x->virtuallyPreemptedStepCount = pick(0, 3) == 0;
            x->runpolicy()->machine_mode =
                pick(0, 6) == 0 ? MzRunpolicy::MODE_INTERACTIVE : MzRunpolicy::MODE_GENERAL;
        }
        cls->flags = pick(0, 3) == 0 ? ClassRec::FLAG_MASTER_NODE : 0;
        Vector<unsigned long> ids(0, 5);
        const int fabrics = pick(0, 3);
        for (int f = 1; f <= fabrics; f++) ids.insert(static_cast<unsigned long>(f));
        cluster.set_networkid_list(ids);
        seams->good_fabric.clear();
        seams->refused.clear();
        for (cmMachine *x : served) {
            const std::string name(x->name().data());
            if (pick(0, 2) == 0) seams->good_fabric[name] = static_cast<uint64_t>(pick(1, 3));
            if (pick(0, 7) == 0) seams->refused.insert(name);
        }
        for (int k = 0; k < 6; k++) {
            SCOPED_TRACE(k);
            SchedulingReasons::clear();
            const int kind = pick(0, 4);  // nodes, host list, packing, blocking, geometry
            std::vector<NodeShape> shape;
            const int node_count = kind >= 2 && kind <= 3 ? 1 : pick(1, 3);
            for (int n = 0; n < node_count; n++) {
                // A blocked step's one node counts tasks; a geometry's
                // nodes are one machine each.
                const int lo = kind >= 2 && kind <= 3 ? pick(1, 12) : kind == 4 ? 1 : pick(1, 2);
                const int hi = kind >= 2 && kind <= 4 ? lo : lo + pick(0, 2);
                shape.push_back({lo, hi, kind >= 2 && kind <= 3 ? 1 : pick(1, 3)});
            }
            cmStep *s = step_of(shape);
            // Some machines outside the map.
            for (cmMachine *x : served)
                if (pick(0, 4) == 0)
                    s->_node_machines[pick(0, node_count - 1)]->clear(x->machine_index);
            nodes(s)[0]->preferences = prefs[static_cast<size_t>(pick(0, 3))].c_str();
            if (kind == 1) {
                for (int n = 0; n < node_count; n++) {
                    s->host_list.push_back(hosts[static_cast<size_t>(pick(0, 6))].c_str());
                    nodes(s)[static_cast<size_t>(n)]->host_list_index = n;
                }
            } else if (kind == 2) {
                s->editStepVars().blocking_type = 1;
            } else if (kind == 3) {
                s->editStepVars().blocking_type = 2;
                s->editStepVars().blocking_factor = pick(1, 4);
            } else if (kind == 4) {
                s->task_geometry = "{(0)}";
                for (int n = 0; n < node_count; n++) s->_node_order.insert(n);
                for (cmMachine *x : served) s->_node_qualified[x->machine_index] = pick(-1, 1);
            }
            if (pick(0, 2) == 0) needs_switch(s);
            if (pick(0, 3) == 0) s->max_cluster_tasks = pick(1, 8);
            const int whatfor = pick(0, 4) == 0 ? 1 : 0;
            SCOPED_TRACE("shape " + std::to_string(kind) + ", whatfor " + std::to_string(whatfor));
            std::unique_ptr<Accumulator> acc = place(s, whatfor);
            (acc ? placed : refused)++;
            if (acc) placed_by_kind[kind]++;
        }
    }
    EXPECT_GT(placed, 0);
    EXPECT_GT(refused, 0);
    for (int kind = 0; kind < 5; kind++)
        EXPECT_GT(placed_by_kind[kind], 0) << "shape " << kind << " is placed sometimes";
    cls->flags = 0;
}

}  // namespace

// The "not in reservation" refusal is made once per machine and reservation
// and left out only where adding it would leave the reasons as they are.
TEST_F(PlacementTest, TheNotInReservationRefusalStandsOnceInWhateverListIsKept) {
    cmReservation *res = new cmReservation;
    res->get_ref("test");
    res->id = "r1";
    res->addMachine(m(0));
    reservations.push_back(res);
    const std::vector<string> &kept = SchedulingReasons::reasons;
    auto count = [&](const char *text) {
        return std::count_if(kept.begin(), kept.end(),
                             [&](const string &r) { return std::strcmp(r.data(), text) == 0; });
    };
    const char *m1_r1 = "Machine m1 is not in reservation r1.\n";
    const char *m2_r1 = "Machine m2 is not in reservation r1.\n";

    EXPECT_TRUE(placement::member_of(res, m(0), "%s"));
    EXPECT_TRUE(kept.empty());
    for (int k = 0; k < 3; k++) {
        EXPECT_FALSE(placement::member_of(res, m(1), "%s"));
        EXPECT_FALSE(placement::member_of(res, m(2), "%s"));
    }
    EXPECT_EQ(kept.size(), 2u);
    EXPECT_EQ(count(m1_r1), 1);
    EXPECT_EQ(count(m2_r1), 1);

    // Cleared, or replaced by a list without it (the top-dog search puts
    // back the reasons it saved): the text comes back, once.
    SchedulingReasons::clear();
    EXPECT_FALSE(placement::member_of(res, m(1), "%s"));
    EXPECT_EQ(count(m1_r1), 1);
    SchedulingReasons::replace_with({string("other\n"), string(m2_r1)});
    EXPECT_FALSE(placement::member_of(res, m(1), "%s"));
    EXPECT_FALSE(placement::member_of(res, m(2), "%s"));
    EXPECT_EQ(kept.size(), 3u);
    EXPECT_EQ(count(m1_r1), 1);
    EXPECT_EQ(count(m2_r1), 1);

    // Another reservation id gives its own text.
    res->id = "r2";
    EXPECT_FALSE(placement::member_of(res, m(1), "%s"));
    EXPECT_EQ(count("Machine m1 is not in reservation r2.\n"), 1);

    // A recording walk gets the text every time the reasons do not hold it
    // yet; a muted one nothing; no reason is asked for: none.
    std::vector<string> recorded;
    SchedulingReasons::recording = &recorded;
    for (int k = 0; k < 2; k++) EXPECT_FALSE(placement::member_of(res, m(1), "%s"));
    res->id = "r3";
    for (int k = 0; k < 2; k++) EXPECT_FALSE(placement::member_of(res, m(1), "%s"));
    SchedulingReasons::recording = nullptr;
    EXPECT_EQ(recorded.size(), 2u);
    for (const string &r : recorded)
        EXPECT_STREQ(r.data(), "Machine m1 is not in reservation r3.\n");
    // Recording while the reasons hold the text: nothing is recorded, also
    // where it was found before; once its place holds another text and the
    // list holds it nowhere, it is recorded again at every refusal.
    const char *m1_r3 = "Machine m1 is not in reservation r3.\n";
    SchedulingReasons::replace_with({string("other\n"), string(m1_r3)});
    recorded.clear();
    SchedulingReasons::recording = &recorded;
    for (int k = 0; k < 3; k++) EXPECT_FALSE(placement::member_of(res, m(1), "%s"));
    EXPECT_TRUE(recorded.empty());
    SchedulingReasons::replace_with({string(m1_r3), string("other\n")});
    EXPECT_FALSE(placement::member_of(res, m(1), "%s"));
    EXPECT_TRUE(recorded.empty());
    SchedulingReasons::replace_with({string("other\n"), string("more\n")});
    for (int k = 0; k < 2; k++) EXPECT_FALSE(placement::member_of(res, m(1), "%s"));
    SchedulingReasons::recording = nullptr;
    EXPECT_EQ(recorded.size(), 2u);
    EXPECT_EQ(kept.size(), 2u);
    SchedulingReasons::clear();
    SchedulingReasons::muted = true;
    EXPECT_FALSE(placement::member_of(res, m(1), "%s"));
    SchedulingReasons::muted = false;
    EXPECT_FALSE(placement::member_of(res, m(2), "%s", false));
    EXPECT_TRUE(kept.empty());
}

// The free starters kept for a machine are its starters less its largest
// use over the range of spaces, whichever space of the range holds it, and
// a machine with nothing free there counts for nothing (0, also when more
// is used than it has).
TEST_F(PlacementTest, TheKeptFreeSlotsAreTheLeastOverTheRangeAndNeverBelowZero) {
    struct Case {
        const char *what;
        int before, first, second;  // tasks running at V0, and at the range's two spaces
        int free;
    } cases[] = {
        {"the larger use of the range", 0, 1, 3, 1}, {"full at the first space", 0, 4, 0, 0},
        {"full at the last space", 0, 0, 4, 0},      {"more used than it has", 0, 6, 1, 0},
        {"a use before the range only", 4, 0, 0, 4}, {"one space free of the other", 0, 2, 2, 2},
    };
    VirtualSpaces *vs = virtual_spaces();
    AddedSpaces added(hard, {NOW + 10, NOW + 20});
    const int a = added[0], b = added[1];
    ASSERT_EQ(b, a + 1);
    cmMachine *x = served[0];
    const placement::SlotMachines::Entry e{x, x->runclasses.do_find(cls->name)};
    ASSERT_NE(e.runclass, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        x->tasks_running.setReal(0, vs->count - 1);
        x->tasks_running.increaseVirtual(c.before, 0, 0);
        x->tasks_running.increaseVirtual(c.first, a, a);
        x->tasks_running.increaseVirtual(c.second, b, b);
        vs->current_index = a;
        vs->last_index = b;
        placement::SlotMachines kept;
        kept.begin_probe();
        EXPECT_EQ(kept.free_slots(e, 1, false), c.free);
        vs->current_index = vs->last_index = a;
        placement::SlotMachines one;
        one.begin_probe();
        EXPECT_EQ(one.free_slots(e, 1, false), std::max(0, 4 - c.first)) << "the first space alone";
    }
    x->tasks_running.setReal(0, vs->count - 1);
}

// The free starters kept over the probes of a top-dog search, whose TD
// space moves past the others (they keep their order and their use): each
// probe answers the use read afresh over its range, the largest use in the
// part of the range the probe before read, in the part it adds, or at the
// TD space (each move charges it and tells the machine); and a use changed
// past the TD space (told by touched_all) is read again.
TEST_F(PlacementTest, TheKeptFreeSlotsFollowTheMovesOfTheTopDogSpace) {
    VirtualSpaces *vs = virtual_spaces();
    AddedSpaces added(
        hard, {NOW + 10, NOW + 20, NOW + 30, NOW + 40, NOW + 50, NOW + 60, NOW + 70, NOW + 80});
    for (size_t k = 1; k < added.size(); k++) ASSERT_EQ(added[k], added[k - 1] + 1);
    cmMachine *x = served[0];
    const placement::SlotMachines::Entry e{x, x->runclasses.do_find(cls->name)};
    ASSERT_NE(e.runclass, nullptr);
    x->tasks_running.setReal(0, vs->count - 1);
    // The use at the spaces after the TD space (the first added), in order.
    const int use[] = {1, 0, 3, 0, 2, 0, 1, 3};
    for (size_t k = 1; k < added.size(); k++)
        x->tasks_running.increaseVirtual(use[k], added[k], added[k]);
    std::vector<int> order0;
    for (int p = 0; p < vs->count; p++) order0.push_back(vs->slot(p));
    const int td = vs->slot(added[0]);
    struct Probe {
        const char *what;
        int past;    // spaces the TD space has moved past
        int width;   // spaces of the range after the TD space
        int at_td;   // the use at the TD space
        int change;  // a use past the TD space changed by this (touched_all)
    } probes[] = {
        {"the first range", 0, 3, 0, 0},
        {"the largest stays, the new part below it", 1, 3, 0, 0},
        {"the largest gone", 3, 2, 0, 0},
        {"the new part above", 3, 4, 1, 0},
        {"the TD space full", 4, 3, 4, 0},
        {"back by one", 3, 3, 1, 0},
        {"a change past the TD space", 3, 3, 1, 2},
        {"the range of the TD space alone", 5, 0, 2, 0},
        {"all of it", 0, 7, 0, 0},
    };
    auto move_td = [&](int past) {
        std::vector<int> o = order0;
        o.erase(o.begin() + added[0]);
        o.insert(o.begin() + added[0] + past, td);
        for (size_t p = 0; p < o.size(); p++) vs->order[static_cast<int>(p)] = o[p];
    };
    placement::SlotMachines kept;
    for (const Probe &probe : probes) {
        SCOPED_TRACE(probe.what);
        move_td(probe.past);
        const int at = added[0] + probe.past;
        vs->current_index = vs->last_index = at;
        // The move charges the TD space and tells the charged machines.
        x->tasks_running.increaseVirtual(probe.at_td - x->tasks_running.getVirtual(at), at, at);
        kept.touched(x);
        if (probe.change != 0) {
            x->tasks_running.increaseVirtual(probe.change, at + 1, at + 1);
            kept.touched_all();
        }
        vs->last_index = at + probe.width;
        int most = 0;
        for (int p = at; p <= vs->last_index; p++)
            most = std::max(most, x->tasks_running.getVirtual(p));
        kept.begin_probe();
        EXPECT_EQ(kept.free_slots(e, 1, false), std::max(0, x->max_starters - most));
    }
    move_td(0);
    x->tasks_running.setReal(0, vs->count - 1);
}

// The reservation test of a machine over the range answers as the fit test
// of one more hold against a limit of one: held from the first space whose
// count is above 0 (failed), not held where every count is 0 or below, and
// a range whose first space lies past its last reads that first space
// alone. Counts outside the range do not hold it; a count that is the same
// at every space is answered as well.
TEST_F(PlacementTest, TheReservationTestFindsTheFirstSpaceHeldAsTheFitTestDoes) {
    struct Case {
        const char *what;
        int before, first, second;  // holds at V0, and at the range's two spaces
        int from, to;               // the range: 0 the first space, 1 the second
        int failed;                 // the first held (0 or 1), -1 none
    } cases[] = {
        {"no hold", 0, 0, 0, 0, 1, -1},
        {"held at the first space", 0, 1, 0, 0, 1, 0},
        {"held at the last space", 0, 0, 1, 0, 1, 1},
        {"held twice, then once", 0, 2, 1, 0, 1, 0},
        {"counts below 0 hold nothing", 0, -1, 0, 0, 1, -1},
        {"a hold before the range only", 1, 0, 0, 0, 1, -1},
        {"a hold after a range of one space", 0, 0, 1, 0, 0, -1},
        {"first past last: the first alone", 0, 0, 1, 1, 0, 1},
        {"first past last, the last held", 0, 1, 0, 1, 0, -1},
    };
    VirtualSpaces *vs = virtual_spaces();
    AddedSpaces added(hard, {NOW + 10, NOW + 20});
    const int a = added[0], b = added[1];
    ASSERT_EQ(b, a + 1);
    cmMachine *x = served[0];
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        x->reservation_use.setReal(0, vs->count - 1);
        x->reservation_use.increaseVirtual(c.before, 0, 0);
        x->reservation_use.increaseVirtual(c.first, a, a);
        x->reservation_use.increaseVirtual(c.second, b, b);
        vs->current_index = a + c.from;
        vs->last_index = a + c.to;
        int failed = -2;
        const bool held = placement::reservation_over_range(x, failed);
        EXPECT_EQ(held, c.failed >= 0);
        EXPECT_EQ(failed, c.failed >= 0 ? a + c.failed : -1);
        int fit_failed = -2;
        EXPECT_EQ(held, !x->reservation_use.testVirtual(1, 1, fit_failed)) << "as the fit test";
        EXPECT_EQ(failed, fit_failed);
    }
    // A count set at every space at once: one value for all the spaces.
    for (int k : {0, 1, 2}) {
        SCOPED_TRACE(k);
        x->reservation_use.setReal(k, vs->count - 1);
        vs->current_index = a;
        vs->last_index = b;
        int failed = -2;
        EXPECT_EQ(placement::reservation_over_range(x, failed), k > 0);
        EXPECT_EQ(failed, k > 0 ? a : -1);
        int fit_failed = -2;
        EXPECT_EQ(k > 0, !x->reservation_use.testVirtual(1, 1, fit_failed));
        EXPECT_EQ(failed, fit_failed);
    }
    x->reservation_use.setReal(0, vs->count - 1);
}

// With reservations on the axis a machine held anywhere over the range has
// no slot whatever it has free, and one not held has its free starters; a
// machine without a free starter has none, held or not. At the next probe
// that keeps the first space, a machine held there still has none, and one
// held only past the new range's end has its starters again.
TEST_F(PlacementTest, TheSlotCountGivesAMachineAReservationHoldsNoSlot) {
    struct Case {
        const char *what;
        int tasks_first;              // tasks running at the range's first space (of 4)
        int held_first, held_second;  // holds at the range's two spaces
        int free;                     // over both spaces
        int free_first;               // over the first space alone, at the next probe
    } cases[] = {
        {"room, no hold", 0, 0, 0, 4, 4},
        {"room, held at the first space", 0, 1, 0, 0, 0},
        {"room, held at the last space", 0, 0, 1, 0, 4},
        {"full, held", 4, 1, 1, 0, 0},
        {"full, not held", 4, 0, 0, 0, 0},
        {"one task, held at the last space", 1, 0, 1, 0, 3},
    };
    VirtualSpaces *vs = virtual_spaces();
    AddedSpaces added(hard, {NOW + 10, NOW + 20});
    const int a = added[0], b = added[1];
    ASSERT_EQ(b, a + 1);
    cmMachine *x = served[0];
    const placement::SlotMachines::Entry e{x, x->runclasses.do_find(cls->name)};
    ASSERT_NE(e.runclass, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        x->tasks_running.setReal(0, vs->count - 1);
        x->reservation_use.setReal(0, vs->count - 1);
        x->tasks_running.increaseVirtual(c.tasks_first, a, a);
        x->reservation_use.increaseVirtual(c.held_first, a, a);
        x->reservation_use.increaseVirtual(c.held_second, b, b);
        vs->current_index = a;
        vs->last_index = b;
        placement::SlotMachines kept;
        kept.begin_probe();
        EXPECT_EQ(kept.free_slots(e, 1, true), c.free);
        vs->last_index = a;
        kept.begin_probe();
        EXPECT_EQ(kept.free_slots(e, 1, true), c.free_first) << "the first space alone";
    }
    x->tasks_running.setReal(0, vs->count - 1);
    x->reservation_use.setReal(0, vs->count - 1);
}

// A probe of the same range takes each machine's kept amounts without a
// read, and they give what the read gave: none on a machine a reservation
// holds, none without the step's run class once the starters reach the
// count's least, at most the free initiators then, and the free starters
// alone below the least.
TEST_F(PlacementTest, TheKeptAmountsOfARepeatedProbeGiveWhatTheReadGave) {
    struct Case {
        const char *what;
        int tasks, initiators_used, held;  // of 4 starters and 4 initiators
        bool runclass;
        int least, free;
    } cases[] = {
        {"room", 1, 0, 0, true, 1, 3},
        {"held", 0, 0, 1, true, 1, 0},
        {"no run class", 0, 0, 0, false, 1, 0},
        {"fewer initiators", 0, 3, 0, true, 1, 1},
        {"below the least: the starters", 2, 2, 0, true, 3, 2},
        {"below the least, no run class", 2, 0, 0, false, 3, 2},
    };
    VirtualSpaces *vs = virtual_spaces();
    AddedSpaces added(hard, {NOW + 10, NOW + 20});
    const int a = added[0], b = added[1];
    cmMachine *x = served[0];
    RunClassRec *rc = x->runclasses.do_find(cls->name);
    ASSERT_NE(rc, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        x->tasks_running.setReal(0, vs->count - 1);
        x->reservation_use.setReal(0, vs->count - 1);
        rc->initiators_in_use.setReal(0, vs->count - 1);
        x->tasks_running.increaseVirtual(c.tasks, a, b);
        rc->initiators_in_use.increaseVirtual(c.initiators_used, a, b);
        x->reservation_use.increaseVirtual(c.held, b, b);
        vs->current_index = a;
        vs->last_index = b;
        const placement::SlotMachines::Entry e{x, c.runclass ? rc : nullptr};
        placement::SlotMachines kept;
        kept.begin_probe();
        EXPECT_EQ(kept.free_slots(e, c.least, true), c.free);
        ASSERT_EQ(kept.reads(), 1);
        kept.begin_probe();
        EXPECT_EQ(kept.free_slots(e, c.least, true), c.free) << "the kept amounts";
        EXPECT_EQ(kept.reads(), 1) << "not read again";
    }
    x->tasks_running.setReal(0, vs->count - 1);
    x->reservation_use.setReal(0, vs->count - 1);
    rc->initiators_in_use.setReal(0, vs->count - 1);
}

// A machine with nothing free at the range's first space is not read again
// when only the rest of the range changes; it is when the first space is
// another or a move charged it, and a machine with room there always is.
TEST_F(PlacementTest, AMachineFullAtTheFirstSpaceStaysFullWhileThatSpaceLeadsTheRange) {
    struct Case {
        const char *what;
        int change;  // 0 the range's end, 1 and m0 touched, 2 another first space
        long reads;  // machines read at the second probe (m0 full, m1 with room)
        int m0_free;
    } cases[] = {
        {"another end: m1 read", 0, 1, 0},
        {"m0 touched: both read", 1, 2, 4},
        {"another first space: both read", 2, 2, 4},
    };
    VirtualSpaces *vs = virtual_spaces();
    cmMachine *full = served[0], *room = served[1];
    auto entry = [&](cmMachine *x) {
        return placement::SlotMachines::Entry{x, x->runclasses.do_find(cls->name)};
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        AddedSpaces added(hard, {NOW + 10, NOW + 20, NOW + 30});
        const int a = added[0], b = added[1], d = added[2];
        full->tasks_running.setReal(0, vs->count - 1);
        room->tasks_running.setReal(0, vs->count - 1);
        full->tasks_running.increaseVirtual(4, a, a);
        vs->current_index = a;
        vs->last_index = b;
        placement::SlotMachines kept;
        kept.begin_probe();
        EXPECT_EQ(kept.free_slots(entry(full), 1, false), 0);
        EXPECT_EQ(kept.free_slots(entry(room), 1, false), 4);
        EXPECT_EQ(kept.reads(), 2);
        vs->last_index = d;
        if (c.change >= 1) {
            // The use at a goes as a move of the space would take it.
            full->tasks_running.decreaseVirtual(4, a, a);
            if (c.change == 1) kept.touched(full);
            if (c.change == 2) vs->current_index = b;
        }
        kept.begin_probe();
        EXPECT_EQ(kept.free_slots(entry(full), 1, false), c.m0_free);
        EXPECT_EQ(kept.free_slots(entry(room), 1, false), 4);
        EXPECT_EQ(kept.reads() - 2, c.reads);
        full->tasks_running.setReal(0, vs->count - 1);
    }
}

// A step running inside a reservation visits the machines outside it in
// runs without their lock; with the lock trace on, every machine is
// visited under its lock. Both walks must place alike and leave the
// schedule result naming the same last machine, and a refused step the
// same reasons in the same order (a placed one keeps none from the walk
// without the trace, which records them to put them in their places only
// when it fails), for machines outside the reservation between its members
// and after them, held by another reservation or not, and steps of one
// node or two (each node of which refuses an outside machine). The cases
// run one after another on the same machines: a hold given or taken back
// between two placements is seen by the next.
TEST_F(PlacementTest, MachinesOutsideTheReservationAreVisitedAsUnderTheirLock) {
    cmMachine *m3 = machine("m3", 4);
    cmReservation *r1 = new cmReservation;
    r1->get_ref("test");
    r1->id = "r1";
    r1->start_time = NOW;
    r1->duration = 100000;
    r1->addMachine(m(0));
    r1->addMachine(m(2));
    reservations.push_back(r1);
    cmReservation *r2 = new cmReservation;
    r2->get_ref("test");
    r2->id = "r2";
    for (const char *n : {"m1", "m3"}) r2->reserved_nodes.insert(string(n));
    reservations.push_back(r2);
    negotiator->global_reservation_path.do_enqueue(r1, &r1->id);
    negotiator->active_reservation_path.enqueue(r2, &r2->id);
    VirtualSpaces *vs = virtual_spaces();
    const int last = vs->count - 1;
    const std::string m1_held =
        "This step cannot run on machine m1 because it would overlap "
        "with reservation r2\n";
    const std::string m1_out = "Machine m1 is not in reservation r1.\n";
    const std::string m3_out = "Machine m3 is not in reservation r1.\n";

    struct Case {
        const char *what;
        std::vector<NodeShape> shape;
        std::string full;  // the members (of m0 and m2) that run four tasks
        std::string held;  // the machines outside r1 (of m1 and m3) r2 holds
        bool placed;
        std::vector<std::string> has, lacks;  // reasons
    };
    const std::vector<Case> cases = {
        {"members free: the walk ends at m2", {{2, 2, 1}}, "", "", true, {m1_out}, {m3_out}},
        {"the last member full", {{2, 2, 1}}, "m2", "", false, {m1_out, m3_out}, {}},
        {"the first member full, m1 held",
         {{2, 2, 1}},
         "m0",
         "m1",
         false,
         {m1_held, m3_out},
         {m1_out}},
        {"two nodes, both members full and both outside held",
         {{1, 1, 1}, {1, 1, 1}},
         "m0 m2",
         "m1 m3",
         false,
         {m1_held},
         {m1_out, m3_out}},
        {"two nodes, the holds taken back",
         {{1, 1, 1}, {1, 1, 1}},
         "m2",
         "",
         false,
         {m1_out, m3_out},
         {m1_held}},
        {"two nodes placed", {{1, 1, 1}, {1, 1, 1}}, "", "m1", true, {m1_held}, {m3_out}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto named = [](const std::string &list, const char *name) {
            return list.find(name) != std::string::npos;
        };
        m(0)->tasks_running.setReal(named(c.full, "m0") ? 4 : 0, last);
        m(2)->tasks_running.setReal(named(c.full, "m2") ? 4 : 0, last);
        m(1)->reservation_use.setReal(named(c.held, "m1") ? 1 : 0, last);
        m3->reservation_use.setReal(named(c.held, "m3") ? 1 : 0, last);
        cmStep *s = step_of(c.shape);
        s->reservation_id = "r1";
        s->reservation_binding = 4;
        std::string outcome[2];
        for (int k = 0; k < 2; k++) {
            LogCapture capture(k == 0 ? 0 : D_LOCKING);
            StepScheduleResult::setupScheduleResult(s);
            outcome[k] = placement_outcome(s);
            StepScheduleResult::storeMachineTasksMet(0);
            outcome[k] += "named last: " + StepScheduleResult::current()->current_machine;
            StepScheduleResult::transferScheduleResult();
        }
        auto placement_and_name = [](const std::string &o) {
            return o.substr(0, o.find('\n') + 1) + o.substr(o.rfind('\n') + 1);
        };
        if (c.placed)
            EXPECT_EQ(placement_and_name(outcome[0]), placement_and_name(outcome[1]));
        else
            EXPECT_EQ(outcome[0], outcome[1]);
        EXPECT_EQ(outcome[0].rfind(c.placed ? "placed" : "refused\n", 0), 0u) << outcome[0];
        // The reasons as the walk under the locks leaves them.
        for (const std::string &r : c.has)
            EXPECT_NE(outcome[1].find(r), std::string::npos) << r << outcome[1];
        for (const std::string &r : c.lacks)
            EXPECT_EQ(outcome[1].find(r), std::string::npos) << r << outcome[1];
    }
    m(0)->tasks_running.setReal(0, last);
    m(2)->tasks_running.setReal(0, last);
    m(1)->reservation_use.setReal(0, last);
    m3->reservation_use.setReal(0, last);
    negotiator->active_reservation_path.dequeue(&r2->id);
    negotiator->global_reservation_path.do_dequeue(&r1->id);
}

// A blocking step running inside a reservation goes past the machines
// outside it without their lock, in the survey and in the sweeps; with the
// lock trace on, every machine is visited under its lock. Both must deal
// the same blocks, leave the schedule result naming the same last machine,
// and a refused step the same reasons in the same order (a placed one keeps
// none from the walk without the trace), for outside machines at the walk's
// head, between the members and after them (one of them outside the step's
// vector, which adds no text), placed or refused.
TEST_F(PlacementTest, BlockingPassesTheMachinesOutsideTheReservationAsUnderTheirLock) {
    cmMachine *m3 = machine("m3", 4);
    cmMachine *m4 = machine("m4", 4);
    cmReservation *r1 = reservation_on("r1", {m(1), m3});
    auto out_text = [](const char *name) {
        return std::string("Machine ") + name + " is not in reservation r1.\n";
    };

    struct Case {
        const char *what;
        int tasks, blocking;
        std::vector<int> busy;  // tasks running on m0, m1, m2, m3, m4
        bool m4_mapped;
        std::string placed;                   // "name:tasks " of the runlist, or "" when refused
        std::vector<std::string> has, lacks;  // reasons
    };
    const std::vector<Case> cases = {
        {"members free: one block on each",
         4,
         2,
         {0, 0, 0, 0, 0},
         true,
         "m1:2 m3:2 ",
         {out_text("m0"), out_text("m2")},
         {}},
        {"m1 full: both blocks on m3 in two sweeps",
         4,
         2,
         {0, 4, 0, 0, 0},
         true,
         "m3:4 ",
         {out_text("m0"), out_text("m2"), out_text("m4")},
         {}},
        {"both members full", 4, 2, {0, 4, 0, 4, 0}, true, "", {out_text("m4")}, {}},
        {"both members full, m4 outside the vector",
         4,
         2,
         {0, 4, 0, 4, 0},
         false,
         "",
         {out_text("m0"), out_text("m2")},
         {out_text("m4")}},
        {"the remainder block on m1 in the second sweep",
         5,
         2,
         {0, 1, 0, 0, 0},
         true,
         "m1:3 m3:2 ",
         {out_text("m4")},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmStep *s = step_on_busy({{c.tasks, c.tasks, 1}}, c.busy, c.blocking);
        s->reservation_id = "r1";
        s->reservation_binding = 4;
        if (!c.m4_mapped) s->_node_machines[0]->clear(m4->machine_index);
        std::string outcome[2];
        for (int k = 0; k < 2; k++) {
            LogCapture capture(k == 0 ? 0 : D_LOCKING);
            StepScheduleResult::setupScheduleResult(s);
            SchedulingReasons::clear();
            std::unique_ptr<Accumulator> acc = place(s);
            std::string &o = outcome[k];
            o = acc ? "placed " : "refused ";
            UiLink<Machine_Allocation> *cur = nullptr;
            for (Machine_Allocation *a = acc ? acc->runlist[0].next(cur) : nullptr; a != nullptr;
                 a = acc->runlist[0].next(cur))
                o += std::string(a->machine->name().data()) + ":" + std::to_string(a->num_tasks) +
                     " ";
            o += "\n";
            for (const string &r : SchedulingReasons::reasons) o += r.data();
            StepScheduleResult::storeMachineTasksMet(0);
            o += "named last: " + StepScheduleResult::current()->current_machine;
            StepScheduleResult::transferScheduleResult();
        }
        // A placed step keeps no reasons from the walk without the trace
        // (it records them, to put them in their places only when it fails).
        auto placement_and_name = [](const std::string &o) {
            return o.substr(0, o.find('\n') + 1) + o.substr(o.rfind('\n') + 1);
        };
        if (c.placed.empty())
            EXPECT_EQ(outcome[0], outcome[1]);
        else
            EXPECT_EQ(placement_and_name(outcome[0]), placement_and_name(outcome[1]));
        const std::string head = c.placed.empty() ? "refused \n" : "placed " + c.placed + "\n";
        EXPECT_EQ(outcome[1].rfind(head, 0), 0u) << outcome[1];
        for (const std::string &r : c.has)
            EXPECT_NE(outcome[1].find(r), std::string::npos) << r << outcome[1];
        for (const std::string &r : c.lacks)
            EXPECT_EQ(outcome[1].find(r), std::string::npos) << r << outcome[1];
    }
    for (cmMachine *x : {m(0), m(1), m(2), m3, m4}) x->tasks_running.setReal(0);
    r1->removeMachine(m3);
    negotiator->global_reservation_path.do_dequeue(&r1->id);
}

// The refusals of the machines outside a reservation, kept from one walk to
// the next, name the reservation the walk is bound to by its id as it is
// now: after another reservation's walk refused the same machines, and
// after the reservation's own id changed. Each placement is refused (the
// members full) so that its reasons stay, and is made with no log, so the
// outside machines are visited in runs.
TEST_F(PlacementTest, OutsideRefusalsNameTheReservationByItsCurrentId) {
    cmMachine *m3 = machine("m3", 4);
    cmReservation *ra = reservation_on("ra", {m(0), m(2)});
    cmReservation *rb = reservation_on("rb", {m(0)});
    const int last = virtual_spaces()->count - 1;
    m(0)->tasks_running.setReal(4, last);
    m(2)->tasks_running.setReal(4, last);
    auto out = [](const char *machine, const char *res) {
        return std::string("Machine ") + machine + " is not in reservation " + res + ".\n";
    };

    struct Case {
        const char *what;
        cmReservation *res;
        const char *rename;  // the id the reservation takes first, or null
        std::vector<std::string> has, lacks;
    };
    const std::vector<Case> cases = {
        {"ra", ra, nullptr, {out("m1", "ra"), out("m3", "ra")}, {}},
        {"rb after ra",
         rb,
         nullptr,
         {out("m1", "rb"), out("m2", "rb"), out("m3", "rb")},
         {out("m1", "ra")}},
        {"ra again", ra, nullptr, {out("m1", "ra"), out("m3", "ra")}, {out("m1", "rb")}},
        {"ra renamed ra2",
         ra,
         "ra2",
         {out("m1", "ra2"), out("m3", "ra2")},
         {out("m1", "ra"), out("m3", "ra")}},
        {"ra2 renamed back to ra",
         ra,
         "ra",
         {out("m1", "ra"), out("m3", "ra")},
         {out("m1", "ra2")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.rename != nullptr) {
            negotiator->global_reservation_path.do_dequeue(&c.res->id);
            c.res->id = c.rename;
            negotiator->global_reservation_path.do_enqueue(c.res, &c.res->id);
        }
        cmStep *s = step_of({{2, 2, 1}});
        s->reservation_id = c.res->id;
        s->reservation_binding = 4;
        const std::string o = placement_outcome(s);
        EXPECT_EQ(o.rfind("refused\n", 0), 0u) << o;
        for (const std::string &r : c.has) EXPECT_NE(o.find(r), std::string::npos) << r << o;
        for (const std::string &r : c.lacks) EXPECT_EQ(o.find(r), std::string::npos) << r << o;
    }
    m(0)->tasks_running.setReal(0, last);
    m(2)->tasks_running.setReal(0, last);
    (void)m3;
    negotiator->global_reservation_path.do_dequeue(&rb->id);
    negotiator->global_reservation_path.do_dequeue(&ra->id);
}

// A walk bound to a reservation passes the machines outside it whose
// refusal a walk before found held in the reasons without adding it again,
// as long as the list keeps its texts in place. The reasons changed
// between two walks of one refused step (cut back, replaced, cleared, or
// left): after the second walk each outside machine's refusal is there
// once, and the list is the one the changed list gives when every
// refusal is added again.
TEST_F(PlacementTest, OutsideRefusalsComeBackWhenTheReasonsLoseThem) {
    cmMachine *m3 = machine("m3", 4);
    cmReservation *r = new cmReservation;
    r->get_ref("test");
    r->id = "r1";
    r->start_time = NOW;
    r->duration = 100000;
    r->addMachine(m(0));
    r->addMachine(m(2));
    reservations.push_back(r);
    negotiator->global_reservation_path.do_enqueue(r, &r->id);
    const int last = virtual_spaces()->count - 1;
    m(0)->tasks_running.setReal(4, last);
    m(2)->tasks_running.setReal(4, last);
    const std::string m1_out = "Machine m1 is not in reservation r1.\n";
    const std::string m3_out = "Machine m3 is not in reservation r1.\n";

    struct Case {
        const char *what;
        std::function<void()> change;  // between the two walks
    };
    const std::vector<Case> cases = {
        {"left as it is", [] {}},
        {"cut back to nothing", [] { SchedulingReasons::cut_to(0); }},
        {"cut back to its first text", [] { SchedulingReasons::cut_to(1); }},
        {"replaced by another text", [] { SchedulingReasons::replace_with({string("other\n")}); }},
        {"replaced by its texts in reverse order",
         [] {
             std::vector<string> back(SchedulingReasons::reasons.rbegin(),
                                      SchedulingReasons::reasons.rend());
             SchedulingReasons::replace_with(back);
         }},
        {"cleared", [] { SchedulingReasons::clear(); }},
    };
    auto list = [] {
        std::string out;
        for (const string &t : SchedulingReasons::reasons) out += std::string(t.data()) + "|";
        return out;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmStep *s = step_of({{2, 2, 1}});
        s->reservation_id = "r1";
        s->reservation_binding = 4;
        SchedulingReasons::clear();
        ASSERT_FALSE(place(s));
        const std::vector<string> first = SchedulingReasons::reasons;
        c.change();
        // What the second walk must leave: the changed list with each text
        // of the first walk added again (added once, where first met).
        const std::vector<string> changed = SchedulingReasons::reasons;
        for (const string &t : first) SchedulingReasons::add(t);
        const std::string expected = list();
        SchedulingReasons::replace_with(changed);
        ASSERT_FALSE(place(s));
        EXPECT_EQ(list(), expected);
        for (const std::string &t : {m1_out, m3_out}) {
            size_t n = 0;
            for (const string &x : SchedulingReasons::reasons) n += std::string(x.data()) == t;
            EXPECT_EQ(n, 1u) << t << list();
        }
    }
    m(0)->tasks_running.setReal(0, last);
    m(2)->tasks_running.setReal(0, last);
    (void)m3;
    negotiator->global_reservation_path.do_dequeue(&r->id);
    SchedulingReasons::clear();
}
