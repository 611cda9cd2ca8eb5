// Preemption of steps: the rules between two steps (and their coscheduled
// sets), the preempt and resume orders, the release of a preempted step's
// preemptable resources, and the preemption logs.
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cm/state/AuxClassRec.h"
#include "cm/state/ClassRec.h"
#include "cm/state/GroupRec.h"
#include "cm/state/StepCountSupport.h"
#include "cm/state/UserRec.h"
#include "cm/state/NegotiatorContext.h"
#include "cm/state/NegotiatorOrders.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "cm/state/cmStepAdapters.h"
#include "cm/state/StarterReleases.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzResource.h"
#include "coremz/model/Node.h"
#include "coremz/model/Task.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/debug.h"

namespace {

// Decides whether one step may preempt another, sends the preempt order, and gives back and logs
// what the preempted step held. A rule query walks the class rules of the step, or of its whole
// coscheduled set, and folds the matches into one kind and one method. preempt_hold sends the
// order through preempt and refiles the step as PREEMPT_PENDING; preempt_unhold moves it from the
// user preempted queue to the system one. The release and its log both walk the nodes alongside
// _node_usages, so the two must line up by index.
bool coscheduled(cmStep *s) { return (s->stepVars().flags & StepVars::FLAG_COSCHEDULE) != 0; }

// The coscheduled steps of the step's job that are not finished.
std::vector<cmStep *> coscheduled_set(cmStep *s) {
    std::vector<cmStep *> out;
    cmJob *job = s->_cm_job;
    if (job == nullptr) return out;
    UiLink<Step> *cur = nullptr;
    for (cmStep *t = job->getFirstCoscheduleStep(cur); t != nullptr;
         t = job->getNextCoscheduleStep(cur))
        out.push_back(t);
    return out;
}

bool has_rules(cmStep *s) {
    return s->_class_rec != nullptr && s->_class_rec->preempt_rules != nullptr &&
           s->_class_rec->preempt_rules->class_names.count() > 0;
}

// Kind 0 outranks every other kind, and the others tie, so among those combine keeps the one it
// already has.
int kind_strength(int kind) { return kind == 0 ? 1 : 0; }

// Ranks the methods from strongest to weakest as 2, 1, 3, 4, 0. A number outside 0 to 4 ranks -1
// and so can't displace a valid one.
int method_strength(int method) {
    static const int strength[] = {0, 3, 4, 2, 1};
    return method >= 0 && method <= 4 ? strength[method] : -1;
}

// Kind and method are raised independently, so the result can mix two rules: kind 1 with method 3,
// combined with kind 0 and method 4, gives kind 0 and method 3.
void combine(int &kind, int &method, int k, int m) {
    if (kind_strength(k) > kind_strength(kind)) kind = k;
    if (method_strength(m) > method_strength(method)) method = m;
}

std::string event_time(int64_t t) {
    if (t < 0) return "N/A";
    time_t tt = static_cast<time_t>(t);
    struct tm tmv;
    localtime_r(&tt, &tmv);
    char buf[64];
    strftime(buf, sizeof buf, "%m/%d %H:%M:%S", &tmv);
    return buf;
}

const char *preemptor_kind(int k) {
    switch (k) {
        case 0:
            return "RN";
        case 1:
            return "PM";
        case 2:
            return "ST";
        case 3:
            return "TD";
        default:
            return "N/A";
    }
}

}  // namespace

// ------------------------------------------------------------ rules

int cmStep::canPreempt() {
    // A coscheduled set acts as a unit: a single member whose class has no rules stops all of
    // them.
    if (coscheduled(this)) {
        for (cmStep *s : coscheduled_set(this))
            if (!has_rules(s)) return 0;
        return 1;
    }
    return has_rules(this) ? 1 : 0;
}

int cmStep::isStepPreemptable() {
    if (coscheduled(this)) {
        for (cmStep *s : coscheduled_set(this))
            if (!s->preemptable) return 0;
        return 1;
    }
    return preemptable ? 1 : 0;
}

// Returns 1 with the first matching rule, or 0 with kind and method untouched. Steps of the same
// class never match, even through allclasses, since that test comes before the rules are read.
int cmStep::getPreemptRuleForSingleStep(cmStep *other, int &kind, int &method) {
    if (other == nullptr || _class_rec == other->_class_rec || !has_rules(this)) return 0;
    PreemptClassRec *rules = _class_rec->preempt_rules;
    UiLink<string> *nc = nullptr;
    UiLink<ClassRec> *cc = nullptr;
    const int n = rules->class_names.count();
    for (int i = 0; i < n; i++) {
        string *name = rules->class_names.next(nc);
        ClassRec *cls = rules->classes.next(cc);
        // allclasses matches any class other than the step's own, yet the list order still
        // decides: an entry for the other class placed before it wins with its own kind and
        // method.
        bool all = name != nullptr && *name == "allclasses";
        if ((cls != nullptr && cls == other->_class_rec) || all) {
            // A kinds or methods list shorter than the names falls back to 0, which is the
            // strongest kind but the weakest method in combine.
            kind = i < rules->kinds.size() ? rules->kinds[i] : 0;
            method = i < rules->methods.size() ? rules->methods[i] : 0;
            return 1;
        }
    }
    return 0;
}

int cmStep::getPreemptRuleForStep(cmStep *other, int &kind, int &method) {
    // These start at the bottom of both rankings, so a rule of kind 0 or a method from 1 to 4
    // replaces them. Other kinds tie with the starting 1, so kind ends as 0 or 1.
    kind = 1;
    method = 0;
    int r = 1;
    std::vector<cmStep *> preempting;
    if (coscheduled(this)) preempting = coscheduled_set(this);
    if (preempting.empty()) preempting.push_back(this);
    std::vector<cmStep *> others;
    if (other != nullptr && coscheduled(other)) others = coscheduled_set(other);
    // Every preempting step needs a rule against other and against each member of its set; the
    // first missing rule ends the search with 0. Two steps against a set of 3 make up to 8
    // lookups, as other is also asked for by itself. kind and method are complete only when 1
    // comes back.
    for (cmStep *s : preempting) {
        if (r != 1) break;
        int k = 1, m = 0;
        r = s->getPreemptRuleForSingleStep(other, k, m);
        if (r != 1) return r;
        for (cmStep *o : others) {
            r = s->getPreemptRuleForSingleStep(o, k, m);
            if (r != 1) return r;
            combine(kind, method, k, m);
        }
        combine(kind, method, k, m);
    }
    return r;
}

int cmStep::getPreemptRuleForStep(cmStep *other, int &kind) {
    int method = 0;
    return getPreemptRuleForStep(other, kind, method);
}

int cmStep::canPreemptStep(cmStep *other) {
    int kind = 0;
    return getPreemptRuleForStep(other, kind);
}

// ------------------------------------------------------------ orders

void cmStep::preempt() {
    OutboundTransAction *order = NegotiatorOrders::current()->preemptJob(id(), preempt_reason);
    order->setRouteLevels(3, 2);
    queue_to_schedd(_schedd_machine, order);
    NegotiatorContext *negotiator = NegotiatorContext::the();
    if (negotiator != nullptr) negotiator->cycle_wanted = 1;
    // Under the backfill scheduler nothing is released here; preempt_used_resources has its own
    // branch for that scheduler, which lowers the step and task counts.
    if (!backfill_scheduler()) preempt_used_resources();
    _preempt_count++;
    preempt_time = time(nullptr);
    mpl_id = -1;
}

void cmStep::preempt_hold() {
    preempt();
    // Read before dequeue_step, which sets some states back to IDLE.
    const int remembered = state_code;
    NegotiatorContext *negotiator = NegotiatorContext::the();
    // dequeue_step picks the queue by state_code, so the step has to leave under its old state and
    // only then change to PREEMPT_PENDING. Changed first, it would be looked for in the preempted
    // queues and end in a fatal error.
    if (negotiator) negotiator->dequeue_step(this);
    if (state_code != PREEMPT_PENDING) changeState(PREEMPT_PENDING);
    if (negotiator) negotiator->enqueue_step(this);
    // enqueue_step records PREEMPT_PENDING in _queued_state when it files the step; this puts back
    // the state the step had before that.
    _queued_state = remembered;
}

void cmStep::preempt_nohold() { preempt_hold(); }

void cmStep::preempt_unhold() {
    NegotiatorContext *negotiator = NegotiatorContext::the();
    if (negotiator == nullptr || !negotiator->dequeue_userpreempted(this)) {
        dprintfx(D_ALWAYS, "step %s not found in user preempted queue\n", id().data());
        return;
    }
    // The event fields are set before generatePreemptionLog reads them; the entry comes out as R#,
    // the time, then #user#N/A#PM#. A filled _preemptor also makes enqueue_step_preempted choose
    // the system queue from now on.
    _preemptor = "user";
    _preempt_event_time = time(nullptr);
    _resume_event_time = -1;
    _preemptor_kind = 1;
    _preempt_event_kind = 1;
    generatePreemptionLog();
    preempt_reason = "user-initiated-unpreempted";
    // Goes straight into the other queue instead of through enqueue_step, so the preempted
    // initiators on its machines stay counted once.
    negotiator->enqueue_step_system_preempted(this);
    negotiator->cycle_wanted = 1;
}

// ------------------------------------------------------------ resources

void cmStep::preempt_used_resources() {
    static const char *sig = "void cmStep::preempt_used_resources()";
    const string sid = id();
    MzCluster *cluster = step_cluster();
    if (cluster != nullptr)
        cluster->releaseResources(sid, MzResource::RESOURCE_PREEMPTABLE, nullptr);
    dprintfx(D_NEGOTIATE, "CONS %s: Release preemptable resources on %s\n", sig, sid.data());

    int total = 0;
    std::set<cmMachine *> released;
    UiLink<Node> *cur = nullptr;
    size_t i = 0;
    for (Node *n = nodes._list.next(cur); n != nullptr; n = nodes._list.next(cur), i++) {
        if (i >= _node_usages.size()) break;
        for (const NodeMachineUsage &u : _node_usages[i]) {
            cmMachine *m = u.machine;
            if (m == nullptr) continue;
            // The lock covers the changes to this machine up to unlock_machine. The null check
            // comes before it, so skipping an entry leaves no lock held.
            lock_machine(m, sig);
            // With 4 initiators per instance and 2 instances, 8 go back to this machine's class
            // record and come off tasks_running.
            const int initiators = n->initiatorCount(0) * u.instances;
            total += initiators;
            RunClassRec *r = step_runclass(this, m, "cm/cmStepPreempt", __LINE__);
            r->initiators_in_use.decreaseReal(initiators);
            r->free_initiators_reported += initiators;
            m->tasks_running.decreaseReal(initiators);
            StarterReleases::note();
            if (node_usage == 3 || node_usage == 4) m->exclusive_use.setReal(0);
            m->steps_running.decreaseReal(1);
            dprintfx(D_NEGOTIATE,
                     "%s: after decrement on machine %s: tasks_running=%d steps_running=%d "
                     "runclass_rec->count=%d\n",
                     sid.data(), m->name().data(), m->tasks_running.getReal(),
                     m->steps_running.getReal(), r->initiators_in_use.getReal());
            // Has to be read before the insert below, after which the machine would count as seen
            // already.
            const bool first_entry = released.count(m) == 0;
            // The machine's preemptable consumables, once per machine.
            if (released.insert(m).second) {
                if (cluster != nullptr)
                    cluster->releaseResources(sid, MzResource::RESOURCE_PREEMPTABLE, &m->resources);
                else
                    for (int k = 0; k < m->resources.count(); k++)
                        if (m->resources.at(k)->isPreemptable())
                            m->resources.at(k)->deleteUsage(sid);
            }
            const bool unbooked =
                drop_unaccounted(m, this, "Removing step %s to unaccounted_recovery_steps_list.\n");
            // Its bound CPUs, once per machine, where they were booked.
            if (first_entry && !unbooked && (m->state_flags & cmMachine::FIRST_STARTD_UPDATE))
                m->bookCpuUsagesOf(this, false);
            // Its windows go back unless preempted steps keep them.
            if (NegotiatorContext::the() == nullptr ||
                NegotiatorContext::the()->preemption_support != 3)
                release_step_adapters(const_cast<NodeMachineUsage &>(u), true, false);
            drop_assigned_step(m, this);
            unlock_machine(m, sig);
        }
    }
    // Done once per step, after all machines: each record loses one running step and the whole
    // total, so entries of 8 and 4 initiators take 12 off cur_total_tasks.
    if (backfill_scheduler()) {
        if (_schedd_machine) _schedd_machine->steps_scheduled.decreaseReal(1);
        if (_user_rec) {
            _user_rec->steps_running.decreaseReal(1);
            _user_rec->cur_total_tasks.decreaseReal(total);
        }
        if (_group_rec) {
            _group_rec->steps_running.decreaseReal(1);
            _group_rec->cur_total_tasks.decreaseReal(total);
        }
        if (_user_class_rec) {
            _user_class_rec->steps_running.decreaseReal(1);
            _user_class_rec->cur_total_tasks.decreaseReal(total);
        }
        if (_class_rec) {
            _class_rec->steps_running.decreaseReal(1);
            _class_rec->cur_total_tasks.decreaseReal(total);
        }
    }
    _preempt_released = 1;
    if (preemption_support() != 3) _real_resources_decreased = 0;
}

// Writes log lines and changes no count. It recomputes the totals from _node_usages with the same
// formula as preempt_used_resources, so the entries must still be in place when it runs.
void cmStep::log_preempted_resources() {
    const string sid = id();
    const char *user = _user_rec ? _user_rec->name : "";
    const char *group = _group_rec ? _group_rec->name : "";
    const char *cls = _class_rec ? _class_rec->name : "";

    // The task whose requirements are listed.
    Task *task = nullptr;
    UiLink<Node> *nc = nullptr;
    for (Node *n = nodes._list.next(nc); n != nullptr && task == nullptr;
         n = nodes._list.next(nc)) {
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->tasks._list.next(tc); t != nullptr; t = n->tasks._list.next(tc)) {
            bool master = t->parallel_type == Task::MASTER;
            // Job type 1 takes its first task that isn't MASTER; any other type takes its first
            // MASTER task. The test is an exclusive or: with job_type 1 and a MASTER task both
            // sides are true, so that task is passed over.
            if ((job_type == 1) != master) {
                task = t;
                break;
            }
        }
    }

    if (task == nullptr) {
        // A step without a task of that kind lists its first task.
        nc = nullptr;
        if (Node *n = nodes._list.next(nc)) {
            UiLink<Task> *tc = nullptr;
            task = n->tasks._list.next(tc);
        }
    }

    int total = 0;
    std::map<std::string, int> per_machine;
    nc = nullptr;
    size_t i = 0;
    for (Node *n = nodes._list.next(nc); n != nullptr; n = nodes._list.next(nc), i++) {
        if (i >= _node_usages.size()) break;
        for (const NodeMachineUsage &u : _node_usages[i]) {
            if (u.machine == nullptr) continue;
            int initiators = n->initiatorCount(0) * u.instances;
            total += initiators;
            per_machine[u.machine->name().data()] += initiators;
        }
    }

    const char *schedd = _schedd_machine ? _schedd_machine->name().data() : "";
    dprintfx(D_NEGOTIATE, "PMPT LOG: %s RELEASE %d step(s) scheduled in schedd machine %s\n",
             sid.data(), 1, schedd);
    dprintfx(D_NEGOTIATE,
             "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in user record (%s)\n",
             sid.data(), 1, total, user);
    dprintfx(D_NEGOTIATE,
             "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in group record (%s)\n",
             sid.data(), 1, total, group);
    dprintfx(D_NEGOTIATE,
             "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in user class record (%s, "
             "%s)\n",
             sid.data(), 1, total, user, cls);
    dprintfx(D_NEGOTIATE,
             "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in class record (%s)\n",
             sid.data(), 1, total, cls);
    dprintfx(D_NEGOTIATE, "PMPT LOG: %s PREEMPTED, consumable resources released\n", sid.data());
    std::string released;
    if (task != nullptr) {
        UiLink<ResourceReq> *rc = nullptr;
        for (ResourceReq *r = task->resources._list.next(rc); r != nullptr;
             r = task->resources._list.next(rc)) {
            released += r->name.data();
            released += "(";
            // Widened to 64 bits before the product. A total of 12 initiators with an amount of
            // 500 prints as the resource name followed by (6000).
            released += std::to_string(static_cast<int64_t>(total) * r->amount);
            released += ") ";
        }
    }
    dprintfx(D_NEGOTIATE, "PMPT LOG: %s RELEASE %s\n", sid.data(), released.c_str());
    refreshMachineList();
    for (cmMachine *m : _machine_list) {
        const char *mn = m->name().data();
        dprintfx(D_NEGOTIATE, "PMPT LOG: %s RELEASE resources in MACHINE %s\n", sid.data(), mn);
        dprintfx(D_NEGOTIATE,
                 "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in MACHINE %s\n",
                 sid.data(), 1, per_machine[mn], mn);
    }
}

// Adds one line of five fields, each closed by #: event, time, preemptor, resume time and kind of
// preemptor. Consecutive resumes keep only the newest line, while other events are always
// appended.
int cmStep::generatePreemptionLog() {
    std::string entry;
    entry += _preempt_event_kind == 0 ? "P" : (_preempt_event_kind == 1 ? "R" : "N/A");
    entry += "#";
    entry += event_time(_preempt_event_time);
    entry += "#";
    entry += _preemptor.data();
    entry += "#";
    entry += event_time(_resume_event_time);
    entry += "#";
    entry += preemptor_kind(_preemptor_kind);
    entry += "#";

    std::string log = preemption_log.data();
    if (_preempt_event_kind == 1 && !log.empty()) {
        // The last line: after the second-last newline.
        std::string body = log;
        // The final newline is dropped so that rfind finds the one before the last line. From P#a,
        // newline, R#b, newline, nl is 3 and last is R#b.
        if (!body.empty() && body.back() == '\n') body.pop_back();
        size_t nl = body.rfind('\n');
        std::string last = nl == std::string::npos ? body : body.substr(nl + 1);
        if (last.substr(0, last.find('#')) == "R") {
            // A resume replaces the resume that ends the log.
            log = nl == std::string::npos ? std::string() : body.substr(0, nl + 1);
        }
    }
    log += entry;
    log += "\n";
    preemption_log = log.c_str();
    preempt_history = preemption_log;  // what the job query shows
    return 0;
}
