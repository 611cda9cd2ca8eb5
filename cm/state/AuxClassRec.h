// Class-user records: a user's record for one class (with the limits of the
// class stanza's user sub-stanza, and counts), and a group's record for one
// class (used for its two queues alone; its limits stay -1).
//
// The queue limits (maxqueued and maxidle of the stanzas): a record is full
// for one more queued step when max_steps_queued >= 0 and base >=
// max_steps_queued, or max_steps_idle >= 0 and idle >= max_steps_idle, where
// base is the queued steps (for a step that depends on others) or the
// queued steps that do not wait on a dependency (for any other step), and
// idle is base less the running, system-preempted and user-preempted steps.
// A limit of 0 is therefore always full, a negative limit never.
#ifndef CM_AUXCLASSREC_H
#define CM_AUXCLASSREC_H

#include "util/BTreeManager.h"
#include "util/ResourceAmount.h"

class ClassRec;
class UserRec;
class cmStep;

// True when a record with these counts and limits has no room for one more
// queued step (dependent != 0: a step that depends on other steps).
bool queue_limit_full(int dependent, int steps_queued, int dependent_steps_queued, int running,
                      int sys_preempted, int user_preempted, int max_steps_queued,
                      int max_steps_idle);

class AuxClassRec {
  public:
    // An empty record of the class whose two queues use the order cmp;
    // limits -1.
    AuxClassRec(ClassRec *c, int (*cmp)(const void *, const void *));
    ~AuxClassRec() {}
    AuxClassRec(const AuxClassRec &) = delete;
    AuxClassRec &operator=(const AuxClassRec &) = delete;

    // Takes the limits from the class stanza's sub-stanza for the user (else
    // its "default" sub-stanza). 0, with a logged message and the limits
    // left as they are, when no stanza can be found.
    int initialize(UserRec *user);
    // 1 when the record has room for one more queued step of the kind; 0
    // (and the at-limit byte set) when it is full.
    int test_maxqueued(int dependent);
    // Takes held-back steps of the record's not-queued queue back into the
    // queues while room remains, in queue order.
    void check_maxqueued();

    void incrementStepsQueued();
    void decrementStepsQueued();
    void incrementDependentStepsQueued();
    void decrementDependentStepsQueued();
    int stepsQueued() const { return steps_queued; }
    int dependentStepsQueued() const { return dependent_steps_queued; }
    const char *className() const;
    const char *userName() const;

    unsigned char at_limit = 0;
    int max_steps_queued = -1;
    int max_steps_idle = -1;
    int maxjobs = -1;
    int max_total_tasks = -1;
    ResourceAmount<int> steps_running{AMOUNT_USED};
    ResourceAmount<int> cur_total_tasks{AMOUNT_USED};
    int steps_queued = 0;
    int dependent_steps_queued = 0;
    ClassRec *_class;         // its name is the record's key
    UserRec *user = nullptr;  // null in a group's record
    BTreeManager<cmStep, cmStep> queued_queue;
    BTreeManager<cmStep, cmStep> not_queued_queue;
    int running = 0;
    int sys_preempted_steps_queued = 0;
    int user_preempted_steps_queued = 0;
};

// Counts a held-back step whose dependency cannot be evaluated yet as a
// steps_queued dependent step of its records and clears its held-back marks (it
// stays in the not-queued queues). With user_group_counts the user's and
// the group's counts are raised too.
void count_unresolved_dependent(cmStep *step, bool user_group_counts);

#endif
