// Work of other branches that the scheduling checks and the classic
// negotiation call: least bodies until that work lands (this file is then
// dropped).
#include <climits>

#include "cm/Machine_Allocation.h"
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
