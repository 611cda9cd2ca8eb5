// The negotiator's partition of the Zorbane machine: the core partition,
// reference-counted, with the step that uses it.
#ifndef CM_CMZBPARTITION_H
#define CM_CMZBPARTITION_H

#include "coremz/model/ZbPartition.h"
#include "coremz/runtime/Semaphore.h"

class cmStep;

class cmZbPartition : public ZbPartition {
  public:
    cmZbPartition() {}
    cmZbPartition(const cmZbPartition &) = delete;
    cmZbPartition &operator=(const cmZbPartition &) = delete;

    int get_ref(const char *) {
        ref_lock.p();
        int n = ++ref_count;
        ref_lock.v();
        return n;
    }
    // The last release deletes the partition.
    int rel_ref(const char *) {
        ref_lock.p();
        int n = --ref_count;
        ref_lock.v();
        if (n == 0) delete this;
        return n;
    }
    int display_ref() const { return ref_count; }

    int is_new = 0;
    cmStep *step = nullptr;  // not owned

  private:
    Semaphore ref_lock{1, 0, 0};
    int ref_count = 0;
};

#endif
