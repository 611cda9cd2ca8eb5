// Least bodies of what the step modification calls and the backfill
// scheduler's time axis provides. Each says that it is not built.
#include "cm/cmStep.h"
#include "coremz/runtime/NotBuilt.h"

int cmStep::overlapWithReservation(int) {
    MZ_NOT_BUILT("cmStep::overlapWithReservation");
    return 0;
}
