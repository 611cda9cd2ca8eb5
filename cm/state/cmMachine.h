// The negotiator's record of one machine: the core machine with the state
// bits, load average and MACHPRIO it is ranked by, its server-path
// membership, its step queues and run classes, its starter limits and the
// resource amounts the backfill scheduler consumes.
//
// Every machine the core library makes in the negotiator is a cmMachine
// (through cm::alloccmMachine). The constructor numbers it: the machine takes
// the negotiator's MachineNumber as its index and its place in the machine
// table.
#ifndef CM_CMMACHINE_H
#define CM_CMMACHINE_H

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "cm/state/cmLocalQueue.h"
#include "cm/state/cmMachineSummary.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/RSetReq.h"
#include "coremz/runtime/NotBuilt.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/string.h"
#include "util/BTreeManager.h"
#include "util/ResourceAmount.h"
#include "util/UiList.h"

class NegotiatorContext;
class cmStep;
class cmMachineGroup;
class RunClassRec;
class ClassRec;
class TopDog;
class SchedWindowAllocation;
class cmReservation;
int reservation_compare(const void *a, const void *b);
class MzStream;
class Step;
class MachineQueue;
class OutboundTransAction;
class ConfigStanza;
class CpuUsage;
class MzAdapterUsage;
class AdapterReq;
class MzSwitchAdapter;
struct EXPR;

// One task instance's processor-affinity binding: the CPUs and the adapter
// usage it got (either may be null); each holds one reference.
struct RSetUsagePair {
    CpuUsage *cpu = nullptr;
    MzAdapterUsage *adapter = nullptr;
};

class cmMachine : public MzMachine, public MachineSummaries {
  public:
    // state_flags bits.
    enum {
        CONNECTED = 0x1,
        SCHEDD_UP = 0x2,
        STARTD_AVAIL = 0x4,
        SERVERPATH_MOVE = 0x8,
        VERIFY_WANTED = 0x10,
        RESEND_ACTIVE = 0x20,
        ON_SERVERPATH = 0x40,
        STEPS_ASSIGNED = 0x80,
        NOT_ACCOUNTED = 0x100,
        HEARD_FROM = 0x200,
        MASTER_NODE_EXCLUSIVE = 0x400,
        FIRST_STARTD_UPDATE = 0x1000,
        VERIFY_SENT = 0x2000,
        UNACCOUNTED = 0x4000,
        UNACCOUNTED_SEEN = 0x8000
    };
    // Roles in which a machine's amounts are touched.
    enum _cm_machine_type { EXECUTE = 0, SCHEDD = 1, RESERVED = 2 };

    explicit cmMachine(const string &name = string());
    ~cmMachine() override;

    Element *fetch(MZ_Specification specno) override;
    // The machine's values by their expression names (LoadAvg, Cpus,
    // Memory, VirtualMemory, Disk, KeyboardIdle, Speed, Machine, Arch,
    // OpSys, State), else MzMachine::fetch.
    Element *fetch(const char *name) override;

    // First initialisation of a configured machine (under its lock).
    void cmInit(const string &name);
    void set_connected(int on) {
        if (on)
            state_flags |= CONNECTED;
        else
            state_flags &= ~CONNECTED;
    }
    void setMachineGroup(cmMachineGroup *g);

    enum { SPEC_RESERVATION_LIST = 25154 };

    // ---------------------------------------------- updates and availability
    // A startd update (code 20) or a schedd update (code 19) read from s:
    // the routed machine is decoded into a scratch machine and only a whole
    // update is copied into the record (the startd's or the schedd's own
    // values, never the negotiator's state). The decode result (0 failure).
    int startdInfo(MzStream &s);
    int scheddInfo(MzStream &s);
    // Takes the adapters of a startd's report (cmMachineAdapters.cpp): an
    // adapter of a name the record holds keeps what the negotiator counts
    // on it (its windows in use) and takes the reported values; a new name
    // is added. With mark_missing the adapters the report does not name
    // become not current (they stay, unused, while a step holds them).
    // Returns 1 when the window count of a switch adapter changed or an
    // adapter came or went. networks (when given) receives the network ids
    // of the current switch adapters. The caller holds the machine's lock.
    int mergeAdapters(MzMachine &update, bool mark_missing,
                      std::vector<unsigned long> *networks = nullptr);
    // Adds the network ids the cluster's list lacks (the switch networks of
    // the machines' adapters). Not under a machine's lock.
    void addClusterNetworks(const std::vector<unsigned long> &ids);
    // Whether the update changes the machine for scheduling (swap or disk
    // grown by more than 5120, load average beyond CM_LOADAVG_STEP). The
    // caller holds the machine's lock.
    int update_from_context(int changed);
    // A ConsumableCpus configured as ALL takes the processors the startd
    // reported (the scheduler is told when that changes its amount).
    void resetConsumableCpusToAll(NegotiatorContext *negotiator);
    // Raises the adjusted load average by n increments and ranks the
    // machine again (machprio).
    void adjust_loadavg(int n);
    // Copies the startd-reported values of m into this record.
    void update_status_from_startd(MzMachine *m);

    // Marks the machine's schedd heard from; a schedd that connects anew is
    // reset (schedd_reset(22)).
    void schedd_up();
    // The schedd is up and must resend (reason 22 local, 180 remote): its
    // reservations, jobs and queue enabling in the order its version asks
    // for. The caller holds the machine's lock.
    void schedd_reset(int reason);
    // The schedd went down: its waiting steps are requeued. Called with the
    // machine's lock held; releases it while it works and takes it again.
    void schedd_down();
    // The whole machine is down: schedd and startd, and out of the server
    // path. The caller holds the machine's lock.
    void machine_down();
    // 1 when the schedd is up, else 0 after ending the resend.
    int check_schedd();
    // After a resend: the steps the schedd did not send again become
    // Terminated.
    void verify_steps();
    static void set_verify_on(cmStep *step, void *a, void *b);
    static void set_verify_off(cmStep *step, void *a, void *b);
    static void add_verify_steps(cmStep *step, void *vector, void *b);
    // The startd state is Idle, Running or Busy.
    int check_state_avail();
    // The machine has starters, is accounted and its START is true.
    int check_server_avail();
    // Decides the server-path membership (machine lock held) and queues
    // the move for the server-path move worker (ServerPathMoves).
    void update_serverpath();
    // The move itself: takes "serverpath", then the machine's lock.
    void do_update_serverpath();
    // ---------------------------------------------- grouping summaries
    // Each built on first use and kept until cleanAllSummary (or handed to
    // a group the machine founds).
    const ResourceListSummary_t &getResourceListSummary();
    const AdapterSummary_t &getAdapterSummary();
    const McmMgrSummary_t &getMcmMgrSummary();
    const FeatureListSummary_t &getFeatureListSummary();
    const PoolListSummary_t &getPoolListSummary();
    const RunclassSummary_t &getRunclassSummary();
    // Hardware threads per core (-1 without a processor-core manager, which
    // the core machine does not have).
    int &getPCoreMgrSiblingCnt();
    void doAllSummary();
    void cleanAllSummary();

    // Orders to the machine's schedd and startd go through these; a
    // recording machine of a test overrides them.
    // 1 inserted (removed), 0 when the step was there already (absent).
    int enqueue_pending(cmStep *step);
    int enqueue_running(cmStep *step);
    int dequeue_pending(cmStep *step);
    int dequeue_running(cmStep *step);
    // The machine's record of a class, made when missing; no lock of its
    // own (the caller holds the machine's or the classpath lock).
    RunClassRec *get_runclass(ClassRec *c);
    // Recomputes the initiators from the run policy; checks that the
    // starters the startd reports in use are accounted for (bits 0x100,
    // 0x2000, 0x4000). The class index comes before the machine in the
    // lock order: a caller that holds the machine's lock holds "classpath"
    // for write as well, taken first, and passes classes_held; otherwise
    // each takes "classpath" itself.
    void set_initiators(bool classes_held = false);
    void check_initiators(bool classes_held = false);
    // Apply the requirements marked on the machine's amounts in a role, to
    // the real amounts or over the scheduler's current range of virtual
    // spaces, keeping the scheduler's idle-machine count; take one step's
    // marks off again. The callers hold the machine's lock.
    void decreaseRealResourcesByRequirements(_cm_machine_type role);
    void decreaseVirtualResourcesByRequirements(_cm_machine_type role);
    void increaseVirtualResourcesByRequirements(_cm_machine_type role);
    void decreaseRequirementsOnResources(_cm_machine_type role, cmStep *step, int tasks,
                                         int exclusive, cmStep *other, int dstg_tasks);
    // 0 when the REQUIREMENTS of the step's first node hold on the
    // machine (or it has none), -9 when they do not, -8 when the text does
    // not parse as one expression or cannot be evaluated yet.
    int checkStepRequirements(cmStep *step);
    // The same for the step's REQUIREMENTS parsed already (null: the text
    // did not parse, -8).
    int requirementsResult(const EXPR *requirements, cmStep *step);
    // The processor-affinity (RSET) check of the step on the machine
    // (cm/cmMachineRSet.cpp): the reason code (0 the machine meets the
    // request, -1 not now, -2 never on this machine, 1 an "sn_single"
    // request whose CPUs suffice but whose adapters do not), the tasks that
    // fit in met (2147483647 when nothing needs binding, 0 on failure), and
    // one usage pair per task bound (the caller's; on failure none of this
    // check's). instances is the fewest tasks the node needs here, tasks
    // the most it can use; when 0 now, 1 ideal.
    int checkRSetUsage(cmStep *step, int instances, int tasks, std::vector<RSetUsagePair> &pairs,
                       int when, int &met, int &pref_level);
    int checkRSetUsage(RSetReq const &req, int minTasks, int wantedTasks,
                       std::vector<RSetUsagePair> &usages, int when, int &tasksMet, int &prefLevel);
    // The tasks the listed switch adapters can serve for req (adapter by
    // adapter until wantedTasks), with one new usage per task.
    int checkAffinityAdapterUsage(AdapterReq *req, int wantedTasks,
                                  std::vector<MzAdapterUsage *> &usages,
                                  std::list<MzSwitchAdapter *> const &adapters, int when) const;
    // The step's RSet request: its resource-set kind, ConsumableCpus per
    // task, MCM options with its first adapter requirement, and its
    // processor-core request.
    static RSetReq rsetRequestOf(cmStep *step);
    // Books (consume) or gives back (release) on the machine's CPU, MCM and
    // core managers the CPUs the step's tasks on this machine are bound
    // to. The caller holds the machine's lock.
    void bookCpuUsagesOf(cmStep *step, bool consume);
    // Whether the run policy is "exclusive"; the START expression's text.
    bool isExclusive();
    string &getSTARTExpr();
    // Reads the run policy and the consumable resources of the machine
    // stanza (see docs/configuration.md); the machine owns the policy.
    void readRunpolicy(const ConfigStanza &stanza);
    // Its processor affinity from the stanza (readRunpolicy calls it): the
    // RSet support type, the SMT state, the CPUs, MCMs and cores.
    void readProcessorLayout(const ConfigStanza &stanza);
    // Replaces the run policy (owned; null removes it).
    void setOwnRunpolicy(std::unique_ptr<MzRunpolicy> p);
    // Fills reservation_list with the ids of the reservations of
    // reservation_path, in tree order (no lock taken).
    void build_reservation_list() override;

    // ------------------------------------ reservations (cm/cmMachineReservation.cpp)
    // The rating of the machine for a reservation (RESPrio), its readiness
    // for one that starts now (RESAvailability) and the running steps
    // counted against a reservation's span (StepSubset).
    enum RESPrio {
        RES_NOT_PERMITTED = 0,
        RES_OTHER_RESERVATION = 1,
        RES_RUNNING_STEPS = 2,
        RES_ADMIN_ONLY = 3,
        RES_AVAILABLE = 4
    };
    enum RESAvailability {
        RES_USABLE = 0,
        RES_STARTD_DOWN = 2,
        RES_NONPREEMPTABLE_STEP = 3,
        RES_STARTD_FLUSHED = 4,
        RES_STARTD_DRAINING = 5,
        RES_STARTD_SUSPENDED = 6
    };
    enum StepSubset { ALL_STEPS = 0, NONPREEMPTABLE_STEPS = 1 };
    // Enter res into, take it out of, and re-sort it in reservation_path,
    // under the machine's lock; a null res or a repeated entry is logged.
    void addReservation(cmReservation *res);
    void removeReservation(cmReservation *res);
    void requeueReservation(cmReservation *res);
    // Links the machine to every reservation that names it (a name given
    // before the machine was known); after each startd update.
    void linkNamedReservations();
    int prepareForReservationUse();
    // Whether a step bound to resId (any occurrence) runs on the machine.
    bool runningBoundSteps(const string &resId);
    // The latest expected end of the running steps counted for res (0 when
    // none), stored in latest_end_time.
    int64_t runningStepsEndtime(int subset, cmReservation *res);
    // The machine's rating for a reservation over the table's current range
    // of spaces, stored in RESprio.
    int availableForReservation(int begin, int end, cmReservation *existing, int who_can_reserve);
    // The reservation that holds the machine at virtual space vspace; empty
    // when none.
    string getOverlapReservationID(int vspace);
    // The reservations that hold the machine (reservation_compare order);
    // the tree holds a reference on each.
    BTreeManager<cmReservation, cmReservation> reservation_path{reservation_compare};
    // The cluster's reservation priority setting ("high": an administrator
    // may reserve machines whose non-preemptable steps end in time).
    static string reservation_priority;
    // The machine stanza's values: reservations may hold the machine; a
    // startd is configured to run on it.
    int reservation_permitted = 1;
    int startd_configured = 1;

    // Values the negotiator keeps beside the core machine's.
    int last_heard = 0;
    int fenced = 0;
    // The startd's reports: up since its last update, the time of that
    // update (0 = never), a mismatch the initiator accounting found, and the
    // notice that the machine may be down (cleared by the next update).
    // Outbound queues toward the machine's schedd (its schedd port) and its
    // startd (the startd port, or on this host its Unix-domain socket),
    // made on first use. 1 when queued; 0 when there is no way to that
    // daemon (the order is then released unsent).
    virtual int queueSchedd(OutboundTransAction *tx);
    virtual int queueStartd(OutboundTransAction *tx);
    MachineQueue *schedd_queue = nullptr;
    MachineQueue *startd_queue = nullptr;
    std::mutex queue_mutex;
    int startd_up = 0;
    int64_t startd_update_time = 0;
    int initiator_mismatch = 0;
    int may_be_down_notice = 0;
    ResourceAmount<int> steps_running{AMOUNT_USED};

    // Own fields, in order.
    int consumable_cpus = 0;
    Semaphore machine_lock;  // "cm_machine"
    // The machine's lock with its D_LOCKING trace lines under the caller's
    // signature: lockTraced takes it to write, readLockTraced to read, and
    // unlockTraced gives either back (the line after the release).
    void lockTraced(const char *sig);
    void readLockTraced(const char *sig);
    void unlockTraced(const char *sig);
    int startd_config_time = 0;
    int startd_config_usec = 0;
    float adjusted_loadavg = 0;
    int loadavg_adjustments = 0;
    float machprio = 0;
    float new_machprio = 0;
    int down_count = 0;
    ResourceAmount<int> steps_scheduled{AMOUNT_USED};
    ResourceAmount<int> tasks_running{AMOUNT_USED};
    ResourceAmount<int> dstg_tasks_run{AMOUNT_USED};
    ResourceAmount<int> exclusive_use{AMOUNT_USED};
    UiList<TopDog> top_dogs;
    UiList<SchedWindowAllocation> sched_window_allocations;
    int preempt_mark = 0;
    int virtuallyPreemptedStepCount = 0;
    ResourceAmount<int> reservation_use{AMOUNT_USED};
    int max_jobs_scheduled = 0;
    int preempted_initiators = 0;
    int preempted_dstg_initiators = 0;
    int max_starters = 0;
    int max_dstg_starters = 0;
    int64_t saved_swap = 0;
    int64_t saved_disk = 0;
    int changes_time = 0;
    int machine_index = -1;
    BTreeManager<cmStep, cmStep> pending_steps;  // Pending, Starting, Resume Pending; first machine
    BTreeManager<cmStep, cmStep> running_steps;  // Running, Vacate Pending; first machine
    BTreeManager<RunClassRec, char> runclasses;  // owned
    BTreeManager<cmStep, cmStep> assigned_steps;  // every pending or running step using the machine
    BTreeManager<cmStep, cmStep> schedd_steppath;  // the steps whose schedd this is
    UiList<Step> unaccounted_recovery_steps_list;
    int RESprio = 0;
    int64_t latest_end_time = 0;
    int already_reserved = 0;
    cmMachineGroup *machine_group = nullptr;  // one reference held
    string start_expr_text;
    int pcore_sibling_count = -1;
    unsigned char reserved_flag = 0;
    string reservation_id;

    // The daemons' reports on the collector port: the queue that decodes
    // the machine's updates and adapter lists in order, the power mode its
    // startd reported (and its text), and what the master reports runs
    // here (-1: not reported).
    cmLocalQueue local_queue{this};
    int power_mode = 0;
    string power_mode_text;
    int startd_runs_here = -1;
    int schedd_runs_here = -1;

  private:
    std::vector<RunClassRec *> runclassRecords();
    RunClassRec *runclass_of(const char *class_name);
    // Calls f(entry, record) for each run class of policy that has a record
    // here, under the class tree's write lock unless the caller holds it;
    // nothing without a negotiator or a policy (cmMachineResources.cpp).
    template <class F>
    void eachPolicyClass(MzRunpolicy *policy, bool classes_held, const char *who, F f);
    void changeVirtualResourcesByRequirements(_cm_machine_type role, bool increase);
    std::unique_ptr<MzRunpolicy> own_runpolicy;

  public:
    // While the calling thread answers a machine query (under the
    // machine's shared lock), the listing values are taken from the
    // negotiator's own records; otherwise the core machine's are routed.
    class StatusQueryScope {
      public:
        StatusQueryScope();
        ~StatusQueryScope();
        StatusQueryScope(const StatusQueryScope &) = delete;
        StatusQueryScope &operator=(const StatusQueryScope &) = delete;
    };

  protected:
    void describeStatus(FieldVisitor &v) override;
};

// The machines of the configuration in force (its machine stanzas in order,
// without the "default" one) that the negotiator knows, each with a
// reference for the caller, who releases it; looked up under MachineSync
// (read), caller naming the lock traces and the references.
std::vector<cmMachine *> configured_machines(NegotiatorContext &negotiator, const char *caller);

#endif
