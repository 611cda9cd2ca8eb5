/*
 * Moves a share and its node sets through a stream and adds up their tasks and nodes. One
 * routeFastPath serves both directions, so the order of its calls is the wire format and must stay
 * the same on both ends. Each item's result passes through meta_route_item, whose 0 stops the
 * chain at the first failure.
 */
#include "cm/state/MetaResourceAllocation.h"

#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"

// Turns any nonzero result into 1, so that callers can chain the calls with &&.
int meta_route_item(int ok, const char *name, long specno, const char *where) {
    if (ok)
        dprintfx(D_XDR, "%s: Routed %s (%ld) in %s\n", dprintf_command(), name, specno, where);
    else
        dprintfx(D_ALWAYS | D_NLS, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n",
                 dprintf_command(), name, specno, where);
    return ok ? 1 : 0;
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
    // Decoding must replace the list; otherwise an object used again would keep its old node sets
    // beside the new ones.
    if (s.isDecoding()) _task_allocations.clearList();
    if (!meta_route_item(s.route(_start_time_delta), "_start_time_delta", 119002, where) ||
        !meta_route_item(s.route(_index_start_time_delta), "_index_start_time_delta", 119003,
                         where))
        return 0;
    int ok =
        s.isDecoding() ? _task_allocations.decodeFastPath(s) : _task_allocations.encodeFastPath(s);
    return meta_route_item(ok, "_task_allocations", 119001, where);
}

// The release of a node's machine allocations, the text dump, createMap and
// trim read the placement: cm/backfill/MetaResourceMaps.cpp.

int MetaResourceAllocation::computeTotalTasks() {
    // Sums nodes times tasks per node: sets of 2 x 4 and 1 x 2 give 10. An empty list gives 0.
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
