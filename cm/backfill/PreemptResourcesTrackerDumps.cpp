// The tracker's diagnostics for the daemon-information request: the
// counters of every class, group, user and machine, real and per virtual
// space, the step tree with each step's machines, and the consistency
// analysis that recomputes each machine's running counts from the steps.
// Each machine's lines are written under its lock (read), so that a
// listener thread's update does not change them half-way.
#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "cm/state/ClassRec.h"
#include "cm/state/GroupRec.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/backfill/PreemptResourcesTracker.h"
#include "cm/backfill/ReservationAllocation.h"
#include "cm/backfill/ResourceAllocation.h"
#include "cm/backfill/SchedWindowAllocation.h"
#include "cm/scheduler/Scheduler.h"
#include "cm/backfill/StartingCMStepContainer.h"
#include "cm/backfill/TopDog.h"
#include "cm/state/UserRec.h"
#include "cm/backfill/BackfillContext.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmReservation.h"
#include "cm/state/cmStep.h"
#include "coremz/model/MzAdapter.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzResource.h"
#include "coremz/model/Node.h"
#include "coremz/runtime/debug.h"
#include "util/VirtualSpaces.h"

namespace {

// Reads the scheduler's records and writes them to the log, changing no counter. The dumps that
// cover the machines take a referenced snapshot of the machine list from the backfill context,
// read-lock one machine at a time and give the references back at the end. Steps are reached
// through one shared walk that runs a callback under the step path's read lock. That walk is
// finished before a machine lock is taken, so the two locks are not held together here. One rule
// for which steps count serves both the adapter totals and the recomputed running counts.
typedef PreemptResourcesTracker PRT;

// Gives back the reference held on each machine of a snapshot, then empties the vector so that no
// pointer outlives its reference. The label names the snapshot function that the references came
// from.
void release_all(std::vector<cmMachine *> &ms, const char *label) {
    for (cmMachine *m : ms) m->rel_ref(label);
    ms.clear();
}

// Calls f on each step with the step path's read lock held from the first step to the last, so f
// must not ask for that lock in write mode and should stay short. A return inside f only ends the
// work on that step; the walk goes on and the unlock below is still reached.
template <class F>
void each_step(BackfillContext *n, const char *sig, F f) {
    mz_read_lock(n->global_steppath.lock, "global_steppath", sig);
    BTreeManager<cmStep, string>::PathList list(0, 5);
    for (void *e = n->global_steppath.path.locate_first(list); e != nullptr;
         e = n->global_steppath.path.locate_next(list))
        f(static_cast<cmStep *>(e));
    mz_unlock(n->global_steppath.lock, "global_steppath", sig);
}

// The states in which a step is taken to occupy its machines. The adapter totals and the analysis
// both use it, and both also drop steps marked _preempt_released. Adding a state here whose steps
// are not charged to the machines' real counters would make the analysis report mismatches.
bool counted_state(int st) {
    switch (st) {
        case Step::PENDING:
        case Step::STARTING:
        case Step::RUNNING:
        case Step::COMPLETE_PENDING:
        case Step::REJECT_PENDING:
        case Step::REMOVE_PENDING:
        case Step::VACATE_PENDING:
        case Step::PREEMPT_PENDING:
        case Step::RESUME_PENDING:
            return true;
        default:
            return false;
    }
}

// Matches by pointer, not by step id, and searches linearly. Null entries in the collection are
// skipped, and with no collection at all no step counts as starting.
bool starting_in_collection(cmStep *s) {
    JobStartPreemptCollection *c = JobStartPreemptCollection::me();
    if (c == nullptr) return false;
    for (StartingCMStepContainer *e : c->starting_steps)
        if (e != nullptr && e->step == s) return true;
    return false;
}

}  // namespace

// With two virtual spaces, a real amount of 3 and virtual amounts of 3 and 12, the text is " 3,
// 3, 12"; with none it is the real value alone. The cast makes the value signed for the format, so
// an amount above the signed 64-bit maximum shows as negative.
string PreemptResourcesTracker::resourceAmountToString(ResourceAmount<unsigned long> &a) {
    VirtualSpaces *vs = virtual_spaces();
    char buf[64];
    snprintf(buf, sizeof buf, "%2lld", static_cast<long long>(a.getReal()));
    string out(buf);
    for (int i = 0; i < vs->count; i++) {
        snprintf(buf, sizeof buf, ", %2lld", static_cast<long long>(a.getVirtual(i)));
        out += buf;
    }
    return out;
}

// Only a padded value of exactly 1 gives the two-column form; any other value gives the compact
// one. For a real 3 and virtual 3 and 12 that is " 3,  3, 12" against "3,3,12". The padded form
// keeps the inventory's columns aligned.
string PreemptResourcesTracker::resourceAmountToString(ResourceAmount<int> &a, int padded) {
    VirtualSpaces *vs = virtual_spaces();
    char buf[64];
    snprintf(buf, sizeof buf, padded == 1 ? "%2d" : "%d", a.getReal());
    string out(buf);
    for (int i = 0; i < vs->count; i++) {
        snprintf(buf, sizeof buf, padded == 1 ? ", %2d" : ",%d", a.getVirtual(i));
        out += buf;
    }
    return out;
}

// Without a backfill context this still prints the charged cluster's consumables and the virtual
// spaces; the classes, groups, users, machines and allocation list are left out.
void PreemptResourcesTracker::printInventory() {
    static const char *sig = "static void PreemptResourcesTracker::printInventory()";
    typedef PreemptResourcesTracker P;
    dprintfx(D_ALWAYS, "BF PR: inventory, START\n");
    BackfillContext *n = BackfillContext::the();
    VirtualSpaces *vs = virtual_spaces();
    if (n != nullptr) {
        mz_read_lock(n->classpath.lock, "classpath", sig);
        n->classpath.do_scan(
            [](ClassRec *c, void *, void *) {
                dprintfx(D_ALWAYS,
                         "BF PR: inventory, ClassRec ::name                      = [%s]\n",
                         c->getName());
                dprintfx(D_ALWAYS, "BF PR: inventory,          ::steps_running   (r,v0,v1) = %s\n",
                         P::resourceAmountToString(c->steps_running, 1).data());
                dprintfx(D_ALWAYS, "BF PR: inventory,          ::num_node_avail  (r,v0,v1) = %s\n",
                         P::resourceAmountToString(c->num_node_avail, 1).data());
                dprintfx(D_ALWAYS, "BF PR: inventory,          ::num_init_avail  (r,v0,v1) = %s\n",
                         P::resourceAmountToString(c->num_init_avail, 1).data());
                dprintfx(D_ALWAYS, "BF PR: inventory,          ::cur_total_tasks (r,v0,v1) = %s\n",
                         P::resourceAmountToString(c->cur_total_tasks, 1).data());
            },
            nullptr, nullptr);
        mz_unlock(n->classpath.lock, "classpath", sig);
        // Groups and users are passed as their common base record, so one lambda prints both. The
        // second label carries a trailing blank to keep the columns in line.
        auto record = [](UserGroupRec *r, const char *what) {
            dprintfx(D_ALWAYS, "BF PR: inventory, %s ::name                      = [%s]\n", what,
                     r->name);
            dprintfx(D_ALWAYS, "BF PR: inventory,          ::steps_running   (r,v0,v1) = %s\n",
                     P::resourceAmountToString(r->steps_running, 1).data());
            dprintfx(D_ALWAYS, "BF PR: inventory,          ::cur_total_tasks (r,v0,v1) = %s\n",
                     P::resourceAmountToString(r->cur_total_tasks, 1).data());
        };
        n->grouppath.do_scan([&](GroupRec *g, void *, void *) { record(g, "GroupRec"); }, nullptr,
                             nullptr);
        n->userpath.do_scan([&](UserRec *u, void *, void *) { record(u, "UserRec "); }, nullptr,
                            nullptr);

        // What the counted steps hold of each adapter: uses, exclusive uses
        // and the windows in use.
        struct AdapterUse {
            int uses = 0, exclusive = 0;
            std::vector<int> windows;
        };
        // Filled in a single pass over the steps before the machine loop, so the step path is
        // neither walked again for each machine nor locked while a machine is. The key is the
        // adapter's address, which the loop over each machine's own adapters looks up later.
        std::map<const MzAdapter *, AdapterUse> held;
        each_step(n, sig, [&](cmStep *s) {
            if (!counted_state(s->state_code) || s->_preempt_released) return;
            for (const std::vector<NodeMachineUsage> &node : s->_node_usages)
                for (const NodeMachineUsage &u : node)
                    for (const MzAdapterUsage *au : u.adapter_usages) {
                        if (au == nullptr || au->adapter == nullptr) continue;
                        AdapterUse &h = held[au->adapter];
                        // Counts usage records rather than steps: a step with two records on the
                        // same adapter adds 2.
                        h.uses++;
                        if (au->sharing == AdapterReq::NOT_SHARED) h.exclusive++;
                        // Expands a range of windows into single numbers: a first window of 4 with
                        // 3 windows gives 4, 5 and 6. A negative first window adds none, though
                        // the use itself has been counted.
                        for (int w = 0; au->window >= 0 && w < au->windows; w++)
                            h.windows.push_back(au->window + w);
                    }
        });
        // The snapshot's references keep the machines alive while the loop runs without a lock on
        // the machine list. They must be given back after the last use of a machine, which is why
        // release_all follows the loop.
        std::vector<cmMachine *> machines = n->machineSnapshot();
        for (cmMachine *m : machines) {
            m->readLockTraced(sig);
            dprintfx(D_ALWAYS, "BF PR: inventory, cmMachine::name (SCHEDD/EXEC)        = [%s]\n",
                     m->name().data());
            dprintfx(D_ALWAYS, "BF PR: inventory,          ::steps_scheduled (r,v0,v1) = %s\n",
                     resourceAmountToString(m->steps_scheduled, 1).data());
            dprintfx(D_ALWAYS, "BF PR: inventory,          ::steps_running   (r,v0,v1) = %s\n",
                     resourceAmountToString(m->steps_running, 1).data());
            dprintfx(D_ALWAYS, "BF PR: inventory,          ::tasks_running   (r,v0,v1) = %s\n",
                     resourceAmountToString(m->tasks_running, 1).data());
            dprintfx(D_ALWAYS, "BF PR: inventory,          ::dstg_tasks_run  (r,v0,v1) = %s\n",
                     resourceAmountToString(m->dstg_tasks_run, 1).data());
            dprintfx(D_ALWAYS, "BF PR: inventory,          ::exclusive_use   (r,v0,v1) = %s\n",
                     resourceAmountToString(m->exclusive_use, 1).data());
            BTreeManager<RunClassRec, char>::PathList rl(0, 5);
            for (void *e = m->runclasses.path.locate_first(rl); e != nullptr;
                 e = m->runclasses.path.locate_next(rl)) {
                RunClassRec *r = static_cast<RunClassRec *>(e);
                dprintfx(D_ALWAYS,
                         "BF PR: inventory,          ::RCR->count(r,v0,v1), name = %s [%s]\n",
                         resourceAmountToString(r->initiators_in_use, 1).data(),
                         r->_class != nullptr ? r->_class->getName() : "");
            }
            for (int k = 0; k < m->resources.count(); k++) {
                MzResource *r = m->resources.at(k);
                dprintfx(D_ALWAYS,
                         "BF PR: inventory,          ::MZR->used (r,v0,v1), name = %s [%s]\n",
                         resourceAmountToString(r->amount(0)).data(), r->name().data());
            }
            // A null cursor starts the list at its first element and next() moves it on, so each
            // list walked for each machine needs a fresh cursor of its own.
            UiLink<MzAdapter> *ac = nullptr;
            for (MzAdapter *a = m->adapter_list._list.next(ac); a != nullptr;
                 a = m->adapter_list._list.next(ac)) {
                dprintfx(D_ALWAYS,
                         "BF PR: inventory,          ::adapter->name,type,isCur? = [%s,%s,%d]\n",
                         a->name.data(), a->network_type.data(), a->current ? 1 : 0);
                // Indexing creates an empty entry for an adapter that no counted step uses, so it
                // prints zeros instead of being skipped.
                const AdapterUse &h = held[a];
                // A single number from the step walk, not an amount kept per virtual space.
                dprintfx(D_ALWAYS, "BF PR: inventory,          ::       ->use_count r,v0,v1= %d\n",
                         h.uses);
                dprintfx(D_ALWAYS, "BF PR: inventory,          ::       ->exclusive r,v0,v1= %d\n",
                         h.exclusive);
                // Only switch adapters have windows and memory to show; for other kinds the cast
                // gives null and the adapter ends with its use counts.
                if (MzSwitchAdapter *sw = dynamic_cast<MzSwitchAdapter *>(a)) {
                    // With 16 windows in total and 5 used this is 11. The figure comes from the
                    // adapter's own counters, and it fills both the real and the virtual column.
                    const int avail = sw->total_windows - sw->used_windows;
                    dprintfx(D_ALWAYS,
                             "BF PR: inventory,          ::       ->avail.windows r,v= %2d, %2d\n",
                             avail, avail);
                    dprintfx(D_ALWAYS,
                             "BF PR: inventory,          ::       ->memory    r,v0,v1= %llu\n",
                             static_cast<unsigned long long>(sw->memory));
                    string used("usedWindowsReal = ");
                    for (int w : h.windows) {
                        used += " ";
                        used += w;
                    }
                    dprintfx(D_ALWAYS, "BF PR: inventory, (R)  %s\n", used.data());
                }
            }
            UiLink<TopDog> *tc = nullptr;
            for (TopDog *td = m->top_dogs.next(tc); td != nullptr; td = m->top_dogs.next(tc))
                dprintfx(D_ALWAYS, "BF PR: inventory, TopDog=%s VS=V%d start=%d end=%d\n",
                         td->step() != nullptr ? td->step()->id().data() : "",
                         td->virtual_space_index, static_cast<int>(td->getStartTime()),
                         static_cast<int>(td->expectedEndTime()));
            // An allocation without a window is still listed, with an empty name and the current
            // time as its start.
            UiLink<SchedWindowAllocation> *wc = nullptr;
            for (SchedWindowAllocation *w = m->sched_window_allocations.next(wc); w != nullptr;
                 w = m->sched_window_allocations.next(wc))
                dprintfx(
                    D_ALWAYS, "BF PR: inventory, SchedWindowAllocation=%s VS=V%d start=%d end=%d\n",
                    w->window != nullptr ? w->window->name.data() : "", w->virtual_space_index,
                    static_cast<int>(w->window != nullptr ? w->window->start_time : time(nullptr)),
                    static_cast<int>(w->expectedEndTime()));
            m->unlockTraced(sig);
        }
        release_all(machines, "std::vector<cmMachine*> cm::machineSnapshot()");
    }
    // Stands outside the context test because the charged cluster can be set through the hook when
    // there is no context.
    if (MzCluster *c = PRT::chargedCluster())
        for (int k = 0; k < c->resources.count(); k++) {
            MzResource *r = c->resources.at(k);
            dprintfx(D_ALWAYS, "BF PR: inventory, MzCluster::MZR->used (r,v0,v1), name = %s [%s]\n",
                     resourceAmountToString(r->amount(0)).data(), r->name().data());
        }
    for (int i = 0; i < vs->count; i++)
        dprintfx(D_ALWAYS, "BF PR: inventory, V%d: TIME = %d vsMap[%d] = %d\n", i,
                 static_cast<int>(vs->time(i)), i, vs->slot(i));
    // The list holds allocations of several kinds, told apart by dynamic_cast. An entry that is
    // neither a top dog nor a reservation allocation prints nothing, so the printed indexes can
    // have gaps.
    if (n != nullptr)
        for (int i = 0; i < n->resource_list.size(); i++) {
            ResourceAllocation *a = n->resource_list[i];
            if (TopDog *td = dynamic_cast<TopDog *>(a)) {
                dprintfx(D_ALWAYS,
                         "BF PR: inventory, TopDog in resource_allocation_list[%d]=%s (%s) VS=V%d "
                         "start=%d end=%d\n",
                         i, td->step() != nullptr ? td->step()->id().data() : "",
                         resourceAmountToString(td->usage, 0).data(), td->virtual_space_index,
                         static_cast<int>(td->getStartTime()),
                         static_cast<int>(td->expectedEndTime()));
            } else if (ReservationAllocation *ra = dynamic_cast<ReservationAllocation *>(a)) {
                dprintfx(
                    D_ALWAYS,
                    "BF PR: inventory, ReservationAllocation in resource_allocation_list[%d]=%s "
                    "VS=V%d start=%d end=%d\n",
                    i, ra->reservation != nullptr ? ra->reservation->id.data() : "",
                    ra->virtual_space_index, static_cast<int>(ra->getStartTime()),
                    static_cast<int>(ra->expectedEndTime()));
            }
        }
    // The range that the tracker's virtual increases and decreases act on, which may be narrower
    // than the full list of spaces printed above.
    dprintfx(D_ALWAYS, "BF PR: inventory, virtual space = V%d..%d\n", vs->current_index,
             vs->last_index);
}

// Takes no lock itself; printGlobalStepPath calls it with the step path's read lock held. Testing
// the debug flag first avoids building the texts when they would not be logged.
void PreemptResourcesTracker::printMachineList(cmStep *step) {
    if (step == nullptr || !dprintf_flag_is_set(D_NEGOTIATE)) return;
    dprintfx(D_NEGOTIATE, "BF PR: VR Machine List for %s\n", step->id().data());
    UiLink<Node> *cur = nullptr;
    size_t i = 0;
    for (Node *node = step->nodes._list.next(cur); node != nullptr;
         node = step->nodes._list.next(cur), i++) {
        // Nodes and usages are matched by position: the i-th list of usages belongs to the i-th
        // node. The usages may be fewer than the nodes, and the walk then stops instead of reading
        // past their end.
        if (i >= step->_node_usages.size()) break;
        for (const NodeMachineUsage &u : step->_node_usages[i]) {
            if (u.machine == nullptr) continue;
            string windows;
            for (MzAdapterUsage *a : u.adapter_usages) {
                // Lists how many windows each adapter usage has, not which ones. A count of zero
                // is shown; a negative one is left out.
                if (a == nullptr || a->windows < 0) continue;
                if (!windows.empty()) windows += " ";
                windows += a->windows;
            }
            // Two instances of a node with 4 initiators make 8 tasks. A machine that serves
            // several nodes of the step gets one line for each usage.
            dprintfx(D_NEGOTIATE, "BF PR: VR    %s has %d tasks wind={%s}\n",
                     u.machine->name().data(), u.instances * node->initiatorCount(0),
                     windows.data());
        }
    }
}

void PreemptResourcesTracker::printGlobalStepPath() {
    static const char *sig = "static void PreemptResourcesTracker::printGlobalStepPath()";
    // The result is not used. The call comes before the walk, whose callback looks the collection
    // up through me() and would mark every step "r" if that gave null.
    JobStartPreemptCollection::instance();
    dprintfx(D_ALWAYS, "BF PR: global_step_path:\n");
    if (BackfillContext *n = BackfillContext::the())
        each_step(n, sig, [](cmStep *s) {
            // "s" means the step is in the start collection. "r" means only that it is not,
            // whatever its state, so the state name is printed beside it.
            dprintfx(D_ALWAYS, "BF PR:   - %s(%s) %s\n", s->id().data(),
                     starting_in_collection(s) ? "s" : "r", Step::stateName(s->state_code));
            printMachineList(s);
        });
    dprintfx(D_ALWAYS, "BF PR: end of global_step_path\n");
}

// False means either that all the counts agree or that there is no backfill context to check. The
// step path is walked in full once per machine, so the cost is machines times steps: 100 machines
// and 1,000 steps make 100,000 visits.
bool PreemptResourcesTracker::printAnalysis() {
    static const char *sig = "static bool PreemptResourcesTracker::printAnalysis()";
    BackfillContext *n = BackfillContext::the();
    if (n == nullptr) return false;
    bool mismatch = false;
    std::vector<cmMachine *> machines = n->machineSnapshot();
    for (cmMachine *m : machines) {
        int steps = 0, tasks = 0, dstg = 0;
        each_step(n, sig, [&](cmStep *s) {
            const bool counts = counted_state(s->state_code) && !s->_preempt_released;
            // A step without a class record is counted with the ordinary tasks.
            const bool dstg_step = s->_class_rec != nullptr && s->_class_rec->data_stage_class;
            UiLink<Node> *cur = nullptr;
            size_t i = 0;
            for (Node *node = s->nodes._list.next(cur); node != nullptr;
                 node = s->nodes._list.next(cur), i++) {
                if (i >= s->_node_usages.size()) break;
                for (const NodeMachineUsage &u : s->_node_usages[i]) {
                    if (u.machine != m) continue;
                    if (counts) {
                        // Adds one for each usage on this machine, not one per step. A step with
                        // two nodes here, of 1 and 3 instances and 2 initiators each, gives 2
                        // steps and 2 + 6 = 8 tasks.
                        steps++;
                        // The product goes to exactly one of the two sums, as the machine keeps
                        // data-stage tasks in a counter apart from tasks_running.
                        const int t = u.instances * node->initiatorCount(0);
                        (dstg_step ? dstg : tasks) += t;
                    }
                }
            }
        });
        m->readLockTraced(sig);
        // The values are read under one hold of the machine's lock, so they belong to the same
        // moment and cannot change between the comparison and the printed line.
        const int real_steps = m->steps_running.getReal();
        const int real_tasks = m->tasks_running.getReal();
        const int real_dstg = m->dstg_tasks_run.getReal();
        const int vpreempted = m->virtuallyPreemptedStepCount;
        dprintfx(D_ALWAYS, "BF PR: Analysis for machine %s:\n", m->name().data());
        dprintfx(D_ALWAYS, "BF PR:   steps_running  (computed, real) = (%d, %d)\n", steps,
                 real_steps);
        // Each counter is checked on its own and a difference does not end the run, so one call
        // reports all differences on all machines. Once set, mismatch stays true for the machines
        // that follow.
        if (steps != real_steps) {
            dprintfx(D_ALWAYS, "BF PR: ERROR!!! steps_running mismatch!\n");
            mismatch = true;
        }
        dprintfx(D_ALWAYS, "BF PR:   tasks_running  (computed, real) = (%d, %d)\n", tasks,
                 real_tasks);
        if (tasks != real_tasks) {
            dprintfx(D_ALWAYS, "BF PR: ERROR!!! tasks_running mismatch!\n");
            mismatch = true;
        }
        dprintfx(D_ALWAYS, "BF PR:   dstg_tasks_running  (computed, real) = (%d, %d)\n", dstg,
                 real_dstg);
        if (dstg != real_dstg) {
            dprintfx(D_ALWAYS, "BF PR: ERROR!!! dstg_tasks_running mismatch!\n");
            mismatch = true;
        }
        // For information only: there is no recomputed value to compare it with, and it does not
        // affect the result.
        dprintfx(D_ALWAYS, "BF PR:   virtuallyPreemptedStepCount     = (%d)\n", vpreempted);
        m->unlockTraced(sig);
    }
    // The early return above comes before the snapshot is taken, so this is the one place where
    // its references have to be given back.
    release_all(machines, "std::vector<cmMachine*> cm::machineSnapshot()");
    return mismatch;
}

// Prints the count that the virtual increases and decreases move by their delta, one line per
// machine, without walking the steps. It follows the same order as the analysis: snapshot, lock
// and unlock each machine, then release the references.
void PreemptResourcesTracker::printVirtuallyPreemptedStepCounts() {
    static const char *sig =
        "static void PreemptResourcesTracker::printVirtuallyPreemptedStepCounts()";
    BackfillContext *n = BackfillContext::the();
    if (n == nullptr) return;
    std::vector<cmMachine *> machines = n->machineSnapshot();
    for (cmMachine *m : machines) {
        m->readLockTraced(sig);
        dprintfx(D_ALWAYS, "BF PR: %s->virtuallyPreemptedStepCount = %d\n", m->name().data(),
                 m->virtuallyPreemptedStepCount);
        m->unlockTraced(sig);
    }
    release_all(machines, "std::vector<cmMachine*> cm::machineSnapshot()");
}
