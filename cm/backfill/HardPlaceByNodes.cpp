// Placement by nodes: each node of the step takes between its minimum and
// its maximum of machines, each running the node's tasks, and a machine
// serves one node. Machines that fit but miss the step's preferences are
// held back and used only to reach what the preferred ones do not.
//
// Also the offer of one machine to the rows of a task-geometry step and its
// record as a candidate for the rows below the top row.
#include <algorithm>
#include <vector>

#include "cm/backfill/Accumulator.h"
#include "cm/backfill/FullMachinePrefix.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/HardPlacementSteps.h"
#include "cm/backfill/StepNodeMachines.h"
#include "cm/scheduler/Machine_Allocation.h"
#include "cm/backfill/BackfillContext.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmMachineRequirements.h"
#include "cm/state/cmReservation.h"
#include "cm/state/cmStep.h"
#include "cm/zorbane/cmZbPlacement.h"
#include "coremz/model/Node.h"
#include "coremz/model/StepScheduleResult.h"
#include "coremz/runtime/NotBuilt.h"
#include "coremz/runtime/debug.h"

using namespace placement;

namespace {

// Removes and releases the first allocation of m in the list.
void drop_machine(UiList<Machine_Allocation> &list, cmMachine *m, const char *tag) {
    UiLink<Machine_Allocation> *cur = nullptr;
    for (Machine_Allocation *a = list.next(cur); a != nullptr; a = list.next(cur)) {
        if (a->machine != m) continue;
        UiLink<Machine_Allocation> *c = nullptr;
        list.delete_elem(a, c);
        a->rel_ref(tag);
        return;
    }
}

// Moves the first held-back machine of node i into its runlist; the
// machine's held-back entries for every other node are released, so it
// serves this node only.
void take_held_back(cmStep *, Accumulator *acc, int i, int nodes, int initiators, const char *tag) {
    Machine_Allocation *a = acc->non_pref_list[i].delete_first();
    if (a == nullptr) return;
    acc->runlist[i].insert_last(a);
    acc->task_count += initiators;
    for (int j = 0; j < nodes; j++)
        if (j != i) drop_machine(acc->non_pref_list[j], a->machine, tag);
}

// What one placement by nodes works with: the step, its nodes and the
// accumulator, the reservation whose members it may use, and the walk's
// records of the machines it passes over.
struct ByNodes {
    Hard &hard;
    cmStep *step;
    Accumulator *acc;
    const std::vector<Node *> &nodes;
    int count;
    int whatfor;
    const string &id;
    bool neg;  // the walk's log lines are on
    bool prefs;
    bool affinity_pref;
    cmReservation *members;
    QuickWalk &quick;
};

// Node i has seen no check yet in a fresh accumulator.
bool fresh_for(const Accumulator *acc, int i) {
    return (i >= acc->checkHistory.size() || acc->checkHistory[i] == nullptr ||
            acc->checkHistory[i]->none()) &&
           (acc->unusable == nullptr || acc->unusable->none()) && acc->task_count == 0 &&
           acc->runlist[i].count() == 0;
}

// No reservation exists in the cycle.
bool no_reservations() {
    return BackfillContext::the() == nullptr ||
           BackfillContext::the()->global_reservation_path.count() <= 0;
}

// The full machines at the head of the walk order are gone past without a
// visit where the whole walk would only pass them over: a quick walk with
// a fresh accumulator, no reservation to test, and every node needing a
// starter and fitting the step's task limit before anything is placed.
FullMachinePrefix *full_head(const ByNodes &b) {
    FullMachinePrefix *full = nullptr;
    if (b.whatfor == 0 && b.quick.on() && b.members == nullptr && no_reservations())
        full = FullMachinePrefix::active();
    for (int i = 0; full != nullptr && i < b.count; i++) {
        const int t = b.nodes[static_cast<size_t>(i)]->initiatorCount(0);
        const bool fresh = fresh_for(b.acc, i);
        if (t < 1 || t > b.step->max_cluster_tasks_virtual || !fresh) full = nullptr;
    }
    return full;
}

// Further on, the walk goes past every machine whose free starters (a
// bound a walk of this cycle found: cm/backfill/FullMachinePrefix.h) are
// fewer than each node still to place needs: the quick walk would pass it
// over for each of those nodes, and for no other reason, when the walk
// started with a fresh accumulator (the machine's first check for every
// node) and no node is held back by the step's task limit. Each run gone
// past keeps where its entries go among the walk's records; they are made
// only when the placement fails.
FullMachinePrefix *free_bounds(const ByNodes &b) {
    FullMachinePrefix *bounds = nullptr;
    if (b.whatfor == 0 && b.quick.on() && b.members == nullptr && !b.step->isScaleAcross() &&
        b.count <= 64 && no_reservations())
        bounds = FullMachinePrefix::active();
    for (int i = 0; bounds != nullptr && i < b.count; i++) {
        const bool fresh = fresh_for(b.acc, i);
        if (!fresh) bounds = nullptr;
    }
    return bounds;
}

// A run of machines the walk went past.
struct GonePast {
    size_t begin, end;  // walk positions
    uint64_t open;      // the nodes still to place then
    size_t passed, recorded;
};

// The machines the walk goes past from where it stands (free_bounds), and
// those the step is known not to prefer (skip_unpreferred), each run kept
// in gone.
void go_past(const ByNodes &b, MachineWalk &walk, FullMachinePrefix *full,
             FullMachinePrefix *bounds, bool skip_unpreferred, std::vector<GonePast> &gone,
             bool &passed_unpreferred) {
    Accumulator *acc = b.acc;
    if (bounds == nullptr || acc->worker <= 0) return;
    const FullMachinePrefix::Bounds *free = bounds->free_bounds();
    if (free == nullptr) return;
    int need = INT_MAX;
    uint64_t open = 0;
    for (int i = 0; i < b.count; i++) {
        Node *n = b.nodes[static_cast<size_t>(i)];
        if (acc->runlist[i].count() >= n->max_instances) continue;
        const int t = n->initiatorCount(0);
        if (acc->task_count + t > b.step->max_cluster_tasks_virtual) return;
        need = std::min(need, t);
        open |= uint64_t{1} << i;
    }
    if (open == 0) return;
    // Machines the step is known not to prefer, when nothing of
    // theirs can reach the schedule result.
    const RequirementMemo::Entry *unpreferred = nullptr;
    if (skip_unpreferred) {
        StepScheduleResult *r = StepScheduleResult::current();
        if (r == nullptr || r->machines.empty()) unpreferred = preference_memo(b.step);
    }
    size_t begin = walk.position_now();
    auto close_run = [&]() {
        if (walk.position_now() > begin)
            gone.push_back({begin, walk.position_now(), open, b.quick.passed_count(),
                            b.quick.recorded_count()});
    };
    for (cmMachine *c = walk.peek(); c != nullptr; c = walk.peek()) {
        const int k = c->machine_index;
        if (k < 0) break;
        const size_t at = static_cast<size_t>(k);
        const int bound = free->of(c, at);
        if (bound >= need) {
            if (!known_unpreferred(unpreferred, c, at)) break;
            close_run();
            walk.pass();
            begin = walk.position_now();
            passed_unpreferred = true;
            continue;
        }
        if (full != nullptr && walk.position_now() == full->size())
            full->learned(walk.machines(), walk.position_now(), bound <= 0);
        walk.pass();
    }
    close_run();
}

// Offers the machine m (held under its shared lock) to the nodes in turn
// until one takes it; nodes_to_go and complete follow what was placed.
// True when the walk ends here: the step's task limit leaves a node of a
// range of instances nothing more.
bool offer_to_nodes(const ByNodes &b, cmMachine *m, bool master_m, int &nodes_to_go,
                    bool &complete) {
    cmStep *step = b.step;
    Accumulator *acc = b.acc;
    const string &id = b.id;
    const bool neg = b.neg;
    for (int i = 0; i < b.count; i++) {
        Node *n = b.nodes[static_cast<size_t>(i)];
        const int size = acc->runlist[i].count();
        if (size >= n->max_instances) {
            if (neg)
                dprintfx(D_NEGOTIATE, "schedule_by_nodes: runlist %d = max instance %d, skip\n",
                         size, size);
            continue;
        }
        if (master_m && i > 0) break;
        if (!in_vector(step, i, m)) continue;
        const int reuse = b.hard.reuse_check(step, acc, i, m);
        if (reuse == -2) break;
        if (reuse == -1) continue;
        if (!member_of(b.members, m, "RES(schedule_by_nodes): %s")) continue;
        if (neg)
            dprintfx(D_NEGOTIATE, "Machine %d is in [%d] bit map for step %s\n", m->machine_index,
                     i, id.data());
        const int t = n->initiatorCount(0);
        if (acc->task_count + t > step->max_cluster_tasks_virtual) {
            if (n->min_instances != n->max_instances) return true;
            dprintfx(D_NEGOTIATE | D_RESERVATION,
                     "Hard::schedule_by_nodes: assigned_tasks(%d) exceeded "
                     "max_cluster_tasks_virtual(%d).",
                     acc->task_count + t, step->max_cluster_tasks_virtual);
            if (step->isScaleAcross()) {
                dprintfx(D_NEGOTIATE | D_RESERVATION | D_NOHEADER,
                         " Try next type of node for scale-across step.\n");
                continue;
            }
            // Beyond the limit the machine is of no use to this
            // step, whether machines are selected for a
            // reservation or the step is scheduled.
            dprintfx(D_NEGOTIATE | D_RESERVATION | D_NOHEADER, " Break.\n");
            break;
        }
        if (b.quick.passes_over(m, i, t, reuse)) {
            StepScheduleResult::storeMachineTasksMet(0);
            continue;
        }
        Machine_Allocation *a = new_allocation(m, "schedule_by_nodes");
        const int rc = b.whatfor == 1 ? 0 : b.hard.check_resources(n, a, reuse == 1);
        record_check(step, acc, i, m, rc);
        if (rc != 0) {
            drop_allocation(a, "schedule_by_nodes");
            StepScheduleResult::storeMachineTasksMet(0);
            if (rc == -2) break;
            continue;
        }
        if (neg)
            dprintfx(D_NEGOTIATE,
                     "Machine %d is reserved for step %s node %d, master %d, "
                     "worker %d\n",
                     m->machine_index, id.data(), i, acc->master, acc->worker);
        if (b.prefs || b.affinity_pref) {
            int prefer = 1;
            if (b.prefs) {
                prefer = prefers(step, m);
                if (neg)
                    dprintfx(D_NEGOTIATE, "Step %s has preferences %s, i = %d \n", id.data(),
                             b.nodes[0]->preferences.data(), prefer);
            }
            if (prefer == 1 && b.affinity_pref && a->pref_level < -1) {
                if (neg)
                    dprintfx(D_NEGOTIATE,
                             "AFNT: Step %s can use this node only as a non preferred "
                             "machine with pref level %d\n",
                             id.data(), a->pref_level);
                prefer = 0;
            }
            if (!master_m && prefer == 0) {
                acc->non_pref_list[i].insert_last(a);
                continue;
            }
        }
        if (master_m) {
            acc->runlist[i].insert_first(a);
            acc->master -= 1;
        } else {
            acc->runlist[i].insert_last(a);
            acc->task_count += t;
            acc->worker -= 1;
        }
        for (int j = 0; j < i; j++) drop_machine(acc->non_pref_list[j], m, "schedule_by_nodes");
        if (acc->runlist[i].count() >= n->max_instances) nodes_to_go -= 1;
        if (nodes_to_go == 0 && acc->master == 0) complete = true;
        break;
    }
    return false;
}

// A firm-bound step's walk visits every machine of the cluster at every
// probe of its top-dog search, and nearly all of them lie outside its
// reservation. Such a machine is refused by every node that reaches the
// membership test, so all its visit leaves is one of two texts or none
// (the overlap with a window holding it over the probe's range, or "not
// in reservation"), its checked bit for each node it was offered to, and
// the schedule result naming it. The walk makes that visit without the
// machine's lock (outside_visits_allowed says when), as offer_to_nodes
// would up to the membership test.
//
// Why no lock is needed: the visit reads the machine's reservation
// counter (reservation_use), its index, name and master-only flag, the
// windows on the axis (cmMachine::getOverlapReservationID), the step's node
// maps and the accumulator. None of these can change under the walk:
// - reservation_use is written by the tracker on the thread that runs the
//   placement (PreemptResourcesTracker*, PendingBfAxis.cpp) and by the
//   reservation requests and timers, under the machine's lock (a make,
//   change, removal or sync of a reservation, and the timed passes of
//   cm/reservations/ReservationQueues.cpp, through setReservationStatus and
//   change_reserved_machine_status). Every one of the latter holds "Update
//   Queues" for write while it writes, and the cycle (Hard::do_dispatching,
//   whose thread makes every placement with whatfor 0 outside the tests)
//   holds "Update Queues" for write from its start to its end: none of
//   them runs while a walk does.
// - The index and name are set when the machine is made; the master-only
//   flag by a reconfiguration, which waits for the cycle's read hold of the
//   configuration lock (NegotiateCycle.cpp).
// - The windows, the node maps and the accumulator are the cycle's own;
//   the locked visit read them without the machine's lock too.
// The reservation's machine bits (the membership test) are read as the
// locked visit reads them. They change only under "Update Queues" (a make,
// change or sync of a reservation, the timed passes) or in a startd
// report's link (cmMachine::linkNamedReservations), which comes after the
// report's read hold of the server path, held for write by the cycle from
// its start to its end.
bool outside_visits_allowed(const ByNodes &b) {
    return b.members != nullptr && b.whatfor == 0 && !b.neg &&
           !dprintf_flag_is_set(D_RESERVATION | D_FULLDEBUG | D_LOCKING);
}

// The machine lies outside the reservation whose machines the step may use.
inline bool outside(const ByNodes &b, const cmMachine *m) {
    return m->machine_index >= 0 && !b.members->holdsMachineIndex(m->machine_index);
}

// What the visits of one run outside the reservation read of the walk,
// which none of them changes: whether reservation windows are tested, and
// per node whether it is still open and its checked, reusable and
// unusable vectors (made where missing, as reuse_check makes them).
struct OutsideRun {
    static constexpr int kNodes = 8;
    bool windows = false;
    int nodes = 0;  // the nodes looked at (the step's, up to kNodes)
    bool open[kNodes] = {};
    BitVector *checked[kNodes] = {};
    BitVector *reusable[kNodes] = {};
    BitVector *node_map[kNodes] = {};
    BitVector *unusable = nullptr;
};

// The run's view, or false when the step has more nodes than it keeps
// (the machines are then visited one at a time).
bool outside_run(const ByNodes &b, OutsideRun &run) {
    if (b.count > OutsideRun::kNodes) return false;
    Accumulator *acc = b.acc;
    BackfillContext *n = BackfillContext::the();
    run.windows = b.whatfor != 1 && n != nullptr && n->global_reservation_path.count() > 0;
    run.nodes = b.count;
    SimpleVector<BitVector *> &maps = b.step->_node_machines;
    for (int i = 0; i < b.count; i++) {
        run.open[i] = acc->runlist[i].count() < b.nodes[static_cast<size_t>(i)]->max_instances;
        const SimpleVector<BitVector *> &checked = acc->checkHistory;
        const SimpleVector<BitVector *> &reusable = acc->reusable;
        if (i >= checked.size() || i >= reusable.size() || checked[i] == nullptr ||
            reusable[i] == nullptr || acc->unusable == nullptr)
            return false;
        run.checked[i] = checked[i];
        run.reusable[i] = reusable[i];
        run.node_map[i] =
            i < maps.size() ? static_cast<const SimpleVector<BitVector *> &>(maps)[i] : nullptr;
    }
    run.unusable = acc->unusable;
    return true;
}

// reservation_over_range, its answer for a counter held by none at every
// space (most machines) given in line.
inline bool held_over_range(const cmMachine *m, int &failed) {
    const ResourceAmount<int> &held = m->reservation_use;
    int same = 0;
    if (held.getAmountConnotation() == AMOUNT_USED && held.uniform(same) && same <= 0) {
        failed = -1;
        return false;
    }
    return reservation_over_range(m, failed);
}

// The visit of machine m outside the reservation, without its lock: what
// the walk's checks and offer_to_nodes do for it (reuse_check in line: its
// log lines are off where this runs).
void visit_outside(const ByNodes &b, const OutsideRun &run, RunHeld &held, cmMachine *m) {
    const int k = m->machine_index;
    if (run.windows) {
        int failed = -1;
        if (held_over_range(m, failed)) {
            refuse_overlap(b.step, m, failed, "RES(schedule_by_nodes): Step %s: %s", false);
            return;
        }
    }
    Accumulator *acc = b.acc;
    const bool master_m = m->master_node_exclusive != 0;
    if (master_m ? acc->master <= 0 : acc->worker <= 0) return;
    for (int i = 0; i < run.nodes; i++) {
        if (!run.open[i]) continue;
        if (master_m && i > 0) break;
        if (run.node_map[i] == nullptr || !run.node_map[i]->test(k)) continue;
        if (run.unusable->test(k)) break;
        if (run.checked[i]->test(k)) {
            if (!run.reusable[i]->test(k)) continue;
        } else {
            run.checked[i]->set(k);
        }
        // Each node that reaches the membership test adds the text (a
        // recording walk records it each time), unless the reasons hold it
        // at its kept place.
        if (!held.holds(m, k)) refuse_not_member_in_run(b.members, m, held);
    }
}

// Visits the run of machines outside the reservation where the walk
// stands, and leaves the walk at the next machine inside it (or at the
// end). The schedule result names the run's last machine, as visiting each
// in turn would have left it: the last two are named (a name differing
// from the one before starts a fresh entry).
void visit_outside_run(const ByNodes &b, MachineWalk &walk) {
    cmMachine *c = walk.peek();
    if (c == nullptr || !outside(b, c)) return;
    OutsideRun run;
    if (!outside_run(b, run)) return;
    walk.release();
    RunHeld held = begin_outside_run(b.members);
    cmMachine *before = nullptr, *last = nullptr;
    for (; c != nullptr && outside(b, c); c = walk.peek()) {
        visit_outside(b, run, held, c);
        before = last;
        last = c;
        walk.pass();
    }
    if (before != nullptr) StepScheduleResult::setupMachineScheduleResult(&before->name());
    if (last != nullptr) StepScheduleResult::setupMachineScheduleResult(&last->name());
}

// What the walk would have left for the machines gone past: a schedule
// result entry's tasks met, and the last machine handed out when the walk
// ended in a run; when the placement is not complete, each machine's check
// for every open node it is mapped for, and its place among the passes.
void account_gone_past(const ByNodes &b, const MachineWalk &walk, const std::vector<GonePast> &gone,
                       bool complete, bool passed_unpreferred) {
    cmStep *step = b.step;
    const std::vector<cmMachine *> &order = walk.machines();
    auto mapped = [&](cmMachine *m, uint64_t open) {
        for (int i = 0; i < b.count; i++)
            if ((open >> i & 1) && in_vector(step, i, m)) return true;
        return false;
    };
    StepScheduleResult *r = StepScheduleResult::current();
    if (r != nullptr && !r->machines.empty())
        for (const GonePast &g : gone)
            for (size_t p = g.begin; p < g.end; p++)
                if (mapped(order[p], g.open))
                    StepScheduleResult::storeMachineTasksMet(order[p]->name(), 0);
    const GonePast &last = gone.back();
    if (last.end == order.size() && walk.position_now() == order.size()) {
        StepScheduleResult::setupMachineScheduleResult(order[last.end - 1]->name());
        if (mapped(order[last.end - 1], last.open)) StepScheduleResult::storeMachineTasksMet(0);
    }
    for (size_t g = gone.size(); !complete && !passed_unpreferred && g-- > 0;) {
        std::vector<std::pair<cmMachine *, int>> passed;
        for (size_t p = gone[g].begin; p < gone[g].end; p++)
            for (int i = 0; i < b.count; i++)
                if ((gone[g].open >> i & 1) && in_vector(step, i, order[p])) {
                    b.hard.reuse_check(step, b.acc, i, order[p]);
                    passed.emplace_back(order[p], i);
                }
        b.quick.passed_at(gone[g].passed, gone[g].recorded, passed);
    }
}

// What the walk would have left for the full machines skipped at its head:
// each checked for every node it was passed over for, those passes first
// in the walk's list, and the schedule result naming the last of them
// when the walk visited none after. master0 and worker0: the
// accumulator's counts before the walk.
void account_skipped(const ByNodes &b, const MachineWalk &walk, size_t skipped, int master0,
                     int worker0) {
    std::vector<std::pair<cmMachine *, int>> head;
    bool last_passed = false;
    for (size_t p = 0; p < skipped; p++) {
        cmMachine *m = walk.machines()[p];
        const bool master_m = master_only(m);
        last_passed = false;
        if (master_m ? master0 <= 0 : worker0 <= 0) continue;
        for (int i = 0; i < b.count; i++) {
            if (b.nodes[static_cast<size_t>(i)]->max_instances <= 0) continue;
            if (master_m && i > 0) break;
            if (!in_vector(b.step, i, m)) continue;
            const int reuse = b.hard.reuse_check(b.step, b.acc, i, m);
            if (reuse == -2) break;
            if (reuse == -1) continue;
            head.emplace_back(m, i);
            last_passed = true;
        }
    }
    b.quick.passed_before(head);
    if (walk.position_now() == skipped) {
        StepScheduleResult::setupMachineScheduleResult(walk.machines()[skipped - 1]->name());
        if (last_passed) StepScheduleResult::storeMachineTasksMet(0);
    }
}

// The reason of a placement that found too few machines (needed in all).
// True when some node has fewer reusable machines than its minimum, so
// that no other fabric can help either.
bool too_few_machines(const ByNodes &b, int needed) {
    Accumulator *acc = b.acc;
    int placed = 0;
    for (int i = 0; i < b.count; i++) placed += acc->runlist[i].count();
    StepScheduleResult::storeGlobalScheduleResult(
        725, "Not enough %s to start step %s, available = %d, needed = %d\n", "machines",
        b.id.data(), placed, needed);
    string why;
    dprintfToBuf(why, 2, "Not enough %s to start step %s, available = %d, needed = %d\n",
                 "machines", b.id.data(), placed, needed);
    add_reason(why);
    if (b.neg) dprintfx(D_NEGOTIATE, "Hard::schedule_by_nodes: %s", why.data());
    for (int i = 0; i < b.count; i++) {
        Node *n = b.nodes[static_cast<size_t>(i)];
        const int reusable =
            i < acc->reusable.size() && acc->reusable[i] ? acc->reusable[i]->ones() : 0;
        if (b.neg)
            dprintfx(D_NEGOTIATE,
                     "by_nodes: Node %d has %d reusable machines, requires %d as "
                     "minimal.\n",
                     i, reusable, n->min_instances);
        if (reusable < n->min_instances) {
            no_other_fabric();
            return true;
        }
    }
    return false;
}

}  // namespace

int Hard::schedule_by_nodes(cmStep *step, Accumulator *acc, unsigned long long, int whatfor) {
    static const char *fn =
        "int Hard::schedule_by_nodes(cmStep*, Accumulator*, unsigned long long, int)";
    dprintfx(D_PERF_DETAIL, "schedule_by_nodes: Entered\n");
    auto leave = [](int point, int rc) {
        dprintfx(D_PERF_DETAIL, "schedule_by_nodes: Exiting(%d)\n", point);
        return rc;
    };
    const string id = step->id();
    // The walk's log lines, asked for once (they are written per machine).
    const bool neg = dprintf_flag_is_set(D_NEGOTIATE);
    const std::vector<Node *> nodes = nodes_of(step);
    const int count = static_cast<int>(nodes.size());
    if (count == 0 || acc->max_nodes < count) return leave(1, -1);

    acc->worker = 0;
    int needed = 0;
    for (Node *n : nodes) {
        acc->worker += n->max_instances;
        needed += n->min_instances;
    }
    if (wants_master(step)) {
        acc->worker -= 1;
        acc->master = 1;
    } else {
        acc->master = 0;
    }
    int nodes_to_go = count;

    // The machines any node could ever run on.
    // The nodes' maps up to the first missing one, counted as one union.
    int mapped = 0;
    while (mapped < count && mapped < step->_node_machines.size() &&
           step->_node_machines[mapped] != nullptr)
        mapped++;
    // (Element 0 is taken only when it is there: the vector's index grows it.)
    const int available = mapped > 0 ? BitVector::union_ones(&step->_node_machines[0], mapped) : 0;
    if (available < needed) {
        StepScheduleResult::storeGlobalScheduleResult(
            725, "Not enough %s to start step %s completely, available = %d, needed = %d\n",
            "machines", id.data(), available, needed);
        string why;
        dprintfToBuf(why, 2, "Not enough %s to start step %s, available = %d, needed = %d\n",
                     "machines", id.data(), available, needed);
        add_reason(why);
        if (neg) dprintfx(D_NEGOTIATE, "schedule_by_nodes: %s", why.data());
        if (!step->isScaleAcross()) return leave(2, -1);
    }

    const bool prefs = has_preferences(step);
    const bool affinity_pref = affinity_preferred(step);
    cmReservation *res = running_inside(step);
    // A reservation holding a partition holds no machines to test.
    cmReservation *members = res != nullptr && res->zb_partition == nullptr ? res : nullptr;
    bool complete = false;
    bool passed_unpreferred = false;
    QuickWalk quick(step, whatfor);
    const ByNodes b{*this, step, acc,   nodes,         count,   whatfor,
                    id,    neg,  prefs, affinity_pref, members, quick};
    {
        MachineWalk walk(whatfor, fn);
        FullMachinePrefix *full = full_head(b);
        const int master0 = acc->master, worker0 = acc->worker;
        const size_t skipped = full != nullptr ? full->usable(walk.machines()) : 0;
        walk.skip(skipped);
        FullMachinePrefix *bounds = nullptr;
        // A step whose PREFERENCES name only the machine's fixed properties
        // goes past the machines the requirement memo knows it does not
        // prefer: they would only be held back, which changes nothing of a
        // placement the preferred machines complete. When they do not, the
        // caller walks again in full (answer 2).
        const bool skip_unpreferred =
            prefs && !affinity_pref && !placement::whole_walk_again &&
            step->stepVars().rset.empty() && step->stepVars().mcm_task_option < 0 &&
            !step->pcore_req.taskAffinity() && step->adapters.count() == 0;
        bounds = free_bounds(b);
        std::vector<GonePast> gone;
        auto pass_by = [&]() {
            go_past(b, walk, full, bounds, skip_unpreferred, gone, passed_unpreferred);
        };
        pass_by();
        // The machines outside the reservation are visited in runs, without
        // their lock; the next machine after a completing one is handed
        // out as before.
        const bool unlocked_outside = outside_visits_allowed(b);
        auto visit_next = [&]() {
            if (unlocked_outside) visit_outside_run(b, walk);
            return walk.next();
        };
        for (cmMachine *m = visit_next(); m != nullptr && !complete;
             m = complete ? walk.next() : (pass_by(), visit_next())) {
            if (full != nullptr)
                full->learned(walk.machines(), walk.position_now() - 1,
                              m->max_starters - m->tasks_running.getVirtual() <= 0);
            if (bounds != nullptr)
                bounds->learned_free(m, m->max_starters - m->tasks_running.getVirtual(),
                                     master_only(m));
            if (neg)
                dprintfx(
                    D_NEGOTIATE,
                    "schedule_by_nodes:Step %s is looking at Machine %s, master %d, workers %d, "
                    "virt preempt cnt=%d\n",
                    id.data(), m->name().data(), acc->master, acc->worker,
                    m->virtuallyPreemptedStepCount);
            if (!clear_of_reservations(step, m, whatfor, "RES(schedule_by_nodes): Step %s: %s"))
                continue;
            const bool master_m = master_only(m);
            if (master_m ? acc->master <= 0 : acc->worker <= 0) continue;
            if (offer_to_nodes(b, m, master_m, nodes_to_go, complete)) break;
        }
        if (!gone.empty()) account_gone_past(b, walk, gone, complete, passed_unpreferred);
        if (skipped > 0 && !complete) account_skipped(b, walk, skipped, master0, worker0);
    }
    release_reservation(res);
    if (!complete && passed_unpreferred) return leave(6, 2);

    if (!complete && acc->master == 0) {
        int r;
        if (!prefs && !affinity_pref) {
            r = minimum_nodes(step, acc);
        } else {
            dprintfx(D_RESERVATION,
                     "AR: Hard::schedule_by_nodes: step %s: whatfor==%d: calling "
                     "preference_nodes\n",
                     id.data(), whatfor);
            r = preference_nodes(step, acc, whatfor);
        }
        if (r == 0) complete = true;
    }
    quick.finish(complete, acc, [&](cmMachine *m, int i) {
        Machine_Allocation *a = new_allocation(m, "schedule_by_nodes");
        const int rc = check_resources(nodes[static_cast<size_t>(i)], a, 0);
        drop_allocation(a, "schedule_by_nodes");
        return rc;
    });
    // A Zorbane step needs its partition besides its machines.
    if (complete && step->JobIsZorbane && schedule_zorbane(step, acc, whatfor) != 0)
        return leave(7, 1);
    if (complete) return leave(3, 0);
    return too_few_machines(b, needed) ? leave(4, -1) : leave(5, 1);
}

int Hard::schedule_zorbane(cmStep *step, Accumulator *acc, int whatfor) {
    BackfillContext *n = BackfillContext::the();
    cmZbPlacement place(n ? n->zb_machine : nullptr, n ? n->zb_partition_manager : nullptr,
                        acc->zb_partition);
    return place.schedule(step, whatfor);
}

int Hard::minimum_nodes(cmStep *step, Accumulator *acc) {
    const std::vector<Node *> nodes = nodes_of(step);
    for (size_t i = 0; i < nodes.size() && static_cast<int>(i) < acc->max_nodes; i++)
        if (acc->runlist[i].count() < nodes[i]->min_instances) return -1;
    return 0;
}

int Hard::preference_nodes(cmStep *step, Accumulator *acc, int whatfor) {
    static const char *tag = "Hard::preference_nodes";
    const string id = step->id();
    const std::vector<Node *> nodes = nodes_of(step);
    const int count = std::min(static_cast<int>(nodes.size()), acc->max_nodes);
    int nodes_to_go = static_cast<int>(nodes.size());
    dprintfx(D_RESERVATION, "AR: Hard::preference_nodes: step %s: nodes_to_go = %d\n", id.data(),
             nodes_to_go);
    auto sizes = [&](int i) {
        dprintfx(D_RESERVATION,
                 "AR: Hard::preference_nodes: step %s: non_pref_list[%d].size()=%d, "
                 "run_list[%d].size()=%d, cm_step->theNode(%d)->minInstances()=%d\n",
                 id.data(), i, acc->non_pref_list[i].count(), i, acc->runlist[i].count(), i,
                 nodes[static_cast<size_t>(i)]->min_instances);
    };
    for (int i = 0; i < count; i++) {
        Node *n = nodes[static_cast<size_t>(i)];
        sizes(i);
        while (acc->runlist[i].count() < n->min_instances && acc->non_pref_list[i].count() > 0)
            take_held_back(step, acc, i, count, n->initiatorCount(0), tag);
        if (acc->runlist[i].count() >= n->min_instances) {
            nodes_to_go -= 1;
            dprintfx(D_RESERVATION, "AR: Hard::preference_nodes: step %s: nodes_to_go = %d\n",
                     id.data(), nodes_to_go);
        }
    }
    if (nodes_to_go != 0) return -1;
    for (int i = 0; i < count; i++) {
        Node *n = nodes[static_cast<size_t>(i)];
        sizes(i);
        const int t = n->initiatorCount(0);
        while (acc->runlist[i].count() < n->max_instances && acc->non_pref_list[i].count() > 0) {
            if (whatfor == 1 && acc->task_count + t > step->max_cluster_tasks_virtual) {
                dprintfx(D_NEGOTIATE | D_RESERVATION,
                         "AR: Hard::preference_nodes: assigned_tasks(%d) exceeded "
                         "max_cluster_tasks_virtual(%d).\n",
                         acc->task_count + t, step->max_cluster_tasks_virtual);
                break;
            }
            take_held_back(step, acc, i, count, t, tag);
        }
    }
    return 0;
}

// ---------------------------------------------------------- task geometry rows

int Hard::check_all_nodes(cmStep *step, Accumulator *acc, cmMachine *m, int &nodes_to_go,
                          int whatfor) {
    static const char *tag = "Hard::check_all_nodes";
    // Only the log names the step (this runs for every machine looked at),
    // and its lines are asked for once.
    const bool neg = dprintf_flag_is_set(D_NEGOTIATE);
    const string id = neg ? step->id() : string();
    if (neg)
        dprintfx(D_NEGOTIATE, "Check_all_nodes: Machine %s, step %s, top row %d\n",
                 m->name().data(), id.data(), acc->top_row);
    const bool prefs = has_preferences(step);
    int prefer = 0;
    const std::vector<Node *> nodes = nodes_of(step);
    if (prefs) {
        prefer = prefers(step, m);
        if (neg)
            dprintfx(D_NEGOTIATE, "Step %s has preferences %s, prefer = %d \n", id.data(),
                     nodes[0]->preferences.data(), prefer);
    }
    const int count = std::min(static_cast<int>(nodes.size()), acc->max_nodes);
    const bool master_m = master_only(m);
    const bool master_wanted = wants_master(step);
    const int index = m->machine_index;
    QuickWalk *quick = QuickWalk::current();
    if (quick != nullptr && quick->step() != step) quick = nullptr;
    const int qualified =
        index >= 0 && index < step->nodeQualifiedCount() ? step->nodeQualified(index) : 0;
    if (qualified < 0) return 0;
    for (int seq = 0; seq < count; seq++) {
        const int n = seq < step->_node_order.size() ? step->_node_order[seq] : seq;
        if (n < 0 || n >= count) continue;
        Node *node = nodes[static_cast<size_t>(n)];
        if (acc->runlist[n].count() >= node->max_instances) {
            if (neg)
                dprintfx(D_NEGOTIATE, "Check_all_nodes: Runlist for n %d = max instance %d\n", n,
                         node->max_instances);
            continue;
        }
        if (!master_m && master_wanted && n == 0) continue;
        if (master_m && n != 0) continue;
        if (neg)
            dprintfx(D_NEGOTIATE,
                     "Check_all_nodes: Machine %s, step %s, node qualified %d, seq %d \n",
                     m->name().data(), id.data(), qualified, seq);
        if (seq < qualified) continue;
        const int reuse = reuse_check(step, acc, n, m);
        if (reuse == -2) return 0;
        if (reuse == -1) continue;
        if (neg)
            dprintfx(D_NEGOTIATE,
                     "Check_all_nodes: Machine %d is in [%d] bit map for step %s and index is %d\n",
                     index, n, id.data(), qualified);
        // Passed over in a quick walk: refused as the check would (-2
        // would end the offer sooner; no row takes the machine either way).
        if (quick != nullptr && quick->passes_over(m, n, node->initiatorCount(0), reuse)) continue;
        Machine_Allocation *a = new_allocation(m, tag);
        const int rc = whatfor == 1 ? 0 : check_resources(node, a, reuse == 1);
        record_check(step, acc, n, m, rc);
        if (rc != 0) {
            drop_allocation(a, tag);
            if (rc == -2) return 0;
            continue;
        }
        if (neg)
            dprintfx(
                D_NEGOTIATE,
                "Check_all_nodes: Machine %d is reserved for step %s node %d, master %d, worker "
                "%d, seq %d\n",
                index, id.data(), n, acc->master, acc->worker, seq);
        if (seq == acc->top_row || master_m) {
            if (!prefs || master_m || prefer == 1) {
                nodes_to_go -= 1;
                if (master_m) {
                    acc->runlist[n].insert_first(a);
                    acc->master -= 1;
                } else {
                    acc->runlist[n].insert_last(a);
                    acc->task_count += node->initiatorCount(0);
                    acc->worker -= 1;
                    acc->top_row = seq + 1;
                }
                if (n > 0) drop_machine(acc->non_pref_list[0], m, tag);
                if (acc->master == 0 && nodes_to_go == 0) return 1;
                if (!master_m) return move_top_row_down(step, acc, nodes_to_go);
                return 0;
            }
            acc->non_pref_list[0].insert_last(a);
            acc->non_pref_seq[index] = seq;
            if (neg)
                dprintfx(
                    D_NEGOTIATE,
                    "Check_all_nodes: Step %s has preference - machine %s is saved in non pref. "
                    "list, seq %d, list size %d\n",
                    id.data(), m->name().data(), seq, acc->non_pref_list[0].count());
            return 0;
        }
        if (seq > acc->top_row) {
            process_secondary_nodes(step, acc, a, prefer, seq);
            a->rel_ref(tag);
            return 0;
        }
        // A row above the top row is filled already.
        a->rel_ref(tag);
    }
    return 0;
}

int Hard::process_secondary_nodes(cmStep *step, Accumulator *acc, Machine_Allocation *a, int prefer,
                                  int seq) {
    const string id = dprintf_flag_is_set(D_NEGOTIATE) ? step->id() : string();
    dprintfx(D_NEGOTIATE,
             "Process_secondary_nodes: Step %s, master %d, worker %d, seq %d, top row %d, prefer "
             "%d\n",
             id.data(), acc->master, acc->worker, seq, acc->top_row, prefer);
    const int count = std::min(step->nodes.count(), acc->max_nodes);
    const bool master_wanted = wants_master(step);
    for (int row = seq; row < count; row++) {
        const int n = row < step->_node_order.size() ? step->_node_order[row] : row;
        if (n < 0 || n >= count) continue;
        if (master_wanted && n == 0) continue;
        const bool was_empty = acc->slots[n] == nullptr;
        Slot *slot = new Slot(a->machine, a->machine->machine_index, a, prefer, 0);
        slot->order_insert(&acc->slots[n]);
        acc->num_slot[n] += 1;
        const int cut = Slot::within_bound(&acc->slots[n], row - acc->top_row + 1);
        acc->num_slot[n] -= cut;
        dprintfx(D_NEGOTIATE,
                 "Process_secondary_nodes: Step %s, n %d, r %d, num_slot %d, seq %d, top row %d\n",
                 id.data(), n, cut, acc->num_slot[n], row + 1, acc->top_row);
        if (was_empty) break;
    }
    return 0;
}
