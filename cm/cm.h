// The negotiator's daemon object: the one `cm` of the process, reached
// through cm::thecm. It owns the negotiator's indexes, step queues, locks and
// the job-key pool.
//
// The object is the negotiator's process frame (MzNetProcess): its start-up,
// listeners, signals, configuration and periodic monitors live in
// cmDaemon.cpp, cmConfig.cpp and cmMonitor.cpp. Members marked "daemon
// core" are declared for the records' use and have the least body that
// links until the queue and cycle operations fill them in.
#ifndef CM_CM_H
#define CM_CM_H

#include <sys/time.h>

#include <atomic>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "coremz/BitVector.h"
#include "coremz/Event.h"
#include "coremz/ListenInfo.h"
#include "coremz/MzNetProcess.h"
#include "coremz/Timer.h"
#include "coremz/Semaphore.h"
#include "coremz/string.h"
#include "cm/MonitorMachines.h"
#include "cm/CleanZbPartitions.h"
#include "cm/MonitorLocalCMs.h"
#include "cm/Rebalance.h"
#include "cm/ShowThreadCount.h"
#include "cm/TimedQueues.h"
#include "util/BTreeManager.h"
#include "util/Hashtable.h"
#include "util/SimpleVector.h"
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
class cmMachineGroup;
class cmReservation;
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
// A step against a step id (string key): the order of global_steppath and
// userpreemptedpath.
int step_id_compare(const void *step, const void *id);
// Order of the system-preempted steps (daemon core; until then as
// step_prio_compare).
int step_preempted_prio_compare(const void *a, const void *b);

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
    void set_sigs() override;
    // Listeners (stream, collector, Unix-domain), the notice to the local
    // master, the statistics timer and the negotiate thread.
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
    void startClusterDownThread(MzMCluster *) override {}
    void startClusterUpThread(MzMCluster *) override {}
    virtual int default_timer_interval() { return 60; }

    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;

    // Stops the daemon and ends the process with status 0 (shutdown) or the
    // given status. The first call does not return; the frame's exit calls
    // it again to stop the listeners, and that call returns.
    void shutdown() override;
    void shutdown(int status);

    int startCollectorConnectionThread();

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
    void startNegotiations();
    // Applies pending status updates and new jobs (daemon core: least body).
    void processPendingWork() {}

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
    // The machines available for scheduling (lock "serverpath"); machines
    // enter and leave it through the machine availability operations.
    BTreeManager<cmMachine, cmMachine> serverpath;
    BTreeManager<cmStep, string> global_steppath;  // lock "global_steppath"
    BTreeManager<cmJob, string> jobpath;           // lock "jobpath"
    InactiveQueue inactive_queue;
    RejectQueue reject_queue;
    WallClockHardQueue wallclock_hard_queue;
    WallClockSoftQueue wallclock_soft_queue;
    BTreeManager<ClassRec, char> classpath;  // lock "classpath"
    BTreeManager<UserRec, char> userpath;
    BTreeManager<GroupRec, char> grouppath;
    Vector<cmStep *> immediate_steps;  // (0, 5)
    Vector<cmJob *> new_jobs_list;  // (0, 5)
    Semaphore new_jobs_list_lock;  // "new_jobs_list"
    Vector<cmMachine *> machine_table;  // (0, 5)
    BTreeManager<cmStep, string> userpreemptedpath;
    BTreeManager<cmStep, cmStep> systempreemptedpath;  // "Sys preempted path lock"
    BTreeManager<cmStep, cmStep> globalwaitpath;
    Hashtable<int, cmMachineGroup *> machine_groups;
    Semaphore globalMachineGroup_lock;  // "globalMachineGroup_lock"
    BTreeManager<cmStep, cmStep> fastpath;
    std::atomic<bool> fastpath_step_arrived{false};
    SimpleVector<TopDog *> top_dogs{0, 5};
    SimpleVector<ResourceAllocation *> resource_list{0, 5};
    SimpleVector<ResourceAllocation *> change_resource_list{0, 5};
    SimpleVector<TopDog *> persistent_top_dogs{0, 5};
    int max_top_dogs = 1;
    int dispatch_cycle_count = 0;
    SimpleVector<cmStep *> pending_steps{0, 5};
    SimpleVector<int> pending_codes{0, 5};
    SimpleVector<cmStep *> pending_fastpath_steps{0, 5};
    SimpleVector<int> pending_fastpath_codes{0, 5};
    Semaphore pending_status_update_lock;  // "pending_status_update_lock"
    BTreeManager<cmStep, cmStep> orphanpath;
    cmFairShareHashtable *fair_share_table = nullptr;
    int max_steps_running_per_machine = 2147483647;
    long longest_wall_clock_limit = 0;
    Semaphore _scale_across_lock;  // "_scale_across_lock"
    string unix_path;
    InetListenInfo collector_listener;
    Semaphore update_queues_lock;  // "Update Queues"
    int external_scheduler = 0;
    AssignedQueue assigned_queue;
    DeferredQueue deferred_queue;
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
    cmZbManager *zb_manager = nullptr;
    cmZbMachine *zb_machine = nullptr;
    cmZbMachine *zb_query_machine = nullptr;
    cmZbPartitionManager *zb_partition_manager = nullptr;
    FileDesc *bridge_log_read = nullptr;
    FileDesc *bridge_log_write = nullptr;
    FILE *bridge_log_file = nullptr;
    int bridge_log_fd = -1;
    int queue_dirty_flags = 0;
    Semaphore queue_dirty_flags_lock;  // "queue_dirty_flags"
    bool reconfig_flag = false;
    Semaphore reconfig_lock;
    std::atomic<bool> fastpath_interrupt_enabled{true};
    std::atomic<bool> dispatch_interrupted{false};
    Timer scale_across_timer;
    Event scale_across_event;
    bool sa_synchronized = false;
    string sa_sync_step_id;
    bool sa_sync_response_due = false;
    void *top_dog_search_space = nullptr;
    ClusterAvailabilityVSpace *availability_space = nullptr;
    time_t availability_space_time = 0;

    // The steps held, on the minimum queue and completed (one index each,
    // ordered by step_compare, with its own lock).
    static BTreeManager<cmStep, cmStep> holdpath;
    static BTreeManager<cmStep, cmStep> minimumpath;
    static BTreeManager<cmStep, cmStep> completedpath;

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
    int schedulerType() const;

    int createJobKey();
    void returnJobKey(cmStep *step, int key);
    void recordJobKey(cmStep *step, int key);
    bool jobKeyInUse(int key);

    // --- daemon core (declared for the records; filled in by the daemon)
    // Asks for a cycle when cycle_wanted is set (clearing it).
    void tapNegotiatorThread();
    // Admits an Idle step to its user, group and class queues.
    void add_to_user(cmStep *step);
    // Takes a step held back by a queue limit into the queues again.
    virtual void addmax_step(cmStep *step);
    void enqueue_step(cmStep *) {}
    void dequeue_step(cmStep *) {}
    void unqueue_step(cmStep *) {}
    void set_rescan_on(cmStep *) {}
    void process_received_steps(Vector<cmJob *> *) {}

    // Posts dispatch_event with 1 unless it is posted.
    void requestCycle();
    // Every machine object, each with a reference for the caller.
    std::vector<cmMachine *> machineSnapshot();

private:
    // Queue toward the local master (made on first use).
    int queueLocalMaster(OutboundTransAction *tx);
    // The machines of the configuration: a record for every machine stanza.
    void add_configured_machines();
    // User, group and class limits, copied again from their stanzas. 0 when
    // a "default" stanza the limits fall back to is missing (nothing is
    // changed then).
    int reconfig_records();
    void reconfig_machines();

    std::atomic<bool> _exit_started{false};
    bool _serverpath_held = false;  // by config or reconfig, around init_params
    std::atomic<bool> _printer_ready{false};
    string _debug_flags;
    MachineQueue *_master_queue = nullptr;
    std::mutex _master_mutex;
};

#endif
