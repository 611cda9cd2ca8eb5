// Least bodies of what the step reports call and the steps' work provides:
// the reject queue's entries.
#include "cm/StepReportWork.h"
#include "coremz/runtime/NotBuilt.h"

int reject_step_machine(cmStep *, cmMachine *) {
    MZ_NOT_BUILT("reject_step_machine (the reject queue's entries)");
    return 1;
}
