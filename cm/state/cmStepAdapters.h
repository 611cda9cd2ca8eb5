// What a step holds of its machines' adapters: the windows its counts take
// and give back, and the copies its task instances carry to the schedd.
#ifndef CM_CMSTEPADAPTERS_H
#define CM_CMSTEPADAPTERS_H

#include "cm/state/NodeMachineUsage.h"
#include "coremz/runtime/string.h"

class TaskInstance;

// Each adapter usage of the entry takes its windows on its adapter again
// (a step counted anew); an error is logged and dropped.
void take_step_adapters(NodeMachineUsage &u, const string &step_id);
// With give_back each adapter usage gives its windows back to its adapter
// (the usage keeps what it showed); with remove the entry drops its usages.
void release_step_adapters(NodeMachineUsage &u, bool give_back, bool remove);
// The instance carries a copy of each adapter usage of the entry; offset is
// the instance's place among the entry's instances, which picks its window
// among the usage's windows.
void copy_adapter_usages(const NodeMachineUsage &u, TaskInstance *ti, int offset);

#endif
