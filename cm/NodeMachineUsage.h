// Where a step's node was placed: one entry per machine the node uses, with
// the number of node instances placed there.
#ifndef CM_NODEMACHINEUSAGE_H
#define CM_NODEMACHINEUSAGE_H

#include <vector>

#include "coremz/model/MzAdapter.h"

class cmMachine;

struct NodeMachineUsage {
    cmMachine *machine;  // not owned
    int instances;       // node instances placed on the machine
    // The CPUs each task placed there is bound to (processor affinity).
    CpuUsageList cpu_usages{};
};

// Per node of the step, in node order, its machines in placement order.
typedef std::vector<std::vector<NodeMachineUsage>> StepMachineUsages;

#endif
