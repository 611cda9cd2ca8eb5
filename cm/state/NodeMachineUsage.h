// Where a step's node was placed: one entry per machine the node uses, with
// the number of node instances placed there.
#ifndef CM_NODEMACHINEUSAGE_H
#define CM_NODEMACHINEUSAGE_H

#include <vector>

class cmMachine;
class CpuUsage;
class MzAdapterUsage;

struct NodeMachineUsage {
    cmMachine *machine;  // not owned
    int instances;       // node instances placed on the machine

    // The backfill scheduler's planned assignment writes one entry per task
    // instance: the offset of its first task, a flag word (non-zero: the
    // entry takes no adapter assignment and no adapter release), the CPU
    // usages it was bound to (one reference each) and its adapter usages
    // (one reference each). unassignAffinityUsages releases them; a copy of
    // an entry shares the references of the original.
    int task_offset = 0;
    unsigned flags = 0;
    std::vector<CpuUsage *> cpu_usages = {};
    std::vector<MzAdapterUsage *> adapter_usages = {};

    // Takes the usages of the instances first .. first + count - 1 that the
    // vectors hold (CPU usages only: the adapter usages of an affinity
    // binding are not this entry's windows).
    void assignAffinityUsages(std::vector<CpuUsage *> &cpus,
                              std::vector<MzAdapterUsage *> &adapters, int count, int first);
    // Releases the CPU and adapter usages the entry holds.
    void unassignAffinityUsages();
};

// Per node of the step, in node order, its machines in placement order.
typedef std::vector<std::vector<NodeMachineUsage>> StepMachineUsages;

#endif
