// The resource tracker's forms for the backfill time axis: the locking
// virtual charges of a step, a reservation allocation's hold, and the
// initialisation of a new virtual space from the space before it.
#include <typeinfo>
#include <vector>

#include "cm/backfill/FullMachinePrefix.h"
#include "cm/state/AuxClassRec.h"
#include "cm/state/ClassRec.h"
#include "cm/state/GroupRec.h"
#include "cm/backfill/PreemptResourcesTracker.h"
#include "cm/backfill/ReservationAllocation.h"
#include "cm/state/cmCpuManager.h"
#include "cm/state/cmMcmManager.h"
#include "cm/state/cmPCoreManager.h"
#include "cm/scheduler/Scheduler.h"
#include "cm/backfill/TopDog.h"
#include "cm/state/UserRec.h"
#include "cm/backfill/BackfillContext.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmReservation.h"
#include "cm/state/cmStep.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzResource.h"
#include "coremz/runtime/debug.h"
#include "util/VirtualSpaces.h"

typedef PreemptResourcesTracker PRT;

namespace {

template <class T, class K, class F>
void each_in(BTreeManager<T, K> &tree, F f) {
    typename BTreeManager<T, K>::PathList list(0, 5);
    for (void *e = tree.path.locate_first(list); e != nullptr; e = tree.path.locate_next(list))
        f(static_cast<T *>(e));
}

// dynamic_cast<D *>(p), with the answer for p's dynamic type kept: a new
// space is initialised on every machine, and the type of a machine's
// managers hardly ever changes. The kept answer stands for that type only
// (D is a single, non-virtual base path away from its base B).
template <class D, class B>
D *cast_kept(B *p) {
    if (p == nullptr) return nullptr;
    thread_local const std::type_info *is = nullptr, *is_not = nullptr;
    const std::type_info *t = &typeid(*p);
    if (t == is) return static_cast<D *>(p);
    if (t == is_not) return nullptr;
    D *d = dynamic_cast<D *>(p);
    (d != nullptr ? is : is_not) = t;
    return d;
}

// The step's id is made only for a log that is on: the availability space
// charges steps this way at every move of its index.
void lock_step_read(cmStep *s, const char *sig) {
    const bool logged = dprintf_flag_is_set(D_LOCKING);
    if (logged)
        dprintfx(D_LOCKING, "%s-%d: Attempting to lock Step %s for read, value = %d\n", sig,
                 __LINE__, s->id().data(), s->stepLock().value());
    s->stepLock().pr();
    if (logged)
        dprintfx(D_LOCKING, "%s: Got Step read lock, value = %d\n", sig, s->stepLock().value());
}

void unlock_step(cmStep *s, const char *sig) {
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING, "%s-%d: Releasing lock on Step %s , value = %d\n", sig, __LINE__,
                 s->id().data(), s->stepLock().value());
    s->stepLock().v();
}

void step_with_locking(cmStep *s, int method, bool increase, const char *sig) {
    if (s == nullptr) return;
    lock_step_read(s, sig);
    PRT::changeVirtualResourcesLockingMachinesBy(s, method, increase);
    unlock_step(s, sig);
}

void reservation_counters(std::vector<cmMachine *> &machines, bool increase) {
    VirtualSpaces *vs = virtual_spaces();
    if (vs->current_index > vs->last_index) return;
    for (cmMachine *m : machines) {
        m->reservation_use.resetRequirement();
        if (m->reservation_use.getAmountRequirement() <= 0)
            m->reservation_use.increaseRequirement(1);
        if (increase)
            m->increaseVirtualResourcesByRequirements(cmMachine::RESERVED);
        else
            m->decreaseVirtualResourcesByRequirements(cmMachine::RESERVED);
    }
}

void allocation_with_locking(ReservationAllocation *a, bool increase) {
    if (a == nullptr) return;
    VirtualSpaces *vs = virtual_spaces();
    dprintfx(D_NEGOTIATE, increase ? "BF PR: VR +V%d..%d(%s)\n" : "BF PR: VR -V%d..%d(%s)\n",
             vs->current_index, vs->last_index,
             a->reservation != nullptr ? a->reservation->id.data() : "");
    std::vector<cmMachine *> machines = a->machines;
    PRT::lockMachinesOf(machines);
    // A partition's hold is the Zorbane machine's, which this cluster does
    // not run.
    if (a->zb_partition == nullptr) {
        if (increase)
            PRT::increaseVirtualResourcesBy(machines);
        else
            PRT::decreaseVirtualResourcesBy(machines);
    }
    PRT::unlockMachinesOf(machines);
}

MzCluster *tracked_cluster() {
    if (PRT::cluster != nullptr) return PRT::cluster;
    BackfillContext *n = BackfillContext::the();
    return n != nullptr && n->scheduler != nullptr ? n->scheduler->resource_cluster.load()
                                                   : nullptr;
}

// A new space takes every amount from the space before it (the real
// amount at V0): the slots are looked up once per space, not per amount.
class SpaceCopy {
  public:
    explicit SpaceCopy(int space) : _space(space) {
        if (space > 0) {
            VirtualSpaces *vs = virtual_spaces();
            _from = vs->slot(space - 1);
            _to = vs->slot(space);
        }
    }
    template <class A>
    void operator()(A &amount) const {
        if (_space > 0)
            amount.copyVirtualSlot(_from, _to);
        else
            amount.resetVirtual(_space);
    }

  private:
    int _space, _from = 0, _to = 0;
};

constexpr int kCopyAhead = 2;

void prefetch_copy(const cmMachine *m) {
    if (m == nullptr) return;
    __builtin_prefetch(&m->machine_lock);
    __builtin_prefetch(&m->steps_running);
    __builtin_prefetch(&m->steps_scheduled);
    __builtin_prefetch(&m->tasks_running);
    __builtin_prefetch(&m->dstg_tasks_run);
    __builtin_prefetch(&m->exclusive_use);
    __builtin_prefetch(&m->reservation_use);
}

void reset_set(MzResourceSet &set, const SpaceCopy &copy) {
    for (int i = 0; i < set.count(); i++) copy(set.at(i)->current());
}

}  // namespace

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(cmStep *s, int method) {
    step_with_locking(s, method, false,
                      "static void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy("
                      "cmStep*, _backfill_preempt_method)");
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(cmStep *s, int method) {
    step_with_locking(s, method, true,
                      "static void PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy("
                      "cmStep*, _backfill_preempt_method)");
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(ReservationAllocation *a) {
    allocation_with_locking(a, false);
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(ReservationAllocation *a) {
    allocation_with_locking(a, true);
}

void PreemptResourcesTracker::decreaseVirtualResourcesBy(std::vector<cmMachine *> &machines) {
    reservation_counters(machines, false);
}

void PreemptResourcesTracker::increaseVirtualResourcesBy(std::vector<cmMachine *> &machines) {
    reservation_counters(machines, true);
}

bool PreemptResourcesTracker::reservation_counters_only = false;

void PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(const int &space) {
    static const char *sig =
        "static void PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(const "
        "int&)";
    dprintfx(D_PERF_DETAIL, "initializeVirtualResourcesFromVirtualSpace: Entered\n");
    const int s = space;
    BackfillContext *n = BackfillContext::the();
    if (n != nullptr && reservation_counters_only) {
        // The reservation counter alone, as below.
        const SpaceCopy copy(s);
        const bool locking_log = dprintf_flag_is_set(D_LOCKING);
        for (int i = 0; i < n->machine_table.size(); i++) {
            cmMachine *m = n->machine_table[i];
            if (m == nullptr) continue;
            if (locking_log)
                dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", sig, m->name().data());
            m->machine_lock.p();
            copy(m->reservation_use);
            m->machine_lock.v();
            if (locking_log)
                dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", sig, m->name().data());
        }
        dprintfx(D_PERF_DETAIL, "initializeVirtualResourcesFromVirtualSpace: Exiting\n");
        return;
    }
    if (n != nullptr) {
        each_in(n->userpath, [s](UserRec *u) {
            u->steps_running.resetVirtual(s);
            u->cur_total_tasks.resetVirtual(s);
            each_in(u->class_records, [s](AuxClassRec *a) {
                a->steps_running.resetVirtual(s);
                a->cur_total_tasks.resetVirtual(s);
            });
        });
        each_in(n->grouppath, [s](GroupRec *g) {
            g->steps_running.resetVirtual(s);
            g->cur_total_tasks.resetVirtual(s);
            each_in(g->class_records, [s](AuxClassRec *a) {
                a->steps_running.resetVirtual(s);
                a->cur_total_tasks.resetVirtual(s);
            });
        });
        // The class tree sits above the step the cycle holds here: the
        // records are walked in their own table, which sits below it.
        ClassRec::each_record([s](ClassRec *c) {
            c->steps_running.resetVirtual(s);
            c->num_init_avail.resetVirtual(s);
            c->num_node_avail.resetVirtual(s);
            c->cur_total_tasks.resetVirtual(s);
        });
        // Every machine is walked for every new space: the lock lines are
        // asked for once, and the walks' records of full machines are made
        // void once for all the starters the copies may give back (nothing
        // reads them while the machines are copied).
        const SpaceCopy copy(s);
        const bool locking_log = dprintf_flag_is_set(D_LOCKING);
        FullMachinePrefix::released();
        const int machines = n->machine_table.size();
        for (int i = 0; i < machines; i++) {
            cmMachine *m = n->machine_table[i];
            if (m == nullptr) continue;
            // Each machine is a record of its own: the lines of one a few
            // places ahead are asked for while this one is copied.
            if (i + kCopyAhead < machines) prefetch_copy(n->machine_table[i + kCopyAhead]);
            if (locking_log)
                dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", sig, m->name().data());
            m->machine_lock.p();
            if (locking_log)
                dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", sig, m->name().data());
            copy(m->steps_running);
            copy(m->tasks_running);
            copy(m->dstg_tasks_run);
            copy(m->exclusive_use);
            copy(m->steps_scheduled);
            copy(m->reservation_use);
            // Under the machine's lock its run classes are walked with their
            // tree's own path list (no list made per machine).
            m->runclasses.do_scan(
                [](RunClassRec *r, void *c, void *) {
                    (*static_cast<const SpaceCopy *>(c))(r->initiators_in_use);
                },
                const_cast<SpaceCopy *>(&copy), nullptr);
            reset_set(m->resources, copy);
            if (cmCpuManager *c = cast_kept<cmCpuManager>(m->cpuManager()))
                c->initializeVirtualResources(s);
            if (cmMcmManager *c = cast_kept<cmMcmManager>(m->mcmManager()))
                c->initializeVirtualResources(s);
            if (cmPCoreManager *c = cast_kept<cmPCoreManager>(m->pcoreManager()))
                c->initializeVirtualResources(s);
            m->machine_lock.v();
            if (locking_log)
                dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", sig, m->name().data());
        }
        if (n->scheduler != nullptr) n->scheduler->idle_machines.resetVirtual(s);
        TopDogFilter top_dog;
        for (int i = 0; i < n->resource_list.size(); i++)
            if (ResourceAllocation *a = n->resource_list[i]; top_dog(a))
                static_cast<TopDog *>(a)->usage.resetVirtual(s);
    }
    if (MzCluster *c = tracked_cluster()) reset_set(c->resources, SpaceCopy(s));
    dprintfx(D_PERF_DETAIL, "initializeVirtualResourcesFromVirtualSpace: Exiting\n");
}
