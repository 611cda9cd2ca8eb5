// The checks of one step against one machine: whether the machine may take
// the step at all (check_machine and the START_CLASS rules), how much of a
// node fits on it now (check_resources, get_free_machine_slots), and what
// its adapters and processor-affinity resources can serve.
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
#include "cm/state/ReasonText.h"
#include "cm/scheduler/Scheduler.h"
#include "cm/scheduler/SchedulingChecks.h"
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

std::vector<string> SchedulingReasons::reasons;
bool SchedulingReasons::muted = false;
std::vector<string> *SchedulingReasons::recording = nullptr;

namespace {

// Where each text of SchedulingReasons::reasons stands, by the hash of the
// text, so that adding one does not compare it with every text there (a
// step refused by a thousand machines collects a thousand texts) nor copies
// it for a key. The list changes only through add and clear; when its
// length is not the one indexed, it was cleared, and it is indexed again.
struct ReasonIndex {
    std::unordered_multimap<size_t, size_t> at;
    size_t covered = 0;

    static size_t hash(const string &text) {
        return std::hash<std::string_view>()(
            std::string_view(text.data(), static_cast<size_t>(text.length())));
    }
    void rebuild(const std::vector<string> &list) {
        at.clear();
        for (size_t i = 0; i < list.size(); i++) at.emplace(hash(list[i]), i);
        covered = list.size();
    }
};

ReasonIndex reason_index;

}  // namespace

void SchedulingReasons::add(const string &text) { add_at(text); }

size_t SchedulingReasons::add_at(const string &text) {
    if (muted) return SIZE_MAX;
    ReasonIndex &x = reason_index;
    if (x.covered != reasons.size()) x.rebuild(reasons);
    const size_t h = ReasonIndex::hash(text);
    // Where the list holds text (SIZE_MAX: nowhere); an entry whose text no
    // longer has its hash shows a list replaced behind the index. The texts
    // are compared first: most look-ups find the text they ask for, and an
    // equal text needs no second hash.
    auto held = [&](bool &stale) {
        auto range = x.at.equal_range(h);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second >= reasons.size())
                stale = true;
            else if (reasons[it->second] == text)
                return it->second;
            else if (ReasonIndex::hash(reasons[it->second]) != h)
                stale = true;
        }
        return SIZE_MAX;
    };
    bool stale = false;
    if (size_t at = held(stale); at != SIZE_MAX) return at;
    if (stale) {
        x.rebuild(reasons);
        if (size_t at = held(stale); at != SIZE_MAX) return at;
    }
    if (recording != nullptr) {
        // Put in its place later; a text held already is left out, as its
        // add then would be.
        recording->push_back(text);
        return SIZE_MAX;
    }
    reasons.push_back(text);
    x.at.emplace(h, reasons.size() - 1);
    x.covered = reasons.size();
    return reasons.size() - 1;
}

bool SchedulingReasons::has(const char *text) {
    for (const string &r : reasons)
        if (strcmpx(r.data(), text) == 0) return true;
    return false;
}

namespace sched_checks {

// Logs a reason as it is or behind the step's id, and adds it.
void note(const string &text, const string *step_id = nullptr) {
    if (step_id != nullptr)
        dprintfx(D_NEGOTIATE, "Step %s: %s", step_id->data(), text.data());
    else
        dprintfx(D_NEGOTIATE, "%s", text.data());
    SchedulingReasons::add(text);
}

int64_t at_least_0(int64_t v) { return v < 0 ? 0 : v; }

// A step's id text, made the first time it is asked for: most machines
// pass the checks, and a passing check names the step only in the log.
class StepIdText {
  public:
    explicit StepIdText(cmStep *s) : _step(s) {}
    StepIdText(const StepIdText &) = delete;
    StepIdText &operator=(const StepIdText &) = delete;
    const string &get() {
        if (!_made) {
            _text = _step->id();
            _made = true;
        }
        return _text;
    }
    const char *data() { return get().data(); }

  private:
    cmStep *_step;
    string _text;
    bool _made = false;
};

cmStep *step_of(Node *node) { return node ? dynamic_cast<cmStep *>(node->step) : nullptr; }

// The cluster of the configuration in force with a reference, or null.
MzCluster *read_cluster_ref() {
    NegotiatorContext *n = NegotiatorContext::the();
    if (n == nullptr || n->cm_config == nullptr) return nullptr;
    return n->cm_config->this_cluster();
}

bool read_free_paging_plus_real() {
    NegotiatorContext *n = NegotiatorContext::the();
    if (n == nullptr || n->cm_config == nullptr) return false;
    string v = n->cm_config->param_string("VM_IMAGE_ALGORITHM", "");
    v.strip();
    return v == "free_paging_space_plus_free_real_memory";
}

// The placement scope of the calling thread (placement::CheckScope).
struct ScopeState {
    int depth = 0;
    bool known = false;
    bool free_paging_plus_real = false;
    // The configuration's cluster, with the one reference the scope holds
    // for all its checks.
    bool cluster_known = false;
    MzCluster *cluster = nullptr;
    // That cluster's START_CLASS rule for every class (a cluster's rules
    // are set when the configuration makes it).
    bool all_rule_known = false;
    const StartClassRule *all_rule = nullptr;
};
thread_local ScopeState scope_state;

// The configuration's cluster for one check, given back with
// release_cluster(). Outside a placement scope each check takes a
// reference of its own; inside, the scope takes one at its first check and
// gives it back when it ends (a check visits every machine a placement
// looks at).
MzCluster *cluster_ref() {
    ScopeState &st = scope_state;
    if (st.depth == 0) return read_cluster_ref();
    if (!st.cluster_known) {
        st.cluster = read_cluster_ref();
        st.cluster_known = true;
    }
    return st.cluster;
}
void release_cluster(MzCluster *cl, const char *tag) {
    if (cl != nullptr && scope_state.depth == 0) cl->rel_ref(tag);
}

// The cluster's START_CLASS rule for every class, or null; looked up once
// in a placement scope (cl is then the scope's cluster).
const StartClassRule *all_classes_rule(MzCluster *cl) {
    static const string all_classes("allclasses");
    ScopeState &st = scope_state;
    if (st.depth == 0 || cl != st.cluster) return cl->getCMStartclass(all_classes);
    if (!st.all_rule_known) {
        st.all_rule = cl->getCMStartclass(all_classes);
        st.all_rule_known = true;
    }
    return st.all_rule;
}

// VM_IMAGE_ALGORITHM is free_paging_space_plus_free_real_memory: read
// once in a placement scope, else at every call.
bool free_paging_plus_real() {
    ScopeState &st = scope_state;
    if (st.depth == 0) return read_free_paging_plus_real();
    if (!st.known) {
        st.free_paging_plus_real = read_free_paging_plus_real();
        st.known = true;
    }
    return st.free_paging_plus_real;
}

// Whether a refusal's reason is wanted at all: kept in SchedulingReasons,
// or logged with D_NEGOTIATE. While the reasons are muted and that log is
// off, a reason would be formatted (and the step's id made) only to be
// dropped.
bool reasons_wanted() { return !SchedulingReasons::muted || dprintf_flag_is_set(D_NEGOTIATE); }

// The requirements of a node's task on consumable resources, per task.
ResourceReqList node_reqs(Node *node) {
    ResourceReqList out;
    if (node == nullptr) return out;
    UiLink<Task> *tc = nullptr;
    Task *t = node->tasks._list.next(tc);
    if (t == nullptr) return out;
    UiLink<ResourceReq> *rc = nullptr;
    for (ResourceReq *r = t->resources._list.next(rc); r != nullptr;
         r = t->resources._list.next(rc))
        if (r->amount > 0) out.add(r->name, static_cast<uint64_t>(r->amount));
    return out;
}

// How many instances of reqs the machine's own resources can serve;
// INT_MAX when it has none of them.
int machine_how_many(cmMachine *m, ResourceReqList &reqs) {
    uint64_t most = INT_MAX;
    for (int i = 0; i < reqs.count(); i++) {
        MzResourceReq *q = reqs.at(i);
        if (q->amount() == 0) continue;
        MzResource *r = m->resources.getResource(q->name(), 0);
        if (r == nullptr) continue;
        uint64_t n = r->availableVirtual(0) / q->amount();
        if (n < most) most = n;
    }
    return static_cast<int>(most);
}

// The processor-affinity request of a step: 0 none, 1 consumable CPUs, 2
// the MCM affinity request, 3 a named resource set.
int rset_request(cmStep *s) {
    const string &r = s->vars.rset;
    if (r.empty()) return 0;
    if (r.caseCompare("RSET_MCM_AFFINITY") == 0) return 2;
    if (r.caseCompare("RSET_CONSUMABLE_CPUS") == 0) return 1;
    return 3;
}

bool asks_task_affinity(cmStep *s) {
    return s->vars.mcm_task_option >= 0 || s->pcore_req.taskAffinity();
}

// Memory affinity or adapter affinity as a preference only.
bool affinity_is_preference(cmStep *s) {
    const int mem = s->vars.mcm_mem_option, sni = s->vars.mcm_sni_option;
    return (mem == 1 || sni == 4) && mem != 0 && sni != 3;
}

bool affinity_skipped(cmStep *s) { return rset_request(s) == 0 && !asks_task_affinity(s); }

bool is_dstg_step(cmStep *s) { return (s->vars.flags & 0x1800) != 0; }

namespace {
// The last look-up of a class among a machine's run classes, by machine
// index: the placement asks it for every machine it checks, and several
// times a step in the blocking sweeps. It stands while the machine's run
// classes are unchanged (the tree counts its insertions and removals) and
// no machine record may have changed (a new machine at an old address
// changes the memo's generation).
struct KeptRunClass {
    const cmMachine *machine = nullptr;
    const ClassRec *cls = nullptr;
    uint64_t changes = 0;
    uint64_t generation = 0;
    RunClassRec *found = nullptr;
};
thread_local std::vector<KeptRunClass> kept_runclasses;
constexpr int most_kept_runclasses = 1 << 20;
}  // namespace

RunClassRec *runclass_for(cmMachine *m, cmStep *s) {
    const ClassRec *cls = s->_class_rec;
    if (cls == nullptr) return nullptr;
    RunClassRec *r = nullptr;
    const int i = m->machine_index;
    if (i >= 0 && i < most_kept_runclasses) {
        if (kept_runclasses.size() <= static_cast<size_t>(i))
            kept_runclasses.resize(static_cast<size_t>(i) + 1);
        KeptRunClass &k = kept_runclasses[static_cast<size_t>(i)];
        const uint64_t changes = m->runclasses.tree.changes();
        const uint64_t generation = RequirementMemo::generation();
        if (k.machine == m && k.cls == cls && k.changes == changes && k.generation == generation) {
            r = k.found;
        } else {
            r = m->runclasses.do_find(cls->name);
            k = KeptRunClass{m, cls, changes, generation, r};
        }
    } else {
        r = m->runclasses.do_find(cls->name);
    }
    return r != nullptr && r->_class == cls ? r : nullptr;
}

const char *class_name(cmStep *s) {
    return s->_class_rec ? s->_class_rec->name : s->vars.step_class.data();
}

// "Machine %s cannot be used: MAX_STARTERS = %d, %d is in use, %d is
// reserved, %d is needed\n".
string starters_reason(const char *machine, int limit, int real, int virt, int needed) {
    return (ReasonText() << "Machine " << machine << " cannot be used: MAX_STARTERS = " << limit
                         << ", " << real << " is in use, " << virt << " is reserved, " << needed
                         << " is needed\n")
        .str();
}

// "Machine %s cannot be used: class initiators = %d for class %s, %d is in
// use, %d is reserved, %d is needed\n".
string initiators_reason(const char *machine, int limit, const char *cls, int real, int virt,
                         int needed) {
    return (ReasonText() << "Machine " << machine << " cannot be used: class initiators = " << limit
                         << " for class " << cls << ", " << real << " is in use, " << virt
                         << " is reserved, " << needed << " is needed\n")
        .str();
}

}  // namespace sched_checks

using namespace sched_checks;

placement::CheckScope::CheckScope() { scope_state.depth++; }

placement::CheckScope::~CheckScope() {
    ScopeState &st = scope_state;
    if (--st.depth > 0) return;
    st.known = false;
    if (st.cluster != nullptr) st.cluster->rel_ref("MzConfig::this_cluster");
    st.cluster = nullptr;
    st.cluster_known = false;
    st.all_rule = nullptr;
    st.all_rule_known = false;
}

// ------------------------------------------------------------ check_machine

int Scheduler::check_machine(cmStep *step, cmMachine *m, bool adapters_only) {
    static const char *fn = "int Scheduler::check_machine(cmStep*, cmMachine*, bool)";
    // The entry and exit lines, asked for once: this runs for every machine
    // a placement checks.
    const bool trace = dprintf_flag_is_set(D_PERF_DETAIL | D_FULLDEBUG);
    if (trace) dprintfx(D_PERF_DETAIL, "check_machine: Entered\n");
    StepIdText id(step);
    const char *mname = m->name().data();
    string why;
    const bool wanted = reasons_wanted();
    int r = 0;
    bool to_8b = false;
    auto finish = [&](int result) {
        if (trace) {
            dprintfx(D_FULLDEBUG, "check_machine result is %d.\n", result);
            dprintfx(D_PERF_DETAIL, "check_machine: Exiting(%d)\n", 1928);
        }
        return result;
    };
    if (!adapters_only) {
        NegotiatorContext *n = NegotiatorContext::the();
        if (m->state_flags & cmMachine::SERVERPATH_MOVE) {
            if (wanted) {
                why = (ReasonText() << "Machine " << mname << " is no longer available.\n").str();
                note(why);
            }
            r = -1;
        } else if ((step->node_usage == 3 || step->node_usage == 4) &&
                   m->steps_running.getVirtual() > 0) {
            if (wanted) {
                dprintfToBuf(why, 2,
                             "Machine %s is running steps. This step asks for not shared nodes.\n",
                             mname);
                note(why, &id.get());
            }
            r = -1;
        } else if (m->exclusive_use.getVirtual() != 0) {
            if (wanted) {
                dprintfToBuf(why, 2, "Machine %s is being used exclusively by another step.\n",
                             mname);
                note(why, &id.get());
            }
            r = -1;
        } else if (int failed = -1; !m->reservation_use.testVirtual(1, 1, failed)) {
            if (wanted) {
                dprintfToBuf(why, 2,
                             "This step cannot run on machine %s because it would overlap with "
                             "reservation %s\n",
                             mname, m->reservation_id.data());
                note(why, &id.get());
            }
            r = -1;
        } else if (n != nullptr && n->max_steps_running_per_machine != INT_MAX &&
                   m->steps_running.getVirtual() >= n->max_steps_running_per_machine) {
            if (wanted) {
                dprintfToBuf(why, 2,
                             "Machine %s has %d steps running. Scheduling a new step would exceed "
                             "the number of allowed steps %d.\n",
                             mname, m->steps_running.getReal(), n->max_steps_running_per_machine);
                note(why, &id.get());
            }
            r = -1;
        } else {
            // START: an empty expression lets every step start.
            int value = -1, rc = 0;
            const string &text = m->getSTARTExpr();
            if (text.empty()) {
                value = 1;
            } else {
                rc = RequirementMemo::mine().start(text, step, m, &value);
            }
            if (rc >= 0 && value != 0) {
                if (checkStartClass(step, m, 0) != 0) {
                    r = -1;
                    to_8b = true;
                }
            } else {
                if (wanted) {
                    why = (ReasonText() << "The START expression of machine " << mname
                                        << " could not be evaluated or evaluated to FALSE.\n")
                              .str();
                    note(why);
                }
                r = -1;
            }
        }
        // Memory, in KB.
        const int64_t image = step->vars.image_size;
        const int lp = step->vars.large_page;
        const int64_t swap = m->swap_space;
        const int64_t real =
            m->free_real_memory > INT64_MAX / 1024 ? 0 : m->free_real_memory * 1024;
        const int64_t lpmem =
            at_least_0(m->large_page_free) * at_least_0(m->large_page_size) / 1024;
        if (!to_8b && r != -1 && free_paging_plus_real()) {
            if (lp == 2 && lpmem < image) {
                if (wanted) {
                    dprintfToBuf(why, 2,
                                 "Step %s has specified large_page = M. The free Large Page memory "
                                 "(%lld KB) of machine %s is less than the image_size requirement "
                                 "(%lld KB) of step.\n",
                                 id.data(), static_cast<long long>(lpmem), mname,
                                 static_cast<long long>(image));
                    note(why);
                }
                return finish(-1);
            }
            if (lp == 1 && at_least_0(swap) + at_least_0(real) + lpmem < image) {
                if (wanted) {
                    dprintfToBuf(
                        why, 2,
                        "Sum of swap space (%lld KB), free real memory (%lld KB), and free "
                        "Large Page memory (%lld KB) of machine %s is less than  image_size "
                        "requirement (%lld KB) of Step %s.\n",
                        static_cast<long long>(swap), static_cast<long long>(real),
                        static_cast<long long>(lpmem), mname, static_cast<long long>(image),
                        id.data());
                    note(why);
                }
                return finish(-1);
            }
            if (lp != 1 && lp != 2 && at_least_0(swap) + at_least_0(real) < image) {
                if (wanted) {
                    dprintfToBuf(why, 2,
                                 "Sum of swap space (%lld KB), and free real memory (%lld KB) of "
                                 "machine %s is less than image_size requirement (%lld KB) of Step "
                                 "%s.\n",
                                 static_cast<long long>(swap), static_cast<long long>(real), mname,
                                 static_cast<long long>(image), id.data());
                    note(why);
                }
                return finish(-1);
            }
        } else {
            if (lp == 2) {
                if (wanted) {
                    dprintfToBuf(
                        why, 2,
                        "Step %s has specified large_page = M. Machine %s can not be used for "
                        "this step unless vm_image_algorithm = "
                        "free_paging_space_plus_free_real_memory.\n",
                        id.data(), mname);
                    note(why);
                }
                return finish(-1);
            }
            if (swap < image) {
                if (wanted) {
                    dprintfToBuf(why, 2,
                                 "Swap space (%lld KB) of %s does not meet image_size requirement "
                                 "(%lld KB) of Step %s.\n",
                                 static_cast<long long>(swap), mname, static_cast<long long>(image),
                                 id.data());
                    note(why);
                }
                return finish(-1);
            }
            if (r == -1) return finish(-1);
        }
        if (m->disk < step->vars.disk) {
            if (wanted) {
                dprintfToBuf(why, 2, "\tdisk space %lld does not meet required value %lld\n",
                             static_cast<long long>(m->disk),
                             static_cast<long long>(step->vars.disk));
                note(why);
            }
            return finish(-1);
        }
        if (rejected_recently(step, m)) {
            if (wanted) {
                dprintfToBuf(why, 2, "\tStep %s was recently rejected by machine %s\n", id.data(),
                             mname);
                note(why);
            }
            dprintfx(D_NEGOTIATE, "Machine %s has been rejected before and will not be used.\n",
                     mname);
            return finish(-1);
        }
    }
    UiLink<AdapterReq> *cur = nullptr;
    for (AdapterReq *req = step->adapters._list.next(cur); req != nullptr;
         req = step->adapters._list.next(cur)) {
        MzAdapter *a = m->get_adapter(*req);
        bool failed = false;
        if (a == nullptr) {
            dprintfx(
                D_ALWAYS,
                "%s: Internal Error -- machine %s does not satisfy adapter requirement for %s, "
                "machine will not be used\n",
                fn, mname, req->comm.data());
            dprintfToBuf(
                why, 2, "Machine %s cannot be used: cannot meet the adapter requirement.\n", mname);
            note(why);
            failed = true;
        } else if (a->isSwitchAdapter() && !a->isReady(*step)) {
            dprintfToBuf(why, 2, "Machine %s cannot be used: adapter %s is not ready\n", mname,
                         a->name.data());
            note(why);
            failed = true;
        }
        if (failed) r = req->name == "sn_single" ? 1 : -1;
    }
    return finish(r);
}

int Scheduler::getStartClassConstraints(StartClassRec *rules, ClassRec *c, int &all_limit,
                                        int &class_limit) {
    all_limit = INT_MAX;
    class_limit = INT_MAX;
    if (rules == nullptr) return 0;
    int matched = 0, i = 0;
    UiLink<string> *cur = nullptr;
    for (string *name = rules->class_names.next(cur); name != nullptr;
         name = rules->class_names.next(cur), i++) {
        const int limit = i < rules->limits.size() ? rules->limits[i] : INT_MAX;
        if (*name == "allclasses") {
            all_limit = limit;
            matched = 1;
        } else if (c != nullptr && strcmpx(name->data(), c->name) == 0) {
            class_limit = limit;
            matched = 1;
        }
    }
    return matched;
}

int start_class_check(cmStep *step, cmMachine *m, int count_own) {
    StepIdText id(step);
    const char *cls = class_name(step);
    string why;
    auto running_of = [&](const char *name, int &running, int &req) {
        RunClassRec *r = m->runclasses.do_find(name);
        if (r == nullptr) return false;
        running = r->initiators_in_use.getVirtual();
        req = count_own ? r->initiators_in_use.getAmountRequirement() : 0;
        return true;
    };
    StartClassRec *rules = step->_class_rec ? step->_class_rec->start_rules : nullptr;
    if (rules != nullptr && rules->class_names.count() > 0) {
        int i = 0;
        UiLink<string> *cur = nullptr;
        for (string *name = rules->class_names.next(cur); name != nullptr && why.empty();
             name = rules->class_names.next(cur), i++) {
            const int L = i < rules->limits.size() ? rules->limits[i] : INT_MAX;
            if (*name == "allclasses") {
                int S = 0;
                UiLink<string> *ec = nullptr;
                for (string *x = rules->excluded_classes.next(ec); x != nullptr;
                     x = rules->excluded_classes.next(ec)) {
                    int run = 0, rq = 0;
                    if (running_of(x->data(), run, rq)) S += run;
                }
                const int T = m->tasks_running.getVirtual();
                const int req = count_own ? m->tasks_running.getAmountRequirement() : 0;
                if (L <= req + T - S)
                    dprintfToBuf(why, 2,
                                 "Step %s cannot run on machine %s because of the "
                                 "START_CLASS[%s] constraint of %d for \"allclasses\". Total tasks "
                                 "running = %d, req = %d.\n",
                                 id.data(), m->name().data(), cls, L, T - S, req);
            } else {
                int run = 0, req = 0;
                if (running_of(name->data(), run, req) && L <= req + run)
                    dprintfToBuf(why, 2,
                                 "Step %s cannot run on machine %s because of the START_CLASS[%s] "
                                 "constraint of %d for class %s. Class %s tasks running = %d, req "
                                 "= %d.\n",
                                 id.data(), m->name().data(), cls, L, name->data(), name->data(),
                                 run, req);
            }
        }
    }
    if (why.empty()) {
        if (MzCluster *cl = cluster_ref()) {
            // Asked for every machine a placement checks.
            if (const StartClassRule *all = all_classes_rule(cl)) {
                for (int i = 0; i < all->class_names.size() && why.empty(); i++) {
                    const string &name = all->class_names[i];
                    if (strcmpx(name.data(), cls) == 0) continue;
                    const int L = i < all->limits.size() ? all->limits[i] : INT_MAX;
                    int run = 0, req = 0;
                    if (running_of(name.data(), run, req) && L <= req + run)
                        dprintfToBuf(why, 2,
                                     "Step %s cannot run on machine %s because of the "
                                     "START_CLASS[\"allclasses\"] constraint of %d for class %s. "
                                     "Class %s tasks running = %d, req = %d.\n",
                                     id.data(), m->name().data(), L, name.data(), name.data(), run,
                                     req);
                }
            }
            release_cluster(cl, "Hard::checkStartClass");
        }
    }
    if (why.empty()) return 0;
    note(why);
    return -1;
}

int start_class_check(cmStep *step, int count_own) {
    int result = 0;
    for (int i = 0; i < step->_run_mach_count; i++) {
        cmMachine *m = step->_run_mach[i];
        if (m == nullptr) break;
        result = start_class_check(step, m, count_own);
        if (result < 0) return result;
    }
    return result;
}

// ------------------------------------------------------------ resource fit

int Scheduler::check_resources(Node *node, Machine_Allocation *alloc, int recheck) {
    // The log lines, asked for once: this runs for every machine a
    // placement checks.
    const bool perf = dprintf_flag_is_set(D_PERF_DETAIL);
    const bool neg = dprintf_flag_is_set(D_NEGOTIATE);
    if (perf) dprintfx(D_PERF_DETAIL, "check_resources: Entered\n");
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
    if (check_machine(step, m, recheck != 0) == -1) return leave(2026, -2);
    const bool wanted = reasons_wanted();
    if (neg)
        dprintfx(D_NEGOTIATE, "Checking resources on machine %s for step %s\n", mname, id.data());
    const int inits = node->initiatorCount(0);
    if (!recheck) {
        const int T = m->tasks_running.getVirtual(), D = m->dstg_tasks_run.getVirtual();
        const int MS = m->max_starters, DMS = m->max_dstg_starters;
        const bool dstg_class = step->_class_rec && step->_class_rec->data_stage_class;
        bool busy = false, added = false;
        if (is_dstg_step(step)) {
            busy = DMS < inits + D;
        } else if (MS < inits + T) {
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
        int instances = 0;
        int rc = check_rset_usage(node, alloc, 0, instances);
        if (instances == 0) {
            if (!asks_task_affinity(step) && affinity_is_preference(step)) {
                if (neg)
                    dprintfx(D_NEGOTIATE,
                             "AFNT : RSET check fails on %s for %s, still returining success since "
                             "affinity is requested as preference\n",
                             mname, id.data());
            } else {
                if (neg)
                    dprintfx(D_NEGOTIATE, "AFNT : RSET check fails on machine %s for step %s\n",
                             mname, id.data());
                dprintfToBuf(why, 2,
                             "Machine %s cannot be used: cannot meet the affinity requirement.\n",
                             mname);
                SchedulingReasons::add(why);
                return leave(2243, rc);
            }
        }
    }
    bool adapters_failed = false;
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
        ResourceReqList reqs = node_reqs(node);
        MzCluster::initializeResourceReqState(reqs, 0);
        MzCluster *cl = cluster_ref();
        int ok = 1;
        if (unservedScheduledResource(reqs, m, cl) != nullptr) {
            ok = 0;
        } else if (cl != nullptr) {
            ok = cl->resolveResourcesVirtual(reqs, inits, &m->resources, 0);
        } else {
            ok = machine_how_many(m, reqs) >= inits;
        }
        release_cluster(cl, "Scheduler::check_resources");
        // A step split between clusters keeps what its first task's
        // requirements resolved to (its share may move them to another
        // node: MetaResourceAllocation::trim); nothing decides by it.
        if ((step->vars.flags & StepVars::FLAG_SCALE_ACROSS) && node != nullptr) {
            UiLink<Task> *tc = nullptr;
            if (Task *t = node->tasks._list.next(tc)) t->req_states.keep(reqs);
        }
        if (!ok) {
            dprintfToBuf(why, 2, "Machine %s does not have enough consumable resources.\n", mname);
            SchedulingReasons::add(why);
            return leave(2288, -1);
        }
    }
    return leave(2292, adapters_failed ? 1 : 0);
}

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
        ResourceReqList reqs = node_reqs(node);
        MzCluster::initializeResourceReqState(reqs, 0);
        int a = INT_MAX;
        MzCluster *cl = cluster_ref();
        if (cl != nullptr) a = cl->resolveHowManyResources(reqs, 0);
        const int b =
            unservedScheduledResource(reqs, m, cl) != nullptr ? 0 : machine_how_many(m, reqs);
        release_cluster(cl, "Scheduler::get_free_machine_slots");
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
    int R = INT_MAX;
    if (!affinity_skipped(step)) {
        int rc2 = check_rset_usage(node, alloc, 0, R);
        if (R <= 0) {
            if (!asks_task_affinity(step) && affinity_is_preference(step)) {
                if (neg)
                    dprintfx(D_NEGOTIATE,
                             "AFNT : RSET check fails on %s for %s. still returining success since "
                             "affinity is requested as preference\n",
                             mname, id.data());
            } else {
                if (neg)
                    dprintfx(D_NEGOTIATE, "AFNT : RSET check fails on machine %s for step %s\n",
                             mname, id.data());
                dprintfToBuf(why, 2,
                             "Machine %s cannot be used: cannot meet the affinity requirement.\n",
                             mname);
                SchedulingReasons::add(why);
            }
        }
        slots = std::min(slots, R);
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
        instances = INT_MAX;
        dprintfx(D_PERF_DETAIL, "check_rset_usage: Exiting(%d)\n", 1315);
        return 0;
    }
    int asked, tasks;
    if (step->vars.blocking_type != 0) {
        asked = 1;
        tasks = step->total_tasks;
    } else {
        asked = tasks = node->initiatorCount(0);
    }
    std::vector<RSetUsagePair> pairs;
    int level = 0;
    const int reason =
        alloc->machine->checkRSetUsage(step, asked, tasks, pairs, when, instances, level);
    if (when != 0 || pairs.empty()) {
        for (RSetUsagePair &p : pairs) {
            if (p.cpu) p.cpu->rel_ref("check_rset_usage");
            if (p.adapter) p.adapter->rel_ref("check_rset_usage");
        }
    } else {
        std::vector<CpuUsage *> cpus;
        std::vector<MzAdapterUsage *> adapters;
        const int sni = step->vars.mcm_sni_option;
        for (RSetUsagePair &p : pairs) {
            cpus.push_back(p.cpu);
            if (p.adapter != nullptr && sni != 5 && sni != 8) {
                adapters.push_back(p.adapter);
                p.adapter = nullptr;
            }
        }
        if (static_cast<int>(adapters.size()) < asked || adapters.size() != cpus.size()) {
            for (MzAdapterUsage *u : adapters) u->rel_ref("check_rset_usage");
            adapters.clear();
        }
        alloc->addUsages(cpus.begin(), cpus.end(), adapters.begin(), adapters.end(), instances,
                         level);
        // The pairs' own references go; the allocation holds its own now.
        for (RSetUsagePair &p : pairs) {
            if (p.cpu) p.cpu->rel_ref("check_rset_usage");
            if (p.adapter) p.adapter->rel_ref("check_rset_usage");
        }
        for (MzAdapterUsage *u : adapters) u->rel_ref("check_rset_usage");
    }
    if ((step->vars.mcm_mem_option == 1 || step->vars.mcm_sni_option == 4) && level < -1)
        dprintfx(D_NEGOTIATE, "AFNT:#Scheduler# check_rset_usages pref_level %d \n", level);
    dprintfx(D_NEGOTIATE, "AFNT:#Scheduler# check_rset_usages %s rc_rset_ins %d rc_reason = %d\n",
             asked > instances ? "FAILS" : "PASSES", instances, reason);
    dprintfx(D_PERF_DETAIL, "check_rset_usage: Exiting(%d)\n", 1379);
    return reason;
}

int Scheduler::check_adapter_usage(cmStep *step, Node *node, Machine_Allocation *alloc, int when,
                                   int) {
    dprintfx(D_PERF_DETAIL, "check_adapter_usage: Entered\n");
    assert(alloc != nullptr);
    cmMachine *m = alloc->machine;
    // The step's id is made only for a log that is on.
    const string id = dprintf_flag_is_set(D_NEGOTIATE) ? step->id() : string();
    dprintfx(D_NEGOTIATE, " checking adapters on machine %s to service step %s for mpl %d \n",
             m->name().data(), id.data(), 0);
    if (step->_real_resources_decreased) {
        dprintfx(D_PERF_DETAIL, "check_adapter_usage: Exiting(%d)\n", 1420);
        return INT_MAX;
    }
    int r = (step->state_code == Step::IDLE || (when >= 1 && when <= 3))
                ? check_au_for_nonstarted_job(step, node, alloc, when, 0)
                : check_au_for_started_job(step, node, alloc, when, 0);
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
    const int needed = step->adapters.count();
    std::set<AdapterReq *> satisfied;
    int best = INT_MAX;
    UiLink<MzAdapter> *cur = nullptr;
    for (MzAdapter *a = m->adapter_list._list.next(cur); a != nullptr;
         a = m->adapter_list._list.next(cur)) {
        MzAdapter_Allocation *rec = alloc->getAdapterAllocation(*a);
        rec->clearSatisfiedReqs();
        if (static_cast<int>(satisfied.size()) >= needed) continue;
        if (per_line && dprintf_flag_is_set(D_NEGOTIATE))
            dprintfx(D_NEGOTIATE, "calling canService for step %s on  adapter %s  with mpl %d  \n",
                     step->id().data(), a->name.data(), 0);
        MzError *err = nullptr;
        const int n = a->canService(*node, rec, 1, when, &err);
        if (err != nullptr) {
            if (chain) {
                err->append(errors);
                errors = err;
            } else {
                delete errors;
                errors = err;
            }
        }
        if (n > 0) {
            for (AdapterReq *r : rec->satisfied_reqs) satisfied.insert(r);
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
    int r = 0;
    UiLink<MzAdapter> *cur = nullptr;
    for (MzAdapter *a = m->adapter_list._list.next(cur); a != nullptr;
         a = m->adapter_list._list.next(cur)) {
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

bool rejected_recently(cmStep *step, cmMachine *m) {
    cmStep::RareParts *parts = step->rareIfMade();
    if (parts == nullptr) return false;
    UiLink<RejectedStepMach> *cur = nullptr;
    for (RejectedStepMach *r = parts->rejected_machines.next(cur); r != nullptr;
         r = parts->rejected_machines.next(cur))
        if (r->machine == m) return true;
    return false;
}

int classic_adapter_usage(cmStep *step, Node *node, Machine_Allocation *alloc, int when) {
    assert(alloc != nullptr);
    MzError *chain = nullptr;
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
