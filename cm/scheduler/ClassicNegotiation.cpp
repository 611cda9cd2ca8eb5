// The default scheduler's classic negotiation: each cycle visits the
// machines of the server path in MACHPRIO order and offers each, in turn,
// the best queued step of its classes' queues that it can run now. A
// parallel step collects one machine per visit until it holds its minimum
// or maximum; the assignment and the start are the starter's
// (StepStarter::assign_step, StepStarter::start_step).
//
// Run stamps keep the rescans incremental: after a pass-0 scan of a class
// queue that chose nothing, the run class looks again only when its class
// asks for a rescan, and then only at steps queued since; a deferral ends
// after the "CM Rescan Queue Interval".
#include <sys/time.h>

#include <cassert>
#include <climits>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cm/scheduler/ClassicNegotiation.h"

#include "cm/state/ClassRec.h"
#include "cm/state/GroupRec.h"
#include "cm/scheduler/Machine_Allocation.h"
#include "cm/scheduler/Scheduler.h"
#include "cm/scheduler/SchedulingChecks.h"
#include "cm/scheduler/StepStarter.h"
#include "cm/scheduler/VectorMapShapes.h"
#include "cm/state/TimedQueues.h"
#include "cm/state/UserRec.h"
#include "cm/state/NegotiatorContext.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmMachineRequirements.h"
#include "cm/state/cmStep.h"
#include "coremz/config/Expr.h"
#include "coremz/config/ExprCache.h"
#include "coremz/config/ExprEval.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/Node.h"
#include "coremz/model/Task.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/ContextHold.h"

namespace {

// Query-reason bits of the job limits (the step's flag word).
enum : uint32_t { Q_USER_JOBS = 0x08000000, Q_GROUP_JOBS = 0x10000000, Q_SCHEDD_JOBS = 0x80000000 };

// The run class's rescan flag.
enum { RUNCLASS_RESCAN = 0x2 };

double wall_seconds() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

Node *first_node(cmStep *s) {
    UiLink<Node> *cur = nullptr;
    return s->nodes._list.next(cur);
}

// What the node's tasks ask of each consumable resource on one machine:
// every task's amounts times its task count.
ResourceReqList node_reqs(Node *node) {
    ResourceReqList out;
    if (node == nullptr) return out;
    UiLink<Task> *tc = nullptr;
    for (Task *t = node->tasks._list.next(tc); t != nullptr; t = node->tasks._list.next(tc)) {
        const uint64_t n = t->num_tasks < 1 ? 1 : static_cast<uint64_t>(t->num_tasks);
        UiLink<ResourceReq> *rc = nullptr;
        for (ResourceReq *r = t->resources._list.next(rc); r != nullptr;
             r = t->resources._list.next(rc)) {
            if (r->amount <= 0) continue;
            const uint64_t a = static_cast<uint64_t>(r->amount);
            const uint64_t each = a > UINT64_MAX / n ? UINT64_MAX : a * n;
            MzResourceReq *q = out.getResourceReq(r->name, 0);
            const uint64_t before = q != nullptr ? q->amount() : 0;
            out.add(r->name, before > UINT64_MAX - each ? UINT64_MAX : before + each);
        }
    }
    return out;
}

bool step_assigned_to(cmStep *s, cmMachine *m) {
    for (int i = 0; i < s->_run_mach_count; i++)
        if (s->_run_mach[i] == m) return true;
    return false;
}

void set_limit_bit(cmStep *s, uint32_t bit) {
    uint32_t f = static_cast<uint32_t>(s->flags);
    f &= ~(Q_USER_JOBS | Q_GROUP_JOBS | Q_SCHEDD_JOBS);
    f |= bit;
    s->flags = static_cast<int>(f);
}

// The parses of a step's texts; the cache's front of this thread's last
// texts makes a repeated text a comparison.
ParsedExpr requirements_parse(const string &text) {
    return cached_rhs("REQUIREMENTS", text.data());
}

ParsedExpr preferences_parse(const string &text) { return cached_rhs("PREFERENCES", text.data()); }

// A step's parsed PREFERENCES on a machine: 1 true, 0 false, -1 when the
// text did not parse (e null) or cannot be evaluated yet. The text is
// parsed on its own as the right-hand side, so it cannot close a wrapper
// around it and no length overflows anything. The step is asked first,
// then the machine; a value that is the machine's alone is kept by the
// memo.
int preferences_met(const ParsedExpr &e, cmMachine *m, cmStep *step) {
    if (e == nullptr) return -1;
    int value = 0;
    if (RequirementMemo::mine().stepFirst(e, step, m, &value) < 0) return -1;
    return value != 0 ? 1 : 0;
}

// The machine's START text when it did not parse for the scan: -1 again,
// with the parse's log line.
int start_met(const string &text, cmMachine *m, cmStep *step) {
    ParsedExpr e = cached_rhs("START", text.data());
    if (e == nullptr) return -1;
    int value = 0;
    if (evaluate_bool(e.get(), &value, step, m, nullptr) < 0) return -1;
    return value != 0 ? 1 : 0;
}

// The parsed REQUIREMENTS of a step on a machine, as preferences_met
// answers; a
// result that depends on the machine alone is kept for the other steps of
// the same text.
int requirements_met(const ParsedExpr &e, cmMachine *m, cmStep *step) {
    if (e == nullptr) return -1;
    RequirementMemo &memo = RequirementMemo::mine();
    const int rc = memo.check(memo.entry(e), m, step);
    return rc == 0 ? 1 : rc == -9 ? 0 : -1;
}

// What the cycle reads of a queued step on every machine it is offered to
// and that no machine changes: its first node, whether it asks for
// adapters, its tasks' consumable resources and the parses of its
// REQUIREMENTS and PREFERENCES. Made the first time a cycle looks at the
// step and kept until the cycle ends: the cycle holds the queues' lock, so
// no step is modified, queued or let go meanwhile, and a step's records
// are read once a cycle instead of at every machine.
struct StepFacts {
    Node *node = nullptr;
    bool adapters = false;
    bool requirements_text = false;
    bool preferences_text = false;
    ResourceReqList reqs;
    // Null when the text does not parse: each look scans it again then.
    ParsedExpr requirements;
    ParsedExpr preferences;
    // The step answers a name of its PREFERENCES itself.
    bool preferences_own_names = false;
    // Whose running steps limit the step's.
    cmMachine *schedd = nullptr;
    UserRec *user = nullptr;
    GroupRec *group = nullptr;
    // The limit bits the cycle last left in the step's flags.
    bool limit_bits_known = false;
    uint32_t limit_bits = 0;
};

class CycleStepFacts {
  public:
    // The facts of a step the cycle has met, or null; the step need not be
    // locked.
    StepFacts *find(const cmStep *step) {
        if (_slots.empty()) return nullptr;
        const size_t mask = _slots.size() - 1;
        for (size_t i = slot_of(step, mask);; i = (i + 1) & mask) {
            const Slot &slot = _slots[i];
            if (slot.step == step) return &_facts[slot.at];
            if (slot.step == nullptr) return nullptr;
        }
    }

    // The facts of a step, made when the cycle meets it first (the step is
    // locked). A fact stays where it is until the cycle ends.
    StepFacts &of(cmStep *step) {
        if ((_facts.size() + 1) * 2 > _slots.size()) grow();
        const size_t mask = _slots.size() - 1;
        for (size_t i = slot_of(step, mask);; i = (i + 1) & mask) {
            Slot &slot = _slots[i];
            if (slot.step == step) return _facts[slot.at];
            if (slot.step != nullptr) continue;
            slot = {step, _facts.size()};
            StepFacts &f = _facts.emplace_back();
            f.node = first_node(step);
            f.adapters = step->adapters.count() > 0;
            if (f.node != nullptr) {
                f.reqs = node_reqs(f.node);
                f.requirements_text = !f.node->requirements.empty();
                f.preferences_text = !f.node->preferences.empty();
                if (f.requirements_text) f.requirements = requirements_parse(f.node->requirements);
                if (f.preferences_text) f.preferences = preferences_parse(f.node->preferences);
                f.preferences_own_names =
                    RequirementMemo::answersOwnName(f.preferences.get(), step);
            }
            f.schedd = step->_schedd_machine;
            f.user = step->_user_rec;
            f.group = step->_group_rec;
            return f;
        }
    }

    // The settings a scan reads, read at the cycle's first scan: the
    // cycle holds the queues' lock from its start, and a reconfiguration
    // reaches the next cycle.
    struct Settings {
        bool paging_plus_real = false;
        string schedule_by;
    };
    const Settings &settings(MzConfig *config) {
        if (!_settings_known) {
            string vm_algorithm =
                config != nullptr ? config->param_string("VM_IMAGE_ALGORITHM", "") : string();
            vm_algorithm.strip();
            _settings.paging_plus_real = vm_algorithm == "free_paging_space_plus_free_real_memory";
            _settings.schedule_by = Scheduler::scheduleByResources();
            _settings_known = true;
        }
        return _settings;
    }

    // The table of the cycle this thread runs, or null outside a cycle.
    static CycleStepFacts *&current() {
        thread_local CycleStepFacts *table = nullptr;
        return table;
    }

  private:
    struct Slot {
        const cmStep *step = nullptr;
        size_t at = 0;
    };
    static size_t slot_of(const cmStep *step, size_t mask) {
        const uint64_t h =
            (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(step)) >> 4) * 0x9E3779B97F4A7C15ull;
        return static_cast<size_t>(h >> 32) & mask;
    }
    void grow() {
        std::vector<Slot> old;
        old.swap(_slots);
        _slots.assign(old.empty() ? 1024 : old.size() * 2, Slot());
        const size_t mask = _slots.size() - 1;
        for (const Slot &o : old) {
            if (o.step == nullptr) continue;
            size_t i = slot_of(o.step, mask);
            while (_slots[i].step != nullptr) i = (i + 1) & mask;
            _slots[i] = o;
        }
    }
    std::vector<Slot> _slots;
    std::deque<StepFacts> _facts;
    bool _settings_known = false;
    Settings _settings;
};

// The limit bit the step's limits give now (0 when none is reached), in
// the order the scan checks them.
uint32_t limit_bit(const StepFacts &f) {
    if (cmMachine *sm = f.schedd)
        if (sm->max_jobs_scheduled >= 0 &&
            sm->steps_scheduled.getVirtual() >= sm->max_jobs_scheduled)
            return Q_SCHEDD_JOBS;
    if (UserRec *u = f.user)
        if (u->maxjobs >= 0 && u->steps_running.getVirtual() >= u->maxjobs) return Q_USER_JOBS;
    if (GroupRec *g = f.group)
        if (g->maxjobs >= 0 && g->steps_running.getVirtual() >= g->maxjobs) return Q_GROUP_JOBS;
    return 0;
}

// Whether the memo already keeps that the step's REQUIREMENTS or, in the
// first pass, its PREFERENCES refuse the machine (nothing is evaluated).
// A refusing PREFERENCES is enough: the scan refuses the step whether its
// REQUIREMENTS hold or not.
bool known_refused(const StepFacts &f, const cmMachine *m) {
    if (f.node == nullptr || !f.requirements_text || f.requirements == nullptr) return false;
    const RequirementMemo &memo = RequirementMemo::mine();
    const int req = memo.keptCheck(f.requirements, m);
    if (req == -9 || req == -8) return true;
    if (!f.preferences_text || f.preferences == nullptr || f.preferences_own_names) return false;
    const int pref = memo.keptStepFirst(f.preferences, m);
    return pref == 0 || pref == -1;
}

// The texts known_refused reads of a step's facts (null: it reads none).
struct RefusalTexts {
    const EXPR *requirements = nullptr;
    const EXPR *preferences = nullptr;
    bool operator==(const RefusalTexts &o) const {
        return requirements == o.requirements && preferences == o.preferences;
    }
};
RefusalTexts refusal_texts(const StepFacts &f) {
    RefusalTexts t;
    if (f.node == nullptr || !f.requirements_text || f.requirements == nullptr) return t;
    t.requirements = f.requirements.get();
    if (f.preferences_text && f.preferences != nullptr && !f.preferences_own_names)
        t.preferences = f.preferences.get();
    return t;
}

// The texts one scan found known_refused on its machine. The machine stays
// locked for the scan and the memo keeps what it kept while its generation
// stays, so the other steps of those texts are refused without asking the
// memo again.
class ScanRefusals {
  public:
    bool refused(const StepFacts &f, const cmMachine *m) {
        const RefusalTexts t = refusal_texts(f);
        if (t.requirements == nullptr) return false;
        const uint64_t now = RequirementMemo::generation();
        if (now != _generation) {
            _count = 0;
            _generation = now;
        }
        for (int i = 0; i < _count; i++)
            if (_texts[i] == t) return true;
        if (!known_refused(f, m)) return false;
        _texts[_next] = t;
        _next = (_next + 1) % KEPT;
        if (_count < KEPT) _count++;
        return true;
    }

  private:
    static constexpr int KEPT = 8;
    RefusalTexts _texts[KEPT];
    int _count = 0;
    int _next = 0;
    uint64_t _generation = 0;
};

// Whether a step's REQUIREMENTS and, in the first pass, its PREFERENCES
// hold on a machine (the preferences count only beside requirements).
bool expressions_hold(const StepFacts &f, cmMachine *m, cmStep *step) {
    if (f.node == nullptr || !f.requirements_text) return true;
    const int ok = requirements_met(
        f.requirements != nullptr ? f.requirements : requirements_parse(f.node->requirements), m,
        step);
    if (ok != 1) return false;
    if (!f.preferences_text) return true;
    return preferences_met(
               f.preferences != nullptr ? f.preferences : preferences_parse(f.node->preferences), m,
               step) == 1;
}

// The cycle's table of step facts, made for one cycle of this thread.
class CycleStepFactsScope {
  public:
    CycleStepFactsScope() : _outer(CycleStepFacts::current()) {
        CycleStepFacts::current() = &_table;
    }
    ~CycleStepFactsScope() { CycleStepFacts::current() = _outer; }
    CycleStepFactsScope(const CycleStepFactsScope &) = delete;
    CycleStepFactsScope &operator=(const CycleStepFactsScope &) = delete;

  private:
    CycleStepFacts _table;
    CycleStepFacts *_outer;
};

// The first of the step's schedd's, user's and group's job limits the
// step would pass (its bit, the skip logged), else 0.
uint32_t job_limit_reached(cmStep *step) {
    if (cmMachine *sm = step->_schedd_machine) {
        const int v = sm->steps_scheduled.getVirtual();
        if (sm->max_jobs_scheduled >= 0 && v >= sm->max_jobs_scheduled) {
            dprintfx(D_PROC, "\tSchedd on machine %s running %d steps with maximum",
                     sm->name().data(), v);
            dprintfx(D_PROC | D_NOHEADER, " of %d; step skipped\n", sm->max_jobs_scheduled);
            return Q_SCHEDD_JOBS;
        }
    }
    if (UserRec *u = step->_user_rec) {
        const int v = u->steps_running.getVirtual();
        if (u->maxjobs >= 0 && v >= u->maxjobs) {
            dprintfx(D_PROC,
                     "\tUser %s running %d real steps, %d virtual steps with maximum of %d;",
                     u->name, u->steps_running.getReal(), v, u->maxjobs);
            dprintfx(D_PROC | D_NOHEADER, " step skipped\n");
            return Q_USER_JOBS;
        }
    }
    if (GroupRec *g = step->_group_rec) {
        const int v = g->steps_running.getVirtual();
        if (g->maxjobs >= 0 && v >= g->maxjobs) {
            dprintfx(D_PROC,
                     "\tGroup %s running %d real steps, %d virtual steps with maximum of "
                     "%d;",
                     g->name, g->steps_running.getReal(), v, g->maxjobs);
            dprintfx(D_PROC | D_NOHEADER, " step skipped\n");
            return Q_GROUP_JOBS;
        }
    }
    return 0;
}

// The step's REQUIREMENTS on the machine and, in the first pass, its
// PREFERENCES: 1 met, 0 not (logged), -1 not yet determined.
template <class Sid>
int expressions_met_now(StepFacts &f, Node *node, cmMachine *m, cmStep *step, int pass,
                        bool log_negotiate, Sid &sid) {
    if (log_negotiate) dprintfx(D_NEGOTIATE, "requirement str %s \n", node->requirements.data());
    int ok = f.requirements != nullptr
                 ? requirements_met(f.requirements, m, step)
                 : requirements_met(requirements_parse(node->requirements), m, step);
    if (ok < 0) {
        if (log_negotiate)
            dprintfx(D_NEGOTIATE, "\tRequirements cannot yet be determined for step %s\n", sid());
        return -1;
    }
    if (ok == 1 && pass == 1 && f.preferences_text) {
        ok = preferences_met(
            f.preferences != nullptr ? f.preferences : preferences_parse(node->preferences), m,
            step);
        if (ok < 0) {
            if (log_negotiate)
                dprintfx(D_NEGOTIATE, "Step %s has preferences which cannot yet be determined \n",
                         sid());
            ok = 0;
        }
    }
    if (ok != 1) {
        dprintfx(D_PROC, "\tRequirements FALSE; step skipped\n");
        return 0;
    }
    return 1;
}

// Whether the consumable resources of a node's tasks are free on the
// machine or, for a floating resource, in the cluster (a refusal logged).
template <class Sid>
bool consumables_free(ResourceReqList &reqs, cmMachine *m, MzConfig *config,
                      const string &schedule_by, bool log_negotiate, Sid &sid) {
    const char *mname = m->name().data();
    // this_cluster hands out a reference.
    RefHolder<MzCluster> cl = RefHolder<MzCluster>::adopt(
        config != nullptr ? config->this_cluster() : nullptr, "cm::negotiate_steps");
    int ok = 1;
    if (MzResourceReq *q = Scheduler::unservedScheduledResource(reqs, m, cl.get(), schedule_by)) {
        dprintfx(D_NEGOTIATE, "\tMachine %s has no consumable resource %s\n", mname,
                 q->name().data());
        ok = 0;
    } else if (cl) {
        MzCluster::initializeResourceReqState(reqs, 0);
        ok = cl->resolveResources(reqs, 1, &m->resources, 0);
        MzCluster::initializeResourceReqState(reqs, 0);
    } else {
        for (int i = 0; ok && i < reqs.count(); i++) {
            MzResource *r = m->resources.getResource(reqs.at(i)->name(), 0);
            if (r != nullptr && !r->fits(reqs.at(i)->amount(), 0)) ok = 0;
        }
    }
    cl.release();
    if (!ok) {
        if (log_negotiate)
            dprintfx(D_NEGOTIATE,
                     "\tMachine %s does not have enough consumable resources for "
                     "step %s\n",
                     mname, sid());
        return false;
    }
    return true;
}

// Whether the step's image fits the machine's memory, in KB, as
// VM_IMAGE_ALGORITHM counts it (a refusal logged).
template <class Sid>
bool memory_fits(cmStep *step, cmMachine *m, bool paging_plus_real, bool log_negotiate, Sid &sid) {
    const char *mname = m->name().data();
    const long long image = step->stepVars().image_size;
    const int lp = step->stepVars().large_page;
    const long long swap = m->swap_space < 0 ? 0 : m->swap_space;
    const long long real = (m->free_real_memory < 0 || m->free_real_memory > INT64_MAX / 1024)
                               ? 0
                               : m->free_real_memory * 1024;
    const long long lpmem = (m->large_page_free < 0 ? 0 : m->large_page_free) *
                            (m->large_page_size < 0 ? 0 : m->large_page_size) / 1024;
    if (paging_plus_real) {
        if (lp == 2 && lpmem < image) {
            if (log_negotiate)
                dprintfx(D_NEGOTIATE,
                         "Step %s has specified large_page = M. The free Large Page memory "
                         "(%lld KB) of machine %s is less than the image_size requirement "
                         "(%lld KB) of step.\n",
                         sid(), lpmem, mname, image);
            return false;
        }
        if (lp == 1 && swap + real + lpmem < image) {
            if (log_negotiate)
                dprintfx(D_NEGOTIATE,
                         "Sum of swap space (%lld KB), free real memory (%lld KB), and free "
                         "Large Page memory (%lld KB) of machine %s is less than  image_size "
                         "requirement (%lld KB) of Step %s.\n",
                         swap, real, lpmem, mname, image, sid());
            return false;
        }
        if (lp != 1 && lp != 2 && swap + real < image) {
            if (log_negotiate)
                dprintfx(D_NEGOTIATE,
                         "Sum of swap space (%lld KB), and free real memory (%lld KB) of "
                         "machine %s is less than image_size requirement (%lld KB) of Step "
                         "%s.\n",
                         swap, real, mname, image, sid());
            return false;
        }
    } else {
        if (lp == 2) {
            if (log_negotiate)
                dprintfx(D_NEGOTIATE,
                         "Step %s has specified large_page = M. Machine %s can not be used "
                         "for this step unless vm_image_algorithm = "
                         "free_paging_space_plus_free_real_memory.\n",
                         sid(), mname);
            return false;
        }
        if (swap < image) {
            if (log_negotiate)
                dprintfx(D_NEGOTIATE,
                         "Swap space (%lld KB) of %s does not meet image_size requirement "
                         "(%lld KB) of Step %s.\n",
                         swap, mname, image, sid());
            return false;
        }
    }
    return true;
}

}  // namespace

void HoldandDefer::do_dispatching() {
    if (ClassicNegotiation *negotiation = ClassicNegotiation::current())
        negotiation->do_negotiations();
}

// -------------------------------------------------------------- the cycle

void ClassicNegotiation::do_negotiations() {
    static const char *sig = "void cm::do_negotiations()";
    SemaphoreHolder serverpath_lock(_context.serverpath.lock, SemaphoreHolder::WRITE, "serverpath",
                                    sig);
    SemaphoreHolder queues_lock(_context.update_queues_lock, SemaphoreHolder::WRITE,
                                "Update Queues", sig);
    const time_t now = time(nullptr);
    const double start = wall_seconds();
    CycleStepFactsScope step_facts;

    BT_Path::List list(0, 5);
    for (void *e = _context.serverpath.path.locate_first(list); e != nullptr;
         e = _context.serverpath.path.locate_next(list)) {
        cmMachine *m = static_cast<cmMachine *>(e);
        SemaphoreHolder machine_lock(m->machine_lock, SemaphoreHolder::WRITE, "cm_machine", sig);
        BT_Path::List runs(0, 5);
        for (void *r = m->runclasses.path.locate_first(runs); r != nullptr;
             r = m->runclasses.path.locate_next(runs)) {
            RunClassRec *rc = static_cast<RunClassRec *>(r);
            if (rc->negotiation_mark == 0) continue;
            if (rc->deferral_start == 0 ||
                static_cast<int64_t>(now) - rc->deferral_start <= _context.rescan_queue_interval) {
                if (rc->_class != nullptr && (rc->_class->flags & ClassRec::FLAG_RESCAN))
                    rc->negotiation_flags |= RUNCLASS_RESCAN;
            } else {
                dprintfx(D_NEGOTIATE,
                         "Machine %s class %s defer time passed, will rescan all steps\n",
                         m->name().data(), rc->_class ? rc->_class->name : "");
                rc->negotiation_flags &= ~RUNCLASS_RESCAN;
                rc->negotiation_mark = 0;
                rc->deferral_start = 0;
            }
        }
        if (_context.scheduler) _context.scheduler->consumableResourceInventoryForMachine(m);
    }
    _context.classpath.do_scan(ClassRec::set_scan_off, nullptr, nullptr);
    if (_context.scheduler) _context.scheduler->consumableResourceInventoryForCluster();
    dprintfx(D_NEGOTIATE, "Count of available servers is %d\n", _context.serverpath.count());

    Vector<cmMachine *> machines(0, 5);
    const int placed1 = negotiate_machs(&machines, 1);
    const int placed0 = negotiate_machs(&machines, 0);
    if (machines.size() > 0) {
        _starter.adjust_loadavg_machs(&machines, nullptr);
        machines.clear();
    }
    if (!placed1 && !placed0) {
        // Nothing placed: the steps holding their minimum start with it.
        std::vector<cmStep *> minimum;
        BT_Path::List ml(0, 5);
        for (void *e = _context.minimumpath.path.locate_first(ml); e != nullptr;
             e = _context.minimumpath.path.locate_next(ml))
            minimum.push_back(static_cast<cmStep *>(e));
        for (cmStep *s : minimum) {
            {
                ContextHold step_lock(s, ContextHold::WRITE);
                _starter.start_step(s);
            }
            _context.dequeue_minimum(s);
        }
    } else {
        dprintfx(D_NEGOTIATE, "cm::do_negotiations requests NEGOTIATOR CYCLE\n");
        _context.requestCycle();
    }
    {
        // The messages are made with the cycle's locks still held: no
        // machine changes meanwhile, so the waiting steps of one shape
        // share one machine map, and the checks read the configuration's
        // values once.
        const VectorMapShapes::Scope map_shapes;
        const placement::CheckScope checks;
        explain_waiting_steps(now);
    }
    serverpath_lock.release();
    _context.cycle_wanted = 0;
    queues_lock.release();
    const double took = wall_seconds() - start;
    negotiation_time += took;
    dprintfx(D_NEGOTIATE, "Do_negotiations time = %f seconds, cumulative = %f\n", took,
             negotiation_time);
}

// --------------------------------------------------------------- a pass

int ClassicNegotiation::negotiate_machs(Vector<cmMachine *> *machines, int pass) {
    static const char *sig = "int cm::negotiate_machs(Vector<cmMachine*>*, int)";
    int given = 0;
    BT_Path::List list(0, 5);
    for (void *e = _context.serverpath.path.locate_first(list); e != nullptr;
         e = _context.serverpath.path.locate_next(list)) {
        cmMachine *m = static_cast<cmMachine *>(e);
        // The machine's lock is given up around the start of a chosen step
        // and taken again as a read lock; the allocation's reference goes
        // back before the lock, as the holders are declared.
        std::optional<SemaphoreHolder> machine_lock;
        RefHolder<Machine_Allocation> alloc(new Machine_Allocation, sig);
        alloc->machine = m;
        machine_lock.emplace(m->machine_lock, SemaphoreHolder::WRITE, "cm_machine", sig);
        if (m->state_flags & cmMachine::SERVERPATH_MOVE) {
            dprintfx(D_NEGOTIATE, "Machine %s is no longer available.\n", m->name().data());
            continue;
        }
        if (pass == 0 && (m->state_flags & cmMachine::STEPS_ASSIGNED)) continue;
        if (pass == 1) m->state_flags &= ~cmMachine::STEPS_ASSIGNED;
        const int64_t starters =
            static_cast<int64_t>(m->max_starters) + static_cast<int64_t>(m->max_dstg_starters);
        if (m->steps_running.getVirtual() >= starters) {
            dprintfx(D_NEGOTIATE,
                     "Machine %s is busy: steps_running(real, virt)=(%d, %d), max_starters=%d, "
                     "dstg_max_starters=%d\n",
                     m->name().data(), m->steps_running.getReal(), m->steps_running.getVirtual(),
                     m->max_starters, m->max_dstg_starters);
            continue;
        }
        dprintfx(D_NEGOTIATE, "Looking for step to run on machine %s, pass=%d\n", m->name().data(),
                 pass);
        cmStep *chosen = nullptr;
        BT_Path::List runs(0, 5);
        for (void *r = m->runclasses.path.locate_first(runs); r != nullptr;
             r = m->runclasses.path.locate_next(runs)) {
            RunClassRec *rc = static_cast<RunClassRec *>(r);
            ClassRec *c = rc->_class;
            if (c == nullptr) continue;
            const int used = rc->initiators_in_use.getVirtual();
            dprintfx(D_NEGOTIATE, "\tChecking class %s max=%d count=%d steps=%d\n", c->name,
                     rc->initiators, used, c->waiting_queue.count());
            const bool free_initiator = used < rc->initiators;
            const bool below_max = c->maxjobs < 0 || c->steps_running.getVirtual() < c->maxjobs;
            if (free_initiator && below_max) {
                if (rc->negotiation_mark != 0 && !(rc->negotiation_flags & RUNCLASS_RESCAN))
                    continue;
                const int result =
                    negotiate_steps(alloc.get(), rc, &c->waiting_queue, chosen, pass);
                if (pass == 0 && result != 1) {
                    if (rc->negotiation_mark == 0) rc->deferral_start = 0;
                    if (rc->deferral_start == 0 && result == -1) rc->deferral_start = time(nullptr);
                    rc->negotiation_flags &= ~RUNCLASS_RESCAN;
                    rc->negotiation_mark = _context.microsecondsSinceStart();
                    dprintfx(D_NEGOTIATE,
                             "\t\tRunClass done scanning, run_stamp=%f, defer_stamp=%d\n",
                             rc->negotiation_mark, static_cast<int>(rc->deferral_start));
                }
            } else if (free_initiator) {
                dprintfx(D_NEGOTIATE,
                         "\t\tClass %s is busy: steps_running(real, virt)=(%d, %d), max=%d\n",
                         c->name, c->steps_running.getReal(), c->steps_running.getVirtual(),
                         c->maxjobs);
            } else {
                dprintfx(D_NEGOTIATE, "\t\tRunClass %s is busy: steps_running=%d, max=%d\n",
                         c->name, used, rc->initiators);
            }
        }
        if (chosen != nullptr) {
            ContextHold chosen_lock(chosen, ContextHold::WRITE);
            if (_starter.assign_step(alloc.get(), chosen, machines) == 1) {
                machine_lock.reset();
                _starter.start_step(chosen);
                machine_lock.emplace(m->machine_lock, SemaphoreHolder::READ, "cm_machine", sig);
            }
            chosen_lock.release();
            given = 1;
        }
    }
    return given;
}

// ------------------------------------------------------- one class queue

int ClassicNegotiation::negotiate_steps(Machine_Allocation *alloc, RunClassRec *run_class,
                                        BTreeManager<cmStep, cmStep> *queue, cmStep *&chosen,
                                        int pass) {
    assert(alloc != nullptr);
    cmMachine *m = alloc->machine;
    const char *mname = m->name().data();
    int result = 0;
    // What each step's records say and the settings, read once a cycle
    // (once a scan when called outside a cycle).
    std::optional<CycleStepFactsScope> scan_facts;
    if (CycleStepFacts::current() == nullptr) scan_facts.emplace();
    CycleStepFacts &facts = *CycleStepFacts::current();
    const CycleStepFacts::Settings &settings = facts.settings(_context.cm_config);
    const bool paging_plus_real = settings.paging_plus_real;
    // Asked once a scan: each question takes the log's locks, and the scan
    // looks at every step of the queue.
    const bool log_proc = dprintf_flag_is_set(D_PROC);
    const bool log_negotiate = dprintf_flag_is_set(D_NEGOTIATE);
    const bool quiet = !log_proc && !log_negotiate && !dprintf_flag_is_set(D_EXPR);
    // The machine's START, parsed once for the scan (the machine is locked
    // meanwhile); a text that does not parse is scanned again for each step.
    const string &start = m->getSTARTExpr();
    const ParsedExpr start_expr = start.empty() ? ParsedExpr() : cached_rhs("START", start.data());
    // Its value is kept per machine by the memo when it names only the
    // machine's own values and the step answers none of them.
    auto start_holds = [&](cmStep *step) {
        if (start_expr == nullptr) return start_met(start, m, step);
        int value = 0;
        if (RequirementMemo::mine().start(start_expr, step, m, &value) < 0) return -1;
        return value != 0 ? 1 : 0;
    };
    const string &schedule_by = settings.schedule_by;
    ScanRefusals refusals;
    BT_Path::List list(0, 5);
    for (void *e = queue->path.locate_first(list); e != nullptr;
         e = queue->path.locate_next(list)) {
        cmStep *step = static_cast<cmStep *>(e);
        // In the first pass, with nothing logged, a step the cycle has met
        // whose limit bits stand as the cycle left them and whose
        // expressions the memo already knows to refuse this machine is
        // passed over without a look at the step: every check the scan
        // would make refuses it or leaves it as it is.
        if (pass == 1 && quiet) {
            if (const StepFacts *known = facts.find(step)) {
                if (known->limit_bits_known && known->limit_bits == limit_bit(*known) &&
                    refusals.refused(*known, m))
                    continue;
            }
        }
        ContextHold step_lock(step, ContextHold::WRITE);
        // The step's id, made only for a line that names it.
        string id_text;
        auto sid = [&]() {
            if (id_text.empty()) id_text = step->id();
            return id_text.data();
        };
        // Each check that fails skips the step: the lambda returns false.
        auto eligible = [&]() -> bool {
            StepFacts &f = facts.of(step);
            auto limit = [&](uint32_t bit) {
                set_limit_bit(step, bit);
                f.limit_bits_known = true;
                f.limit_bits = bit;
            };
            if (step->_rescan_time < run_class->negotiation_mark) {
                if (log_proc)
                    dprintfx(D_PROC,
                             "Step %s bypassed by machine %s, run_stamp=%f,step_stamp=%f.\n", sid(),
                             mname, run_class->negotiation_mark, step->_rescan_time);
                return false;
            }
            if (log_proc) dprintfx(D_PROC, "Machine %s looking at step %s:\n", mname, sid());
            if (rejected_recently(step, m)) {
                if (log_proc)
                    dprintfx(D_PROC, "\tStep %s was recently rejected by machine %s", sid(), mname);
                dprintfx(D_PROC | D_NOHEADER, " - step skipped\n");
                return false;
            }
            // The mark is set from other threads when the schedd goes down:
            // the step waits for its schedd.
            if (step->_schedd_marks.load() & cmStep::SCHEDD_UNAVAILABLE) {
                if (log_proc)
                    dprintfx(D_PROC, "\tSchedd for step %s is not available; step skipped\n",
                             sid());
                result = -1;
                return false;
            }
            if (const uint32_t bit = job_limit_reached(step)) {
                limit(bit);
                return false;
            }
            limit(0);
            // In the first pass only the step chosen counts (the pass reads
            // no deferral from a scan), so with nothing logged a step whose
            // REQUIREMENTS or PREFERENCES refuse this machine is passed
            // over before the checks of the machine's state: the memo keeps
            // the value of a text of the machine's own properties, and the
            // checks skipped would only have refused the step too.
            bool expressions_met = false;
            if (pass == 1 && quiet) {
                if (!expressions_hold(f, m, step)) return false;
                expressions_met = true;
            }
            if (!start.empty() && start_holds(step) != 1) {
                dprintfx(D_PROC,
                         "\tStart expression could not be evaluated or evaluated to FALSE\n");
                result = -1;
                return false;
            }
            const bool master_only = (m->state_flags & cmMachine::MASTER_NODE_EXCLUSIVE) != 0;
            if (step->_run_mach_count > 0) {
                if (master_only) {
                    dprintfx(D_PROC,
                             "\tSkip master only machine for step with machines assigned\n");
                    return false;
                }
                if (step_assigned_to(step, m)) {
                    if (log_proc)
                        dprintfx(D_PROC, "\tMachine %s already assigned to step %s;", mname, sid());
                    dprintfx(D_PROC | D_NOHEADER, " step skipped\n");
                    return false;
                }
            } else {
                if (step->job_type != 1 && step->job_type != 2 && master_only) {
                    dprintfx(D_PROC, "\tThis machine can only be used as a parallel job master\n");
                    return false;
                }
                if (step->_class_rec && (step->_class_rec->flags & ClassRec::FLAG_MASTER_NODE) &&
                    !master_only) {
                    dprintfx(D_PROC,
                             "\tThis machine is not reserved for master use only, and job requires "
                             "a master\n");
                    result = -1;
                    return false;
                }
            }
            Node *node = f.node;
            if (f.adapters &&
                (node == nullptr || classic_adapter_usage(step, node, alloc, 0) < 1)) {
                dprintfx(D_PROC, "\tUser space step cannot be assigned, adapter not available.\n");
                result = -1;
                return false;
            }
            if (node != nullptr) {
                // Every task of the node runs on this machine: its
                // consumable resources must be free there, on the machine
                // or, for a floating resource, in the cluster.
                if (f.reqs.count() > 0 && !consumables_free(f.reqs, m, _context.cm_config,
                                                            schedule_by, log_negotiate, sid)) {
                    result = -1;
                    return false;
                }
            }
            if (!memory_fits(step, m, paging_plus_real, log_negotiate, sid)) return false;
            if (m->disk < step->stepVars().disk) {
                dprintfx(D_NEGOTIATE, "\tdisk space %lld does not meet required value %lld\n",
                         static_cast<long long>(m->disk),
                         static_cast<long long>(step->stepVars().disk));
                return false;
            }
            if (node != nullptr && f.requirements_text && !expressions_met) {
                const int met = expressions_met_now(f, node, m, step, pass, log_negotiate, sid);
                if (met < 0) result = -1;
                if (met != 1) return false;
            }
            return true;
        };
        const bool take = eligible();
        step_lock.release();
        if (!take) continue;
        if (chosen == nullptr || step_prio_compare(chosen, step) >= 1) chosen = step;
        result = 1;
        break;
    }
    return result;
}
