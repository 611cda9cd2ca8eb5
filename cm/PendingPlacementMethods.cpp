// Least bodies of the placement by blocking, packing and task geometry until
// that work lands (this file is then dropped).
#include "cm/Accumulator.h"
#include "cm/Hard.h"
#include "coremz/runtime/NotBuilt.h"

int Hard::schedule_by_blocking(cmStep *, Accumulator *, unsigned long long, int) {
    MZ_NOT_BUILT("Hard::schedule_by_blocking");
    return -1;
}

int Hard::schedule_by_packing(cmStep *, Accumulator *, unsigned long long, int) {
    MZ_NOT_BUILT("Hard::schedule_by_packing");
    return -1;
}

int Hard::schedule_by_task_geometry(cmStep *, Accumulator *, unsigned long long, int) {
    MZ_NOT_BUILT("Hard::schedule_by_task_geometry");
    return -1;
}

int Hard::move_top_row_down(cmStep *, Accumulator *, int &) {
    MZ_NOT_BUILT("Hard::move_top_row_down");
    return 0;
}
