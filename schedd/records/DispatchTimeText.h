// The time of a step's dispatch as its messages show it.
#ifndef SCHEDD_DISPATCHTIMETEXT_H
#define SCHEDD_DISPATCHTIMETEXT_H

#include <cstdint>

#include "coremz/runtime/string.h"

// The time of a dispatch as the step messages show it ("UNKNOWN" for 0).
string dispatchTimeText(int64_t when);
// The time of a dispatch as the log lines of the status reports and the
// fan-out show it (local time, "Mon Jan  2 15:04:05 2006"; "UNKNOWN" for 0).
string dispatchLogTime(int64_t when);

#endif
