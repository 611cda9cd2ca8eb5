/*
 * Charges what a step consumes to machines, users, groups, classes, the cluster and the Zorbane
 * machine, and gives it back again. A charge has three phases: clear the requirement marks,
 * accumulate the step's needs into them, then apply the marks to the real or the virtual amounts.
 * The marks live in the shared counters themselves, so two charges must not interleave on the same
 * records, and applying without clearing first would charge what an earlier step left behind. Real
 * charges handle one step; virtual ones may cover a set of coscheduled steps, whose needs are
 * summed before they are applied once.
 */
#include "cm/backfill/PreemptResourcesTracker.h"

#include <algorithm>
#include <unordered_set>

#include "cm/state/AuxClassRec.h"
#include "cm/state/ClassRec.h"
#include "cm/state/GroupRec.h"
#include "cm/state/PreemptMarks.h"
#include "cm/state/ScaleAcrossStepData.h"
#include "cm/scheduler/Scheduler.h"
#include "cm/state/UserRec.h"
#include "cm/backfill/BackfillContext.h"
#include "cm/state/cmCpuManager.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmMcmManager.h"
#include "cm/state/cmPCoreManager.h"
#include "cm/scheduler/MachineWalkOrder.h"
#include "cm/state/cmStep.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzResource.h"
#include "coremz/model/Node.h"
#include "coremz/model/Task.h"
#include "coremz/runtime/debug.h"
#include "util/VirtualSpaces.h"
#include "cm/zorbane/cmZbMachine.h"

namespace {

typedef PreemptResourcesTracker PRT;

// What one charge reads of the cluster, looked up once per charge: the
// cluster whose consumables are charged and whether it is the scale-across
// main cluster.
// The Zorbane machine when the step has a partition on it; null otherwise.
cmZbMachine *zb_of(cmStep *s) {
    BackfillContext *n = BackfillContext::the();
    return n != nullptr && s->_zb_partition != nullptr ? n->zb_machine : nullptr;
}

struct Scope {
    // sa_main is computed from cl, which works because cl is declared first and members are
    // initialized in declaration order. Swapping the two declarations would read cl before it is
    // set.
    Scope() : cl(PRT::chargedCluster()), sa_main(cl != nullptr && cl->isScaleAcrossMain()) {}
    MzCluster *cl;
    bool sa_main;
    // Whether s is charged as the main cluster's share of a step across
    // clusters: no machine (its main node runs nothing of it), the task
    // total over every cluster. The main cluster's own steps are charged
    // where they run, as on any cluster.
    bool main_share(cmStep *s) const { return sa_main && s->isScaleAcross(); }
};

bool is_exclusive(cmStep *s) { return s->node_usage == 3 || s->node_usage == 4; }
bool dstg_class(cmStep *s) { return s->_class_rec != nullptr && s->_class_rec->data_stage_class; }
// Either of the two bits in the mask, 0x800 or 0x1000, is enough.
bool dstg_in_or_out(cmStep *s) { return (s->stepVars().flags & 0x1800) != 0; }

// The nodes of the step in order, each with its machine entries.
template <class F>
void each_node_machine(cmStep *s, F f) {
    // A null cursor starts the list at its head. The index i runs beside the node list, because
    // _node_usages is matched to the nodes by position only.
    UiLink<Node> *cur = nullptr;
    size_t i = 0;
    for (Node *n = s->nodes._list.next(cur); n != nullptr; n = s->nodes._list.next(cur), i++) {
        // A node past the end of the usages has no machine entry, and neither has any node after
        // it, so the walk can end here.
        if (i >= s->_node_usages.size()) break;
        for (const NodeMachineUsage &u : s->_node_usages[i])
            if (u.machine != nullptr) f(n, u);
    }
}

// The distinct machines of the step, in node and machine order: told apart
// by a scan of those kept so far while they are few, through a hash set when
// there are many.
void distinct_machines_into(cmStep *s, std::vector<cmMachine *> &out) {
    out.clear();
    each_node_machine(s, [&](Node *, const NodeMachineUsage &u) { out.push_back(u.machine); });
    if (out.size() < 2) return;
    // Compacts the vector in place: kept never passes i, so no entry is overwritten before it has
    // been read. With A, B, A, C the second A is found among the first two and dropped, C moves to
    // index 2, and the final resize to 3 leaves A, B, C.
    size_t kept = 0;
    if (out.size() <= 32) {
        for (size_t i = 0; i < out.size(); i++)
            if (std::find(out.begin(), out.begin() + static_cast<long>(kept), out[i]) ==
                out.begin() + static_cast<long>(kept))
                out[kept++] = out[i];
    } else {
        // The scan above costs at most 32 * 31 / 2 = 496 comparisons at its limit, but grows with
        // the square of the size; the set keeps large steps linear. Both branches keep the first
        // occurrence, so the order is the same whichever one runs.
        std::unordered_set<cmMachine *> seen;
        seen.reserve(out.size());
        for (size_t i = 0; i < out.size(); i++)
            if (seen.insert(out[i]).second) out[kept++] = out[i];
    }
    out.resize(kept);
}

std::vector<cmMachine *> distinct_machines(cmStep *s) {
    std::vector<cmMachine *> out;
    distinct_machines_into(s, out);
    return out;
}

// Builds new requests from names and amounts, so StepResources, which sets the mpl id of what it
// visits, works on this copy and not on the step's own requests.
ResourceReqList reqs_of(ContextList<ResourceReq> &l) {
    ResourceReqList out;
    UiLink<ResourceReq> *cur = nullptr;
    // Zero and negative amounts are left out. A negative one would become a huge number in the
    // cast to an unsigned type.
    for (ResourceReq *r = l._list.next(cur); r != nullptr; r = l._list.next(cur))
        if (r->amount > 0) out.add(r->name, static_cast<uint64_t>(r->amount));
    return out;
}

// Moves the requirement marks of the resources a list names by factor
// times each amount. Scope 2: the machine's resource only; 1: the
// machine's, else the cluster's; 4: the cluster's only. Unless all
// consumables count, only preemptable resources are touched. A name that
// no resource in scope has is skipped.
class StepResources : public ResourceReqFunctor {
  public:
    StepResources(bool all, int scope, MzResourceSet *machine, MzCluster *cl, uint64_t factor,
                  bool increase)
        : all(all), scope(scope), machine(machine), cl(cl), factor(factor), increase(increase) {}
    bool operator()(MzResourceReq *req) override {
        req->set_mpl_id(0);
        if (!req->isActive(0)) return true;
        MzResource *r = nullptr;
        // The masks encode the scopes: 0x3 matches 1 and 2, 0x5 matches 1 and 4. Scope 1 therefore
        // tries the machine and then the cluster, scope 2 stops at the machine, and scope 4 goes
        // straight to the cluster.
        if ((scope & 0x3) && machine != nullptr) r = machine->getResource(req->name(), 0);
        if (r == nullptr && (scope & 0x5) && cl != nullptr)
            r = cl->resources.getResource(req->name(), 0);
        if (r == nullptr) return true;
        // The test applies to the resource that was found. A machine resource that is not
        // preemptable ends the search, with no second try at a cluster resource of the same name.
        if (!all && !r->isPreemptable()) return true;
        // For a task requirement the factor is the number of tasks: 4 tasks that ask for 2 each
        // move the mark by 8.
        uint64_t n = factor * req->amount();
        if (increase)
            r->current().increaseRequirement(n);
        else
            r->current().decreaseRequirement(n);
        return true;
    }

  private:
    bool all;
    int scope;
    MzResourceSet *machine;
    MzCluster *cl;
    uint64_t factor;
    bool increase;
};

void walk_task_reqs(Node *n, StepResources &f) {
    UiLink<Task> *cur = nullptr;
    for (Task *t = n->tasks._list.next(cur); t != nullptr; t = n->tasks._list.next(cur)) {
        ResourceReqList l = reqs_of(t->resources);
        l.traverse(f);
    }
}

void reset_resources(MzResourceSet &set) {
    // Clears every resource of the set and not just those the step names, because consume_marked
    // and apply_virtual walk the whole set later and would charge a mark left by another step.
    for (int i = 0; i < set.count(); i++) set.at(i)->current().resetRequirement();
}

// Instances on this machine times initiators per instance: 2 instances of a node with 4 initiators
// give 8 tasks.
int task_count(Node *n, const NodeMachineUsage &u) { return u.instances * n->initiatorCount(0); }

// The steps a set operation covers: the job's coscheduled steps when asked
// and the step is one of them, else the step alone.
std::vector<cmStep *> step_set(cmStep *s, bool coscheduled) {
    std::vector<cmStep *> out;
    Job *j = s->job();
    // The step itself must carry the coschedule flag; asking for the set is not enough. The walk
    // below then finds the step among its job's steps together with its partners.
    if (coscheduled && (s->stepVars().flags & StepVars::FLAG_COSCHEDULE) && j != nullptr) {
        UiLink<Step> *cur = nullptr;
        for (Step *t = j->steps._list.next(cur); t != nullptr; t = j->steps._list.next(cur)) {
            cmStep *c = dynamic_cast<cmStep *>(t);
            if (c != nullptr && (c->stepVars().flags & StepVars::FLAG_COSCHEDULE)) out.push_back(c);
        }
    }
    // Keeps the result from ever being empty: a step that is not coscheduled or has no job stands
    // alone. Callers rely on a size of 1 to mean that nothing is shared.
    if (out.empty()) out.push_back(s);
    return out;
}

// The machine's affinity managers (null where it has none).
cmCpuManager *cpu_mgr(cmMachine *m) { return dynamic_cast<cmCpuManager *>(m->cpuManager()); }
cmMcmManager *mcm_mgr(cmMachine *m) { return dynamic_cast<cmMcmManager *>(m->mcmManager()); }
cmPCoreManager *core_mgr(cmMachine *m) { return dynamic_cast<cmPCoreManager *>(m->pcoreManager()); }

}  // namespace

MzCluster *PreemptResourcesTracker::chargedCluster() {
    // A cluster set here takes precedence over the scheduler's. The result is null when there is
    // no context or no scheduler, and the callers test for that. Scope keeps the pointer, so one
    // virtual charge works on the same cluster from clearing to applying.
    if (cluster != nullptr) return cluster;
    BackfillContext *n = BackfillContext::the();
    return n != nullptr && n->scheduler != nullptr ? n->scheduler->resource_cluster.load()
                                                   : nullptr;
}

const char *PreemptResourcesTracker::toString(int method) {
    switch (method) {
        case SUSPEND:
            return "SUSPEND";
        case TERMINATE:
            return "TERMINATE";
        case ASSIGN_STEP:
            return "ASSIGN_STEP";
        case ASSIGN_SUSPENDED_STEP:
            return "ASSIGN_SUSPENDED_STEP";
        default:
            return "UNDEFINED";
    }
}

namespace {

// The requirement marks of every counter the step can touch cleared; the
// step's distinct machines given.
void reset_requirements(cmStep *s, const std::vector<cmMachine *> &machines, const Scope &scope) {
    // Must clear at least what accumulate can mark under any method. A counter added there but not
    // here would carry its mark from one charge into the next.
    const bool traced = dprintf_flag_is_set(D_PERF_DETAIL);
    if (traced) dprintfx(D_PERF_DETAIL, "initializeRequirementsOnResources: Entered\n");
    if (cmZbMachine *zb = zb_of(s)) zb->initializeRequirementsOnResources(s->_zb_partition);
    if (UserRec *u = s->_user_rec) {
        u->steps_running.resetRequirement();
        u->cur_total_tasks.resetRequirement();
    }
    if (GroupRec *g = s->_group_rec) {
        g->steps_running.resetRequirement();
        g->cur_total_tasks.resetRequirement();
    }
    if (ClassRec *c = s->_class_rec) {
        c->steps_running.resetRequirement();
        c->num_init_avail.resetRequirement();
        c->num_node_avail.resetRequirement();
        c->cur_total_tasks.resetRequirement();
    }
    if (AuxClassRec *a = s->_user_class_rec) {
        a->steps_running.resetRequirement();
        a->cur_total_tasks.resetRequirement();
    }
    if (cmMachine *m = s->_schedd_machine) m->steps_scheduled.resetRequirement();
    // A main share marks no machine, so none is cleared. Clearing, accumulating and applying all
    // use this same test; if one of them differed, machine marks would be applied without having
    // been reset, or set without being applied.
    if (!scope.main_share(s)) {
        for (cmMachine *m : machines) {
            m->steps_running.resetRequirement();
            m->tasks_running.resetRequirement();
            m->dstg_tasks_run.resetRequirement();
            m->exclusive_use.resetRequirement();
            // Clears the initiators of all run classes on the machine, though accumulate marks
            // just the one of the step's class, since the last charge may have been for a step of
            // another class.
            m->runclasses.do_scan(
                [](RunClassRec *r, void *, void *) { r->initiators_in_use.resetRequirement(); },
                nullptr, nullptr);
            reset_resources(m->resources);
            if (cmCpuManager *c = cpu_mgr(m)) c->initializeRequirementsOnResources();
            if (cmMcmManager *c = mcm_mgr(m)) c->initializeRequirementsOnResources();
            if (cmPCoreManager *c = core_mgr(m)) c->initializeRequirementsOnResources();
        }
    }
    if (MzCluster *c = scope.cl) reset_resources(c->resources);
    if (traced) dprintfx(D_PERF_DETAIL, "initializeRequirementsOnResources: Exiting\n");
}

}  // namespace

void PreemptResourcesTracker::initializeRequirementsOnResources(cmStep *s, int) {
    const Scope scope;
    // The method does not matter for clearing, so the second parameter has no name. A main share
    // gets an empty list, which saves the walk over its nodes.
    reset_requirements(s, scope.main_share(s) ? std::vector<cmMachine *>() : distinct_machines(s),
                       scope);
}

namespace {

// The accumulation of one step, signed: +1 adds, -1 takes off.
void accumulate(cmStep *s, int method, int sign, const Scope &scope) {
    typedef PreemptResourcesTracker P;
    // The two flags split the four methods: TERMINATE counts steps and all consumables, SUSPEND
    // counts steps but only preemptable consumables, ASSIGN_STEP leaves the step counts and takes
    // all consumables, and ASSIGN_SUSPENDED_STEP leaves the step counts and takes only the
    // preemptable ones.
    const bool steps_counted = method != P::ASSIGN_STEP && method != P::ASSIGN_SUSPENDED_STEP;
    const bool all = method != P::SUSPEND && method != P::ASSIGN_SUSPENDED_STEP;
    MzCluster *cl = scope.cl;
    const bool dstg = dstg_class(s);
    int total = 0;
    if (cmZbMachine *zb = zb_of(s)) {
        if (sign > 0)
            zb->increaseRequirementsOnResourcesBy(s->_zb_partition);
        else
            zb->decreaseRequirementsOnResourcesBy(s->_zb_partition);
    }
    if (!scope.main_share(s)) {
        each_node_machine(s, [&](Node *node, const NodeMachineUsage &u) {
            cmMachine *m = u.machine;
            // Marks add up over the entries: if two nodes of the step run 3 and 5 tasks on the
            // same machine, its task mark reaches 8 and total is 8 as well. That is why the marks
            // must later be applied once per machine and not once per node.
            const int n = task_count(node, u);
            total += n;
            if (sign > 0) {
                m->steps_running.increaseRequirement(1);
                // The tasks of a data staging class go to their own counter, so exactly one of the
                // two counters moves by n and the other by 0.
                m->tasks_running.increaseRequirement(dstg ? 0 : n);
                m->dstg_tasks_run.increaseRequirement(dstg ? n : 0);
                // Exclusive use is a yes or no for the machine, so the mark stops at 1 however
                // many nodes of the step share it.
                if (is_exclusive(s) && m->exclusive_use.getAmountRequirement() < 1)
                    m->exclusive_use.increaseRequirement(1);
                // A step of a data staging class takes initiators only when one of its two stage
                // flags is set; otherwise its mark moves by 0. Steps of other classes take n.
                if (s->_class_rec != nullptr)
                    if (RunClassRec *r = m->get_runclass(s->_class_rec))
                        r->initiators_in_use.increaseRequirement(!dstg || dstg_in_or_out(s) ? n
                                                                                            : 0);
            } else {
                m->decreaseRequirementsOnResources(cmMachine::EXECUTE, s, dstg ? 0 : n,
                                                   is_exclusive(s), s, dstg ? n : 0);
            }
            // The CPUs its tasks are bound to.
            cmCpuManager *cpu = cpu_mgr(m);
            cmMcmManager *mcm = mcm_mgr(m);
            cmPCoreManager *core = core_mgr(m);
            const std::vector<CpuUsage *> &bound = u.cpu_usages;
            // Each bound CPU usage is marked in whichever managers the machine has. The core
            // manager also gets the step's core requirement, so pcore_req must be the same when
            // the marks are taken off as when they were added.
            for (CpuUsage *c : bound) {
                if (sign > 0) {
                    if (mcm) mcm->increaseRequirementsOnResources(c);
                    if (core) core->increaseRequirementsOnResources(c, s->pcore_req);
                    if (cpu) cpu->increaseRequirementsOnResources(c);
                } else {
                    if (mcm) mcm->decreaseRequirementsOnResources(c);
                    if (core) core->decreaseRequirementsOnResources(c, s->pcore_req);
                    if (cpu) cpu->decreaseRequirementsOnResources(c);
                }
            }
            // Node requirements count once per machine entry and stay on the machine (scope 2).
            // Task requirements are multiplied by n and may fall back to the cluster (scope 1). A
            // node asking for 1 and tasks asking for 2 with n = 4 mark 1 and 8.
            StepResources node_level(all, 2, &m->resources, nullptr, 1, sign > 0);
            ResourceReqList nl = reqs_of(node->resources);
            nl.traverse(node_level);
            StepResources task_level(all, 1, &m->resources, cl, static_cast<uint64_t>(n), sign > 0);
            walk_task_reqs(node, task_level);
        });
    } else {
        // The main cluster of a scale-across step touches no machine: it
        // charges the step's task total over every cluster (the commit's).
        if (s->_scale_across_step_data != nullptr) total = s->getScaleAcross()._total_tasks;
    }
    const int k = sign > 0 ? (steps_counted ? 1 : 0) : 1;
    // The sign picks the direction, so callers pass plain counts and do not negate them.
    auto move = [sign](ResourceAmount<int> &a, int v) {
        if (sign > 0)
            a.increaseRequirement(v);
        else
            a.decreaseRequirement(v);
    };
    if (UserRec *u = s->_user_rec) {
        move(u->steps_running, k);
        move(u->cur_total_tasks, total);
    }
    if (GroupRec *g = s->_group_rec) {
        move(g->steps_running, k);
        move(g->cur_total_tasks, total);
    }
    if (AuxClassRec *a = s->_user_class_rec) {
        move(a->steps_running, 1);
        move(a->cur_total_tasks, total);
    }
    if (ClassRec *c = s->_class_rec) {
        move(c->steps_running, k);
        move(c->cur_total_tasks, total);
        // No run class of a machine was marked for a main share, so its initiators are marked on
        // the class record instead.
        if (scope.main_share(s)) move(c->num_init_avail, total);
    }
    if (cmMachine *m = s->_schedd_machine) {
        if (sign > 0) {
            if (steps_counted) m->steps_scheduled.increaseRequirement(1);
        } else {
            m->decreaseRequirementsOnResources(cmMachine::SCHEDD, s, 0, 0, nullptr, 0);
        }
    }
}

}  // namespace

void PreemptResourcesTracker::increaseRequirementsOnResourcesBy(cmStep *s, int method) {
    dprintfx(D_PERF_DETAIL, "increaseRequirementsOnResourcesBy: Entered\n");
    // Adds to whatever the marks already hold. The caller clears them first, unless the needs of
    // several steps are to be summed before they are applied.
    accumulate(s, method, 1, Scope());
    dprintfx(D_PERF_DETAIL, "increaseRequirementsOnResourcesBy: Exiting\n");
}

void PreemptResourcesTracker::decreaseRequirementsOnResourcesBy(cmStep *s, int method) {
    dprintfx(D_PERF_DETAIL, "decreaseRequirementsOnResourcesBy: Entered\n");
    // Takes the step out of marks that already include it. Only the marks move here; the real and
    // virtual amounts stay as they are.
    accumulate(s, method, -1, Scope());
    dprintfx(D_PERF_DETAIL, "decreaseRequirementsOnResourcesBy: Exiting\n");
}

void PreemptResourcesTracker::decreaseRealResourcesBy(cmStep *s, int method) {
    dprintfx(D_NEGOTIATE, "BF PR: VR -R..V%d(%s by %s)\n", virtual_spaces()->last_index,
             s->id().data(), toString(method));
    // The order matters: the marks must hold this step and nothing else when the last call turns
    // them into real consumption.
    initializeRequirementsOnResources(s, method);
    increaseRequirementsOnResourcesBy(s, method);
    decreaseRealResourcesByRequirements(s, method);
}

namespace {

void consume_marked(MzResourceSet &set, const string &id) {
    for (int i = 0; i < set.count(); i++) {
        MzResource *r = set.at(i);
        uint64_t q = r->current().getBoundedAmountRequirement();
        // Consumption is booked under the step's id, and a resource without a mark gets no booking
        // at all.
        if (q != 0) r->consume(q, id);
    }
}

}  // namespace

void PreemptResourcesTracker::decreaseRealResourcesByRequirements(cmStep *s, int method) {
    dprintfx(D_PERF_DETAIL, "decreaseRealResourcesByRequirements: Entered\n");
    const string id = s->id();
    // The marks must already have been made for this step. The test matches the one used in
    // accumulating, so the machines visited here are those that were marked.
    const bool main_share = Scope().main_share(s);
    if (!main_share) {
        // Each machine takes its requirement once, however many nodes of
        // the step use it: the requirement already holds all of them.
        for (cmMachine *m : distinct_machines(s)) {
            // Only ASSIGN_STEP raises this flag; a suspended step that is assigned again leaves
            // the machine's flags alone.
            if (method == ASSIGN_STEP) m->state_flags |= cmMachine::STEPS_ASSIGNED;
            m->decreaseRealResourcesByRequirements(cmMachine::EXECUTE);
            consume_marked(m->resources, id);
            // The affinity managers are charged only once the machine has this flag. Until then
            // the step goes to the machine's recovery list, while its other resources have been
            // taken above all the same.
            if (m->state_flags & cmMachine::FIRST_STARTD_UPDATE) {
                if (cmMcmManager *c = mcm_mgr(m)) c->decreaseRealResourcesByRequirements();
                if (cmPCoreManager *c = core_mgr(m)) c->decreaseRealResourcesByRequirements();
                if (cmCpuManager *c = cpu_mgr(m)) c->decreaseRealResourcesByRequirements();
            } else {
                // Looks for the step first, so a repeated charge neither lists it twice nor takes
                // a second reference.
                bool listed = false;
                UiLink<Step> *cur = nullptr;
                for (Step *t = m->unaccounted_recovery_steps_list.next(cur); t != nullptr;
                     t = m->unaccounted_recovery_steps_list.next(cur))
                    if (t == s) listed = true;
                if (!listed) {
                    dprintfx(D_FULLDEBUG, "Adding step %s to unaccounted_recovery_steps_list.\n",
                             id.data());
                    // The list entry has a reference of its own, taken before the insert, so the
                    // step cannot go away while the machine still points to it.
                    s->get_ref("unaccounted_recovery_steps_list");
                    m->unaccounted_recovery_steps_list.insert_last(s);
                }
            }
        }
    }
    if (UserRec *u = s->_user_rec) {
        u->steps_running.decreaseRealResourcesByRequirements();
        u->cur_total_tasks.decreaseRealResourcesByRequirements();
    }
    if (GroupRec *g = s->_group_rec) {
        g->steps_running.decreaseRealResourcesByRequirements();
        g->cur_total_tasks.decreaseRealResourcesByRequirements();
    }
    if (AuxClassRec *a = s->_user_class_rec) {
        a->steps_running.decreaseRealResourcesByRequirements();
        a->cur_total_tasks.decreaseRealResourcesByRequirements();
    }
    if (ClassRec *c = s->_class_rec) {
        c->steps_running.decreaseRealResourcesByRequirements();
        c->cur_total_tasks.decreaseRealResourcesByRequirements();
        // Follows accumulate: the class record's initiators carry a mark only for a main share.
        // Other steps take theirs through the run classes of their machines.
        if (main_share) c->num_init_avail.decreaseRealResourcesByRequirements();
    }
    // The same two methods that leave steps_scheduled unmarked in accumulate also skip the
    // scheduling machine here.
    if (method != ASSIGN_STEP && method != ASSIGN_SUSPENDED_STEP && s->_schedd_machine)
        s->_schedd_machine->decreaseRealResourcesByRequirements(cmMachine::SCHEDD);
    if (MzCluster *c = PRT::chargedCluster()) consume_marked(c->resources, id);
    if (cmZbMachine *zb = zb_of(s)) zb->decreaseRealResourcesByRequirements(s, s->_zb_partition);
    // Set once all counters have moved, so the flag and the field stand for a completed charge.
    s->_cm_flags |= cmStep::CM_REAL_RESOURCES;
    s->_real_resources_decreased = 1;
    dprintfx(D_PERF_DETAIL, "decreaseRealResourcesByRequirements: Exiting\n");
}

namespace {

// The machines of each step of a set, each step's distinct ones.
struct SetMachines {
    // The two vectors run in parallel: machines[i] belongs to steps[i]. A machine is listed once
    // per step but may appear under several steps, which apply_requirements sorts out.
    std::vector<cmStep *> steps;
    std::vector<std::vector<cmMachine *>> machines;
};

SetMachines machines_of_set(cmStep *s, bool coscheduled) {
    SetMachines out;
    out.steps = step_set(s, coscheduled);
    out.machines.resize(out.steps.size());
    for (size_t i = 0; i < out.steps.size(); i++) out.machines[i] = distinct_machines(out.steps[i]);
    return out;
}

void apply_virtual(ResourceAmount<int> &a, bool increase) {
    if (increase)
        a.increaseVirtualResourcesByRequirements();
    else
        a.decreaseVirtualResourcesByRequirements();
}

void apply_virtual(MzResourceSet &set, bool increase) {
    for (int i = 0; i < set.count(); i++) {
        MzResourceAmount &a = set.at(i)->current();
        if (increase)
            a.increaseVirtualResourcesByRequirements();
        else
            a.decreaseVirtualResourcesByRequirements();
    }
}

// Whether p is met for the first time in this charge: the records a set of
// steps shares are charged once. A set of one step shares nothing, and its
// machines are distinct already.
template <class T>
bool first_time(std::vector<const void *> &seen, const T *p, bool single) {
    // Applying a shared record per step would count it too often, because its mark already holds
    // the sum. Two steps of one user with 4 and 6 tasks leave a mark of 10; applied for each step,
    // it would move the virtual amount by 20.
    if (single) return true;
    if (std::find(seen.begin(), seen.end(), static_cast<const void *>(p)) != seen.end())
        return false;
    seen.push_back(p);
    return true;
}

// Applies the requirement marks to the virtual amounts of the current range.
void apply_requirements(const SetMachines &set, int delta, bool increase, const Scope &scope) {
    const bool single = set.steps.size() == 1;
    std::unordered_set<cmMachine *> machines;
    std::vector<const void *> users, groups, uclasses, classes, schedds;
    for (size_t k = 0; k < set.steps.size(); k++) {
        cmStep *t = set.steps[k];
        // Applied for every step without a test for repeats, since each call is limited to the
        // step's own partition.
        if (cmZbMachine *zb = zb_of(t)) {
            if (increase)
                zb->increaseVirtualResourcesByRequirements(t->_zb_partition);
            else
                zb->decreaseVirtualResourcesByRequirements(t->_zb_partition);
        }
        if (!scope.main_share(t)) {
            for (cmMachine *m : set.machines[k]) {
                // For a set of several steps, a machine already handled under an earlier step is
                // passed over, because its marks hold the needs of all of them. A single step
                // skips the hash set.
                if (!single && !machines.insert(m).second) continue;
                // The walks' order puts the machines with virtually
                // preempted steps first: it moves only when the machine
                // joins or leaves them, not at a charge of a later space
                // (no change of the count) or from one such step to two.
                const bool freed = m->virtuallyPreemptedStepCount != 0;
                // An increase stands for a step that is virtually gone, so it raises the count of
                // such steps on the machine. The decrease that undoes it must come with the same
                // delta, or the count never returns to its old value.
                if (increase) {
                    m->increaseVirtualResourcesByRequirements(cmMachine::EXECUTE);
                    m->virtuallyPreemptedStepCount += delta;
                } else {
                    m->decreaseVirtualResourcesByRequirements(cmMachine::EXECUTE);
                    m->virtuallyPreemptedStepCount -= delta;
                }
                if ((m->virtuallyPreemptedStepCount != 0) != freed)
                    MachineWalkOrder::preemption_moved();
                apply_virtual(m->resources, increase);
                if (cmCpuManager *c = cpu_mgr(m)) {
                    if (increase)
                        c->increaseVirtualResourcesByRequirements();
                    else
                        c->decreaseVirtualResourcesByRequirements();
                }
                if (cmMcmManager *c = mcm_mgr(m)) {
                    if (increase)
                        c->increaseVirtualResourcesByRequirements();
                    else
                        c->decreaseVirtualResourcesByRequirements();
                }
                if (cmPCoreManager *c = core_mgr(m)) {
                    if (increase)
                        c->increaseVirtualResourcesByRequirements();
                    else
                        c->decreaseVirtualResourcesByRequirements();
                }
            }
        }
        // Users, groups, user classes, classes and scheduling machines each have their own list of
        // records seen, and every record is applied at its first step only.
        if (UserRec *u = t->_user_rec)
            if (first_time(users, u, single)) {
                apply_virtual(u->steps_running, increase);
                apply_virtual(u->cur_total_tasks, increase);
            }
        if (GroupRec *g = t->_group_rec)
            if (first_time(groups, g, single)) {
                apply_virtual(g->steps_running, increase);
                apply_virtual(g->cur_total_tasks, increase);
            }
        if (AuxClassRec *a = t->_user_class_rec)
            if (first_time(uclasses, a, single)) {
                apply_virtual(a->steps_running, increase);
                apply_virtual(a->cur_total_tasks, increase);
            }
        if (ClassRec *c = t->_class_rec)
            if (first_time(classes, c, single)) {
                apply_virtual(c->steps_running, increase);
                apply_virtual(c->cur_total_tasks, increase);
                if (scope.main_share(t)) apply_virtual(c->num_init_avail, increase);
            }
        if (cmMachine *m = t->_schedd_machine)
            if (first_time(schedds, m, single)) {
                if (increase)
                    m->increaseVirtualResourcesByRequirements(cmMachine::SCHEDD);
                else
                    m->decreaseVirtualResourcesByRequirements(cmMachine::SCHEDD);
            }
    }
    // Outside the loop, because the cluster's marks hold the sum over all steps of the set and may
    // be applied only once.
    if (MzCluster *c = scope.cl) apply_virtual(c->resources, increase);
}

void virtual_by_requirements(cmStep *s, int delta, bool coscheduled, bool increase) {
    // Works on marks the caller has prepared: nothing is cleared or accumulated here, and delta
    // comes from the caller instead of being derived from the range.
    const Scope scope;
    apply_requirements(machines_of_set(s, coscheduled), delta, increase, scope);
}

// Marks the requirements of the set (each step's machines given) and applies
// them to the current range.
void charge_set(const SetMachines &set, cmStep *s, int method, bool increase, const Scope &scope) {
    typedef PreemptResourcesTracker P;
    VirtualSpaces *vs = virtual_spaces();
    const int from = vs->current_index, to = vs->last_index;
    if (dprintf_flag_is_set(D_NEGOTIATE))
        dprintfx(D_NEGOTIATE,
                 increase ? "BF PR: VR +V%d..%d(%s by %s)\n" : "BF PR: VR -V%d..%d(%s by %s)\n",
                 from, to, s->id().data(), P::toString(method));
    // An empty range of spaces charges nothing and leaves the marks as they were. The trace line
    // above is written even then.
    if (from > to) return;
    // All steps are cleared before the first one is accumulated. Doing both in one loop would wipe
    // the marks an earlier step had just left on a machine, user or class it shares with the next.
    for (size_t k = 0; k < set.steps.size(); k++)
        reset_requirements(set.steps[k], set.machines[k], scope);
    // Charged at every move of the availability space: the trace's flag is
    // asked once.
    const bool traced = dprintf_flag_is_set(D_PERF_DETAIL);
    for (cmStep *t : set.steps) {
        if (traced) dprintfx(D_PERF_DETAIL, "increaseRequirementsOnResourcesBy: Entered\n");
        accumulate(t, method, 1, scope);
        if (traced) dprintfx(D_PERF_DETAIL, "increaseRequirementsOnResourcesBy: Exiting\n");
    }
    const char *what = increase ? "increaseVirtualResourcesByRequirements"
                                : "decreaseVirtualResourcesByRequirements";
    if (traced) dprintfx(D_PERF_DETAIL, "%s: Entered\n", what);
    // The count of virtually preempted steps moves only when the range starts at space 0: a charge
    // of 0..3 passes 1, a charge of 2..5 passes 0. A step charged again for later spaces is thus
    // not counted twice.
    apply_requirements(set, from == 0 ? 1 : 0, increase, scope);
    if (traced) dprintfx(D_PERF_DETAIL, "%s: Exiting\n", what);
}

void virtual_by(cmStep *s, int method, bool coscheduled, bool increase) {
    const Scope scope;
    // Takes no machine lock, unlike changeVirtualResourcesLockingMachinesBy, so locking is up to
    // the caller.
    charge_set(machines_of_set(s, coscheduled), s, method, increase, scope);
}

}  // namespace

void PreemptResourcesTracker::decreaseVirtualResourcesBy(cmStep *s, int method, bool cosched) {
    virtual_by(s, method, cosched, false);
}

void PreemptResourcesTracker::increaseVirtualResourcesBy(cmStep *s, int method, bool cosched) {
    virtual_by(s, method, cosched, true);
}

void PreemptResourcesTracker::decreaseVirtualResourcesByRequirements(cmStep *s, int, int delta,
                                                                     bool cosched) {
    dprintfx(D_PERF_DETAIL, "decreaseVirtualResourcesByRequirements: Entered\n");
    // The marks must be in place already, from initializeRequirementsOnResources and
    // increaseRequirementsOnResourcesBy. The unnamed parameter is the method, which has no effect
    // at this stage because it has already shaped the marks.
    virtual_by_requirements(s, delta, cosched, false);
    dprintfx(D_PERF_DETAIL, "decreaseVirtualResourcesByRequirements: Exiting\n");
}

void PreemptResourcesTracker::increaseVirtualResourcesByRequirements(cmStep *s, int, int delta,
                                                                     bool cosched) {
    dprintfx(D_PERF_DETAIL, "increaseVirtualResourcesByRequirements: Entered\n");
    virtual_by_requirements(s, delta, cosched, true);
    dprintfx(D_PERF_DETAIL, "increaseVirtualResourcesByRequirements: Exiting\n");
}

void PreemptResourcesTracker::changeVirtualResourcesLockingMachinesBy(cmStep *s, int method,
                                                                      bool increase) {
    // The availability space charges a step at every move of its index: the
    // set is kept for the next charge of this thread (nothing in a charge
    // charges another step).
    thread_local SetMachines set;
    // Every part of the kept set is overwritten: one step, one machine list, and
    // distinct_machines_into empties that list before filling it. Nothing of the previous step
    // remains except the allocated memory.
    set.steps.assign(1, s);
    set.machines.resize(1);
    distinct_machines_into(s, set.machines[0]);
    // The list has no duplicates, so each machine is locked once and unlocked once. The locks are
    // held from before the marks are cleared until they are applied, which keeps other holders of
    // these locks from seeing or changing half-made marks.
    for (cmMachine *m : set.machines[0])
        mz_write_lock(m->machine_lock, "cm_machine",
                      "static void PreemptResourcesTracker::lockMachinesOf(cmStep*, "
                      "MachineTable*, bool)");
    charge_set(set, s, method, increase, Scope());
    // Unlocks from the same list that was locked, which the charge takes as const and leaves
    // unchanged.
    for (cmMachine *m : set.machines[0])
        mz_unlock(m->machine_lock, "cm_machine",
                  "static void PreemptResourcesTracker::unlockMachinesOf(cmStep*)");
}

// ------------------------------------------------------------ locking

void PreemptResourcesTracker::lockMachinesOf(cmStep *s, MachineTable *table, bool coscheduled) {
    static const char *who =
        "static void PreemptResourcesTracker::lockMachinesOf(cmStep*, "
        "MachineTable*, bool)";
    // Coscheduled steps may share machines, and only the table tells which are locked already.
    // Without one the call returns with no machine locked, so the caller has nothing to unlock.
    if (coscheduled && table == nullptr) return;
    for (cmStep *t : step_set(s, coscheduled)) {
        for (cmMachine *m : distinct_machines(t)) {
            if (table != nullptr) {
                string key(m->name());
                // A machine found in the table was locked for an earlier step or by an earlier
                // call with the same table, and is not locked again.
                if (table->find(key) != table->end()) continue;
                mz_write_lock(m->machine_lock, "cm_machine", who);
                // Entered right after the lock is taken, so the table lists what has to be
                // unlocked. Machines are told apart by name here, not by address.
                table->insert(key, m);
            } else {
                // With no table nothing is recorded, and unlockMachinesOf(s) later works the
                // machines out from the step again. The step's machine entries must not change in
                // between.
                mz_write_lock(m->machine_lock, "cm_machine", who);
            }
        }
    }
}

void PreemptResourcesTracker::lockMachinesOf(std::vector<cmMachine *> &machines) {
    // The list is taken as it stands, without a test for null or repeated entries, so the caller
    // must supply distinct machines.
    for (cmMachine *m : machines)
        mz_write_lock(
            m->machine_lock, "cm_machine",
            "static void PreemptResourcesTracker::lockMachinesOf(std::vector<cmMachine*>&)");
}

void PreemptResourcesTracker::unlockMachinesOf(cmStep *s) {
    for (cmMachine *m : distinct_machines(s))
        mz_unlock(m->machine_lock, "cm_machine",
                  "static void PreemptResourcesTracker::unlockMachinesOf(cmStep*)");
}

void PreemptResourcesTracker::unlockMachinesOf(MachineTable &table) {
    // The entries stay in the table after the unlock. It has to be emptied before it is used for
    // locking again, or lockMachinesOf would take its machines for locked and skip them.
    for (auto it = table.begin(); it != table.end(); ++it)
        mz_unlock(it->value->machine_lock, "cm_machine",
                  "static void PreemptResourcesTracker::unlockMachinesOf(MachineTable&)");
}

void PreemptResourcesTracker::unlockMachinesOf(std::vector<cmMachine *> &machines) {
    // Expects the same list that was locked; an entry added or dropped since then would leave
    // locks and unlocks unpaired.
    for (cmMachine *m : machines)
        mz_unlock(
            m->machine_lock, "cm_machine",
            "static void PreemptResourcesTracker::unlockMachinesOf(std::vector<cmMachine*>&)");
}

void PreemptResourcesTracker::markMachinesOf(cmStep *s) { set_preempt_marks(s, 1); }

void PreemptResourcesTracker::unmarkMachinesOf(cmStep *s) { set_preempt_marks(s, 0); }
