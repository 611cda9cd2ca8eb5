// One cluster's share of a scale-across step: node sets of so many nodes
// with so many tasks each, at a start-time offset. A local cluster builds
// one from its own placement (createMap) and offers it to the main
// cluster; the main sends each local its share back, which the local cuts
// its placement down to (trim). All three classes are counted Contexts
// that travel by the fast path only.
#ifndef CM_METARESOURCEALLOCATION_H
#define CM_METARESOURCEALLOCATION_H

#include <vector>

#include "coremz/runtime/string.h"
#include "coremz/wire/Context.h"
#include "coremz/wire/ContextList.h"

class Accumulator;
class Machine_Allocation;
class cmStep;

// Routes one item of a meta object and logs it (D_XDR on success, the
// failure message always); the result of the item's routing.
int meta_route_item(int ok, const char *name, long specno, const char *where);

class TaskAllocation : public Context {
  public:
    TaskAllocation() {}
    ~TaskAllocation() override {}
    static Context *createNew() { return new TaskAllocation(); }
    int sub_type() const override { return 156; }
    const char *type_name() const override { return "TaskAllocation"; }
    int encode(MzStream &) override { return 0; }
    int routeFastPath(MzStream &) override { return 1; }
    Element *key() override { return allocate_int(0); }
    int matches(Element *) override { return 0; }
    int enableRoute() override { return 1; }
};

class TaskNodeAllocation : public TaskAllocation {
  public:
    TaskNodeAllocation() {}
    // Releases every machine allocation it holds.
    ~TaskNodeAllocation() override;
    static Context *createNew() { return new TaskNodeAllocation(); }
    int sub_type() const override { return 157; }
    const char *type_name() const override { return "TaskNodeAllocation"; }
    int routeFastPath(MzStream &s) override;

    int _node_count = 0;
    int _tasks_per_node = 0;
    int _node_set_id = 0;
    // Not routed: on the cluster that built the set, its nodes' machine
    // allocations (one reference each), in the order they were added.
    std::vector<Machine_Allocation *> _machine_allocations;
};

class MetaResourceAllocation : public Context {
  public:
    MetaResourceAllocation() {}
    ~MetaResourceAllocation() override;
    static Context *createNew() { return new MetaResourceAllocation(); }
    int sub_type() const override { return 158; }
    const char *type_name() const override { return "MetaResourceAllocation"; }
    int encode(MzStream &) override { return 0; }
    int routeFastPath(MzStream &s) override;
    Element *key() override { return allocate_int(0); }
    int matches(Element *) override { return 0; }
    int enableRoute() override { return 1; }

    // createMap and trim read the backfill placement, so they are defined
    // in cm/backfill/MetaResourceMaps.cpp (this folder includes nothing
    // above it).
    // The share of step's placement acc on this cluster, attached to acc;
    // null for a step this scheduling cannot split (a host list or a task
    // geometry), which is logged.
    static MetaResourceAllocation *createMap(cmStep *step, Accumulator *acc);
    // The placement of this (received) share, cut from placed (whose
    // attached allocation is the share offered); null when it cannot be
    // made (logged).
    Accumulator *trim(cmStep *step, Accumulator *placed);
    // A readable dump into out (replacing what it held); prefix is
    // extended by "\t>>>" on the way.
    string &format(string &out, string &prefix);
    int computeTotalTasks();
    unsigned getNodeCount();

    int _start_time_delta = 0;
    int _index_start_time_delta = 0;
    ContextList<TaskAllocation> _task_allocations;
    // Not routed: the cluster the share belongs to.
    string _cluster_name;
};

#endif
