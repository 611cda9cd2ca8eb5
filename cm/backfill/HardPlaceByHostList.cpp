// Placement by host list: each node of the step runs on the machine its
// user named for it, or the step does not start.
//
// Host names come from the user: they are only looked up in the table of
// the cluster's machines (never entered into it) and reach the reasons and
// the log only as arguments.
#include <climits>
#include <vector>

#include "cm/backfill/Accumulator.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/HardPlacementSteps.h"
#include "cm/scheduler/Machine_Allocation.h"
#include "cm/backfill/BackfillContext.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmReservation.h"
#include "cm/state/cmStep.h"
#include "coremz/model/Job.h"
#include "coremz/model/Machine.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzResource.h"
#include "coremz/model/MzRunpolicy.h"
#include "coremz/model/Node.h"
#include "coremz/model/StepScheduleResult.h"
#include "coremz/model/Task.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"

using namespace placement;

namespace {

// Gives the machine's run mode as text. A machine without a run policy, or with a mode other than
// batch or interactive, reads as "general". The placement below compares these texts as well as
// logging them, so changing a word here changes which steps are refused.
const char *mode_text(cmMachine *m) {
    MzRunpolicy *p = m->runpolicy();
    const int mode = p != nullptr ? p->machine_mode : MzRunpolicy::MODE_GENERAL;
    return mode == MzRunpolicy::MODE_BATCH         ? "batch"
           : mode == MzRunpolicy::MODE_INTERACTIVE ? "interactive"
                                                   : "general";
}

// Walks the context's server path from its first entry and compares pointers, not names, so m must
// be the very object held in the path. Without a backfill context the answer is false, and the
// caller then reports the machine as unavailable.
bool on_serverpath(cmMachine *m) {
    BackfillContext *n = BackfillContext::the();
    if (n == nullptr) return false;
    BT_Path::List list(0, 5);
    for (void *e = n->serverpath.path.locate_first(list); e != nullptr;
         e = n->serverpath.path.locate_next(list))
        if (e == m) return true;
    return false;
}

// The step asks for no processor affinity and the machine offers none.
bool affinity_exempt(cmStep *step, cmMachine *m) {
    // All four conditions must hold. A negative mcm_task_option counts as not set, so a value of 0
    // already makes the step subject to the affinity check.
    return m->rset_support_type == 3 && step->stepVars().rset.empty() &&
           step->stepVars().mcm_task_option < 0 && !step->pcore_req.taskAffinity();
}

// Whether the cluster's own (floating) consumable resources can serve one
// task instance of every node.
bool floating_resources_suffice(Scheduler *sched, const std::vector<Node *> &nodes) {
    // placement_cluster sets this to tell whether the cluster must be given back. When it stays
    // false the holder below adopts null and has nothing to release.
    bool release = false;
    MzCluster *cl = placement_cluster(sched, release);
    if (cl == nullptr) return true;
    RefHolder<MzCluster> held =
        RefHolder<MzCluster>::adopt(release ? cl : nullptr, "Hard::schedule_by_hostlist");
    bool ok = true;
    for (Node *n : nodes) {
        UiLink<Task> *tc = nullptr;
        // Only the node's first task is read, and a node without tasks asks for nothing and is
        // skipped. The request list is built anew for each node, so amounts are not added up
        // across nodes.
        Task *t = n->tasks._list.next(tc);
        if (t == nullptr) continue;
        ResourceReqList reqs;
        UiLink<ResourceReq> *rc = nullptr;
        // Amounts of zero or less are left out before the cast: as an unsigned 64-bit value, -1
        // would become an enormous request.
        for (ResourceReq *r = t->resources._list.next(rc); r != nullptr;
             r = t->resources._list.next(rc))
            if (r->amount > 0) reqs.add(r->name, static_cast<uint64_t>(r->amount));
        MzCluster::initializeResourceReqState(reqs, 0);
        // A refusal does not end the loop. The remaining nodes are still resolved, and one refusal
        // is enough to make the whole answer false.
        if (!cl->resolveResources(reqs, 1, nullptr, 0)) ok = false;
    }
    return ok;
}

}  // namespace

// Takes the nodes in order, finds the machine each one names, and adds an allocation to that
// node's runlist when every check passes. Returns 0 when all nodes are placed, 1 when every node
// left over was refused by check_resources with code 1, and -1 otherwise. Allocations made before
// a later node fails stay in acc; nothing here takes them back.
int Hard::schedule_by_hostlist(cmStep *step, Accumulator *acc, unsigned long long, int whatfor) {
    static const char *fn =
        "int Hard::schedule_by_hostlist(cmStep*, Accumulator*, unsigned long long, int)";
    static const char *tag = "Hard::schedule_by_hostlist";
    dprintfx(D_PERF_DETAIL, "schedule_by_hostlist: Entered\n");
    // The logged point tells which exit was taken and is separate from the result: leave(3, ...)
    // can return 1 or -1.
    auto leave = [](int point, int rc) {
        dprintfx(D_PERF_DETAIL, "schedule_by_hostlist: Exiting(%d)\n", point);
        return rc;
    };
    const string id = step->id();
    const std::vector<Node *> nodes = nodes_of(step);
    const int count = static_cast<int>(nodes.size());
    if (acc->max_nodes < count) return leave(1, -1);
    int nodes_to_go = count, adapter_failures = 0;
    // Once false it stays false. Later nodes are still looked up, so the user gets the reasons for
    // their hosts too, but a machine on its first check then stops before the affinity and adapter
    // probes.
    bool all_found = true;

    if (!floating_resources_suffice(this, nodes)) {
        add_reason(string("Floating consumable resources are not sufficient.\n"));
        return leave(4, -1);
    }
    // Null means no reservation limits the choice. The early returns stand above this line, and
    // the loop below leaves only at its end, so release_reservation is reached on every path from
    // here.
    cmReservation *res = running_inside(step);
    dprintfx(D_NEGOTIATE, "schedule_by_hostlist: cm_step node count is %d max_nodes is %d\n", count,
             acc->max_nodes);
    string why;
    for (int i = 0; i < count; i++) {
        Node *n = nodes[static_cast<size_t>(i)];
        const int h = n->host_list_index;
        // Checked before the cast to size_t, which would turn a negative index into a huge one.
        // With 4 hosts, indexes 0 to 3 pass and 4 is refused.
        if (h < 0 || h >= static_cast<int>(step->host_list.size())) {
            dprintfToBuf(why, 2, "Node %d of step %s names no host of its host list.\n", i,
                         id.data());
            add_reason(why);
            all_found = false;
            continue;
        }
        const string &host = step->host_list[static_cast<size_t>(h)];
        dprintfx(D_NEGOTIATE, "schedule_by_hostlist:host list index is %i, machine is %s\n", h,
                 host.data());
        // The reference find_machine gave goes with the holder, on every
        // path below.
        RefHolder<Machine> found =
            RefHolder<Machine>::adopt(Machine::find_machine(host.data()), tag);
        cmMachine *m = dynamic_cast<cmMachine *>(found.get());
        if (m == nullptr) {
            // The cast yields null both for an unknown name and for a Machine that is not a
            // cmMachine; both give the same reason.
            found.release();
            dprintfToBuf(why, 2, "Machine %s in hostlist is not in the cluster.\n", host.data());
            add_reason(why);
            all_found = false;
            continue;
        }
        if (res != nullptr && !res->holdsMachineIndex(m->machine_index)) {
            dprintfx(D_NEGOTIATE | D_RESERVATION,
                     "RES(schedule_by_hostlist): Machine %s is not in reservation %s.\n",
                     m->name().data(), res->id.data());
            dprintfToBuf(why, 2, "Machine %s in hostlist is not in reservation %s.\n", host.data(),
                         res->id.data());
            add_reason(why);
            all_found = false;
            continue;
        }
        if (!on_serverpath(m)) {
            dprintfToBuf(why, 2, "Machine %s in hostlist is unavailable.\n", m->name().data());
            add_reason(why);
            all_found = false;
            continue;
        }
        dprintfx(D_LOCKING, "%s: Requesting shared lock for machine %s.\n", fn, m->name().data());
        // The refusals above use continue because no lock is held yet. From here to the unlock at
        // the end of the loop body a refusal must clear examine instead, or the machine would stay
        // locked.
        m->machine_lock.pr();
        dprintfx(D_LOCKING, "%s: Acquired shared lock for machine %s.\n", fn, m->name().data());
        StepScheduleResult::setupMachineScheduleResult(m->name());
        dprintfx(D_NEGOTIATE, "schedule_by_hostlist:Step %s is looking at Machine %s\n", id.data(),
                 m->name().data());
        // 0 means the machine is not yet checked for this node and gets all tests; 1 means an
        // earlier check can be reused, so it goes straight to check_resources. Other answers rule
        // it out.
        const int reuse = reuse_check(step, acc, i, m);
        bool examine = reuse == 0 || reuse == 1;
        if (examine && reuse == 0) {
            if (!clear_of_reservations(step, m, whatfor,
                                       "RES(schedule_by_hostlist): Step %s: %s")) {
                examine = false;
            } else {
                const char *mode = mode_text(m);
                dprintfx(D_NEGOTIATE, "schedule_by_hostlist: machine %s mode is %s\n",
                         m->name().data(), mode);
                Job *job = step->job();
                // A step without a job is treated as batch, so an interactive-only machine refuses
                // it.
                const bool interactive = job != nullptr && job->isInteractive();
                if (!interactive && strcmpx(mode, "interactive") == 0) {
                    dprintfToBuf(why, 2,
                                 "Batch step %s cannot run on machine %s, machine mode is %s\n",
                                 id.data(), m->name().data(), mode);
                    add_reason(why);
                    dprintfx(D_NEGOTIATE, "%s", why.data());
                    all_found = false;
                    examine = false;
                } else if (interactive && strcmpx(mode, "batch") == 0) {
                    dprintfx(D_NEGOTIATE,
                             "Interactive step %s cannot run on machine %s, machine mode is %s\n",
                             id.data(), m->name().data(), mode);
                    dprintfToBuf(why, 2,
                                 "Interactive step cannot run on machine %s, machine mode is %s.\n",
                                 m->name().data(), mode);
                    add_reason(why);
                    all_found = false;
                    examine = false;
                } else if (!all_found) {
                    // An earlier node cannot be placed: this one is only
                    // looked at.
                    examine = false;
                } else {
                    // This allocation serves the affinity and adapter checks only and is released
                    // with its holder. A machine that passes gets a fresh one below.
                    RefHolder<Machine_Allocation> probe =
                        RefHolder<Machine_Allocation>::adopt(new_allocation(m, tag), tag);
                    int instances = 0x7fffffff;
                    // The order matters: the adapter check runs only when affinity is exempt or
                    // met, so a machine failing both reports affinity alone.
                    if (!affinity_exempt(step, m) &&
                        check_rset_usage(n, probe.get(), 1, instances) != 0) {
                        dprintfx(D_NEGOTIATE, "MCM check fails in machine %s for step %s\n",
                                 m->name().data(), id.data());
                        dprintfToBuf(why, 2,
                                     "Machine %s cannot be used: cannot meet the affinity "
                                     "requirement.\n",
                                     m->name().data());
                        add_reason(why);
                        examine = false;
                    } else if (step->adapters.count() > 0 &&
                               check_adapter_usage(step, n, probe.get(), 1, 2) <= 0) {
                        dprintfx(D_NEGOTIATE, "Adapter check fails in machine %s for step %s\n",
                                 m->name().data(), id.data());
                        dprintfToBuf(why, 2,
                                     "Machine %s cannot be used: cannot meet the adapter "
                                     "requirement.\n",
                                     m->name().data());
                        add_reason(why);
                        examine = false;
                    }
                    if (!examine)
                        dprintfx(D_LOCKING,
                                 " LOCK: Released lock for cm_machine for machine %s in "
                                 "Hard::schedule_by_hostlist\n",
                                 m->name().data());
                }
            }
        }
        if (examine) {
            Machine_Allocation *a = new_allocation(m, tag);
            // With whatfor 1 the resource check is skipped and the machine counts as fitting.
            const int rc = whatfor == 1 ? 0 : check_resources(n, a, reuse == 1);
            if (rc == 1) adapter_failures += 1;
            record_check(step, acc, i, m, rc);
            if (rc == 0) {
                // The runlist takes over the reference to the allocation, so only the refused
                // branch releases it.
                acc->runlist[i].insert_last(a);
                acc->task_count += n->initiatorCount(0);
                nodes_to_go -= 1;
            } else {
                a->rel_ref(tag);
            }
        }
        m->machine_lock.v();
        dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", fn, m->name().data());
    }
    release_reservation(res);
    if (nodes_to_go == 0) return leave(2, 0);
    dprintfx(D_NEGOTIATE,
             "by_hostlist: There are %d Node types failed(%d due to adapter resource), if these "
             "two number are not equal, no need to try next fabric.\n",
             nodes_to_go, adapter_failures);
    // For example, with 4 nodes and 1 placed, 3 remain: three failures with code 1 return 1. If
    // one of the three named an unknown host instead, the counts are 3 and 2 and the result is -1.
    return leave(3, nodes_to_go == adapter_failures ? 1 : -1);
}
