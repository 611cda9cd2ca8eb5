// The cluster-wide bounds of a step: the class's free machines and
// initiators, the job and total-task limits of its schedd, user, group,
// class and class-user records, and the cluster's floating resources; and
// the consumable-resource inventories.
#include <climits>
#include <sstream>

#include "cm/state/AuxClassRec.h"
#include "cm/state/ClassRec.h"
#include "cm/state/GroupRec.h"
#include "cm/state/ReasonText.h"
#include "cm/scheduler/Scheduler.h"
#include "cm/scheduler/StepNodes.h"
#include "cm/state/UserRec.h"
#include "cm/state/NegotiatorContext.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/Node.h"
#include "coremz/model/StepScheduleResult.h"
#include "coremz/model/Task.h"
#include "coremz/runtime/debug.h"

namespace {

int min_of(int a, int b) { return a < b ? a : b; }

// Query-reason bits of the step's flag word.
enum : uint32_t {
    // The four total-task bits together make up Q_TOTAL_TASKS (0x100 + 0x200 + 0x400 + 0x800 =
    // 0xf00), and Q_JOBS joins the five job bits. The two masks clear a whole family at once, so a
    // new bit must also be added to its mask.
    Q_USER_TASKS = 0x100,
    Q_GROUP_TASKS = 0x200,
    Q_CLASS_TASKS = 0x400,
    Q_CLASS_USER_TASKS = 0x800,
    Q_TOTAL_TASKS = 0xf00,
    Q_CLASS_USER_JOBS = 0x2000,
    Q_CLASS_JOBS = 0x04000000,
    Q_USER_JOBS = 0x08000000,
    Q_GROUP_JOBS = 0x10000000,
    Q_SCHEDD_JOBS = 0x80000000,
    Q_JOBS = Q_CLASS_USER_JOBS | Q_CLASS_JOBS | Q_USER_JOBS | Q_GROUP_JOBS | Q_SCHEDD_JOBS
};

// Clears first and then sets, so a bit named in both arguments ends up set. Passing one job bit
// with Q_JOBS as the clear mask therefore leaves that bit as the sole job reason. The work is done
// unsigned because flags is an int and Q_SCHEDD_JOBS is its top bit.
void set_bits(cmStep *s, uint32_t set, uint32_t clear) {
    uint32_t f = static_cast<uint32_t>(s->flags);
    f = (f & ~clear) | set;
    s->flags = static_cast<int>(f);
}

// The step's requirements on the cluster's resources: its first node's
// first task's, each once per task.
ResourceReqList first_node_reqs(cmStep *s) {
    UiLink<Node> *nc = nullptr;
    return first_task_reqs(s->nodes._list.next(nc));
}

// A step without a job or credential gives "", so the result can go straight to a %s. Otherwise
// the pointer is into the credential's own string and is good only as long as that string is
// unchanged.
const char *owner_of(cmStep *s) {
    Job *j = s->job();
    return j != nullptr && j->credential() != nullptr ? j->credential()->user_name.data() : "";
}

// The texts of the step's global schedule result for the class-wide
// refusals, made when the result is read: the step and two numbers are all
// they show.
string machines_text(const Step *s, int available, int needed) {
    return (ReasonText() << "Not enough machines to start step "
                         << (s != nullptr ? s->id() : string()).data()
                         << ", machines with available class initiators = " << available
                         << ", needed = " << needed << "\n")
        .str();
}

// Builds the sentence through a temporary GlobalReasons, so the schedule result has the same
// wording as the reason kept on the step. A null step, or one that is not a cmStep, gives an empty
// text.
string initiators_text(const Step *s, int available, int needed) {
    const cmStep *step = dynamic_cast<const cmStep *>(s);
    if (step == nullptr) return string();
    GlobalReasons reasons;
    reasons.refuse(GlobalReasons::INITIATORS, available, needed);
    return reasons.refusal(*step);
}

// Sums over the step's nodes. The minima decide whether the step is refused, and the maxima are
// the starting point that each limit then lowers.
struct Totals {
    int min_nodes = 0, min_tasks = 0, max_nodes = 0, max_tasks = 0;
};

// Each node counts once per instance and its tasks once per initiator of an instance. A node of 2
// to 4 instances with 3 initiators plus a node of 1 instance with 1 gives minima of 3 nodes and 7
// tasks, and maxima of 5 nodes and 13 tasks. Scale-across clusters then change the minima; the
// maxima stay as summed.
Totals totals_of(cmStep *s, MzCluster *cl) {
    Totals t;
    bool across = (s->stepVars().flags & StepVars::FLAG_SCALE_ACROSS) != 0;
    bool host_list = !s->task_geometry.empty();
    UiLink<Node> *cur = nullptr;
    Node *first = nullptr, *last = nullptr;
    for (Node *n = s->nodes._list.next(cur); n != nullptr; n = s->nodes._list.next(cur)) {
        if (first == nullptr) first = n;
        last = n;
        // One node with a host list index is enough to count the whole step as having a host list,
        // just as a task geometry does. Such a step keeps its summed minima on a local
        // scale-across cluster.
        if (n->host_list_index >= 0) host_list = true;
        const int init = n->initiatorCount(0);
        t.min_nodes += n->min_instances;
        t.min_tasks += n->min_instances * init;
        t.max_nodes += n->max_instances;
        t.max_tasks += n->max_instances * init;
    }
    // A local cluster may hold just a part of a scale-across step, so the minima shrink to the
    // smallest part: one node, with a task count that depends on the blocking.
    if (across && cl != nullptr && cl->isScaleAcrossLocal() && !host_list && first != nullptr) {
        t.min_nodes = 1;
        if (s->stepVars().blocking_type == 0) {
            t.min_tasks = last->initiatorCount(0);
        } else if (s->stepVars().blocking_type == 1) {
            t.min_tasks = 1;
        } else {
            int f = s->stepVars().blocking_factor;
            // With blocking, the smallest part is the remainder block, or a full block when
            // nothing remains. For a factor of 4, 10 minimum instances give 10 % 4 = 2 tasks,
            // while 8 give remainder 0 and so 4 tasks. The test on f keeps a factor of 0 out of
            // the division.
            int rem = f > 0 ? first->min_instances % f : 0;
            t.min_tasks = rem == 0 ? f : rem;
        }
    } else if (cl != nullptr && cl->isScaleAcrossMain()) {
        // On the main cluster no minimum of machines is asked for, whether or not the step itself
        // scales across. The minimum tasks still stand and are checked against initiators and task
        // limits.
        t.min_nodes = 0;
    }
    return t;
}

}  // namespace

// The cluster whose floating resources count: the scheduler's own, or the
// configuration's, whose reference held keeps (given back under label).
static MzCluster *cluster_for(Scheduler *s, RefHolder<MzCluster> &held, const char *label) {
    if (s->resource_cluster != nullptr) return s->resource_cluster;
    NegotiatorContext *n = NegotiatorContext::the();
    if (n == nullptr || n->cm_config == nullptr) return nullptr;
    held = RefHolder<MzCluster>::adopt(n->cm_config->this_cluster(), label);
    return held.get();
}

// Returns 0 when the step may run and -1 at the first refusal, with the reason added to the step's
// kept reasons. The order decides which reason is reported: schedd mark, wall clock, then the job
// limits of schedd, user, group, class-user and class. The reasons are not cleared here;
// globalResource_check does that before it calls.
int Scheduler::check_global_quotas(cmStep *step) {
    dprintfx(D_PERF_DETAIL, "check_global_quotas: Entered\n");
    string id_text;
    auto id = [&]() -> const char * {
        if (id_text.empty()) id_text = step->id();
        return id_text.data();
    };
    // What refused the step is kept as it was found; the texts are made
    // only for the log lines that are on.
    GlobalReasons &kept = step->_global_reasons;
    if (step->_schedd_marks.load() & cmStep::SCHEDD_UNAVAILABLE) {
        // The mark is set from other threads (the schedd went down): the
        // step waits for the schedd instead of stopping the negotiator.
        kept.refuse(GlobalReasons::SCHEDD_UNAVAILABLE);
        if (dprintf_flag_is_set(D_NEGOTIATE))
            dprintfx(D_NEGOTIATE, "check_global_quotas: Step %s: %s", id(),
                     kept.refusal(*step).data());
        return -1;
    }
    const int64_t wall = step->stepVars().wall_clock_limit._hard;
    if (dprintf_flag_is_set(D_NEGOTIATE))
        dprintfx(D_NEGOTIATE, "Job step %s limit is %d\n", id(), static_cast<int>(wall));
    // Exactly -1 means that no limit was given. This return and the one above come before the job
    // limits and leave the step's query-reason bits as they were.
    if (wall == -1) {
        kept.refuse(GlobalReasons::NO_WALL_CLOCK);
        if (dprintf_flag_is_set(D_NEGOTIATE))
            dprintfx(D_NEGOTIATE, "Step %s: check_global_quotas: %s", id(),
                     kept.refusal(*step).data());
        return -1;
    }
    const bool backfill = scheduler_type == BACKFILL;
    // Shared ending of the job-limit refusals. It replaces whatever job bit an earlier check left
    // with the one for this limit, and returns -1 so that the caller can return its result
    // directly.
    auto refuse = [&](GlobalReasons::Kind kind, uint32_t bit, int limit, int running,
                      int reserved) {
        kept.refuse(kind, limit, running, reserved);
        if (dprintf_flag_is_set(D_NEGOTIATE))
            dprintfx(D_NEGOTIATE, "check_global_quotas: Step %s: %s", id(),
                     kept.refusal(*step).data());
        set_bits(step, bit, Q_JOBS);
        dprintfx(D_PERF_DETAIL, "check_global_quotas: Exiting(%d)\n", -1);
        return -1;
    };
    if (cmMachine *m = step->_schedd_machine) {
        // The limit is compared with the virtual count, while the message shows the real count as
        // running and the virtual one as reserved. The test is >= because this step would add one
        // more: with a limit of 2, a count of 1 passes and a count of 2 is refused. A negative
        // limit means none, and 0 refuses each step. The records below follow the same rules.
        int v = m->steps_scheduled.getVirtual();
        if (m->max_jobs_scheduled >= 0 && v >= m->max_jobs_scheduled)
            return refuse(GlobalReasons::SCHEDD_JOBS, Q_SCHEDD_JOBS, m->max_jobs_scheduled,
                          m->steps_scheduled.getReal(), v);
    }
    if (UserRec *u = step->_user_rec) {
        int v = u->steps_running.getVirtual();
        if (u->maxjobs >= 0 && v >= u->maxjobs)
            return refuse(GlobalReasons::USER_JOBS, Q_USER_JOBS, u->maxjobs,
                          u->steps_running.getReal(), v);
    }
    if (GroupRec *g = step->_group_rec) {
        int v = g->steps_running.getVirtual();
        if (g->maxjobs >= 0 && v >= g->maxjobs)
            return refuse(GlobalReasons::GROUP_JOBS, Q_GROUP_JOBS, g->maxjobs,
                          g->steps_running.getReal(), v);
    }
    // Class-user records count only under the backfill scheduler. They come before the class, so a
    // step over both limits is reported with the class-user one.
    if (backfill) {
        if (AuxClassRec *a = step->_user_class_rec) {
            int v = a->steps_running.getVirtual();
            if (a->maxjobs >= 0 && v >= a->maxjobs)
                return refuse(GlobalReasons::CLASS_USER_JOBS, Q_CLASS_USER_JOBS, a->maxjobs,
                              a->steps_running.getReal(), v);
        }
    }
    if (ClassRec *c = step->_class_rec) {
        int v = c->steps_running.getVirtual();
        if (c->maxjobs >= 0 && v >= c->maxjobs)
            return refuse(GlobalReasons::CLASS_JOBS, Q_CLASS_JOBS, c->maxjobs,
                          c->steps_running.getReal(), v);
    }
    // Outside backfill a passing check wipes the job bits of earlier refusals. Under backfill they
    // stay until another job limit refuses the step and replaces them.
    if (!backfill) set_bits(step, 0, Q_JOBS);
    dprintfx(D_PERF_DETAIL, "check_global_quotas: Exiting(%d)\n", 0);
    return 0;
}

// Returns 0 if the step can be considered further and 1 if it must be bypassed. In both cases
// max_nodes and max_tasks come back as the tightest bounds found: after a refusal the remaining
// limits still lower the maxima, but passed_over keeps a second reason from being recorded. The
// maxima can be negative when a count is overdrawn.
int Scheduler::globalResource_check(cmStep *step, int &max_nodes, int &max_tasks) {
    RefHolder<MzCluster> held;
    MzCluster *cl = cluster_for(this, held, "Scheduler::globalResource_check");
    // The step's id is made only for a text that is kept or logged: the
    // top-dog search checks a step at every event it probes.
    string id_text;
    auto id = [&]() -> const char * {
        if (id_text.empty()) id_text = step->id();
        return id_text.data();
    };
    // The log categories, asked once: the check runs for every idle step
    // of every cycle and at every event of a top-dog search.
    const bool logs = dprintf_flag_is_set(D_RESOURCE | D_NEGOTIATE | D_FULLDEBUG);
    const bool resource_log = logs && dprintf_flag_is_set(D_RESOURCE);
    const bool negotiate_log = logs && dprintf_flag_is_set(D_NEGOTIATE);
    const bool fulldebug_log = logs && dprintf_flag_is_set(D_FULLDEBUG);
    // The reasons kept are those of this check: the step is checked again
    // at every cycle and every probe of its top-dog search.
    GlobalReasons &kept = step->_global_reasons;
    // Must come before the call to check_global_quotas, which adds its refusal to this same
    // object.
    kept.clear();
    Totals t = totals_of(step, cl);
    int N = t.min_nodes, T = t.min_tasks;
    max_nodes = t.max_nodes;
    max_tasks = t.max_tasks;
    if (logs)
        dprintfx(D_RESOURCE,
                 "globalResource_check:: Step %s's nodes required[min/max] = %d/%d, tasks "
                 "required[min/max] = %d/%d.\n",
                 id(), N, max_nodes, T, max_tasks);
    bool passed_over = false;
    ClassRec *c = step->_class_rec;
    const char *cname = c != nullptr ? c->name : step->stepVars().step_class.data();
    // Without a class record there are no machines and no initiators, so both maxima drop to 0 or
    // below.
    const int M = c != nullptr ? c->num_node_avail.getVirtual() : 0;
    if (resource_log)
        dprintfx(D_RESOURCE, "globalResource_check:: Class \"%s\"'s avail machine = %d.\n", cname,
                 M);
    // Only blocking type 0 is refused for lack of machines. For other types the machine count
    // still caps max_nodes below.
    if (step->stepVars().blocking_type == 0 && N > M) {
        // Only the function and the two numbers are handed over, and the text is made when it is
        // read. Their order must match machines_text: available first, then needed.
        StepScheduleResult::storeGlobalScheduleResult(725, machines_text, M, N);
        kept.refuse(GlobalReasons::MACHINES, M, N);
        if (negotiate_log)
            dprintfx(D_NEGOTIATE, "do_schedule_step: %s", kept.refusal(*step).data());
        passed_over = true;
    }
    max_nodes = min_of(max_nodes, M);
    const int I = c != nullptr ? c->num_init_avail.getVirtual() : 0;
    if (resource_log)
        dprintfx(D_RESOURCE, "globalResource_check:: Class \"%s\"'s avail initiator = %d.\n", cname,
                 I);
    max_tasks = min_of(max_tasks, I);
    // The job limits are looked at only when machines and initiators suffice. A refusal there
    // means that nothing of the step can start, so both maxima become 0, and the limits below can
    // only lower max_tasks further.
    if (!passed_over) {
        if (T > I) {
            kept.refuse(GlobalReasons::INITIATORS, I, T);
            StepScheduleResult::storeGlobalScheduleResult(725, initiators_text, I, T);
            if (negotiate_log)
                dprintfx(D_NEGOTIATE, "do_schedule_step: %s", kept.refusal(*step).data());
            passed_over = true;
        } else if (check_global_quotas(step) == -1) {
            passed_over = true;
            max_nodes = 0;
            max_tasks = 0;
        }
    }
    // Total tasks of the user, group, class and (backfill) class-user.
    const bool backfill = scheduler_type == BACKFILL;
    // A record's name: its own, or the class and user names of the
    // class-user record.
    struct Rec {
        const char *label;
        GlobalReasons::Kind kind;
        int limit;
        int used;
        uint32_t bit;
        const char *name;
        const char *user;
        string who() const {
            string w(name);
            if (user != nullptr) {
                w += "-";
                w += user;
            }
            return w;
        }
    };
    // Holds at most one entry per kind of record, and missing records take no slot. The order of
    // filling is the order of refusal: user, group, class, class-user. This differs from the job
    // limits, where class-user comes before class.
    Rec recs[4];
    int nrecs = 0;
    if (UserRec *u = step->_user_rec)
        recs[nrecs++] = {"UserRec",
                         GlobalReasons::USER_TASKS,
                         u->max_total_tasks,
                         u->cur_total_tasks.getVirtual(),
                         Q_USER_TASKS,
                         u->name,
                         nullptr};
    if (GroupRec *g = step->_group_rec)
        recs[nrecs++] = {"GroupRec",
                         GlobalReasons::GROUP_TASKS,
                         g->max_total_tasks,
                         g->cur_total_tasks.getVirtual(),
                         Q_GROUP_TASKS,
                         g->name,
                         nullptr};
    if (c != nullptr)
        recs[nrecs++] = {"ClassRec",
                         GlobalReasons::CLASS_TASKS,
                         c->max_total_tasks,
                         c->cur_total_tasks.getVirtual(),
                         Q_CLASS_TASKS,
                         c->name,
                         nullptr};
    AuxClassRec *a = step->_user_class_rec;
    if (backfill && a != nullptr)
        recs[nrecs++] = {"UClassRec",        GlobalReasons::CLASS_USER_TASKS,
                         a->max_total_tasks, a->cur_total_tasks.getVirtual(),
                         Q_CLASS_USER_TASKS, a->className(),
                         a->userName()};
    for (int k = 0; k < nrecs; k++) {
        const Rec &r = recs[k];
        const uint64_t cat = r.bit == Q_CLASS_USER_TASKS ? D_FULLDEBUG : D_RESOURCE;
        if (cat == D_FULLDEBUG ? fulldebug_log : resource_log)
            dprintfx(cat,
                     "globalResource_check:: %s %s, max_total_tasks = %d, cur_total_tasks = %d.\n",
                     r.label, r.who().data(), r.limit, r.used);
        // A negative limit means none, so it must be skipped before the subtraction below turns it
        // into a cap.
        if (r.limit < 0) continue;
        // The step's minimum tasks come on top of those in use. With a limit of 6, 2 in use and 5
        // needed, 6 < 7 refuses the step and max_tasks is capped at 6 - 2 = 4. With none in use
        // the step fits, but max_tasks is still capped at 6.
        if (!passed_over && r.limit < T + r.used) {
            set_bits(step, r.bit, 0);
            kept.refuse(r.kind, r.limit, r.used, T);
            if (negotiate_log)
                dprintfx(D_NEGOTIATE, "globalResource_check: %s", kept.refusal(*step).data());
            passed_over = true;
        }
        max_tasks = min_of(max_tasks, r.limit - r.used);
    }
    // Outside backfill the total-task bits do not outlive the check, not even one set in the loop
    // above. The refusal itself still stands through passed_over and the kept reason.
    if (!backfill) set_bits(step, 0, Q_TOTAL_TASKS);
    // Floating resources.
    if (cl != nullptr) {
        // The requirements of the first node's first task stand for all tasks of the step, so F is
        // the number of such tasks the floating resources can carry, and it compares directly with
        // T.
        ResourceReqList reqs = first_node_reqs(step);
        MzCluster::initializeResourceReqState(reqs, 0);
        int F = cl->resolveHowManyResources(reqs, 0);
        if (logs)
            dprintfx(D_RESOURCE,
                     "globalResource_check:: Floating resource supports for step %s (STATE: %s), "
                     "max_total_tasks = %d, required = %d.\n",
                     id(), Step::stateName(step->state_code), F, T);
        if (!passed_over && T > F) {
            kept.refuse(GlobalReasons::FLOATING, F, T);
            if (negotiate_log)
                dprintfx(D_NEGOTIATE, "globalResource_check: %s", kept.refusal(*step).data());
            passed_over = true;
        }
        // A negative F is not taken as a cap.
        if (F >= 0) max_tasks = min_of(max_tasks, F);
    }
    // The cluster is not used past this point, so the reference can go back before the closing log
    // lines.
    held.release();
    if (logs)
        dprintfx(D_RESOURCE | D_NEGOTIATE,
                 "globalResource_check:: With the global resource constrains, Step %s's maximum "
                 "possible nodes = %d, max possible tasks = %d\n\n",
                 id(), max_nodes, max_tasks);
    if (!passed_over) return 0;
    // The closing line carries the final maxima, so it must come after the last cap. A passing
    // step has returned already, with its kept reasons empty.
    kept.close(max_nodes, max_tasks);
    if (logs)
        dprintfx(D_NEGOTIATE | D_FULLDEBUG,
                 "globalResource_check:: The step %s will be bypassed: %s\n", id(),
                 kept.closing().data());
    return 1;
}

// Starts from the step's present query message and stores it back with the new lines added, so
// repeated calls extend the message.
int Scheduler::getMaxTasksPossibleOnCluster(cmStep *step) {
    string reasons = step->_query_message;
    const int most = getMaxTasksPossibleOnCluster(step, reasons);
    step->_query_message = reasons;
    return most;
}

// Compares limits instead of present use: the records' running and in-use counts are not read. The
// result is the lowest of the floating resources and the total-task limits, or 0 if some record
// allows no jobs. Each bound that the step's minimum tasks cannot meet adds a line to reasons, so
// unlike globalResource_check several can be reported.
int Scheduler::getMaxTasksPossibleOnCluster(cmStep *step, string &reasons) {
    RefHolder<MzCluster> held;
    MzCluster *cl = cluster_for(this, held, "Scheduler::getMaxTasksPossibleOnCluster");
    int T = 0;
    UiLink<Node> *cur = nullptr;
    // The plain sum of minimum tasks, without the scale-across changes that totals_of makes.
    for (Node *n = step->nodes._list.next(cur); n != nullptr; n = step->nodes._list.next(cur))
        T += n->min_instances * n->initiatorCount(0);
    string line;
    // Stays INT_MAX when there is no cluster and no limit applies, meaning that nothing bounds the
    // step.
    int R = INT_MAX;
    if (cl != nullptr) {
        ResourceReqList reqs = first_node_reqs(step);
        MzCluster::initializeResourceReqState(reqs, 0);
        R = cl->resolveHowManyResources(reqs, 0);
        held.release();
    }
    if (R < T) {
        dprintfToBuf(line, 2, "Floating consumable resources can only support %d tasks\n", R);
        reasons += line;
    }
    const bool backfill = scheduler_type == BACKFILL;
    const char *user = owner_of(step);
    const char *group = step->stepVars().group.data();
    const char *cls = step->stepVars().step_class.data();
    UserRec *u = step->_user_rec;
    GroupRec *g = step->_group_rec;
    ClassRec *c = step->_class_rec;
    AuxClassRec *a = backfill ? step->_user_class_rec : nullptr;
    // The arrays share one index: user, group, class, class-user. A missing record gives -1, the
    // same as no limit, and outside backfill the class-user entry is thus -1. names has three
    // entries because the fourth format takes both class and user.
    const int tt[4] = {u ? u->max_total_tasks : -1, g ? g->max_total_tasks : -1,
                       c ? c->max_total_tasks : -1, a ? a->max_total_tasks : -1};
    const int mj[4] = {u ? u->maxjobs : -1, g ? g->maxjobs : -1, c ? c->maxjobs : -1,
                       a ? a->maxjobs : -1};
    const char *tt_fmt[4] = {
        "max_total_tasks = %d for user %s\n", "max_total_tasks = %d for group %s\n",
        "max_total_tasks = %d for class %s\n", "max_total_tasks = %d for class %s and user %s\n"};
    const char *mj_fmt[4] = {"maxjob = %d for user %s\n", "maxjob = %d for group %s\n",
                             "maxjob = %d for class %s\n",
                             "maxjob = %d for class %s and user %s\n"};
    const char *names[3] = {user, group, cls};
    for (int i = 0; i < 4; i++) {
        if (tt[i] < 0) continue;
        // The limit lowers the result even when the step fits under it; a line is written only
        // when it does not. For a step of 5 tasks, a limit of 6 gives R = 6 and no line, and a
        // limit of 4 gives R = 4 and a line.
        R = min_of(R, tt[i]);
        if (tt[i] < T) {
            if (i < 3)
                dprintfToBuf(line, 2, tt_fmt[i], tt[i], names[i]);
            else
                dprintfToBuf(line, 2, tt_fmt[i], tt[i], cls, user);
            reasons += line;
        }
    }
    for (int i = 0; i < 4; i++) {
        // Only a job limit of 0 rules the step out for good. A positive one lets it run once other
        // jobs have ended, and a negative one is no limit.
        if (mj[i] != 0) continue;
        if (i < 3)
            dprintfToBuf(line, 2, mj_fmt[i], mj[i], names[i]);
        else
            dprintfToBuf(line, 2, mj_fmt[i], mj[i], cls, user);
        reasons += line;
        R = 0;
    }
    // The step's id is made only for the line when it is on.
    if (dprintf_flag_is_set(D_RESERVATION | D_NEGOTIATE))
        dprintfx(D_RESERVATION | D_NEGOTIATE,
                 "AR: %s: step %s: max_total_tasks=%d/%d/%d/%d(user/group/class/uclass), "
                 "maxjobs=%d/%d/%d/%d(user/group/class/uclass)\n",
                 "int Scheduler::getMaxTasksPossibleOnCluster(cmStep*)", step->id().data(), tt[0],
                 tt[1], tt[2], tt[3], mj[0], mj[1], mj[2], mj[3]);
    return R;
}

namespace {

// Tells whether n is one of the names in the list. Blanks separate the names and one trailing
// comma is dropped from each, so "licenses, memory" gives two names.
bool schedule_by(const string &names, const string &n) {
    std::istringstream in(names.data());
    std::string w;
    while (in >> w) {
        if (!w.empty() && w.back() == ',') w.pop_back();
        if (strcasecmpx(w.c_str(), n.data()) == 0) return true;
    }
    return false;
}

// Writes a line per resource with what is available and whether it is scheduled by, and a second
// line with the details when some of it is in use. With max_over_mpls, the use is the largest
// among the current amount and the amounts of each index up to mplCount().
void inventory_lines(MzResourceSet &set, const string &by, bool max_over_mpls) {
    for (int i = 0; i < set.count(); i++) {
        MzResource *r = set.at(i);
        uint64_t used = r->current().getReal();
        if (max_over_mpls)
            for (int m = 0; m < r->mplCount(); m++)
                if (r->amount(m).getReal() > used) used = r->amount(m).getReal();
        // The amounts are unsigned, so use beyond the total must be caught before subtracting: 6
        // used of 4 gives 0, where 4 - 6 would wrap to a huge number.
        uint64_t avail = used > r->initial ? 0 : r->initial - used;
        dprintfx(D_RESOURCE | D_FULLDEBUG, "CONS| \t%s:  avail=%lld, total=%lld %s\n",
                 r->name().data(), static_cast<long long>(avail),
                 static_cast<long long>(r->initial),
                 schedule_by(by, r->name()) ? " " : "(NOT scheduling by)");
        if (used != 0) dprintfx(D_RESOURCE | D_FULLDEBUG, "CONS| %s\n", r->display().data());
    }
}

// Empty when there is no context, no configuration or no such parameter. An empty list means that
// no resource is scheduled by.
string schedule_by_resources() {
    NegotiatorContext *n = NegotiatorContext::the();
    return n != nullptr && n->cm_config != nullptr
               ? n->cm_config->param_string("SCHEDULE_BY_RESOURCES", "")
               : string();
}

}  // namespace

MzResourceReq *Scheduler::unservedScheduledResource(ResourceReqList &reqs, cmMachine *m,
                                                    MzCluster *cl) {
    // Tested here as well so that a step without requirements does not cost a configuration
    // lookup.
    if (reqs.count() == 0) return nullptr;
    return unservedScheduledResource(reqs, m, cl, schedule_by_resources());
}

string Scheduler::scheduleByResources() { return schedule_by_resources(); }

// Finds the first requirement that is scheduled by but offered neither by the machine nor by the
// cluster; null means there is none. The result points into reqs and is not the caller's to
// delete. Taking the list as an argument lets a caller that tests many machines read it once
// through scheduleByResources.
MzResourceReq *Scheduler::unservedScheduledResource(ResourceReqList &reqs, cmMachine *m,
                                                    MzCluster *cl, const string &by) {
    if (reqs.count() == 0) return nullptr;
    if (by.empty()) return nullptr;
    for (int i = 0; i < reqs.count(); i++) {
        MzResourceReq *q = reqs.at(i);
        // A requirement of amount 0 asks for nothing, and one that is not scheduled by cannot hold
        // the step back.
        if (q->amount() == 0 || !schedule_by(by, q->name())) continue;
        // Only the presence of the resource counts here, not how much of it is left. A null
        // machine or cluster offers nothing.
        if (m != nullptr && m->resources.getResource(q->name(), 0) != nullptr) continue;
        if (cl != nullptr && cl->resources.getResource(q->name(), 0) != nullptr) continue;
        return q;
    }
    return nullptr;
}

// Returns before touching the cluster when neither log category is on. The heading is written even
// if there is no cluster to list.
void Scheduler::consumableResourceInventoryForCluster() {
    if (!dprintf_flag_is_set(D_RESOURCE) && !dprintf_flag_is_set(D_FULLDEBUG)) return;
    RefHolder<MzCluster> held;
    MzCluster *cl = cluster_for(this, held, "Scheduler::consumableResourceInventoryForCluster");
    dprintfx(D_RESOURCE | D_FULLDEBUG, "CONS| Consumable Resource inventory for cluster:\n");
    if (cl == nullptr) return;
    inventory_lines(cl->resources, schedule_by_resources(), false);
}

void Scheduler::consumableResourceInventoryForMachine(cmMachine *m) {
    if (!dprintf_flag_is_set(D_RESOURCE) && !dprintf_flag_is_set(D_FULLDEBUG)) return;
    dprintfx(D_RESOURCE | D_FULLDEBUG, "CONS| Consumable Resource inventory for machine %s: \n",
             m->name().data());
    // Machine resources are listed with the highest use over their indexes, whereas the cluster
    // listing above takes the current amount alone.
    inventory_lines(m->resources, schedule_by_resources(), true);
}
