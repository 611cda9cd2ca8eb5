// Work of other branches that the scheduling checks and the classic
// negotiation call: least bodies until that work lands (this file is then
// dropped).
#include <climits>

#include "cm/Machine_Allocation.h"
#include "cm/Scheduler.h"
#include "cm/cm.h"
#include "cm/cmMachine.h"
#include "cm/cmStep.h"
#include "coremz/runtime/NotBuilt.h"

int cmMachine::checkRSetUsage(cmStep *, int, int, std::vector<RSetUsagePair> &, int, int &met,
                              int &) {
    MZ_NOT_BUILT("cmMachine::checkRSetUsage");
    met = INT_MAX;
    return 0;
}

// The walk of a machine group's members (isPending, getFirstMachine and
// getNextMachine under the group lock, a reference labelled "broadcast
// vector map" while it walks) belongs with the machine groups.
std::vector<cmMachine *> Scheduler::broadcast_members(cmMachine *m) {
    if (m != nullptr && m->machine_group != nullptr) MZ_NOT_BUILT("the members of a machine group");
    return {};
}
