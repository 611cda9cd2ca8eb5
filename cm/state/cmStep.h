// The negotiator's job step: the core step with what the negotiator needs to
// queue, count, schedule, preempt and account for it.
//
// A cmStep is made by the negotiator's step allocator while a job from a
// schedd is decoded; initialize() then completes it, once, before the step
// enters any queue.
#ifndef CM_CMSTEP_H
#define CM_CMSTEP_H

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "cm/state/GlobalReasons.h"
#include "cm/state/IdNumberText.h"
#include "cm/state/NodeMachineUsage.h"
#include "cm/state/SharedText.h"
#include "cm/state/cmStepArray.h"
#include "cm/state/cmStepNodeMap.h"
#include "cm/state/cmStepShapeToken.h"
#include "util/BTreeManager.h"
#include "util/BitVector.h"
#include "coremz/runtime/NotBuilt.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/model/RSetReq.h"
#include "coremz/model/Step.h"
#include "coremz/runtime/string.h"
#include "coremz/wire/LazyString.h"
#include "util/SimpleVector.h"
#include "util/UiList.h"
#include "coremz/wire/Vector.h"

class cmMachine;
class cmJob;
class UserRec;
class GroupRec;
class ClassRec;
class AuxClassRec;
class OutboundTransAction;
class RejectedStepMach;
class TopDog;
class cmZbPartition;
class ScaleAcrossStepData;
class SchedWindow;
class cmReservation;

class cmStep : public JobStep {
  public:
    cmStep();
    ~cmStep() override;

    // Negotiator step flags (_cm_flags).
    enum {
        CM_VERIFY = 0x1,          // awaits verification after a schedd resend
        CM_DEQUEUED_ONCE = 0x2,   // taken out of the queues once
        CM_NEW = 0x4,             // newly arrived (backfill scheduler)
        CM_QUEUED = 0x8,          // counted in its user's and group's queued steps
        CM_INITIALIZED = 0x10,    // initialize has run
        CM_REAL_RESOURCES = 0x20  // consumes real resources
    };
    // Core flag bits: held back by the user's, the group's or the
    // class-user's queue limit.
    enum {
        HELD_BY_USER = 0x20,
        HELD_BY_GROUP = 0x40,
        HELD_BY_CLASS_USER = 0x80,
        HELD_BACK = HELD_BY_USER | HELD_BY_GROUP | HELD_BY_CLASS_USER
    };
    // Specification codes the step answers itself.
    enum {
        SPEC_DISPATCH_TIME = 40003,
        SPEC_PREEMPT_WAIT_LIST = 40078,
        SPEC_SCALE_ACROSS_CLUSTERS = 40120,
        SPEC_SCALE_ACROSS_COUNT1 = 40123,
        SPEC_SCALE_ACROSS_COUNT2 = 40124
    };
    // The route flag under which the negotiator reads steps from a schedd.
    static constexpr uint32_t SCHEDD_STEP_ROUTE_FLAG = 0x32000019;
    // The route flags of the start orders to a schedd (JobStart,
    // ScaleAcrossDispatch and a local cluster's LocalResourcesTx): the step
    // carries the machines it was placed on.
    static constexpr uint32_t START_ORDER_ROUTE_FLAG = 0x32000003;
    static constexpr uint32_t SCALE_ACROSS_START_ROUTE_FLAG = 0x3200006e;
    static constexpr uint32_t LOCAL_RESOURCES_ROUTE_FLAG = 0x3200006d;
    // The job query reply to the commands (QueryJobs): the step carries
    // the machines it is on.
    static constexpr uint32_t QUERY_ROUTE_FLAG = 0x3100001f;
    // The status kept for each machine of a step in the given step state,
    // as the query reply shows it.
    static int machineStatusOfState(int state);
    // No job key.
    static constexpr int NO_JOB_KEY = -1;

    // --- Context
    Element *fetch(MZ_Specification specno) override;
    // The SYSPRIO inputs and UserHoldTime by name (case ignored); any other
    // name goes to the core step.
    Element *fetch(const char *name) override;
    int insert(MZ_Specification specno, Element *value) override;
    int encode(MzStream &s) override;
    // The run clusters a schedd names for a resent scale-across step
    // (40120: a vector of cluster names); everything else: the core step.
    int decode(MZ_Specification specno, MzStream &s) override;
    int verify_content() override;
    string &format(string &out, const string &indent);

    // --- initialisation and SYSPRIO
    // Completes the step: links its schedd machine, user, group and class
    // records and its job, prepares the per-node data, normalises transient
    // states, numbers the step, orders task-geometry nodes and computes
    // SYSPRIO. Returns 1; 0 when the step is refused (no schedd machine, or
    // no stanza for its user, group or class): the reason is appended to
    // the step's messages and logged, and the step must not be queued.
    int initialize();
    // The SYSPRIO value for the step (not stored). The caller holds the
    // step's lock.
    int calculate_sysprio();
    void get_fair_share_values();

    // --- wall clock (32-bit seconds)
    void adj_expected_end_time(int seconds);
    void adj_soft_limit_end_time(int seconds);
    void updateWallClockUsed();
    int64_t expectedWallClockRemaining();
    long expectedEndTime(long start);

    bool isSchedulable() const {
        return (state_code == IDLE || state_code == PREEMPTED) && _waiting_start == 0;
    }
    void createAcctKey();
    ScaleAcrossStepData &getScaleAcross();
    // On the main cluster, after the step's job was distributed: waits
    // until no target cluster is SENT, or until the step's timer ran out
    // (the SENT ones then time out and are marked down). Holds no lock
    // while it waits. (cm/state/cmStepDistribution.cpp)
    void waitForDistribute();
    // Rebuilds the arrival states from arrived's run-cluster list (arrived
    // may be this step): an empty list sets every entry NOT_SENT and
    // answers whether the job is to be distributed again (the step is not
    // on hold); else each listed cluster is SENT (up, contact known) or
    // TIMEOUT, and the timer is armed when one is SENT.
    bool reconcileStepClusters(cmStep *arrived, int timeoutSeconds);
    // Whether one of the hold bits (0x2, 0x8, 0x10, 0x8000) is set.
    bool onHold() const { return (static_cast<uint32_t>(flags) & 0x801au) != 0; }
    // Why the step's job was not sent to requested clusters, one line each.
    LazyString _distribution_message;
    // Makes the step's scale-across data when it carries the scale-across
    // mark and has none yet; a step without the mark never gets any.
    void initializeScaleAcrossStepData();
    // The node and task totals a schedd sends with the step (the task total
    // is what decrement_count gives back on a scale-across main cluster).
    int sa_total_nodes = 0;
    int sa_total_tasks = 0;
    // The schedd's step carries the mark in its routed flags; the local
    // mark is kept beside it for steps made here.
    bool isScaleAcross() {
        return (stepVars().sv_flags & StepVars::SV_SCALE_ACROSS) != 0 ||
               (stepVars().flags & StepVars::FLAG_SCALE_ACROSS) != 0;
    }
    bool isDistributed() { return (stepVars().sv_flags & StepVars::SV_DISTRIBUTED) != 0; }

    // --- job keys
    int createJobKey();
    void returnJobKey();
    void recordJobKey();
    void dispatched(long time);

    // --- step counts and step ending (cm/cmStepCounts.cpp). The callers
    // hold the step's write lock and run on the negotiate thread.
    // Charges the step entering the running or preempted queues to its
    // machines and records, rebuilds its end times from its dispatch time
    // and lets the scheduler keep the wall-clock queues.
    void increment_count();
    // Gives back what increment_count (or the scheduler's charge) took.
    void decrement_count();
    // Mode 0 removes (Remove Pending), other modes vacate (Vacate Pending;
    // 2 and 3 are the hard and soft time-limit vacates); queues
    // JobTerminate (133) with the reason and the mode on the step's schedd.
    // A removal keeps its requester (keepRemovalRequester); one without a
    // requester names the kept one.
    void terminate(string &reason, int mode);
    // Who asked for the step's removal: the first non-empty name is kept
    // (the record is made then, not before); "" when none asked. Under the
    // step's lock.
    void keepRemovalRequester(const string &user);
    const string &removalRequester() const { return rareOrDefaults().removal_requester; }
    // The distinct machines of the step's nodes, in node and machine order
    // (the step's machine list), refreshed from _node_usages.
    void refreshMachineList();
    const std::vector<cmMachine *> &machineList() const { return _machine_list; }
    // Gives the tasks of a step with a master task their instances on the
    // machines the step was placed on (from _node_usages): the master task
    // one instance, task id -1, on the step's first machine; every other
    // task, per node instance placed on a machine, its number of tasks
    // there, numbered from 0 in node, machine and task order. The start
    // order carries them: the schedd finds the master's machine by them
    // and the starters the tasks of their machine. Earlier instances go.
    // A step without a master task (a serial step) is left as it is.
    void assignTaskInstances();

    // --- preemption (cm/cmStepPreempt.cpp)
    int canPreempt();
    int isStepPreemptable();
    int getPreemptRuleForSingleStep(cmStep *other, int &kind, int &method);
    int getPreemptRuleForStep(cmStep *other, int &kind, int &method);
    int getPreemptRuleForStep(cmStep *other, int &kind);
    int canPreemptStep(cmStep *other);
    void preempt();
    void preempt_hold();
    void preempt_nohold();
    void preempt_unhold();
    void preempt_used_resources();
    void log_preempted_resources();
    int generatePreemptionLog();

    // --- machines and orders (cm/cmStepMachines.cpp)
    int usesMachine(cmMachine *m);
    int usesMachine(BTreeManager<cmMachine, cmMachine> &tree);
    int usesMachine(Vector<string> &names);
    int sharesMachinesWithStep(cmStep *other);
    // Lets go of the machines the step was placed on.
    void removeMachines();
    // Records and forgets the orders queued for the step.
    void enqueued(OutboundTransAction *t);
    void dequeued(OutboundTransAction *t);
    // Drops the orders still queued for the step.
    void purgeTransActions();
    void updateOldestMZVersion();
    // A parallel step checkpointed through the Quiescor product: records
    // its Tarn machine and that machine's primary adapter, and sets the
    // step's physical network (the adapter's, else the cluster's default
    // given). 0 when done or not needed, -1 when a machine of the step has
    // no primary adapter (cm/state/cmStepQuiescor.cpp). On the negotiating
    // thread: it locks the step's machines.
    int quiescorAddTarnZpxAdapterInfo(const string &default_physnet);
    // Back to Idle; a step whose node count changed loses its node maps.
    void transformStep();
    // 1 when the step has no dependency, or its dependency text parses and
    // evaluates (to any value) against the step and its job.
    int dependencyCanBeEvaluated();

    // Step bookkeeping fields of the counts, the preemption and the start
    // (own block).
    // The reasons the schedd is given with a preempt order, and the
    // preemption log ("P#...#" and "R#...#" lines).
    LazyString preempt_reason;
    LazyString preemption_log;
    std::vector<cmMachine *> _machine_list;
    // When the step was vacated for passing its hard and its soft limit
    // (0: never).
    int64_t hardLimitExceededTime() const { return rareOrDefaults().hard_limit_exceeded_time; }
    int64_t softLimitExceededTime() const { return rareOrDefaults().soft_limit_exceeded_time; }
    // The multiprogramming level the step is charged at (-1 preempted).
    int mpl_id = 0;
    // The oldest protocol version of the step's machines.
    int oldest_version = 0x7fffffff;
    // The default scheduler's count raised the records' total tasks
    // (decrement_count lowers them again only then).
    unsigned char tasks_counted = 0;
    // End of the step bookkeeping fields.

    // When the scheduler last considered the step: Step::considered_at
    // (the backfill cycle: the time of its V0).

    // Job query data: whether the wait list of a starting step is up to
    // date, and whether the step's class runs as many steps as it may.
    bool preempt_wait_list_valid = true;
    // The preemption marks (here, they fill the flag's word).
    unsigned char _preempt_dependency = 0;
    unsigned char _preempt_released = 0;
    int class_limit_reason = 0;

    cmJob *getCmJob() const { return _cm_job; }
    bool hasDependency() const { return (flags & FLAG_DEPENDENCY) != 0; }

    static uint32_t GlobalStepCnt;

    // What most steps never use, in one record: made by its first writer
    // (rare()) and published with one compare-exchange, so writers under
    // different locks (the step's, the orders') make one record between
    // them. A step without it reads the defaults (rareOrDefaults()).
    struct RareParts {
        RareParts();
        // The machines found down under the step, for the schedd's notice.
        Vector<string> down_machines;
        // The machines that refused to start the step (the reject queue).
        UiList<RejectedStepMach> rejected_machines;
        // The steps a starting step waits for to be preempted (job query).
        Vector<string> preempt_wait_list;
        // The Zorbane partitions that interfere with the step's partition.
        std::vector<string> interfering_partitions;
        // The run clusters a schedd names for a scale-across step (40120),
        // handed to the scale-across data when it is made.
        std::vector<string> sa_run_clusters;
        // Over the step's scale-across data and distribution text.
        Semaphore scale_across_lock;
        // The orders queued for the step, under activeOrdersLock().
        UiList<OutboundTransAction> active_orders;
        // Seconds the step spent not running since its dispatch (suspended,
        // checkpointing), which its end times are moved by.
        int64_t accumulated_times[2] = {0, 0};
        // Who asked for the step's removal (the first removal that named
        // one; set and read under the step's lock), sent again with every
        // removal the negotiator repeats, so the schedd names the same
        // canceller as the first would have had it kept it.
        string removal_requester;
        // When the step was vacated for passing its hard and its soft limit.
        int64_t hard_limit_exceeded_time = 0;
        int64_t soft_limit_exceeded_time = 0;
        // What a schedd's step report carries to the negotiate thread,
        // which applies and clears it: the completion code (JobCompleted),
        // the rejecting machine (JobRejected) and the hold-on-vacate mark
        // (JobVacated). Clearing makes no record (clearCarriedReport).
        int carried_completion_code = 0;
        int hold_on_vacate = 0;
        LazyString rejecting_machine;
        // The Zorbane partition assigned to the step when it was started
        // (empty: none), its state as last read, and the bridge job that
        // runs the step (-1: none) with its state.
        int zb_partition_state = 0;
        int zb_job_id = -1;
        int zb_job_state = 0;
        LazyString zb_assigned_partition;
        // When the step's current user and system holds began (0: none).
        int64_t user_hold_start = 0;
        int64_t system_hold_start = 0;
    };
    // The record, made when missing.
    RareParts &rare();
    // The record, or null when no writer has made it.
    RareParts *rareIfMade() { return _rare.load(std::memory_order_acquire); }
    const RareParts *rareIfMade() const { return _rare.load(std::memory_order_acquire); }
    // The record, or the defaults (never written) when there is none.
    const RareParts &rareOrDefaults() const;
    Semaphore &scaleAcrossLock() { return rare().scale_across_lock; }
    // Clearing makes no record.
    void clearPreemptWaitList() {
        if (RareParts *r = rareIfMade()) r->preempt_wait_list.clear();
    }
    void clearInterferingPartitions() {
        if (RareParts *r = rareIfMade()) r->interfering_partitions.clear();
    }
    // The step report's carried completion code, hold mark and rejecting
    // machine (RareParts) read as their defaults again.
    int carriedCompletionCode() const { return rareOrDefaults().carried_completion_code; }
    int holdOnVacate() const { return rareOrDefaults().hold_on_vacate; }
    const LazyString &rejectingMachine() const { return rareOrDefaults().rejecting_machine; }
    void clearCarriedCompletionCode() {
        if (RareParts *r = rareIfMade()) r->carried_completion_code = 0;
    }
    void clearHoldOnVacate() {
        if (RareParts *r = rareIfMade()) r->hold_on_vacate = 0;
    }
    void clearRejectingMachine() {
        if (RareParts *r = rareIfMade()) r->rejecting_machine = string();
    }

    // --- fields, in declaration order
    cmMachine *_schedd_machine = nullptr;  // one reference held
    cmMachine *_first_machine = nullptr;   // not owned
    UserRec *_user_rec = nullptr;
    GroupRec *_group_rec = nullptr;
    ClassRec *_class_rec = nullptr;
    AuxClassRec *_user_class_rec = nullptr;
    AuxClassRec *_group_class_rec = nullptr;
    cmJob *_cm_job = nullptr;         // one reference held
    cmMachine **_run_mach = nullptr;  // owned; _run_mach_size entries
    LazyString _preemptor;
    int64_t _preempt_event_time = -1;
    int64_t _resume_event_time = -1;
    int _preempt_event_kind = 1;
    int _preemptor_kind = 0;
    int _in_step_tree = 0;
    int _wall_clock_fudge = 0;
    // The static reasons of its last vector map (shared with the steps
    // whose reasons read the same).
    SharedText _query_message;
    // Why the cluster-wide limits passed the step over at its last check,
    // kept as found and formatted only when read (text()).
    GlobalReasons _global_reasons;
    // The machines each node was placed on (the resource tracker's view).
    StepMachineUsages _node_usages;
    // Bit 0x2: the step's schedd is not available (set from other threads).
    enum { SCHEDD_UNAVAILABLE = 0x2 };
    std::atomic<unsigned char> _schedd_marks{0};
    unsigned char _considered_in_pass = 0;
    unsigned char _recurring_considered = 0;
    // The visit mark of the coscheduled-step scan of the user commands (the
    // recurring mark is the core step's).
    unsigned char _coschedule_considered = 0;
    int _map_time = 0;
    int _queue_date = 0;
    int _order_date = 0;
    int _limit_check_time = 0;
    int _exec_size = 0;
    uint32_t _sequence_number = 0;
    int _queued_state = -1;
    struct timeval _queue_change_time = {0, 0};
    int64_t _assigned_time = 0;
    double _rescan_time = 0;
    // The vector map's bits, one vector per node: owned by the step, or,
    // when the map is the one the steps of its shape share in a cycle,
    // pointers into _shared_node_machines, which are only read. A change
    // of the bits takes owned copies first (ownNodeMachines).
    // Grown one entry at a time: a step has few nodes, and every queued
    // step holds the array (its entries are set to none on arrival).
    SimpleVector<BitVector *> _node_machines{0, 1};
    std::shared_ptr<const std::vector<BitVector>> _shared_node_machines;
    // The bits of the first entries set to shared (one vector each), the
    // step's own vectors freed first.
    void shareNodeMachines(std::shared_ptr<const std::vector<BitVector>> shared, int count);
    // Owned copies of shared bits, so they can be changed.
    void ownNodeMachines();
    // Entries first .. last-1 set to null, owned vectors deleted.
    void dropNodeMachines(int first, int last);
    int _map_machine_count = -1;
    int _run_mach_count = 0;
    // Changed by one atomic operation each, so a walk of the queues may
    // clear a bit without the step's lock while other threads, under the
    // locks they hold, change the others.
    std::atomic<uint32_t> _cm_flags{0};
    int _waiting_start = 0;
    // ".<job>.<step>" of the step's id, made when the step arrives from its
    // schedd (read by the id orders, cm/state/cmStepOrdering.cpp).
    StepNumberText number_text;
    // The order of the nodes of a step with task geometry, and below the
    // machines each node qualifies on: each made when first written
    // (cmStepArray.h), since most queued steps never need them.
    cmStepArray<Vector<int>, 0, 5> _node_order;
    // What the refusal key last read of the step's texts, nodes and tasks
    // (cm/state/cmStepShapeToken.h); shared by the steps found alike.
    // Dropped where recreate_step_vector is found set, and where it is
    // cleared.
    std::shared_ptr<const cmStepShapeToken> _shape_token;
    void dropShapeToken() { _shape_token.reset(); }
    int recreate_step_vector = 0;
    // Entries of _run_mach.
    int _run_mach_size = 0;
    cmStepNodeMap _node_map;
    int max_cluster_tasks = 0;
    int max_cluster_tasks_virtual = 0;
    // The vector map (cm/VectorMap.cpp): with task geometry, by machine
    // number, the sequence index of the first node that fits the machine
    // (-1 none); the machines with a positive result.
    cmStepArray<Vector<int>, 0, 5> _node_qualified;
    // The same array when it is the one the steps of the step's shape share
    // in a cycle: only read (the count and entries below read whichever the
    // step has); ownNodeQualified copies it into _node_qualified first.
    std::shared_ptr<const std::vector<int>> _shared_qualified;
    int nodeQualifiedCount() const {
        return _shared_qualified != nullptr ? static_cast<int>(_shared_qualified->size())
                                            : _node_qualified.size();
    }
    int nodeQualified(int k) const {
        return _shared_qualified != nullptr ? (*_shared_qualified)[static_cast<size_t>(k)]
                                            : _node_qualified[k];
    }
    void ownNodeQualified();
    int _machine_usable = 0;
    // The wall-clock queues' timer reads the two end times without the
    // control (whether its first step is due): they are written through
    // set_end_time and read there through end_time_now.
    int _expected_end_time = 0;
    int _start_end_time = 0;
    int _soft_limit_end_time = 0;
    static void set_end_time(int &field, int value) {
        std::atomic_ref<int>(field).store(value, std::memory_order_relaxed);
    }
    static int end_time_now(const int &field) {
        return std::atomic_ref<int>(const_cast<int &>(field)).load(std::memory_order_relaxed);
    }
    // SYSPRIO inputs.
    int GroupQueuedJobs = 0;
    int GroupRunningJobs = 0;
    int GroupTotalJobs = 0;
    int GroupTotalShares = 0;
    int GroupUsedShares = 0;
    int GroupUsedZbShares = 0;
    int UserQueuedJobs = 0;
    int UserRunningJobs = 0;
    int UserTotalJobs = 0;
    int UserTotalShares = 0;
    int UserUsedShares = 0;
    int UserUsedZbShares = 0;
    int JobIsZorbane = 0;
    int QDate = -1;
    // The lock ("activeTransactions") over the queued orders: one of a fixed
    // set that steps share by their address (what is done under it takes
    // no other lock but a count's).
    Semaphore &activeOrdersLock() const;
    TopDog *_top_dog = nullptr;
    int64_t _dispatch_time = 0;
    int _queue_position = 0;
    int _preempt_count = 0;
    int _soft_limit_passed = 0;
    // Set (1) when a vacate report is applied.
    unsigned char _vacate_marker = 0;
    unsigned char _real_resources_decreased = 0;
    unsigned char _zb_size_counted = 0;
    unsigned char _fastpath = 0;
    // The step's class is a fast-path class (set when the step arrives); its
    // status updates are applied before the others.
    unsigned char in_fastpath_class = 0;
    // Preemption analysis: cleared for a step that cannot be suspended; a
    // rule that preempts by suspension passes such a step over.
    unsigned char suspendable = 1;
    // What the Zorbane job counts counted for the step when it entered the
    // queues (cmZbManager's bits), taken back when it leaves them.
    int _zb_counted = 0;
    // The counts' hooks, set when Zorbane is enabled: enter gives what it
    // counted for a state, leave takes that back.
    static int (*zb_counts_enter)(int state);
    static void (*zb_counts_leave)(int counted);
    // The partition the step is placed on (one reference held, given back
    // by the step's destructor through the hook the Zorbane code sets).
    cmZbPartition *_zb_partition = nullptr;
    static void (*zb_partition_release)(cmZbPartition *p);
    // The partition assigned to the step when it was started, its state
    // and its bridge job with its state: RareParts (zb_...).
    SchedWindow *_sched_window = nullptr;
    ScaleAcrossStepData *_scale_across_step_data = nullptr;

    // Step queues: the start date of a Deferred step (else 0), and the
    // lock ("waitingqueue") under which queue_id and queue_position change:
    // one of a fixed set that steps share by their address (nothing else is
    // locked under it).
    int64_t _deferred_until = 0;
    Semaphore &waitingqueueLock() const;
    Semaphore *queuePlaceLock() const override { return &waitingqueueLock(); }

    // Orders to the schedd: when the step's current user hold and its
    // current system hold began (0: none); JobFlags sends them. Kept in
    // RareParts: setting 0 on a step without the record makes none.
    int64_t userHoldStart() const { return rareOrDefaults().user_hold_start; }
    int64_t systemHoldStart() const { return rareOrDefaults().system_hold_start; }
    void setUserHoldStart(int64_t t) {
        if (t != 0 || rareIfMade() != nullptr) rare().user_hold_start = t;
    }
    void setSystemHoldStart(int64_t t) {
        if (t != 0 || rareIfMade() != nullptr) rare().system_hold_start = t;
    }

    // Step modification: whether the step, run seconds longer than its
    // limits give, would run into an advance reservation (1) or not (0).
    int overlapWithReservation(int seconds);
    // Reservations of the step (cm/cmStepReservation.cpp). The reservation
    // the step is bound to (its id without an occurrence suffix), with a
    // reference for the caller; null when none. For a recurring one the
    // current reservation is its first occurrence object.
    cmReservation *getReservation();
    cmReservation *getCurrentReservation();
    // Whether the running step, lengthened by add_time seconds, runs into
    // res on one of its machines or its partition.
    bool overlapWith(cmReservation *res, int add_time);
    // Time tests against the scheduler's current virtual space.
    bool willEndBy(long t);
    bool overlapsTimeRegion(long start, long end);

    // What a schedd's step report carries to the negotiate thread:
    // RareParts (carried_completion_code, hold_on_vacate,
    // rejecting_machine).
    // The step's task-affinity (processor-core) request.
    PCoreReq pcore_req;

    // How the step is bound to its reservation and the one it asks for are
    // the core step's (reservation_binding, requested_reservation_id).

    // Top dogs and data staging (cm/HardTopDog.cpp, cm/DstgSchedHelper.cpp).
    // The top-dog mark and start time recorded by the last cycle's
    // post-process (setTopDogData). The step's place in its job's staging
    // sequence (1: the application step), its master task's staging node
    // value (1: the staging runs on the master host only, 2: on every host)
    // and the hosts its nodes are to run on (a node's host_list_index indexes
    // them): the hosts its user named, or those the staging plan filled.
    time_t top_dog_start = 0;
    int dstg_sequence = 0;
    int dstg_node = 0;
    int top_dog_mark = 0;
    // Reset with the node maps when the step goes back to Idle.
    int _hostlist_index = 0;
    std::vector<string> host_list;
    // Sets host i (the list grows as needed); appends without an index.
    void addHostList(const string &host, int index);
    void addHostList(const string &host) { host_list.push_back(host); }
    // The host list names host.
    bool hostListHas(const string &host) const;

  protected:
    // The numbers insert() takes itself.
    bool stores_alone(MZ_Specification specno) const override {
        int code = static_cast<int>(specno);
        return code == SPEC_DISPATCH_TIME || code == SPEC_SCALE_ACROSS_COUNT1 ||
               code == SPEC_SCALE_ACROSS_COUNT2 || JobStep::stores_alone(specno);
    }

  private:
    // Gives the step a reason it is refused and logs it.
    int refuse(const string &reason);
    std::atomic<RareParts *> _rare{nullptr};
};

#endif
