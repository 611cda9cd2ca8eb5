// What the checks of a step against one machine offer beyond the scheduler
// frame's own methods: the scope that keeps the configuration's values for
// the checks of one placement, the START_CLASS rules the backfill scheduler
// applies, and the adapter check of the classic negotiation.
//
// SchedulingChecks.cpp holds check_machine, the START_CLASS rules, the
// reasons' list and the scope; SchedulingChecksResources.cpp the resource
// fit (check_resources, get_free_machine_slots, check_rset_usage) and the
// adapter checks; SchedulingChecksShared.h what both use.
#ifndef CM_SCHEDULINGCHECKS_H
#define CM_SCHEDULINGCHECKS_H

class Machine_Allocation;
class Node;
class cmMachine;
class cmStep;

namespace placement {

// While one lives on the calling thread, the resource checks read the
// configuration's VM_IMAGE_ALGORITHM once instead of once for every
// machine: the placement driver makes one for each placement. Scopes nest;
// the value is read again in the next outermost scope.
class CheckScope {
  public:
    CheckScope();
    ~CheckScope();
    CheckScope(const CheckScope &) = delete;
    CheckScope &operator=(const CheckScope &) = delete;
};

}  // namespace placement

// The START_CLASS rules of the step's class and of "allclasses" on the
// machine; count_own counts the step's own requirement. 0, or -1 with the
// reason noted.
int start_class_check(cmStep *step, cmMachine *m, int count_own);
// The same on each machine the step runs on; the first refusal, else the
// last result.
int start_class_check(cmStep *step, int count_own);

// Whether the machine rejected the step recently (the step's reject list).
bool rejected_recently(cmStep *step, cmMachine *m);

// The adapters of the machine for the step's first node: the instances
// they serve, 0 when they cannot serve every requirement (with the reason
// noted and the adapters' explanation logged).
int classic_adapter_usage(cmStep *step, Node *node, Machine_Allocation *alloc, int when);

#endif
