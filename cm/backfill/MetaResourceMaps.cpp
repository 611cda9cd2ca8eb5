// A scale-across step's share on this cluster, built from its placement,
// and the placement cut down to the share the main cluster assigned.
#include "cm/backfill/MetaResourceMaps.h"

#include <algorithm>
#include <vector>

#include "cm/backfill/Accumulator.h"
#include "cm/backfill/HardPlacementSteps.h"
#include "cm/scheduler/Machine_Allocation.h"
#include "cm/state/MetaResourceAllocation.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/model/MzResource.h"
#include "coremz/model/Task.h"
#include "coremz/model/Node.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"

TaskNodeAllocation::~TaskNodeAllocation() {
    for (Machine_Allocation *a : _machine_allocations)
        if (a != nullptr) a->rel_ref(__PRETTY_FUNCTION__);
    _machine_allocations.clear();
}

string &MetaResourceAllocation::format(string &out, string &prefix) {
    out = prefix;
    out += ">>>>>>>>>>>>>> MetaResourceAllocation <<<<<<<<<<<<<<<\n";
    out += prefix + "Cluster Name          = " + _cluster_name + "\n";
    out += prefix + "Start time            = " + string(_start_time_delta) + "\n";
    out += prefix + "Index start time      = " + string(_index_start_time_delta) + "\n";
    prefix += "\t>>>";
    UiLink<TaskAllocation> *cur = nullptr;
    while (TaskAllocation *t = _task_allocations._list.next(cur)) {
        auto *n = dynamic_cast<TaskNodeAllocation *>(t);
        if (n == nullptr) break;
        out += prefix + "NodeSetId    = " + string(n->_node_set_id) + "\n";
        out += prefix + "TasksPerNode = " + string(n->_tasks_per_node) + "\n";
        out += prefix + "NodeCount    = " + string(n->_node_count) + "\n";
        int k = 0;
        for (Machine_Allocation *a : n->_machine_allocations) {
            k++;
            const char *name =
                a != nullptr && a->machine != nullptr ? a->machine->name().data() : "";
            out += string("\t") + prefix + ">> [" + string(k) + "] \"" + name + "\" <<\n";
        }
        out += "\n";
    }
    return out;
}

namespace meta_maps {

MzResourceReq::_req_state combined_state(MzResourceReq &req) {
    bool any[4] = {false, false, false, false};
    for (int i = 0; i < req._req_state_v.size(); i++) {
        const int s = static_cast<int>(req._req_state_v[i]);
        if (s >= 0 && s < 4) any[s] = true;
    }
    if (any[MzResourceReq::REQ_SATISFIED]) return MzResourceReq::REQ_SATISFIED;
    if (any[MzResourceReq::REQ_NOT_SATISFIED]) return MzResourceReq::REQ_NOT_SATISFIED;
    if (any[MzResourceReq::REQ_UNKNOWN]) return MzResourceReq::REQ_UNKNOWN;
    return MzResourceReq::REQ_UNRESOLVED;
}

bool Touch::operator()(MzResourceReq *req) {
    if (req == nullptr) return true;
    // The lookup moves the target to space 0; the state goes to the
    // requirement's own current space.
    const int space = req->mpl_id();
    MzResourceReq *from = _target.getResourceReq(req->name(), 0);
    if (from != nullptr) {
        req->set_mpl_id(space);
        req->set_state(combined_state(*from));
    }
    return true;
}

}  // namespace meta_maps

namespace {

// The kept states of a record's requirements; a record no check kept them
// for gets its requirements with their states unresolved.
template <class R>
ResourceReqList &kept_states(R &record) {
    if (record.req_states.list() == nullptr) {
        ResourceReqList made;
        UiLink<ResourceReq> *rc = nullptr;
        for (ResourceReq *r = record.resources._list.next(rc); r != nullptr;
             r = record.resources._list.next(rc))
            if (r->amount > 0) made.add(r->name, static_cast<uint64_t>(r->amount));
        record.req_states.keep(made);
    }
    return *record.req_states.list();
}

bool has_reqs(ContextList<ResourceReq> &l) {
    UiLink<ResourceReq> *rc = nullptr;
    return l._list.next(rc) != nullptr;
}

// The first node's requirement states onto the second's: the node's own,
// then those of the first task that has any onto the second node's first
// task.
void carry_req_states(cmStep *step, Node *first, Node *second, const char *who) {
    if (has_reqs(first->resources)) {
        meta_maps::Touch touch(kept_states(*first));
        kept_states(*second).traverse(touch);
    }
    Task *from = nullptr;
    UiLink<Task> *tc = nullptr;
    for (Task *t = first->tasks._list.next(tc); t != nullptr; t = first->tasks._list.next(tc))
        if (has_reqs(t->resources)) {
            from = t;
            break;
        }
    if (from == nullptr) return;
    tc = nullptr;
    Task *to = second->tasks._list.next(tc);
    if (to == nullptr) {
        dprintfx(D_ALWAYS, "%s: step %s: its second node has no task to take the states.\n", who,
                 step->id().data());
        return;
    }
    meta_maps::Touch touch(kept_states(*from));
    kept_states(*to).traverse(touch);
}

const char *machine_name(Machine_Allocation *a) {
    return a != nullptr && a->machine != nullptr ? a->machine->name().data() : "";
}

// A step the split between clusters cannot serve: its tasks are bound to
// hosts or to a geometry. Logged and given as the step's reason.
bool unsplittable(cmStep *step, const std::vector<Node *> &nodes, const char *who) {
    bool host_list = false;
    for (Node *n : nodes)
        if (n->host_list_index >= 0) host_list = true;
    if (!host_list && step->task_geometry.empty()) return false;
    string why;
    dprintfToBuf(why, 2,
                 "Scale-across scheduling: step %s has a %s, which cannot be divided between "
                 "clusters.\n",
                 step->id().data(), host_list ? "host list" : "task geometry");
    dprintfx(D_ALWAYS, "%s: %s", who, why.data());
    placement::add_reason(why);
    return true;
}

// The first node set of the list whose key (by) equals value; the search
// ends at the first entry that is no node set.
TaskNodeAllocation *find_set(MetaResourceAllocation &m, int value, bool by_id) {
    UiLink<TaskAllocation> *cur = nullptr;
    while (TaskAllocation *t = m._task_allocations._list.next(cur)) {
        auto *n = dynamic_cast<TaskNodeAllocation *>(t);
        if (n == nullptr) return nullptr;
        if ((by_id ? n->_node_set_id : n->_tasks_per_node) == value) return n;
    }
    return nullptr;
}

// This cluster's name in the multicluster environment (empty without one).
string local_cluster_name() {
    static const char *sig = "MetaResourceAllocation::createMap";
    string name;
    for (MzMCluster *c : MzMCluster::all_clusters()) {
        RefHolder<MzMCluster> held = RefHolder<MzMCluster>::adopt(c, sig);
        if (c->local && name.empty()) name = c->name();
    }
    return name;
}

// The accumulator's size for the step as the placement sizes it: the
// step's task room (kept on the step), never fewer than its nodes.
int accumulator_size(cmStep *step, const std::vector<Node *> &nodes) {
    if (step->total_tasks == 0) {
        int total = 0;
        for (Node *n : nodes) total += std::max(1, n->max_instances) * n->initiatorCount(0);
        step->total_tasks = total;
    }
    return std::max({step->total_tasks, static_cast<int>(nodes.size()), 1});
}

}  // namespace

MetaResourceAllocation *MetaResourceAllocation::createMap(cmStep *step, Accumulator *acc) {
    static const char *who =
        "static MetaResourceAllocation* MetaResourceAllocation::createMap(cmStep*, Accumulator*)";
    if (step == nullptr || acc == nullptr) return nullptr;
    const std::vector<Node *> nodes = placement::nodes_of(step);
    if (unsplittable(step, nodes, who)) return nullptr;
    const bool no_blocking = step->stepVars().blocking_type == 0;

    auto *map = new MetaResourceAllocation();
    map->_cluster_name = local_cluster_name();
    const int count = std::min(static_cast<int>(nodes.size()), acc->max_nodes);
    for (int i = 0; i < count; i++) {
        int tasks = no_blocking ? nodes[static_cast<size_t>(i)]->initiatorCount(0) : 0;
        UiLink<Machine_Allocation> *cur = nullptr;
        while (Machine_Allocation *a = acc->runlist[i].next(cur)) {
            if (!no_blocking) tasks = a->num_tasks;
            dprintfx(D_FULLDEBUG, "%s: Node=%d, machine=\"%s\", numTasks=%d.\n", who, i,
                     machine_name(a), tasks);
            TaskNodeAllocation *set = find_set(*map, tasks, false);
            if (set == nullptr) {
                set = new TaskNodeAllocation();
                set->_node_set_id = tasks;
                set->_tasks_per_node = tasks;
                map->_task_allocations.insert_last(set);
            }
            a->get_ref(who);
            set->_machine_allocations.push_back(a);
            set->_node_count++;
        }
    }
    acc->setMetaResourceAllocation(map);
    return map;
}

Accumulator *MetaResourceAllocation::trim(cmStep *step, Accumulator *placed) {
    static const char *who = "Accumulator* MetaResourceAllocation::trim(cmStep*, Accumulator*)";
    if (step == nullptr || placed == nullptr) return nullptr;
    const std::vector<Node *> nodes = placement::nodes_of(step);
    if (unsplittable(step, nodes, who)) return nullptr;
    MetaResourceAllocation *offered = placed->meta_allocation;
    if (offered == nullptr) {
        // The share was never offered from this placement: nothing to cut.
        dprintfx(D_ALWAYS, "%s: step %s: the placement carries no offered share.\n", who,
                 step->id().data());
        return nullptr;
    }
    if (nodes.empty()) {
        dprintfx(D_ALWAYS, "%s: step %s has no nodes.\n", who, step->id().data());
        return nullptr;
    }
    const bool blocking = step->stepVars().blocking_type != 0;
    const int first_tasks = nodes[0]->initiatorCount(0);

    auto *acc = new (std::nothrow) Accumulator(accumulator_size(step, nodes));
    if (acc == nullptr)
        mzexcept("Out of memory while allocating an Accumulator.", __FILE__, __LINE__);
    acc->fabric = placed->fabric;
    acc->setTaskCount(0);

    UiLink<TaskAllocation> *cur = nullptr;
    while (TaskAllocation *t = _task_allocations._list.next(cur)) {
        auto *want = dynamic_cast<TaskNodeAllocation *>(t);
        if (want == nullptr) break;
        TaskNodeAllocation *have = find_set(*offered, want->_node_set_id, true);
        if (have == nullptr) {
            dprintfx(D_FULLDEBUG, "SA: CONFUSED! We did not find required node_set_id!\n");
            continue;
        }
        const int has = static_cast<int>(have->_machine_allocations.size());
        if (want->_node_count < 0 || has < want->_node_count) {
            dprintfx(D_FULLDEBUG,
                     "SA: CONFUSED! We did not find sufficient machine for node set id[%d], "
                     "req[%d], has[%d]!\n",
                     want->_node_set_id, want->_node_count, has);
            continue;
        }
        // Blocking deals every machine to the first node with the share's
        // tasks; otherwise a machine keeps its tasks and goes to the node
        // whose tasks per machine the set stands for.
        int node = 0;
        if (!blocking && want->_tasks_per_node != first_tasks) {
            if (nodes.size() < 2 || acc->max_nodes < 2) {
                dprintfx(D_FULLDEBUG, "SA: CONFUSED! No node of step %s takes node set id[%d]!\n",
                         step->id().data(), want->_node_set_id);
                continue;
            }
            node = 1;
        }
        for (int k = 0; k < want->_node_count; k++) {
            Machine_Allocation *a = have->_machine_allocations.front();
            have->_machine_allocations.erase(have->_machine_allocations.begin());
            dprintfx(D_FULLDEBUG,
                     "SA: pick up mach_alloc, %s, from tnAlloc with node set id [%d].\n",
                     machine_name(a), have->_node_set_id);
            if (a == nullptr) continue;
            if (blocking) a->num_tasks = want->_tasks_per_node;
            acc->runlist[node].insert_last(a);  // the reference moves with it
            acc->incrementTaskCount(a->num_tasks);
        }
    }
    // A share that gives the second node machines the placement gave it
    // none: the second node takes over the first one's requirement states.
    if (!blocking && nodes.size() == 2 && placed->max_nodes >= 2 && acc->max_nodes >= 2 &&
        placed->runlist[1].count() == 0 && acc->runlist[1].count() > 0)
        carry_req_states(step, nodes[0], nodes[1], who);
    acc->setMetaResourceAllocation(this);
    return acc;
}
