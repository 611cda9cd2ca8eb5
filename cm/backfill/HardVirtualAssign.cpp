// The planned (virtual) assignment of the backfill scheduler: a placement
// (Accumulator) written into its step as the machines of each node, one
// entry per task instance with its task offset, CPU and adapter usages,
// and withdrawn again completely.
#include <algorithm>
#include <vector>

#include "cm/backfill/Accumulator.h"
#include "cm/backfill/Hard.h"
#include "cm/scheduler/Machine_Allocation.h"
#include "cm/state/NodeMachineUsage.h"
#include "cm/backfill/PreemptResourcesTracker.h"
#include "cm/scheduler/Scheduler.h"
#include "cm/scheduler/StepNodes.h"
#include "cm/backfill/BackfillContext.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "cm/zorbane/cmZbPartition.h"
#include "coremz/model/AdapterReq.h"
#include "coremz/model/MzAdapter.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzResource.h"
#include "coremz/model/Node.h"
#include "coremz/runtime/debug.h"
#include "util/VirtualSpaces.h"

namespace {

// The distinct machines of the placement, in node and list order.
std::vector<cmMachine *> placement_machines(Accumulator *acc, int nodes) {
    std::vector<cmMachine *> out;
    // The walk stops at the shorter of the step's node count and the accumulator's max_nodes,
    // because runlist is indexed by node and must not be read beyond max_nodes.
    for (int k = 0; k < nodes && k < acc->max_nodes; k++) {
        UiLink<Machine_Allocation> *cur = nullptr;
        for (Machine_Allocation *ma = acc->runlist[k].next(cur); ma != nullptr;
             ma = acc->runlist[k].next(cur))
            if (ma->machine != nullptr &&
                std::find(out.begin(), out.end(), ma->machine) == out.end())
                out.push_back(ma->machine);
    }
    return out;
}

// The tracker's cluster wins when it is set, otherwise the scheduler's current one is loaded. The
// result can be null, so a caller must test it before touching the cluster's resources.
MzCluster *step_cluster_of() {
    if (PreemptResourcesTracker::cluster != nullptr) return PreemptResourcesTracker::cluster;
    BackfillContext *n = BackfillContext::the();
    return n != nullptr && n->scheduler != nullptr ? n->scheduler->resource_cluster.load()
                                                   : nullptr;
}

// Finds or creates the record, so repeated assignments of the same adapter within one task
// instance write into a single entry of adapter_usages. Two requests met by one adapter therefore
// share one record.
MzAdapterUsage *usage_for(NodeMachineUsage *u, MzAdapter *a) {
    for (MzAdapterUsage *x : u->adapter_usages)
        if (x->adapter == a) return x;
    MzAdapterUsage *x = new MzAdapterUsage;
    // The reference is taken before the record goes into the usage's list, so the list holds a
    // counted object from the start.
    x->get_ref("Hard::virtual_assign_adapters");
    x->adapter = a;
    u->adapter_usages.push_back(x);
    return x;
}

// Takes ownership of the error: it is logged and deleted here, so the caller must not use the
// pointer afterwards. Null means the assignment succeeded and nothing is logged.
void explain(MzError *e) {
    if (e == nullptr) return;
    dprintfx(D_ALWAYS, "%s\n", e->text().data());
    delete e;
}

}  // namespace

// The caller holds the step's lock on entry and holds it again on return. For a coscheduled step
// the lock is dropped in between, so values read from the step before the call are not guarded
// across it. The accumulators are chained through next_accumulator in the same order as the job's
// coscheduled steps, one for each step.
void Hard::virtual_assign_step(cmStep *step, Accumulator *acc) {
    if (!(step->stepVars().flags & StepVars::FLAG_COSCHEDULE) || step->getCmJob() == nullptr) {
        virtual_assign_single_step(step, acc);
        return;
    }
    // Released first so that the walk below holds only the lock of the step it is working on, also
    // when it reaches this step itself.
    step->stepLock().v();
    Accumulator *a = acc;
    UiLink<Step> *cur = nullptr;
    // Ends when either the steps or the accumulators run out; steps left without an accumulator
    // keep the assignment they had.
    for (cmStep *s = step->getCmJob()->getFirstCoscheduleStep(cur); s != nullptr && a != nullptr;
         s = step->getCmJob()->getNextCoscheduleStep(cur)) {
        s->stepLock().pr();
        virtual_assign_single_step(s, a);
        s->stepLock().v();
        a = a->next_accumulator;
    }
    step->stepLock().pr();
}

void Hard::virtual_assign_single_step(cmStep *step, Accumulator *acc) {
    static const char *sig = "void Hard::virtual_assign_single_step(cmStep*, Accumulator*)";
    dprintfx(D_PERF_DETAIL, "virtual_assign_single_step: Entered\n");
    dprintfx(D_FULLDEBUG, "BF PR: virtual_assign_single_step(%s)\n", step->id().data());
    if (acc == nullptr) {
        dprintfx(D_PERF_DETAIL, "virtual_assign_single_step: Exiting(%d)\n", __LINE__);
        return;
    }
    VirtualSpaces *vs = virtual_spaces();
    const int saved_last = vs->last_index;
    // The range of spaces runs from current_index to the last one that starts before the step
    // ends. With spaces at times 0, 100 and 200, current_index 0 and 150 seconds remaining, the
    // last index becomes 1. The old value is put back at the end, so the caller's range survives.
    vs->last_index = computeLastInterferingVirtualSpace(step);

    const std::vector<Node *> nodes = nodes_of(step);
    const int node_count = static_cast<int>(nodes.size());
    // Each machine once, though several nodes may list it.
    std::vector<cmMachine *> locked = placement_machines(acc, node_count);
    // The locks stay held until the adapters' windows have been given back. As the list has no
    // duplicates, each p() here is matched by exactly one v() below.
    for (cmMachine *m : locked) {
        dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", sig, m->name().data());
        m->machine_lock.p();
        dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", sig, m->name().data());
    }

    int needed = 0;
    // Counts allocations, not tasks: nodes with 2 and 3 allocations need 5 entries however many
    // tasks they run. Allocations without a machine are counted too though skipped later, so the
    // sum is an upper bound for the writes into _run_mach.
    for (int k = 0; k < node_count && k < acc->max_nodes; k++) needed += acc->runlist[k].count();
    // _run_mach_size is the capacity and _run_mach_count the part in use. The array is replaced
    // only when it is too small, and it has at least one entry even for an empty placement.
    if (step->_run_mach == nullptr || step->_run_mach_size < needed) {
        delete[] step->_run_mach;
        step->_run_mach = new cmMachine *[needed > 0 ? needed : 1]();
        step->_run_mach_size = needed > 0 ? needed : 1;
    }
    step->_run_mach_count = 0;
    // Drops the records of an earlier assignment and gives every node its own list, which stays
    // empty when the accumulator has nothing for that node.
    step->_node_usages.assign(static_cast<size_t>(node_count), {});

    for (int k = 0; k < node_count && k < acc->max_nodes; k++) {
        Node *node = nodes[static_cast<size_t>(k)];
        const int initiators = node->initiatorCount(0);
        UiLink<Machine_Allocation> *cur = nullptr;
        for (Machine_Allocation *ma = acc->runlist[k].next(cur); ma != nullptr;
             ma = acc->runlist[k].next(cur)) {
            if (ma->machine == nullptr) continue;
            if (step->_run_mach_count == 0) step->_first_machine = ma->machine;
            // One entry per allocation, so a machine serving two nodes appears twice here although
            // it was locked once.
            step->_run_mach[step->_run_mach_count++] = ma->machine;
            // Offsets restart at zero for each allocation and advance by the node's initiator
            // count: with 4 initiators, three tasks get 0, 4 and 8.
            int offset = 0;
            for (int t = 0; t < ma->num_tasks; t++) {
                NodeMachineUsage usage{ma->machine, 1};
                usage.task_offset = offset;
                virtual_assign_task_instance(step, node, ma, &usage, offset, acc);
                offset += initiators;
                // Stored only after the assignment has filled it in, as the list receives the
                // usage in its finished state.
                step->_node_usages[static_cast<size_t>(k)].push_back(usage);
            }
        }
    }

    // Must run before the machine locks are released, so that others taking those locks don't see
    // the planned windows counted as used.
    virtual_free_res_adapters(step);

    for (cmMachine *m : locked) {
        m->machine_lock.v();
        dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", sig, m->name().data());
    }

    if (step->job_type == 4 || acc->zb_partition != nullptr) {
        if (acc->zb_partition != nullptr) {
            // The step's own request stays as it was asked for.
            acc->zb_partition->get_ref(sig);
            if (step->_zb_partition != nullptr) step->_zb_partition->rel_ref(sig);
            step->_zb_partition = acc->zb_partition;
            step->_zb_size_counted = 1;
            if (!acc->zb_partition->reuse_weights.empty())
                acc->zb_partition->get_interfering_partitions(step->rare().interfering_partitions);
            dprintfx(D_ALWAYS, "MZ: ZB: Step %s: assigned partition %s\n", step->id().data(),
                     acc->zb_partition->id.data());
        } else {
            dprintfx(D_ALWAYS,
                     "ZB: ERROR in %s: Accumulator object for Zorbane step %s does not contain a "
                     "pointer to partition. Data integrity error.\n",
                     "virtual_assign_single_step", step->id().data());
        }
    }
    vs->last_index = saved_last;
    dprintfx(D_PERF_DETAIL, "virtual_assign_single_step: Exiting(%d)\n", __LINE__);
}

void Hard::virtual_assign_task_instance(cmStep *step, Node *node, Machine_Allocation *ma,
                                        NodeMachineUsage *usage, int offset, Accumulator *acc) {
    // Goes first because the flags tested next belong to the same usage. Adapters are assigned
    // here only when the flags are zero, and virtual_free_res_adapters applies the same test when
    // giving windows back.
    virtual_assign_cpus_adps(usage, ma, node->initiatorCount(0), offset);
    if (usage->flags == 0)
        virtual_assign_adapters(step, node, ma, usage, acc != nullptr ? acc->task_count : 0,
                                acc != nullptr ? acc->fabric : 0);
}

void Hard::virtual_assign_cpus_adps(NodeMachineUsage *usage, Machine_Allocation *ma, int initiators,
                                    int offset) {
    if (usage == nullptr || ma == nullptr) return;
    usage->assignAffinityUsages(ma->cpu_usages, ma->adapter_usages, initiators, offset);
}

void Hard::virtual_assign_adapters(cmStep *step, Node *node, Machine_Allocation *ma,
                                   NodeMachineUsage *usage, int task_count, unsigned long) {
    dprintfx(D_PERF_DETAIL, "virtual_assign_adapters: Entered\n");
    if (ma == nullptr || ma->machine == nullptr || usage == nullptr) {
        dprintfx(D_PERF_DETAIL, "virtual_assign_adapters: Exiting(%d)\n", 8493);
        return;
    }
    cmMachine *m = ma->machine;
    const int initiators = node->initiatorCount(0);
    dprintfx(D_FULLDEBUG,
             "BF PR: virtual_assign_adapters(): step %s on machine %s task_count = %d\n",
             step->id().data(), m->name().data(), task_count);
    // A step that lists no adapters gets a generated request, and only for job type 1, on the
    // adapter that carries the machine's own name. Otherwise the requests that the placement
    // recorded as satisfied are assigned.
    if (step->adapters._list.count() == 0) {
        if (step->job_type == 1) {
            MzAdapter *a = nullptr;
            UiLink<MzAdapter> *cur = nullptr;
            for (MzAdapter *x = m->adapter_list._list.next(cur); x != nullptr;
                 x = m->adapter_list._list.next(cur))
                if (x->name == m->name()) {
                    a = x;
                    break;
                }
            if (a != nullptr) {
                AdapterReq req;
                req.name = a->name;
                req.comm = "NOT SPECIFIED";
                for (int i = 0; i < initiators; i++) {
                    MzError *e = a->assign(req, usage_for(usage, a), task_count, nullptr, 0, 1);
                    if (e != nullptr) {
                        explain(e);
                        // The same request is repeated for each initiator, so the first failure
                        // ends the loop. In the other branch a failure is logged and the walk goes
                        // on.
                        break;
                    }
                }
                dprintfx(D_FULLDEBUG,
                         "Adapter req't generated for step %s; adding adapter, Shared, IP, "
                         "protocol %s, tasks %d\n",
                         step->id().data(), req.comm.data(), initiators);
            }
        }
    } else {
        // Every initiator repeats the whole walk: 2 initiators and an adapter with 2 accepted
        // requests make 4 assignments, all into one usage record.
        for (int i = 0; i < initiators; i++) {
            UiLink<MzAdapter> *cur = nullptr;
            for (MzAdapter *a = m->adapter_list._list.next(cur); a != nullptr;
                 a = m->adapter_list._list.next(cur)) {
                if (!a->isUsable()) continue;
                auto it = ma->adp_allocations.find(a);
                // An adapter counts only if this allocation has an entry for it; the machine's
                // other adapters are passed over.
                if (it == ma->adp_allocations.end() || it->value == nullptr) continue;
                for (AdapterReq *r : it->value->satisfied_reqs) {
                    if (r == nullptr || !a->accepts(*r)) continue;
                    explain(a->assign(*r, usage_for(usage, a), task_count, it->value, 0, 1));
                    dprintfx(D_FULLDEBUG,
                             "Step %s has adapter req't; adding adapter, Not Shared %d, US %d, "
                             "protocol %s, tasks %d\n",
                             step->id().data(), r->sharing != AdapterReq::SHARED ? 1 : 0,
                             r->subsystem != AdapterReq::IP ? 1 : 0, r->comm.data(), initiators);
                }
            }
        }
    }
    dprintfx(D_PERF_DETAIL, "virtual_assign_adapters: Exiting(%d)\n", 8493);
}

void Hard::virtual_free_res_adapters(cmStep *step) {
    dprintfx(D_PERF_DETAIL, "virtual_free_res_adapters: Entered\n");
    // A planned window is not taken from the adapter now: what the
    // assignment took is given back, the usage keeps its record.
    for (std::vector<NodeMachineUsage> &node : step->_node_usages)
        for (NodeMachineUsage &u : node) {
            if (u.flags != 0) continue;
            for (MzAdapterUsage *au : u.adapter_usages) {
                MzSwitchAdapter *sw = dynamic_cast<MzSwitchAdapter *>(au->adapter);
                // Only switch adapters count windows, hence the cast. The count is held at zero or
                // above: 5 used less 2 gives 3, while 1 used less 2 gives 0. The record's own
                // windows value is left unchanged.
                if (sw != nullptr) sw->used_windows = std::max(0, sw->used_windows - au->windows);
            }
        }
    dprintfx(D_PERF_DETAIL, "virtual_free_res_adapters: Exiting(%d)\n", __LINE__);
}

void Hard::virtual_unassign_step(cmStep *step) {
    if (!(step->stepVars().flags & StepVars::FLAG_COSCHEDULE) || step->getCmJob() == nullptr) {
        virtual_unassign_single_step(step);
        return;
    }
    // Same lock exchange as in virtual_assign_step, but with p() for each step and for the final
    // retake, so the caller gets its step back held that way.
    step->stepLock().v();
    UiLink<Step> *cur = nullptr;
    for (cmStep *s = step->getCmJob()->getFirstCoscheduleStep(cur); s != nullptr;
         s = step->getCmJob()->getNextCoscheduleStep(cur)) {
        s->stepLock().p();
        virtual_unassign_single_step(s);
        s->stepLock().v();
    }
    step->stepLock().p();
}

void Hard::virtual_unassign_single_step(cmStep *step) {
    static const char *sig = "void Hard::virtual_unassign_single_step(cmStep*)";
    dprintfx(D_PERF_DETAIL, "virtual_unassign_single_step: Entered\n");
    dprintfx(D_FULLDEBUG, "BF PR: virtual_unassign_step(%s)\n", step->id().data());
    const string sid = step->id();
    // Cluster resources are cleared once by step id, before the per-machine ones, which are
    // reached through the usages and so need _node_usages still filled.
    if (MzCluster *c = step_cluster_of())
        for (int k = 0; k < c->resources.count(); k++) c->resources.at(k)->deleteUsage(sid);
    for (std::vector<NodeMachineUsage> &node : step->_node_usages)
        for (NodeMachineUsage &u : node) {
            if (u.machine != nullptr)
                for (int k = 0; k < u.machine->resources.count(); k++)
                    u.machine->resources.at(k)->deleteUsage(sid);
            // Has to happen before the lists are cleared below, since the usages are the only path
            // to these records here.
            u.unassignAffinityUsages();
        }
    step->_node_usages.clear();
    // Clears the full capacity, not just the used part, and keeps the array so that the next
    // assignment can reuse it.
    for (int i = 0; step->_run_mach != nullptr && i < step->_run_mach_size; i++)
        step->_run_mach[i] = nullptr;
    step->_run_mach_count = 0;
    step->_first_machine = nullptr;
    if (step->_zb_partition != nullptr) {
        step->_zb_partition->rel_ref(sig);
        // Nulling the pointer after the release means a second call finds no partition and
        // releases nothing twice.
        step->_zb_partition = nullptr;
        step->_zb_size_counted = 0;
    }
    dprintfx(D_PERF_DETAIL, "virtual_unassign_single_step: Exiting(%d)\n", __LINE__);
}
