// The backfill scheduler (SCHEDULER_TYPE BACKFILL). Its cycle orders the
// queued steps, starts what fits, reserves start times (top dogs) for the
// steps it holds back and backfills the rest around them.
#ifndef CM_HARD_H
#define CM_HARD_H

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <vector>

#include "cm/scheduler/Scheduler.h"
#include "coremz/runtime/NotBuilt.h"
#include "coremz/runtime/string.h"
#include "util/BTreeManager.h"
#include "util/SimpleVector.h"

class cmMachine;
class cmJob;
class cmReservation;
class Accumulator;
class ClusterAvailabilityVSpace;
class ReservationAllocation;
class ResourceAllocation;
class Node;
class Machine_Allocation;
class TopDog;
struct NodeMachineUsage;
struct StartingCMStepContainer;

class Hard : public Scheduler {
  public:
    Hard() : Scheduler(BACKFILL) {}

    // The START_CLASS rules of the step's class and of "allclasses" on
    // the machine; count_own counts the step's own requirement.
    int checkStartClass(cmStep *step, cmMachine *m, int count_own) override;
    int checkStartClass(cmStep *step, int count_own) override;
    // Regroups a machine after its startd update (no lock held by the
    // caller); may run for several machines at once (cm/cmMachineGroup.cpp).
    static void groupMachine(cmMachine *m);

    // --- the backfill cycle (cm/HardDispatching.cpp)
    void do_dispatching() override;
    // One pass over a step queue, outside any reservation when res is null.
    void do_dispatching(BTreeManager<cmStep, cmStep> &queue, time_t &deadline, cmReservation *res);
    // True (logged, naming the queue left out) when deadline is set and
    // has passed.
    bool do_dispatching_time_is_up(time_t deadline, const char *queue_name);
    // After each decision: admits new jobs and decides the fast-path steps
    // that arrived meanwhile (at most two rounds), then the step in hand
    // again when its decision was cut short.
    void do_dispatching_process_interrupt(cmStep *current, int &position, time_t &t,
                                          cmReservation *res);
    // The decision of one step; the caller holds the step's lock
    // (promotable read) and the start collection's lock (read).
    void do_dispatching_schedule_step(cmStep *step, int &position, time_t &t, cmReservation *res);
    // Stores the decision's schedule result in the step.
    void do_dispatching_post_schedule_step(cmStep *step);
    // The end of the passes: the start collection's hooks, the top dogs
    // kept for the next cycle, the time axis back to V0.
    void do_dispatching_post_process();
    // Immediate steps that did not start become Not Run (their schedd is
    // told); those that arrived during the cycle wait for the next.
    void interactive_steps_post_process();

    // Cycle initialisation (cm/HardCycleInit.cpp).
    void initializeResources(time_t &now, int &free_init_machines, int &free_dstg_machines,
                             int &num_domains, bool keep_top_dogs, string *message);
    // The Zorbane machine brought up to date (cm/zorbane/cmZbCycleStart.h),
    // the reservation of that id left out (null: none).
    void initializeZorbaneResources(string *reservation_id);
    // The partition of a Zorbane step into the accumulator
    // (cm/zorbane/cmZbPlacement.h): 0 placed, -1 not.
    int schedule_zorbane(cmStep *step, Accumulator *acc, int whatfor);
    void initializeStepJustArrived();
    void initializeStepQueuePositions();
    int initializeStepQueuePositions(BTreeManager<cmStep, cmStep> &queue, int first);
    void computeLongestWallClockLimit();
    int64_t computeLongestWallClockLimit(BTreeManager<cmStep, cmStep> &queue);
    // False when the pass is not to decide step: another member of its
    // coscheduled set covers it, or a member blocks the set.
    bool isStepPrimaryCoSchedule(cmStep *step, BTreeManager<cmStep, cmStep> &queue);

    // Query reasons (cm/HardQueryReasons.cpp). For a coscheduled step each
    // applies to every coscheduled step of its job; the caller's lock on
    // the step is then given up and taken again (promotable read).
    void setQueryMessage(cmStep *step, const string &message, bool clear_first);
    void addStaticReasons(cmStep *step);
    // addStaticReasons, then setQueryMessage of each line in turn (not
    // clearing first): a step that is not coscheduled gets its messages
    // put together once and set in one piece.
    // made, when given, is set to the text a step not coscheduled is left
    // with.
    void setStaticReasonsWith(cmStep *step, std::initializer_list<const string *> lines,
                              std::shared_ptr<const string> *made = nullptr);
    void clearQueryData(cmStep *step);
    void setConsideredAt(cmStep *step, time_t when);

    // The top dogs of the resource-allocation list, a coscheduled set
    // counted once.
    int countActiveTopDogs();
    // The text saying why the step may not become a top dog ("" when it
    // may): the global limit, its class's limit, a reservation.
    string topDogRefusal(cmStep *step, cmReservation *res);

    // The cycle's figures: number (wraps to 0), cumulative seconds.
    double cumulative_dispatch_time = 0;

    // The steps of a queue, each with a reference for the caller, read
    // under the queue's lock.
    static std::vector<cmStep *> queue_steps(BTreeManager<cmStep, cmStep> &queue, const char *sig);

    // (end of the cycle's block)

    // --- scale-across steps (cm/backfill/HardScaleAcross.cpp)
    // The decision's placement of a scale-across step: the main cluster's
    // path, a local cluster's, or the skip when neither; and, on a local
    // cluster after the decision, the orders left answered empty.
    void schedule_scale_across_step(cmStep *step);
    void post_schedule_scale_across_step(cmStep *step);
    // The cycle's start, after its initialisation: on the main the idle
    // scale-across jobs distributed, the clusters they reached listed and
    // synchronised; elsewhere the idle scale-across steps indexed. T_NOW
    // is V0's time.
    void scale_across_cycle_start();
    void initializeScaleAcrossStepsMain();
    void initializeScaleAcrossIdleStepHash();
    // The cycle's end, after its last pass: the main lets its locals go; a
    // local serves the main's steps until it is let go or a wait runs out.
    void scale_across_cycle_end(time_t &local_time);
    // On a local cluster, before each step of a pass outside reservations:
    // answers the main and serves a synchronised step that lies higher.
    void processScaleAcrossSynchronization(cmStep *step, int &position, time_t &local_time);
    // Set by the cycle's start on a local cluster.
    bool sa_local_cycle = false;

    // --- the top-dog search (cm/HardTopDog.cpp): the top dog made for a
    // step that cannot start now (for a coscheduled step the last one of its
    // set), or null when there is no solution or the search was interrupted.
    TopDog *compute_top_dog_start_time(cmStep *step);
    // Restores at the cycle's start the persistent top dogs the last cycle
    // kept: each into a new space at its start, or released when its start
    // has passed by more than its step's fudge.
    void initializePersistentTopDogs();
    // Withdraws a top dog whose step scale-across synchronisation releases:
    // its resources back, its space and its planned assignment gone.
    void removeTopDogConsumer(TopDog *td);
    // The step's recorded top-dog data: set from, cleared, or compared with
    // and logged against the top dog (each under the step's lock).
    void setTopDogData(TopDog *td);
    void clearTopDogData(TopDog *td);
    void printTopDogData(TopDog *td);
    void formerTopDog(TopDog *td);

    // --- preemption (cm/HardPreemption.cpp): places a step that does not
    // fit now by preempting steps its class may preempt; true when the step
    // will start this way, false with nothing changed. The caller holds the
    // step's lock in promotable read mode.
    bool schedule_step_using_preemption(cmStep *step);
    // The requirement test by which the attempt decides whether a candidate
    // can be spared (test_schedule_with_requirements); a test scheduler
    // replaces it.
    virtual bool preemption_requirement_test(cmStep *step, int method);
    // What the attempt hands to the start collection: the step with the
    // running steps it preempts, and a starting step it withdraws
    // (JobStartPreemptCollection's addStartingCMStep and
    // preemptStartingCMStep); a test scheduler replaces them.
    virtual void start_after_preemption(cmStep *step, std::vector<cmStep *> &toPreempt);
    virtual void withdraw_starting_step(StartingCMStepContainer *entry);

    // --- preemption dependencies and the requirement test
    // (cm/HardRequirementTest.cpp). Marks the waiting steps a later waiting
    // step may preempt (once per cycle).
    void initializeStepPreemptDependencies();
    // Whether the step (a coscheduled step: its whole set) fits every limit
    // with the requirements accumulated on the counters, at the current
    // virtual space; method is a PreemptResourcesTracker method. The caller
    // holds the step's machines' locks.
    bool test_schedule_with_requirements(cmStep *step, int method);
    bool do_test_schedule_with_requirements(cmStep *step, int method);
    // True when every machine assigned to the step is still on the server
    // path.
    bool verify_assigned_resources(cmStep *step);

    // --- the time axis (cm/HardVirtualSpaces.cpp)
    // A new space at t, sorted in by time but never before V1, with the
    // amounts free at t; its index, or -1 when t is before time(V0).
    int addVirtualSpace(long t);
    // Removes an empty space; refusals are logged and change nothing. 1.
    int removeVirtualSpace(int i);
    // Moves an empty space to t; its new index, or -1 (logged, nothing
    // changed) for V0, an index out of range, a space in use or a time
    // before now.
    int moveVirtualSpace(int i, long t);
    // 1 when 1 <= i < count and no planned allocation sits at space i.
    int isEmptyVirtualSpace(int i);
    // The last space in which the step, started at the time of the table's
    // first index, holds resources.
    int computeLastInterferingVirtualSpace(cmStep *step);
    int computeLastInterferingVirtualSpace_coschedule(cmJob *job);
    // Adds the reservation spaces the step's run can meet and sets the
    // table's last index (mode 1: nothing).
    void calculateInterfereTime(cmStep *step, int mode);
    // The top-dog search's horizon: the last end, from now on, of the
    // space's containers that are not reservation windows plus the cycle's
    // longest wall-clock limit (the base), pushed on to the end of a
    // reservation window that holds machines before the base (plus the
    // limit). Puts the windows from now to the base on the axis first.
    long compute_top_dog_search_interval(ClusterAvailabilityVSpace &space);

    // --- placement and virtual assignment (cm/HardVirtualAssign.cpp)
    // The placement of the step at the table's current range; null when it
    // cannot be placed (the placement driver's).
    virtual Accumulator *schedule_step(cmStep *step, int whatfor);
    // The placement of one step at the space being examined (the driver,
    // cm/HardPlacement.cpp), or null with the reasons left for the query.
    Accumulator *do_schedule_step(cmStep *step, int whatfor);
    // The five placement methods share one convention: 0 the step is fully
    // placed in acc; 1 it is not but another fabric may help; -1 no other
    // fabric can help. fabric is the network id tried (0 none).
    int schedule_by_nodes(cmStep *step, Accumulator *acc, unsigned long long fabric, int whatfor);
    int schedule_by_hostlist(cmStep *step, Accumulator *acc, unsigned long long fabric,
                             int whatfor);
    int schedule_by_blocking(cmStep *step, Accumulator *acc, unsigned long long fabric,
                             int whatfor);
    int schedule_by_packing(cmStep *step, Accumulator *acc, unsigned long long fabric, int whatfor);
    int schedule_by_task_geometry(cmStep *step, Accumulator *acc, unsigned long long fabric,
                                  int whatfor);
    // -2 when the machine is unusable for the accumulator, 0 when it is not
    // yet examined for the node (it is then marked), 1 when it was examined
    // and found able to run the node, -1 when it was examined and was not.
    int reuse_check(cmStep *step, Accumulator *acc, int node, cmMachine *m);
    // (placement by nodes and by host list: cm/HardPlaceByNodes.cpp,
    // cm/HardPlaceByHostList.cpp)
    // 0 when every node's runlist holds at least the node's minimum, else -1.
    int minimum_nodes(cmStep *step, Accumulator *acc);
    // Completes the nodes from the machines held back for not meeting the
    // step's preferences: first to each node's minimum (-1 when one stays
    // short), then towards each maximum. 0 when complete.
    int preference_nodes(cmStep *step, Accumulator *acc, int whatfor);
    // Task geometry: offers the machine to the rows of the step; 1 when the
    // step is then completely placed, else 0. nodes_to_go is the caller's
    // count of rows still to fill.
    int check_all_nodes(cmStep *step, Accumulator *acc, cmMachine *m, int &nodes_to_go,
                        int whatfor);
    // Task geometry: records the allocation as a candidate (a slot) for row
    // seq and the rows below it. 0.
    int process_secondary_nodes(cmStep *step, Accumulator *acc, Machine_Allocation *alloc,
                                int prefer, int seq);
    // Task geometry (cm/HardPlaceByTaskGeometry.cpp): fills the rows below
    // a filled top row from their first candidates; 1 when the step is then
    // complete, else 0.
    int move_top_row_down(cmStep *step, Accumulator *acc, int &nodes_to_go);

    // (placement by blocking, packing, task geometry:
    // cm/HardPlaceByBlocking.cpp, cm/HardPlaceByTaskGeometry.cpp)
    // Task geometry: completes the rows from their first candidates and
    // from the machines held back for the step's preferences (a held-back
    // machine only for a row at or below the row it was saved at); each
    // satisfied row counts once. 0 when every row is satisfied, else -1.
    int preference_nodes_for_tg(cmStep *step, Accumulator *acc);
    void virtual_assign_step(cmStep *step, Accumulator *acc);
    void virtual_assign_single_step(cmStep *step, Accumulator *acc);
    void virtual_unassign_step(cmStep *step);
    void virtual_unassign_single_step(cmStep *step);
    void virtual_free_res_adapters(cmStep *step);
    void virtual_assign_cpus_adps(NodeMachineUsage *usage, Machine_Allocation *ma, int initiators,
                                  int offset);
    void virtual_assign_adapters(cmStep *step, Node *node, Machine_Allocation *ma,
                                 NodeMachineUsage *usage, int task_count, unsigned long fabric);
    // One task instance of ma at offset: its CPU usages, and its adapters
    // unless the entry's flag word is set.
    void virtual_assign_task_instance(cmStep *step, Node *node, Machine_Allocation *ma,
                                      NodeMachineUsage *usage, int offset, Accumulator *acc);

    // --- reservations on the time axis
    // The allocation of res for the occurrence starting at start in the
    // resource-allocation list, or null.
    ReservationAllocation *reservation_in_resource_list(cmReservation *res, long start);
    // The reservation passes (the reservation code's).
    void insert_reservation_virtual_space(long from, long to, string *id, int a, int b);
    // Whether insert_reservation_virtual_space(from, to, nullptr, -1, 0)
    // would put any reservation window on the axis (nothing is changed).
    // kept: an answer given before in this cycle is taken while no
    // reservation has changed since and it did not hang on the axis (the
    // main pass asks it of every step).
    bool reservations_to_place(long from, long to, bool kept = false);
    // Both of the above: places the windows (dry: only tells whether any
    // would be placed, making and dropping them unplaced).
    bool place_reservations_of(long from, long to, string *id, int a, int b, bool dry);
    // While one lives, the placements of its thread leave out the one-time
    // reservations that hold none of its machines (and no partition): a
    // selection by host list reads only the named machines' reservation
    // counters, which those do not touch.
    class OnlyReservationsHolding {
      public:
        explicit OnlyReservationsHolding(const std::vector<cmMachine *> &machines) : _was(holding) {
            holding = &machines;
        }
        ~OnlyReservationsHolding() { holding = _was; }
        OnlyReservationsHolding(const OnlyReservationsHolding &) = delete;
        OnlyReservationsHolding &operator=(const OnlyReservationsHolding &) = delete;
        // Whether the placement takes r (always when none lives).
        static bool admits(cmReservation *r);
        // Whether one lives on this thread.
        static bool limits() { return holding != nullptr; }

      private:
        const std::vector<cmMachine *> *_was;
        static thread_local const std::vector<cmMachine *> *holding;
    };
    // While set, a placement (calculateInterfereTime) puts no reservation
    // on the axis: one that would have to sets reservation_probe_refused
    // instead (the top-dog search's quick pass then searches again in full).
    bool reservation_probe_guard = false;
    bool reservation_probe_refused = false;
    // The step the cycle holds while it puts spaces on the axis (a
    // placement, calculateInterfereTime; a scale-across top dog), or null:
    // the availability space made on first use meanwhile walks every step
    // with it given up (cm/HardVirtualSpaces.cpp).
    cmStep *interfere_step = nullptr;
    // The range [from, to] whose reservation windows a top-dog search put
    // on the axis when it began (empty: none). Within it the placements of
    // the search find every window they would place there already (each
    // asks about a part of that range), so they do not look again; it is
    // void once the search ends or any reservation allocation leaves the
    // list.
    long windows_placed_from = 1, windows_placed_to = 0;
    bool windows_placed_over(long from, long to) const {
        return windows_placed_from <= from && to <= windows_placed_to;
    }
    void forget_windows_placed() { windows_placed_from = 1, windows_placed_to = 0; }
    // What the walks of the reservations (from, to, nullptr, -1, 0) have
    // left on the axis, across the searches of a cycle: every window a walk
    // from begin to any end up to end would place is in the list already,
    // while the cycle, the reservations (their change count and number) and
    // the count of windows that left the list are the ones it was noted at.
    // A walk within it would place nothing, so it is not made. A walk
    // asking for more than that is made, and widens it.
    struct WindowsOnAxis {
        const void *context = nullptr;
        int cycle = 0;
        uint64_t changes = 0;
        int count = 0;
        uint64_t left = 0;
        long begin = 1, end = 0;
    } windows_on_axis;
    // How many times a reservation window has left the list (the walks'
    // note above stands only while this has not moved).
    uint64_t windows_left = 0;
    // A reservation window leaves the list: neither the search's range nor
    // the cycle's note stands any longer.
    void windows_left_axis() {
        forget_windows_placed();
        windows_left++;
    }
    bool do_dispatching_reservation(time_t &deadline);
    int arrivedOccurrenceDispatchingTime(cmStep *step, cmReservation *res);
    void change_reserved_machine_status(cmReservation *res, int on);
    // Withdraws a cancelled reservation from the plan and, inside its
    // window, frees its machines at once.
    void cancel_reservation(cmReservation *res);
    // Each allocation gets its virtual space (at V0's time when delayed and
    // its setup time has passed) and takes its resources from the virtual
    // counts; the list's allocations go to the scheduler's list.
    void addReservationVirtualSpace(std::vector<ReservationAllocation *> &list, bool delayed);
    // Gives a's resources back and takes it and its space out (a is the
    // caller's afterwards).
    void removeReservationAllocation(ReservationAllocation *a);
    void removeReservationAllocationfromResourcesAllocationList(cmReservation *res);
    // Drops every reservation allocation that is not kept, and the
    // availability space.
    void clearReservationVirtualSpace();
    // The set-aside allocation of a reservation at a start time, or null.
    ReservationAllocation *reservation_in_change_resource_list(cmReservation *res, long start);
    // Gives a step that may run in res the reservation's resources for its
    // placement: the allocations of res from the occurrence on are taken
    // out into removed; holder is the object that holds real resources now
    // (its resources are given back to the real counts), or null.
    void removeReservationVirtualSpace(cmReservation *res, int occurrence,
                                       std::vector<ReservationAllocation *> &removed,
                                       cmReservation *&holder);
    void recover_alt_resource_reservation_occurrence(string *message);
    void reservation_prepare_schedule_step(cmStep *step, cmReservation *res,
                                           SimpleVector<ResourceAllocation *> &removed,
                                           cmReservation *&held);
    void reservation_post_schedule_step(SimpleVector<ResourceAllocation *> &removed,
                                        cmReservation *&held);
    bool stepWCLLessThanReservationDuration(cmStep *step, int mode);
};

#endif
