// The cluster availability space: the backfill scheduler's view of the
// cluster's future for one step. It holds the events at which resources are
// released (resource-updating containers), sorted by expected end time;
// moving its current index forward applies the events up to it (resources
// come back), moving it back undoes them.
//
// ClusterAvailabilityVSpace, the negotiator's one space per cycle, moves one
// virtual space (the TD space: the first index of the table's current range)
// along the time axis instead, keeping the table sorted and the space's
// amounts equal to what is free at its time. The top-dog search
// binary-searches its index through ClusterAvailabilitySpaceIter.
#ifndef CM_CLUSTERAVAILABILITYSPACE_H
#define CM_CLUSTERAVAILABILITYSPACE_H

#include <ctime>
#include <iterator>
#include <vector>

class ResourceUpdatingContainer;
class ClusterAvailabilitySpace;
class Accumulator;
class Hard;
class cmStep;
class cmReservation;
class ReservationAllocation;
class TopDog;
class SchedWindowAllocation;

// A position of the binary search: an index and the space it moves.
struct ClusterAvailabilitySpaceIter {
    typedef std::random_access_iterator_tag iterator_category;
    typedef int value_type;
    typedef int difference_type;
    typedef int *pointer;
    typedef int reference;

    int index = -1;
    ClusterAvailabilitySpace *space = nullptr;

    ClusterAvailabilitySpaceIter() {}
    ClusterAvailabilitySpaceIter(int i, ClusterAvailabilitySpace *s) : index(i), space(s) {}
    // Moves the space to the index and answers whether a solution exists
    // there (0 or 1).
    int operator*() const;
    ClusterAvailabilitySpaceIter &operator++() {
        ++index;
        return *this;
    }
    ClusterAvailabilitySpaceIter &operator--() {
        --index;
        return *this;
    }
    ClusterAvailabilitySpaceIter &operator+=(int n) {
        index += n;
        return *this;
    }
    ClusterAvailabilitySpaceIter operator+(int n) const { return {index + n, space}; }
    int operator-(const ClusterAvailabilitySpaceIter &o) const { return index - o.index; }
    bool operator==(const ClusterAvailabilitySpaceIter &o) const { return index == o.index; }
    bool operator!=(const ClusterAvailabilitySpaceIter &o) const { return index != o.index; }
};

class ClusterAvailabilitySpace {
  public:
    explicit ClusterAvailabilitySpace(Hard *scheduler);
    // Deletes the best accumulator, every container and the vector.
    virtual ~ClusterAvailabilitySpace();
    ClusterAvailabilitySpace(const ClusterAvailabilitySpace &) = delete;
    ClusterAvailabilitySpace &operator=(const ClusterAvailabilitySpace &) = delete;

    // Retrieves the containers and puts the index before the first.
    virtual void initialize();
    // Applies (forward) or undoes (back) the containers between the current
    // and the new index, each over its whole span.
    virtual void setCurrentIndex(ClusterAvailabilitySpaceIter it);
    virtual void setCurrentIndexNoUpdate(ClusterAvailabilitySpaceIter it) {
        forgetRefusal();
        current_index = it.index;
    }
    virtual void setStep(cmStep *s) {
        forgetRefusal();
        step = s;
    }
    virtual cmStep *getStep() { return step; }
    // Undoes every applied container.
    virtual void reset();
    // Deletes the best accumulator; no best index.
    virtual void resetSchedulingState();
    // 1 when the step can be placed at the current index (tried through the
    // scheduler's schedule_step), else 0; an empty space has no solution.
    virtual int solutionExistsAtCurrentIndex();
    virtual void retrieveResourceContainers() = 0;
    virtual void freeAllocatedData();
    virtual void addResourceContainer(ResourceUpdatingContainer *) {}

    // The first index from `from` whose container's end + duration is after
    // limit; the container count when none.
    ClusterAvailabilitySpaceIter nextInterference(ClusterAvailabilitySpaceIter from, long duration,
                                                  long limit);
    ClusterAvailabilitySpaceIter begin() { return {0, this}; }
    ClusterAvailabilitySpaceIter end() { return {container_count, this}; }

    enum { NO_BEST_INDEX = 100000000 };

    // [top-dog search] While set, a probe made where the last probe was
    // refused, with nothing moved, placed or stored since (the TD space
    // did not move: its time is that of the event probed before), is
    // answered with that refusal and not placed again; the count of
    // placements moves as the placement would have moved it. Set by the
    // search for the probes whose reasons are kept (cm/backfill/README.md,
    // "A probe made again where the last one was refused").
    bool repeat_refusals = false;
    // The refusal kept is void.
    void forgetRefusal() { kept_refusal.held = false; }

    std::vector<ResourceUpdatingContainer *> *containers = nullptr;  // owned, with elements
    int empty = 0;
    cmStep *step = nullptr;  // not owned
    int current_index = -1;
    int last_tried_index = -1;
    int best_index = NO_BEST_INDEX;
    time_t best_time = 0;
    Accumulator *best_accumulator = nullptr;  // owned
    Hard *scheduler;                          // not owned
    int container_count = 0;

  private:
    // What a probe's placement reads besides the machines and the
    // reservations' windows: the step, the index and the TD space (its
    // position, range and time), the table's and the lists' sizes, the
    // reservations' change count and the count of windows that left the
    // list.
    struct ProbeState {
        const cmStep *step = nullptr;
        int index = -1, first = -1, last = -1, spaces = 0, containers = 0, allocations = 0;
        long time = 0;
        uint64_t reservation_changes = 0, windows_left = 0;
        bool operator==(const ProbeState &o) const {
            return step == o.step && index == o.index && first == o.first && last == o.last &&
                   spaces == o.spaces && containers == o.containers &&
                   allocations == o.allocations && time == o.time &&
                   reservation_changes == o.reservation_changes && windows_left == o.windows_left;
        }
    };
    ProbeState probe_state() const;
    struct KeptRefusal {
        bool held = false;
        ProbeState after;          // as the refused probe left it
        long long placements = 0;  // the count of placements it added
    } kept_refusal;
};

class ClusterAvailabilityVSpace : public ClusterAvailabilitySpace {
  public:
    explicit ClusterAvailabilityVSpace(Hard *scheduler) : ClusterAvailabilitySpace(scheduler) {}
    ~ClusterAvailabilityVSpace() override;

    void setCurrentIndex(ClusterAvailabilitySpaceIter it) override { setCurrentIndex(it, -1); }
    // Builds the containers: the starting steps, the running steps, the
    // planned allocations and the active reservations, sorted by end.
    void retrieveResourceContainers() override;
    // Empties the future-allocation vector, then the base's clean-up.
    void freeAllocatedData() override;
    // Inserts c by its end (after containers of the same end).
    void addResourceContainer(ResourceUpdatingContainer *c) override;

    // Moves the TD space to time (-1: the end of the container at the
    // iterator's index, time(V0) before the first) and applies to it the
    // events between its old and its new time.
    virtual void setCurrentIndex(ClusterAvailabilitySpaceIter it, int time);
    // Takes out and deletes container i: 1, or 0 when there is none.
    virtual int removeResourceContainer(int i);
    virtual int findStartingCMStepContainer(cmStep *s);
    virtual int findCMStepContainer(cmStep *s);
    virtual int findCMReservationContainer(ReservationAllocation *a);
    virtual int findTopDogContainer(TopDog *td);
    virtual int findCMReservationContainer(cmReservation *r);
    virtual int findSchedWindowAllocationContainer(SchedWindowAllocation *a);
    // The index of the last container whose end is at or before t; -1 when
    // none.
    virtual ClusterAvailabilitySpaceIter computeIndexAtTime(long t);
    // With D_NEGOTIATE on: every container, then the totals.
    void printResourceContainers();

    std::vector<ResourceUpdatingContainer *> future_allocations;  // not owned
    int unique_end_times = 0;
    int running_steps = 0;

  private:
    // The future allocations again, split for the moves of the TD space,
    // which charge those that start between its old and its new time: the
    // reservation windows (nearly all of them, and their start never
    // changes) sorted by start, found by halving; the others as listed.
    void track_future(ResourceUpdatingContainer *c);
    void untrack_future(ResourceUpdatingContainer *c);
    void clear_future();
    // f(c) for each future allocation c that starts after `after` and at or
    // before upto and ends after upto.
    template <class F>
    void each_future_over(long after, long upto, F f);
    std::vector<std::pair<long, ResourceUpdatingContainer *>> future_windows;
    std::vector<ResourceUpdatingContainer *> future_others;
};

#endif
