// A top dog of the backfill scheduler: a step held for a future start, with
// the resources it occupies in the virtual spaces until then. The job query
// reads the step of each top dog and when it is to start.
#ifndef CM_TOPDOG_H
#define CM_TOPDOG_H

#include <ctime>

class cmStep;

class TopDog {
  public:
    // The step held (not owned).
    cmStep *step() const;
    // The planned start, the time the step was considered, and whether the
    // step is marked a top dog.
    time_t getStartTime() const;
    time_t consideredAt() const;
    int isTopDog() const;
};

#endif
