// The scheduler frame: the negotiator holds exactly one scheduler, chosen by
// SCHEDULER_TYPE, which takes the new jobs in and numbers the classes. Kinds:
// 0 the default Hold-and-Defer scheduler, 1 the backfill scheduler (Hard, in
// Hard.h), 2 the external scheduler (schedules nothing itself; an external
// scheduler's start request starts steps). The dispatching of the first two,
// which would decide which idle steps start, where and when, is not built.
#ifndef CM_SCHEDULER_H
#define CM_SCHEDULER_H

#include <cstdint>
#include <vector>

#include "coremz/runtime/NotBuilt.h"
#include "coremz/wire/Context.h"
#include "util/ResourceAmount.h"

class cm;
class cmStep;
class cmJob;
class cmMachine;
class MzConfig;
class MzCluster;

class Scheduler {
  public:
    enum Kind { HOLD_AND_DEFER = 0, BACKFILL = 1, API = 2 };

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
    static Scheduler *select(cm *negotiator, const MzConfig *config);

    int kind() const { return scheduler_type; }

    // Cluster-wide bounds of a step (ClusterQuotas.cpp). globalResource_check
    // gives the most nodes and tasks the step may get and 1 when it is
    // passed over this cycle (its reasons in _global_reasons);
    // check_global_quotas 0, or -1 when a job limit or a missing wall-clock
    // limit holds it back; getMaxTasksPossibleOnCluster the most tasks the
    // step could ever get (reasons in _query_message).
    int globalResource_check(cmStep *step, int &max_nodes, int &max_tasks);
    int check_global_quotas(cmStep *step);
    int getMaxTasksPossibleOnCluster(cmStep *step);
    // Log the consumable resources of the cluster and of a machine.
    void consumableResourceInventoryForCluster();
    void consumableResourceInventoryForMachine(cmMachine *m);
    // The cluster whose resources are used: this one when set (not owned),
    // else the configuration's.
    MzCluster *resource_cluster = nullptr;

    int scheduler_type;
    int machines_with_free_initiators = 0;
    int machines_with_free_dstg_initiators = 0;
    int machine_change_time = 1;
    int number_of_domains = 0;
    int64_t placement_counter = 0;
    int bitmap_width = 32;
    ResourceAmount<int> idle_machines{AMOUNT_AVAILABLE};
};

// The default scheduler (per-machine negotiation each cycle).
class HoldandDefer : public Scheduler {
  public:
    HoldandDefer() : Scheduler(HOLD_AND_DEFER) {}
    void scheduler_init() override {}
    // The classic negotiation. Not built: a cycle places nothing.
    void do_dispatching() override { MZ_NOT_BUILT("the default scheduler's dispatching"); }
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

// Records of the negotiator that are never routed.
class cmContext : public Context {
  public:
    int encode(MzStream &) override { return 0; }
    Element *fetch(MZ_Specification) override { return nullptr; }
    Element *fetch(const char *) override { return nullptr; }
    int insert(MZ_Specification, Element *) override { return 0; }
};

#endif
