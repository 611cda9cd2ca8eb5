// A step of the start-and-preempt collection that is being preempted for
// starting steps: its preemptor (the starting entry that preempts it, none
// when it has none), the starting entries that wait for it without being
// its preemptor, and the method of the class rule by which it goes.
//
// The entry is found by its step (the set's order is the step's address).
// Everything here runs under the collection's lock.
#ifndef CM_PREEMPTPENDINGCMSTEPCONTAINER_H
#define CM_PREEMPTPENDINGCMSTEPCONTAINER_H

#include <functional>
#include <list>

class cmStep;
struct StartingCMStepContainer;

class PreemptPendingCMStepContainer {
  public:
    // Preempt method codes of the class rules and of the preempt request.
    enum { SUSPEND = 0, VACATE = 1, REMOVE = 2, SYSTEM_HOLD = 3, USER_HOLD = 4 };

    // Holds a reference on the step: an entry kept for a second starting
    // step may outlive the step's end.
    explicit PreemptPendingCMStepContainer(cmStep *s);
    virtual ~PreemptPendingCMStepContainer();
    PreemptPendingCMStepContainer(const PreemptPendingCMStepContainer &) = delete;
    PreemptPendingCMStepContainer &operator=(const PreemptPendingCMStepContainer &) = delete;

    // How the step's consumption counts when it lets go: the tracker's
    // SUSPEND for a suspension, TERMINATE for any other method.
    virtual int getPreemptMethod();
    // Reported preempted or ended, or in a state that holds nothing.
    virtual bool isPreempted();
    // Running or Pending.
    virtual bool isPreemptable();

    // The step's write lock (a missing step is only logged).
    void lock_step();
    void unlock_step();

    // The entry loses its preemptor.
    void removeDirectDependency() { preemptor = nullptr; }
    // Drops s from the indirect preemptors (the first occurrence; logged
    // when absent).
    void removeIndirectDependency(StartingCMStepContainer *s);
    // Every indirect preemptor drops its indirect dependency on this entry;
    // the list is emptied.
    void removeIndirectPreemptorDependencies();

    // Preempts the step by the entry's method, with reason as the preempt
    // reason (the preemptor's step id when null). A step still Starting or
    // Resume Pending goes to the collection's to-be-preempted list instead.
    // Takes the step's write lock.
    void preempt(const char *reason);
    // The same for a caller that holds the step's write lock.
    void preemptLocked(const char *reason);
    void print();

    cmStep *step;                                  // not owned
    StartingCMStepContainer *preemptor = nullptr;  // none: null
    std::list<StartingCMStepContainer *> indirect_preemptors;
    bool preempted = false;
    int method = SUSPEND;
    bool on_to_be_preempted_list = false;
};

// The preempt-pending set's order: by the address of the entry's step. A
// step pointer finds its entry.
struct lt_pp_container_p {
    typedef void is_transparent;
    bool operator()(const PreemptPendingCMStepContainer *a,
                    const PreemptPendingCMStepContainer *b) const {
        return std::less<const cmStep *>()(a->step, b->step);
    }
    bool operator()(const PreemptPendingCMStepContainer *a, const cmStep *b) const {
        return std::less<const cmStep *>()(a->step, b);
    }
    bool operator()(const cmStep *a, const PreemptPendingCMStepContainer *b) const {
        return std::less<const cmStep *>()(a, b->step);
    }
};

#endif
