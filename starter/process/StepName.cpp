/*
 * One function-local string holds the name; sid() reads it, setStepName() overwrites it.
 */
#include "starter/process/StepName.h"

namespace {

string &step_name() {
    static string name = "<Uninitialized Job>";
    return name;
}

}  // namespace

const char *sid() { return step_name().data(); }

void setStepName(const string &name) { step_name() = name; }
