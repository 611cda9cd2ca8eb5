// The order in which a preemption attempt tries its candidate preemptees.
// The heuristic looks at the global limits the preempting step runs into,
// builds one step sorter per limit plus the two general ones, lets each
// order every candidate by its own key and merges their orders by drawing a
// sorter at random for every place of the result: candidates that help with
// more of the limits tend to come early, and no single limit dominates.
#ifndef CM_JOBSORTHEURISTIC_H
#define CM_JOBSORTHEURISTIC_H

#include <vector>

class cmStep;
class ResourceUpdatingContainer;
class StepSorter;
struct StepPosition;

class JobSortHeuristic {
  public:
    // Nothing is built for a null vector or fewer than 2 candidates.
    JobSortHeuristic(cmStep *preempting, std::vector<ResourceUpdatingContainer *> *candidates);
    ~JobSortHeuristic();
    JobSortHeuristic(const JobSortHeuristic &) = delete;
    JobSortHeuristic &operator=(const JobSortHeuristic &) = delete;

    // Reorders the caller's vector in place, best candidate first; the
    // sorters are drawn by a generator of the heuristic's own seeded from
    // the current time (or from seed).
    void sort();
    void sort(unsigned seed);

    cmStep *step;                                          // not owned
    std::vector<StepPosition *> positions;                 // owned, input order
    std::vector<StepSorter *> sorters;                     // owned
    std::vector<ResourceUpdatingContainer *> *containers;  // the caller's

  private:
    void addGlobalSorters();
};

#endif
