// The negotiator's daemon object: the one `cm` of the process, reached
// through cm::thecm. It owns the negotiator's indexes, step queues, locks and
// the job-key pool.
//
// Only the members the negotiator's records (steps, jobs, machines, class,
// user and group records, the scheduler frame) use are here; the rest of
// the daemon object (start-up, listeners, the negotiate thread, the queue
// operations) comes with the daemon itself. Members marked "daemon core" are
// declared for the records' use and have the least body that links until the
// daemon core fills them in.
#ifndef CM_CM_H
#define CM_CM_H

#include <sys/time.h>

#include <ctime>
#include <map>
#include <string>

#include "coremz/BitVector.h"
#include "coremz/Semaphore.h"
#include "coremz/string.h"
#include "util/BTreeManager.h"
#include "util/UiList.h"
#include "util/Vector.h"

class Step;
class Job;
class Machine;
class MzConfig;
class cmStep;
class cmJob;
class cmMachine;
class ClassRec;
class UserRec;
class GroupRec;
class Scheduler;
class cmFairShareHashtable;
struct EXPR;

// Orders of the negotiator's indexes (by name for class, user and group
// records; by id for jobs).
int class_name_compare(const void *rec, const void *name);
int runclass_name_compare(const void *rec, const void *name);
int auxclass_name_compare(const void *rec, const void *name);
int user_name_compare(const void *rec, const void *name);
int group_name_compare(const void *rec, const void *name);
int job_id_compare(const void *job, const void *id);
// Orders of the class and group-class queues and of the user-class queues
// (daemon core; until then both order by SYSPRIO, queue date and arrival).
int step_prio_compare(const void *a, const void *b);
int step_uprio_compare(const void *a, const void *b);
// Order of the server path: higher MACHPRIO first, then by machine name.
int machine_prio_compare(const void *a, const void *b);
// Order of the machines' step indexes (daemon core; until then by step id).
int step_compare(const void *a, const void *b);

// Builds the step's scheduling context from its user, group and class
// stanzas; sets its QDate input and its execution size (daemon core: QDate
// and the execution size only).
void build_step_context(cmStep *step);

// One of the rule records of a class (start-class or preempt-class rule):
// class names with one integer each, and a second list (excluded class names
// of a start-class rule, the methods of a preempt-class rule).
struct ClassRule {
    Vector<string> names;
    Vector<int> values;
    Vector<string> second_names;
    Vector<int> second_values;
};

// Step queues, ordering, completion and admission
// Orders of the step queues, the timed queues and the job trees (see
// cm/cmStepOrdering.cpp).
int step_id_compare(const void *step, const void *id);
int step_preempted_prio_compare(const void *a, const void *b);
int step_date_compare(const void *a, const void *b);
int step_compare_qsort(const void *a, const void *b);
int job_compare(const void *a, const void *b);
int job_date_compare(const void *a, const void *b);
int machine_index_compare(const void *a, const void *b);
// End of the step queue declarations.

class cm {
public:
    cm();
    virtual ~cm();
    cm(const cm &) = delete;
    cm &operator=(const cm &) = delete;

    static cm *thecm;

    // Allocators the core library creates the negotiator's objects through.
    static Step *allocStep();
    static Job *allocJob();
    static Machine *alloccmMachine();

    // --- configuration
    // The configuration the records read their stanzas from; null while
    // none has been read (every stanza lookup then finds nothing).
    MzConfig *config = nullptr;
    // The SYSPRIO expression ("SYSPRIO = 0" until a configuration gives
    // one); owned.
    EXPR *sysprio_expr = nullptr;
    // Parses the configuration's SYSPRIO keyword as the right-hand side of
    // "SYSPRIO"; an absent or unparsable value gives "SYSPRIO = 0" (the
    // latter logged). Returns 1 when the configured value is in force.
    int set_sysprio_expression(const MzConfig *config);
    // The rule records of the classes, by class name. They come from the
    // cluster object's rules once it carries them.
    std::map<std::string, ClassRule> start_class_rules;
    std::map<std::string, ClassRule> preempt_class_rules;
    const ClassRule *getCMStartclass(const char *class_name) const;
    const ClassRule *getPreemptclass(const char *class_name) const;
    // Fair share (daemon core: off until the fair-share table arrives).
    bool fairShareOn() const { return fair_share_on; }
    bool fair_share_on = false;
    double cpu_per_share = 0;
    double cnode_seconds_per_share = 0;
    // Used shares of a fair-share key ("USER_x", "GROUP_y") and its
    // Zorbane share (daemon core: 0).
    int get_used_shares(const string &key, int &zb_shares);
    cmFairShareHashtable *fair_share_table = nullptr;
    int max_top_dogs = 1;

    // Negotiator start time (origin of the relative time stamps).
    time_t start_time;
    long start_usec;
    // Microseconds since the negotiator started, now.
    double microsecondsSinceStart() const;

    // --- indexes
    BTreeManager<ClassRec, char> classpath;  // lock "classpath"
    BTreeManager<UserRec, char> userpath;
    BTreeManager<GroupRec, char> grouppath;
    BTreeManager<cmJob, string> jobpath;     // lock "jobpath"
    // The machines available for scheduling (lock "serverpath"); machines
    // enter and leave it through the machine availability operations.
    BTreeManager<cmMachine, cmMachine> serverpath;

    // The user's and the group's record, made from their stanza when
    // missing. No locking. Null, with a logged message, when neither the
    // name's own stanza nor the "default" stanza exists.
    UserRec *do_get_user(const char *name);
    GroupRec *do_get_group(const char *name);
    // The class record from the class tree, made when missing; the caller
    // holds "classpath" or runs on the negotiate thread. Null, with a
    // logged message, when there is neither a stanza of that class nor a
    // "default" class stanza.
    ClassRec *do_get_class(const char *name);

    // --- machines
    Semaphore machine_number_lock;  // "Update MachineNumber"
    int MachineNumber = 0;
    Vector<cmMachine *> machine_table;
    // Tells the scheduler about a numbered machine.
    void incMachineIndex(cmMachine *m);

    // --- scheduler
    Scheduler *scheduler = nullptr;  // owned
    int external_scheduler = 0;
    int schedulerType() const;

    // --- job keys
    struct DuplicateKey {
        int key;
        cmStep *step;  // not owned
        int count;
    };
    enum { JOB_KEY_COUNT = 65519 };
    int createJobKey();
    void returnJobKey(cmStep *step, int key);
    void recordJobKey(cmStep *step, int key);
    bool jobKeyInUse(int key);
    BitVector job_keys;  // JOB_KEY_COUNT bits; key k in use when bit k - 1 is set
    int last_job_key = -1;
    UiList<DuplicateKey> duplicate_keys;
    Semaphore job_key_lock;  // "job key lock"

    // --- daemon core (declared for the records; filled in by the daemon)
    Semaphore update_queues_lock;  // "Update Queues"
    int cycle_wanted = 0;
    void tapNegotiatorThread() {}
    // Admits an Idle step to its user, group and class queues.
    void add_to_user(cmStep *step);
    // Takes a step held back by a queue limit into the queues again.
    virtual void addmax_step(cmStep *step);
    void enqueue_step(cmStep *step);
    void dequeue_step(cmStep *step);
    void unqueue_step(cmStep *step);
    void process_received_steps(Vector<cmJob *> *) {}
    Vector<cmJob *> new_jobs_list;
    Semaphore new_jobs_list_lock;  // "new_jobs_list"

    // Step queues, ordering, completion and admission
    //
    // The queues a step is in follow its state: the waiting trees for Idle
    // queued steps, the hold, deferred and completed queues, the machines'
    // pending and running queues, the preempted queues. Every change of a
    // step's state is a dequeue_step under the old state and an
    // enqueue_step under the new one; callers hold update_queues_lock.
    BTreeManager<cmStep, string> global_steppath{step_id_compare};  // "global_steppath": every step, by id
    BTreeManager<cmStep, cmStep> fastpath{step_prio_compare};
    BTreeManager<cmStep, cmStep> globalwaitpath{step_prio_compare};
    BTreeManager<cmStep, cmStep> systempreemptedpath{step_preempted_prio_compare};
    BTreeManager<cmStep, string> userpreemptedpath{step_id_compare};
    BTreeManager<cmStep, cmStep> orphanpath{step_compare};
    BTreeManager<cmStep, cmStep> holdpath{step_compare};
    BTreeManager<cmStep, cmStep> completedpath{step_compare};
    BTreeManager<cmStep, cmStep> minimumpath{step_compare};
    // Deferred steps in start-date order (releasing them when due is the
    // scheduler's).
    BTreeManager<cmStep, cmStep> deferred_queue{step_date_compare};
    // Jobs without active steps, in due-time order; a job is due
    // inactive_interval seconds after it entered.
    BTreeManager<cmJob, cmJob> inactive_queue{job_date_compare};
    int inactive_interval = 0;
    // Bits 0x1, 0x2 and 0x4: systempreemptedpath, globalwaitpath or
    // fastpath gained a step since the positions were last numbered.
    int queue_dirty_flags = 0;
    Semaphore queue_dirty_flags_lock{1, 0, 0};  // "queue_dirty_flags"
    enum { QUEUE_SYSTEM_PREEMPTED = 1, QUEUE_GLOBAL_WAIT = 2, QUEUE_FASTPATH = 4 };

    void enqueue_step_idle(cmStep *step);
    // 1 when the step was discarded (Terminated) instead.
    int enqueue_step_running(cmStep *step);
    int enqueue_step_preempted(cmStep *step);
    void enqueue_step_system_preempted(cmStep *step);
    void enqueue_systempreempted(cmStep *step);
    void enqueue_step_user_preempted(cmStep *step);
    void enqueue_userpreempted(cmStep *step);
    // 1 when the step was Completed already (nothing done). released: the
    // step is a dependent step being released by another's completion.
    int enqueue_step_completed(cmStep *step, int released);
    void enqueue_step_terminated(cmStep *step);
    void dequeue_preempted(cmStep *step);
    int dequeue_systempreempted(cmStep *step);
    int dequeue_userpreempted(cmStep *step);
    void enqueue_fastpath(cmStep *step);
    void dequeue_fastpath(cmStep *step);
    void enqueue_globalwait(cmStep *step);
    void dequeue_globalwait(cmStep *step);
    // enqueue: 1 inserted, 0 already there; dequeue: 1 removed, 0 absent.
    int enqueue_hold(cmStep *step);
    int dequeue_hold(cmStep *step);
    int enqueue_completed(cmStep *step);
    int dequeue_completed(cmStep *step);
    int enqueue_minimum(cmStep *step);
    int dequeue_minimum(cmStep *step);

    // Admits a step received for the first time (the intake put it in
    // global_steppath). 0, with a logged message, when the step lacks its
    // records (it was refused at initialisation) and is not admitted.
    int add_step_queue(cmStep *step);
    // Reconciles a known step with the same step resent by its schedd.
    void update_step_queue(cmStep *step, cmStep *report);
    // Numbers the positions of the queues marked in queue_dirty_flags.
    void update_queue_info();
    static void set_queue_info(cmStep *step, void *queue_number, void *counter);
    static void set_rescan_on(cmStep *step, void *exclude, void *must_be_null);
    void swap_key(cmStep *a, cmStep *b);
    void show_queues(cmStep *step);
    void show_queues_usergroup();
    // Marks the waiting steps of a schedd, user or group that was at its
    // running limit for a rescan when the step leaves a running state.
    void check_maxrunning(cmStep *step);
    // Orders the schedd of a step whose dependency is false not to run it
    // (the outbound order belongs to the request handlers).
    virtual void send_job_not_run(cmStep *) {}
    // End of the step queue members.
};

#endif
