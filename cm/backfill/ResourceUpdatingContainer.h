// Resource-updating containers: one thing that holds cluster resources over
// a span of time (a running step, a starting step, a top dog, a
// reservation, a data-staging window, or a list of such containers). A
// container tells its start and its expected end and gives its resources
// back to (increase) or takes them from (decrease) the virtual amounts of a
// range of virtual spaces; the accounting is the resource tracker's.
//
// The range forms work on [first, last]; the whole-span forms work from the
// container's own first space up to the last space before its expected end.
// An inactive container (active 0) changes nothing.
#ifndef CM_RESOURCEUPDATINGCONTAINER_H
#define CM_RESOURCEUPDATINGCONTAINER_H

#include <list>

#include "coremz/runtime/string.h"

class cmStep;
class TopDog;
class ReservationAllocation;
class SchedWindowAllocation;
struct StartingCMStepContainer;

class ResourceUpdatingContainer {
  public:
    enum {
        LIST = 0,
        CM_STEP = 1,
        STARTING_CM_STEP = 2,
        TOP_DOG = 3,
        CM_RESERVATION = 4,
        SCHED_WINDOW_ALLOCATION = 5
    };
    ResourceUpdatingContainer() {}
    virtual ~ResourceUpdatingContainer() {}
    ResourceUpdatingContainer(const ResourceUpdatingContainer &) = delete;
    ResourceUpdatingContainer &operator=(const ResourceUpdatingContainer &) = delete;

    virtual long getStartTime() = 0;
    virtual long getExpectedEndTime() = 0;
    virtual void increaseVirtualResources() = 0;
    virtual void decreaseVirtualResources() = 0;
    virtual void increaseVirtualResources(int first, int last) = 0;
    virtual void decreaseVirtualResources(int first, int last) = 0;
    virtual const char *name() = 0;
    virtual int type() = 0;
    virtual void dprintfMe() = 0;

    // The last space whose time lies before end: the index before the first
    // space at or after end (0 when that is V0), or the last space when
    // every space lies before end.
    static int lastSpaceBefore(long end);

    unsigned char active = 1;
};

// The containers of one coscheduled job, released together. Owns its
// elements.
class ResourceUpdatingContainerList : public ResourceUpdatingContainer {
  public:
    ~ResourceUpdatingContainerList() override;
    long getStartTime() override { return start_time; }
    long getExpectedEndTime() override { return expected_end_time; }
    void increaseVirtualResources() override;
    void decreaseVirtualResources() override;
    void increaseVirtualResources(int first, int last) override;
    void decreaseVirtualResources(int first, int last) override;
    const char *name() override { return "ResourceUpdatingContainerList"; }
    int type() override { return LIST; }
    void dprintfMe() override;

    std::list<ResourceUpdatingContainer *> containers;  // owned
    long start_time = 0;
    long expected_end_time = 0;
};

// Shared by the containers that charge one step with a preempt method.
class ResourceUpdatingStepChargeContainer : public ResourceUpdatingContainer {
  public:
    void increaseVirtualResources() override;
    void decreaseVirtualResources() override;
    void increaseVirtualResources(int first, int last) override;
    void decreaseVirtualResources(int first, int last) override;

  protected:
    // The first space of the whole span.
    virtual int firstSpace() = 0;
    // Charges (increase false) or releases the holder over the table's
    // current range; the range is set by the caller.
    virtual void charge(bool increase) = 0;
    void onRange(int first, int last, bool increase);
};

// A running step (or one that holds resources while it starts or ends).
// Takes one reference on the step, released by the destructor.
class ResourceUpdatingCMStepContainer : public ResourceUpdatingStepChargeContainer {
  public:
    ResourceUpdatingCMStepContainer(cmStep *step, long end, long start, int method = 1);
    ~ResourceUpdatingCMStepContainer() override;
    long getStartTime() override { return start_time; }
    long getExpectedEndTime() override { return expected_end_time; }
    const char *name() override { return _name.data(); }
    int type() override { return CM_STEP; }
    void dprintfMe() override;

    cmStep *step;
    long expected_end_time;
    long start_time;
    int preempt_method;

  protected:
    int firstSpace() override { return 0; }
    void charge(bool increase) override;

  private:
    string _name;
};

// A step of the start-and-preempt collection that waits to start: its
// charge is the entry's extra. Without a method it takes the entry's.
class ResourceUpdatingStartingCMStepContainer : public ResourceUpdatingStepChargeContainer {
  public:
    ResourceUpdatingStartingCMStepContainer(StartingCMStepContainer *entry, long start, long end,
                                            int method = -1);
    long getStartTime() override { return start_time; }
    long getExpectedEndTime() override { return expected_end_time; }
    const char *name() override { return _name.data(); }
    int type() override { return STARTING_CM_STEP; }
    void dprintfMe() override;

    StartingCMStepContainer *entry;  // not owned
    long start_time;
    long expected_end_time;
    int preempt_method;

  protected:
    int firstSpace() override { return 0; }
    void charge(bool increase) override;

  private:
    string _name;
};

// A top dog: from its own space to its expected end.
class ResourceUpdatingTopDogContainer : public ResourceUpdatingStepChargeContainer {
  public:
    explicit ResourceUpdatingTopDogContainer(TopDog *td, int method = 1);
    long getStartTime() override;
    long getExpectedEndTime() override;
    const char *name() override { return _name.data(); }
    int type() override { return TOP_DOG; }
    void dprintfMe() override;
    // The step's expected end computed from the top dog's start.
    virtual long getExpectedEndTime(cmStep *step);

    TopDog *top_dog;  // not owned
    int preempt_method;

  protected:
    int firstSpace() override;
    void charge(bool increase) override;

  private:
    string _name;
};

// A reservation's allocation: its machines' reservation counters.
class ResourceUpdatingCMReservationContainer : public ResourceUpdatingStepChargeContainer {
  public:
    ResourceUpdatingCMReservationContainer(ReservationAllocation *a, long end, int method = 0);
    // Deletes the allocation when it owns it.
    ~ResourceUpdatingCMReservationContainer() override;
    long getStartTime() override;
    long getExpectedEndTime() override { return expected_end_time; }
    const char *name() override { return _name.data(); }
    int type() override { return CM_RESERVATION; }
    void dprintfMe() override;

    ReservationAllocation *allocation;  // owned when owns_allocation is set
    long expected_end_time;
    int preempt_method;  // not read
    // Set for the allocations the availability space makes for active
    // reservations: no list holds them, the container does.
    unsigned char owns_allocation = 0;

  protected:
    int firstSpace() override;
    void charge(bool increase) override;

  private:
    string _name;
};

// A data-staging window allocation: from its space to its end.
class ResourceUpdatingSchedWindowAllocationContainer : public ResourceUpdatingStepChargeContainer {
  public:
    ResourceUpdatingSchedWindowAllocationContainer(SchedWindowAllocation *a, long end,
                                                   int method = 1);
    long getStartTime() override;
    long getExpectedEndTime() override { return expected_end_time; }
    const char *name() override { return _name.data(); }
    int type() override { return SCHED_WINDOW_ALLOCATION; }
    void dprintfMe() override;

    SchedWindowAllocation *allocation;  // not owned
    long expected_end_time;
    int preempt_method;

  protected:
    int firstSpace() override;
    void charge(bool increase) override;

  private:
    string _name;
};

#endif
