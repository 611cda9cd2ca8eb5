// The backfill scheduler's preemption dependencies (which waiting steps a
// later waiting step may preempt), the requirement test (whether a step fits
// every limit at the current virtual space with the requirements the
// preemption tracker accumulated on the counters) and the check of a
// starting step's machines before its start order goes out.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "cm/state/AuxClassRec.h"
#include "cm/state/ClassRec.h"
#include "cm/state/GroupRec.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/PreemptResourcesTracker.h"
#include "cm/state/UserRec.h"
#include "cm/backfill/BackfillContext.h"
#include "cm/state/cmCpuManager.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "coremz/model/MzAdapter.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzResource.h"
#include "coremz/model/Node.h"
#include "coremz/model/Task.h"
#include "coremz/runtime/debug.h"
#include "util/VirtualSpaces.h"

namespace {

const char *const SYS_PREEMPTED_LOCK = "Sys preempted path lock";

MzCluster *local_cluster(Hard *hard) {
    if (PreemptResourcesTracker::cluster != nullptr) return PreemptResourcesTracker::cluster;
    return hard->resource_cluster;
}

bool data_staging(cmStep *s) { return (s->stepVars().flags & 0x1800) != 0; }
bool coscheduled(cmStep *s) { return (s->stepVars().flags & StepVars::FLAG_COSCHEDULE) != 0; }
bool exclusive(cmStep *s) { return s->node_usage == 3 || s->node_usage == 4; }

bool on_server_path(cmMachine *m) {
    return (m->state_flags & cmMachine::ON_SERVERPATH) &&
           !(m->state_flags & cmMachine::SERVERPATH_MOVE);
}

// A maximum that a negative value switches off, exceeded by used.
bool over(int64_t max, int64_t used) { return max >= 0 && max < used; }

// Calls f(node, usage, tasks) for every machine entry of every node.
template <class F>
void each_node_machine(cmStep *s, F f) {
    UiLink<Node> *cur = nullptr;
    size_t i = 0;
    for (Node *n = s->nodes._list.next(cur); n != nullptr; n = s->nodes._list.next(cur), i++) {
        if (i >= s->_node_usages.size()) break;
        for (const NodeMachineUsage &u : s->_node_usages[i])
            if (u.machine != nullptr) f(n, u, u.instances * n->initiatorCount(0));
    }
}

int64_t req_amount(ContextList<ResourceReq> &list, const string &name) {
    int64_t total = 0;
    UiLink<ResourceReq> *cur = nullptr;
    for (ResourceReq *r = list._list.next(cur); r != nullptr; r = list._list.next(cur))
        if (r->amount > 0 && strcasecmpx(r->name.data(), name.data()) == 0) total += r->amount;
    return total;
}

int64_t task_amount(Node *n, const string &name) {
    int64_t total = 0;
    UiLink<Task> *cur = nullptr;
    for (Task *t = n->tasks._list.next(cur); t != nullptr; t = n->tasks._list.next(cur))
        total += req_amount(t->resources, name);
    return total;
}

bool tested(MzResource *r, int method) {
    return method != PreemptResourcesTracker::SUSPEND || r->isPreemptable();
}

// What is left of the resource at the current virtual space after the
// accumulated requirement, before the step's own need.
int64_t left_after_requirement(MzResource *r) {
    MzResourceAmount &a = r->current();
    const uint64_t virt = a.getVirtual();
    const int64_t free = virt <= r->initial ? static_cast<int64_t>(r->initial - virt) : 0;
    return free - static_cast<int64_t>(a.getAmountRequirement());
}

// The machine's consumable resources against what the node needs there:
// its node-level requirement once, its tasks' requirements n times.
bool machine_resources_fit(cmMachine *m, Node *node, int n, int method) {
    for (int i = 0; i < m->resources.count(); i++) {
        MzResource *r = m->resources.at(i);
        if (!tested(r, method)) continue;
        const int64_t need = req_amount(node->resources, r->name()) +
                             task_amount(node, r->name()) * static_cast<int64_t>(n);
        if (left_after_requirement(r) - need < 0) return false;
    }
    return true;
}

// The cluster's consumable resources against the step's tasks on machines
// that do not carry a resource of the name themselves.
bool cluster_resources_fit(MzCluster *cl, cmStep *step, int method) {
    for (int i = 0; i < cl->resources.count(); i++) {
        MzResource *r = cl->resources.at(i);
        if (!tested(r, method)) continue;
        int64_t need = 0;
        each_node_machine(step, [&](Node *node, const NodeMachineUsage &u, int n) {
            if (u.machine->resources.getResource(r->name(), 0) == nullptr)
                need += task_amount(node, r->name()) * n;
        });
        if (left_after_requirement(r) - need < 0) return false;
    }
    return true;
}

bool adapters_fit(const NodeMachineUsage &u) {
    if (u.flags != 0) return true;
    for (MzAdapterUsage *a : u.adapter_usages)
        if (a != nullptr && a->adapter != nullptr && a->adapter->canServiceStartedJob(a, 0, 0) <= 0)
            return false;
    return true;
}

bool cpus_fit(cmMachine *m, const NodeMachineUsage &u) {
    cmCpuManager *c = dynamic_cast<cmCpuManager *>(m->cpuManager());
    if (c == nullptr) return true;
    for (CpuUsage *usage : u.cpu_usages)
        if (usage != nullptr && !c->test_schedule_with_requirements(usage)) return false;
    return true;
}

// The waiting steps in scheduling order: the system-preempted queue, then
// the global-wait queue. The caller holds the system-preempted queue's
// lock.
std::vector<cmStep *> waiting_steps(BackfillContext *negotiator) {
    std::vector<cmStep *> out;
    auto collect = [](cmStep *s, void *v, void *) {
        static_cast<std::vector<cmStep *> *>(v)->push_back(s);
    };
    BT_Path::List a(0, 5), b(0, 5);
    negotiator->systempreemptedpath.do_scan(a, +collect, &out, nullptr);
    negotiator->globalwaitpath.do_scan(b, +collect, &out, nullptr);
    return out;
}

}  // namespace

void Hard::initializeStepPreemptDependencies() {
    static const char *sig = "void Hard::initializeStepPreemptDependencies()";
    dprintfx(D_PERF_DETAIL, "initializeStepPreemptDependencies: Entered\n");
    BackfillContext *negotiator = BackfillContext::the();
    if (negotiator == nullptr) {
        dprintfx(D_PERF_DETAIL, "initializeStepPreemptDependencies: Exiting(%d)\n", __LINE__);
        return;
    }
    // Positions of an earlier cycle do not count (the cycle's
    // initialisation clears them as well). The same visit finds whether
    // any class has preemption rules.
    BT_Path::List classes(0, 5);
    bool any_rules = false;
    negotiator->classpath.scan(
        classes,
        [](ClassRec *c, void *any, void *) {
            c->preempt_dependency_level = 0;
            if (c->preempt_rules != nullptr) *static_cast<bool *>(any) = true;
        },
        &any_rules, nullptr);
    mz_read_lock(negotiator->systempreemptedpath.lock, SYS_PREEMPTED_LOCK, sig);

    // No class with rules: no step is marked, and no step's lock is taken
    // to read its class's rules. A waiting step's class is one of the
    // tree's (looked up there, or made and entered there, as the step is
    // taken in or its class changed; no record leaves the tree before the
    // daemon ends), and neither changes during the cycle: a step is given
    // its class (the intake, a class change) and a class in the tree its
    // rules (a reconfiguration) only under the queues' lock, which the
    // cycle holds throughout.
    if (!any_rules) {
        // In place: the steps are not collected first.
        auto clear = [](cmStep *s, void *, void *) {
            if (s->_preempt_dependency != 0) s->_preempt_dependency = 0;
        };
        BT_Path::List a(0, 5), b(0, 5);
        negotiator->systempreemptedpath.do_scan(a, +clear, nullptr, nullptr);
        negotiator->globalwaitpath.do_scan(b, +clear, nullptr, nullptr);
        mz_unlock(negotiator->systempreemptedpath.lock, SYS_PREEMPTED_LOCK, sig);
        dprintfx(D_PERF_DETAIL, "initializeStepPreemptDependencies: Exiting(%d)\n", __LINE__);
        return;
    }

    const std::vector<cmStep *> steps = waiting_steps(negotiator);
    // Each class keeps the position of the last waiting step whose rules
    // name it; "allclasses" counts for every class.
    // Until a step with rules is met the positions cannot change, so each
    // step's dependency is set in the same visit; only after rules were met
    // are the steps visited again for it.
    int all_classes_position = 0;
    int position = 0;
    bool rules_met = false;
    auto set_dependency = [&](cmStep *s) {
        const bool by_class = !data_staging(s) && !s->isScaleAcross() && s->_class_rec != nullptr &&
                              s->_class_rec->preempt_dependency_level > position;
        s->_preempt_dependency = by_class || all_classes_position > position ? 1 : 0;
    };
    for (cmStep *s : steps) {
        position++;
        s->contextReadLock(nullptr);
        PreemptClassRec *rules = s->_class_rec ? s->_class_rec->preempt_rules : nullptr;
        if (rules != nullptr) {
            rules_met = true;
            UiLink<string> *nc = nullptr;
            UiLink<ClassRec> *cc = nullptr;
            const int n = rules->class_names.count();
            for (int i = 0; i < n; i++) {
                string *name = rules->class_names.next(nc);
                ClassRec *target = rules->classes.next(cc);
                if (name != nullptr && *name == "allclasses") {
                    all_classes_position = position;
                } else if (target == nullptr) {
                    dprintfx(D_ALWAYS,
                             "BF PR: computeStepPreemptDependencies() ERROR %s *pclass==NULL for "
                             "%s!\n",
                             name ? name->data() : "", s->id().data());
                } else {
                    target->preempt_dependency_level = position;
                }
            }
        }
        if (!rules_met) set_dependency(s);
        s->contextUnLock(nullptr);
    }

    position = 0;
    for (cmStep *s : rules_met ? steps : std::vector<cmStep *>()) {
        position++;
        s->contextReadLock(nullptr);
        set_dependency(s);
        s->contextUnLock(nullptr);
    }
    mz_unlock(negotiator->systempreemptedpath.lock, SYS_PREEMPTED_LOCK, sig);
    dprintfx(D_PERF_DETAIL, "initializeStepPreemptDependencies: Exiting(%d)\n", __LINE__);
}

bool Hard::test_schedule_with_requirements(cmStep *step, int method) {
    if (!coscheduled(step)) return do_test_schedule_with_requirements(step, method);
    std::vector<cmStep *> set;
    if (cmJob *job = step->getCmJob()) {
        UiLink<Step> *cur = nullptr;
        for (cmStep *s = job->getFirstCoscheduleStep(cur); s != nullptr;
             s = job->getNextCoscheduleStep(cur))
            set.push_back(s);
    }
    // Earliest expected end first; each is tested with those before it
    // counted.
    std::stable_sort(set.begin(), set.end(), [](cmStep *a, cmStep *b) {
        return a->_expected_end_time < b->_expected_end_time;
    });
    for (cmStep *s : set) {
        if (!do_test_schedule_with_requirements(s, method)) return false;
        PreemptResourcesTracker::increaseRequirementsOnResourcesBy(s, method);
    }
    return true;
}

bool Hard::do_test_schedule_with_requirements(cmStep *step, int method) {
    const string id = step->id();
    // fmt is always one of the literal lines below; a line without
    // arguments is written as text.
    auto fail = [](unsigned long long flags, const char *fmt, auto... args) {
        if constexpr (sizeof...(args) == 0)
            dprintfx(flags, "%s", fmt);
        else
            dprintfx(flags, fmt, args...);
        return false;
    };

    if (checkStartClass(step, 1) != 0) return false;

    const char *fmt1 =
        "PMPT LOG: test_schedule_with_requirements() - %s overbooked (step needs 1 req=%d virt=%d "
        "max=%d)\n";
    auto one_more = [&](ResourceAmount<int> &a, int max, const char *what) {
        const int req = a.getAmountRequirement(), virt = a.getVirtual();
        if (!over(max, int64_t(req) + 1 + virt)) return true;
        return fail(D_NEGOTIATE, fmt1, what, req, virt, max);
    };
    if (cmMachine *m = step->_schedd_machine)
        if (!one_more(m->steps_scheduled, m->max_jobs_scheduled, "cmMachine::steps_scheduled"))
            return false;
    if (UserRec *u = step->_user_rec)
        if (!one_more(u->steps_running, u->maxjobs, "UserRec::steps_running")) return false;
    if (GroupRec *g = step->_group_rec)
        if (!one_more(g->steps_running, g->maxjobs, "GroupRec::steps_running")) return false;
    if (AuxClassRec *a = step->_user_class_rec)
        if (!one_more(a->steps_running, a->maxjobs, "AuxClassRec::steps_running (user)"))
            return false;
    if (ClassRec *c = step->_class_rec)
        if (!one_more(c->steps_running, c->maxjobs, "ClassRec::steps_running")) return false;

    int total = 0;
    each_node_machine(step, [&](Node *, const NodeMachineUsage &u, int n) {
        dprintfx(D_FULLDEBUG,
                 "PMPT LOG: test_schedule_with_requirements: step %s used to run %d tasks on "
                 "machine %s\n",
                 id.data(), n, u.machine->name().data());
        total += n;
    });
    dprintfx(D_FULLDEBUG,
             "PMPT LOG: test_schedule_with_requirements(): step %s used to run %d tasks.\n",
             id.data(), total);

    const char *fmtT =
        "PMPT LOG: test_schedule_with_requirements() - %s overbooked (step needs %d req=%d "
        "virt=%d max=%d)\n";
    auto tasks_more = [&](ResourceAmount<int> &a, int max, const char *what) {
        const int req = a.getAmountRequirement(), virt = a.getVirtual();
        if (!over(max, int64_t(total) + virt + req)) return true;
        return fail(D_NEGOTIATE, fmtT, what, total, req, virt, max);
    };
    if (UserRec *u = step->_user_rec)
        if (!tasks_more(u->cur_total_tasks, u->max_total_tasks, "UserRec::cur_total_steps"))
            return false;
    if (GroupRec *g = step->_group_rec)
        if (!tasks_more(g->cur_total_tasks, g->max_total_tasks, "GroupRec::cur_total_steps"))
            return false;
    if (AuxClassRec *a = step->_user_class_rec)
        if (!tasks_more(a->cur_total_tasks, a->max_total_tasks,
                        "AuxClassRec::cur_total_tasks (user)"))
            return false;
    if (ClassRec *c = step->_class_rec) {
        if (!tasks_more(c->cur_total_tasks, c->max_total_tasks, "ClassRec::cur_total_steps"))
            return false;
        const int virt = c->num_init_avail.getVirtual();
        const int req = c->num_init_avail.getAmountRequirement();
        if (virt >= 0 && int64_t(virt) < int64_t(total) + req)
            return fail(D_NEGOTIATE,
                        "PMPT LOG: test_schedule_with_requirements() - ClassRec::num_init_avail "
                        "overbooked (step needs %d req=%d max=%d)\n",
                        total, req, virt);
    }

    BackfillContext *negotiator = BackfillContext::the();
    const int max_per_machine =
        negotiator != nullptr ? negotiator->max_steps_running_per_machine : INT_MAX;
    bool fits = true;
    each_node_machine(step, [&](Node *node, const NodeMachineUsage &u, int n) {
        if (!fits) return;
        cmMachine *m = u.machine;
        const char *mname = m->name().data();
        if (!on_server_path(m)) {
            fits = fail(D_NEGOTIATE,
                        "PMPT LOG: test_schedule_with_requirements() - machine %s is not on "
                        "serverpath\n",
                        mname);
            return;
        }
        const int sr_req = m->steps_running.getAmountRequirement();
        const int sr_virt = m->steps_running.getVirtual();
        // The per-machine step limit: unlimited is its largest value.
        if (max_per_machine != INT_MAX && over(max_per_machine, int64_t(sr_req) + 1 + sr_virt)) {
            fits = fail(D_NEGOTIATE,
                        "PMPT LOG: test_schedule_with_requirements() - machine::steps_running "
                        "overbooked (mach=%s step needs 1 req=%d virt=%d max=%d)\n",
                        mname, sr_req, sr_virt, max_per_machine);
            return;
        }
        const int ex_req = m->exclusive_use.getAmountRequirement();
        const int ex_virt = m->exclusive_use.getVirtual();
        if (ex_req > 0 || (exclusive(step) && sr_virt + sr_req > 0) || ex_virt > 0) {
            fits =
                fail(D_NEGOTIATE,
                     "PMPT LOG: test_schedule_with_requirements() - machine::exclusive "
                     "overbooked (mach=%s step needs exclusive=%s req=%d virt=%d "
                     "step_running_req=%d steps_running_virtual=%d)\n",
                     mname, exclusive(step) ? "TRUE" : "FALSE", ex_req, ex_virt, sr_req, sr_virt);
            return;
        }
        const int tr_req = m->tasks_running.getAmountRequirement();
        const int tr_virt = m->tasks_running.getVirtual();
        if (over(m->max_starters, int64_t(tr_virt) + tr_req + n)) {
            fits = fail(D_NEGOTIATE,
                        "PMPT LOG: test_schedule_with_requirements() - machine::tasks_running "
                        "overbooked (mach=%s step needs %d req=%d virt=%d max=%d)\n",
                        mname, n, tr_req, tr_virt, m->max_starters);
            return;
        }
        if (step->_class_rec != nullptr) {
            RunClassRec *r = m->get_runclass(step->_class_rec);
            if (r != nullptr) {
                const int rq = r->initiators_in_use.getAmountRequirement();
                const int rv = r->initiators_in_use.getVirtual();
                if (over(r->initiators, int64_t(rv) + rq + n)) {
                    fits = fail(D_NEGOTIATE,
                                "PMPT LOG: test_schedule_with_requirements() - mach->rcr::count "
                                "overbooked (mach=%s rcr=%s step needs %d req=%d virt=%d "
                                "max=%d)\n",
                                mname, step->_class_rec->name, n, rq, rv, r->initiators);
                    return;
                }
            }
        }
        int failed = -1;
        if (!m->reservation_use.testVirtual(1, 1, failed)) {
            const string res = m->getOverlapReservationID(failed);
            fits =
                fail(D_NEGOTIATE, "PMPT LOG: test_schedule_with_requirements() - overlap with %s\n",
                     res.data());
            return;
        }
        if (!adapters_fit(u)) {
            fits = fail(D_NEGOTIATE,
                        "PMPT LOG: test_schedule_with_requirements() - mach->adapters "
                        "overbooked\n");
            return;
        }
        if (!cpus_fit(m, u)) {
            fits = fail(D_NEGOTIATE,
                        "PMPT LOG: test_schedule_with_requirements() - mach->cpus overbooked\n");
            return;
        }
        if (!machine_resources_fit(m, node, n, method)) {
            fits = fail(D_NEGOTIATE,
                        "PMPT LOG: test_schedule_with_requirements() - mach->mzres overbooked\n");
            return;
        }
    });
    if (!fits) return false;

    if (MzCluster *cl = local_cluster(this))
        if (!cluster_resources_fit(cl, step, method))
            return fail(D_NEGOTIATE,
                        "PMPT LOG: test_schedule_with_requirements() - mzres overbooked\n");

    dprintfx(D_NEGOTIATE, "PMPT LOG: test_schedule_with_requirements(%s) - There is solution.\n",
             id.data());
    return true;
}

bool Hard::verify_assigned_resources(cmStep *step) {
    MzCluster *cl = local_cluster(this);
    // The main cluster's share of a step across clusters holds no machine
    // of its own to verify.
    if (cl != nullptr && cl->multicluster && cl->isScaleAcrossMain() && step->isScaleAcross())
        return true;
    dprintfx(D_PERF_DETAIL, "verify_assigned_resources: Entered\n");
    bool ok = true;
    each_node_machine(step, [&](Node *, const NodeMachineUsage &u, int) {
        if (!ok || on_server_path(u.machine)) return;
        dprintfx(D_NEGOTIATE,
                 "BF PR: verify_assigned_resources: machine %s is not on server path\n",
                 u.machine->name().data());
        ok = false;
    });
    dprintfx(D_PERF_DETAIL, "verify_assigned_resources: Exiting(%d)\n", ok ? 1 : 0);
    return ok;
}
