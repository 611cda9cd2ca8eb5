// Step counts: what a step in the running or preempted queues holds of its
// machines and records, given back when it leaves them; the end times it is
// dispatched with; and the orders that end it.
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <set>

#include "cm/state/AuxClassRec.h"
#include "cm/state/ChargedCluster.h"
#include "cm/state/ClassRec.h"
#include "cm/state/GroupRec.h"
#include "cm/state/ScaleAcrossStepData.h"
#include "cm/state/SchedulerHooks.h"
#include "cm/state/StepCountSupport.h"
#include "cm/state/UserRec.h"
#include "cm/state/NegotiatorContext.h"
#include "cm/state/NegotiatorOrders.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "cm/state/cmStepAdapters.h"
#include "cm/state/cmQueueSupport.h"
#include "cm/state/StarterReleases.h"
#include "cm/state/StepChargeHooks.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzResource.h"
#include "coremz/model/Node.h"
#include "coremz/model/TaskInstance.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"

// ------------------------------------------------------------ shared helpers

MzCluster *step_cluster() {
    // The hook, when set, wins over the scheduler's own cluster. Without it the answer is null if
    // there is no negotiator context or no running scheduler, so callers test the result before
    // using it.
    if (ChargedCluster::hook != nullptr) return ChargedCluster::hook;
    NegotiatorContext *n = NegotiatorContext::the();
    SchedulerHooks *s = n != nullptr ? n->runningScheduler() : nullptr;
    return s != nullptr ? s->resource_cluster.load() : nullptr;
}

// With no negotiator context this answers false, so both counts then take the branch of the
// default scheduler.
bool backfill_scheduler() {
    NegotiatorContext *n = NegotiatorContext::the();
    return n != nullptr && n->schedulerType() == SchedulerHooks::BACKFILL;
}

// Falls back to 1 when there is no negotiator context. The counts below compare the value only
// with 3, the setting under which a preempted step keeps its adapter windows.
int preemption_support() {
    NegotiatorContext *n = NegotiatorContext::the();
    return n != nullptr ? n->preemption_support.load() : 1;
}

// Adds in 64 bits and clamps to the int range, so a far end time stays in the future instead of
// wrapping negative. For example 1700000000 + 0 + 2000000000 is 3700000000, which comes back as
// 2147483647.
int saturated_sum(int64_t a, int64_t b, int64_t c) {
    int64_t sum = a + b + c;
    if (sum > INT_MAX) return INT_MAX;
    if (sum < INT_MIN) return INT_MIN;
    return static_cast<int>(sum);
}

// The two messages bracket the wait: a request in the log with no matching acquisition shows a
// thread still blocked on this machine.
void lock_machine(cmMachine *m, const char *sig) {
    dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", sig, m->name().data());
    m->machine_lock.p();
    dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", sig, m->name().data());
}

// The message is written before the lock is given up, so in the log it cannot fall behind the next
// holder's "Acquired lock" line.
void unlock_machine(cmMachine *m, const char *sig) {
    dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", sig, m->name().data());
    m->machine_lock.v();
}

// The end of the daemon that step_fatal and the queues' queue_fatal share;
// it does not return (the process exits), so the callers' argument lists
// are never ended.
[[noreturn]] static void fatal_v(const char *source, int line, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
static void fatal_v(const char *source, int line, const char *fmt, va_list ap) {
    char buf[1024];
    // Text beyond 1023 characters is cut off, and the buffer is always terminated, so a long
    // machine or class name cannot overrun it.
    vsnprintf(buf, sizeof buf, fmt, ap);
    mzexcept(buf, source, line);
}

void step_fatal(const char *source, int line, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fatal_v(source, line, fmt, ap);
}

// Declared in cmQueueSupport.h.
void queue_fatal(const char *source, int line, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fatal_v(source, line, fmt, ap);
}

// A step without a class and a machine without a record for that class end the same way, in
// step_fatal, which does not return. Callers can therefore use the result without a null test. The
// source and line are the caller's, so the message points at the count that failed.
RunClassRec *step_runclass(cmStep *s, cmMachine *m, const char *source, int line) {
    RunClassRec *r = nullptr;
    if (s->_class_rec != nullptr) r = m->runclasses.do_find(s->_class_rec->name);
    if (r == nullptr)
        step_fatal(source, line,
                   "Server run class record not found for class %s on machine %s, "
                   "for step %s",
                   s->_class_rec ? s->_class_rec->name : "", m->name().data(), s->id().data());
    return r;
}

// The machine keeps the assigned steps twice, as a queue and as a list of ids. When the step was
// really on the queue, the id list is emptied and rebuilt from what is left, which keeps the two
// in step. The counts call this with the machine locked.
void drop_assigned_step(cmMachine *m, cmStep *s) {
    if (m->assigned_steps.do_dequeue(s)) {
        m->step_list.clear();
        m->assigned_steps.do_scan(
            [](cmStep *t, void *mm, void *) { static_cast<cmMachine *>(mm)->append_step(t->id()); },
            m, nullptr);
    }
}

// Returns 1 if the step was on the list and 0 if not; decrement_count uses the answer to tell
// whether the bound CPUs were ever booked. The text is a format that must take exactly one string,
// the step id.
int drop_unaccounted(cmMachine *m, cmStep *s, const char *text) {
    UiLink<Step> *cur = nullptr;
    for (Step *t = m->unaccounted_recovery_steps_list.next(cur); t != nullptr;
         t = m->unaccounted_recovery_steps_list.next(cur)) {
        if (t != s) continue;
        dprintfx(D_FULLDEBUG, text, s->id().data());
        // The walk ends right after the removal, since the cursor refers to the element just
        // deleted. The reference released next is the one increment_count took when it listed the
        // step.
        m->unaccounted_recovery_steps_list.delete_elem(t);
        s->rel_ref("unaccounted_recovery_steps_list");
        return 1;
    }
    return 0;
}

namespace {

bool exclusive_usage(cmStep *s) { return s->node_usage == 3 || s->node_usage == 4; }
bool staging_step(cmStep *s) { return (s->stepVars().flags & 0x1800) != 0; }
bool staging_class(cmStep *s) {
    return s->_class_rec != nullptr && s->_class_rec->data_stage_class;
}

// Books each resource's required amount under the step id, the same id that later finds the usage
// again when it is deleted. A resource with a requirement of 0 is left alone and gets no usage
// entry.
void consume_requirements(MzResourceSet &set, const string &id) {
    for (int i = 0; i < set.count(); i++) {
        MzResource *r = set.at(i);
        uint64_t q = r->current().getBoundedAmountRequirement();
        if (q != 0) r->consume(q, id);
    }
}

// Takes a signed amount but passes on a positive one: -8 becomes decreaseReal(8), and 0 touches
// nothing.
void change(ResourceAmount<int> &a, int by) {
    if (by > 0)
        a.increaseReal(by);
    else if (by < 0)
        a.decreaseReal(-by);
}

void log_total_tasks(cmStep *s, const char *when) {
    dprintfx(D_NEGOTIATE, "%s: after %s, cur_total_tasks for class=%d user=%d group=%d\n",
             s->id().data(), when, s->_class_rec ? s->_class_rec->cur_total_tasks.getReal() : 0,
             s->_user_rec ? s->_user_rec->cur_total_tasks.getReal() : 0,
             s->_group_rec ? s->_group_rec->cur_total_tasks.getReal() : 0);
}

// Moves the totals of whichever records the step has by one signed amount. The class-user total
// moves only when class_member is set: increment_count passes false, and decrement_count passes
// true only under the backfill scheduler, so each scheduler's totals stay balanced.
void change_total_tasks(cmStep *s, int by, bool class_member) {
    if (s->_group_rec) change(s->_group_rec->cur_total_tasks, by);
    if (s->_class_rec) change(s->_class_rec->cur_total_tasks, by);
    if (s->_user_rec) change(s->_user_rec->cur_total_tasks, by);
    if (class_member && s->_user_class_rec) change(s->_user_class_rec->cur_total_tasks, by);
}

void log_decremented_tasks(cmStep *s) {
    dprintfx(D_NEGOTIATE,
             "%s: after decrement, cur_total_tasks for class=%d user=%d class-user=%d group=%d\n",
             s->id().data(), s->_class_rec ? s->_class_rec->cur_total_tasks.getReal() : 0,
             s->_user_rec ? s->_user_rec->cur_total_tasks.getReal() : 0,
             s->_user_class_rec ? s->_user_class_rec->cur_total_tasks.getReal() : 0,
             s->_group_rec ? s->_group_rec->cur_total_tasks.getReal() : 0);
}

// The end times of a step counted while it runs: from its dispatch time and
// the time it spent not running.
void reconstruct_end_times(cmStep *s) {
    const string id = s->id();
    const int64_t dispatch = s->dispatch_time;
    dprintfx(D_NEGOTIATE, "step %s reconstructed dispatch time is %d\n", id.data(),
             static_cast<int>(dispatch));
    int hard = static_cast<int>(s->stepVars().wall_clock_limit._hard);
    dprintfx(D_NEGOTIATE, "Step %s hard limit is %d\n", id.data(), hard);
    // Two accumulated periods are added to the dispatch time, so time spent not running does not
    // eat into the limit. Dispatched at 1000 with periods of 30 and 20 and a limit of 600, the
    // step ends at 1650.
    const int64_t *accumulated = s->rareOrDefaults().accumulated_times;
    // A limit of -1 means there is none, and the end time fields then keep the values they had.
    if (hard != -1) {
        int end = saturated_sum(dispatch, accumulated[0] + accumulated[1], hard);
        cmStep::set_end_time(s->_expected_end_time, end);
        s->_start_end_time = end;
        dprintfx(D_NEGOTIATE, "step %s reconstructed end time is %d\n", id.data(), end);
    }
    int soft = static_cast<int>(s->stepVars().wall_clock_limit._soft);
    dprintfx(D_NEGOTIATE, "Step %s soft limit is %d\n", id.data(), soft);
    if (soft != -1) {
        int end = saturated_sum(dispatch, accumulated[0] + accumulated[1], soft);
        cmStep::set_end_time(s->_soft_limit_end_time, end);
        dprintfx(D_NEGOTIATE, "step %s reconstructed soft limit is %d\n", id.data(), end);
        // A step counted again after its soft limit has run out, such as one rebuilt from an old
        // dispatch time, is marked at once. An end equal to the current second counts as passed.
        if (static_cast<int64_t>(end) <= static_cast<int64_t>(time(nullptr)))
            s->_soft_limit_passed = 1;
    }
}

}  // namespace

// ------------------------------------------------------------ machine list

void cmStep::refreshMachineList() {
    _machine_list.clear();
    // The set drops repeats while the vector keeps the order of first appearance: nodes holding A,
    // B and then B, C give A, B, C. That order decides which machine increment_count takes as the
    // first one.
    std::set<cmMachine *> seen;
    for (const auto &node : _node_usages)
        for (const NodeMachineUsage &u : node)
            if (u.machine != nullptr && seen.insert(u.machine).second)
                _machine_list.push_back(u.machine);
}

// Rebuilds the task instances from the placement in _node_usages. Only a step with a master task
// is handled; for others the method returns before clearing anything, so their existing instances
// stay.
void cmStep::assignTaskInstances() {
    bool parallel = false;
    UiLink<Node> *nc = nullptr;
    for (Node *n = nodes._list.next(nc); n != nullptr && !parallel; n = nodes._list.next(nc)) {
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->tasks._list.next(tc); t != nullptr; t = n->tasks._list.next(tc))
            if (t->parallel_type == Task::MASTER) parallel = true;
    }
    if (!parallel) return;
    // The master task runs on the first machine found in node order, passing over nodes whose
    // entries have no machine. If there is none at all, the master ends up with no instance.
    const cmMachine *first = nullptr;
    for (const auto &node : _node_usages) {
        for (const NodeMachineUsage &u : node)
            if (u.machine != nullptr) {
                first = u.machine;
                break;
            }
        if (first != nullptr) break;
    }
    // Task ids run on across tasks, machines and nodes without restarting, so they are unique
    // within the step. The master stands outside this numbering with -1.
    int next_id = 0;
    size_t k = 0;
    nc = nullptr;
    for (Node *n = nodes._list.next(nc); n != nullptr; n = nodes._list.next(nc), k++) {
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->tasks._list.next(tc); t != nullptr; t = n->tasks._list.next(tc)) {
            // Old instances go first, even when no new ones can be made below, so a repeated call
            // neither doubles them nor leaves some on machines of an earlier placement.
            t->instances.clearList();
            if (t->parallel_type == Task::MASTER) {
                if (first == nullptr) continue;
                TaskInstance *ti = new TaskInstance();
                ti->task_id = -1;
                ti->machine_name = first->name();
                t->addInstance(ti);
                continue;
            }
            // Nodes and placement entries are matched by position; a node beyond the end of the
            // placement gets no instances.
            if (k >= _node_usages.size()) continue;
            for (const NodeMachineUsage &u : _node_usages[k]) {
                if (u.machine == nullptr) continue;
                // An entry with 2 instances of a node whose task has num_tasks 3 yields 6 task
                // instances, with i running from 0 to 5. The index restarts for each entry because
                // it selects within that entry's adapter usages, while the task id does not.
                for (int i = 0; i < u.instances * t->num_tasks; i++) {
                    TaskInstance *ti = new TaskInstance();
                    ti->task_id = next_id++;
                    ti->machine_name = u.machine->name();
                    copy_adapter_usages(u, ti, i);
                    t->addInstance(ti);
                }
            }
        }
    }
}

// The walk both counts make: every machine entry of every node the step was
// placed on (a node's entries are those of its position in _node_usages),
// with the entry's machine locked around act(node, entry, machine).
template <class Act>
static void for_each_node_machine(cmStep *s, const char *sig, Act act) {
    // A machine that appears in several entries is visited, locked and unlocked once for each of
    // them. Work that must happen once per machine therefore has to be guarded by the caller's
    // act, as both counts do with a set of machines.
    UiLink<Node> *cur = nullptr;
    size_t i = 0;
    for (Node *n = s->nodes._list.next(cur); n != nullptr; n = s->nodes._list.next(cur), i++) {
        if (i >= s->_node_usages.size()) break;
        for (NodeMachineUsage &u : s->_node_usages[i]) {
            cmMachine *m = u.machine;
            if (m == nullptr) continue;
            // The hold lasts to the end of the loop body, so act runs wholly under this machine's
            // lock, and the lock is gone before the next machine is locked. Act must not lock the
            // same machine itself.
            TracedMachineHold machine(m, sig);
            act(n, u, m);
        }
    }
}

// ------------------------------------------------------------ increment_count

void cmStep::increment_count() {
    static const char *sig = "void cmStep::increment_count()";
    const string sid = id();
    dprintfx(D_ALWAYS, "BF PR: increment_count(%s)\n", sid.data());

    refreshMachineList();
    const int machines = static_cast<int>(_machine_list.size());
    // The fixed array takes at most _run_mach_size machines; the rest remain only in
    // _machine_list. With 10 machines and room for 8, the count is 8. An unplaced step gets a null
    // first machine.
    _run_mach_count = machines < _run_mach_size ? machines : _run_mach_size;
    for (int i = 0; i < _run_mach_count; i++) _run_mach[i] = _machine_list[i];
    _first_machine = _run_mach_count > 0 ? _run_mach[0] : nullptr;

    // Under backfill the charging is left to the hook, and this branch only settles adapters and
    // running counts. The other branch walks the machines and charges each entry itself.
    if (backfill_scheduler()) {
        if (job_type == 4) _zb_size_counted = 1;
        if (StepChargeHooks *charge = StepChargeHooks::current())
            charge->chargeStartedStep(this, true);
        // The windows the planned assignment handed out are the step's now.
        if (state_code != PREEMPTED || preemption_support() == 3)
            for (std::vector<NodeMachineUsage> &node : _node_usages)
                for (NodeMachineUsage &u : node)
                    if (u.machine != nullptr && u.flags == 0) {
                        // Only entries with no flags set reach this point. The lock is held just
                        // for this one entry, as the windows belong to the machine.
                        TracedMachineHold machine(u.machine, sig);
                        take_step_adapters(u, sid);
                    }
        if (state_code == PREEMPTED) {
            preempt_used_resources();
        } else if (state_code != PREEMPT_PENDING) {
            // The queues count these themselves when the step enters them.
            if (_class_rec) _class_rec->steps_running.decreaseReal(1);
            if (_user_rec) _user_rec->steps_running.decreaseReal(1);
            if (_group_rec) _group_rec->steps_running.decreaseReal(1);
            if (_schedd_machine) _schedd_machine->steps_scheduled.decreaseReal(1);
            mpl_id = 0;
        }
    } else {
        if (StepChargeHooks *charge = StepChargeHooks::current())
            charge->chargeStartedStep(this, false);
        // Requirements on the cluster as a whole are consumed once per step, outside the machine
        // walk. The deleteUsage loop near the end of decrement_count takes them off again.
        if (MzCluster *c = step_cluster()) consume_requirements(c->resources, sid);

        dprintfx(D_ALWAYS, "BF PR: node_count = %d\n", nodes._list.count());
        // Decides once for the whole walk whether task and initiator counts go up. A step in
        // another state, such as PREEMPTED, still consumes machine resources below but raises none
        // of these counts.
        const bool charged = state_code == RUNNING || state_code == PENDING ||
                             state_code == RESUME_PENDING || state_code == STARTING;
        std::set<cmMachine *> consumed;
        for_each_node_machine(this, sig, [&](Node *n, NodeMachineUsage &u, cmMachine *m) {
            dprintfx(D_ALWAYS, "BF PR: increment_count(%s) machine=%s\n", sid.data(),
                     m->name().data());
            RunClassRec *r = m->get_runclass(_class_rec);
            if (r == nullptr || _class_rec == nullptr)
                step_fatal("cm/cmStepCounts", __LINE__,
                           "Server run class record not found for class %s on machine %s, "
                           "for step %s",
                           _class_rec ? _class_rec->name : "", m->name().data(), sid.data());
            // Initiators are worked out per entry: 4 for the node and 2 instances in the entry
            // make 8. decrement_count repeats the same product, so the placement must not change
            // between the two calls.
            const int initiators = n->initiatorCount(0) * u.instances;
            if (charged) {
                if (exclusive_usage(this)) m->exclusive_use.setReal(1);
                dprintfx(D_NEGOTIATE,
                         "Increment_count:step %s initiator count is %d, on machine %s, "
                         "exclusive use is %d\n",
                         sid.data(), initiators, m->name().data(), m->exclusive_use.getReal());
                change_total_tasks(this, initiators, false);
                // Remembers that the totals were really raised. Under this scheduler
                // decrement_count lowers them only if this is set; otherwise a step that never
                // added to them would pull them down.
                tasks_counted = 1;
                log_total_tasks(this, "increment");
                r->initiators_in_use.increaseReal(initiators);
                if (staging_step(this))
                    m->dstg_tasks_run.increaseReal(initiators);
                else
                    m->tasks_running.increaseReal(initiators);
                m->steps_running.increaseReal(1);
            }
            if (state_code != PREEMPTED || preemption_support() == 3) take_step_adapters(u, sid);
            // A machine's consumables hold the step's requirement on
            // the machine as a whole: charged once.
            const bool first_entry = consumed.insert(m).second;
            // With two entries on one machine the initiators above are added for each, but the
            // consumables only at the first.
            if (first_entry) consume_requirements(m->resources, sid);
            // Until the machine's first startd update has arrived, the step's CPUs are not booked;
            // the step waits on the machine's unaccounted list instead.
            if (m->state_flags & cmMachine::FIRST_STARTD_UPDATE) {
                dprintfx(D_ALWAYS, "startd already updated, decreasing resources.\n");
                // The bound CPUs of every node entry on the machine, once.
                if (first_entry) m->bookCpuUsagesOf(this, true);
            } else {
                bool listed = false;
                UiLink<Step> *lc = nullptr;
                for (Step *t = m->unaccounted_recovery_steps_list.next(lc); t != nullptr;
                     t = m->unaccounted_recovery_steps_list.next(lc))
                    if (t == this) listed = true;
                // A second entry on the same machine finds the step already listed, so it is
                // neither added twice nor given a second reference that drop_unaccounted would
                // never release.
                if (!listed) {
                    dprintfx(D_FULLDEBUG, "Adding step %s to unaccounted_recovery_steps_list.\n",
                             sid.data());
                    get_ref("unaccounted_recovery_steps_list");
                    m->unaccounted_recovery_steps_list.insert_last(this);
                }
            }
            dprintfx(D_RESOURCE | D_NEGOTIATE,
                     "CONS %s: Resources decreased on machine %s for step %s\n", sig,
                     m->name().data(), sid.data());
        });
        // Under this scheduler the step consumes its amounts as soon as it
        // is counted.
        _cm_flags |= CM_REAL_RESOURCES;
    }

    // Done under both schedulers, and before the wall-clock queues are handed the step, so that
    // they see the end times of this run.
    reconstruct_end_times(this);
    if (NegotiatorContext::the() != nullptr && NegotiatorContext::the()->runningScheduler())
        NegotiatorContext::the()->runningScheduler()->manage_wallclockqueue(this);
}

// ------------------------------------------------------------ decrement_count

void cmStep::decrement_count() {
    static const char *sig = "void cmStep::decrement_count()";
    const string sid = id();
    const bool B = backfill_scheduler();
    // The preemptable part was given back already (at the preemption, or
    // never charged for a step counted while preempted).
    const bool P = previous_state == PREEMPTED || _preempt_released;

    // Under backfill the flag marks a step whose amounts are really held. It is cleared just
    // below, so a second call for the same run stops here and gives nothing back twice. The
    // default scheduler does not pass through this test.
    if (B && !(_cm_flags & CM_REAL_RESOURCES)) {
        dprintfx(D_JOB, "%s: Step %s does not consume real resources. No action taken.\n", sig,
                 sid.data());
        return;
    }
    dprintfx(D_JOB, "%s: Step %s consumes real resources. Proceeding to decrement counts.\n", sig,
             sid.data());
    _cm_flags &= ~CM_REAL_RESOURCES;

    MzCluster *cluster = step_cluster();
    // The main cluster's share of a step across clusters was charged as its
    // task total; its own steps are released from their machines.
    if (cluster != nullptr && cluster->isScaleAcrossMain() && isScaleAcross()) {
        UiLink<Node> *cur = nullptr;
        // Only the first entry of the first node matters here: it names the one machine whose
        // resources are released. A missing node or machine ends the daemon, since there would be
        // nothing to release from.
        Node *node = nodes._list.next(cur);
        if (node == nullptr) step_fatal("cm/cmStepCounts", __LINE__, "node!=__null");
        cmMachine *m = (!_node_usages.empty() && !_node_usages[0].empty())
                           ? _node_usages[0][0].machine
                           : nullptr;
        if (m == nullptr) step_fatal("cm/cmStepCounts", __LINE__, "Invalid machine objects\n");
        TracedMachineHold machine(m, sig);
        drop_assigned_step(m, this);
        cluster->releaseResources(sid, 0, &m->resources);
        // The lock is given up early because the totals that follow belong to the user, group and
        // class records and not to the machine.
        machine.release();
        int n = sa_total_tasks;
        // A step whose preemptable part has already gone back skips this, or its tasks would be
        // subtracted twice. The class's num_init_avail rises by the same number as the totals
        // fall.
        if (B && !P) {
            if (_user_rec) _user_rec->cur_total_tasks.decreaseReal(n);
            if (_group_rec) _group_rec->cur_total_tasks.decreaseReal(n);
            if (_user_class_rec) _user_class_rec->cur_total_tasks.decreaseReal(n);
            if (_class_rec) _class_rec->cur_total_tasks.decreaseReal(n);
            log_decremented_tasks(this);
            if (_class_rec) {
                _class_rec->num_init_avail.increaseReal(n);
                dprintfx(D_NEGOTIATE, "SA: %s: after decrement, numInitAvail for class=%d\n",
                         sid.data(), _class_rec->num_init_avail.getReal());
            }
        }
    } else {
        // Machines already dealt with in this walk. Initiators and adapter windows go back per
        // entry, while CPUs and consumables go back once per machine.
        std::set<cmMachine *> released;
        for_each_node_machine(this, sig, [&](Node *n, NodeMachineUsage &u, cmMachine *m) {
            drop_assigned_step(m, this);
            const int initiators = n->initiatorCount(0) * u.instances;
            // Applies to steps that still hold their preemptable part. Exclusive use is cleared
            // here too, so for a preempted step it is left as it stands.
            if (!P) {
                RunClassRec *r = step_runclass(this, m, "cm/cmStepCounts", __LINE__);
                r->initiators_in_use.decreaseReal(initiators);
                if (staging_class(this))
                    m->dstg_tasks_run.decreaseReal(initiators);
                else
                    m->tasks_running.decreaseReal(initiators);
                StarterReleases::note();
                m->steps_running.decreaseReal(1);
                dprintfx(D_NEGOTIATE,
                         "%s: after decrement on machine %s, runclass_rec->count=%d "
                         "tasks_running=%d steps_running=%d\n",
                         sid.data(), m->name().data(), r->initiators_in_use.getReal(),
                         m->tasks_running.getReal(), m->steps_running.getReal());
                if (exclusive_usage(this)) m->exclusive_use.setReal(0);
            }
            dprintfx(D_NEGOTIATE, "%s: machine %s: exclusive use is %d\n", sid.data(),
                     m->name().data(), m->exclusive_use.getReal());
            // Its windows: a preempted step gave them back already
            // unless preempted steps keep them.
            release_step_adapters(u, !P || preemption_support() == 3, true);
            // Finding the step on the list means its CPUs were never booked on this machine. A
            // second entry on the machine would no longer find it there, which is why the CPU test
            // also asks whether the machine was already handled.
            const bool unbooked = drop_unaccounted(
                m, this, "Removing step %s from unaccounted_recovery_steps_list.\n");
            // The bound CPUs go back once per machine, where they were
            // booked (not while the machine waited for its startd).
            if (!P && !unbooked && (m->state_flags & cmMachine::FIRST_STARTD_UPDATE) &&
                released.count(m) == 0)
                m->bookCpuUsagesOf(this, false);
            // Under the default scheduler the total tasks come off only
            // when this step's count raised them: a step the classic
            // assignment started never did.
            if ((B && !P) || (!B && tasks_counted)) {
                // The entry's initiators are negated so that the shared helper subtracts them: 8
                // raised at the start become -8 here.
                change_total_tasks(this, -initiators, B);
                log_decremented_tasks(this);
            }
            // The machine is recorded only now, after the CPU test above has looked at the set;
            // recording it earlier would keep the CPUs from ever being given back.
            if (released.insert(m).second) {
                if (cluster != nullptr)
                    cluster->releaseResources(sid, 0, &m->resources);
                else
                    for (int k = 0; k < m->resources.count(); k++)
                        m->resources.at(k)->deleteUsage(sid);
            }
            dprintfx(D_RESOURCE | D_NEGOTIATE,
                     "CONS %s: called releaseResources for step %s (STATE: %s) mpl: %d\n", sig,
                     sid.data(), Step::stateName(state_code), mpl_id);
        });
    }

    // The class-user count of running steps falls once per step, not per machine, so it stands
    // outside the walk.
    if (B && !P && _user_class_rec) _user_class_rec->steps_running.decreaseReal(1);

    if (_in_step_tree) _in_step_tree = 0;
    if (cluster != nullptr)
        for (int k = 0; k < cluster->resources.count(); k++)
            cluster->resources.at(k)->deleteUsage(sid);
    // Clears all slots of the array, not just those in use, so no pointer to a machine of the
    // finished run remains in it.
    for (int k = 0; k < _run_mach_size && _run_mach != nullptr; k++) _run_mach[k] = nullptr;
    // These marks describe the run that has just ended. They are reset only after the walk, which
    // depends on tasks_counted, and they must be clear before the step is counted again.
    _preempt_released = 0;
    _real_resources_decreased = 0;
    tasks_counted = 0;
    // The step no longer runs: off the wall-clock queues (which hold a
    // reference on each step they hold).
    if (NegotiatorContext *negotiator = NegotiatorContext::the()) {
        // The reference is released only when the queue reports that it held the step; a step with
        // no limit may be on neither queue.
        if (negotiator->wallclock_hard_queue.dequeue(this)) rel_ref("wall-clock queue");
        if (negotiator->wallclock_soft_queue.dequeue(this)) rel_ref("wall-clock queue");
    }

    if (job_type == 4) {
        dprintfx(D_NEGOTIATE,
                 "cmStep::decrement_count: step %s in %s: zbStepSize=%d is to be reset to 0\n",
                 sid.data(), Step::stateName(state_code), 0);
        _zb_size_counted = 0;
    }
}

// ------------------------------------------------------------ terminate

void cmStep::terminate(string &reason, int mode) {
    NegotiatorContext *negotiator = NegotiatorContext::the();
    // Copies the reason, so the name sent with the order can be replaced below without changing
    // the caller's string.
    string requester = reason;
    // Any mode but 0 vacates the step, and 0 removes it. Modes 2 and 3 also record that the hard
    // or the soft limit was exceeded, and when.
    if (mode != 0) {
        // The step leaves its queue before the state changes and returns afterwards, so no queue
        // holds it during the change. This happens even when it is already in VACATE_PENDING; only
        // the state change is skipped.
        if (negotiator) negotiator->dequeue_step(this);
        if (state_code != VACATE_PENDING) changeState(VACATE_PENDING);
        if (negotiator) negotiator->enqueue_step(this);
        if (mode == 2) {
            flags |= 0x10;
            rare().hard_limit_exceeded_time = time(nullptr);
        } else if (mode == 3) {
            flags |= 0x8;
            rare().soft_limit_exceeded_time = time(nullptr);
        }
    } else {
        // A removal sent again without a requester (the negotiator
        // repeating it to a schedd that lost it) names the first one.
        if (reason.length() > 0)
            keepRemovalRequester(reason);
        else
            requester = removalRequester();
        // Also requires a negotiator, which lets the blocks below call show_queues without testing
        // again. The flag is read once, so the dumps before and after the removal appear together
        // or not at all.
        const bool dump = dprintf_flag_is_set(D_QUEUE) && negotiator != nullptr;
        if (dump) {
            dprintfx(D_QUEUE, "Removing step %s\n", id().data());
            dprintfx(D_QUEUE, "\n");
            dprintfx(D_QUEUE, "Queues before remove\n");
            negotiator->show_queues(this);
        }
        if (negotiator) negotiator->dequeue_step(this);
        if (state_code != REMOVE_PENDING) changeState(REMOVE_PENDING);
        if (negotiator) {
            negotiator->enqueue_step(this);
            negotiator->cycle_wanted = 1;
        }
        if (dump) {
            dprintfx(D_QUEUE, "\n");
            dprintfx(D_QUEUE, "Queues after remove\n");
            negotiator->show_queues(this);
            dprintfx(D_QUEUE, "\n");
        }
        // Comes before the terminate order is queued below, so the purge cannot take that new
        // order with it.
        purgeTransActions();
    }
    // Sent last in every mode, once the step's state and queue already reflect the request.
    NegotiatorOrders::current()->queueJobTerminate(_schedd_machine, this, requester, mode);
}

namespace {
void drop_unsent(OutboundTransAction *order) {
    // The holder lives until after cancel() has returned, so its reference covers that call and is
    // released when the function ends.
    RefHolder<OutboundTransAction> dropped(order, "unsent order");
    order->cancel();
}
}  // namespace

// Without a machine there is nowhere to send the order, so it is cancelled and its reference
// released instead of being left behind. Callers can pass a null machine and need no cleanup of
// their own.
void queue_to_schedd(cmMachine *m, OutboundTransAction *order) {
    if (m != nullptr)
        m->queueSchedd(order);
    else
        drop_unsent(order);
}

// The same rule as for the schedd, with the order going to the machine's startd queue.
void queue_to_startd(cmMachine *m, OutboundTransAction *order) {
    if (m != nullptr)
        m->queueStartd(order);
    else
        drop_unsent(order);
}
