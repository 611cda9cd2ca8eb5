// What the negotiator's records, its step queues and the folders above them
// need of the daemon: the settings read from the configuration, the indexes
// (machines, jobs, steps, classes, users, groups, reservations), the step
// queues and their operations, the job keys, and the few things only the
// daemon does (asking for a cycle, telling the scheduler of a machine,
// ordering a schedd not to run a step). The daemon object `cm` is the one
// context of the process; code below the daemon reaches it through
// NegotiatorContext::the() and so needs no include of the daemon.
#ifndef CM_NEGOTIATORCONTEXT_H
#define CM_NEGOTIATORCONTEXT_H

#include <atomic>
#include <climits>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cm/state/TimedQueues.h"
#include "coremz/net/AllCommands.h"
#include "coremz/model/Reservation.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/string.h"
#include "coremz/wire/Vector.h"
#include "util/BTreeManager.h"
#include "util/BitVector.h"
#include "util/Hashtable.h"
#include "util/UiList.h"

class cmStep;
class cmJob;
class cmMachine;
class cmMachineGroup;
class ClassRec;
class UserRec;
class GroupRec;
class Scheduler;
class SchedulerHooks;
class cmFairShareHashtable;
class ScanSteps;
class MzConfig;
class MzStream;
class Machine;
struct EXPR;

// Orders of the negotiator's indexes (by name for class, user and group
// records; by id for jobs).
int class_name_compare(const void *rec, const void *name);
int runclass_name_compare(const void *rec, const void *name);
int auxclass_name_compare(const void *rec, const void *name);
int user_name_compare(const void *rec, const void *name);
int group_name_compare(const void *rec, const void *name);
int job_id_compare(const void *job, const void *id);
// Order of the class and group-class queues: a favoured step first, then a
// step of a favoured user, then the higher SYSPRIO, the earlier order date
// and the lower sequence number. Order of the user-class queues: a favoured
// step first, then the higher user priority, the higher computed SYSPRIO,
// the earlier queue date of the job and the step id (cm/cmStepOrdering.cpp).
int step_prio_compare(const void *a, const void *b);
int step_uprio_compare(const void *a, const void *b);
// Order of the server path: higher MACHPRIO first, then by machine name.
int machine_prio_compare(const void *a, const void *b);
// Order of the machines' step indexes and of the orphan, hold, completed and
// minimum queues: by step id.
int step_compare(const void *a, const void *b);

// Builds the step's scheduling context: the priorities of its user, group
// and class stanzas and its QDate input (its queue date in seconds since the
// negotiator started).
void build_step_context(cmStep *step);

// Orders of the step queues, the timed queues and the job trees (see
// cm/cmStepOrdering.cpp).
int step_id_compare(const void *step, const void *id);
int step_preempted_prio_compare(const void *a, const void *b);
int step_date_compare(const void *a, const void *b);
int step_compare_qsort(const void *a, const void *b);
int job_compare(const void *a, const void *b);
int job_date_compare(const void *a, const void *b);
int machine_index_compare(const void *a, const void *b);
// Order of the reservation index: by reservation id.
int reservation_id_compare(const void *reservation, const void *id);

class NegotiatorContext {
  public:
    NegotiatorContext(const NegotiatorContext &) = delete;
    NegotiatorContext &operator=(const NegotiatorContext &) = delete;

    // The daemon's context; null while there is no daemon object.
    static NegotiatorContext *the() { return _the; }

    // ---------------------------------------------------------- the daemon's
    // Asks for a cycle when cycle_wanted is set (clearing it).
    virtual void tapNegotiatorThread() = 0;
    // Posts the negotiate thread's dispatch event unless it is posted.
    virtual void requestCycle() = 0;
    // The running scheduler's type (Scheduler::HOLD_AND_DEFER when there is
    // none).
    virtual int schedulerType() const = 0;
    // The running scheduler as the records see it (null while there is
    // none).
    virtual SchedulerHooks *runningScheduler() = 0;
    // Tells the scheduler about a numbered machine.
    virtual void incMachineIndex(cmMachine *m) = 0;
    // Lets go what steps hold on a machine that left the server path (the
    // caller holds "serverpath"): the collecting steps of the assigned queue
    // that hold it are requeued (cm/scheduler/StepStarter).
    virtual void release_assigned(cmMachine *m) = 0;
    // Orders the step's schedd not to run the step (JobNotRun, code 65,
    // with the step's messages as they are now).
    virtual void send_job_not_run(cmStep *step) = 0;
    // Queues a schedd's step state report (step, code) for the negotiate
    // thread from any thread; the entry owns the step reference the caller
    // took.
    virtual void pendingStatusUpdate(cmStep *step, AllCommands code) = 0;

    // The step intake from the schedds (the daemon's, cm/inbound/StepIntake).
    // Reads the jobs of one transaction (code 7, 171, 25 or 181) up to the
    // ending integer element; each job taken is appended to jobs with one
    // reference. A job is taken only from its own schedd: the stream's
    // peer machine must be the machine of the job's schedd host, and a job
    // naming another or an unknown schedd is refused (logged and freed)
    // while the rest of the list is read. 1 when the list was read to its
    // end, 0 when it could not be read.
    virtual int receive_steps(MzStream &stream, Vector<cmJob *> *jobs, int code) = 0;
    // The same; sent receives, for every job the schedd sent and in its
    // order, the job taken into jobs or null for a refused one.
    virtual int receive_steps(MzStream &stream, Vector<cmJob *> *jobs, int code,
                              std::vector<cmJob *> *sent) = 0;
    // Takes received jobs into jobpath, global_steppath and the queues; a
    // job already held updates the held steps and is dropped. The caller
    // holds update_queues_lock and keeps its references on the jobs.
    virtual void process_received_steps(Vector<cmJob *> *jobs) = 0;
    // Whether the machine's schedd counts as up for taking in its jobs (the
    // caller holds the machine's lock).
    virtual bool scheddUpForIntake(cmMachine *m) = 0;
    // Whether the configuration has a machine stanza of that name.
    virtual bool machineIsConfigured(const string &name) = 0;
    // Why a daemon report on stream from peer is refused, or null when it is
    // accepted: it must come over an authenticated connection from root or
    // this daemon's user, from a machine of the cluster.
    const char *daemonReportRefusal(MzStream &stream, Machine *peer);

    // ---------------------------------------------------------- settings
    // The configuration the records read their stanzas from; null while
    // none has been read (every stanza lookup then finds nothing).
    MzConfig *cm_config = nullptr;
    // The SYSPRIO expression ("SYSPRIO = 0" until a configuration gives
    // one); owned.
    EXPR *sysprio_expr = nullptr;
    // The MACHPRIO expression ("MACHPRIO = 0 - (LoadAvg)" until a
    // configuration gives one); owned.
    EXPR *machprio_expr = nullptr;
    // Fair share: on when the configuration gives FAIR_SHARE_TOTAL_SHARES
    // above 0 (FairShare::isOn); the per-share figures are cmFairShare's.
    bool fairShareOn() const;
    // Used shares of a fair-share key ("USER_x", "GROUP_y") and its
    // Zorbane share, from fair_share_table.
    int get_used_shares(const string &key, int &zb_shares);
    // Reads the fair-share keywords into FairShare and recomputes the
    // per-share figures under caller (cmFairShareConfig.cpp).
    void init_fair_share(const char *caller);
    // "globalCMFairShareHashtable", made by the daemon; owned.
    cmFairShareHashtable *fair_share_table = nullptr;

    // Negotiator start time (origin of the relative time stamps).
    time_t start_time = 0;
    long start_usec = 0;
    // Microseconds since the negotiator started, now.
    double microsecondsSinceStart() const;

    int rescan_queue_interval = 0;
    double loadavg_increment = 0;
    // Set by requests that may let steps start; a tap acts only when set.
    std::atomic<int> cycle_wanted{0};
    std::atomic<int> Min_CM_cycle_delay{0};
    std::atomic<int> Max_CM_cycle_delay{0};
    // PREEMPTION_SUPPORT: 0 none, 1 full (the default), 3 adapters keep
    // their windows while a step is preempted.
    // Read by request threads while a reconfiguration writes it.
    std::atomic<int> preemption_support{1};
    // Seconds a step whose assigned machines were released waits before it
    // is considered again (0: at once).
    int assigned_defer_seconds = 0;
    int max_steps_running_per_machine = 2147483647;
    long longest_wall_clock_limit = 0;
    int external_scheduler = 0;
    std::atomic<bool> fastpath_step_arrived{false};
    std::atomic<bool> fastpath_interrupt_enabled{true};
    std::atomic<bool> dispatch_interrupted{false};

    // ---------------------------------------------------------- machines
    Semaphore machine_number_lock;  // "Update MachineNumber"
    int MachineNumber = 0;
    Vector<cmMachine *> machine_table;  // (0, 5)
    Hashtable<int, cmMachineGroup *> machine_groups;
    Semaphore globalMachineGroup_lock;  // "globalMachineGroup_lock"
    // The machines available for scheduling (lock "serverpath"); machines
    // enter and leave it through the machine availability operations.
    BTreeManager<cmMachine, cmMachine> serverpath;
    // Every machine object, each with a reference for the caller.
    std::vector<cmMachine *> machineSnapshot();

    // ---------------------------------------------------------- records
    BTreeManager<cmJob, string> jobpath;     // lock "jobpath"
    BTreeManager<ClassRec, char> classpath;  // lock "classpath"
    BTreeManager<UserRec, char> userpath;
    BTreeManager<GroupRec, char> grouppath;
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
    // Reservations by id (lock "global_reservation_path.lock").
    BTreeManager<Reservation, string> global_reservation_path{reservation_id_compare};
    // The backfill time axis: the active reservations (lock
    // "active_reservation_path.lock").
    BTreeManager<Reservation, string> active_reservation_path{reservation_id_compare};

    // ---------------------------------------------------------- step queues
    //
    // The queues a step is in follow its state: the waiting trees for Idle
    // queued steps, the hold, deferred and completed queues, the machines'
    // pending and running queues, the preempted queues. Every change of a
    // step's state is a dequeue_step under the old state and an
    // enqueue_step under the new one; callers hold update_queues_lock.
    Scheduler *scheduler = nullptr;  // owned by the daemon
    Semaphore update_queues_lock;    // "Update Queues"
    RejectQueue reject_queue;
    WallClockHardQueue wallclock_hard_queue;
    WallClockSoftQueue wallclock_soft_queue;
    AssignedQueue assigned_queue;
    Vector<cmStep *> immediate_steps;  // (0, 5)
    Vector<cmJob *> new_jobs_list;     // (0, 5)
    Semaphore new_jobs_list_lock;      // "new_jobs_list"
    BTreeManager<cmStep, string> global_steppath{
        step_id_compare};  // "global_steppath": every step, by id
    BTreeManager<cmStep, cmStep> fastpath{step_prio_compare};
    BTreeManager<cmStep, cmStep> globalwaitpath{step_prio_compare};
    BTreeManager<cmStep, cmStep> systempreemptedpath{step_preempted_prio_compare};
    BTreeManager<cmStep, string> userpreemptedpath{step_id_compare};
    BTreeManager<cmStep, cmStep> orphanpath{step_compare};
    BTreeManager<cmStep, cmStep> holdpath{step_compare};
    BTreeManager<cmStep, cmStep> completedpath{step_compare};
    BTreeManager<cmStep, cmStep> minimumpath{step_compare};
    // Deferred steps in start-date order, released at their start date.
    DeferredQueue deferred_queue;
    // Jobs without active steps, in due-time order; a job is due
    // inactive_interval seconds after it entered, and its steps are then
    // terminated.
    InactiveQueue inactive_queue;
    int inactive_interval = 0;
    // Bits 0x1, 0x2 and 0x4: systempreemptedpath, globalwaitpath or
    // fastpath gained a step since the positions were last numbered.
    int queue_dirty_flags = 0;
    Semaphore queue_dirty_flags_lock{1, 0, 0};  // "queue_dirty_flags"
    enum { QUEUE_SYSTEM_PREEMPTED = 1, QUEUE_GLOBAL_WAIT = 2, QUEUE_FASTPATH = 4 };

    // Admits an Idle step to its user, group and class queues.
    void add_to_user(cmStep *step);
    // Takes a step held back by a queue limit into the queues again.
    virtual void addmax_step(cmStep *step);
    void enqueue_step(cmStep *step);
    void dequeue_step(cmStep *step);
    void unqueue_step(cmStep *step);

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

    // Steps a schedd sends again (cm/cmStepResync.cpp). A step in a state
    // that holds machines (pending, starting, running, ending there,
    // vacating, resuming, preempted) goes back on the machines its record
    // names.
    enum ReportedMachines { MACHINES_NOT_NEEDED, MACHINES_TAKEN, MACHINES_MISSING };
    static bool state_holds_machines(int state);
    // Places a step that holds no machines here on the machines its record
    // names (node by node in machine order), so that entering its queue
    // charges them; the record's list is let go either way. MACHINES_MISSING
    // when the state needs machines and the record names none the
    // negotiator knows: the step must not be taken in from that record.
    ReportedMachines take_reported_machines(cmStep *step, cmStep *report);
    // Whether the record can be taken as it is: its state holds no
    // machines, or it names one the negotiator knows.
    static bool record_names_machines(cmStep *report);
    // The schedd sent a record that cannot be taken (a step holding
    // machines without them): its jobs are asked for again, a bounded
    // number of times in a row. Called under update_queues_lock.
    void note_incomplete_record(cmMachine *schedd, const string &step_id);
    // After a resend was taken in: asks again when one of its records was
    // incomplete (or forgets the count when none was).
    void resend_incomplete(cmMachine *schedd);
    enum { INCOMPLETE_RESEND_LIMIT = 3 };
    // Waits, at most ms milliseconds, while a schedd's jobs are being read
    // (its answer to SendAllJobs has begun and is not yet taken in); true
    // when none is. A job query waits so, so that it does not list a queue
    // read in part. Called with no lock held.
    bool await_resends(int ms);
    enum { RESEND_QUERY_WAIT_MS = 10000 };
    // The resends being read (SendAllJobsCommand counts its own).
    std::atomic<int> resends_being_read{0};
    // Per schedd: records found incomplete in the resend now taken in, and
    // resends asked for in a row (under update_queues_lock).
    std::map<std::string, int> incomplete_records;
    std::map<std::string, int> incomplete_resends;

    // ---------------------------------------------------------- job keys
    struct DuplicateKey {
        int key;
        cmStep *step;  // not owned
        int count;
    };
    enum { JOB_KEY_COUNT = 65519 };
    UiList<DuplicateKey> duplicate_keys;
    BitVector job_keys;  // JOB_KEY_COUNT bits; key k in use when bit k - 1 is set
    int last_job_key = -1;
    Semaphore job_key_lock;  // "job key lock"
    int createJobKey();
    void returnJobKey(cmStep *step, int key);
    void recordJobKey(cmStep *step, int key);
    bool jobKeyInUse(int key);

    // ---------------------------------------------------------- scans
    // The user commands' scans (cm/cmStepScan.cpp). Each collects into
    // result the steps its visitor's check_step accepts, one reference per
    // entry: the steps of one job (job id); the steps a machine's schedd
    // sent; the steps of a user's class-user queues (the caller holds their
    // locks); the steps of every queue (under update_queues_lock).
    void scan_steps(Vector<cmStep *> *result, string *job_id, ScanSteps *visitor);
    void scan_steps(Vector<cmStep *> *result, cmMachine *schedd, ScanSteps *visitor);
    void scan_steps(Vector<cmStep *> *result, UserRec *user, ScanSteps *visitor);
    void scan_steps(Vector<cmStep *> *result, ScanSteps *visitor);
    // Calls callback(machine, argument) for every machine of the
    // configuration that has reported, under its shared lock, until one
    // returns 0. The last result; 1 when none was called.
    int send_status(int (*callback)(cmMachine *, void *), void *argument);

  protected:
    NegotiatorContext();
    virtual ~NegotiatorContext();
    // Makes c the process's context (null: none); the daemon object installs
    // itself for its lifetime.
    static void install(NegotiatorContext *c) { _the = c; }

  private:
    static NegotiatorContext *_the;
};

#endif
