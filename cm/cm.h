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
    void enqueue_step(cmStep *) {}
    void dequeue_step(cmStep *) {}
    void unqueue_step(cmStep *) {}
    void process_received_steps(Vector<cmJob *> *) {}
    Vector<cmJob *> new_jobs_list;
    Semaphore new_jobs_list_lock;  // "new_jobs_list"
};

#endif
