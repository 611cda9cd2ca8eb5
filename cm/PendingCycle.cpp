// Least body of the backfill cycle until it lands (this file is then
// dropped): a cycle places nothing.
#include "cm/Hard.h"
#include "coremz/runtime/NotBuilt.h"

void Hard::do_dispatching() { MZ_NOT_BUILT("the backfill scheduler's dispatching"); }
