// Coscheduled steps run together: when a machine removes one of them, its
// siblings are removed; when one is rejected or vacated, its dispatched
// siblings are vacated. Each sibling is handled on a thread of its own,
// which takes only that sibling's write lock. The daemon forwards its
// terminateCoscheduleSteps here.
#ifndef SCHEDD_SCHEDDCOSCHEDULE_H
#define SCHEDD_SCHEDDCOSCHEDULE_H

class ScheddRegistry;
class ScheddStep;
class ScheddStepOrders;

// The coscheduled siblings of record's step after it got status (13
// removed, 15 vacated): each found in registry and removed or vacated
// through orders (coscheduleAction) on a worker thread of orders.
void terminateCoscheduleSteps(ScheddRegistry &registry, ScheddStepOrders &orders,
                              ScheddStep *record, int status);

#endif
