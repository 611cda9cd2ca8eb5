/*
 * Holds the negotiator's side of a job step: its links to user, group, class, schedd and job
 * records, its system priority, its wall clock estimates and its job key. A step is first decoded
 * through insert and then passes through initialize, which resolves the records, normalises the
 * state it arrived in and computes the priority. The priority expression is evaluated with the
 * step as its context, so the counters are refreshed first and read back by name through fetch.
 * Dispatching swaps the job key, and the destructor goes through the same path with time zero to
 * give the key back.
 */
#include "cm/state/cmStep.h"

#include <sys/time.h>

#include <cstdint>
#include <ctime>
#include <new>

#include "cm/state/AuxClassRec.h"
#include "cm/state/ClassRec.h"
#include "cm/state/GroupRec.h"
#include "cm/state/ScaleAcrossStepData.h"
#include "cm/state/SchedulerHooks.h"
#include "cm/state/UserRec.h"
#include "cm/state/NegotiatorContext.h"
#include "cm/state/cmFairShare.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmMachine.h"
#include "coremz/config/ExprEval.h"
#include "coremz/model/Job.h"
#include "coremz/model/Status.h"
#include "coremz/wire/FieldFilter.h"
#include "coremz/wire/MzStream.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/net/TransAction.h"
#include "coremz/runtime/debug.h"

uint32_t cmStep::GlobalStepCnt = 0;

// The stripe table is built on the first call and never deleted, so it can still be used by steps
// destroyed while the process exits. The semaphore is picked by the step's address, which spares
// each step a semaphore of its own. activeOrdersLock keeps a separate table, so the two kinds of
// lock do not draw on the same stripes.
Semaphore &cmStep::waitingqueueLock() const {
    static const SemaphoreStripes *const stripes = new SemaphoreStripes;
    return stripes->of(this);
}

Semaphore &cmStep::activeOrdersLock() const {
    static const SemaphoreStripes *const stripes = new SemaphoreStripes;
    return stripes->of(this);
}

cmStep::cmStep() = default;

cmStep::RareParts::RareParts() : scale_across_lock(1, 0, 0) {
    scale_across_lock.set_lock_name("_scale_across_lock");
}

// Builds the seldom used fields on first need, without a lock. The acquire load pairs with the
// release in the exchange, so a thread that sees the pointer also sees a fully constructed object.
// Call this to write; readers use rareOrDefaults, which allocates nothing for the step.
cmStep::RareParts &cmStep::rare() {
    RareParts *have = _rare.load(std::memory_order_acquire);
    if (have != nullptr) return *have;
    RareParts *made = new RareParts;
    // A failed exchange writes the winner's pointer into have, which is why the loser can delete
    // its own object and return have.
    if (_rare.compare_exchange_strong(have, made, std::memory_order_acq_rel,
                                      std::memory_order_acquire))
        return *made;
    // Another writer made it first.
    delete made;
    return *have;
}

// Gives readers one shared, default-built object when the step has no rare parts yet. It is shared
// between steps and must stay unmodified, hence the const result. It is never deleted, so
// references to it stay valid.
const cmStep::RareParts &cmStep::rareOrDefaults() const {
    static const RareParts *const defaults = new RareParts;
    const RareParts *have = rareIfMade();
    return have != nullptr ? *have : *defaults;
}

// The first non-empty name wins: once a requester is stored, later calls change nothing. Empty
// names are dropped before rare() is called, so they do not cause an allocation.
void cmStep::keepRemovalRequester(const string &user) {
    if (user.length() == 0 || removalRequester().length() > 0) return;
    rare().removal_requester = user;
}

cmStep::~cmStep() {
    if (dprintf_flag_is_set(D_FULLDEBUG | D_JOB))
        dprintfx(D_FULLDEBUG | D_JOB, "Entering cmStep destructor for Step (%p)%s\n",
                 static_cast<void *>(this), id().data());
    // Time zero returns the job key to the pool without drawing a new one. It has to come first,
    // while the fields that tell how the key was stored are still intact.
    dispatched(0);
    delete[] _run_mach;
    _run_mach = nullptr;
    // The per-node machine entries are dropped before the vector is cleared, since clearing alone
    // would only forget the pointers.
    dropNodeMachines(0, _node_machines.size());
    _node_machines.clear();
    // These two references were taken over in initialize and are held for the step's whole life.
    // Either pointer may be null when the step was refused part way.
    if (_cm_job) _cm_job->rel_ref("virtual cmStep::~cmStep()");
    if (_schedd_machine) _schedd_machine->rel_ref("virtual cmStep::~cmStep()");
    if (_zb_partition != nullptr && zb_partition_release != nullptr)
        zb_partition_release(_zb_partition);
    _zb_partition = nullptr;
    delete _scale_across_step_data;
    // The step owns its rare parts. The pointer is null if rare() was never called, and deleting
    // null does nothing.
    delete _rare.load(std::memory_order_acquire);
}

// Hook that frees a step's partition. It starts out null, and the destructor calls it only when
// both the hook and the partition are set.
void (*cmStep::zb_partition_release)(cmZbPartition *) = nullptr;

// ------------------------------------------------------------ fetch, insert

namespace {

// Pairs an expression name with a pointer to the int member that holds its value, so one loop in
// fetch can serve all the names.
struct InputName {
    const char *name;
    int cmStep::*field;
};

// Nearly all of these members are refreshed by calculate_sysprio and get_fair_share_values just
// before the priority expression is evaluated. A new input needs its member, an entry here and
// code that fills it.
const InputName sysprio_inputs[] = {
    {"GroupQueuedJobs", &cmStep::GroupQueuedJobs},
    {"GroupRunningJobs", &cmStep::GroupRunningJobs},
    {"GroupTotalJobs", &cmStep::GroupTotalJobs},
    {"GroupTotalShares", &cmStep::GroupTotalShares},
    {"GroupUsedShares", &cmStep::GroupUsedShares},
    {"GroupUsedZbShares", &cmStep::GroupUsedZbShares},
    {"UserQueuedJobs", &cmStep::UserQueuedJobs},
    {"UserRunningJobs", &cmStep::UserRunningJobs},
    {"UserTotalJobs", &cmStep::UserTotalJobs},
    {"UserTotalShares", &cmStep::UserTotalShares},
    {"UserUsedShares", &cmStep::UserUsedShares},
    {"UserUsedZbShares", &cmStep::UserUsedZbShares},
    {"JobIsZorbane", &cmStep::JobIsZorbane},
    {"QDate", &cmStep::QDate},
};

}  // namespace

// Looks the name up in the table and wraps the member's current value in an integer element. Names
// not handled here, and a null name, go on to JobStep::fetch.
Element *cmStep::fetch(const char *name) {
    if (name != nullptr) {
        for (const InputName &in : sysprio_inputs)
            if (strcasecmpx(name, in.name) == 0) return allocate_int(this->*in.field);
        if (strcasecmpx(name, "UserHoldTime") == 0)
            return allocate_int(static_cast<int>(user_hold_time));
    }
    return JobStep::fetch(name);
}

Element *cmStep::fetch(MZ_Specification specno) {
    static const char *sig = "virtual Element* cmStep::fetch(MZ_Specification)";
    Element *e;
    switch (static_cast<int>(specno)) {
        case SPEC_DISPATCH_TIME:
            e = allocate_int(static_cast<int>(_dispatch_time));
            break;
        case SPEC_PREEMPT_WAIT_LIST: {
            std::vector<string> texts;
            // Reading through the defaults means that a query for the wait list of a step without
            // one gives an empty array and does not create rare parts.
            const Vector<string> &waits = rareOrDefaults().preempt_wait_list;
            for (int i = 0; i < waits.size(); i++) texts.push_back(waits[i]);
            e = allocate_array(texts);
            break;
        }
        default:
            e = JobStep::fetch(specno);
            // A specification unknown to the base class logs twice, once here as not recognised
            // and once below as a NULL element. The second message also covers an allocation above
            // that gave null.
            if (e == nullptr)
                dprintfx(D_FULLDEBUG | D_NLS | D_NOHEADER, 31, 3,
                         "%1$s: %2$s does not recognize specification %3$s(%4$ld)\n",
                         dprintf_command(), sig, specification_name(specno),
                         static_cast<long>(specno));
            break;
    }
    if (e == nullptr)
        dprintfx(D_FULLDEBUG | D_NLS | D_NOHEADER, 31, 4,
                 "%1$s: 2539-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n",
                 dprintf_command(), sig, specification_name(specno), static_cast<long>(specno));
    return e;
}

// Takes over value: each path either discards it or hands it to JobStep::insert, so the caller
// must not use it afterwards. The answer is 1 on every path.
int cmStep::insert(MZ_Specification specno, Element *value) {
    int code = static_cast<int>(specno);
    if (code == SPEC_SCALE_ACROSS_COUNT1 || code == SPEC_SCALE_ACROSS_COUNT2) {
        // A missing value stores zero for these counts and does not leave the old number in place.
        int v = 0;
        if (value) value->to_int(v);
        if (value) value->deallocate();
        if (code == SPEC_SCALE_ACROSS_COUNT1)
            sa_total_nodes = v;
        else
            sa_total_tasks = v;
        return 1;
    }
    if (code == SPEC_DISPATCH_TIME) {
        int v = 0;
        // The two dispatch times follow different rules. _dispatch_time keeps the last non-zero
        // time, so an arriving integer 0 leaves it alone, while dispatch_time below takes the 0 as
        // well. dispatched() treats the pair the same way.
        if (value && value->to_int(v) && v != 0) _dispatch_time = static_cast<int64_t>(v);
        // The step's own field, stored as a walk of its fields stores it
        // (an integer of either width), without the walk.
        long n = 0;
        if (value && (value->type() == MZ_Int64Element || value->type() == MZ_IntegerElement) &&
            value->to_int64(n))
            dispatch_time = n;
        if (value) Element::discard(value);
        return 1;
    }
    JobStep::insert(specno, value);
    return 1;
}

int cmStep::encode(MzStream &s) {
    // Job-query replies carry no list of the clusters a scale-across step
    // runs on: the multicluster objects are not built.
    if (!JobStep::encode(s)) return 0;
    // The base step has already been written at this point, and what follows is an addition that
    // depends on the route. Routes without a case get the base step alone.
    switch (s.routeFlag()) {
        case START_ORDER_ROUTE_FLAG:
        case SCALE_ACROSS_START_ROUTE_FLAG:
        case LOCAL_RESOURCES_ROUTE_FLAG: {
            // A start order names the machines the step was placed on: their
            // count, then per machine its name and the step's (new) status
            // there. The schedd dispatches to these and refuses an order
            // without them; from a local cluster's order it records them as
            // that cluster's share of a scale-across step.
            if (_machine_list.empty()) return 1;
            // The order on the wire is tag, count, then a name and a status for each machine. A
            // failure part way returns 0, leaving the stream with an incomplete list.
            int tag = MZ_StepMachineAssignments;
            if (!s.route(tag)) return 0;
            int n = static_cast<int>(_machine_list.size());
            if (!s.route(n)) return 0;
            for (cmMachine *m : _machine_list) {
                // A null machine still sends an empty name and a status, so the number of pairs
                // matches the count already written.
                string name = m ? m->name() : string();
                Status status;
                Element *e = &status;
                if (!s.route(name) || !Element::route_encode(s, e)) return 0;
            }
            return 1;
        }
        case QUERY_ROUTE_FLAG: {
            // A job query shows where the step is: the machines it is
            // accounted on (or placed on, before that), with its status.
            if (hasAssignedMachines()) return 1;  // written by the core step
            // Nor when the requester did not ask for them.
            const FieldFilter *filter = s.fieldFilter();
            if (filter != nullptr && !filter->wants(MZ_StepMachineAssignments)) return 1;
            std::vector<cmMachine *> machines;
            // Keeps the first occurrence of each machine and skips nulls. A machine that fills
            // several slots of _run_mach is thus reported once, in the order first seen.
            auto add = [&machines](cmMachine *m) {
                if (m == nullptr) return;
                for (cmMachine *o : machines)
                    if (o == m) return;
                machines.push_back(m);
            };
            // Bounded by both the used count and the allocated size, because initialize leaves the
            // array null and the size zero when the allocation fails.
            for (int i = 0; _run_mach != nullptr && i < _run_mach_count && i < _run_mach_size; i++)
                add(_run_mach[i]);
            // Placement is consulted only when the accounted machines gave nothing, so the two
            // sources are never mixed in one reply.
            if (machines.empty())
                for (const auto &node : _node_usages)
                    for (const NodeMachineUsage &u : node) add(u.machine);
            std::vector<AssignedMachine> list;
            // One status is worked out from the step's state and repeated for each machine.
            int status = machineStatusOfState(state_code);
            for (cmMachine *m : machines) list.push_back({m->name(), status});
            return encodeAssignedMachines(s, list);
        }
        default:
            return 1;
    }
}

// Folds the step states into the fewer machine statuses. A step that is on its way out but not yet
// gone, such as VACATE_PENDING or REMOVE_PENDING, still counts as RUNNING on its machines. States
// not listed come out as IDLE.
int cmStep::machineStatusOfState(int state) {
    switch (state) {
        case PENDING:
        case STARTING:
            return Status::PENDING;
        case RUNNING:
        case VACATE_PENDING:
        case RESUME_PENDING:
        case REMOVE_PENDING:
        case COMPLETE_PENDING:
        case REJECT_PENDING:
            return Status::RUNNING;
        case PREEMPTED:
        case PREEMPT_PENDING:
            return Status::PREEMPTED;
        case COMPLETED:
            return Status::COMPLETED;
        case REMOVED:
        case CANCELED:
            return Status::REMOVED;
        default:
            return Status::IDLE;
    }
}

int cmStep::verify_content() {
    int rc = JobStep::verify_content();
    // A step a schedd sends (its transactions route steps under this flag)
    // records the state it arrives in.
    Thread *self = Thread::origin_thread ? Thread::origin_thread->current() : nullptr;
    TransAction *t = self ? self->current_transaction : nullptr;
    if (t != nullptr && t->routeFlag() == SCHEDD_STEP_ROUTE_FLAG) {
        recorded_state = state_code;
        dprintfx(D_ALWAYS, "MZ: Step %s: %s from Schedd\n", id().data(), stateName(state_code));
    }
    return rc;
}

string &cmStep::format(string &out, const string &indent) {
    // A null cursor starts the walk at the head of the list; next() advances it and gives null
    // after the last node.
    UiLink<Node> *cur = nullptr;
    int i = 0;
    for (Node *n = nodes._list.next(cur); n != nullptr; n = nodes._list.next(cur), i++) {
        out += indent + ">>>>>>>>>> Node(" + i + ") <<<<<<<<<<\n";
        out += indent + "\tmaxInstances   = " + n->max_instances + "\n";
        out += indent + "\tinitiatorCount = " + n->initiatorCount(0) + "\n";
        out += indent + "\tmachineCount = " + 0 + "\n";
        out += indent + "\ttaskCount = " + n->tasks._list.count() + "\n";
        out += indent + "\tresourceReqCount = " + 0 + "\n";
    }
    return out;
}

// ------------------------------------------------------------ initialisation

int cmStep::refuse(const string &reason) {
    // Must be entered with the step's context lock held, since it is released here. The caller
    // should return the result at once and not touch the step again. The zero returned is what
    // initialize reports for a refused step.
    string text = reason;
    text += "\n";
    messages(text);
    dprintfx(D_ALWAYS, "Step %s is not taken in: %s\n", id().data(), reason.data());
    contextUnLock(nullptr);
    return 0;
}

// Returns 1 when the step is taken in and 0 when refused, with the context lock released either
// way. Checks that can refuse come before the counters are raised, so a refused step leaves the
// user and group totals unchanged.
int cmStep::initialize() {
    static const char *sig = "int cmStep::initialize()";
    NegotiatorContext *negotiator = NegotiatorContext::the();
    Job *job = _job;
    if (negotiator == nullptr || job == nullptr) {
        // The lock is taken here only because refuse() releases it.
        contextLock(nullptr);
        return refuse("the step has no job");
    }

    // The records the step names are looked up in their indexes before the
    // step's lock is taken: the indexes come before the records in the lock
    // order. The step is not in any index yet, so nothing changes what the
    // look-ups read meanwhile.
    Machine *m = Machine::find_machine(job->schedd_host.data());
    cmMachine *schedd_machine = dynamic_cast<cmMachine *>(m);
    // The look-up came with a reference. A machine of another type is of no use here, so its
    // reference is dropped now; otherwise it stays with _schedd_machine until the destructor.
    if (m != nullptr && schedd_machine == nullptr) m->rel_ref(sig);
    const char *owner = job->credential() ? job->credential()->user_name.data() : "";
    UserRec *user_rec = negotiator->do_get_user(owner);
    GroupRec *group_rec = negotiator->do_get_group(stepVars().group.data());
    mz_write_lock(negotiator->classpath.lock, "classpath", sig);
    ClassRec *class_rec = negotiator->do_get_class(stepVars().step_class.data());
    mz_unlock(negotiator->classpath.lock, "classpath", sig);
    mz_write_lock(negotiator->jobpath.lock, "jobpath", sig);
    string jobid = job->id();
    // The holder takes over the reference from the look-up, so the early returns below need no
    // release of their own. On success detach() passes it on to _cm_job.
    RefHolder<cmJob> cm_job = RefHolder<cmJob>::adopt(negotiator->jobpath.do_find(&jobid), sig);
    mz_unlock(negotiator->jobpath.lock, "jobpath", sig);

    contextLock(nullptr);
    _schedd_machine = schedd_machine;
    _user_rec = user_rec;
    _group_rec = group_rec;
    _class_rec = class_rec;
    if (_user_rec == nullptr) return refuse(string("no user stanza for user ") + owner);
    if (_group_rec == nullptr)
        return refuse(string("no group stanza for group ") + stepVars().group);
    if (_class_rec == nullptr)
        return refuse(string("no class stanza for class ") + stepVars().step_class);
    _user_class_rec = _user_rec->get_uclass(_class_rec);
    _group_class_rec = _group_rec->get_gclass(_class_rec);
    if (_user_class_rec == nullptr)
        return refuse(string("no limits for user ") + owner + " in class " + stepVars().step_class);

    int instances = 0;
    int node_count = 0;
    UiLink<Node> *cur = nullptr;
    for (Node *n = nodes._list.next(cur); n != nullptr; n = nodes._list.next(cur)) {
        // Negative instance counts add nothing. Nodes with max_instances 3, 0, -1 and 2 give 5
        // instances but a node_count of 4.
        instances += n->max_instances > 0 ? n->max_instances : 0;
        node_count++;
    }
    delete[] _run_mach;
    // At least one slot is requested even for zero instances, so a null pointer can only mean that
    // storage ran out. The size is then set to 0, and loops bounded by it skip the missing array.
    _run_mach = new (std::nothrow) cmMachine *[instances > 0 ? instances : 1];
    _run_mach_size = _run_mach ? instances : 0;
    if (_run_mach == nullptr)
        dprintfx(D_ALWAYS, "Insufficient storage for run_mach array of %d nodes.\n", instances);

    // The step may have held machines from before, so the old entries are dropped before the
    // vector is resized and each slot set to null.
    dropNodeMachines(0, _node_machines.size());
    _node_machines.resize(node_count);
    for (int i = 0; i < node_count; i++) _node_machines[i] = nullptr;

    _queue_date = _order_date = static_cast<int>(job->queue_date);
    _queued_state = -1;
    build_step_context(this);

    if (_schedd_machine == nullptr) {
        // A job naming a schedd this negotiator does not know is refused,
        // not taken as a reason to stop.
        string reason("get_machine returned NULL for step ");
        reason += id();
        return refuse(reason);
    }

    // Set only after the last check that can refuse the step, so the flag marks a step that was
    // really taken in.
    _cm_flags |= CM_INITIALIZED;
    for (int i = 0; i < _run_mach_size; i++) _run_mach[i] = nullptr;
    _rescan_time = negotiator->microsecondsSinceStart();

    if (cm_job) {
        _cm_job = cm_job.detach();
    } else {
        // A job missing from its tree is an internal error (do_get ends the
        // process); the step's lock no longer matters then.
        mz_write_lock(negotiator->jobpath.lock, "jobpath", sig);
        _cm_job = negotiator->jobpath.do_get(&jobid);
        mz_unlock(negotiator->jobpath.lock, "jobpath", sig);
    }
    _cm_job->job_new();

    // Raised before calculate_sysprio runs below, which copies these totals into UserTotalJobs and
    // GroupTotalJobs. The step therefore counts itself in its own first priority.
    _user_rec->steps_held++;
    _group_rec->steps_held++;

    _sequence_number = ++GlobalStepCnt;

    // Transitional states are settled to one the negotiator can go on from: a step arriving as
    // COMPLETE_PENDING is taken as RUNNING, one in REMOVE_PENDING as REMOVED. changeState is
    // called only if the state really differs.
    int arrived = state_code;
    int normal = arrived;
    switch (arrived) {
        case UNEXPANDED:
            normal = IDLE;
            break;
        case PENDING:
            normal = STARTING;
            break;
        case COMPLETE_PENDING:
        case REJECT_PENDING:
            normal = RUNNING;
            break;
        case REMOVE_PENDING:
            normal = REMOVED;
            break;
        default:
            break;
    }
    if (normal != arrived) changeState(normal);

    if (!dependency.empty()) {
        dprintfx(D_NEGOTIATE, "Step %s has dependency\n", id().data());
        flags |= FLAG_DEPENDENCY;
    }

    if (!task_geometry.empty()) {
        dprintfx(D_NEGOTIATE, "Step %s has task geometry %s\n", id().data(), task_geometry.data());
        std::vector<int> counts;
        cur = nullptr;
        for (Node *n = nodes._list.next(cur); n != nullptr; n = nodes._list.next(cur))
            counts.push_back(n->initiatorCount(0));
        // Orders node indexes by falling initiator count, marking each one taken with -1. On equal
        // counts the lower index goes first, because the comparison is strict. Counts 2, 5, 5 give
        // the order 1, 2, 0.
        _node_order.clear();
        for (size_t k = 0; k < counts.size(); k++) {
            int best = -1;
            for (size_t i = 0; i < counts.size(); i++)
                if (counts[i] != -1 && (best < 0 || counts[i] > counts[best]))
                    best = static_cast<int>(i);
            _node_order.insert(best);
            counts[best] = -1;
        }
        dprintfx(D_NEGOTIATE, "Ordering:\n");
        for (int i = 0; i < _node_order.size(); i++) dprintfx(D_NEGOTIATE, "%d ", _node_order[i]);
        dprintfx(D_NEGOTIATE, "\n End ordering.\n");
    }

    if (negotiator->schedulerType() == SchedulerHooks::BACKFILL) _cm_flags |= CM_NEW;

    int s = calculate_sysprio();
    computed_sysprio = s;
    // previous_sysprio is touched only on a real change, so it keeps the last value that was
    // different. computed_sysprio records the result either way.
    if (s != sysprio) {
        previous_sysprio = sysprio;
        sysprio = s;
    }

    initializeScaleAcrossStepData();
    contextUnLock(nullptr);
    return 1;
}

// A fixed priority is returned as it stands, without refreshing any counter. Otherwise the inputs
// are brought up to date before the evaluation, as stale members would give a stale priority. If
// the expression cannot be evaluated the result is 0.
int cmStep::calculate_sysprio() {
    if (flags & FLAG_SYSPRIO_FIXED) return sysprio;
    if (_user_rec) {
        UserRunningJobs = _user_rec->steps_running.getReal();
        UserQueuedJobs = _user_rec->steps_queued;
        UserTotalJobs = _user_rec->steps_held;
    }
    if (_group_rec) {
        GroupRunningJobs = _group_rec->steps_running.getReal();
        GroupQueuedJobs = _group_rec->steps_queued;
        GroupTotalJobs = _group_rec->steps_held;
    }
    if (job_type == 4) JobIsZorbane = 1;
    get_fair_share_values();

    NegotiatorContext *negotiator = NegotiatorContext::the();
    int value = 0;
    // A negative value is a value; only an expression that cannot be
    // evaluated is a failure.
    if (negotiator == nullptr || evaluate_int(negotiator->sysprio_expr, &value, this) < 0) {
        dprintfx(D_ALWAYS, "Cannot evaluate \"SYSPRIO\" for step %s\n", id().data());
        return 0;
    }
    if (negotiator->fairShareOn())
        dprintfx(D_FAIRSHARE | D_FULLDEBUG, "FAIRSHARE: SYSPRIO for step %s is %d \n", id().data(),
                 value);
    else
        dprintfx(D_FULLDEBUG, "SYSPRIO for step %s is %d \n", id().data(), value);
    return value;
}

void cmStep::get_fair_share_values() {
    // Cleared before the early returns, so with fair share switched off the expression sees zeros
    // and not the shares of an earlier call.
    GroupTotalShares = GroupUsedShares = GroupUsedZbShares = 0;
    UserTotalShares = UserUsedShares = UserUsedZbShares = 0;
    NegotiatorContext *negotiator = NegotiatorContext::the();
    if (negotiator == nullptr || !negotiator->fairShareOn()) return;
    if (!(cmFairShare::cpu_per_share > 0 || cmFairShare::cnode_seconds_per_share > 0)) return;
    string owner = _job && _job->credential() ? _job->credential()->user_name : string();
    // The prefixes keep a user and a group of the same name apart in the usage records: "staff"
    // becomes USER_staff or GROUP_staff.
    string user_key = string("USER_") + owner;
    string group_key = string("GROUP_") + stepVars().group;
    UserUsedShares = negotiator->get_used_shares(user_key, UserUsedZbShares);
    GroupUsedShares = negotiator->get_used_shares(group_key, GroupUsedZbShares);
    if (_user_rec) UserTotalShares = _user_rec->fair_shares;
    if (_group_rec) GroupTotalShares = _group_rec->fair_shares;
    dprintfx(D_FAIRSHARE,
             "FAIRSHARE: %s: Step %s: %s: total_shares = %d, used_shares = %d, used_zb_shares = "
             "%d; %s: total_shares = "
             "%d, used_shares = %d, used_zb_shares = %d\n",
             "void cmStep::get_fair_share_values()", id().data(), user_key.data(), UserTotalShares,
             UserUsedShares, UserUsedZbShares, group_key.data(), GroupTotalShares, GroupUsedShares,
             GroupUsedZbShares);
}

// ------------------------------------------------------------ wall clock

void cmStep::adj_expected_end_time(int d) {
    // Adds in unsigned arithmetic, where wrapping is defined, and then checks for it. With an end
    // time of 2147483000 and d = 1000 the sum wraps to a negative number, which is below d, so the
    // time is pinned at 0x7fffffff. A negative d passes the check: 5000 and -1000 give 4000.
    int sum =
        static_cast<int>(static_cast<uint32_t>(_expected_end_time) + static_cast<uint32_t>(d));
    set_end_time(_expected_end_time, d <= sum ? sum : 0x7fffffff);
}

void cmStep::adj_soft_limit_end_time(int d) {
    // Same wrap check and upper bound as in adj_expected_end_time, applied to the soft limit.
    int sum =
        static_cast<int>(static_cast<uint32_t>(_soft_limit_end_time) + static_cast<uint32_t>(d));
    set_end_time(_soft_limit_end_time, d <= sum ? sum : 0x7fffffff);
}

// A preempted or resuming step needs only what was left when it stopped; other steps get the full
// hard limit. The fudge and 5 more seconds are added to both. With an expected end of 10000,
// preemption at 9400 and no fudge, the result is 605.
int64_t cmStep::expectedWallClockRemaining() {
    uint32_t r;
    if (state_code == PREEMPTED || state_code == RESUME_PENDING)
        r = static_cast<uint32_t>(_expected_end_time) - static_cast<uint32_t>(preempt_time);
    else
        r = static_cast<uint32_t>(static_cast<int>(stepVars().wall_clock_limit._hard));
    r += static_cast<uint32_t>(_wall_clock_fudge) + 5u;
    return static_cast<int64_t>(static_cast<int>(r));
}

long cmStep::expectedEndTime(long start) {
    int s = static_cast<int>(start);
    int sum = static_cast<int>(static_cast<uint32_t>(s) +
                               static_cast<uint32_t>(expectedWallClockRemaining()));
    // A sum below the start means the addition wrapped, so the latest 32-bit time is returned.
    // Start 1000 with a limit of 3600 and no fudge gives 4605.
    return s > sum ? 0x7fffffff : sum;
}

void cmStep::updateWallClockUsed() {
    bool running_like = state_code == RUNNING || state_code == PENDING || state_code == STARTING ||
                        state_code == PREEMPTED || state_code == PREEMPT_PENDING ||
                        state_code == RESUME_PENDING || state_code == VACATE_PENDING ||
                        state_code == COMPLETE_PENDING || state_code == REMOVE_PENDING ||
                        state_code == REJECT_PENDING;
    if (!running_like) {
        wall_clock_used = 0;
        return;
    }
    int64_t at;
    // The clock is frozen at the moment of preemption, or at the checkpoint time while one is in
    // progress, so that waiting does not count as use.
    if (state_code == PREEMPTED || state_code == RESUME_PENDING)
        at = preempt_time;
    else if (ckpt_in_progress)
        at = ckpt_time;
    else
        at = time(nullptr);
    int64_t remaining = _expected_end_time - at;
    // Use is derived backwards from the expected end. With a limit of 3600, an expected end of
    // 10000 and the time at 9000, 1000 seconds remain and 2600 are used.
    wall_clock_used = stepVars().wall_clock_limit._hard - remaining;
}

void cmStep::createAcctKey() {
    int64_t qtime = _job ? _job->queue_date : 0;
    // The queue date fills the upper 32 bits and the job key is merged in below. Queue date 1 and
    // key 7 give 4294967303. job_key must be assigned before this is called.
    accounting_key = static_cast<int64_t>((static_cast<uint64_t>(qtime) << 32) |
                                          static_cast<uint64_t>(static_cast<int64_t>(job_key)));
}

void cmStep::initializeScaleAcrossStepData() {
    // Does nothing for ordinary steps or when the data already exists, so repeated calls keep the
    // first object. The destructor deletes it.
    if (isScaleAcross() && _scale_across_step_data == nullptr) {
        _scale_across_step_data = new ScaleAcrossStepData(this);
        _scale_across_step_data->_run_clusters = rareOrDefaults().sa_run_clusters;
    }
}

// Valid only after initializeScaleAcrossStepData has run for a scale-across step; otherwise it
// ends in mzexcept.
ScaleAcrossStepData &cmStep::getScaleAcross() {
    if (_scale_across_step_data == nullptr)
        mzexcept("_scale_across_step_data != __null", "cm/cmStep", 4031);
    return *_scale_across_step_data;
}

// ------------------------------------------------------------ job keys

int cmStep::createJobKey() {
    static const char *fn = "int cmStep::createJobKey()";
    // Distributed steps do not draw from this pool, and recordJobKey leaves them out in the same
    // way.
    if (isDistributed()) return NO_JOB_KEY;
    NegotiatorContext *negotiator = NegotiatorContext::the();
    if (negotiator == nullptr) return NO_JOB_KEY;
    int k = negotiator->createJobKey();
    if (k < 0) {
        // The pool is exhausted: the step stays without a key.
        dprintfx(D_ALWAYS, "%s: No job key is available for step %s.\n", fn, id().data());
        job_key = NO_JOB_KEY;
        return NO_JOB_KEY;
    }
    dprintfx(D_FULLDEBUG, "%s: Job Key %x is obtained for step %s.\n", fn, k, id().data());
    const char *prefix = "";
    if (isScaleAcross()) {
        // A scale-across step stores its key in the upper 16 bits: pool key 5 is kept as 0x50000.
        // pool_key undoes this, so the two must change together.
        job_key = static_cast<int>(static_cast<uint32_t>(k) << 16);
        prefix = "Adjusted ";
    } else {
        job_key = k;
    }
    dprintfx(D_FULLDEBUG, "%s: %sJob Key %x assigned to step %s.\n", fn, prefix, job_key,
             id().data());
    // Made once and then kept, so a step dispatched again with a new job key still has its first
    // accounting key.
    if (accounting_key == 0) {
        createAcctKey();
        dprintfx(D_FULLDEBUG, "Accounting Key %llu assigned to step %s.\n",
                 static_cast<unsigned long long>(accounting_key), id().data());
    }
    return job_key;
}

namespace {

// The pool key of a stored key and the log prefix.
int pool_key(cmStep &s, const char *&prefix) {
    // The shift is done on an unsigned value so that a set top bit is not spread downwards:
    // 0x80010000 gives back 0x8001.
    uint32_t stored = static_cast<uint32_t>(s.job_key);
    prefix = "";
    if (s.isScaleAcross()) {
        uint32_t k = stored >> 16;
        if (k != stored) prefix = "Adjusted ";
        return static_cast<int>(k);
    }
    return static_cast<int>(stored);
}

}  // namespace

void cmStep::returnJobKey() {
    static const char *fn = "void cmStep::returnJobKey()";
    if (job_key == NO_JOB_KEY) return;
    const char *prefix;
    // The pool must get back the number it handed out, not the shifted form kept in job_key.
    int k = pool_key(*this, prefix);
    dprintfx(D_FULLDEBUG, "%s: %sJob Key %x is removed from step %s.\n", fn, prefix, job_key,
             id().data());
    dprintfx(D_FULLDEBUG, "%s: Job Key %x is returned for re-use.\n", fn, k);
    if (NegotiatorContext::the()) NegotiatorContext::the()->returnJobKey(this, k);
    // Clearing the key makes a second call return early, so the same key is not given back twice.
    job_key = NO_JOB_KEY;
}

// For a step that already carries a key. The pool is told that the key is in use, under its
// unshifted number, and the step itself is not changed.
void cmStep::recordJobKey() {
    static const char *fn = "void cmStep::recordJobKey()";
    if (job_key == NO_JOB_KEY || isDistributed()) return;
    const char *prefix;
    int k = pool_key(*this, prefix);
    dprintfx(D_FULLDEBUG, "%s: %sJob Key %x was previously assigned to step %s.\n", fn, prefix,
             job_key, id().data());
    dprintfx(D_FULLDEBUG, "%s: Job Key %x is recorded as in-use for step %s.\n", fn, k,
             id().data());
    if (NegotiatorContext::the()) NegotiatorContext::the()->recordJobKey(this, k);
}

void cmStep::dispatched(long t) {
    // The old key goes back before a new one is drawn, so a step holds at most one key at a time.
    if (job_key != NO_JOB_KEY) returnJobKey();
    dispatch_time = t;
    // A time of zero means the step is no longer dispatched: it ends without a key, and
    // _dispatch_time keeps the last real dispatch. The test looks at the low 32 bits only.
    if (static_cast<int>(t) == 0) return;
    _dispatch_time = t;
    createJobKey();
}
