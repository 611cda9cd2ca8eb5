// The backfill scheduler (SCHEDULER_TYPE BACKFILL). Its cycle, which would
// order the queued steps, start what fits, reserve start times for the steps
// it holds back and backfill the rest, is not built: a cycle places nothing.
#ifndef CM_HARD_H
#define CM_HARD_H

#include <ctime>

#include "cm/Scheduler.h"
#include "coremz/runtime/NotBuilt.h"
#include "coremz/runtime/string.h"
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
struct NodeMachineUsage;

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

    // The backfill cycle. Not built: it places nothing.
    void do_dispatching() override { MZ_NOT_BUILT("the backfill scheduler's dispatching"); }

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
    // The end of the space's last container plus the cycle's longest
    // wall-clock limit (0 + the limit without containers).
    long compute_top_dog_search_interval(ClusterAvailabilityVSpace &space);

    // --- placement and virtual assignment (cm/HardVirtualAssign.cpp)
    // The placement of the step at the table's current range; null when it
    // cannot be placed (the placement driver's).
    virtual Accumulator *schedule_step(cmStep *step, int whatfor);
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
    bool do_dispatching_reservation(time_t &deadline);
    int arrivedOccurrenceDispatchingTime(cmStep *step, cmReservation *res);
    void change_reserved_machine_status(cmReservation *res, int on);
    void recover_alt_resource_reservation_occurrence(string *message);
    void reservation_prepare_schedule_step(cmStep *step, cmReservation *res,
                                           SimpleVector<ResourceAllocation *> &removed,
                                           cmReservation *&held);
    void reservation_post_schedule_step(SimpleVector<ResourceAllocation *> &removed,
                                        cmReservation *&held);
    bool stepWCLLessThanReservationDuration(cmStep *step, int mode);
};

#endif
