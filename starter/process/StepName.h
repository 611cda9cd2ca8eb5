// The name the starter's log lines begin with: "<Uninitialized Job>" until
// the start order names the step, then the step's id (schedd host, job and
// step numbers). One step a starter: set once, when the step is known.
#ifndef STARTER_STEPNAME_H
#define STARTER_STEPNAME_H

#include "coremz/runtime/string.h"

// The step's name for the log.
const char *sid();
// Names the step.
void setStepName(const string &name);

#endif
