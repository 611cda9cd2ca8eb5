/*
 * Keeps one placement entry's share of usages: assigning takes a reference on each CPU usage bound
 * to a run of task instances, and unassigning gives back all that the entry holds.
 */
#include "cm/state/NodeMachineUsage.h"

#include "coremz/model/MzAdapter.h"

void NodeMachineUsage::assignAffinityUsages(std::vector<CpuUsage *> &cpus,
                                            std::vector<MzAdapterUsage *> &, int count, int first) {
    for (int i = first; i < first + count; i++) {
        // With first 2 and count 3 over four usages, 2 and 3 are taken and 4 is skipped.
        if (i < 0 || static_cast<size_t>(i) >= cpus.size() ||
            cpus[static_cast<size_t>(i)] == nullptr)
            continue;
        CpuUsage *u = cpus[static_cast<size_t>(i)];
        u->get_ref("NodeMachineUsage::assignAffinityUsages");
        cpu_usages.push_back(u);
    }
}

void NodeMachineUsage::unassignAffinityUsages() {
    for (CpuUsage *u : cpu_usages) u->rel_ref("NodeMachineUsage::unassignAffinityUsages");
    cpu_usages.clear();
    for (MzAdapterUsage *u : adapter_usages) u->rel_ref("NodeMachineUsage::unassignAffinityUsages");
    adapter_usages.clear();
}
