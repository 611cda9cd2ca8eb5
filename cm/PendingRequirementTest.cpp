// Least bodies of the preemption dependencies and the requirement test until
// that work lands (this file is then dropped).
#include "cm/Hard.h"
#include "coremz/runtime/NotBuilt.h"

void Hard::initializeStepPreemptDependencies() {
    MZ_NOT_BUILT("Hard::initializeStepPreemptDependencies");
}

bool Hard::test_schedule_with_requirements(cmStep *, int) {
    MZ_NOT_BUILT("Hard::test_schedule_with_requirements");
    return true;
}

bool Hard::do_test_schedule_with_requirements(cmStep *, int) {
    MZ_NOT_BUILT("Hard::do_test_schedule_with_requirements");
    return true;
}

bool Hard::verify_assigned_resources(cmStep *) {
    MZ_NOT_BUILT("Hard::verify_assigned_resources");
    return true;
}
