// Placement of a step with a task geometry: one node per task group, each
// needing machines of its own, filled in the rows of the step's geometry
// ordering (row 0 the largest group). Machines are scanned once; one that
// qualifies for the top row goes there at once, one that only qualifies
// for a lower row becomes a candidate (a slot) of that row and the rows
// below, so that the rows below can be filled from their first candidates
// when the top row is filled. Machines that miss the step's preferences are
// held back and used only when the preferred ones do not suffice.
#include <new>
#include <vector>

#include "cm/Accumulator.h"
#include "cm/ClassRec.h"
#include "cm/Hard.h"
#include "cm/Machine_Allocation.h"
#include "cm/cm.h"
#include "cm/cmJob.h"
#include "cm/cmMachine.h"
#include "cm/cmReservation.h"
#include "cm/cmStep.h"
#include "coremz/config/Expr.h"
#include "coremz/config/ExprEval.h"
#include "coremz/model/Node.h"
#include "coremz/model/Reservation.h"
#include "coremz/runtime/debug.h"

namespace {

// The position in this vector is the node number that indexes runlist, slots, num_slot and
// reusable; a row number has to be turned into it through rows_of first.
std::vector<Node *> nodes_of(cmStep *step) {
    std::vector<Node *> out;
    UiLink<Node> *cur = nullptr;
    for (Node *n = step->nodes._list.next(cur); n != nullptr; n = step->nodes._list.next(cur))
        out.push_back(n);
    return out;
}

// Row r of the geometry is node ordering[r]; without an ordering the nodes
// in their own order.
std::vector<int> rows_of(cmStep *step, int node_count) {
    std::vector<int> rows;
    for (int i = 0; i < step->_node_order.size(); i++) {
        const int n = step->_node_order[i];
        if (n >= 0 && n < node_count) rows.push_back(n);
    }
    // Entries outside the node range were dropped above, and an ordering that then has the wrong
    // length is not used at all. With 3 nodes, the ordering 2, 0, 5 loses the 5 and the rows
    // become 0, 1, 2.
    if (static_cast<int>(rows.size()) != node_count) {
        rows.clear();
        for (int i = 0; i < node_count; i++) rows.push_back(i);
    }
    return rows;
}

bool wants_master(cmStep *step) {
    return step->_class_rec != nullptr && (step->_class_rec->flags & ClassRec::FLAG_MASTER_NODE);
}

bool is_master_machine(cmMachine *m) { return m->master_node_exclusive != 0; }

// The first node's text speaks for the whole step. The empty string is static because the returned
// reference must outlive the call when the step has no nodes.
const string &preferences_of(cmStep *step) {
    static const string none;
    UiLink<Node> *cur = nullptr;
    Node *n = step->nodes._list.next(cur);
    return n != nullptr ? n->preferences : none;
}

bool has_preferences(cmStep *step) { return !preferences_of(step).empty(); }

// The step's PREFERENCES for the machine: 1 met, 0 not met, -1 when they
// cannot be determined. The text is parsed on its own as the right-hand
// side, so it cannot close a wrapper around it or add terms of its own.
int preferences_met(cmStep *step, cmMachine *m) {
    EXPR *e = scan_rhs("PREFERENCES", preferences_of(step).data());
    if (e == nullptr) return -1;
    int value = 0;
    const int rc = evaluate_bool(e, &value, m, step, step->getCmJob());
    free_expr(e);
    if (rc < 0) return -1;
    return value != 0 ? 1 : 0;
}

// The first row the machine can serve (-1 unknown).
int first_row_of(cmStep *step, cmMachine *m) {
    const int i = m->machine_index;
    return i >= 0 && i < step->_node_qualified.size() ? step->_node_qualified[i] : -1;
}

bool in_first_vector(cmStep *step, cmMachine *m) {
    if (step->_node_machines.size() < 1 || step->_node_machines[0] == nullptr) return false;
    const BitVector *v = step->_node_machines[0];
    return m->machine_index >= 0 && m->machine_index < v->size() && v->test(m->machine_index);
}

// Grows the table with -1 up to the machine's index, so entries in between read as never saved. A
// second save of the same machine replaces its row.
void set_non_pref_seq(Accumulator *acc, cmMachine *m, int row) {
    const int i = m->machine_index;
    if (i < 0) return;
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
    Machine_Allocation *a = s->allocation;
    // A slot without an allocation gets a new one that carries the machine alone and is not stored
    // in the slot. The reference taken below is for the list the caller inserts the allocation in.
    if (a == nullptr) {
        a = new (std::nothrow) Machine_Allocation;
        if (a == nullptr) mzexcept("No storage for a Machine_Allocation.", __FILE__, __LINE__);
        a->machine = s->machine;
    }
    a->get_ref(who);
    return a;
}

void mark(BitVector *v, cmMachine *m) {
    if (v != nullptr && m->machine_index >= 0 && m->machine_index < v->size())
        v->set(m->machine_index);
}

}  // namespace

// Works in three stages: one walk that hands suitable machines to check_all_nodes, then a second
// chance with the held-back machines, then a verdict. Returns 0 when the step is placed, -1 when a
// node has too few reusable machines or the node count cannot be handled, and 1 otherwise.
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
        // One node is set aside for a master machine: 3 nodes give worker 2 and master 1, while
        // nodes_to_go starts at 3. If node 0 is not in row 0, move_top_row_down steps over its row
        // later.
        acc->worker -= 1;
        acc->master = 1;
        if (rows[0] == 0) acc->top_row = 1;  // node 0 is the master machine's
    } else {
        acc->master = 0;
    }
    // Counts master and worker nodes together. check_all_nodes and move_top_row_down lower it
    // through a reference, so the count carries over from machine to machine.
    int nodes_to_go = node_count;

    cmReservation *res = step->getCurrentReservation();
    if (res != nullptr && !(res->mode & Reservation::BIND_FIRM)) {
        res->rel_ref(who);
        res = nullptr;
    }
    bool placed = false;
    walk_placement_machines(step, who, true, [&](cmMachine *m) {
        dprintfx(D_NEGOTIATE,
                 "schedule_by_task_geometry:Step %s is looking at Machine %s, master %d, workers "
                 "%d, virt preempt cnt=%d\n",
                 id.data(), m->name().data(), acc->master, acc->worker,
                 m->virtuallyPreemptedStepCount);
        if (placement_overlap_refuses(step, m, whatfor, who)) return true;
        // A master machine is wanted only while a master node is open, the others only while
        // worker nodes are. Without a master class, master is 0 and all master machines are passed
        // over.
        if (is_master_machine(m) ? acc->master <= 0 : acc->worker <= 0) return true;
        if (!in_first_vector(step, m)) return true;
        if (placement_membership_refuses(res, m, who, true)) return true;
        if (check_all_nodes(step, acc, m, nodes_to_go, whatfor) != 0) {
            placed = true;
            return false;
        }
        return true;
    });
    if (res != nullptr) res->rel_ref(who);
    if (placed) {
        dprintfx(D_PERF_DETAIL, "schedule_by_task_geometry: Exiting(%d)\n", 2);
        return 0;
    }
    // The held-back and slot machines are ordinary ones, so this stage must wait until no master
    // node is open; otherwise it could put one of them on node 0.
    if (acc->master == 0 && has_preferences(step) && preference_nodes_for_tg(step, acc) == 0) {
        dprintfx(D_PERF_DETAIL, "schedule_by_task_geometry: Exiting(%d)\n", 3);
        return 0;
    }
    for (int n = 0; n < node_count; n++) {
        const int have =
            n < acc->reusable.size() && acc->reusable[n] ? acc->reusable[n]->ones() : 0;
        dprintfx(D_NEGOTIATE,
                 "by_task_geo: Node %d has %d reusable machines, requires %d as minimal.\n", n,
                 have, nodes[static_cast<size_t>(n)]->max_instances);
        if (have < nodes[static_cast<size_t>(n)]->max_instances) {
            dprintfx(D_NEGOTIATE | D_NOHEADER, "\tNo need to try next fabric.\n");
            dprintfx(D_PERF_DETAIL, "schedule_by_task_geometry: Exiting(%d)\n", 4);
            return -1;
        }
    }
    dprintfx(D_PERF_DETAIL, "schedule_by_task_geometry: Exiting(%d)\n", 5);
    return 1;
}

// Offers one machine to the rows from the top down. It ends up placed, held back, entered as a
// candidate or turned down. 1 is returned only when the step is complete; 0 just means that the
// walk goes on.
int Hard::check_all_nodes(cmStep *step, Accumulator *acc, cmMachine *m, int &nodes_to_go,
                          int whatfor) {
    static const char *who = "Hard::check_all_nodes";
    const string id = step->id();
    const char *mname = m->name().data();
    const std::vector<Node *> nodes = nodes_of(step);
    const int node_count = static_cast<int>(nodes.size());
    const std::vector<int> rows = rows_of(step, node_count);
    const bool master_class = wants_master(step);
    const bool exclusive = is_master_machine(m);
    const bool prefs = has_preferences(step);
    dprintfx(D_NEGOTIATE, "Check_all_nodes: Machine %s, step %s, top row %d\n", mname, id.data(),
             acc->top_row);
    int prefer = 0;
    if (prefs) {
        prefer = preferences_met(step, m);
        if (prefer < 0) {
            dprintfx(D_NEGOTIATE, "Step %s has preferences which cannot yet be determined \n",
                     id.data());
            // Preferences that cannot be determined count as not met, so the machine can still be
            // held back for later use.
            prefer = 0;
        }
        dprintfx(D_NEGOTIATE, "Step %s has preferences %s, prefer = %d \n", id.data(),
                 preferences_of(step).data(), prefer);
    }
    const int first_row = first_row_of(step, m);
    for (int seq = 0; seq < node_count; seq++) {
        const int n = rows[static_cast<size_t>(seq)];
        Node *node = nodes[static_cast<size_t>(n)];
        if (acc->runlist[n].count() >= node->max_instances) {
            dprintfx(D_NEGOTIATE, "Check_all_nodes: Runlist for n %d = max instance %d\n", n,
                     node->max_instances);
            continue;
        }
        // Node 0 is for master machines when the class asks for one: a master machine takes no
        // other node, and an ordinary machine never takes node 0 then.
        if (exclusive ? n != 0 : (master_class && n == 0)) continue;
        dprintfx(D_NEGOTIATE, "Check_all_nodes: Machine %s, step %s, node qualified %d, seq %d \n",
                 mname, id.data(), first_row, seq);
        // With a first row of 2, rows 0 and 1 are passed over. An unknown first row is -1, which
        // bars no row.
        if (seq < first_row) continue;
        const int reuse = reuse_check(step, acc, n, m);
        // -2 ends the search for this machine at all nodes, while -1 excludes it only from this
        // node, so the next row is tried.
        if (reuse == -2) return 0;
        if (reuse == -1) continue;
        dprintfx(D_NEGOTIATE,
                 "Check_all_nodes: Machine %d is in [%d] bit map for step %s and index is %d\n",
                 m->machine_index, n, id.data(), first_row);
        // Each row that gets this far has a fresh allocation, and every way out below must either
        // release it or leave its reference to a list.
        Machine_Allocation *a = new (std::nothrow) Machine_Allocation;
        if (a == nullptr) mzexcept("No storage for a Machine_Allocation.", __FILE__, __LINE__);
        a->machine = m;
        a->get_ref(who);
        const int fit = whatfor == 1 ? 0 : check_resources(node, a, reuse == 1);
        if (fit == 0 || fit == 1) {
            if (n < acc->reusable.size()) mark(acc->reusable[n], m);
            dprintfx(D_NEGOTIATE, "Machine %s is marked reusable for step %s.\n", mname, id.data());
        }
        if (fit == -2) {
            mark(acc->unusable, m);
            a->rel_ref(who);
            return 0;
        }
        if (fit != 0) {
            a->rel_ref(who);
            continue;
        }
        dprintfx(D_NEGOTIATE,
                 "Check_all_nodes: Machine %d is reserved for step %s node %d, master %d, worker "
                 "%d, seq %d\n",
                 m->machine_index, id.data(), n, acc->master, acc->worker, seq);
        if (seq == acc->top_row || exclusive) {
            if (!prefs || exclusive || prefer == 1) {
                nodes_to_go--;
                if (exclusive) {
                    acc->runlist[n].insert_first(a);  // the creating reference is the list's
                    acc->master--;
                } else {
                    acc->runlist[n].insert_last(a);
                    acc->task_count += node->initiatorCount(0);
                    acc->worker--;
                    acc->top_row = seq + 1;
                }
                // The machine now serves a node, so an entry that still holds it back must go, or
                // it could be placed a second time.
                if (n > 0) drop_held_back(acc, m, who);
                if (acc->master == 0 && nodes_to_go == 0) return 1;
                if (exclusive) return 0;
                // With the top row filled, the rows below can be filled from candidates collected
                // earlier. A master machine returns before this because it did not move the top
                // row.
                return move_top_row_down(step, acc, nodes_to_go);
            }
            // top_row stays where it is, so a later machine that meets the preferences can still
            // take this row.
            acc->non_pref_list[0].insert_last(a);  // held back with its reference
            set_non_pref_seq(acc, m, seq);
            dprintfx(D_NEGOTIATE,
                     "Check_all_nodes: Step %s has preference - machine %s is saved in non pref. "
                     "list, seq %d, list size %d\n",
                     id.data(), mname, seq, acc->non_pref_list[0].count());
            return 0;
        }
        if (seq > acc->top_row) {
            process_secondary_nodes(step, acc, a, prefer, seq);
            a->rel_ref(who);  // each slot holds its own
            return 0;
        }
        // A row above the top row that is not full takes no new machine.
        a->rel_ref(who);
    }
    return 0;
}

// Enters the machine as a candidate of its row and the rows below, down to the first row that had
// none. If rows 2 and 3 have candidates and 4 and 5 have none, a machine with seq 2 gets slots in
// rows 2, 3 and 4, not 5.
int Hard::process_secondary_nodes(cmStep *step, Accumulator *acc, Machine_Allocation *a, int prefer,
                                  int seq) {
    const string id = step->id();
    const int node_count = static_cast<int>(nodes_of(step).size());
    const std::vector<int> rows = rows_of(step, node_count);
    const bool master_class = wants_master(step);
    dprintfx(D_NEGOTIATE,
             "Process_secondary_nodes: Step %s, master %d, worker %d, seq %d, top row %d, prefer "
             "%d\n",
             id.data(), acc->master, acc->worker, seq, acc->top_row, prefer);
    for (int row = seq; row < node_count; row++) {
        const int n = rows[static_cast<size_t>(row)];
        if (master_class && n == 0) continue;
        const bool was_empty = acc->slots[n] == nullptr;
        Slot *s = new Slot(a->machine, a->machine->machine_index, a, prefer, 0);
        s->order_insert(&acc->slots[n]);
        acc->num_slot[n]++;
        // Keeps at most one candidate for each row from the top row to this one: with top row 1,
        // row 3 keeps 3 - 1 + 1 = 3. The number cut off is taken from num_slot so that it matches
        // the list.
        const int cut = Slot::within_bound(&acc->slots[n], row - acc->top_row + 1);
        acc->num_slot[n] -= cut;
        dprintfx(D_NEGOTIATE,
                 "Process_secondary_nodes: Step %s, n %d, r %d, num_slot %d, seq %d, top row %d\n",
                 id.data(), n, cut, acc->num_slot[n], row + 1, acc->top_row);
        if (was_empty) break;
    }
    return 0;
}

// Called once the top row was filled. It fills the next rows from their first candidates until it
// meets a row it must leave open. If rows 1 and 2 have candidates and row 3 has none, top_row goes
// from 1 to 3 and 0 is returned.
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
        // The master node's row has no candidates, since process_secondary_nodes skips it; without
        // this step the loop would stop there at an empty list.
        if (master_class && n == 0) {
            acc->top_row = row + 1;
            continue;
        }
        Slot *s = acc->slots[n];
        // The row stays the top row, so the next machine that qualifies for it can be placed there
        // directly by check_all_nodes.
        if (s == nullptr) return 0;
        // Only the first candidate is judged. If it misses the preferences the descent stops and
        // top_row stays at this row, leaving it open for a preferred machine.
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

// Goes through the rows again and fills those still short with one machine each, from the row's
// first slot or else from the held-back list. Returns 0 only if every row is then satisfied; after
// -1 the caller goes on to its verdict.
int Hard::preference_nodes_for_tg(cmStep *step, Accumulator *acc) {
    static const char *who = "Hard::preference_nodes_for_tg";
    const string id = step->id();
    const std::vector<Node *> nodes = nodes_of(step);
    const int node_count = static_cast<int>(nodes.size());
    const std::vector<int> rows = rows_of(step, node_count);
    // Starts from the full count again, not from what the walk left, because the rows already
    // filled are counted off in this loop too.
    int nodes_to_go = node_count;
    dprintfx(D_NEGOTIATE, "preference_nodes_for_tg: - Step %s, nodes_to_go %d\n", id.data(),
             nodes_to_go);
    // Goes false at the first row that stays short. Later rows are then filled from the held-back
    // list alone.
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
            // A machine can be a candidate in several rows, so one that already serves a node must
            // be turned down here.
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
                // A machine saved at row 2 is passed over for rows 0 and 1 and can be used from
                // row 2 down. If none suits, the row stays short and the final result is -1.
                for (Machine_Allocation *a = held.next(cur); a != nullptr;
                     a = held.next(cur), i++) {
                    dprintfx(D_NEGOTIATE,
                             "preference_nodes_for_tg: - Step %s, list size %d, i %d, machine %s\n",
                             id.data(), held.count(), i, a->machine->name().data());
                    // Never above the row the machine was saved at.
                    if (non_pref_seq_of(acc, a->machine) > row) continue;
                    if (placed_anywhere(acc, node_count, a->machine)) continue;
                    // Taken off the held-back list before it goes to the runlist, so no later row
                    // can pick it again. Its reference is not released, as it moves along.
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
