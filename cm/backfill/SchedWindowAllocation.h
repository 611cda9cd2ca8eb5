// Data-staging windows of the backfill scheduler: a window is the planned
// start of a data-staging step; its allocation is the window's entry in the
// resource-allocation list, from its virtual space to the window's end.
#ifndef CM_SCHEDWINDOWALLOCATION_H
#define CM_SCHEDWINDOWALLOCATION_H

#include <ctime>

#include "cm/backfill/ResourceAllocation.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/string.h"

#include <vector>

class cmStep;
class cmMachine;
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
    // Takes the allocation out of everything recordUsage entered it in.
    ~SchedWindowAllocation() override;

    // Enters the allocation into its step's machines' lists, the
    // resource-allocation list and the cluster availability space.
    void recordUsage();
    // The mirror; also removes the allocation's space (index back to -1).
    void removeUsage();
    // 1 when the window's step can be placed at the window's start (the
    // placement is kept in the window), else 0.
    int computeNewStartTime();

    // The window's end; 0 without a window.
    long expectedEndTime() override;
    ResourceUpdatingContainer *createResourceUpdatingContainer() override;

    SchedWindow *window;  // not owned
    // The machines whose lists recordUsage entered it into; 1 while
    // recorded.
    std::vector<cmMachine *> listed_on;
    int recorded = 0;
};

#endif
