// One machine's share of the placement of one step: the machine, the tasks
// (for a step scheduled by nodes: node instances) it runs, one adapter
// allocation per adapter of the machine that the step uses, and the CPU and
// adapter usages that the processor-affinity check handed out for it.
// Reference-counted: the placement creates it with no holder and every
// holder takes a reference; the last release deletes it. Only the count is
// locked; the rest belongs to the negotiate thread.
#ifndef CM_MACHINE_ALLOCATION_H
#define CM_MACHINE_ALLOCATION_H

#include <functional>
#include <vector>

#include "coremz/model/MzAdapter.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/string.h"
#include "util/Hashtable.h"

class cmMachine;
class Node;

typedef Hashtable<MzAdapter *, MzAdapter_Allocation *, hashfunction<MzAdapter *>,
                  std::equal_to<MzAdapter *> >
    AdapterAllocationTable;

class Machine_Allocation {
  public:
    Machine_Allocation();
    virtual ~Machine_Allocation();
    Machine_Allocation(const Machine_Allocation &) = delete;

    virtual int get_ref(const char *label);
    // A count below 0 aborts; 0 deletes the record.
    virtual int rel_ref(const char *label);
    virtual int display_ref();
    // Whether the record, with its last reference held by the caller, can
    // stand for a new one: no usages, no adapter allocation and the adapter
    // table at the size a new record's has. When so its values are set to
    // those of a new record (no machine) and the caller's reference stays.
    bool recycle();

    // The adapter's allocation record, made when missing; never null.
    MzAdapter_Allocation *getAdapterAllocation(MzAdapter &adapter);
    // Deletes every allocation record; the buckets stay.
    void clearAdpAllocations();
    // Exchanges the allocation tables and points every record at the table
    // that now holds it.
    void swapAdpAllocations(AdapterAllocationTable &other);
    // Calls f(adapter, requirement, allocation) for every requirement the
    // adapter check entered for a usable adapter of m (the machine the
    // step is assigned to), in m's adapter order.
    void eachSatisfiedReq(
        cmMachine &m,
        const std::function<void(MzAdapter *, AdapterReq *, MzAdapter_Allocation *)> &f);
    // Takes a reference on every non-null usage of both ranges, puts the
    // ranges in front of the usages held (newest first) and stores the
    // counts.
    void addUsages(std::vector<CpuUsage *>::iterator cpu_first,
                   std::vector<CpuUsage *>::iterator cpu_last,
                   std::vector<MzAdapterUsage *>::iterator adp_first,
                   std::vector<MzAdapterUsage *>::iterator adp_last, const int &instances,
                   const int &level);
    // Keeps the first num_tasks usages of each kind and releases the rest.
    void scrubUsages();
    // Copies machine, num_tasks, rset_instances, pref_level and the usages
    // (one more reference on each); the adapter allocations and the count
    // stay.
    Machine_Allocation &operator=(const Machine_Allocation &src);
    // ">>> <machine>\truns <n> num_tasks(...)" and the adapter allocations.
    string &format(string &out, Node &node, string &indent);

    cmMachine *machine = nullptr;  // not owned
    int free_slots = 0;
    int num_tasks = 1;
    int pref_level = 0;
    AdapterAllocationTable adp_allocations{19, 0.75f};
    std::vector<CpuUsage *> cpu_usages;
    std::vector<MzAdapterUsage *> adapter_usages;
    int rset_instances = 0;

  private:
    void releaseUsages();
    Semaphore ref_lock{1, 0, 0};
    int ref_count = 0;
};

#endif
