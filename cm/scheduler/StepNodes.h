// Readings of a step's nodes that the schedulers and the start order share:
// the nodes in their order, and what one task of a node asks of the
// consumable resources (the amounts of the node's first task above 0, each
// counted once), as the checks of a machine, the vector map and the
// cluster quotas read them.
#ifndef CM_STEPNODES_H
#define CM_STEPNODES_H

#include <vector>

#include "coremz/model/MzResource.h"

class Node;
class cmStep;

// The step's nodes, in the step's order.
std::vector<Node *> nodes_of(cmStep *s);
// Empty for a null node or one without tasks.
ResourceReqList first_task_reqs(Node *node);

#endif
