// Placement of a step with a task geometry: one node per task group, each
// needing machines of its own, filled in the rows of the step's geometry
// ordering (row 0 the largest group). Machines are scanned once; one that
// qualifies for the top row goes there at once, one that only qualifies
// for a lower row becomes a candidate (a slot) of that row and the rows
// below, so that the rows below can be filled from their first candidates
// when the top row is filled. Machines that miss the step's preferences are
// held back and used only when the preferred ones do not suffice.
#include <algorithm>
#include <climits>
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
#include "coremz/model/Node.h"
#include "coremz/model/StepScheduleResult.h"
#include "coremz/runtime/debug.h"

namespace {

// Row r of the geometry is node ordering[r]; without an ordering the nodes
// in their own order.
std::vector<int> rows_of(cmStep *step, int node_count) {
    std::vector<int> rows;
    for (int i = 0; i < step->_node_order.size(); i++) {
        const int n = step->_node_order[i];
        if (n >= 0 && n < node_count) rows.push_back(n);
    }
    if (static_cast<int>(rows.size()) != node_count) {
        rows.clear();
        for (int i = 0; i < node_count; i++) rows.push_back(i);
    }
    return rows;
}

void set_non_pref_seq(Accumulator *acc, cmMachine *m, int row) {
    const int i = m->machine_index;
    if (i < 0) return;
    // Grown at once to the machine's index, the new entries -1.
    const int from = acc->non_pref_seq.size();
    if (from <= i && acc->non_pref_seq.resize(i + 1) == i + 1)
        for (int k = from; k <= i; k++) acc->non_pref_seq[k] = -1;
    while (acc->non_pref_seq.size() <= i) acc->non_pref_seq.insert(-1);
    acc->non_pref_seq[i] = row;
}

int non_pref_seq_of(Accumulator *acc, cmMachine *m) {
    const int i = m->machine_index;
    return i >= 0 && i < acc->non_pref_seq.size() ? acc->non_pref_seq[i] : -1;
}

// Removes and releases the first held-back allocation of the machine.
void drop_held_back(Accumulator *acc, cmMachine *m, const char *who) {
    UiList<Machine_Allocation> &held = acc->non_pref_list[0];
    UiLink<Machine_Allocation> *cur = nullptr;
    for (Machine_Allocation *a = held.next(cur); a != nullptr; a = held.next(cur))
        if (a->machine == m) {
            held.delete_elem(a, cur);
            a->rel_ref(who);
            return;
        }
}

// Whether some node of the step already runs on the machine.
bool placed_anywhere(Accumulator *acc, int node_count, cmMachine *m) {
    for (int n = 0; n < node_count; n++) {
        UiLink<Machine_Allocation> *cur = nullptr;
        for (Machine_Allocation *a = acc->runlist[n].next(cur); a != nullptr;
             a = acc->runlist[n].next(cur))
            if (a->machine == m) return true;
    }
    return false;
}

// The allocation a slot's machine is placed with, with one new reference.
Machine_Allocation *slot_allocation(Slot *s, const char *who) {
    if (s->allocation == nullptr) return placement::new_allocation(s->machine, who);
    s->allocation->get_ref(who);
    return s->allocation;
}

}  // namespace

using namespace placement;

namespace {

// The walk goes past the machines whose free starters (a bound a walk of
// this cycle found: cm/backfill/FullMachinePrefix.h) are fewer than every
// row still open needs: the quick walk would pass such a machine over for
// each of those rows and do nothing else with it. Only where nothing else
// could tell the two apart: a quick walk of a fresh accumulator (each
// machine's first check for every row), no reservation to test, no master
// machine to find and at most 64 rows. The bounds, or null.
FullMachinePrefix *free_bounds(cmStep *step, Accumulator *acc, int whatfor, const QuickWalk &quick,
                               const cmReservation *res, int node_count) {
    FullMachinePrefix *bounds = nullptr;
    if (whatfor == 0 && quick.on() && res == nullptr && !wants_master(step) &&
        (BackfillContext::the() == nullptr ||
         BackfillContext::the()->global_reservation_path.count() <= 0) &&
        acc->task_count == 0 && (acc->unusable == nullptr || acc->unusable->none())) {
        bounds = FullMachinePrefix::active();
        for (int n = 0; bounds != nullptr && n < node_count; n++)
            if (acc->runlist[n].count() != 0 ||
                (n < acc->checkHistory.size() && acc->checkHistory[n] != nullptr &&
                 !acc->checkHistory[n]->none()))
                bounds = nullptr;
    }
    if (node_count > 64) bounds = nullptr;
    return bounds;
}

// A run of machines the walk went past, with the rows open then; the rows
// each machine of a run is passed over for are made only when the walk
// places nothing (the records of a placement are dropped).
struct GonePast {
    size_t begin, end;  // walk positions
    uint64_t open;      // the nodes still to place then
    size_t passed, recorded;
};

// Every row below the top row has a candidate.
bool rows_below_have_candidates(cmStep *step, Accumulator *acc, int node_count) {
    for (int seq = acc->top_row + 1; seq < node_count; seq++) {
        const int n = seq < step->_node_order.size() ? step->_node_order[seq] : seq;
        if (n >= 0 && n < node_count && acc->slots[n] == nullptr) return false;
    }
    return true;
}

// What the row checks (check_all_nodes) would have made of the machines
// gone past: each passed over for every open row it could serve, in its
// place among the walk's records.
void passes_gone_past(Hard &hard, cmStep *step, Accumulator *acc, QuickWalk &quick,
                      const MachineWalk &walk, const std::vector<GonePast> &gone, int node_count) {
    const std::vector<cmMachine *> &order = walk.machines();
    for (size_t g = gone.size(); g-- > 0;) {
        std::vector<std::pair<cmMachine *, int>> passed;
        for (size_t p = gone[g].begin; p < gone[g].end; p++) {
            cmMachine *c = order[p];
            const int k = c->machine_index;
            // A master machine is never checked here (no master is
            // wanted); the known-full head may hold one.
            if (master_only(c) || !in_vector(step, 0, c)) continue;
            const int qualified = k < step->nodeQualifiedCount() ? step->nodeQualified(k) : 0;
            if (qualified < 0) continue;
            for (int seq = 0; seq < node_count; seq++) {
                const int n = seq < step->_node_order.size() ? step->_node_order[seq] : seq;
                if (n < 0 || n >= node_count || !(gone[g].open >> n & 1)) continue;
                if (seq < qualified) continue;
                const int reuse = hard.reuse_check(step, acc, n, c);
                if (reuse == -2) break;
                if (reuse == -1) continue;
                passed.emplace_back(c, n);
            }
        }
        quick.passed_at(gone[g].passed, gone[g].recorded, passed);
    }
}

// After a walk that placed nothing: whether some row has fewer reusable
// machines than it needs, so that no other fabric can help either.
bool too_few_reusable(Accumulator *acc, const std::vector<Node *> &nodes) {
    const int node_count = static_cast<int>(nodes.size());
    for (int n = 0; n < node_count; n++) {
        const int have =
            n < acc->reusable.size() && acc->reusable[n] ? acc->reusable[n]->ones() : 0;
        dprintfx(D_NEGOTIATE,
                 "by_task_geo: Node %d has %d reusable machines, requires %d as minimal.\n", n,
                 have, nodes[static_cast<size_t>(n)]->max_instances);
        if (have < nodes[static_cast<size_t>(n)]->max_instances) {
            no_other_fabric();
            return true;
        }
    }
    return false;
}

}  // namespace

int Hard::schedule_by_task_geometry(cmStep *step, Accumulator *acc, unsigned long long,
                                    int whatfor) {
    static const char *who = "schedule_by_task_geometry";
    dprintfx(D_PERF_DETAIL, "schedule_by_task_geometry: Entered\n");
    const string id = step->id();
    const std::vector<Node *> nodes = nodes_of(step);
    const int node_count = static_cast<int>(nodes.size());
    if (node_count == 0 || node_count > acc->max_nodes) {
        dprintfx(D_ALWAYS, "schedule_by_task_geometry: Step %s has %d nodes for %d entries.\n",
                 id.data(), node_count, acc->max_nodes);
        dprintfx(D_PERF_DETAIL, "schedule_by_task_geometry: Exiting(%d)\n", 1);
        return -1;
    }
    const std::vector<int> rows = rows_of(step, node_count);
    acc->top_row = 0;
    acc->worker = node_count;
    if (wants_master(step)) {
        acc->worker -= 1;
        acc->master = 1;
        if (rows[0] == 0) acc->top_row = 1;  // node 0 is the master machine's
    } else {
        acc->master = 0;
    }
    int nodes_to_go = node_count;

    static const char *overlap_line = "RES(schedule_by_task_geometry): Step %s: %s";
    static const char *member_line = "RES(schedule_by_task_geometry): %s";
    cmReservation *res = running_inside(step);
    bool placed = false;
    QuickWalk quick(step, whatfor);
    MachineWalk walk(whatfor, who);
    // The free-starter bounds the walk goes past machines by (free_bounds).
    FullMachinePrefix *bounds = free_bounds(step, acc, whatfor, quick, res, node_count);
    // The runs gone past, each with the rows open then (GonePast).
    std::vector<GonePast> gone;
    // A step whose PREFERENCES name only the machine's fixed properties
    // goes past the machines the requirement memo knows it does not prefer
    // while every row below the top row has a candidate: such a machine is
    // never placed in the top row (it would be held back), and below it
    // would only join the rows' candidates behind the first, which is all
    // a row is filled from. That changes nothing of a placement the walk
    // completes; when it does not, the caller walks again in full (answer
    // 2), since the held-back machines and the reasons need every machine.
    const bool skip_unpreferred = bounds != nullptr && has_preferences(step) &&
                                  !affinity_preferred(step) && !whole_walk_again &&
                                  step->stepVars().rset.empty() &&
                                  step->stepVars().mcm_task_option < 0 &&
                                  !step->pcore_req.taskAffinity() && step->adapters.count() == 0;
    bool passed_unpreferred = false;
    // Each node's starters, counted once: the walk asks before every visit.
    std::vector<int> needs;
    if (bounds != nullptr)
        for (Node *node : nodes) needs.push_back(node->initiatorCount(0));
    auto go_past = [&]() {
        if (bounds == nullptr || acc->worker <= 0) return;
        int need = INT_MAX;
        uint64_t open = 0;
        for (int n = 0; n < node_count; n++) {
            if (acc->runlist[n].count() >= nodes[static_cast<size_t>(n)]->max_instances) continue;
            need = std::min(need, needs[static_cast<size_t>(n)]);
            open |= uint64_t{1} << n;
        }
        if (open == 0) return;
        const size_t begin = walk.position_now();
        // The machines at the head of the order a walk of this cycle found
        // without a free starter are gone past without a look at each (most
        // of what a placement in a filling cluster goes past): every open
        // node needs a starter, so each would be passed over for all. Only
        // a fresh walk looks: the head lies behind any later position.
        if (need >= 1 && begin == 0)
            for (const size_t full = bounds->known_full(walk.machines());
                 walk.position_now() < full;)
                walk.pass();
        const FullMachinePrefix::Bounds *free = bounds->free_bounds();
        if (free == nullptr) return;
        // Machines the step is known not to prefer, when nothing of theirs
        // can reach the schedule result.
        const RequirementMemo::Entry *unpreferred = nullptr;
        if (skip_unpreferred && rows_below_have_candidates(step, acc, node_count)) {
            StepScheduleResult *r = StepScheduleResult::current();
            if (r == nullptr || r->machines.empty()) unpreferred = preference_memo(step);
        }
        size_t from = begin;
        auto close_run = [&]() {
            if (walk.position_now() > from)
                gone.push_back({from, walk.position_now(), open, quick.passed_count(),
                                quick.recorded_count()});
        };
        for (cmMachine *c = walk.peek(); c != nullptr; c = walk.peek()) {
            const int k = c->machine_index;
            if (k < 0) break;
            const size_t at = static_cast<size_t>(k);
            if (free->of(c, at) >= need) {
                if (!known_unpreferred(unpreferred, c, at)) break;
                close_run();
                walk.pass();
                from = walk.position_now();
                passed_unpreferred = true;
                continue;
            }
            walk.pass();
        }
        close_run();
        if (walk.position_now() == begin) return;
        // The walk's schedule result names the last machine handed out.
        if (walk.peek() == nullptr)
            StepScheduleResult::setupMachineScheduleResult(walk.machines().back()->name());
    };
    while (cmMachine *m = (go_past(), walk.next())) {
        if (bounds != nullptr)
            bounds->learned_free(m, m->max_starters - m->tasks_running.getVirtual(),
                                 master_only(m));
        dprintfx(D_NEGOTIATE,
                 "schedule_by_task_geometry:Step %s is looking at Machine %s, master %d, workers "
                 "%d, virt preempt cnt=%d\n",
                 id.data(), m->name().data(), acc->master, acc->worker,
                 m->virtuallyPreemptedStepCount);
        if (!clear_of_reservations(step, m, whatfor, overlap_line)) continue;
        if (master_only(m) ? acc->master <= 0 : acc->worker <= 0) continue;
        if (!in_vector(step, 0, m) || !member_of(res, m, member_line)) continue;
        if (check_all_nodes(step, acc, m, nodes_to_go, whatfor) != 0) {
            placed = true;
            break;
        }
    }
    walk.stop();
    release_reservation(res);
    if (!placed && passed_unpreferred) {
        dprintfx(D_PERF_DETAIL, "schedule_by_task_geometry: Exiting(%d)\n", 6);
        return 2;
    }
    if (!placed && acc->master == 0 && has_preferences(step) &&
        preference_nodes_for_tg(step, acc) == 0) {
        quick.finish(true, acc, nullptr);
        dprintfx(D_PERF_DETAIL, "schedule_by_task_geometry: Exiting(%d)\n", 3);
        return 0;
    }
    if (!placed) passes_gone_past(*this, step, acc, quick, walk, gone, node_count);
    quick.finish(placed, acc, [&](cmMachine *m, int n) {
        Machine_Allocation *a = new_allocation(m, who);
        const int rc = check_resources(nodes[static_cast<size_t>(n)], a, 0);
        drop_allocation(a, who);
        return rc;
    });
    if (placed) {
        dprintfx(D_PERF_DETAIL, "schedule_by_task_geometry: Exiting(%d)\n", 2);
        return 0;
    }
    if (too_few_reusable(acc, nodes)) {
        dprintfx(D_PERF_DETAIL, "schedule_by_task_geometry: Exiting(%d)\n", 4);
        return -1;
    }
    dprintfx(D_PERF_DETAIL, "schedule_by_task_geometry: Exiting(%d)\n", 5);
    return 1;
}

int Hard::move_top_row_down(cmStep *step, Accumulator *acc, int &nodes_to_go) {
    static const char *who = "Hard::move_top_row_down";
    const string id = step->id();
    const std::vector<Node *> nodes = nodes_of(step);
    const int node_count = static_cast<int>(nodes.size());
    const std::vector<int> rows = rows_of(step, node_count);
    const bool master_class = wants_master(step);
    dprintfx(D_NEGOTIATE, "Move_top_row_down: Step %s, master %d, worker %d, top row %d\n",
             id.data(), acc->master, acc->worker, acc->top_row);
    for (int row = acc->top_row; row < node_count; row++) {
        const int n = rows[static_cast<size_t>(row)];
        if (master_class && n == 0) {
            acc->top_row = row + 1;
            continue;
        }
        Slot *s = acc->slots[n];
        if (s == nullptr) return 0;
        if (has_preferences(step) && s->prefer == 0) {
            Machine_Allocation *a = slot_allocation(s, who);
            acc->non_pref_list[0].insert_last(a);
            set_non_pref_seq(acc, s->machine, row);
            dprintfx(D_NEGOTIATE,
                     "Move_top_row_down: Step %s has preference - machine %s is saved in non "
                     "pref. list, list size %d, more %d, m %d\n",
                     id.data(), s->machine->name().data(), acc->non_pref_list[0].count(), row, n);
            return 0;
        }
        acc->runlist[n].insert_last(slot_allocation(s, who));
        acc->task_count += nodes[static_cast<size_t>(n)]->initiatorCount(0);
        acc->top_row = row + 1;
        acc->worker--;
        nodes_to_go--;
        dprintfx(D_NEGOTIATE,
                 "Move_top_row_down: Moving one row down  - Step %s node %d, master %d, worker "
                 "%d, nodes_to_go %d, more %d, top row %d\n",
                 id.data(), n, acc->master, acc->worker, nodes_to_go, row, acc->top_row);
        if (acc->master == 0 && nodes_to_go == 0) return 1;
    }
    return 0;
}

int Hard::preference_nodes_for_tg(cmStep *step, Accumulator *acc) {
    static const char *who = "Hard::preference_nodes_for_tg";
    const string id = step->id();
    const std::vector<Node *> nodes = nodes_of(step);
    const int node_count = static_cast<int>(nodes.size());
    const std::vector<int> rows = rows_of(step, node_count);
    int nodes_to_go = node_count;
    dprintfx(D_NEGOTIATE, "preference_nodes_for_tg: - Step %s, nodes_to_go %d\n", id.data(),
             nodes_to_go);
    bool slots_usable = true;
    UiList<Machine_Allocation> &held = acc->non_pref_list[0];
    for (int row = 0; row < node_count && nodes_to_go > 0; row++) {
        const int n = rows[static_cast<size_t>(row)];
        Node *node = nodes[static_cast<size_t>(n)];
        if (acc->runlist[n].count() < node->min_instances) {
            dprintfx(D_NEGOTIATE,
                     "preference_nodes_for_tg: - Step %s, seq %d, n %d, nodes_to_go %d, "
                     "non_pref_list size %d\n",
                     id.data(), row, n, nodes_to_go, held.count());
            Slot *s = acc->slots[n];
            if (slots_usable && s != nullptr && !placed_anywhere(acc, node_count, s->machine)) {
                acc->runlist[n].insert_last(slot_allocation(s, who));
                acc->task_count += node->initiatorCount(0);
                acc->worker--;
                // A machine serves one node: its held-back entry goes.
                drop_held_back(acc, s->machine, who);
                dprintfx(D_NEGOTIATE,
                         "preference_nodes_for_tg : get node from slot - Step %s node %d, worker "
                         "%d, nodes_to_go %d\n",
                         id.data(), n, acc->worker, nodes_to_go);
            } else {
                if (held.count() == 0) return -1;
                UiLink<Machine_Allocation> *cur = nullptr;
                int i = 0;
                for (Machine_Allocation *a = held.next(cur); a != nullptr;
                     a = held.next(cur), i++) {
                    dprintfx(D_NEGOTIATE,
                             "preference_nodes_for_tg: - Step %s, list size %d, i %d, machine %s\n",
                             id.data(), held.count(), i, a->machine->name().data());
                    // Never above the row the machine was saved at.
                    if (non_pref_seq_of(acc, a->machine) > row) continue;
                    if (placed_anywhere(acc, node_count, a->machine)) continue;
                    held.delete_elem(a, cur);
                    acc->runlist[n].insert_last(a);  // with its reference
                    acc->task_count += node->initiatorCount(0);
                    acc->worker--;
                    break;
                }
            }
        }
        // Each satisfied row counts once.
        if (acc->runlist[n].count() == node->min_instances)
            nodes_to_go--;
        else
            slots_usable = false;
    }
    return nodes_to_go == 0 ? 0 : -1;
}
