// Data-staging windows of the backfill scheduler: a window is the planned
// start of a data-staging step; its allocation is the window's entry in the
// resource-allocation list, from its virtual space to the window's end.
#ifndef CM_SCHEDWINDOWALLOCATION_H
#define CM_SCHEDWINDOWALLOCATION_H

#include <ctime>

#include "cm/ResourceAllocation.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/string.h"

class cmStep;
class Accumulator;

class SchedWindow {
  public:
    // A window for step (one reference taken; null allowed) starting at
    // start; its end is start + the step's expected remaining time.
    SchedWindow(cmStep *step, time_t start);
    virtual ~SchedWindow();
    SchedWindow(const SchedWindow &) = delete;
    SchedWindow &operator=(const SchedWindow &) = delete;

    virtual int get_ref(const char *label);
    // The last release deletes the window.
    virtual int rel_ref(const char *label);
    virtual int display_ref() { return ref_count; }

    Semaphore lock{1, 0, 0};
    int ref_count = 0;
    cmStep *step;
    string name;
    time_t start_time;
    time_t end_time;
    time_t created;
    time_t created_copy;
    Accumulator *accumulator = nullptr;  // owned
};

class SchedWindowAllocation : public ResourceAllocation {
  public:
    explicit SchedWindowAllocation(SchedWindow *w) : window(w) {}

    // The window's end; 0 without a window.
    long expectedEndTime() override;
    ResourceUpdatingContainer *createResourceUpdatingContainer() override;

    SchedWindow *window;  // not owned
};

#endif
