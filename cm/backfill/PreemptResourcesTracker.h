// The bookkeeper of what one step consumes on the counters that limit
// scheduling: the records of its user, group, class and class-user, its
// schedd machine, and per execute machine the machine's counters, run
// classes and consumable resources, plus the cluster's consumables.
//
// Two phases: the requirement marks of every counter the step can touch are
// cleared and then accumulated for a preempt method; then they are applied
// to the real amounts or to the scheduler's current range of virtual
// spaces. The callers hold the write locks of the step's machines
// (lockMachinesOf) from the first phase to the end of the second.
#ifndef CM_PREEMPTRESOURCESTRACKER_H
#define CM_PREEMPTRESOURCESTRACKER_H

#include <vector>

#include "cm/state/ChargedCluster.h"
#include "coremz/runtime/string.h"
#include "util/Hashtable.h"
#include "util/ResourceAmount.h"

class cmStep;
class cmMachine;
class MzCluster;
class cmReservation;
class ReservationAllocation;
struct StartingCMStepContainer;

class PreemptResourcesTracker {
  public:
    enum _backfill_preempt_method {
        SUSPEND = 0,
        TERMINATE = 1,
        ASSIGN_STEP = 2,
        ASSIGN_SUSPENDED_STEP = 3
    };
    typedef Hashtable<string, cmMachine *> MachineTable;

    static const char *toString(int method);

    // Daemon information dumps to the log (cm/PreemptResourcesTrackerDumps.cpp):
    // each machine's running counts recomputed from the steps against the
    // real ones (true when any differs), the global step path, the
    // resource inventory. An amount's text is its real value, then one
    // value per virtual space.
    static bool printAnalysis();
    static void printGlobalStepPath();
    static void printInventory();
    static void printMachineList(cmStep *step);
    static void printVirtuallyPreemptedStepCounts();
    static string resourceAmountToString(ResourceAmount<unsigned long> &amount);
    static string resourceAmountToString(ResourceAmount<int> &amount, int padded);

    static void initializeRequirementsOnResources(cmStep *step, int method);
    static void increaseRequirementsOnResourcesBy(cmStep *step, int method);
    static void decreaseRequirementsOnResourcesBy(cmStep *step, int method);

    // Initialise, accumulate, then consume on the real amounts.
    static void decreaseRealResourcesBy(cmStep *step, int method);
    static void decreaseRealResourcesByRequirements(cmStep *step, int method);
    // Initialise and accumulate (for the whole coscheduled set when asked),
    // then consume on / give back to the current range of virtual spaces.
    static void decreaseVirtualResourcesBy(cmStep *step, int method, bool coscheduled);
    static void increaseVirtualResourcesBy(cmStep *step, int method, bool coscheduled);
    // delta moves each machine's virtuallyPreemptedStepCount.
    static void decreaseVirtualResourcesByRequirements(cmStep *step, int method, int delta,
                                                       bool coscheduled);
    static void increaseVirtualResourcesByRequirements(cmStep *step, int method, int delta,
                                                       bool coscheduled);

    // The virtual form for one step (not its coscheduled set) under its
    // machines' write locks, which it takes and releases itself (its
    // machines are found once): takes (increase: gives back) its
    // requirements for the method over the current range. The caller holds
    // the step's lock.
    static void changeVirtualResourcesLockingMachinesBy(cmStep *step, int method, bool increase);

    // Write-lock the machines of a step (each distinct machine once), or of
    // its coscheduled set into a table (a machine already in the table is
    // skipped); release them again.
    static void lockMachinesOf(cmStep *step, MachineTable *table, bool coscheduled);
    static void lockMachinesOf(std::vector<cmMachine *> &machines);
    static void unlockMachinesOf(cmStep *step);
    static void unlockMachinesOf(MachineTable &table);
    static void unlockMachinesOf(std::vector<cmMachine *> &machines);
    static void markMachinesOf(cmStep *step);
    static void unmarkMachinesOf(cmStep *step);

    // The time axis (cm/PreemptResourcesTrackerSpaces.cpp). The virtual
    // forms above under the step's read lock and its machines' write locks.
    static void decreaseVirtualResourcesWithLockingBy(cmStep *step, int method);
    static void increaseVirtualResourcesWithLockingBy(cmStep *step, int method);
    // A reservation allocation's hold (1 on each machine's reservation
    // counter) over the current range, under its machines' locks; the
    // machine forms expect the caller to hold the locks.
    static void decreaseVirtualResourcesWithLockingBy(ReservationAllocation *a);
    static void increaseVirtualResourcesWithLockingBy(ReservationAllocation *a);
    static void decreaseVirtualResourcesBy(std::vector<cmMachine *> &machines);
    static void increaseVirtualResourcesBy(std::vector<cmMachine *> &machines);
    // A starting step's extra: its (its coscheduled set's) consumption less
    // what the steps it preempts give back (the start collection's).
    static void decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer *entry,
                                                           int method, cmStep *except);
    static void increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer *entry,
                                                           int method, cmStep *except);
    // The same with the entry's own method; and the forms for a caller that
    // holds the step's, its preemptees' and its machines' locks
    // (cm/PreemptResourcesTrackerExtra.cpp).
    static void decreaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer *entry,
                                                           cmStep *except);
    static void increaseVirtualResourcesWithLockingByExtra(StartingCMStepContainer *entry,
                                                           cmStep *except);
    static void decreaseVirtualResourcesByExtra(StartingCMStepContainer *entry, int method);
    static void increaseVirtualResourcesByExtra(StartingCMStepContainer *entry, int method);
    static void decreaseVirtualResourcesByExtra(StartingCMStepContainer *entry);
    static void increaseVirtualResourcesByExtra(StartingCMStepContainer *entry);
    // Every counter's virtual amount at space is set from the space before
    // it (from the real amount for V0).
    static void initializeVirtualResourcesFromVirtualSpace(const int &space);
    // While one lives, a new space takes only the machines' reservation
    // counters from the space before it: for a reservation's selection by
    // count or host list, which reads nothing else in the spaces it places
    // and takes them off again before anything else reads the axis.
    class ReservationCountersOnly {
      public:
        ReservationCountersOnly() : _was(reservation_counters_only) {
            reservation_counters_only = true;
        }
        ~ReservationCountersOnly() { reservation_counters_only = _was; }
        ReservationCountersOnly(const ReservationCountersOnly &) = delete;
        ReservationCountersOnly &operator=(const ReservationCountersOnly &) = delete;

      private:
        bool _was;
    };
    static bool
        reservation_counters_only;  // under "Update Queues" (the make and the cycle hold it)
    // An active reservation's hold, 1 on the reservation counter of each of
    // its machines, in real, and its hold over the current range of spaces;
    // under its machines' locks (cm/PreemptResourcesTrackerReservation.cpp).
    static void decreaseRealResourcesWithLockingBy(cmReservation *reservation);
    static void increaseRealResourcesWithLockingBy(cmReservation *reservation);
    static void decreaseVirtualResourcesWithLockingBy(cmReservation *reservation);

    // The cluster whose consumables are charged; tests set it (not owned).
    // It is the records' hook (cm/state/ChargedCluster.h).
    static inline MzCluster *&cluster = ChargedCluster::hook;
    // That cluster when set, else the running scheduler's resource cluster
    // (null without one).
    static MzCluster *chargedCluster();
};

#endif
