// The checks of one step against one machine, first part: whether the
// machine may take the step at all (check_machine and the START_CLASS
// rules), with the reasons' list and the helpers every check shares
// (SchedulingChecksShared.h). How much of a node fits on the machine now and
// what its adapters and processor-affinity resources can serve are in
// SchedulingChecksResources.cpp.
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
#include "cm/scheduler/SchedulingChecksShared.h"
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
uint64_t SchedulingReasons::version = 0;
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
    bool schedule_by_known = false;
    string schedule_by;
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

const string &schedule_by_setting() {
    ScopeState &st = scope_state;
    if (st.depth == 0 || !st.schedule_by_known) {
        st.schedule_by = Scheduler::scheduleByResources();
        st.schedule_by_known = st.depth > 0;
    }
    return st.schedule_by;
}

// Whether a refusal's reason is wanted at all: kept in SchedulingReasons,
// or logged with D_NEGOTIATE. While the reasons are muted and that log is
// off, a reason would be formatted (and the step's id made) only to be
// dropped.
bool reasons_wanted() { return !SchedulingReasons::muted || dprintf_flag_is_set(D_NEGOTIATE); }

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
    const string &r = s->stepVars().rset;
    if (r.empty()) return 0;
    if (r.caseCompare("RSET_MCM_AFFINITY") == 0) return 2;
    if (r.caseCompare("RSET_CONSUMABLE_CPUS") == 0) return 1;
    return 3;
}

bool asks_task_affinity(cmStep *s) {
    return s->stepVars().mcm_task_option >= 0 || s->pcore_req.taskAffinity();
}

// Memory affinity or adapter affinity as a preference only.
bool affinity_is_preference(cmStep *s) {
    const int mem = s->stepVars().mcm_mem_option, sni = s->stepVars().mcm_sni_option;
    return (mem == 1 || sni == 4) && mem != 0 && sni != 3;
}

bool affinity_skipped(cmStep *s) { return rset_request(s) == 0 && !asks_task_affinity(s); }

bool is_dstg_step(cmStep *s) { return (s->stepVars().flags & 0x1800) != 0; }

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
    return s->_class_rec ? s->_class_rec->name : s->stepVars().step_class.data();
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
    st.schedule_by_known = false;
}

// ------------------------------------------------------------ check_machine

// The memory checks of check_machine, in KB: the image size against the
// machine's swap space, free real memory and free large-page memory as
// VM_IMAGE_ALGORITHM counts them. True when the machine is refused (its
// reason noted); r and to_8b are what the checks before found.
bool memory_refused(cmStep *step, cmMachine *m, StepIdText &id, bool wanted, int r, bool to_8b) {
    const char *mname = m->name().data();
    string why;
    const int64_t image = step->stepVars().image_size;
    const int lp = step->stepVars().large_page;
    const int64_t swap = m->swap_space;
    const int64_t real = m->free_real_memory > INT64_MAX / 1024 ? 0 : m->free_real_memory * 1024;
    const int64_t lpmem = at_least_0(m->large_page_free) * at_least_0(m->large_page_size) / 1024;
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
            return true;
        }
        if (lp == 1 && at_least_0(swap) + at_least_0(real) + lpmem < image) {
            if (wanted) {
                dprintfToBuf(why, 2,
                             "Sum of swap space (%lld KB), free real memory (%lld KB), and free "
                             "Large Page memory (%lld KB) of machine %s is less than  image_size "
                             "requirement (%lld KB) of Step %s.\n",
                             static_cast<long long>(swap), static_cast<long long>(real),
                             static_cast<long long>(lpmem), mname, static_cast<long long>(image),
                             id.data());
                note(why);
            }
            return true;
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
            return true;
        }
    } else {
        if (lp == 2) {
            if (wanted) {
                dprintfToBuf(why, 2,
                             "Step %s has specified large_page = M. Machine %s can not be used for "
                             "this step unless vm_image_algorithm = "
                             "free_paging_space_plus_free_real_memory.\n",
                             id.data(), mname);
                note(why);
            }
            return true;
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
            return true;
        }
        if (r == -1) return true;
    }
    return false;
}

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
        if (memory_refused(step, m, id, wanted, r, to_8b)) return finish(-1);
        if (m->disk < step->stepVars().disk) {
            if (wanted) {
                dprintfToBuf(why, 2, "\tdisk space %lld does not meet required value %lld\n",
                             static_cast<long long>(m->disk),
                             static_cast<long long>(step->stepVars().disk));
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
        CheckCluster held("Hard::checkStartClass");
        if (MzCluster *cl = held.get()) {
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

bool rejected_recently(cmStep *step, cmMachine *m) {
    cmStep::RareParts *parts = step->rareIfMade();
    if (parts == nullptr) return false;
    UiLink<RejectedStepMach> *cur = nullptr;
    for (RejectedStepMach *r = parts->rejected_machines.next(cur); r != nullptr;
         r = parts->rejected_machines.next(cur))
        if (r->machine == m) return true;
    return false;
}
