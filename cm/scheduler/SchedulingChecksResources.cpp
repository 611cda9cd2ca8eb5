// The checks of one step against one machine, second part: how much of a
// node fits on the machine now (check_resources, get_free_machine_slots),
// and what its adapters and processor-affinity resources can serve.
//
// Every refusal formats its reason once and adds it to SchedulingReasons;
// reasons carry user and host names, so they are never used as formats.
#include <algorithm>
#include <cassert>
#include <climits>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cm/state/ClassRec.h"
#include "cm/scheduler/Machine_Allocation.h"
#include "cm/state/RSetUsageHold.h"
#include "cm/state/ReasonText.h"
#include "cm/scheduler/Scheduler.h"
#include "cm/scheduler/SchedulingChecks.h"
#include "cm/scheduler/SchedulingChecksShared.h"
#include "cm/scheduler/StepNodes.h"
#include "cm/state/NegotiatorContext.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmMachineRequirements.h"
#include "cm/state/cmStep.h"
#include "coremz/config/ExprEval.h"
#include "coremz/config/ExprCache.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzRunpolicy.h"
#include "coremz/model/Node.h"
#include "coremz/model/Task.h"
#include "coremz/runtime/debug.h"

using namespace sched_checks;

namespace {

// An affinity check that placed no task. Only a preference missed when the
// step asks no task affinity and prefers affinity: logged, false (sep is
// what that line puts after the step's id). Else the machine is refused:
// logged, its reason formatted into why and added, true.
bool affinity_refused(cmStep *step, bool neg, const char *mname, StepIdText &id, char sep,
                      string &why) {
    // A step that asks for task affinity is refused here even if its memory or adapter affinity is
    // only a preference; both tests have to pass for the machine to stay usable.
    if (!asks_task_affinity(step) && affinity_is_preference(step)) {
        if (neg)
            dprintfx(D_NEGOTIATE,
                     "AFNT : RSET check fails on %s for %s%c still returining success since "
                     "affinity is requested as preference\n",
                     mname, id.data(), sep);
        // False lets check_resources go on to the adapters and the consumables although no task
        // was bound.
        return false;
    }
    if (neg)
        dprintfx(D_NEGOTIATE, "AFNT : RSET check fails on machine %s for step %s\n", mname,
                 id.data());
    dprintfToBuf(why, 2, "Machine %s cannot be used: cannot meet the affinity requirement.\n",
                 mname);
    SchedulingReasons::add(why);
    return true;
}

}  // namespace

// ------------------------------------------------------------ resource fit

int Scheduler::check_resources(Node *node, Machine_Allocation *alloc, int recheck) {
    // The log lines, asked for once: this runs for every machine a
    // placement checks.
    const bool perf = dprintf_flag_is_set(D_PERF_DETAIL);
    const bool neg = dprintf_flag_is_set(D_NEGOTIATE);
    if (perf) dprintfx(D_PERF_DETAIL, "check_resources: Entered\n");
    // Each exit below passes a number for the trace line and the result to return, and the two are
    // unrelated: leave(2026, -2) logs Exiting(2026) when D_PERF_DETAIL is on and returns -2.
    auto leave = [perf](int line, int rc) {
        if (perf) dprintfx(D_PERF_DETAIL, "check_resources: Exiting(%d)\n", line);
        return rc;
    };
    cmStep *step = step_of(node);
    assert(step != nullptr && alloc != nullptr && alloc->machine != nullptr);
    cmMachine *m = alloc->machine;
    StepIdText id(step);
    const char *mname = m->name().data();
    string why;
    // Only -1 ends the check here, turned into -2 so that a caller can tell it from the -1 of the
    // capacity tests below. check_machine can also answer 1, for an sn_single adapter it cannot
    // serve, and that goes on to the tests below.
    if (check_machine(step, m, recheck != 0) == -1) return leave(2026, -2);
    const bool wanted = reasons_wanted();
    if (neg)
        dprintfx(D_NEGOTIATE, "Checking resources on machine %s for step %s\n", mname, id.data());
    const int inits = node->initiatorCount(0);
    // A recheck leaves out the starters, the run class, its initiators and the consumable
    // resources further down; the affinity and adapter tests are run in both modes.
    if (!recheck) {
        // The tests compare against the virtual counts, which take in reserved tasks as well as
        // running ones: three real tasks give T = 3 even with nothing else reserved. The real
        // counts serve the log and the reasons.
        const int T = m->tasks_running.getVirtual(), D = m->dstg_tasks_run.getVirtual();
        const int MS = m->max_starters, DMS = m->max_dstg_starters;
        const bool dstg_class = step->_class_rec && step->_class_rec->data_stage_class;
        bool busy = false, added = false;
        if (is_dstg_step(step)) {
            // A data-staging step is held to max_dstg_starters alone; max_starters is tested for
            // the other steps. With DMS = 2, D = 2 and inits = 1, 2 < 3 makes the machine busy.
            busy = DMS < inits + D;
        } else if (MS < inits + T) {
            // With max_starters 4, three tasks counted and two initiators needed, 4 < 5 brings the
            // step here.
            if (wanted) {
                SchedulingReasons::add(
                    starters_reason(mname, MS, m->tasks_running.getReal(), T, inits));
                added = true;
            }
            busy = true;
        }
        if (busy) {
            if (neg)
                dprintfx(
                    D_NEGOTIATE,
                    "Machine %s is busy: steps_running(r,v)=(%d, %d) tasks_running(r,v)=(%d, %d) "
                    "max_starters=%d dstg_tasks_running(r,v)=(%d, %d) dstg_max_starters=%d\n",
                    mname, m->steps_running.getReal(), m->steps_running.getVirtual(),
                    m->tasks_running.getReal(), T, MS, m->dstg_tasks_run.getReal(), D, DMS);
            // The starters' text again, unless the one just added is the
            // same (an equal text is not added twice).
            if (wanted && dstg_class)
                SchedulingReasons::add(
                    starters_reason(mname, DMS, m->dstg_tasks_run.getReal(), D, inits));
            else if (wanted && !added)
                SchedulingReasons::add(
                    starters_reason(mname, MS, m->tasks_running.getReal(), T, inits));
            return leave(2139, -1);
        }
        RunClassRec *rc = runclass_for(m, step);
        if (rc == nullptr) {
            if (neg)
                dprintfx(D_NEGOTIATE,
                         "Machine %s no longer has the runclass to run the job step %s\n", mname,
                         id.data());
            if (wanted)
                SchedulingReasons::add((ReasonText()
                                        << "Machine " << mname << " does not support job class "
                                        << class_name(step) << ".\n")
                                           .str());
            return leave(2156, -1);
        }
        const int ci = rc->initiators, cv = rc->initiators_in_use.getVirtual();
        if (neg)
            dprintfx(D_NEGOTIATE,
                     "Checking class %s max=%d count(r, v)=(%d, %d) steps waiting=%d\n",
                     class_name(step), dstg_class ? DMS : MS, rc->initiators_in_use.getReal(), cv,
                     step->_class_rec->waiting_queue.count());
        // The class needs room for the whole node at once: with two initiators, both of them
        // reserved, and one more needed, 2 < 3 refuses. A data-staging class adds a second reason
        // built from max_dstg_starters and D.
        if (ci < inits + cv) {
            if (wanted)
                SchedulingReasons::add(initiators_reason(
                    mname, ci, class_name(step), rc->initiators_in_use.getReal(), cv, inits));
            if (neg)
                dprintfx(D_NEGOTIATE, "RunClass %s is busy: tasks_running(r, v)=(%d, %d) max=%d\n",
                         class_name(step), rc->initiators_in_use.getReal(), dstg_class ? D : cv,
                         dstg_class ? DMS : ci);
            if (dstg_class && wanted)
                SchedulingReasons::add(initiators_reason(
                    mname, DMS, class_name(step), rc->initiators_in_use.getReal(), D, inits));
            return leave(2222, -1);
        }
    }
    if (!affinity_skipped(step)) {
        // check_rset_usage sets instances to INT_MAX for a step that binds nothing, so 0 means a
        // real miss. As when is 0, the call also records the usages it found in alloc, which
        // decides whether the adapter test below runs.
        int instances = 0;
        int rc = check_rset_usage(node, alloc, 0, instances);
        // The refusal hands on the code of the affinity check, for example -2 for an rset type the
        // machine does not support and -1 while its CPUs are taken. For a missed preference rc is
        // dropped and the check goes on.
        if (instances == 0 && affinity_refused(step, neg, mname, id, ',', why))
            return leave(2243, rc);
    }
    // A failed adapter test does not return at once: the consumable resources are still tested,
    // and their -1 takes the place of the 1 for adapters.
    bool adapters_failed = false;
    // Adapter usages already in alloc were bound together with the CPUs, so the adapters are not
    // asked a second time. This relies on the affinity test having run first on the same
    // allocation.
    if (step->adapters.count() > 0 && alloc->adapter_usages.empty()) {
        // A negative answer is a failure here as well as in the slot count.
        if (check_adapter_usage(step, node, alloc, 0, 2) < 1) {
            if (neg)
                dprintfx(D_NEGOTIATE,
                         "Machine %s does not have free adapter to run the job step %s\n", mname,
                         id.data());
            dprintfToBuf(
                why, 2, "Machine %s cannot be used: cannot meet the adapter requirement.\n", mname);
            SchedulingReasons::add(why);
            adapters_failed = true;
        }
    }
    if (!recheck) {
        ResourceReqList reqs = first_task_reqs(node);
        MzCluster::initializeResourceReqState(reqs, 0);
        CheckCluster held("Scheduler::check_resources");
        MzCluster *cl = held.get();
        int ok = 1;
        if (reqs.count() > 0 &&
            unservedScheduledResource(reqs, m, cl, schedule_by_setting()) != nullptr) {
            ok = 0;
        } else if (cl != nullptr) {
            // The cluster resolves the requirements for all inits instances in one call. Without a
            // cluster the machine's own count decides: three licences at two per task serve one
            // instance, enough for inits = 1 but not for 2. A machine that has none of the
            // resources counts as INT_MAX and passes.
            ok = cl->resolveResourcesVirtual(reqs, inits, &m->resources, 0);
        } else {
            ok = machine_how_many(m, reqs) >= inits;
        }
        // The reference goes back before the states are kept and before a reason is added; the
        // destructor then finds a null pointer and does nothing more.
        held.release();
        // A step split between clusters keeps what its first task's
        // requirements resolved to (its share may move them to another
        // node: MetaResourceAllocation::trim); nothing decides by it.
        if ((step->stepVars().flags & StepVars::FLAG_SCALE_ACROSS) && node != nullptr) {
            UiLink<Task> *tc = nullptr;
            if (Task *t = node->tasks._list.next(tc)) t->req_states.keep(reqs);
        }
        if (!ok) {
            dprintfToBuf(why, 2, "Machine %s does not have enough consumable resources.\n", mname);
            SchedulingReasons::add(why);
            return leave(2288, -1);
        }
    }
    // 1 tells the caller that the adapters failed while the other tests that ran let the machine
    // through.
    return leave(2292, adapters_failed ? 1 : 0);
}

// Starts from max_starters and lowers slots with each limit in turn, so the result is the smallest
// of them. With max_starters 4, three tasks counted and two free class initiators it is min(4, 2,
// 1) = 1. The node's own need is not compared here. After a refusal slots may be untouched or only
// partly lowered, so it counts only with an answer of 0.
int Scheduler::get_free_machine_slots(cmStep *step, Node *node, Machine_Allocation *alloc,
                                      int &slots, int flag) {
    assert(alloc != nullptr && alloc->machine != nullptr);
    cmMachine *m = alloc->machine;
    StepIdText id(step);
    const char *mname = m->name().data();
    string why;
    if (check_machine(step, m, flag != 0) == -1) return -2;
    const bool wanted = reasons_wanted();
    const bool neg = dprintf_flag_is_set(D_NEGOTIATE);
    slots = m->max_starters;
    RunClassRec *rc = runclass_for(m, step);
    if (rc == nullptr) {
        if (neg)
            dprintfx(D_NEGOTIATE,
                     "Machine %s no longer has the runclass to run the job step %s, no machine "
                     "slots available\n",
                     mname, id.data());
        if (wanted)
            SchedulingReasons::add((ReasonText()
                                    << "Machine " << mname << " does not support job class "
                                    << class_name(step) << ".\n")
                                       .str());
        return -1;
    }
    const int ci = rc->initiators, cv = rc->initiators_in_use.getVirtual();
    // Refusing at cv >= ci keeps the difference taken below at 1 or more; with two initiators and
    // one reserved, one is left.
    if (cv >= ci) {
        if (neg)
            dprintfx(
                D_NEGOTIATE,
                "RunClass %s is busy: tasks_running(real, virt)=(%d, %d) max=%d, no machine slots "
                "available\n",
                class_name(step), rc->initiators_in_use.getReal(), cv, ci);
        if (wanted)
            SchedulingReasons::add((ReasonText()
                                    << "Machine " << mname
                                    << " cannot be used: class initiators = " << ci << " for class "
                                    << class_name(step) << ", " << rc->initiators_in_use.getReal()
                                    << " is in use, " << cv << " is reserved.\n")
                                       .str());
        return -1;
    }
    slots = std::min(slots, ci - cv);
    const int T = m->tasks_running.getVirtual();
    if (T >= m->max_starters) {
        if (neg)
            dprintfx(D_NEGOTIATE,
                     "Machine %s is busy: tasks_running(real, virt)=(%d, %d) max_starters=%d, no "
                     "machine slots available\n",
                     mname, m->tasks_running.getReal(), T, m->max_starters);
        if (wanted)
            SchedulingReasons::add((ReasonText()
                                    << "Machine " << mname << " cannot be used: MAX_STARTERS = "
                                    << m->max_starters << ", " << m->tasks_running.getReal()
                                    << " is in use, " << T << " is reserved\n")
                                       .str());
        return -1;
    }
    slots = std::min(slots, m->max_starters - T);
    {
        ResourceReqList reqs = first_task_reqs(node);
        MzCluster::initializeResourceReqState(reqs, 0);
        // Stays INT_MAX without a cluster, so that the machine's own count b alone sets the limit.
        int a = INT_MAX;
        CheckCluster held("Scheduler::get_free_machine_slots");
        MzCluster *cl = held.get();
        if (cl != nullptr) a = cl->resolveHowManyResources(reqs, 0);
        const int b = reqs.count() > 0 && unservedScheduledResource(
                                              reqs, m, cl, schedule_by_setting()) != nullptr
                          ? 0
                          : machine_how_many(m, reqs);
        held.release();
        if (std::min(a, b) < 1) {
            if (neg)
                dprintfx(D_NEGOTIATE,
                         "CONS: Consumable resource check failed in machine %s for step %s : "
                         "Scheduler::get_free_machine_slots().\n",
                         mname, id.data());
            dprintfToBuf(why, 2, "Machine %s does not have enough consumable resources.\n", mname);
            SchedulingReasons::add(why);
            return -1;
        }
        slots = std::min(slots, std::min(a, b));
    }
    // INT_MAX leaves slots unchanged when the affinity check is skipped. The adapter test below
    // also reads R when alloc already holds adapter usages, because those were bound together with
    // the CPUs.
    int R = INT_MAX;
    if (!affinity_skipped(step)) {
        int rc2 = check_rset_usage(node, alloc, 0, R);
        if (R <= 0) affinity_refused(step, neg, mname, id, '.', why);
        slots = std::min(slots, R);
        // A non-zero code of the affinity check is returned unchanged, and the adapters are then
        // not asked; an rset type the machine does not support gives -2.
        if (rc2 != 0) return rc2;
    }
    if (step->adapters.count() == 0) return 0;
    const int n = !alloc->adapter_usages.empty() ? R : check_adapter_usage(step, node, alloc, 0, 2);
    if (n < 1) {
        if (neg)
            dprintfx(D_NEGOTIATE, "Adapter check fails in machine %s for step %s\n", mname,
                     id.data());
        dprintfToBuf(why, 2, "Machine %s cannot be used: adapter requirement cannot be met.\n",
                     mname);
        SchedulingReasons::add(why);
        return 1;
    }
    slots = std::min(slots, n);
    return 0;
}

// ------------------------------------------------------ affinity and adapters

int Scheduler::check_rset_usage(Node *node, Machine_Allocation *alloc, int when, int &instances) {
    dprintfx(D_PERF_DETAIL, "check_rset_usage: Entered\n");
    cmStep *step = step_of(node);
    // Only a step with a resource set or task affinity binds anything.
    if (step == nullptr || (rset_request(step) == 0 && !step->pcore_req.taskAffinity())) {
        // INT_MAX means no limit: it is not the 0 that check_resources refuses, and it lowers no
        // slot count.
        instances = INT_MAX;
        dprintfx(D_PERF_DETAIL, "check_rset_usage: Exiting(%d)\n", 1315);
        return 0;
    }
    int asked, tasks;
    if (step->stepVars().blocking_type != 0) {
        // A step with blocking asks for one instance but hands over the whole step's task count;
        // otherwise the node's initiator count serves as both.
        asked = 1;
        tasks = step->total_tasks;
    } else {
        asked = tasks = node->initiatorCount(0);
    }
    std::vector<RSetUsagePair> pairs;
    // The hold answers for the references that come back in pairs. Both branches below release it,
    // so a usage that is to survive has to be taken over by alloc before that.
    RSetUsageHold held(pairs, "check_rset_usage");
    int level = 0;
    const int reason =
        alloc->machine->checkRSetUsage(step, asked, tasks, pairs, when, instances, level);
    // Usages are recorded in alloc only when the question is asked with when = 0; for other values
    // the count and the code are the whole result.
    if (when != 0 || pairs.empty()) {
        held.release();
    } else {
        std::vector<CpuUsage *> cpus;
        std::vector<MzAdapterUsage *> adapters;
        // The adapter usages taken out of the pairs, with their references.
        std::vector<RSetUsagePair> taken;
        RSetUsageHold taken_held(taken, "check_rset_usage");
        const int sni = step->stepVars().mcm_sni_option;
        for (RSetUsagePair &p : pairs) {
            cpus.push_back(p.cpu);
            if (p.adapter != nullptr && sni != 5 && sni != 8) {
                // The adapter moves from the pair to taken, and the pair's pointer is cleared so
                // that its reference is given back once and not twice.
                adapters.push_back(p.adapter);
                taken.push_back(RSetUsagePair{nullptr, p.adapter});
                p.adapter = nullptr;
            }
        }
        // Adapters are recorded for all instances or for none: with two asked and two pairs of
        // which one has an adapter, 1 < 2 drops it and the CPUs are recorded alone. If
        // adapter_usages is still empty afterwards, the callers run the separate adapter check.
        if (static_cast<int>(adapters.size()) < asked || adapters.size() != cpus.size()) {
            taken_held.release();
            adapters.clear();
        }
        // addUsages takes references of its own, so it has to come before the releases below; the
        // other order could leave alloc with freed usages.
        alloc->addUsages(cpus.begin(), cpus.end(), adapters.begin(), adapters.end(), instances,
                         level);
        // The pairs' own references go; the allocation holds its own now.
        held.release();
        taken_held.release();
    }
    if ((step->stepVars().mcm_mem_option == 1 || step->stepVars().mcm_sni_option == 4) &&
        level < -1)
        dprintfx(D_NEGOTIATE, "AFNT:#Scheduler# check_rset_usages pref_level %d \n", level);
    dprintfx(D_NEGOTIATE, "AFNT:#Scheduler# check_rset_usages %s rc_rset_ins %d rc_reason = %d\n",
             asked > instances ? "FAILS" : "PASSES", instances, reason);
    dprintfx(D_PERF_DETAIL, "check_rset_usage: Exiting(%d)\n", 1379);
    return reason;
}

// Picks the check by the step's state and by when. The unnamed last parameter is not used, and the
// mpl handed on is 0. An answer below 1 is a failure.
int Scheduler::check_adapter_usage(cmStep *step, Node *node, Machine_Allocation *alloc, int when,
                                   int) {
    dprintfx(D_PERF_DETAIL, "check_adapter_usage: Entered\n");
    assert(alloc != nullptr);
    cmMachine *m = alloc->machine;
    // The step's id is made only for a log that is on.
    const string id = dprintf_flag_is_set(D_NEGOTIATE) ? step->id() : string();
    dprintfx(D_NEGOTIATE, " checking adapters on machine %s to service step %s for mpl %d \n",
             m->name().data(), id.data(), 0);
    // INT_MAX sets no limit on the slots, and the adapters are not looked at, so even one that is
    // not ready gives no reason.
    if (step->_real_resources_decreased) {
        dprintfx(D_PERF_DETAIL, "check_adapter_usage: Exiting(%d)\n", 1420);
        return INT_MAX;
    }
    // An idle step takes the first check whatever when is; a step in another state takes it only
    // for when 1 to 3, and otherwise is treated as started.
    int r = (step->state_code == Step::IDLE || (when >= 1 && when <= 3))
                ? check_au_for_nonstarted_job(step, node, alloc, when, 0)
                : check_au_for_started_job(step, node, alloc, when, 0);
    // The check for a non-started step has added this same text already and the list keeps it
    // once; the check for a started step adds none, so the reason has to be given here.
    if (r < 1) {
        string why;
        dprintfToBuf(why, 2, "Machine %s cannot be used: cannot meet the adapter requirement.\n",
                     m->name().data());
        SchedulingReasons::add(why);
        dprintfx(D_NEGOTIATE, "adapter on machine %s cannot service step %s for mpl %d \n",
                 m->name().data(), id.data(), 0);
        dprintfx(D_NEGOTIATE, "check_adapter_usage FAILS \n");
        dprintfx(D_PERF_DETAIL, "check_adapter_usage: Exiting(%d)\n", 1442);
    } else {
        dprintfx(D_NEGOTIATE, " adapter on machine %s can service step %s for mpl %d \n",
                 m->name().data(), id.data(), 0);
        dprintfx(D_NEGOTIATE, "check_adapter_usage PASSES \n");
        dprintfx(D_PERF_DETAIL, "check_adapter_usage: Exiting(%d)\n", 1451);
    }
    return r;
}

namespace sched_checks {

// The walk shared by the scheduler's and the negotiator's non-started
// check: the best count over the adapters that served something, once
// every requirement is served; the requirements counted once each however
// many adapters take them. errors receives the chain (newest first) when
// chain is set, else only the last error.
int serve_requirements(cmStep *step, Node *node, Machine_Allocation *alloc, int when, bool per_line,
                       MzError *&errors, bool chain) {
    cmMachine *m = alloc->machine;
    // With no requirements needed is 0, the loop asks no adapter and the result is INT_MAX, that
    // is no limit.
    const int needed = step->adapters.count();
    std::set<AdapterReq *> satisfied;
    int best = INT_MAX;
    UiLink<MzAdapter> *cur = nullptr;
    for (MzAdapter *a = m->adapter_list._list.next(cur); a != nullptr;
         a = m->adapter_list._list.next(cur)) {
        MzAdapter_Allocation *rec = alloc->getAdapterAllocation(*a);
        rec->clearSatisfiedReqs();
        // Skips instead of leaving the loop, so that the remaining adapters' records are still
        // cleared and no requirement from an earlier check stays marked on them.
        if (static_cast<int>(satisfied.size()) >= needed) continue;
        if (per_line && dprintf_flag_is_set(D_NEGOTIATE))
            dprintfx(D_NEGOTIATE, "calling canService for step %s on  adapter %s  with mpl %d  \n",
                     step->id().data(), a->name.data(), 0);
        MzError *err = nullptr;
        const int n = a->canService(*node, rec, 1, when, &err);
        if (err != nullptr) {
            if (chain) {
                // The new error takes the older ones behind it and becomes the head; the caller
                // frees the chain through errors. Without chain the older error is deleted, and
                // deleting null the first time does nothing.
                err->append(errors);
                errors = err;
            } else {
                delete errors;
                errors = err;
            }
        }
        if (n > 0) {
            for (AdapterReq *r : rec->satisfied_reqs) satisfied.insert(r);
            // The smallest count wins: adapters that serve 5 and 2 instances give 2, as an
            // instance needs all its requirements served. The records of the adapters that served
            // keep their requirements.
            best = std::min(best, n);
        } else {
            rec->clearSatisfiedReqs();
        }
    }
    return static_cast<int>(satisfied.size()) >= needed ? best : 0;
}

}  // namespace sched_checks

int Scheduler::check_au_for_nonstarted_job(cmStep *step, Node *node, Machine_Allocation *alloc,
                                           int when, int mpl) {
    MzError *err = nullptr;
    const int best = serve_requirements(step, node, alloc, when, true, err, false);
    const char *mname = alloc->machine->name().data();
    if (best > 0) {
        // An adapter may have failed before others served everything, so an error can be left to
        // free on success as well.
        delete err;
        if (dprintf_flag_is_set(D_NEGOTIATE))
            dprintfx(D_NEGOTIATE,
                     "%s: adapters on machine %s can service adapter requirements for step in mpl "
                     "%d.\n",
                     step->id().data(), mname, mpl);
        return best;
    }
    string why;
    dprintfToBuf(why, 2, "Machine %s cannot be used: cannot meet the adapter requirement.\n",
                 mname);
    SchedulingReasons::add(why);
    dprintfx(D_NEGOTIATE,
             "%s: adapters on machine %s cannot service adapter requirements for step in mpl %d.\n",
             step->id().data(), mname, mpl);
    if (err != nullptr) {
        string text;
        err->explain(text);
        dprintfx(D_NEGOTIATE, "%s", text.data());
        delete err;
    }
    return 0;
}

int Scheduler::check_au_for_started_job(cmStep *step, Node *, Machine_Allocation *alloc, int when,
                                        int mpl) {
    cmMachine *m = alloc->machine;
    // r ends as the answer of the last adapter, not the smallest one, and a single 0 ends the
    // walk. On a machine without adapters it stays 0, which check_adapter_usage takes as a
    // failure.
    int r = 0;
    UiLink<MzAdapter> *cur = nullptr;
    for (MzAdapter *a = m->adapter_list._list.next(cur); a != nullptr;
         a = m->adapter_list._list.next(cur)) {
        // Called for its effect: it makes the adapter's record in alloc if there is none yet.
        alloc->getAdapterAllocation(*a);
        dprintfx(D_NEGOTIATE,
                 " calling canServiceStartedJob for step %s on machine %s adapter %s mpl %d \n",
                 step->id().data(), m->name().data(), a->name.data(), mpl);
        r = a->canServiceStartedJob(nullptr, when, mpl);
        if (r == 0) {
            dprintfx(
                D_FULLDEBUG,
                " canServiceStartedJob failed for step %s on machine %s adapter %s mpl %d   \n",
                step->id().data(), m->name().data(), a->name.data(), mpl);
            return 0;
        }
    }
    return r;
}

int classic_adapter_usage(cmStep *step, Node *node, Machine_Allocation *alloc, int when) {
    assert(alloc != nullptr);
    MzError *chain = nullptr;
    // The classic negotiation gathers the errors of the adapters it asked, where the scheduler's
    // check keeps the last one; it also leaves out the log line for each adapter.
    const int best = serve_requirements(step, node, alloc, when, false, chain, true);
    if (best > 0) {
        delete chain;
        return best;
    }
    const char *mname = alloc->machine->name().data();
    dprintfx(D_NEGOTIATE,
             "%s: adapters on machine %s cannot service adapter requirements for step.\n",
             step->id().data(), mname);
    string why;
    dprintfToBuf(why, 2, "Machine %s cannot be used: cannot meet the adapter requirement.\n",
                 mname);
    SchedulingReasons::add(why);
    if (chain != nullptr) {
        string text;
        chain->explain(text);
        dprintfx(D_NEGOTIATE, "%s", text.data());
        delete chain;
    }
    return 0;
}
