// One cluster's share of a scale-across step; reference-counted. What the
// share holds is the scale-across scheduler's.
#ifndef CM_METARESOURCEALLOCATION_H
#define CM_METARESOURCEALLOCATION_H

#include "coremz/runtime/Semaphore.h"

class MetaResourceAllocation {
  public:
    MetaResourceAllocation() {}
    virtual ~MetaResourceAllocation() {}
    MetaResourceAllocation(const MetaResourceAllocation &) = delete;
    MetaResourceAllocation &operator=(const MetaResourceAllocation &) = delete;

    virtual int get_ref(const char *) {
        ref_lock.p();
        int n = ++ref_count;
        ref_lock.v();
        return n;
    }
    // The last release deletes the share.
    virtual int rel_ref(const char *) {
        ref_lock.p();
        int n = --ref_count;
        ref_lock.v();
        if (n == 0) delete this;
        return n;
    }
    int display_ref() const { return ref_count; }

  private:
    Semaphore ref_lock{1, 0, 0};
    int ref_count = 0;
};

#endif
