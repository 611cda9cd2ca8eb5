/*
 * Turns the Job, Step, Node and Task objects of the model into plain records for the queue
 * listings. add() and addCopy() both lead to one private add(), which makes a job record and then
 * a record for each step, filled by fillStep(); the fill level decides how much is gathered. Step
 * records point to their job record, and both are owned by the _jobs and _steps lists until
 * clear() deletes them. Records made by add() also hold references on the model objects, which
 * clear() gives back.
 */
#include "MzqRecords.h"

#include <strings.h>

#include <cstdint>
#include <ctime>
#include <map>

#include "MzqFormat.h"
#include "MzqStateNames.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzAdapter.h"
#include "coremz/model/Node.h"
#include "coremz/model/QuiescorJobId.h"
#include "coremz/model/Status.h"
#include "coremz/model/Step.h"
#include "coremz/model/Task.h"
#include "coremz/model/TaskInstance.h"

namespace {

// The same label goes to get_ref() and rel_ref(), so that taking and giving back a reference can
// be matched.
const char *kRefLabel = "MzqRecords";

std::string text(const string &s) { return std::string(static_cast<const char *>(s)); }

std::string joined(const Vector<string> &v) {
    std::string out;
    for (int i = 0; i < v.size(); i++) {
        if (i) out += ' ';
        out += text(v[i]);
    }
    return out;
}

std::string firstMachine(Step *s) {
    // The assigned list is preferred, and element 0 may be read only after this test. Without it
    // the first instance found in node and task order supplies the name; a step with neither gives
    // "".
    if (s->hasAssignedMachines()) return text(s->assignedMachines()[0].name);
    UiLink<Node> *nc = nullptr;
    for (Node *n = s->nodes._list.next(nc); n; n = s->nodes._list.next(nc)) {
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->tasks._list.next(tc); t; t = n->tasks._list.next(tc)) {
            UiLink<TaskInstance> *ic = nullptr;
            TaskInstance *ti = t->instances.next(ic);
            if (ti) return text(ti->machine_name);
        }
    }
    return "";
}

// Bits of MzqStateNames and of MzqStepRec are joined in one integer, so a new constant in either
// class must not reuse a bit of the other. A null job merely leaves the interactive bit off.
int recordFlags(const Step *s, const Job *j) {
    int f = 0;
    if (s->flags & Step::FLAG_USER_HOLD) f |= MzqStateNames::REC_USER_HOLD;
    if (s->flags & Step::FLAG_SYSTEM_HOLD) f |= MzqStateNames::REC_SYSTEM_HOLD;
    if (s->ckpt_in_progress) f |= MzqStateNames::REC_CHECKPOINTING;
    if (s->flags & Step::FLAG_FAVORED) f |= MzqStepRec::REC_FAVORED;
    if (j != nullptr && j->isInteractive()) f |= MzqStepRec::REC_INTERACTIVE;
    if (s->node_usage == 3) f |= MzqStepRec::REC_NOT_SHARED;
    if (s->node_usage == 4) f |= MzqStepRec::REC_SLICE_NOT_SHARED;
    return f;
}

void addMachine(std::vector<MzqMachRec> &list, const std::string &name, const std::string &state,
                const std::string &vip) {
    if (name.empty()) return;
    // The first entry for a name wins and keeps its place; a later state or address for the same
    // machine is dropped. That is why spreadExtras() has to supply addresses that turn up late.
    for (const MzqMachRec &m : list)
        if (m.name == name) return;
    list.push_back({name, state, vip, {}});
}

// Megabytes in bytes, and sums of them, held within the 64-bit range (a
// job's amounts are whatever its submitter wrote).
int64_t mbToBytes(int64_t mb) {
    if (mb <= 0) return 0;
    // The limit is tested before shifting, since the shift itself would overflow: 8796093022207
    // still fits, 8796093022208 would be 2 to the 63rd and becomes INT64_MAX. An ordinary 4 gives
    // 4194304.
    return mb > (INT64_MAX >> 20) ? INT64_MAX : mb << 20;
}
void addTo(int64_t &total, int64_t v) {
    if (v <= 0) return;
    // Compares with the room left instead of adding first, because signed overflow is undefined. v
    // is positive here, so the subtraction cannot overflow.
    total = total > INT64_MAX - v ? INT64_MAX : total + v;
}

bool isMemory(const string &name) {
    const char *n = name.data();
    return strcasecmp(n, "ConsumableMemory") == 0 ||
           strcasecmp(n, "ConsumableVirtualMemory") == 0 ||
           strcasecmp(n, "ConsumableLargePageMemory") == 0;
}

// "name(amount)" for each requirement, joined by blanks; memory amounts
// (megabytes) are abbreviated.
std::string resourceText(ContextList<ResourceReq> &list) {
    std::string out;
    UiLink<ResourceReq> *c = nullptr;
    for (ResourceReq *r = list._list.next(c); r; r = list._list.next(c)) {
        out += ' ';
        out += text(r->name);
        out += '(';
        if (isMemory(r->name)) {
            string bytes;
            out += AbbreviatedByteFormat3(bytes, mbToBytes(r->amount)).data();
        } else {
            out += std::to_string(static_cast<uint64_t>(r->amount));
        }
        out += ')';
    }
    // Each entry was written with a blank in front, which is trimmed here; an empty list has
    // nothing but the empty text and returns "".
    size_t b = out.find_first_not_of(' ');
    if (b == std::string::npos) return "";
    return out.substr(b, out.find_last_not_of(' ') - b + 1);
}

std::string adapterReqText(AdapterReq *a) {
    std::string out =
        text(a->name) + "(" + text(a->comm) + "," + AdapterReq::subsystemName(a->subsystem) + "," +
        AdapterReq::sharingName(a->sharing) + "," + AdapterReq::commLevelName(a->comm_level) +
        ",instances=" + std::to_string(a->instances) + ")";
    return out;
}

// Hard goes to index 0 and soft to index 1. Taking the array by reference lets the compiler reject
// one that does not have exactly two elements.
void limitPair(int64_t (&out)[2], const MzLimit &l) {
    out[0] = l._hard;
    out[1] = l._soft;
}

// The step's limits, hard and soft.
void fillLimits(MzqStepRec &sr, const StepVars &v) {
    sr.has_limits = true;
    limitPair(sr.limits.cpu, v.cpu_proc_limit());
    limitPair(sr.limits.data, v.data_proc_limit());
    limitPair(sr.limits.core, v.core_proc_limit());
    limitPair(sr.limits.file, v.file_proc_limit());
    limitPair(sr.limits.rss, v.rss_proc_limit());
    limitPair(sr.limits.stack, v.stack_proc_limit());
    limitPair(sr.limits.step_cpu, v.job_cpu_limit);
    limitPair(sr.limits.wall_clock, v.wall_clock_limit);
    limitPair(sr.limits.ckpt, v.ckpt_time_limit);
    limitPair(sr.limits.as, v.as_proc_limit());
    limitPair(sr.limits.nproc, v.nproc_proc_limit());
    limitPair(sr.limits.memlock, v.memlock_proc_limit());
    limitPair(sr.limits.locks, v.locks_proc_limit());
    limitPair(sr.limits.nofile, v.nofile_proc_limit());
}

// The fields of the long listing past the standard ones.
void fillLongFields(MzqStepRec &sr, Step *s, const StepVars &v) {
    sr.dependency = text(s->dependency);
    sr.data_stg_dependency = text(v.dstg_dependency);
    sr.task_geometry = text(s->task_geometry);
    sr.bulk_transfer = (s->flags & Step::FLAG_BULKXFER) ? 1 : 0;
    UiLink<AdapterReq> *ac = nullptr;
    for (AdapterReq *a = s->adapters._list.next(ac); a; a = s->adapters._list.next(ac))
        sr.adapter_reqs.push_back(adapterReqText(a));
    sr.account = text(v.account);
    // Types 0 and 1 are shown as words; for other types the blocking factor itself is shown, so a
    // factor of 4 gives "4".
    if (v.blocking_type == 0)
        sr.blocking = "UNSPECIFIED";
    else if (v.blocking_type == 1)
        sr.blocking = "UNLIMITED";
    else
        sr.blocking = std::to_string(v.blocking_factor);
    fillLimits(sr, v);
    sr.checkpoint = v.checkpoint;
    sr.comment = text(v.comment);
    if (v.env_ref._env != nullptr) sr.environment = joined(*v.env_ref._env);
    sr.err = text(v.error);
    sr.image_size = v.image_size < 0 ? 0 : v.image_size;
    sr.initial_dir = text(v.initial_dir);
    sr.shell = text(v.shell);
    sr.in = text(v.input);
    sr.out = text(v.output);
    sr.notification = v.notification;
    sr.notify_user = text(v.notify_user);
    sr.restart = (v.flags & StepVars::FLAG_RESTART) ? 1 : 0;
    sr.restart_same_nodes = (v.flags & StepVars::FLAG_RESTART_ON_SAME_NODES) ? 1 : 0;
    sr.restart_from_ckpt = (v.flags & StepVars::FLAG_RESTART_FROM_CKPT) ? 1 : 0;
    // A checkpoint time left over from an earlier checkpoint is not shown: without one in progress
    // the field is 0.
    sr.ckpt_start_time = s->ckpt_in_progress ? s->ckpt_time : 0;
    sr.ckpt_dir = text(v.ckpt_dir);
    // Drops one trailing slash, "/ckpt/" becoming "/ckpt". The size test keeps the root directory
    // "/" from turning into an empty path.
    if (sr.ckpt_dir.size() >= 2 && sr.ckpt_dir.back() == '/') sr.ckpt_dir.pop_back();
    sr.ckpt_file = text(v.ckpt_file);
    sr.ckpt_execute_dir = text(v.execute_dir);
    sr.reservation_id = text(s->reservation_id);
    sr.requested_reservation_id = text(s->requested_reservation_id);
    if (s->reservation_binding == 8) sr.soft_reservation = "(soft)";
    sr.large_page = v.large_page;
    sr.preemptable = s->preemptable;
    sr.preempt_wait_count = s->preempt_wait_list.size();
    sr.preempt_history = text(s->preempt_history);
    sr.rset = text(v.rset);
    sr.parallel_threads = v.parallel_threads;
    sr.coschedule = (v.flags & StepVars::FLAG_COSCHEDULE) ? 1 : 0;
    sr.quiescor_job = (v.flags & StepVars::FLAG_QUIESCOR_CKPT) ? 1 : 0;
    if (sr.quiescor_job) sr.virtual_ip = text(s->virtual_address);
    {
        // The tools' job id as a number; -1 when it is none or does not
        // fit.
        string id = quiescorJobId(s);
        char *end = nullptr;
        // strtoll() sets errno on overflow but does not reset it on success, so an old error would
        // otherwise reject a good number.
        errno = 0;
        long long n = id.empty() ? -1 : strtoll(id.data(), &end, 10);
        // The whole text must be a number from 0 to INT32_MAX: "123" gives 123, while "12a" (end
        // stops at 'a'), "-5" and "5000000000" give -1. For an empty id strtoll() is not called
        // and end stays null, hence the early tests.
        sr.quiescor_job_id =
            id.empty() || errno != 0 || !end || *end != '\0' || n < 0 || n > INT32_MAX ? -1
                                                                                       : int(n);
    }
    sr.smt_required = v.smt;
}

// What the walk over a step's nodes gathers beside the records: per
// machine, the adapter usages its task instances hold and the virtual
// address of its partition manager (a checkpointable parallel step's task
// instances carry it).
struct MachineExtras {
    std::map<std::string, std::vector<std::string>> adapters_on;
    std::map<std::string, std::string> vip_on;
};

// One task instance: its machine, its adapter usages and what the step's
// tasks hold of the consumables there.
void fillInstance(MzqStepRec &sr, MzqNodeRec &nr, MzqTaskRec &tr, Task *t, TaskInstance *ti,
                  const std::string &state, MachineExtras &x) {
    MzqTaskInstRec ir;
    ir.task_id = ti->task_id;
    ir.has_machine = true;
    ir.machine = text(ti->machine_name);
    UiLink<MzAdapterUsage> *uc = nullptr;
    for (MzAdapterUsage *u = ti->adapter_usages._list.next(uc); u;
         u = ti->adapter_usages._list.next(uc)) {
        const std::string shown = text(u->format());
        ir.adapters.push_back(shown);
        // Pushed once per usage so that windows[i] belongs to adapters[i]; -1 fills the place of a
        // usage that is not of the US subsystem.
        ir.windows.push_back(u->subsystem == AdapterReq::US ? u->window : -1);
        if (u->subsystem == AdapterReq::US && u->window >= 0) sr.user_space_windows++;
        std::vector<std::string> &held = x.adapters_on[ir.machine];
        // The bracket ends the name, so that "en1(" does not match a held "en10(...)". The test
        // relies on format() starting with the adapter's name and a bracket. Only the first usage
        // of an adapter on a machine is held, whichever instance brought it.
        const std::string prefix = text(u->adapter_name) + "(";
        bool known = false;
        for (const std::string &h : held) known = known || h.rfind(prefix, 0) == 0;
        if (!known) held.push_back(shown);
    }
    // The list stores a copy, so the instance record has to be complete by now.
    tr.instances.push_back(ir);
    std::string vip = text(ti->virtual_address);
    // emplace() does not overwrite, so the first non-empty address seen for a machine stays.
    if (!vip.empty()) x.vip_on.emplace(ir.machine, vip);
    addMachine(nr.machines, ir.machine, state, vip);
    addMachine(sr.machines, ir.machine, state, vip);
    // What the step's tasks hold of the consumables.
    UiLink<ResourceReq> *rc = nullptr;
    // The caller comes here once per instance, so a task's amounts count for each of them:
    // ConsumableCpus(2) on a task with 4 instances adds 8 to the step.
    for (ResourceReq *r = t->resources._list.next(rc); r; r = t->resources._list.next(rc)) {
        const char *rn = r->name.data();
        if (strcasecmp(rn, "ConsumableCpus") == 0)
            addTo(sr.consumable_cpus, r->amount);
        else if (strcasecmp(rn, "ConsumableMemory") == 0)
            addTo(sr.consumable_memory, mbToBytes(r->amount));
        else if (strcasecmp(rn, "ConsumableVirtualMemory") == 0)
            addTo(sr.consumable_vmemory, mbToBytes(r->amount));
        else if (strcasecmp(rn, "ConsumableLargePageMemory") == 0)
            addTo(sr.consumable_lpmemory, mbToBytes(r->amount));
    }
}

// The task whose resources the listing shows: for a parallel step the
// first task that is not the master, else the master task (or the first
// one).
Task *shownTask(Node *n, Step *s) {
    Task *shown = nullptr;
    UiLink<Task> *sc = nullptr;
    for (Task *t = n->tasks._list.next(sc); t; t = n->tasks._list.next(sc)) {
        bool master = t->parallel_type == Task::MASTER;
        // Job type 1 is the parallel case. If its node has only a master task, nothing is chosen
        // and the result is null, which the caller must test for.
        if (s->job_type == 1) {
            if (!master) {
                shown = t;
                break;
            }
        } else if (master) {
            shown = t;
            break;
        } else if (shown == nullptr) {
            shown = t;
        }
    }
    return shown;
}

// The machines the step's record names (its schedd's or the negotiator's
// list): the step's machines with its status on each, and each node's
// share of them in machine order (up to the node's maximum, the last node
// the rest).
void takeAssignedMachines(MzqStepRec &sr, Step *s) {
    const std::vector<Step::AssignedMachine> &assigned = s->assignedMachines();
    // With no assigned machines the lists gathered from the task instances stay in place.
    if (!assigned.empty()) {
        // The fresh records carry neither adapters nor addresses, so spreadExtras() must run after
        // this function.
        sr.machines.clear();
        for (const Step::AssignedMachine &a : assigned)
            addMachine(sr.machines, text(a.name), Status::stateName(a.state), "");
        size_t next = 0;
        for (size_t k = 0; k < sr.nodes.size(); k++) {
            MzqNodeRec &nr = sr.nodes[k];
            nr.machines.clear();
            size_t take = nr.node_max > 0 ? size_t(nr.node_max) : 1;
            // With five machines and two nodes, the first with a maximum of 2, the first gets
            // machines 1 and 2 and the last gets 5 - 2 = 3, whatever its own maximum. next never
            // passes the list's size, so the unsigned subtraction cannot wrap.
            if (k + 1 == sr.nodes.size()) take = sr.machines.size() - next;
            for (size_t i = 0; i < take && next < sr.machines.size(); i++, next++)
                nr.machines.push_back(sr.machines[next]);
        }
    }
}

// Each machine record gets the adapters and the virtual address its
// instances hold.
void spreadExtras(MzqStepRec &sr, MachineExtras &x) {
    for (MzqNodeRec &nr : sr.nodes)
        for (MzqMachRec &m : nr.machines) {
            auto it = x.adapters_on.find(m.name);
            // Only the machine records under the nodes get adapters; those in the step's own list
            // get just the address below.
            if (it != x.adapters_on.end()) m.adapters = it->second;
        }
    // The master's instance comes first and has no address of its own.
    auto with_vip = [&](MzqMachRec &m) {
        auto it = x.vip_on.find(m.name);
        if (m.virtual_ip.empty() && it != x.vip_on.end()) m.virtual_ip = it->second;
    };
    for (MzqMachRec &m : sr.machines) with_vip(m);
    for (MzqNodeRec &nr : sr.nodes)
        for (MzqMachRec &m : nr.machines) with_vip(m);
}

}  // namespace

// Fills in two stages: the standard fields come straight from the step, its variables and its job
// flags; the rest needs a walk over nodes, tasks and instances. now is passed in so that the steps
// of one job are measured against the same moment.
void MzqRecords::fillStep(MzqStepRec &sr, Step *s, int64_t now, Fill fill) {
    Job *j = s->job();
    const StepVars &v = s->stepVars();
    sr.step_number = s->number;
    sr.step_name = text(s->name);
    sr.job_type = s->job_type;
    sr.mpich = (v.flags & StepVars::FLAG_MPICH) ? 1 : 0;
    sr.flags = recordFlags(s, j);
    sr.state = s->state_code;
    sr.dispatch_time = s->dispatch_time;
    sr.considered_at = s->considered_at;
    sr.completion_date = s->completion_date;
    sr.completion_code = s->completion_code;
    sr.user_priority = s->user_priority;
    sr.system_priority = s->sysprio;
    sr.q_sysprio = s->sysprio;
    sr.previous_q_sysprio = s->previous_sysprio;
    sr.user_sysprio = s->user_sysprio;
    sr.class_sysprio = s->class_sysprio;
    sr.group_sysprio = s->group_sysprio;
    // The user hold so far: from when it was put on until now.
    if ((s->flags & Step::FLAG_USER_HOLD) && s->user_hold_time > 0 && now > s->user_hold_time)
        sr.user_hold_time = now - s->user_hold_time;
    sr.class_name = text(v.step_class);
    sr.group_name = text(v.group);
    sr.hold_until = v.start_date;
    sr.first_machine = firstMachine(s);
    sr.cluster_option = text(v.cluster_option);
    // A standard record ends here: its nodes, machine list, machine count and usage are not
    // touched.
    if (fill == STANDARD) return;
    fillLongFields(sr, s, v);

    // Nodes, their machines and tasks; the step's machines in the order
    // the nodes' instances name them.
    MachineExtras extras;
    std::string state = Step::stateName(s->state_code);
    // The cast is required because toupper() is undefined for a negative char other than EOF.
    for (char &c : state) c = char(toupper(static_cast<unsigned char>(c)));
    UiLink<Node> *nc = nullptr;
    bool first_node = true;
    for (Node *n = s->nodes._list.next(nc); n; n = s->nodes._list.next(nc)) {
        MzqNodeRec nr;
        nr.name = text(n->name);
        nr.node_min = n->min_instances;
        nr.node_max = n->max_instances;
        nr.requirements = text(n->requirements);
        nr.preferences = text(n->preferences);
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->tasks._list.next(tc); t; t = n->tasks._list.next(tc)) {
            MzqTaskRec tr;
            tr.task_type = t->parallel_type == Task::MASTER ? 1 : 0;
            tr.executable = text(t->vars().executable);
            tr.exec_args = text(t->vars().exec_args);
            UiLink<TaskInstance> *ic = nullptr;
            for (TaskInstance *ti = t->instances.next(ic); ti; ti = t->instances.next(ic))
                fillInstance(sr, nr, tr, t, ti, state, extras);
            // Appended after the instance loop, since the vector takes a copy; the node record is
            // likewise added only once its tasks are in.
            nr.tasks.push_back(tr);
        }
        // The resource texts describe the first node alone; later nodes add their records but
        // leave these two fields unchanged.
        if (first_node) {
            sr.node_resources = resourceText(n->resources);
            Task *shown = shownTask(n, s);
            if (shown != nullptr) sr.task_resources = resourceText(shown->resources);
            first_node = false;
        }
        sr.nodes.push_back(nr);
    }
    // The order matters: machine records may be replaced here, then get their adapters and
    // addresses, and are counted last.
    takeAssignedMachines(sr, s);
    spreadExtras(sr, extras);
    sr.machine_count = int(sr.machines.size());
    // Usage needs a host to be shown for, so it is set only when at least one machine is known;
    // the first in the list serves as the running host.
    if (!sr.machines.empty()) {
        sr.has_usage = true;
        sr.usage.running_host = sr.machines[0].name;
        sr.usage.starter_rusage = s->usage_total().starter_rusage;
        sr.usage.step_rusage = s->usage_total().step_rusage;
    }
}

void MzqRecords::add(Job *job) { add(job, true); }

// Takes no references and leaves the records' job and step pointers unset, so clear() has nothing
// to give back for them.
void MzqRecords::addCopy(Job *job) { add(job, false); }

void MzqRecords::add(Job *job, bool keep) {
    if (!job) return;
    MzqJobRec *jr = new MzqJobRec;
    if (keep) {
        job->get_ref(kRefLabel);  // given back by clear()
        jr->job = job;
    }
    jr->job_number = job->number;
    jr->job_name = text(job->name);
    jr->host = text(job->schedd_host);
    jr->submit_host = text(job->submit_host);
    jr->owner = text(job->credential()->user_name);
    jr->unix_group = text(job->credential()->unix_group);
    jr->queue_date = job->queue_date;
    jr->job_queue_key = job->queue_key;
    // Cluster details are read only at fill level WHOLE and only if the job has them; otherwise
    // those fields keep their initial values.
    ClusterInfo *ci = _fill == WHOLE ? job->clusterInfo() : nullptr;
    if (ci != nullptr) {
        jr->scheduling_cluster = text(ci->scheduling_cluster);
        jr->submitting_cluster = text(ci->submitting_cluster);
        jr->sending_cluster = text(ci->sending_cluster);
        jr->requested_cluster = text(ci->requested_cluster);
        jr->schedd_history = joined(ci->schedd_history);
        jr->outbound_schedds = joined(ci->outbound_schedds);
        jr->submitting_user = text(ci->submitting_user);
    }
    // Stored before the steps are read, because their records point to it; a job without steps
    // still leaves its job record.
    _jobs.push_back(jr);

    int64_t now = int64_t(time(nullptr));
    UiLink<Step> *cursor = nullptr;
    for (Step *s = job->getFirstStep(cursor); s; s = job->getNextStep(cursor)) {
        MzqStepRec *sr = new MzqStepRec;
        if (keep) {
            s->get_ref(kRefLabel);  // given back by clear()
            sr->step = s;
        }
        sr->job = jr;
        sr->job_number = job->number;
        // A step is named by its job's id, whose host a spool move keeps.
        sr->host = job->id_host.empty() ? jr->host : text(job->id_host.str());
        fillStep(*sr, s, now, _fill);
        _steps.push_back(sr);
    }
}

// Steps go before jobs because each step record points to a job record.
void MzqRecords::clear() {
    for (MzqStepRec *sr : _steps) {
        // The reference is given back before the record goes, since the record holds the only
        // pointer used to release it.
        if (sr->step) sr->step->rel_ref(kRefLabel);
        delete sr;
    }
    _steps.clear();
    for (MzqJobRec *jr : _jobs) {
        if (jr->job) jr->job->rel_ref(kRefLabel);
        delete jr;
    }
    // Emptying both lists leaves no dangling pointers, so a second clear() does nothing and new
    // jobs can be added afterwards.
    _jobs.clear();
}
