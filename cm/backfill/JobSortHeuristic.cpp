/*
 * Reorders the candidate containers of a preemption attempt in the caller's vector. The
 * constructor wraps each candidate in a position record, compares the preempting step's needs with
 * the limits of its user, group, machine and the floating resources, and makes a sorter for each
 * limit that is short. sort() has the sorters order the same shared records and then merges their
 * orders. The taken flag on a record keeps a candidate from being placed twice, whichever sorter
 * reaches it first.
 */
#include "cm/backfill/JobSortHeuristic.h"

#include <ctime>
#include <random>

#include "cm/state/GroupRec.h"
#include "cm/backfill/PreemptResourcesTracker.h"
#include "cm/backfill/ResourceUpdatingContainer.h"
#include "cm/scheduler/Scheduler.h"
#include "cm/backfill/StepSorter.h"
#include "cm/state/UserRec.h"
#include "cm/backfill/BackfillContext.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzResource.h"
#include "coremz/model/Node.h"
#include "coremz/model/Task.h"
#include "coremz/runtime/debug.h"
#include "util/VirtualSpaces.h"

namespace {

// The tracker's cluster takes precedence over the one loaded from the scheduler. A null result
// makes addGlobalSorters() skip the floating resources.
MzCluster *local_cluster() {
    if (PreemptResourcesTracker::cluster != nullptr) return PreemptResourcesTracker::cluster;
    BackfillContext *n = BackfillContext::the();
    return n != nullptr && n->scheduler != nullptr ? n->scheduler->resource_cluster.load()
                                                   : nullptr;
}

// Usage is kept per virtual space, so the limit checks depend on which space is current when the
// heuristic is constructed.
int at_current(const ResourceAmount<int> &a) {
    return a.getVirtual(virtual_spaces()->current_index);
}

// A null cursor starts the walk at the first node. Two nodes with 3 and 1 instances give 4; no
// nodes give 0.
int node_instances(cmStep *s) {
    int n = 0;
    UiLink<Node> *cur = nullptr;
    for (Node *node = s->nodes._list.next(cur); node != nullptr; node = s->nodes._list.next(cur))
        n += node->max_instances;
    return n;
}

}  // namespace

// The positions are filled before any sorter is built, because each sorter is handed that vector.
JobSortHeuristic::JobSortHeuristic(cmStep *preempting,
                                   std::vector<ResourceUpdatingContainer *> *candidates)
    : step(preempting), containers(candidates) {
    // This return leaves positions empty, which sort() checks as well. The null test on step
    // guards the dereferences below.
    if (containers == nullptr || containers->size() < 2 || step == nullptr) return;
    for (size_t i = 0; i < containers->size(); i++)
        positions.push_back(new StepPosition((*containers)[i], static_cast<int>(i)));
    dprintfx(D_FULLDEBUG, "BF PR: JSH for %s:\n", step->id().data());
    // A coscheduled step gets a single sorter, so sort() makes no random draw and follows that
    // sorter's order.
    if (step->stepVars().flags & StepVars::FLAG_COSCHEDULE) {
        sorters.push_back(new ALL_ENOUGH_Sorter(step, positions));
        return;
    }
    addGlobalSorters();
    sorters.push_back(new ALL_ENOUGH_Sorter(step, positions));
    sorters.push_back(new NumberNodes_Sorter(step, positions, node_instances(step)));
}

// A negative limit means no limit. Step-count limits only need to be reached, while task and
// resource limits also hand their sorter the amount that is lacking.
void JobSortHeuristic::addGlobalSorters() {
    const int need = step_task_count(step);
    dprintfx(D_FULLDEBUG, "BF PR: JSH - Need in total %d initiators\n", need);
    const size_t before = sorters.size();
    UserRec *u = step->_user_rec;
    GroupRec *g = step->_group_rec;
    cmMachine *sm = step->_schedd_machine;
    // Reaching the limit is enough, since the preempting step would add one more: with maxjobs 3,
    // 3 running steps block it and 2 do not.
    if (u != nullptr && u->maxjobs >= 0 && at_current(u->steps_running) >= u->maxjobs) {
        dprintfx(D_FULLDEBUG, "BF PR: JSH - too many user_rec->steps_running\n");
        sorters.push_back(new UserRec_stepsRunning_Sorter(step, positions));
    }
    if (g != nullptr && g->maxjobs >= 0 && at_current(g->steps_running) >= g->maxjobs) {
        dprintfx(D_FULLDEBUG, "BF PR: JSH - too many group_rec->steps_running\n");
        sorters.push_back(new GroupRec_stepsRunning_Sorter(step, positions));
    }
    if (sm != nullptr && sm->max_jobs_scheduled >= 0 &&
        at_current(sm->steps_scheduled) >= sm->max_jobs_scheduled) {
        dprintfx(D_FULLDEBUG, "BF PR: JSH - too many cm_machine->steps_scheduled\n");
        sorters.push_back(new Machine_stepsScheduled_Sorter(step, positions));
    }
    if (u != nullptr && u->max_total_tasks >= 0) {
        // With need 8, a limit of 10 and 6 tasks in use, 4 are free and more is 4. Usage above the
        // limit adds to the shortfall: 12 in use gives 8 - (10 - 12) = 10.
        const int more = need - (u->max_total_tasks - at_current(u->cur_total_tasks));
        if (more > 0) {
            dprintfx(D_FULLDEBUG,
                     "BF PR: JSH - too many user_rec->cur_total_tasks (need %d more)\n", more);
            sorters.push_back(new UserRec_tasksRunning_Sorter(step, positions, more));
        }
    }
    if (g != nullptr && g->max_total_tasks >= 0) {
        const int more = need - (g->max_total_tasks - at_current(g->cur_total_tasks));
        if (more > 0) {
            dprintfx(D_FULLDEBUG,
                     "BF PR: JSH - too many group_rec->cur_total_tasks (need %d more)\n", more);
            sorters.push_back(new GroupRec_tasksRunning_Sorter(step, positions, more));
        }
    }
    MzCluster *cluster = local_cluster();
    // The demand per task is read from the first worker task and multiplied by the task count of
    // the whole step.
    Task *task = first_worker_task(step);
    if (cluster != nullptr && task != nullptr) {
        UiLink<ResourceReq> *rc = nullptr;
        for (ResourceReq *r = task->resources._list.next(rc); r != nullptr;
             r = task->resources._list.next(rc)) {
            MzResource *res = cluster->resources.getResource(r->name, 0);
            // Dropping amounts of zero or less also keeps a negative amount from becoming huge in
            // the unsigned product below.
            if (res == nullptr || res->_resource_type != MzResource::RESOURCE_FLOATING ||
                r->amount <= 0)
                continue;
            const unsigned long needed = static_cast<unsigned long>(need < 0 ? 0 : need) *
                                         static_cast<unsigned long>(r->amount);
            const unsigned long used = res->amount(0).getVirtual(virtual_spaces()->current_index);
            // The comparison prevents unsigned wraparound when more is used than exists. With 4
            // tasks asking 2 each, 10 initial and 5 used, 8 are needed, 5 are available and the
            // sorter gets 3.
            const unsigned long available = used > res->initial ? 0 : res->initial - used;
            if (available < needed) {
                dprintfx(D_FULLDEBUG,
                         "BF PR: JSH - floating resource %s: needed %lu, available %lu\n",
                         r->name.data(), needed, available);
                sorters.push_back(new MzResource_floating_Sorter(step, positions, r->name.data(),
                                                                 needed - available));
            }
        }
    }
    if (sorters.size() == before)
        dprintfx(D_FULLDEBUG, "BF PR: JSH - no global constraints found\n");
}

// The containers belong to the caller and are not deleted.
JobSortHeuristic::~JobSortHeuristic() {
    for (StepSorter *s : sorters) delete s;
    for (StepPosition *p : positions) delete p;
}

// The seed has a resolution of one second, so two sorts of the same input within one second draw
// alike.
void JobSortHeuristic::sort() { sort(static_cast<unsigned>(time(nullptr))); }

void JobSortHeuristic::sort(unsigned seed) {
    if (containers == nullptr || containers->size() < 2 || positions.empty()) return;
    dprintfx(D_FULLDEBUG, "BF PR: JSH - sorting %d steps for each of %d resource(s)\n",
             static_cast<int>(positions.size()), static_cast<int>(sorters.size()));
    std::vector<StepSorter::iterator> cursors;
    for (StepSorter *s : sorters) {
        dprintfx(D_NEGOTIATE, "BF PR: JSH - StepSorter = %s\n", s->sorterName().data());
        // Each sorter is sorted before its begin() is taken. cursors[i] belongs to pool[i], and
        // the two must be swapped together.
        s->sort();
        cursors.push_back(s->begin());
    }
    // The sorters and their cursors, drawn from; the exhausted ones gather
    // at the end.
    std::vector<StepSorter *> pool = sorters;
    std::mt19937 gen(seed);
    std::vector<StepPosition *> result;
    size_t n = pool.size();
    // The first n pool entries are the sorters still in play.
    while (n > 0 && result.size() < positions.size()) {
        size_t i = 0;
        // The bounds of the distribution are inclusive, hence n - 1.
        if (n >= 2) i = std::uniform_int_distribution<size_t>(0, n - 1)(gen);
        StepSorter::iterator &c = cursors[i];
        while (c != pool[i]->end() && (*c)->taken) ++c;
        // With n = 3 and sorter 0 exhausted, n drops to 2 and entries 0 and 2 change places,
        // leaving the live ones at 0 and 1. No place is filled in this round.
        if (c == pool[i]->end()) {
            n--;
            if (n == 0) break;
            if (i != n) {
                std::swap(pool[i], pool[n]);
                std::swap(cursors[i], cursors[n]);
            }
            continue;
        }
        (*c)->taken = true;
        result.push_back(*c);
        ++c;
    }
    // Records that no sorter delivered follow in input order, so no candidate is lost from the
    // caller's vector.
    for (StepPosition *p : positions)
        if (!p->taken) {
            p->taken = true;
            result.push_back(p);
        }
    // Checking both sizes keeps the write in bounds if the caller's vector has shrunk since
    // construction.
    for (size_t k = 0; k < result.size() && k < containers->size(); k++) {
        (*containers)[k] = result[k]->container;
        dprintfx(D_FULLDEBUG, "BF PR: JSH [%d] = %s\n", static_cast<int>(k),
                 result[k]->container != nullptr ? result[k]->container->name() : "");
    }
}
