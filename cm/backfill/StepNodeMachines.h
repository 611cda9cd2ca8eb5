// The test the placement walks make of every machine they look at: whether
// the machine is set in the step's machine vector of a node. In line, for
// it runs once per machine and node at every probe.
#ifndef CM_STEPNODEMACHINES_H
#define CM_STEPNODEMACHINES_H

#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "util/BitVector.h"

namespace placement {

// The machine is set in the step's machine vector of the node.
inline bool in_vector(cmStep *step, int node, cmMachine *m) {
    SimpleVector<BitVector *> &v = step->_node_machines;
    if (node < 0 || node >= v.size() || v[node] == nullptr) return false;
    return v[node]->test(m->machine_index);
}

}  // namespace placement

#endif
