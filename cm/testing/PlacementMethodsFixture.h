// Test helper of the placement methods: the backfill test cluster with its
// machines on the server path (in a chosen machine-priority order, with a
// chosen number of free task slots each), steps shaped for the blocking,
// packing and task-geometry placements with their vector maps set by hand,
// accumulators made as the placement driver makes them, and the independent
// checker run on what a placement method leaves.
#ifndef CM_TESTING_PLACEMENTMETHODSFIXTURE_H
#define CM_TESTING_PLACEMENTMETHODSFIXTURE_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cm/backfill/Accumulator.h"
#include "cm/testing/BackfillTestCluster.h"
#include "cm/scheduler/Machine_Allocation.h"
#include "cm/testing/PlacementChecker.h"
#include "util/BitVector.h"

class PlacementMethodsFixture : public BackfillTestCluster {
  public:
    void SetUp() override {
        BackfillTestCluster::SetUp();
        SchedulingReasons::clear();
        for (int i = 0; i < 3; i++) {
            set_slots(m(i), 4);
            on_path(m(i), static_cast<float>(100 - i));
        }
    }

    void TearDown() override {
        accumulators.clear();
        for (auto &mp : machines)
            if (mp->state_flags & cmMachine::ON_SERVERPATH) {
                negotiator->serverpath.do_dequeue(mp.get());
                mp->state_flags &= ~cmMachine::ON_SERVERPATH;
            }
        SchedulingReasons::clear();
        BackfillTestCluster::TearDown();
    }

    // A further machine of class small (index 3, 4, ...), on the path after
    // the others.
    cmMachine *add_machine(int slots) {
        const int i = static_cast<int>(machines.size());
        auto mp = std::make_unique<cmMachine>(string(("m" + std::to_string(i)).c_str()));
        mp->get_ref("fixture");
        machines.push_back(std::move(mp));
        set_slots(m(i), slots);
        on_path(m(i), static_cast<float>(100 - i));
        return m(i);
    }

    // The machine takes n tasks of class small: n initiators, n starters.
    void set_slots(cmMachine *mach, int n) {
        auto p = std::make_unique<MzRunpolicy>("general");
        p->runclasses.emplace_back("small", n);
        mach->setOwnRunpolicy(std::move(p));
        mach->set_initiators();
        mach->max_starters = n;
    }

    // Higher priority is walked first.
    void on_path(cmMachine *mach, float prio) {
        if (mach->state_flags & cmMachine::ON_SERVERPATH) negotiator->serverpath.do_dequeue(mach);
        mach->machprio = prio;
        negotiator->serverpath.do_enqueue(mach, nullptr);
        mach->state_flags |= cmMachine::ON_SERVERPATH;
    }

    // A step of one node whose tasks are placed as tasks (blocking type 1
    // packs, any other type deals blocks of factor).
    cmStep *tasks_step(int tasks, int blocking_type, int factor = 0) {
        cmStep *s = make_step({}, Step::IDLE, 3600);
        Node *n = first_node(s);
        n->min_instances = n->max_instances = tasks;
        s->editStepVars().blocking_type = blocking_type;
        s->editStepVars().blocking_factor = factor;
        s->max_cluster_tasks = s->max_cluster_tasks_virtual = 1 << 20;
        s->total_tasks = tasks;
        return s;
    }

    // A step with a task geometry: one node per group of that many tasks
    // (one machine each), rows ordered by descending group size (the
    // earlier node first among equals), as the step's arrival orders them.
    cmStep *geometry_step(std::vector<int> groups) {
        cmStep *s = make_step({}, Step::IDLE, 3600);
        s->task_geometry = "{(geometry)}";
        first_node(s)->initiator_count = groups[0];
        for (size_t g = 1; g < groups.size(); g++) {
            Node *n = new Node;
            Task *t = new Task;
            t->num_tasks = groups[g];
            n->tasks.insert_last(t);
            n->initiator_count = groups[g];
            n->index = static_cast<int>(g);
            s->addNode(n);
        }
        std::vector<bool> taken(groups.size(), false);
        for (size_t r = 0; r < groups.size(); r++) {
            int best = -1;
            for (size_t g = 0; g < groups.size(); g++)
                if (!taken[g] && (best < 0 || groups[g] > groups[static_cast<size_t>(best)]))
                    best = static_cast<int>(g);
            taken[static_cast<size_t>(best)] = true;
            s->_node_order.insert(best);
        }
        int total = 0;
        for (int g : groups) total += g;
        s->total_tasks = total;
        s->max_cluster_tasks = s->max_cluster_tasks_virtual = 1 << 20;
        return s;
    }

    // The first node's machine vector holds exactly these machines; with
    // task geometry each machine's first qualifying row is given too.
    void usable(cmStep *s, std::vector<cmMachine *> on, std::vector<int> first_rows = {}) {
        if (s->_node_machines.size() < 1) s->_node_machines.resize(1);
        s->ownNodeMachines();
        s->ownNodeQualified();
        s->dropNodeMachines(0, 1);
        s->_node_machines[0] = new BitVector(hard->bitmap_width, 0);
        while (s->_node_qualified.size() < negotiator->MachineNumber) s->_node_qualified.insert(-1);
        for (size_t i = 0; i < on.size(); i++) {
            s->_node_machines[0]->set(on[i]->machine_index);
            s->_node_qualified[on[i]->machine_index] = i < first_rows.size() ? first_rows[i] : 0;
        }
    }

    // An accumulator as the driver's first attempt makes it.
    Accumulator *accumulator(cmStep *s) {
        int nodes = s->nodes._list.count();
        auto acc = std::make_unique<Accumulator>(std::max(nodes, s->total_tasks));
        for (int i = 0; i < acc->max_nodes; i++) {
            acc->checkHistory[i] = new BitVector(hard->bitmap_width, 0);
            acc->reusable[i] = new BitVector(hard->bitmap_width, 0);
        }
        acc->unusable = new BitVector(hard->bitmap_width, 0);
        accumulators.push_back(std::move(acc));
        return accumulators.back().get();
    }

    static Node *first_node(cmStep *s) {
        UiLink<Node> *cur = nullptr;
        return s->nodes._list.next(cur);
    }

    // "name:tasks" of the node's runlist, in list order.
    static std::vector<std::string> runlist(Accumulator *acc, int node) {
        std::vector<std::string> out;
        UiLink<Machine_Allocation> *cur = nullptr;
        for (Machine_Allocation *a = acc->runlist[node].next(cur); a != nullptr;
             a = acc->runlist[node].next(cur))
            out.push_back(std::string(a->machine->name().data()) + ":" +
                          std::to_string(a->num_tasks));
        return out;
    }

    // The machine names of the node's runlist, in list order.
    static std::vector<std::string> names(Accumulator *acc, int node) {
        std::vector<std::string> out;
        UiLink<Machine_Allocation> *cur = nullptr;
        for (Machine_Allocation *a = acc->runlist[node].next(cur); a != nullptr;
             a = acc->runlist[node].next(cur))
            out.push_back(a->machine->name().data());
        return out;
    }

    std::vector<cmMachine *> all_machines() {
        std::vector<cmMachine *> out;
        for (auto &mp : machines) out.push_back(mp.get());
        return out;
    }

    // Runs the placement method on the accumulator. A placed step must pass
    // the checker; whatever the result, no machine lock stays held and no
    // machine reference is left behind.
    enum Method { PACKING, BLOCKING, TASK_GEOMETRY };
    int run(Method method, cmStep *s, Accumulator *acc, int whatfor = 0) {
        PlacementChecker::Snapshot before(all_machines());
        int result = -1;
        switch (method) {
            case PACKING:
                result = hard->schedule_by_packing(s, acc, 0, whatfor);
                break;
            case BLOCKING:
                result = hard->schedule_by_blocking(s, acc, 0, whatfor);
                break;
            case TASK_GEOMETRY:
                result = hard->schedule_by_task_geometry(s, acc, 0, whatfor);
                break;
        }
        if (result == 0) {
            std::vector<std::string> p = PlacementChecker::problems(s, acc, whatfor == 0);
            EXPECT_TRUE(p.empty()) << PlacementChecker::text(p);
        }
        std::vector<std::string> changed = before.changes();
        EXPECT_TRUE(changed.empty()) << PlacementChecker::text(changed);
        return result;
    }

    std::vector<std::unique_ptr<Accumulator>> accumulators;
};

#endif
