// The processor-affinity check of a machine: which of its managers answers
// a step's RSet request, by the step's request type and the machine's RSet
// support type.
#include <climits>

#include "cm/state/cmCpuManager.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmMcmManager.h"
#include "cm/state/cmPCoreManager.h"
#include "cm/state/cmStep.h"
#include "coremz/model/AdapterReq.h"
#include "coremz/model/MzAdapter.h"
#include "coremz/model/Node.h"
#include "coremz/model/StepScheduleResult.h"
#include "coremz/model/Task.h"
#include "coremz/runtime/debug.h"

namespace {

// Formats a text meant for the user once, logs it and appends it to the
// step's messages (under the step's messages lock).
void tell_step(Step *step, const char *log_fmt, const string &text) {
    // log_fmt must take exactly one string. The text is passed as its argument, so a percent sign
    // inside the text is not read as a format.
    dprintfx(D_NEGOTIATE, log_fmt, text.data());
    if (step != nullptr) step->messages(text);
}

// The ConsumableCpus each task asks: the largest over the step's tasks.
int consumable_cpus_of(cmStep *s) {
    // This is a maximum, not a sum: tasks asking 2 and 4 CPUs give 4. A step without such a
    // request gives 0, which the checks below treat as nothing asked.
    int64_t most = 0;
    UiLink<Node> *nc = nullptr;
    for (Node *n = s->nodes._list.next(nc); n != nullptr; n = s->nodes._list.next(nc)) {
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->tasks._list.next(tc); t != nullptr; t = n->tasks._list.next(tc)) {
            UiLink<ResourceReq> *rc = nullptr;
            for (ResourceReq *r = t->resources._list.next(rc); r != nullptr;
                 r = t->resources._list.next(rc))
                if (r->name.caseCompare("ConsumableCpus") == 0 && r->amount > most)
                    most = r->amount;
        }
    }
    // The amount is 64 bits wide, so it is capped before narrowing; a huge request stays huge
    // instead of wrapping to a small or negative number.
    return most > INT_MAX ? INT_MAX : static_cast<int>(most);
}

// Anything outside 0 to MCM_NOT_SPECIFIED counts as not specified, so the later comparisons meet
// only values in that range.
int option_or_unset(int v) { return v < 0 || v > MCM_NOT_SPECIFIED ? MCM_NOT_SPECIFIED : v; }

}  // namespace

// Gathers the step's settings into one request that the managers can be asked with. A null step
// gives a default request whose step is null too.
RSetReq cmMachine::rsetRequestOf(cmStep *s) {
    RSetReq r;
    if (s == nullptr) return r;
    r.step = s;
    r.type = rset_type_from_text(s->stepVars().rset.data());
    r.cpu_req = consumable_cpus_of(s);
    r.mcm.mem_option = option_or_unset(s->stepVars().mcm_mem_option);
    r.mcm.adp_option = option_or_unset(s->stepVars().mcm_sni_option);
    r.mcm.alloc_option = option_or_unset(s->stepVars().mcm_task_option);
    r.mcm.cpu_req = r.cpu_req;
    UiLink<AdapterReq> *ac = nullptr;
    // With a null cursor next() returns the first adapter request, or null when the step has none.
    // Only this first one takes part in the MCM check.
    r.mcm.adapter = s->adapters._list.next(ac);
    r.pcore = s->pcore_req;
    // Zero means the core request left the value open, so the step's own is filled in: with tasks
    // asking 4 CPUs, a cpu_req of 0 becomes 4. This changes the copy in r, not the step.
    if (r.pcore.cpu_req == 0) r.pcore.cpu_req = r.cpu_req;
    if (r.pcore.parallel_threads == 0) r.pcore.parallel_threads = s->stepVars().parallel_threads;
    return r;
}

int cmMachine::checkRSetUsage(cmStep *step, int instances, int tasks,
                              std::vector<RSetUsagePair> &pairs, int when, int &met,
                              int &pref_level) {
    // The request lives on this frame, and the MCM check points back at it, so it is good only
    // until the call returns. instances becomes the minimum of tasks and tasks the number wanted.
    const RSetReq req = rsetRequestOf(step);
    return checkRSetUsage(req, instances, tasks, pairs, when, met, pref_level);
}

int cmMachine::checkAffinityAdapterUsage(AdapterReq *req, int wantedTasks,
                                         std::vector<MzAdapterUsage *> &usages,
                                         std::list<MzSwitchAdapter *> const &adapters,
                                         int when) const {
    // Uses nothing of this machine: the result depends on the arguments alone, and the caller
    // chooses which adapters are considered.
    return affinity_adapter_tasks(req, wantedTasks, usages, adapters, when);
}

// Returns 0 when the request can be served, otherwise a negative code. tasksMet receives the
// number of tasks, INT_MAX where nothing limits them, and the usages found are appended to usages.
// The steps run from cheap to detailed: the types, the counts, then the manager that fits the
// request.
int cmMachine::checkRSetUsage(RSetReq const &req, int minTasks, int wantedTasks,
                              std::vector<RSetUsagePair> &usages, int when, int &tasksMet,
                              int &prefLevel) {
    const char *mname = name().data();
    dprintfx(D_NEGOTIATE, "AFNT:#Machine# checking RSET resources on %s\n", mname);
    const int S = req.type, M = rset_support_type;
    const bool TA = req.pcore.taskAffinity();
    tasksMet = 0;
    // Equal types fit, and so does a step that asks for none, unless it wants task affinity and
    // the machine is not of the MCM type. Different types fit only for task affinity on an MCM
    // machine. So consumable CPUs with task affinity pass on an MCM machine, while an MCM request
    // fails on a machine with support type none.
    const bool types_fit = (S == M || S == RSET_NONE) ? !(TA && M != RSET_MCM_AFFINITY)
                                                      : (TA && M == RSET_MCM_AFFINITY);
    if (!types_fit) {
        dprintfx(D_NEGOTIATE,
                 "AFNT:#cmMachine# checking RSET resources failed since jobs rset request type "
                 "does not match with this machine's rset support type\n");
        // A missing task affinity is reported as such, whatever the two types are; otherwise the
        // message names both types.
        if (TA && M != RSET_MCM_AFFINITY)
            StepScheduleResult::storeMachineResult(
                826,
                "This machine cannot not meet the %s request of this step. The number of tasks "
                "meeting the requirement = %d, needed = %d .\n",
                "Task Affinity", 0, minTasks);
        else
            StepScheduleResult::storeMachineResult(
                731,
                "This step cannot run on this machine since the step's rset request type %s "
                "does not match with this machine's rset support type %s\n",
                enum_to_string(static_cast<RSetSupportType>(S)),
                enum_to_string(static_cast<RSetSupportType>(M)));
        // Returns directly, so the "finished checking" line is not logged for a type mismatch.
        return -2;
    }

    int reason = 0;
    // Logs tasksMet as it stands at the call, so set it before calling finish.
    auto finish = [&](int r) {
        dprintfx(D_NEGOTIATE,
                 "AFNT:#Machine# finished checking RSET resources on %s, rc_usage=%d, reason "
                 "code=%d.\n",
                 mname, tasksMet, r);
        return r;
    };
    // Counts no machine can serve.
    const PCoreReq &pc = req.pcore;
    // Stops senseless counts before they reach a manager, for example 4 tasks needed but only 2
    // wanted, or consumable CPUs requested with an amount of 0. tasksMet is still 0 here.
    if (minTasks < 1 || wantedTasks < minTasks || req.cpu_req < 0 || pc.count < 0 ||
        pc.cpus_per_core < 0 || pc.parallel_threads < 0 ||
        (S == RSET_CONSUMABLE_CPUS && req.cpu_req == 0)) {
        StepScheduleResult::storeMachineResult(
            826,
            "This machine cannot not meet the %s request of this step. The number of tasks "
            "meeting the requirement = %d, needed = %d .\n",
            "RSet", 0, minTasks);
        return finish(-2);
    }
    // A cast gives null when the machine has no such manager or one of another class. The branches
    // below handle null for themselves, with different results.
    cmCpuManager *cpu = dynamic_cast<cmCpuManager *>(cpuManager());
    cmPCoreManager *cores = dynamic_cast<cmPCoreManager *>(pcoreManager());
    cmMcmManager *mcms = dynamic_cast<cmMcmManager *>(mcmManager());

    // A CPU or core check: its usages are wrapped into records.
    auto wrap = [&](std::vector<CpuUsage *> &got, int n) {
        // Records are added behind those already in usages, with only the cpu part set. A count
        // other than zero returns 0; how many tasks fit is told by tasksMet.
        for (CpuUsage *u : got) {
            RSetUsagePair p;
            p.cpu = u;
            usages.push_back(p);
        }
        tasksMet = n;
        return finish(n != 0 ? 0 : -1);
    };
    auto cpu_check = [&]() {
        if (cpu == nullptr && S == RSET_NONE) {
            // Nothing asked, and the machine knows no CPUs to bind.
            tasksMet = INT_MAX;
            return finish(0);
        }
        std::vector<CpuUsage *> got;
        // Without a CPU manager the count is 0, which wrap turns into -1. This is reached only
        // when the step did ask for an RSet type, since the case of none returned above.
        const int n = cpu != nullptr ? cpu->check_usage(req.cpuReq(), minTasks, wantedTasks, got,
                                                        nullptr, when)
                                     : 0;
        // The message is kept for a machine with no available CPU at all. The count can also be 0
        // while CPUs are available, and then nothing is stored here.
        if (cpu == nullptr || cpu->availCpusBArray().ones() == 0)
            StepScheduleResult::storeMachineResult(
                826,
                "This machine cannot not meet the %s request of this step. The number of tasks "
                "meeting the requirement = %d, needed = %d.",
                "RSet/CPU", 0, minTasks);
        return wrap(got, n);
    };
    // The type check above has narrowed the cases: consumable CPUs arrive here with the same
    // machine type, or with task affinity on an MCM machine.
    switch (S) {
        case RSET_CONSUMABLE_CPUS:
            return cpu_check();
        case RSET_USER_DEFINED:
            // Nothing is checked or bound for a user-defined set, so there is no limit on tasks
            // and no usage record.
            tasksMet = INT_MAX;
            return finish(0);
        case RSET_NONE:
            if (M == RSET_USER_DEFINED) {
                tasksMet = INT_MAX;
                return finish(0);
            }
            // Machine types none and consumable CPUs both end here. Past this line the machine is
            // of the MCM type, the only one on which task affinity got through the type check.
            if (M != RSET_MCM_AFFINITY) return cpu_check();
            if (TA) {
                std::vector<CpuUsage *> got;
                // The core manager gets a copy, so the numbers in req stay as they are whatever it
                // does with them.
                PCoreReq copy = pc;
                const int n = cores != nullptr ? cores->check_usage(copy, minTasks, wantedTasks,
                                                                    got, nullptr, when, prefLevel)
                                               : 0;
                if (cores == nullptr)
                    StepScheduleResult::storeMachineResult(
                        807,
                        "The \" %s \"  requirement of this job step cannot be satisfied on this "
                        "machine because of  the following reason : \" %s \".  The resource "
                        "requirement can be satisfied for only %d of the %d tasks requested.\n",
                        "processor core affinity", "the machine reports no processor cores", 0,
                        minTasks);
                return wrap(got, n);
            }
            // Without task affinity CPUs matter only if the machine has ConsumableCpus enabled and
            // a task asks for at least one; otherwise the number of tasks is unlimited.
            if (!isConsumableCpusEnabled() || req.cpuReq() < 1) {
                tasksMet = INT_MAX;
                return finish(0);
            }
            return cpu_check();
        case RSET_MCM_AFFINITY:
            break;
        default:
            tasksMet = 0;
            return finish(-2);
    }

    // MCM affinity.
    if (TA && !isConsumableCpusEnabled()) {
        string text;
        string why("ConsumableCpus is not configured on machine ");
        why += mname;
        dprintfToBuf(text, D_ALWAYS,
                     "The \" %s \"  requirement of this job step cannot be satisfied on this "
                     "machine because of  the following reason : \" %s \".  The resource "
                     "requirement can be satisfied for only %d of the %d tasks requested.\n",
                     "processor core affinity", why.data(), 0, minTasks);
        // The finished text is passed through "%s" so that it is not read as a format a second
        // time. The same text then goes to the log and the step's messages.
        StepScheduleResult::storeMachineResult(807, "%s", text.data());
        tell_step(req.step, "%s.\n", text);
        tasksMet = 0;
        return finish(-2);
    }
    if (cpu != nullptr) {
        int available = cpu->availCpusBArray().ones();
        // Unless when is 1, the CPUs busy in the window are taken off as well.
        if (when != 1) available -= cpu->busyInWindow().ones();
        int per_task = req.cpuReq();
        // With task affinity and SMT not enabled, a task is charged pc.count CPUs in place of its
        // CPU request. Those must also hold its threads: a count of 2 with 4 parallel threads is
        // refused.
        if (TA && smt_state != SMT_ENABLED) {
            per_task = pc.count;
            if (pc.count < pc.parallel_threads) {
                string text;
                dprintfToBuf(text, D_ALWAYS,
                             "Machine %s has %d cpu required, Not enough cpus to bind %d "
                             "Parallel Threads.\n",
                             mname, pc.count, pc.parallel_threads);
                tell_step(req.step, "%s\n", text);
                tasksMet = 0;
                return finish(-2);
            }
        }
        // Multiplied in 64 bits, because the product of two large int values could overflow.
        const int64_t needed = static_cast<int64_t>(per_task) * minTasks;
        dprintfx(D_NEGOTIATE, "Machine %s req_cpus %lld machine_total_cpus %d.\n", mname,
                 static_cast<long long>(needed), available);
        if (available < needed) {
            // The code tells whether at least one task would fit. With 4 CPUs a task and 3 tasks,
            // 12 are needed: 8 available give -1, 3 available give -2.
            reason = available >= per_task ? -1 : -2;
            dprintfx(D_NEGOTIATE, "Machine %s has only %d cpus, needed %lld, reason %d.\n", mname,
                     available, static_cast<long long>(needed), reason);
            tasksMet = 0;
            return finish(reason);
        }
    }
    McmReq copy = req.mcm;
    // The copy points back to the whole request, so req must stay alive during check_usage. The
    // options are adjusted below on the copy alone.
    copy.owner = &req;
    // This must come before the next test, which reads adp_option. With 2 adapter instances, no
    // memory option and a task option given, the adapter option is dropped first and the memory
    // option then becomes MCM_MEM_PREF.
    if (copy.adapter != nullptr && copy.adapter->instances >= 2) copy.adp_option = MCM_SNI_NONE;
    if (copy.mem_option == MCM_MEM_NONE && copy.adp_option == MCM_SNI_NONE &&
        copy.alloc_option != MCM_NOT_SPECIFIED)
        copy.mem_option = MCM_MEM_PREF;
    if (mcms == nullptr) {
        StepScheduleResult::storeMachineResult(
            826,
            "The \" %s \"  requirement of this job step cannot be satisfied by this machine. The "
            "resource requirement can be satisfied for only %d of the %d tasks requested. The "
            "SMT status for this machine is \" %s \". \n",
            "memory/adapter affinity(cpu)", 0, minTasks,
            enum_to_string(static_cast<SmtStateType>(smt_state)));
        tasksMet = 0;
        return finish(-2);
    }
    // The MCM manager fills usages, tasksMet and prefLevel itself, so its result needs no wrapping
    // and is returned unchanged.
    reason =
        mcms->check_usage(copy, minTasks, wantedTasks, usages, nullptr, when, tasksMet, prefLevel);
    return finish(reason);
}

// Takes the step's CPU usages from this machine's managers when consume is true and gives them
// back when it is false. The usages are read from the step both times, so they must not change
// between the two calls or the books no longer balance. No lock is taken here.
void cmMachine::bookCpuUsagesOf(cmStep *step, bool consume) {
    if (step == nullptr) return;
    cmCpuManager *cpu = dynamic_cast<cmCpuManager *>(cpuManager());
    cmMcmManager *mcm = dynamic_cast<cmMcmManager *>(mcmManager());
    cmPCoreManager *core = dynamic_cast<cmPCoreManager *>(pcoreManager());
    for (const std::vector<NodeMachineUsage> &node : step->_node_usages)
        for (const NodeMachineUsage &u : node) {
            // A step can span several machines, and the others' usages are skipped. If several
            // nodes of the step were placed on this machine, the usages of all of them are booked.
            if (u.machine != this) continue;
            for (CpuUsage *c : u.cpu_usages) {
                // The same usage is booked with all the managers present, since the checks above
                // consult them separately. The core manager also gets the step's own core request,
                // without the values rsetRequestOf fills in.
                if (consume) {
                    if (cpu) cpu->decreaseRealResources(c);
                    if (mcm) mcm->decreaseRealResources(c);
                    if (core) core->decreaseRealResources(c, step->pcore_req);
                } else {
                    if (cpu) cpu->increaseRealResources(c);
                    if (mcm) mcm->increaseRealResources(c);
                    if (core) core->increaseRealResources(c, step->pcore_req);
                }
            }
        }
}
