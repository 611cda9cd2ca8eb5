// Step sorters: each orders the candidate preemptees of one preemption
// attempt by one key, how well preempting a candidate relieves one limit
// the preempting step runs into (its user's, group's or schedd's running
// steps, its user's or group's total tasks, a floating resource), whether
// the preemption rule lets the candidate be preempted entirely, or how many
// machines the candidate holds. JobSortHeuristic builds the sorters that
// apply and merges their orders.
#ifndef CM_STEPSORTER_H
#define CM_STEPSORTER_H

#include <vector>

#include "coremz/runtime/string.h"

class cmStep;
class ResourceUpdatingContainer;

// One candidate of the heuristic: the container the preemption analysis
// holds (not owned), the step it stands for, its kind (1 a placed step, 2 a
// starting step, 3 a top dog; 0 unknown), its place in the input vector and
// whether the merge has placed it.
struct StepPosition {
    StepPosition(ResourceUpdatingContainer *c, int index);

    ResourceUpdatingContainer *container;
    cmStep *step = nullptr;
    int kind = 0;
    int index;
    bool taken = false;
};

// Candidates ordered by a weight against what the preempting step needs r:
// a weight that covers r alone comes first (the smallest of them first),
// the others follow, the largest first.
template <class T>
bool greater_than_heuristic(T r, T wa, T wb) {
    if (wa < r) return wa > wb;
    if (wb < r) return true;
    return wa < wb;
}
// The tie rule: the step preempted fewer times first, then the one whose
// last preemption is earlier, then the smaller id.
bool greater_than_heuristic_2(cmStep *a, cmStep *b);

// The tasks a step runs: over its nodes, maximum instances times the
// initiators of one instance.
int step_task_count(cmStep *s);

class StepSorter {
  public:
    typedef std::vector<StepPosition *>::iterator iterator;

    // Copies the heuristic's positions (the positions stay the heuristic's).
    StepSorter(cmStep *preempting, std::vector<StepPosition *> &all)
        : step(preempting), positions(all) {}
    virtual ~StepSorter() {}
    StepSorter(const StepSorter &) = delete;
    StepSorter &operator=(const StepSorter &) = delete;

    virtual void sort() = 0;
    virtual int size() { return static_cast<int>(positions.size()); }
    virtual iterator begin() { return positions.begin(); }
    virtual iterator end() { return positions.end(); }
    virtual void analyze() {}
    virtual string sorterName() { return string("StepSorter"); }

    cmStep *step;  // the preempting step (not owned)
    std::vector<StepPosition *> positions;
};

class StepSorterImpl : public StepSorter {
  public:
    // with_tasks fills the weights with each candidate's task count.
    StepSorterImpl(cmStep *preempting, std::vector<StepPosition *> &all, int req, bool with_tasks);

    // Sorts the positions, better first.
    void sort() override;
    // Logs each candidate's weight and any triple that breaks the ordering.
    void analyze() override;
    string sorterName() override;
    // True when a is a better candidate than b.
    virtual bool better(StepPosition *a, StepPosition *b) = 0;
    virtual string getWeightString(StepPosition *p);

    int requirement;
    std::vector<int> weights;  // by position index
};

class Global_initiators_Sorter : public StepSorterImpl {
  public:
    using StepSorterImpl::StepSorterImpl;
    bool better(StepPosition *a, StepPosition *b) override;
    string sorterName() override;
};

// Weight 1 where the predicate holds, else 0, against requirement 1: the
// candidates for which it holds come first.
class Global_partition_Sorter : public Global_initiators_Sorter {
  public:
    Global_partition_Sorter(cmStep *preempting, std::vector<StepPosition *> &all)
        : Global_initiators_Sorter(preempting, all, 1, false) {}
    void sort() override;
    string getWeightString(StepPosition *p) override;
    string sorterName() override;
    virtual bool predicate(StepPosition *p) = 0;
};

class UserRec_stepsRunning_Sorter : public Global_partition_Sorter {
  public:
    using Global_partition_Sorter::Global_partition_Sorter;
    bool predicate(StepPosition *p) override;
    string sorterName() override;
};

class GroupRec_stepsRunning_Sorter : public Global_partition_Sorter {
  public:
    using Global_partition_Sorter::Global_partition_Sorter;
    bool predicate(StepPosition *p) override;
    string sorterName() override;
};

class Machine_stepsScheduled_Sorter : public Global_partition_Sorter {
  public:
    using Global_partition_Sorter::Global_partition_Sorter;
    bool predicate(StepPosition *p) override;
    string sorterName() override;
};

// Candidates the preempting step may preempt by an ALL rule first.
class ALL_ENOUGH_Sorter : public Global_partition_Sorter {
  public:
    using Global_partition_Sorter::Global_partition_Sorter;
    bool predicate(StepPosition *p) override;
    string sorterName() override;
};

// The candidates of the preempting step's user come first, each part in
// the order of the comparison rule on task counts.
class UserRec_tasksRunning_Sorter : public Global_initiators_Sorter {
  public:
    UserRec_tasksRunning_Sorter(cmStep *preempting, std::vector<StepPosition *> &all, int req)
        : Global_initiators_Sorter(preempting, all, req, true) {}
    bool better(StepPosition *a, StepPosition *b) override;
    string sorterName() override;
};

// The same for the preempting step's group.
class GroupRec_tasksRunning_Sorter : public Global_initiators_Sorter {
  public:
    GroupRec_tasksRunning_Sorter(cmStep *preempting, std::vector<StepPosition *> &all, int req)
        : Global_initiators_Sorter(preempting, all, req, true) {}
    bool better(StepPosition *a, StepPosition *b) override;
    string sorterName() override;
};

// Weight: the number of machines the candidate's nodes hold.
class NumberNodes_Sorter : public Global_initiators_Sorter {
  public:
    NumberNodes_Sorter(cmStep *preempting, std::vector<StepPosition *> &all, int req);
    string sorterName() override;
};

// Weight: what the candidate holds of one floating resource (its amount per
// task times its task count) against the amount missing.
class MzResource_floating_Sorter : public StepSorterImpl {
  public:
    MzResource_floating_Sorter(cmStep *preempting, std::vector<StepPosition *> &all,
                               const char *resource_name, unsigned long missing);
    bool better(StepPosition *a, StepPosition *b) override;
    string getWeightString(StepPosition *p) override;
    string sorterName() override;

    string resource;
    unsigned long requirement;
    std::vector<unsigned long> weights;  // by position index
};

// The first task of the step that is not a master task, node by node; the
// first task of the first node when every task is a master task.
class Task;
Task *first_worker_task(cmStep *s);

#endif
