// The time of a step's dispatch as its messages show it.
#ifndef SCHEDD_DISPATCHTIMETEXT_H
#define SCHEDD_DISPATCHTIMETEXT_H

#include <cstdint>

#include "coremz/runtime/string.h"

// The time of a dispatch as the step messages show it ("UNKNOWN" for 0).
string dispatchTimeText(int64_t when);

#endif
