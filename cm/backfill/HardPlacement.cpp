// The placement driver of the backfill scheduler: whether a step (or a
// whole coscheduled set) can be placed at the virtual space being examined,
// trying one switch fabric after another when the step's adapters need
// one, and the steps the placement methods share.
//
// Reasons carry user, host and class names: each is formatted once and
// stored as it is, never used as a format.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cm/backfill/Accumulator.h"
#include "cm/state/ClassRec.h"
#include "cm/backfill/DstgSchedHelper.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/HardPlacementSteps.h"
#include "cm/scheduler/MachineWalkOrder.h"
#include "cm/state/ReasonText.h"
#include "cm/scheduler/Machine_Allocation.h"
#include "cm/backfill/PreemptResourcesTracker.h"
#include "cm/backfill/BackfillContext.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmMachineRequirements.h"
#include "cm/state/cmReservation.h"
#include "cm/state/cmStep.h"
#include "coremz/config/ExprCache.h"
#include "coremz/config/ExprEval.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/AdapterReq.h"
#include "coremz/model/MzAdapter.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/Node.h"
#include "coremz/model/StepScheduleResult.h"
#include "coremz/model/Task.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "util/VirtualSpaces.h"

// ---------------------------------------------------------- shared steps

namespace placement {

MachineWalk::MachineWalk(int, const char *c, bool schedule_results)
    : order(MachineWalkOrder::now(BackfillContext::the())),
      caller(c),
      results(schedule_results),
      lock_log(dprintf_flag_is_set(D_LOCKING)) {}

MachineWalk::~MachineWalk() { release(); }

void MachineWalk::release() {
    if (held == nullptr) return;
    held->machine_lock.v();
    if (lock_log)
        dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", caller, held->name().data());
    held = nullptr;
}

namespace {

// A walk visits one machine after another, each a record of its own far
// from the last: the lines of a machine a few places ahead that every
// visit reads first (its lock, its task and reservation counts) are asked
// for while this one is looked at, so that their loads overlap.
constexpr size_t kWalkAhead = 3;

void prefetch_visit(const cmMachine *m) {
    __builtin_prefetch(&m->machine_lock);
    __builtin_prefetch(&m->tasks_running);
    __builtin_prefetch(&m->reservation_use);
}

}  // namespace

cmMachine *MachineWalk::next() {
    release();
    if (position >= order->size()) return nullptr;
    if (position + kWalkAhead < order->size()) prefetch_visit((*order)[position + kWalkAhead]);
    cmMachine *m = (*order)[position++];
    if (lock_log)
        dprintfx(D_LOCKING, "%s: Requesting shared lock for machine %s.\n", caller,
                 m->name().data());
    m->machine_lock.pr();
    if (lock_log)
        dprintfx(D_LOCKING, "%s: Acquired shared lock for machine %s.\n", caller, m->name().data());
    held = m;
    if (results) StepScheduleResult::setupMachineScheduleResult(&m->name());
    return m;
}

void MachineWalk::stop() {
    release();
    position = order->size();
}

void MachineWalk::restart() {
    release();
    position = 0;
}

MzCluster *placement_cluster(Scheduler *s, bool &release) {
    release = false;
    if (s->resource_cluster != nullptr) return s->resource_cluster;
    if (PreemptResourcesTracker::cluster != nullptr) return PreemptResourcesTracker::cluster;
    BackfillContext *n = BackfillContext::the();
    if (n == nullptr || n->cm_config == nullptr) return nullptr;
    MzCluster *c = n->cm_config->this_cluster();
    release = c != nullptr;
    return c;
}

void add_reason(const string &text) { SchedulingReasons::add(text); }

bool reservation_over_range(const cmMachine *m, int &failed) {
    const ResourceAmount<int> &held = m->reservation_use;
    failed = -1;
    if (held.getAmountConnotation() != AMOUNT_USED) return !held.testVirtual(1, 1, failed);
    // The counter counts the holds: the fit test of one more hold against
    // a limit of one fails first at the first space whose count is above 0.
    // That space is looked for in one loop over the range, without the fit
    // test's bound and sum at every space: most machines a walk visits are
    // held by none, and every space of the range is read for them. The
    // amounts are the table's of the cycle, as in free_over_range. A
    // counter with one value at every space (most machines: a hold raises
    // the counter of its own machines only) is not read space by space.
    const VirtualSpaces *vs = virtual_spaces();
    if (int same = 0; held.uniform(same)) {
        if (same <= 0) return false;
        failed = vs->current_index;
        return true;
    }
    const int c = vs->current_index, l = std::max(vs->last_index, c);
    failed = held.firstAbove(c, l, 0);
    return failed >= 0;
}

cmReservation *running_inside(cmStep *step) {
    if (step->reservation_binding != 4) return nullptr;
    return step->getCurrentReservation();
}

namespace {

// A refusal text of a machine as last made, with where it stands among the
// reasons. A full top-dog search of a step bound to a reservation refuses
// nearly every machine of each walk, with the same text at every probe: a
// text the reasons hold already is neither made nor looked up again
// (adding it would leave them as they are). Two texts are kept per
// machine: "Machine <m> is not in reservation <r>." and "This step cannot
// run on machine <m> because it would overlap with reservation <r>".
struct KeptText {
    const void *res = nullptr;  // the reservation (the membership text only)
    const cmMachine *machine = nullptr;
    string res_id;        // the reservation's id when made
    string machine_name;  // the machine's name when made
    string text;
    size_t at = SIZE_MAX;  // its position in SchedulingReasons::reasons
    // The outside runs' epoch in which the membership text was made or
    // found naming the run's reservation by its id (0: none).
    uint64_t epoch = 0;
};
thread_local std::vector<KeptText> not_member_texts;  // by machine index
thread_local std::vector<KeptText> overlap_texts;     // by machine index

// Equal texts, the lengths compared first: the walks ask this of the same
// few texts for every machine they refuse.
inline bool same_text(const string &a, const string &b) {
    const int n = a.length();
    return n == b.length() && std::memcmp(a.data(), b.data(), static_cast<size_t>(n)) == 0;
}

// The machine's place among texts (a scratch one for a machine without an
// index). Kept out of the walk's line, as the makers below: the walks find
// the text they made before nearly always.
[[gnu::noinline]] KeptText &kept_place(std::vector<KeptText> &texts, const cmMachine *m) {
    if (m->machine_index < 0) {
        thread_local KeptText scratch;
        return scratch;
    }
    const size_t i = static_cast<size_t>(m->machine_index);
    if (i >= texts.size()) texts.resize(i + 1);
    return texts[i];
}

// The membership text made afresh for res and m, in the machine's place.
[[gnu::noinline]] KeptText &made_not_member_text(cmReservation *res, cmMachine *m) {
    KeptText *k = &kept_place(not_member_texts, m);
    k->res = res;
    k->machine = m;
    k->res_id = res->id;
    k->machine_name = m->name();
    k->text =
        (ReasonText() << "Machine " << m->name() << " is not in reservation " << res->id << ".\n")
            .str();
    k->at = SIZE_MAX;
    k->epoch = 0;
    return *k;
}

// The text last made for res and m while it still names them, else made.
inline KeptText &not_member_text(cmReservation *res, cmMachine *m) {
    const int i = m->machine_index;
    std::vector<KeptText> &texts = not_member_texts;
    if (i >= 0 && static_cast<size_t>(i) < texts.size()) {
        KeptText &k = texts[static_cast<size_t>(i)];
        if (k.res == res && k.machine == m && same_text(k.res_id, res->id) &&
            same_text(k.machine_name, m->name()))
            return k;
    }
    return made_not_member_text(res, m);
}

// The reservation of the outside runs and its id when their epoch began.
// An epoch lasts while the runs are of that reservation under that id.
struct RunReservation {
    const void *res = nullptr;
    string id;
    uint64_t epoch = 0;
    // The reasons' version the runs' held marks were made under, and the
    // mark of this epoch and version (a new one when either moves).
    uint64_t version = 0;
    uint64_t mark = 0;
};
thread_local RunReservation run_reservation;

// By machine index: the machine whose membership text the reasons were
// last seen holding at its kept place in a run, and the run mark then
// (RunHeld in cm/backfill/HardPlacementSteps.h).
thread_local std::vector<RunHeld::Text> held_in_run;
thread_local uint64_t run_marks = 0;

// As not_member_text, for a run of res's outside machines: a text stamped
// with the epoch names res's id already (the id was compared when the run
// began and when the text was made or found).
inline KeptText &run_member_text(cmReservation *res, cmMachine *m) {
    const uint64_t epoch = run_reservation.epoch;
    const int i = m->machine_index;
    std::vector<KeptText> &texts = not_member_texts;
    if (i >= 0 && static_cast<size_t>(i) < texts.size()) {
        KeptText &k = texts[static_cast<size_t>(i)];
        if (k.res == res && k.machine == m && same_text(k.machine_name, m->name())) {
            if (k.epoch == epoch) return k;
            if (same_text(k.res_id, res->id)) {
                k.epoch = epoch;
                return k;
            }
        }
    }
    KeptText &k = made_not_member_text(res, m);
    k.epoch = epoch;
    return k;
}

// The overlap text made afresh for m and the reservation named res_id.
[[gnu::noinline]] KeptText &made_overlap_text(cmMachine *m, const string &res_id) {
    KeptText &k = kept_place(overlap_texts, m);
    k.machine = m;
    k.res_id = res_id;
    k.machine_name = m->name();
    k.text = (ReasonText() << "This step cannot run on machine " << m->name()
                           << " because it would overlap with reservation " << res_id << "\n")
                 .str();
    k.at = SIZE_MAX;
    return k;
}

// The overlap text last made for m while it still names m and res_id,
// else made.
inline KeptText &overlap_text(cmMachine *m, const string &res_id) {
    const int i = m->machine_index;
    std::vector<KeptText> &texts = overlap_texts;
    if (i >= 0 && static_cast<size_t>(i) < texts.size()) {
        KeptText &k = texts[static_cast<size_t>(i)];
        if (k.machine == m && same_text(k.res_id, res_id) && same_text(k.machine_name, m->name()))
            return k;
    }
    return made_overlap_text(m, res_id);
}

// Adds the kept text to the reasons. While the reasons hold it where it
// was last found its add would change nothing, plain or recorded (a
// recording walk leaves out what the reasons hold): it is not looked up
// again. Muted, nothing is kept.
inline void add_kept(KeptText &why) {
    const std::vector<string> &kept = SchedulingReasons::reasons;
    if (SchedulingReasons::muted || why.at >= kept.size() || !same_text(kept[why.at], why.text))
        why.at = SchedulingReasons::add_at(why.text);
}

}  // namespace

bool clear_of_reservations(cmStep *step, cmMachine *m, int whatfor, const char *line) {
    BackfillContext *n = BackfillContext::the();
    if (whatfor == 1 || n == nullptr || n->global_reservation_path.count() <= 0) return true;
    int failed = -1;
    if (!reservation_over_range(m, failed)) return true;
    refuse_overlap(step, m, failed, line, dprintf_flag_is_set(D_NEGOTIATE | D_RESERVATION));
    return false;
}

void refuse_overlap(cmStep *step, cmMachine *m, int failed, const char *line, bool logged) {
    // Every machine of a walk may be refused here at every probe of a
    // top-dog search: the text is made only when it is kept or logged, and
    // then once for a machine and the reservation it names.
    if (SchedulingReasons::muted && !logged) return;
    KeptText &why = overlap_text(m, m->getOverlapReservationID(failed));
    add_kept(why);
    if (logged) dprintfx(D_NEGOTIATE | D_RESERVATION, line, step->id().data(), why.text.data());
}

bool member_of(cmReservation *res, cmMachine *m, const char *line, bool with_reason) {
    // A Zorbane reservation holds a partition, no machines: the Zorbane
    // placement keeps its steps inside it.
    if (res == nullptr || res->zb_partition != nullptr || res->holdsMachineIndex(m->machine_index))
        return true;
    if (with_reason)
        refuse_not_member(res, m, line, dprintf_flag_is_set(D_NEGOTIATE | D_RESERVATION));
    return false;
}

void refuse_not_member(cmReservation *res, cmMachine *m, const char *line, bool logged) {
    if (SchedulingReasons::muted && !logged) return;
    KeptText &why = not_member_text(res, m);
    add_kept(why);
    if (logged) dprintfx(D_NEGOTIATE | D_RESERVATION, line, why.text.data());
}

RunHeld begin_outside_run(cmReservation *res) {
    RunReservation &r = run_reservation;
    if (r.epoch == 0 || r.res != res || !same_text(r.id, res->id)) {
        r.res = res;
        r.id = res->id;
        r.epoch++;
        r.mark = ++run_marks;
    }
    if (r.version != SchedulingReasons::version) {
        r.version = SchedulingReasons::version;
        r.mark = ++run_marks;
    }
    const std::vector<RunHeld::Text> &held = held_in_run;
    return {held.data(), held.size(), r.mark};
}

void refuse_not_member_in_run(cmReservation *res, cmMachine *m, RunHeld &view) {
    if (SchedulingReasons::muted) return;
    if (view.holds(m, m->machine_index)) return;
    KeptText &why = run_member_text(res, m);
    add_kept(why);
    const int i = m->machine_index;
    if (i < 0 || why.at == SIZE_MAX) return;
    std::vector<RunHeld::Text> &held = held_in_run;
    if (static_cast<size_t>(i) >= held.size()) held.resize(static_cast<size_t>(i) + 1);
    held[static_cast<size_t>(i)] = {m, view.mark};
    view.at = held.data();
    view.size = held.size();
}

void release_reservation(cmReservation *&res) {
    if (res != nullptr) res->rel_ref("cmReservation* cmStep::getCurrentReservation()");
    res = nullptr;
}

namespace {
// The thread's allocations given back, each holding its one reference.
struct SpareAllocations {
    static constexpr size_t most = 16384;
    std::vector<Machine_Allocation *> kept;
    ~SpareAllocations() {
        for (Machine_Allocation *a : kept) a->rel_ref("spare allocation");
    }
};
thread_local SpareAllocations spares;
}  // namespace

void drop_allocation(Machine_Allocation *a, const char *tag) {
    if (a == nullptr) return;
    if (spares.kept.size() < SpareAllocations::most && a->recycle()) {
        spares.kept.push_back(a);
        return;
    }
    a->rel_ref(tag);
}

Machine_Allocation *new_allocation(cmMachine *m, const char *tag) {
    if (!spares.kept.empty()) {
        Machine_Allocation *a = spares.kept.back();
        spares.kept.pop_back();
        a->machine = m;
        return a;
    }
    Machine_Allocation *a = new (std::nothrow) Machine_Allocation;
    if (a == nullptr) mzexcept("No storage for a Machine_Allocation.", __FILE__, __LINE__);
    a->machine = m;
    a->get_ref(tag);
    return a;
}

namespace {
BitVector *new_vector_at(SimpleVector<BitVector *> &v, int node);
// The node's vector, made where it is missing. The placement asks for it at
// every machine it checks, and the vector is there but for the first.
inline BitVector *vector_at(SimpleVector<BitVector *> &v, int node) {
    if (node >= 0 && node < v.size() && v[node] != nullptr) return v[node];
    return new_vector_at(v, node);
}
BitVector *new_vector_at(SimpleVector<BitVector *> &v, int node) {
    if (node < 0) return nullptr;
    if (node >= v.size()) v.resize(node + 1);
    if (v[node] == nullptr) {
        BackfillContext *n = BackfillContext::the();
        int bits = n != nullptr && n->scheduler != nullptr ? n->scheduler->bitmap_width : 32;
        if (n != nullptr && n->MachineNumber > bits) bits = n->MachineNumber;
        v[node] = new BitVector(bits, 0);
    }
    return v[node];
}
BitVector *unusable_of(Accumulator *acc) {
    if (acc->unusable == nullptr) {
        BackfillContext *n = BackfillContext::the();
        int bits = n != nullptr && n->scheduler != nullptr ? n->scheduler->bitmap_width : 32;
        if (n != nullptr && n->MachineNumber > bits) bits = n->MachineNumber;
        acc->unusable = new BitVector(bits, 0);
    }
    return acc->unusable;
}
}  // namespace

void record_check(cmStep *step, Accumulator *acc, int node, cmMachine *m, int rc) {
    if (rc == 0 || rc == 1) {
        vector_at(acc->reusable, node)->set(m->machine_index);
        if (dprintf_flag_is_set(D_NEGOTIATE))
            dprintfx(D_NEGOTIATE, "Machine %s is marked reusable for step %s.\n", m->name().data(),
                     step->id().data());
    } else if (rc == -2) {
        unusable_of(acc)->set(m->machine_index);
    }
}

bool has_preferences(cmStep *step) {
    UiLink<Node> *cur = nullptr;
    Node *first = step->nodes._list.next(cur);
    return first != nullptr && !first->preferences.empty();
}

namespace {
// The parse of the step's PREFERENCES (null when it has none or it does
// not parse). The text is one whole right-hand side: it cannot close a
// statement around it and add terms of its own. Its parse is kept by text;
// the last one asked for on this thread is kept beside, since a placement
// asks for the same step's text at every machine it checks.
ParsedExpr preference_parse(cmStep *step) {
    UiLink<Node> *cur = nullptr;
    Node *first = step->nodes._list.next(cur);
    if (first == nullptr || first->preferences.empty()) return nullptr;
    thread_local std::string last_text;
    thread_local ParsedExpr last_parse;
    const char *text = first->preferences.data();
    if (last_parse == nullptr || last_text != text) {
        last_parse = cached_rhs("PREFERENCES", text);
        last_text = last_parse != nullptr ? text : "";
    }
    return last_parse;
}
}  // namespace

thread_local bool whole_walk_again = false;

const RequirementMemo::Entry *preference_memo(cmStep *step) {
    if (dprintf_flag_is_set(D_EXPR)) return nullptr;
    const ParsedExpr e = preference_parse(step);
    if (e == nullptr) return nullptr;
    const RequirementMemo::Entry *x = RequirementMemo::mine().entry(e);
    return x->machine_only ? x : nullptr;
}

int prefers(cmStep *step, cmMachine *m) {
    UiLink<Node> *cur = nullptr;
    Node *first = step->nodes._list.next(cur);
    if (first == nullptr || first->preferences.empty()) return 1;
    const ParsedExpr e = preference_parse(step);
    int value = 0;
    int rc = -1;
    if (e != nullptr && !dprintf_flag_is_set(D_EXPR)) {
        // Evaluated as REQUIREMENTS are (the machine answers first), so a
        // text of the machine's fixed properties alone is kept per machine
        // by the same memo (the evaluation's log lines off).
        RequirementMemo &memo = RequirementMemo::mine();
        const int r = memo.check(memo.entry(e), m, step);
        rc = r == -8 ? -1 : 0;
        value = r == 0 ? 1 : 0;
    } else if (e != nullptr) {
        rc = evaluate_bool(e.get(), &value, m, step, step->job());
    }
    if (rc < 0) {
        dprintfx(D_NEGOTIATE, "Step %s has preferences which cannot yet be determined \n",
                 step->id().data());
        return 0;
    }
    return value != 0 ? 1 : 0;
}

bool affinity_preferred(cmStep *step) {
    return step->stepVars().mcm_mem_option == 1 || step->stepVars().mcm_sni_option == 4;
}

bool wants_master(cmStep *step) {
    return step->_class_rec != nullptr && (step->_class_rec->flags & ClassRec::FLAG_MASTER_NODE);
}

bool master_only(cmMachine *m) { return m->master_node_exclusive != 0; }

void no_other_fabric() { dprintfx(D_NEGOTIATE | D_NOHEADER, "\tNo need to try next fabric.\n"); }

}  // namespace placement

using namespace placement;

// ---------------------------------------------------------- the driver

namespace {

// A step needs a switch fabric when it asks for user-space communication
// on some network.
bool requires_fabric(cmStep *step) {
    UiLink<AdapterReq> *cur = nullptr;
    for (AdapterReq *r = step->adapters._list.next(cur); r != nullptr;
         r = step->adapters._list.next(cur))
        if (r->subsystem == AdapterReq::US) return true;
    return false;
}

// Every adapter requirement names "sn_all" (one attempt serves every
// fabric at once).
bool only_sn_all(cmStep *step) {
    if (step->adapters.count() == 0) return false;
    UiLink<AdapterReq> *cur = nullptr;
    for (AdapterReq *r = step->adapters._list.next(cur); r != nullptr;
         r = step->adapters._list.next(cur))
        if (!(r->name == "sn_all")) return false;
    return true;
}

// The step's total task count, cached on the step; never fewer than its
// nodes, which index the accumulator's arrays.
int total_task_count(cmStep *step) {
    const std::vector<Node *> nodes = nodes_of(step);
    if (step->total_tasks == 0) {
        int total = 0;
        for (Node *n : nodes) total += std::max(1, n->max_instances) * n->initiatorCount(0);
        step->total_tasks = total;
    }
    return std::max(step->total_tasks, static_cast<int>(nodes.size()));
}

BitVector *new_vector(const char *what, int node) {
    BackfillContext *n = BackfillContext::the();
    int bits = n != nullptr && n->scheduler != nullptr ? n->scheduler->bitmap_width : 32;
    if (n != nullptr && n->MachineNumber > bits) bits = n->MachineNumber;
    BitVector *v = new (std::nothrow) BitVector(bits, 0);
    if (v == nullptr) {
        string text;
        if (node >= 0)
            dprintfToBuf(text, 2, "No storage for an BitVector %s[%d].", what, node);
        else
            dprintfToBuf(text, 2, "No storage for an BitVector %s.", what);
        mzexcept(text.data(), __FILE__, __LINE__);
    }
    return v;
}

}  // namespace

Accumulator *Hard::schedule_step(cmStep *step, int mode) {
    dprintfx(D_PERF, "schedule_step: Entered\n");
    VirtualSpaces *vs = virtual_spaces();
    const int saved_last = vs->last_index;
    cmJob *job = step->getCmJob();
    if (!(step->stepVars().flags & StepVars::FLAG_COSCHEDULE) || job == nullptr) {
        Accumulator *acc = nullptr;
        if (mode == 1) {
            acc = do_schedule_step(step, 1);
        } else {
            calculateInterfereTime(step, 0);
            acc = do_schedule_step(step, 0);
            vs->last_index = saved_last;
        }
        dprintfx(D_PERF, "schedule_step: Exiting(%d)\n", 1);
        return acc;
    }

    // A coscheduled step places its whole set; each member's use is made
    // visible to the members after it, then taken back again.
    const bool preempted = step->state_code == Step::PREEMPTED;
    const int method =
        preempted ? PreemptResourcesTracker::SUSPEND : PreemptResourcesTracker::TERMINATE;
    std::vector<cmStep *> set;
    UiLink<Step> *cur = nullptr;
    for (cmStep *s = job->getFirstCoscheduleStep(cur); s != nullptr;
         s = job->getNextCoscheduleStep(cur))
        set.push_back(s);
    step->stepLock().v();
    Accumulator *first = nullptr, *last = nullptr;
    std::vector<cmStep *> planned;
    bool fits = true;
    for (size_t k = 0; k < set.size(); k++) {
        cmStep *s = set[k];
        dprintfx(D_NEGOTIATE, "schedule_step: looking at coschedule step %s\n", s->id().data());
        s->stepLock().pr();
        if (mode == 0) calculateInterfereTime(s, 0);
        Accumulator *a = do_schedule_step(s, mode);
        if (a == nullptr) {
            s->stepLock().v();
            dprintfx(D_NEGOTIATE, "schedule_step: coschedule step %s can not be scheduled\n",
                     s->id().data());
            fits = false;
            break;
        }
        if (first == nullptr)
            first = a;
        else
            last->next_accumulator = a;
        last = a;
        if (k + 1 < set.size()) {
            if (!preempted) virtual_assign_single_step(s, a);
            PreemptResourcesTracker::lockMachinesOf(s, nullptr, false);
            PreemptResourcesTracker::decreaseVirtualResourcesBy(s, method, false);
            PreemptResourcesTracker::unlockMachinesOf(s);
            planned.push_back(s);
        }
        s->stepLock().v();
    }
    for (cmStep *s : planned) {
        s->stepLock().pr();
        if (mode == 0) vs->last_index = computeLastInterferingVirtualSpace(s);
        PreemptResourcesTracker::lockMachinesOf(s, nullptr, false);
        PreemptResourcesTracker::increaseVirtualResourcesBy(s, method, false);
        PreemptResourcesTracker::unlockMachinesOf(s);
        s->stepLock().v();
        if (!preempted) {
            s->stepLock().p();
            virtual_unassign_single_step(s);
            s->stepLock().v();
        }
    }
    if (!fits) {
        SchedulingReasons::clear();
        SchedulingReasons::add(string(
            "Not enough resources to start all job steps in the set of coscheduled job steps.\n"));
        delete first;
        first = nullptr;
    }
    step->stepLock().pr();
    vs->last_index = saved_last;
    dprintfx(D_PERF, "schedule_step: Exiting(%d)\n", 2);
    return first;
}

Accumulator *Hard::do_schedule_step(cmStep *step, int whatfor) {
    static const char *fn = "Accumulator* Hard::do_schedule_step(cmStep*, int)";
    dprintfx(D_PERF, "do_schedule_step: Entered\n");
    auto leave = [](int point, Accumulator *a) {
        dprintfx(D_PERF, "do_schedule_step: Exiting(%d)\n", point);
        return a;
    };
    // The id is made only for the log lines that are on (every idle step
    // of every cycle comes here); a reason text makes its own.
    const string id = dprintf_flag_is_set(D_NEGOTIATE | D_RESERVATION) ? step->id() : string();
    const CheckScope checks;

    // A preempted step resumes on its own machines, or not at all.
    if (step->state_code == Step::PREEMPTED) {
        PreemptResourcesTracker::lockMachinesOf(step, nullptr, false);
        PreemptResourcesTracker::initializeRequirementsOnResources(step, 0);
        const bool fits = do_test_schedule_with_requirements(step, 0);
        PreemptResourcesTracker::unlockMachinesOf(step);
        return leave(1, fits ? new Accumulator(1) : nullptr);
    }
    if (!stepWCLLessThanReservationDuration(step, 0)) return leave(2, nullptr);

    const std::vector<Node *> nodes = nodes_of(step);
    if (whatfor == 1) {
        step->max_cluster_tasks_virtual = step->max_cluster_tasks;
    } else {
        if (step->stepVars().blocking_type == 0 && step->node_usage == 3) {
            int needed = 0;
            for (Node *n : nodes) needed += n->min_instances;
            const int available = idle_machines.getVirtual();
            if (needed > available && !step->isScaleAcross()) {
                StepScheduleResult::storeGlobalScheduleResult(
                    725, "Not enough %s to start step %s, available = %d, needed = %d\n",
                    "idle machines", step->id().data(), available, needed);
                string why;
                dprintfToBuf(why, 2,
                             "Not enough %s to start step %s which specified \"node_usage = "
                             "not_shared\", available = %d, needed = %d\n",
                             "idle machines", step->id().data(), available, needed);
                add_reason(why);
                dprintfx(D_NEGOTIATE, "do_schedule_step: %s", why.data());
                return leave(3, nullptr);
            }
        }
        int max_nodes = 0x7fffffff, max_tasks = 0x7fffffff;
        if (globalResource_check(step, max_nodes, max_tasks) != 0) return leave(4, nullptr);
        step->max_cluster_tasks_virtual = std::min(step->max_cluster_tasks, max_tasks);
    }

    Vector<unsigned long> ids(0, 5);
    {
        bool release = false;
        MzCluster *cl = placement_cluster(this, release);
        RefHolder<MzCluster> held = RefHolder<MzCluster>::adopt(release ? cl : nullptr, fn);
        if (cl != nullptr) cl->get_networkid_list_copy(ids);
    }
    const int num_fabrics = ids.size();
    dprintfx(D_NEGOTIATE, "schedule_step:: num_fabrics = %d.\n", num_fabrics);
    const int attempts = requires_fabric(step) && !only_sn_all(step) ? num_fabrics : 1;
    placement_counter++;
    if (attempts == 0) return leave(5, nullptr);
    if (QuickTopDogProbe::on && attempts == 1 && whatfor == 0 &&
        slots_rule_out(step, nodes, QuickTopDogProbe::machines)) {
        QuickTopDogProbe::skipped++;
        return leave(10, nullptr);
    }

    const int tasks = total_task_count(step);
    const int node_count = static_cast<int>(nodes.size());
    const char *how = "by_nodes";
    Accumulator *prev = nullptr;
    for (int k = 0; k < attempts; k++) {
        Accumulator *acc = new (std::nothrow) Accumulator(tasks);
        if (acc == nullptr) mzexcept("No storage for an Accumulator.", __FILE__, __LINE__);
        acc->checkHistory.resize(std::max(acc->checkHistory.size(), node_count));
        acc->reusable.resize(std::max(acc->reusable.size(), node_count));
        if (k == 0) {
            for (int i = 0; i < node_count; i++) {
                acc->checkHistory[i] = new_vector("checkHistory", i);
                acc->reusable[i] = new_vector("reusable", i);
            }
            acc->unusable = new_vector("unusable", -1);
        } else {
            if (prev == nullptr)
                mzexcept("A later fabric attempt without its predecessor.", __FILE__, __LINE__);
            for (int i = 0; i < node_count; i++) {
                acc->checkHistory[i] = prev->checkHistory[i];
                acc->reusable[i] = prev->reusable[i];
                prev->checkHistory[i] = nullptr;
                prev->reusable[i] = nullptr;
                dprintfx(D_FULLDEBUG,
                         "%s: inherit machine resource check state for Node %d: "
                         "checkHistory[%d], reusable[%d]\n",
                         fn, i, acc->checkHistory[i] ? acc->checkHistory[i]->ones() : 0,
                         acc->reusable[i] ? acc->reusable[i]->ones() : 0);
            }
            acc->unusable = prev->unusable;
            prev->unusable = nullptr;
            dprintfx(D_FULLDEBUG, "%s: inherit machine resource check state: unusable[%d]\n", fn,
                     acc->unusable ? acc->unusable->ones() : 0);
            delete prev;
            prev = nullptr;
        }
        uint64_t fabric = 0;
        if (num_fabrics > 0)
            fabric = ids[static_cast<int>(
                (static_cast<uint64_t>(placement_counter) + static_cast<uint64_t>(k)) %
                static_cast<uint64_t>(attempts))];
        acc->fabric = fabric;
        MzSwitchAdapter::_use_fabric_global = fabric;
        dprintfx(D_NEGOTIATE, "Attempting fabric number %llu [%d] for step %s.\n",
                 static_cast<unsigned long long>(fabric), k, id.data());

        bool host_list = false;
        for (Node *n : nodes)
            if (n->host_list_index >= 0) host_list = true;
        int rc;
        if (step->stepVars().blocking_type == 1) {
            how = "by_packing";
            rc = schedule_by_packing(step, acc, fabric, whatfor);
        } else if (step->stepVars().blocking_type != 0) {
            how = "by_blocking";
            rc = schedule_by_blocking(step, acc, fabric, whatfor);
        } else if (host_list) {
            how = "by_hostlist";
            rc = schedule_by_hostlist(step, acc, fabric, whatfor);
        } else {
            const bool geometry = !step->task_geometry.empty();
            if (geometry) how = "by_task_geometry";
            auto walk = [&]() {
                return geometry ? schedule_by_task_geometry(step, acc, fabric, whatfor)
                                : schedule_by_nodes(step, acc, fabric, whatfor);
            };
            const size_t reasons = SchedulingReasons::reasons.size();
            rc = walk();
            if (rc == 2) {
                // The walk went past machines the step does not prefer and
                // the preferred ones did not complete it: the whole walk
                // again on a fresh accumulator (the first one's was fresh
                // too), without the first walk's reasons.
                SchedulingReasons::cut_to(reasons);
                delete acc;
                acc = new (std::nothrow) Accumulator(tasks);
                if (acc == nullptr) mzexcept("No storage for an Accumulator.", __FILE__, __LINE__);
                acc->checkHistory.resize(std::max(acc->checkHistory.size(), node_count));
                acc->reusable.resize(std::max(acc->reusable.size(), node_count));
                for (int i = 0; i < node_count; i++) {
                    acc->checkHistory[i] = new_vector("checkHistory", i);
                    acc->reusable[i] = new_vector("reusable", i);
                }
                acc->unusable = new_vector("unusable", -1);
                acc->fabric = fabric;
                whole_walk_again = true;
                rc = walk();
                whole_walk_again = false;
            }
        }
        dprintfx(D_FULLDEBUG, "%s: schedule_%s returns %d.\n", fn, how, rc);
        if (rc == 0) {
            MzSwitchAdapter::_use_fabric_global = 0;
            VirtualSpaces *vs = virtual_spaces();
            if (whatfor == 1) {
                dprintfx(D_NEGOTIATE | D_RESERVATION,
                         "AR: Hard::schedule_step: Machines with enough resources to run step %s "
                         "have been selected.\n",
                         id.data());
            } else if (vs->current_index == 0) {
                dprintfx(D_NEGOTIATE, "Step %s can start NOW, virtual space V%d..%d\n", id.data(),
                         vs->current_index, vs->last_index);
                step->clearMessages();
            } else {
                dprintfx(D_NEGOTIATE, "Step %s can start in FUTURE, V%d..%d\n", id.data(),
                         vs->current_index, vs->last_index);
            }
            return leave(6, acc);
        }
        dprintfx(D_NEGOTIATE,
                 "%s: Get partial accumulator for step %s when cVS=%d, maximum tasks = %d.\n", fn,
                 id.data(), virtual_spaces()->current_index, acc->task_count);
        if (step->isScaleAcross() && acc->task_count > 0) {
            MzSwitchAdapter::_use_fabric_global = 0;
            return leave(7, acc);
        }
        if (rc != 1) {
            delete acc;
            MzSwitchAdapter::_use_fabric_global = 0;
            return leave(8, nullptr);
        }
        prev = acc;
    }
    delete prev;
    MzSwitchAdapter::_use_fabric_global = 0;
    return leave(9, nullptr);
}

int Hard::reuse_check(cmStep *step, Accumulator *acc, int node, cmMachine *m) {
    BitVector *checked = vector_at(acc->checkHistory, node);
    BitVector *reusable = vector_at(acc->reusable, node);
    BitVector *unusable = unusable_of(acc);
    const int i = m->machine_index;
    // The step's id is made only for a log that is on: this runs for every
    // machine a placement looks at, and both logs are asked for at once.
    const bool logs = dprintf_flag_is_set(D_FULLDEBUG | D_NEGOTIATE);
    if (logs && dprintf_flag_is_set(D_FULLDEBUG))
        dprintfx(D_FULLDEBUG,
                 "Machine %d %s bit map state: < unusable, checkHistory[%d], reusable[%d] > = "
                 "[%c,%c,%c]  for step %s\n",
                 i, m->name().data(), node, node, unusable->test(i) ? 'X' : '-',
                 checked->test(i) ? 'X' : '-', reusable->test(i) ? 'X' : '-', step->id().data());
    if (unusable->test(i)) return -2;
    if (!checked->test(i)) {
        checked->set(i);
        if (logs && dprintf_flag_is_set(D_NEGOTIATE))
            dprintfx(D_NEGOTIATE, "Machine %s is marked checked for step %s\n", m->name().data(),
                     step->id().data());
        return 0;
    }
    return reusable->test(i) ? 1 : -1;
}
