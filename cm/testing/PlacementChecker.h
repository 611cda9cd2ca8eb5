// Test helper of the backfill placement: an independent check of an
// accumulator a placement returned, from the rules a placement must keep,
// not from how the placement methods work.
//
//   PlacementChecker::problems(step, acc) lists every broken rule (empty
//   when the accumulator is valid):
//   - every node holds between its minimum and maximum machines (task
//     geometry: its rows; a host-list node exactly its host), the master
//     machine, when the class asks for one, first on node 0 and nowhere else;
//   - no machine serves two nodes (by nodes, task geometry) and no machine
//     appears twice in one node's list (blocking, packing);
//   - the task count adds up: blocking and packing place the first node's
//     minimum in tasks (within the step's cluster task limit), the other
//     shapes the machines' initiators (a master machine none);
//   - no machine gets more tasks than it has free slots;
//   - every machine is on the server path and set in the step's machine
//     vector of its node (the first node's for blocking, packing, task
//     geometry; a host list does not use the vector);
//   - no held-back machine (non_pref_list) also runs a node.
//
//   PlacementChecker::Snapshot taken before a placement tells afterwards
//   whether every machine's reference count and lock are back where they
//   were (a failed placement must leave nothing behind).
//
// Header-only; the tests of every placement method use it.
#ifndef CM_TESTING_PLACEMENTCHECKER_H
#define CM_TESTING_PLACEMENTCHECKER_H

#include <algorithm>
#include <climits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cm/backfill/Accumulator.h"
#include "cm/state/ClassRec.h"
#include "cm/scheduler/Machine_Allocation.h"
#include "cm/daemon/cm.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "coremz/model/Node.h"

class PlacementChecker {
  public:
    enum Shape { BY_NODES, BY_HOSTLIST, BY_BLOCKING, BY_PACKING, BY_TASK_GEOMETRY };

    // The shape of a step as its user gave it.
    static Shape shapeOf(cmStep *s) {
        if (s->stepVars().blocking_type == 1) return BY_PACKING;
        if (s->stepVars().blocking_type != 0) return BY_BLOCKING;
        for (Node *n : nodes(s))
            if (n->host_list_index >= 0) return BY_HOSTLIST;
        if (!s->task_geometry.empty()) return BY_TASK_GEOMETRY;
        return BY_NODES;
    }

    // Task slots the machine has free for the step's class now (its
    // starters and the class's initiators, in the virtual amounts).
    static int freeSlots(cmStep *s, cmMachine *m) {
        int free = m->max_starters - m->tasks_running.getVirtual();
        if (s->_class_rec != nullptr) {
            RunClassRec *rc = m->runclasses.do_find(s->_class_rec->name);
            if (rc == nullptr) return 0;
            free = std::min(free, rc->initiators - rc->initiators_in_use.getVirtual());
        }
        return free;
    }

    // resources_checked: the placement made its resource checks (whatfor
    // 0); a machine selection for a reservation makes none.
    static std::vector<std::string> problems(cmStep *s, Accumulator *acc,
                                             bool resources_checked = true) {
        std::vector<std::string> out;
        auto bad = [&out](const std::string &text) { out.push_back(text); };
        if (acc == nullptr) {
            bad("no accumulator");
            return out;
        }
        const std::vector<Node *> ns = nodes(s);
        const int count = static_cast<int>(ns.size());
        const Shape shape = shapeOf(s);
        if (acc->max_nodes < count) {
            bad("the accumulator has room for " + std::to_string(acc->max_nodes) + " of " +
                std::to_string(count) + " nodes");
            return out;
        }
        const bool wants_master =
            s->_class_rec != nullptr && (s->_class_rec->flags & ClassRec::FLAG_MASTER_NODE);
        std::map<cmMachine *, int> node_of;  // by nodes, task geometry
        int tasks = 0;
        for (int i = 0; i < count; i++) {
            Node *n = ns[static_cast<size_t>(i)];
            const std::string where = "node " + std::to_string(i) + ": ";
            std::vector<Machine_Allocation *> list = allocations(acc->runlist[i]);
            const int size = static_cast<int>(list.size());
            if (shape == BY_BLOCKING || shape == BY_PACKING) {
                if (i > 0 && size > 0) bad(where + "a blocked step uses its first node only");
            } else if (shape == BY_HOSTLIST) {
                if (size != 1) bad(where + "holds " + std::to_string(size) + " machines, not 1");
            } else if (size < n->min_instances || size > n->max_instances) {
                bad(where + "holds " + std::to_string(size) + " machines, outside " +
                    std::to_string(n->min_instances) + ".." + std::to_string(n->max_instances));
            }
            std::set<cmMachine *> in_node;
            for (int k = 0; k < size; k++) {
                Machine_Allocation *a = list[static_cast<size_t>(k)];
                cmMachine *m = a->machine;
                if (m == nullptr) {
                    bad(where + "an allocation without machine");
                    continue;
                }
                const std::string name = where + "machine " + std::string(m->name().data()) + ": ";
                if (!in_node.insert(m).second) bad(name + "listed twice in the node");
                if (!onServerPath(m)) bad(name + "not on the server path");
                if (shape != BY_HOSTLIST) {
                    const int vi = (shape == BY_NODES) ? i : 0;  // the vector of the node filled
                    if (!inVector(s, vi, m)) bad(name + "not set in the step's machine vector");
                }
                if (m->master_node_exclusive) {
                    if (shape == BY_NODES || shape == BY_TASK_GEOMETRY) {
                        if (!wants_master)
                            bad(name + "a master machine used by a step whose class asks none");
                        else if (i != 0 || k != 0)
                            bad(name + "a master machine not first on node 0");
                    }
                }
                if (shape == BY_NODES || shape == BY_TASK_GEOMETRY) {
                    auto it = node_of.find(m);
                    if (it != node_of.end() && it->second != i)
                        bad(name + "also serves node " + std::to_string(it->second));
                    node_of[m] = i;
                }
                if (shape == BY_BLOCKING || shape == BY_PACKING) {
                    if (a->num_tasks < 1) bad(name + "gets no task");
                    tasks += a->num_tasks;
                    if (resources_checked && a->num_tasks > freeSlots(s, m))
                        bad(name + "gets " + std::to_string(a->num_tasks) + " tasks, " +
                            std::to_string(freeSlots(s, m)) + " slots free");
                } else {
                    const int inits = n->initiatorCount(0);
                    // The master machine of a step whose class asks for
                    // one counts no tasks.
                    const bool as_master = m->master_node_exclusive && wants_master &&
                                           (shape == BY_NODES || shape == BY_TASK_GEOMETRY);
                    if (!as_master) tasks += inits;
                    if (resources_checked && !as_master && inits > freeSlots(s, m))
                        bad(name + "runs " + std::to_string(inits) + " tasks, " +
                            std::to_string(freeSlots(s, m)) + " slots free");
                }
            }
            if (shape == BY_HOSTLIST && size == 1 && list[0]->machine != nullptr) {
                const int h = n->host_list_index;
                if (h < 0 || h >= static_cast<int>(s->host_list.size()) ||
                    !(s->host_list[static_cast<size_t>(h)] == list[0]->machine->name()))
                    bad(where + "not on the host its user named");
            }
        }
        if (wants_master && (shape == BY_NODES || shape == BY_TASK_GEOMETRY)) {
            std::vector<Machine_Allocation *> first = allocations(acc->runlist[0]);
            if (first.empty() || first[0]->machine == nullptr ||
                !first[0]->machine->master_node_exclusive)
                bad("node 0 does not start with a master machine");
        }
        if (shape == BY_BLOCKING || shape == BY_PACKING) {
            const int needed = count > 0 ? ns[0]->min_instances : 0;
            if (tasks != needed)
                bad("the machines run " + std::to_string(tasks) + " tasks, the step needs " +
                    std::to_string(needed));
        }
        if (acc->task_count != tasks)
            bad("task_count is " + std::to_string(acc->task_count) + ", the machines run " +
                std::to_string(tasks));
        // Blocking and packing place tasks up to the cluster's limit.
        if (resources_checked && (shape == BY_BLOCKING || shape == BY_PACKING) &&
            acc->task_count > s->max_cluster_tasks_virtual)
            bad("task_count " + std::to_string(acc->task_count) + " beyond the cluster limit " +
                std::to_string(s->max_cluster_tasks_virtual));
        for (int i = 0; i < acc->max_nodes; i++)
            for (Machine_Allocation *a : allocations(acc->non_pref_list[i]))
                if (a->machine != nullptr && node_of.count(a->machine))
                    bad("machine " + std::string(a->machine->name().data()) +
                        " runs a node and is still held back for node " + std::to_string(i));
        return out;
    }

    // All problems in one text, for a test's failure message.
    static std::string text(const std::vector<std::string> &p) {
        std::ostringstream o;
        for (const std::string &line : p) o << line << "\n";
        return o.str();
    }

    // The reference counts and lock values of machines, to compare after a
    // placement.
    class Snapshot {
      public:
        explicit Snapshot(const std::vector<cmMachine *> &machines) {
            for (cmMachine *m : machines)
                if (m != nullptr) state[m] = {m->display_ref(), m->machine_lock.value()};
        }
        // What differs now; empty when everything is back.
        std::vector<std::string> changes() const {
            std::vector<std::string> out;
            for (const auto &e : state) {
                cmMachine *m = e.first;
                const std::string name(m->name().data());
                if (m->display_ref() != e.second.first)
                    out.push_back("machine " + name + ": references " +
                                  std::to_string(e.second.first) + " -> " +
                                  std::to_string(m->display_ref()));
                if (m->machine_lock.value() != e.second.second)
                    out.push_back("machine " + name + ": its lock is still held");
            }
            return out;
        }

      private:
        std::map<cmMachine *, std::pair<int, int>> state;
    };

  private:
    static std::vector<Node *> nodes(cmStep *s) {
        std::vector<Node *> out;
        UiLink<Node> *cur = nullptr;
        for (Node *n = s->nodes._list.next(cur); n != nullptr; n = s->nodes._list.next(cur))
            out.push_back(n);
        return out;
    }
    static std::vector<Machine_Allocation *> allocations(UiList<Machine_Allocation> &l) {
        std::vector<Machine_Allocation *> out;
        UiLink<Machine_Allocation> *cur = nullptr;
        for (Machine_Allocation *a = l.next(cur); a != nullptr; a = l.next(cur)) out.push_back(a);
        return out;
    }
    static bool onServerPath(cmMachine *m) {
        cm *n = cm::thecm;
        if (n == nullptr) return false;
        BT_Path::List list(0, 5);
        for (void *e = n->serverpath.path.locate_first(list); e != nullptr;
             e = n->serverpath.path.locate_next(list))
            if (e == m) return true;
        return false;
    }
    static bool inVector(cmStep *s, int node, cmMachine *m) {
        if (node >= s->_node_machines.size() || s->_node_machines[node] == nullptr) return false;
        return s->_node_machines[node]->test(m->machine_index);
    }
};

#endif
