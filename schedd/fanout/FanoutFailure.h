// What a fan-out order's failure report starts from: the schedd's record of
// the order's step.
#ifndef SCHEDD_FANOUTFAILURE_H
#define SCHEDD_FANOUTFAILURE_H

#include "coremz/runtime/string.h"

class ScheddStep;
class ScheddStepOrders;

// The schedd's record of step `stepId` with a step reference taken under
// `label` (the caller gives it back with rel_stepRef), and in `orders` the
// step orders that reject it; null when the schedd has no registry or step
// orders (yet) or the step is not known (logged).
ScheddStep *failed_order_step(const string &stepId, const char *label, ScheddStepOrders *&orders);

#endif
