// The negotiator's partition of the Zorbane machine: the core partition
// (which counts its holders and deletes itself at the last release) with
// the step that uses it.
#ifndef CM_CMZBPARTITION_H
#define CM_CMZBPARTITION_H

#include "coremz/model/ZbPartition.h"

class cmStep;

class cmZbPartition : public ZbPartition {
  public:
    cmZbPartition() {}
    cmZbPartition(const cmZbPartition &) = delete;
    cmZbPartition &operator=(const cmZbPartition &) = delete;

    int is_new = 0;
    cmStep *step = nullptr;  // not owned
};

#endif
