#include "cm/state/MetaResourceAllocation.h"

#include "cm/scheduler/Machine_Allocation.h"
#include "cm/state/cmMachine.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"

int meta_route_item(int ok, const char *name, long specno, const char *where) {
    if (ok)
        dprintfx(D_XDR, "%s: Routed %s (%ld) in %s\n", dprintf_command(), name, specno, where);
    else
        dprintfx(D_ALWAYS | D_NLS, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n",
                 dprintf_command(), name, specno, where);
    return ok ? 1 : 0;
}

TaskNodeAllocation::~TaskNodeAllocation() {
    for (Machine_Allocation *a : _machine_allocations)
        if (a != nullptr) a->rel_ref(__PRETTY_FUNCTION__);
    _machine_allocations.clear();
}

int TaskNodeAllocation::routeFastPath(MzStream &s) {
    const char *where = __PRETTY_FUNCTION__;
    return TaskAllocation::routeFastPath(s) &&
           meta_route_item(s.route(_node_count), "_node_count", 118001, where) &&
           meta_route_item(s.route(_tasks_per_node), "_tasks_per_node", 118002, where) &&
           meta_route_item(s.route(_node_set_id), "_node_set_id", 118003, where);
}

MetaResourceAllocation::~MetaResourceAllocation() { _task_allocations.clearList(); }

int MetaResourceAllocation::routeFastPath(MzStream &s) {
    const char *where = __PRETTY_FUNCTION__;
    if (s.isDecoding()) _task_allocations.clearList();
    if (!meta_route_item(s.route(_start_time_delta), "_start_time_delta", 119002, where) ||
        !meta_route_item(s.route(_index_start_time_delta), "_index_start_time_delta", 119003,
                         where))
        return 0;
    int ok =
        s.isDecoding() ? _task_allocations.decodeFastPath(s) : _task_allocations.encodeFastPath(s);
    return meta_route_item(ok, "_task_allocations", 119001, where);
}

// createMap and trim read the backfill placement: cm/backfill/MetaResourceMaps.cpp.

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

int MetaResourceAllocation::computeTotalTasks() {
    int total = 0;
    UiLink<TaskAllocation> *cur = nullptr;
    while (TaskAllocation *t = _task_allocations._list.next(cur))
        if (auto *n = dynamic_cast<TaskNodeAllocation *>(t))
            total += n->_node_count * n->_tasks_per_node;
    return total;
}

unsigned MetaResourceAllocation::getNodeCount() {
    unsigned total = 0;
    UiLink<TaskAllocation> *cur = nullptr;
    while (TaskAllocation *t = _task_allocations._list.next(cur))
        if (auto *n = dynamic_cast<TaskNodeAllocation *>(t)) total += unsigned(n->_node_count);
    return total;
}
