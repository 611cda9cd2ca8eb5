/*
 * Runs a thread's step vacates through the living daemon.
 */
#include "schedd/context/ScheddStepOrders.h"

#include <vector>

// With no daemon left, ids would leak unless freed here.
void ScheddStepOrders::forceVacatesThread(void *ids) {
    if (ScheddStepOrders *orders = current())
        orders->forceVacates(ids);
    else
        delete static_cast<std::vector<string> *>(ids);
}
