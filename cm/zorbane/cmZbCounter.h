// The use counters of the Zorbane model: an amount used, now and at each
// virtual time of the backfill window.
#ifndef CM_CMZBCOUNTER_H
#define CM_CMZBCOUNTER_H

#include "util/ResourceAmount.h"

class cmZbCounter : public ResourceAmount<int> {
  public:
    cmZbCounter() : ResourceAmount<int>(AMOUNT_USED) {}
};

#endif
