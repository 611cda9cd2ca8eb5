#include "schedd/context/ScheddStepOrders.h"

#include <vector>

namespace {
ScheddStepOrders *current_orders = nullptr;
}

ScheddStepOrders *ScheddStepOrders::current() { return current_orders; }

void ScheddStepOrders::setCurrent(ScheddStepOrders *orders) { current_orders = orders; }

void ScheddStepOrders::forceVacatesThread(void *ids) {
    if (ScheddStepOrders *orders = current())
        orders->forceVacates(ids);
    else
        delete static_cast<std::vector<string> *>(ids);
}
