/*
 * Finds the record a failed order belongs to. orders is set before the checks and can be non-null
 * although the lookup failed, so callers must go by the returned record.
 */
#include "schedd/fanout/FanoutFailure.h"

#include "coremz/runtime/debug.h"
#include "schedd/context/ScheddRegistry.h"
#include "schedd/context/ScheddStepOrders.h"
#include "schedd/records/ScheddStep.h"

ScheddStep *failed_order_step(const string &stepId, const char *label, ScheddStepOrders *&orders) {
    ScheddRegistry *registry = ScheddRegistry::current();
    orders = ScheddStepOrders::current();
    if (!registry || !orders) return nullptr;
    ScheddStep *record = registry->findStep(stepId, label);
    if (!record)
        dprintfx(D_ALWAYS, "The schedd Step is not found for the step (%s).\n", stepId.data());
    return record;
}
