// The trace of one routed item: "Routed ..." under D_XDR, the failure
// message whatever the flags.
#pragma once

#include "coremz/wire/Specification.h"

void trace_routed_variable(int rc, MZ_Specification specno, const char *caller);
