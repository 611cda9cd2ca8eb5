// The negotiator's daemon object: the one `cm` of the process, reached
// through cm::thecm. It owns the negotiator's indexes, step queues, locks and
// the job-key pool.
//
// The object is the negotiator's process frame (MzNetProcess): its start-up,
// listeners, signals, configuration and periodic monitors live in
// cmDaemon.cpp, cmConfig.cpp and cmMonitor.cpp.
#ifndef CM_CM_H
#define CM_CM_H

#include <sys/time.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "coremz/net/AllCommands.h"
#include "util/BitVector.h"
#include "coremz/runtime/Event.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/Reservation.h"
#include "coremz/model/SharedCredentials.h"
#include "coremz/runtime/Timer.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/string.h"
#include "cm/daemon/MonitorMachines.h"
#include "cm/zorbane/CleanZbPartitions.h"
#include "cm/daemon/MonitorLocalCMs.h"
#include "cm/daemon/PeerClusters.h"
#include "cm/scaleacross/ScaleAcrossIdleSteps.h"
#include "cm/state/ScaleAcrossStepData.h"
#include "cm/daemon/Rebalance.h"
#include "cm/daemon/ShowThreadCount.h"
#include "cm/state/TimedQueues.h"
#include "util/BTreeManager.h"
#include "util/Hashtable.h"
#include "util/SimpleVector.h"
#include "util/UiList.h"
#include "coremz/wire/Vector.h"

class ClusterPort;
class Step;
class Job;
class Credential;
class Machine;
class MzConfig;
class cmStep;
class cmJob;
class cmMachine;
class ClassRec;
class RunClassRec;
class Node;
class Machine_Allocation;
class UserRec;
class GroupRec;
class UserGroupRec;
class Scheduler;
class cmFairShareHashtable;
class cmMachineGroup;
class cmReservation;
struct ReservationQueues;
class cmZbManager;
class cmZbMachine;
class cmZbPartitionManager;
class ClusterAvailabilityVSpace;
class FileDesc;
class ResourceAllocation;
class TopDog;
class MachineQueue;
class OutboundTransAction;
class InboundTransAction;
class ScanSteps;
class UserCommand;
class MzStream;
class Machine_Allocation;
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
// Order of the reservation index: by reservation id.
int reservation_id_compare(const void *reservation, const void *id);

class cm : public MzNetProcess {
  public:
    cm();
    ~cm() override;
    cm(const cm &) = delete;
    cm &operator=(const cm &) = delete;

    static cm *thecm;

    // Allocators the core library creates the negotiator's objects through.
    static Step *allocStep();
    static Job *allocJob();
    static Machine *alloccmMachine();

    // ---------------------------------------------------------- process frame
    // Fills the command table after the frame's command-line processing.
    int initialize(int argc, char **argv) override;
    // Configuration at start-up: init_params under the configuration write
    // lock, the machines' copies, the banner. Without a readable
    // configuration the process ends with status 1.
    void config() override;
    // Copies the configuration into the daemon (also run by reconfig).
    void init_params() override;
    // Listeners (stream, collector, Unix-domain; one that cannot be opened
    // ends the start-up with status 1), the notice to the local master, the
    // statistics timer and the negotiate thread.
    void startThreads() override;
    // The log is set up once the configuration is read (by config, so the
    // banner reaches it); the frame's later call changes nothing.
    void init_printer(int flags) override;

    const char *myName() override;
    const char *myDebugName() override { return "cm_debug"; }
    const char *myDCEName() override;
    const char *netprocessService() override;
    int netprocessStreamPort() override;
    const char *netprocessUnixPath() override;
    void form_logfilename(string &name) override;
    const string &get_debugflags() override;
    int get_max_log_size() override;
    int get_max_logbuffer_size() override;
    int get_trunc_on_open() override;
    void init_cm() override {}
    void init_cm_recovery() override {}
    int transactionOrigin() override { return 3; }
    MzConfig *allocateConfig() override;
    // ---------------------------------------------- peer clusters (cm/daemon/PeerClusters.h)
    // The frame's hooks for a peer's up mark, handed to peers.
    void startClusterDownThread(MzMCluster *cluster) override { peers.startDownThread(cluster); }
    void startClusterUpThread(MzMCluster *cluster) override { peers.startUpThread(cluster); }
    // The Zorbane objects and settings (ZORBANE_ENABLED and the bridge).
    void init_zorbane();

    // ----------------------------- scale-across distribution (ScaleAcrossDistribution.cpp)
    // On the main cluster: asks the job's schedd to submit the job to every
    // requested local cluster that is up with known contact (an empty list
    // or "any": every local cluster taking part); the others get their
    // reason line in the step's distribution message (and query messages).
    void distribute_job(cmJob *job);
    // One target, under the step's _scale_across_lock.
    void insert_sending_list(cmStep *step, MzMCluster *cluster, Vector<string> &names);
    // The messages, in order, as one meta command to the cluster's
    // negotiator (null: the main cluster's); 1 when queued.
    int queue_meta_command(MzMCluster *cluster, const std::vector<MetaData *> &messages);
    // On a local cluster: reports the step's arrival to the main cluster.
    void distributed_step_arrived(const string &stepId);
    // The admission of a new / an already known scale-across step. A known
    // Idle step that comes again is a termination for the start-and-preempt
    // collection of the backfill scheduler (taken before the step's lock).
    void processNewScaleAcrossStep(cmStep *step);
    void processDuplicateScaleAcrossStep(cmStep *known, cmStep *arrived);
    // On the main cluster: a scale-across step that is Pending, Starting,
    // Running or Vacate Pending when it comes from its schedd holds this
    // negotiator's machine (its main node) in its first node again. The
    // caller holds the step's lock for writing.
    void reassignStepMainNode(cmStep *step);
    // The two job-map slots after each job of a scale-across resend (code
    // 181): each an XDR int specification (0: empty) and, when not 0, a byte
    // buffer decoded into the job. Marks the job's first step distributed.
    // 0 when the stream failed (the batch ends); a map that cannot be
    // applied is logged and the job kept.
    int receiveJobMaps(MzStream &stream, cmJob *job);
    virtual int default_timer_interval() { return 60; }

    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;

    // Stops the daemon and ends the process with the exit status (0 unless
    // set): the frame's exit. Does not return.
    void shutdown() override;
    int commandTableDaemon() override { return MZ_NEGOTIATOR_TABLE; }

    // The peer machine of a connection: a configured machine of that host
    // name (connections from the loopback address come from this host), or
    // a machine object of the connection's own for any other host.
    static Machine *peerMachine(const char *host);
    // Whether the configuration has a machine stanza of that name.
    bool machineIsConfigured(const string &name);
    // Why a daemon report on stream from peer is refused, or null when it is
    // accepted: it must come over an authenticated connection from root or
    // this daemon's user, from a machine of the cluster.
    const char *daemonReportRefusal(MzStream &stream, Machine *peer);

    // ---------------------------------------------------------- configuration
    void reconfig();
    void setReconfigFlag(bool value);
    bool needsReconfig();
    bool performPendingReconfig();

    // ---------------------------------------------------------- negotiate loop
    static void negotiateThread(void *self);
    // The negotiate loop; returns only when the daemon shuts down.
    void startNegotiations();
    // Applies the pending status updates and takes in the new jobs; takes no
    // lock for writing when there is neither.
    void processPendingWork();
    // Pending status updates (cmPendingUpdates.cpp). pendingStatusUpdate
    // queues one report (step, code) from any thread; the entry owns the
    // step reference the caller took. The fast-path pair of vectors is used
    // for steps of a fast-path class.
    void pendingStatusUpdate(cmStep *step, AllCommands code);
    // The number of updates pending.
    int pendingStatusUpdates();
    // Moves every pending update into steps and codes (fast-path updates
    // first, each group in arrival order) and empties the pending vectors;
    // returns the number moved.
    int pendingStatusUpdates(SimpleVector<cmStep *> &steps, SimpleVector<AllCommands> &codes);
    // Applies every pending update in that order; returns their number. The
    // caller holds serverpath and update_queues_lock.
    int processPendingStatusUpdates();
    // Applies one update and releases its step reference.
    void processPendingStatusUpdate(cmStep *step, AllCommands code);

    // ---------------------------------------------------------- monitors
    void monitor_machines(int interval);

    // --- configuration
    // The configuration the records read their stanzas from; null while
    // none has been read (every stanza lookup then finds nothing).
    MzConfig *cm_config = nullptr;
    // The SYSPRIO expression ("SYSPRIO = 0" until a configuration gives
    // one); owned.
    EXPR *sysprio_expr = nullptr;
    // The MACHPRIO expression ("MACHPRIO = 0 - (LoadAvg)" until a
    // configuration gives one); owned.
    EXPR *machprio_expr = nullptr;
    // Parses the configuration's SYSPRIO keyword as the right-hand side of
    // "SYSPRIO"; an absent or unparsable value gives "SYSPRIO = 0" (the
    // latter logged). Returns 1 when the configured value is in force.
    int set_sysprio_expression(const MzConfig *config);
    // The same for MACHPRIO with its default "MACHPRIO = 0 - (LoadAvg)".
    int set_machprio_expression(const MzConfig *config);
    // Fair share: on when the configuration gives FAIR_SHARE_TOTAL_SHARES
    // above 0 (FairShare::isOn); the per-share figures are cmFairShare's.
    bool fairShareOn() const;
    // Used shares of a fair-share key ("USER_x", "GROUP_y") and its
    // Zorbane share, from fair_share_table.
    int get_used_shares(const string &key, int &zb_shares);
    // Reads the fair-share keywords into FairShare and recomputes the
    // per-share figures under caller (cmFairShareConfig.cpp).
    void init_fair_share(const char *caller);

    // Negotiator start time (origin of the relative time stamps).
    time_t start_time;
    long start_usec;
    // Microseconds since the negotiator started, now.
    double microsecondsSinceStart() const;

    // --- members of the daemon object, in order
    int rescan_queue_interval = 0;
    double loadavg_increment = 0;
    // Set by requests that may let steps start; a tap acts only when set.
    std::atomic<int> cycle_wanted{0};
    Semaphore machine_number_lock;  // "Update MachineNumber"
    int MachineNumber = 0;
    UiList<cmMachine> machine_down_list;
    Scheduler *scheduler = nullptr;  // owned
    std::atomic<int> Min_CM_cycle_delay{0};
    std::atomic<int> Max_CM_cycle_delay{0};
    double negotiation_time = 0;
    ShowThreadCount thread_count_timer;
    MonitorMachines monitor_machines_timer;
    Rebalance rebalance_timer;
    CleanZbPartitions clean_partitions_timer;
    MonitorLocalCMs monitor_local_cms_timer;
    // The peer clusters: their up marks, the contacts and the port for
    // other clusters.
    PeerClusters peers{this};
    // The machines available for scheduling (lock "serverpath"); machines
    // enter and leave it through the machine availability operations.
    BTreeManager<cmMachine, cmMachine> serverpath;
    BTreeManager<cmJob, string> jobpath;  // lock "jobpath"
    RejectQueue reject_queue;
    WallClockHardQueue wallclock_hard_queue;
    WallClockSoftQueue wallclock_soft_queue;
    BTreeManager<ClassRec, char> classpath;  // lock "classpath"
    BTreeManager<UserRec, char> userpath;
    BTreeManager<GroupRec, char> grouppath;
    Vector<cmStep *> immediate_steps;  // (0, 5)
    Vector<cmJob *> new_jobs_list;     // (0, 5)
    Semaphore new_jobs_list_lock;      // "new_jobs_list"
    // The credentials of the jobs taken in, one of each content (the jobs
    // of a user mostly carry the same one): a job that arrives with a
    // credential held already takes that one (cm/cmStepIntake.cpp).
    SharedCredentials shared_credentials;
    Vector<cmMachine *> machine_table;  // (0, 5)
    Hashtable<int, cmMachineGroup *> machine_groups;
    Semaphore globalMachineGroup_lock;  // "globalMachineGroup_lock"
    std::atomic<bool> fastpath_step_arrived{false};
    SimpleVector<TopDog *> top_dogs{0, 5};
    SimpleVector<ResourceAllocation *> resource_list{0, 5};
    SimpleVector<ResourceAllocation *> change_resource_list{0, 5};
    SimpleVector<TopDog *> persistent_top_dogs{0, 5};
    int max_top_dogs = 1;
    int dispatch_cycle_count = 0;
    // The backfill cycle's limits: NEGOTIATOR_CYCLE_TIME_LIMIT (seconds, 0
    // or less: none) and SYSPRIO_THRESHOLD_TO_IGNORE_STEP (steps of a lower
    // SYSPRIO are not scheduled; the default lets every step through).
    int cycle_time_limit = 0;
    int sysprio_threshold = INT_MIN;
    SimpleVector<cmStep *> pending_steps{0, 5};
    SimpleVector<AllCommands> pending_codes{0, 5};
    SimpleVector<cmStep *> pending_fastpath_steps{0, 5};
    SimpleVector<AllCommands> pending_fastpath_codes{0, 5};
    Semaphore pending_status_update_lock;  // "pending_status_update_lock"
    // "globalCMFairShareHashtable", made by the constructor; owned.
    cmFairShareHashtable *fair_share_table = nullptr;
    int max_steps_running_per_machine = 2147483647;
    long longest_wall_clock_limit = 0;
    Semaphore
        _scale_across_lock;  // "scale-across cycle lock" (the step's own is "_scale_across_lock")
    string unix_path;
    Semaphore update_queues_lock;  // "Update Queues"
    int external_scheduler = 0;
    AssignedQueue assigned_queue;
    Event dispatch_event;
    // --- job keys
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
    // The Zorbane objects (init_zorbane); null for a cluster without
    // Zorbane.
    cmZbManager *zb_manager = nullptr;
    cmZbMachine *zb_machine = nullptr;
    cmZbMachine *zb_query_machine = nullptr;
    cmZbPartitionManager *zb_partition_manager = nullptr;
    FileDesc *bridge_log_read = nullptr;
    FileDesc *bridge_log_write = nullptr;
    FILE *bridge_log_file = nullptr;
    int bridge_log_fd = -1;
    bool reconfig_flag = false;
    Semaphore reconfig_lock;
    std::atomic<bool> fastpath_interrupt_enabled{true};
    std::atomic<bool> dispatch_interrupted{false};
    Timer scale_across_timer;
    Event scale_across_event;
    // The clusters the dispatch cycle waits on (synchronization), under
    // _scale_across_lock, with the timer and event above.
    ScaleAcrossClusterStates _scale_across_cluster_states{
        &_scale_across_lock, &scale_across_event, &scale_across_timer, string("[dispatch cycle]")};
    bool sa_synchronized = false;
    string sa_sync_step_id;
    bool sa_sync_response_due = false;
    // T_NOW, the time base of the cycle's scale-across deltas, under
    // _scale_across_lock.
    time_t sa_now = 0;
    // Off the main cluster: the cycle's idle scale-across steps by id
    // (negotiate thread only).
    ScaleAcrossIdleSteps sa_idle_steps;
    void *top_dog_search_space = nullptr;
    ClusterAvailabilityVSpace *availability_space = nullptr;
    time_t availability_space_time = 0;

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

    // Tells the scheduler about a numbered machine.
    void incMachineIndex(cmMachine *m);
    // Lets go what steps hold on a machine that left the server path (the
    // caller holds "serverpath"): the collecting steps of the assigned queue
    // that hold it are requeued (cm/StepStart.cpp).
    void release_assigned(cmMachine *m);
    int schedulerType() const;

    int createJobKey();
    void returnJobKey(cmStep *step, int key);
    void recordJobKey(cmStep *step, int key);
    bool jobKeyInUse(int key);

    // --- the negotiate thread and the step queues
    // Asks for a cycle when cycle_wanted is set (clearing it).
    void tapNegotiatorThread();
    // Admits an Idle step to its user, group and class queues.
    void add_to_user(cmStep *step);
    // Takes a step held back by a queue limit into the queues again.
    virtual void addmax_step(cmStep *step);
    void enqueue_step(cmStep *step);
    void dequeue_step(cmStep *step);
    void unqueue_step(cmStep *step);

    // Step queues, ordering, completion and admission
    //
    // The queues a step is in follow its state: the waiting trees for Idle
    // queued steps, the hold, deferred and completed queues, the machines'
    // pending and running queues, the preempted queues. Every change of a
    // step's state is a dequeue_step under the old state and an
    // enqueue_step under the new one; callers hold update_queues_lock.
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
    // Orders the step's schedd not to run the step (JobNotRun, code 65,
    // with the step's messages as they are now).
    virtual void send_job_not_run(cmStep *step);
    // End of the step queue members.

    // User command scanning (cm/cmStepScan.cpp). Each collects into result
    // the steps its visitor's check_step accepts, one reference per entry:
    // the steps of one job (job id); the steps a machine's schedd sent; the
    // steps of a user's class-user queues (the caller holds their locks);
    // the steps of every queue (under update_queues_lock).
    void scan_steps(Vector<cmStep *> *result, string *job_id, UserCommand *command);
    void scan_steps(Vector<cmStep *> *result, cmMachine *schedd, ScanSteps *visitor);
    void scan_steps(Vector<cmStep *> *result, UserRec *user, UserCommand *command);
    void scan_steps(Vector<cmStep *> *result, ScanSteps *visitor);
    // Calls callback(machine, argument) for every machine of the
    // configuration that has reported, under its shared lock, until one
    // returns 0. The last result; 1 when none was called.
    int send_status(int (*callback)(cmMachine *, void *), void *argument);
    // Calls callback once with the daemon object (the cluster's status).
    void send_cluster_status(int (*callback)(cm *, void *), void *argument);
    // A send_status callback: orders the machine's schedd, when it is
    // available, to send again its jobs for the peer cluster (an
    // MzMCluster). Always 1.
    static int sendRefetchTx(cmMachine *machine, void *cluster);
    // End of the user command scanning.

    // Step intake from the schedds (see cm/cmStepIntake.cpp)
    //
    // Reads the jobs of one transaction (code 7, 171, 25 or 181) up to the
    // ending integer element; each job taken is appended to jobs with one
    // reference. A job is taken only from its own schedd: the stream's
    // peer machine must be the machine of the job's schedd host, and a job
    // naming another or an unknown schedd is refused (logged and freed)
    // while the rest of the list is read. 1 when the list was read to its
    // end, 0 when it could not be read.
    int receive_steps(MzStream &stream, Vector<cmJob *> *jobs, int code);
    // The same; sent receives, for every job the schedd sent and in its
    // order, the job taken into jobs or null for a refused one.
    int receive_steps(MzStream &stream, Vector<cmJob *> *jobs, int code,
                      std::vector<cmJob *> *sent);
    // Takes received jobs into jobpath, global_steppath and the queues; a
    // job already held updates the held steps and is dropped. The caller
    // holds update_queues_lock and keeps its references on the jobs.
    void process_received_steps(Vector<cmJob *> *jobs);
    // Refuses new steps the scheduler cannot run (Not Run, with the reasons
    // in their messages and a JobNotRun order to their schedd) and notes
    // the immediate ones in immediate_steps.
    void check_new_steps(UiList<string> *ids);
    // Whether the machine's schedd counts as up for taking in its jobs.
    static bool scheddIsUp(cmMachine *m);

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
    // Per schedd: records found incomplete in the resend now taken in, and
    // resends asked for in a row (under update_queues_lock).
    std::map<std::string, int> incomplete_records;
    std::map<std::string, int> incomplete_resends;
    // Reservations by id (lock "global_reservation_path.lock").
    BTreeManager<Reservation, string> global_reservation_path{reservation_id_compare};
    // The backfill time axis: the active reservations (lock
    // "active_reservation_path.lock"), and the cluster availability space of
    // the cycle, made and initialised on first use (cm/ClusterAvailabilitySpace.cpp).
    BTreeManager<Reservation, string> active_reservation_path{reservation_id_compare};
    // The candidate machines of the last reservation machine gathering, in
    // RESmachine_prio_compare order (lock RESserverpath_lock; Reservation
    // Selection.cpp).
    std::vector<cmMachine *> RESserverpath;
    std::mutex RESserverpath_lock;
    // The reservations' setup, start, end and remove queues (owned).
    ReservationQueues *reservation_queues = nullptr;
    // The availability space of the pass, made on first use. held is a
    // step the caller holds (promotable read, as the cycle holds it): a
    // space made now walks every step with that lock given up meanwhile,
    // since the step index comes before a step in the lock order.
    ClusterAvailabilityVSpace *getClusterAvailabilityVSpace(cmStep *held = nullptr);
    // End of the step intake members.

    // Classic negotiation of the default scheduler (cm/ClassicNegotiation.cpp)
    //
    // One cycle: two passes over the server path (with the steps'
    // preferences, then without), then the minimum queue or a new cycle.
    void do_negotiations();
    // One pass; appends the machines whose load average must be adjusted;
    // 1 when some machine was given a step.
    int negotiate_machs(Vector<cmMachine *> *machines, int pass);
    // Scans one class queue for the machine of alloc: 1 a step was chosen
    // (in chosen), -1 none and some step could not be decided now, else 0.
    int negotiate_steps(Machine_Allocation *alloc, RunClassRec *run_class,
                        BTreeManager<cmStep, cmStep> *queue, cmStep *&chosen, int pass);
    // The adapters of the machine for the step's first node: the instances
    // they serve, 0 when they cannot serve every requirement.
    int check_adapter_usage(cmStep *step, Node *node, Machine_Allocation *alloc, int when,
                            int unused);
    // Whether the machine rejected the step recently (its reject list).
    static bool step_rejected_by(cmStep *step, cmMachine *m);
    // After a classic cycle: the messages a job query shows for the Idle
    // steps it left waiting (why no machine takes them), within a budget
    // of machine checks per cycle (cm/ClassicQueryReasons.cpp).
    void explain_waiting_steps(time_t now);
    // Writes the messages of one waiting step; the machine checks used.
    int explain_waiting_step(cmStep *step, time_t now);
    // The machine checks one cycle spends on the messages at most.
    int explain_budget = 100000;
    // Reconfiguration: a running-step limit that was set (old_limit 0 or
    // more) and now lets more steps run marks the Idle steps of the user's
    // or group's class-user queues (of the schedd's steps) for a rescan.
    static void rescan_raised_limit(UserGroupRec *r, int old_limit, const char *what);
    static void rescan_raised_schedd_limit(cmMachine *m, int old_limit);
    // End of the classic negotiation members.

    // Step start, classic assignment and load average (cm/StepStart.cpp).
    //
    // Adds the allocation's machine to the step; 1 when the step is to
    // start now, 0 while it collects machines. Machines whose load average
    // is to move are appended to machines.
    int assign_step(Machine_Allocation *alloc, cmStep *step, Vector<cmMachine *> *machines);
    // Makes a complete step Pending with its dispatch and end times and
    // queues its start order on its schedd. The caller holds the step's
    // write lock.
    void start_step(cmStep *step);
    // The load-average move of the machines that received work; the caller
    // holds "serverpath".
    void adjust_loadavg(cmStep *step);
    void adjust_loadavg_machs(Vector<cmMachine *> *machines, Vector<int> *counts);
    static void check_machine_assigned(cmStep *step, void *list, void *machine);
    // Reconfiguration under the external scheduler: every step of the
    // assigned queue is requeued and marked for a rescan. The caller holds
    // update_queues_lock.
    void requeue_assigned_steps();
    // PREEMPTION_SUPPORT: 0 none, 1 full (the default), 3 adapters keep
    // their windows while a step is preempted.
    // Read by request threads while a reconfiguration writes it.
    std::atomic<int> preemption_support{1};
    // Seconds a step whose assigned machines were released waits before it
    // is considered again (0: at once).
    int assigned_defer_seconds = 0;
    // End of the step start members.

    // Posts dispatch_event with 1 unless it is posted.
    void requestCycle();
    // Every machine object, each with a reference for the caller.
    std::vector<cmMachine *> machineSnapshot();

  protected:
    // The frame's stop (listeners, queues), then the timers and the log.
    void do_shutdown() override;

  private:
    // The machines of the configuration: a record for every machine stanza.
    void add_configured_machines();
    // User, group and class limits, copied again from their stanzas. 0 when
    // a "default" stanza the limits fall back to is missing (nothing is
    // changed then).
    int reconfig_records();
    void reconfig_machines();

    bool _serverpath_held = false;  // by config or reconfig, around init_params
    std::atomic<bool> _printer_ready{false};
    string _debug_flags;
};

#endif
