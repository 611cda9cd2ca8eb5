// The scheduler frame: the negotiator holds exactly one scheduler, chosen by
// SCHEDULER_TYPE, which takes the new jobs in and numbers the classes. Kinds:
// 0 the default Hold-and-Defer scheduler, 1 the backfill scheduler (Hard, in
// Hard.h), 2 the external scheduler (schedules nothing itself; an external
// scheduler's start request starts steps). The default scheduler's
// dispatching is the classic negotiation (cm/ClassicNegotiation.cpp); the
// backfill scheduler's cycle is not built.
#ifndef CM_SCHEDULER_H
#define CM_SCHEDULER_H

#include <atomic>
#include <cstdint>
#include <vector>

#include "coremz/runtime/NotBuilt.h"
#include "cm/state/SchedulerHooks.h"
#include "cm/state/cmContext.h"

class NegotiatorContext;
class cmStep;
class cmJob;
class cmMachine;
class MzConfig;
class MzCluster;
class Node;
class ClassRec;
class StartClassRec;
class Machine_Allocation;
class MzResourceReq;
class ResourceReqList;

// The kinds (SchedulerHooks::Kind), the machine and wall-clock hooks, the
// cluster in use and the machines with free starters are what the records
// see of it (cm/state/SchedulerHooks.h).
class Scheduler : public SchedulerHooks {
  public:
    explicit Scheduler(int kind);
    virtual ~Scheduler();
    Scheduler(const Scheduler &) = delete;
    Scheduler &operator=(const Scheduler &) = delete;

    // Numbers the classes in tree order and counts the machines' domains.
    virtual void scheduler_init();
    virtual void do_dispatching() = 0;
    // A machine changed in a way that affects which steps it can run.
    virtual void inform_changes(cmMachine *m);
    // Puts the step on, or takes it off, the wall-clock queues.
    virtual void manage_wallclockqueue(cmStep *s);
    // Told of a numbered machine; no scheduler keeps a machine map, so it
    // does nothing.
    virtual void addMachine(int, cmMachine &) {}

    // Admits the jobs that arrived from the schedds; hands them to out when
    // given, else releases the list's references.
    void processNewJobs(std::vector<cmJob *> *out);

    // Creates the negotiator's scheduler when it has none yet: the
    // configuration's SCHEDULER_TYPE (1 backfill, 2 external, any other
    // value Hold-and-Defer) selects the kind. Later calls keep the existing
    // scheduler, so the type is read only at the first configuration.
    static Scheduler *select(NegotiatorContext *negotiator, const MzConfig *config);

    int kind() const { return scheduler_type; }

    // Cluster-wide bounds of a step (ClusterQuotas.cpp). globalResource_check
    // gives the most nodes and tasks the step may get and 1 when it is
    // passed over this cycle (what refused it in _global_reasons);
    // check_global_quotas 0, or -1 when a job limit or a missing wall-clock
    // limit holds it back; getMaxTasksPossibleOnCluster the most tasks the
    // step could ever get (reasons appended to reasons, or to the step's
    // _query_message).
    int globalResource_check(cmStep *step, int &max_nodes, int &max_tasks);
    int check_global_quotas(cmStep *step);
    int getMaxTasksPossibleOnCluster(cmStep *step, string &reasons);
    int getMaxTasksPossibleOnCluster(cmStep *step);
    // The first requirement of reqs on a resource of the
    // SCHEDULE_BY_RESOURCES list that neither the machine nor the cluster
    // defines, or null: such a machine cannot serve the step.
    static MzResourceReq *unservedScheduledResource(ResourceReqList &reqs, cmMachine *m,
                                                    MzCluster *cl);
    // The same with the list (scheduleByResources) read by the caller, for
    // a walk that asks for many steps.
    static MzResourceReq *unservedScheduledResource(ResourceReqList &reqs, cmMachine *m,
                                                    MzCluster *cl, const string &by);
    static string scheduleByResources();
    // Log the consumable resources of the cluster and of a machine.
    void consumableResourceInventoryForCluster();
    void consumableResourceInventoryForMachine(cmMachine *m);
    // The inventories of the cycle's start (cm/SchedulerInventory.cpp): the
    // cluster's consumables and its classes' free machines and initiators
    // (takes "classpath"); a machine's adapters and consumables (the
    // caller holds the machine's lock). Log only.
    void printResourceInventoryForCluster();
    void printResourceInventoryForMachine(cmMachine *m);
    // Scheduling checks of a step against one machine (cm/SchedulingChecks.cpp).
    // Every refusal adds its reason to SchedulingReasons.
    //
    // check_machine: 0 the machine may take the step, -1 refused, 1 when
    // the last failing adapter requirement is "sn_single". adapters_only
    // runs the adapter test alone.
    int check_machine(cmStep *step, cmMachine *m, bool adapters_only);
    // The start-class rules: 0 passes, -1 refuses. The frame lets every
    // step pass; the backfill scheduler applies START_CLASS.
    virtual int checkStartClass(cmStep *, cmMachine *, int) { return 0; }
    virtual int checkStartClass(cmStep *, int) { return 0; }
    // The limits of rules for every class and for c (2147483647 when
    // none); 1 when some entry named either.
    int getStartClassConstraints(StartClassRec *rules, ClassRec *c, int &all_limit,
                                 int &class_limit);
    // Whether the node's whole initiator count fits on the machine: 0
    // fits, -2 refused by check_machine, -1 by a count, class or resource
    // test, the affinity check's code, 1 when the adapter test refused.
    int check_resources(Node *node, Machine_Allocation *alloc, int recheck);
    // The tasks of the step that still fit on the machine, in slots;
    // results as check_resources.
    int get_free_machine_slots(cmStep *step, Node *node, Machine_Allocation *alloc, int &slots,
                               int flag);
    // The processor-affinity check: its reason code (0 none) and the
    // instances that fit.
    virtual int check_rset_usage(Node *node, Machine_Allocation *alloc, int when, int &instances);
    // The instances the machine's adapters can serve (0 or less: none).
    virtual int check_adapter_usage(cmStep *step, Node *node, Machine_Allocation *alloc, int when,
                                    int unused);
    int check_au_for_nonstarted_job(cmStep *step, Node *node, Machine_Allocation *alloc, int when,
                                    int mpl);
    int check_au_for_started_job(cmStep *step, Node *node, Machine_Allocation *alloc, int when,
                                 int mpl);
    // The step's vector map (cm/VectorMap.cpp): on which machines each node
    // could run and how many tasks each could take; rebuilt incrementally.
    void create_vector_map(cmStep *step);
    void do_create_vector_map(cmStep *step);
    // Machines evaluated by the last do_create_vector_map (for the log and
    // the tests).
    int map_evaluations = 0;
    // The other members of m's machine group that take m's evaluation:
    // those not pending in the group (the group walked under its lock).
    virtual std::vector<cmMachine *> broadcast_members(cmMachine *m);
    // Makes the cluster of a new configuration reading the one in use. The
    // scheduler keeps the reference given with it, and those of the earlier
    // readings, until it ends: a thread may still read a cluster it found
    // before the reading changed.
    void take_configured_cluster(MzCluster *held);

    int scheduler_type;
    int machines_with_free_initiators = 0;
    int machines_with_free_dstg_initiators = 0;
    int machine_change_time = 1;
    int number_of_domains = 0;
    int64_t placement_counter = 0;
    int bitmap_width = 32;

  private:
    std::vector<MzCluster *> _configured_clusters;
};

// The default scheduler (per-machine negotiation each cycle).
class HoldandDefer : public Scheduler {
  public:
    HoldandDefer() : Scheduler(HOLD_AND_DEFER) {}
    void scheduler_init() override {}
    // The classic negotiation (ClassicNegotiation::do_negotiations).
    void do_dispatching() override;
    void inform_changes(cmMachine *) override {}
};

// The external scheduler's frame: nothing is scheduled here.
class API_scheduler : public Scheduler {
  public:
    API_scheduler() : Scheduler(API) {}
    void scheduler_init() override {}
    void do_dispatching() override {}
    void inform_changes(cmMachine *) override {}
    void manage_wallclockqueue(cmStep *) override {}
};

// The reasons the checks of the step being scheduled collected, each text
// once; the step's query shows them. Negotiate thread only.
struct SchedulingReasons {
    static std::vector<string> reasons;
    // Appends text unless an equal one is there; nothing while muted.
    static void add(const string &text);
    // As add; where the reasons hold text afterwards, SIZE_MAX when they do
    // not (muted, or recorded to be put in its place later). A caller that
    // keeps the place may skip a later add of the same text while the list
    // still holds it there: that add would change nothing, recording or not.
    static size_t add_at(const string &text);
    // Set while the top-dog search runs a pass whose reasons nobody reads
    // (cm/HardTopDog.cpp); a text formatted only to be added may be left
    // unformatted then.
    static bool muted;
    // [placement walk] While set (and not muted), add() appends here every
    // text the reasons do not hold yet, equal ones too, and keeps nothing:
    // a quick placement walk records its reasons to put them in their
    // places later (cm/HardPlacementSteps.h, QuickWalk); the reasons only
    // grow while it records.
    static std::vector<string> *recording;
    static bool has(const char *text);
    // Moves whenever a text may leave its place in the list: a clear, a cut
    // and a replacement of the list go through the three below, and an add
    // only appends. A text found at a place under one version is there
    // while the version stays.
    static uint64_t version;
    static void clear() {
        reasons.clear();
        version++;
    }
    // The list cut back to its first n texts.
    static void cut_to(size_t n) {
        reasons.resize(n);
        version++;
    }
    static void replace_with(const std::vector<string> &list) {
        reasons = list;
        version++;
    }
};

#endif
