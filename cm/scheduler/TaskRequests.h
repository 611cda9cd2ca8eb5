// What one task of a node asks of the consumable resources: the amounts of
// the node's first task (those above 0), each counted once, as the checks
// of a machine, the vector map and the cluster quotas read them.
#ifndef CM_TASKREQUESTS_H
#define CM_TASKREQUESTS_H

#include "coremz/model/MzResource.h"

class Node;

// Empty for a null node or one without tasks.
ResourceReqList first_task_reqs(Node *node);

#endif
