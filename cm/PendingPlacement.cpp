// Least body of the step placement until the placement driver lands (this
// file is then dropped).
#include "cm/Accumulator.h"
#include "cm/Hard.h"
#include "coremz/runtime/NotBuilt.h"

Accumulator *Hard::schedule_step(cmStep *, int) {
    MZ_NOT_BUILT("Hard::schedule_step");
    return nullptr;
}

Accumulator *Hard::do_schedule_step(cmStep *, int) {
    MZ_NOT_BUILT("Hard::do_schedule_step");
    return nullptr;
}

int Hard::schedule_by_nodes(cmStep *, Accumulator *, unsigned long long, int) {
    MZ_NOT_BUILT("Hard::schedule_by_nodes");
    return -1;
}

int Hard::schedule_by_hostlist(cmStep *, Accumulator *, unsigned long long, int) {
    MZ_NOT_BUILT("Hard::schedule_by_hostlist");
    return -1;
}

int Hard::reuse_check(cmStep *, Accumulator *, int, cmMachine *) {
    MZ_NOT_BUILT("Hard::reuse_check");
    return 0;
}
