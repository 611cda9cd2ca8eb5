// Placement of a step with a blocking setting: its one node's tasks go onto
// machines, not whole machines onto nodes. Blocking "unlimited" packs them
// onto the machines with the most free task slots first; a blocking factor
// B deals blocks of B tasks, one block per machine in each sweep, so that
// every machine gets a multiple of B tasks except one that gets the
// remainder. Both keep the tasks in the first runlist entry, one allocation
// per machine with num_tasks set. Also the machine walk and the reservation
// refusals that these placements and the task-geometry placement share.
#include <algorithm>
#include <memory>
#include <vector>

#include "cm/Accumulator.h"
#include "cm/Hard.h"
#include "cm/Machine_Allocation.h"
#include "cm/cm.h"
#include "cm/cmMachine.h"
#include "cm/cmReservation.h"
#include "cm/cmStep.h"
#include "coremz/model/Node.h"
#include "coremz/model/Reservation.h"
#include "coremz/model/StepScheduleResult.h"
#include "coremz/runtime/debug.h"
#include "util/VirtualSpaces.h"

namespace {

Node *first_node(cmStep *step) {
    UiLink<Node> *cur = nullptr;
    return step->nodes._list.next(cur);
}

// Tests the machine's bit in the step's vector for node 0. An absent vector, a negative index or
// an index past the vector's end counts as not in it, so the placements can pass any machine of
// the walk.
bool in_first_vector(cmStep *step, cmMachine *m) {
    if (step->_node_machines.size() < 1 || step->_node_machines[0] == nullptr) return false;
    const BitVector *v = step->_node_machines[0];
    return m->machine_index >= 0 && m->machine_index < v->size() && v->test(m->machine_index);
}

void mark(BitVector *v, cmMachine *m) {
    if (v != nullptr && m->machine_index >= 0 && m->machine_index < v->size())
        v->set(m->machine_index);
}

void mark_reusable(Accumulator *acc, int node, cmMachine *m, cmStep *step) {
    if (node < acc->reusable.size()) mark(acc->reusable[node], m);
    dprintfx(D_NEGOTIATE, "Machine %s is marked reusable for step %s.\n", m->name().data(),
             step->id().data());
}

int reusable_count(Accumulator *acc, int node) {
    if (node >= acc->reusable.size() || acc->reusable[node] == nullptr) return 0;
    return acc->reusable[node]->ones();
}

// The reservation the step runs inside (firmly bound), with the caller's
// reference, or null.
cmReservation *binding_reservation(cmStep *step) {
    cmReservation *res = step->getCurrentReservation();
    // A reservation that is not firmly bound does not restrict the machines, so its reference is
    // given up here. Callers release only a non-null result, and null means that no membership
    // test applies.
    if (res != nullptr && !(res->mode & Reservation::BIND_FIRM)) {
        res->rel_ref("binding_reservation");
        res = nullptr;
    }
    return res;
}

// The free task slots of the step's task-slot map for the machine (an entry
// of 0 slots is made when there is none; a negative value counts as 0).
int mapped_slots(cmStep *step, cmMachine *m) {
    // Stands in for get_free_machine_slots when whatfor is 1. A map entry of 5 gives 5, one of -3
    // gives 0.
    auto it = step->_node_map.find(m->machine_index);
    if (it == step->_node_map.end()) {
        step->_node_map[m->machine_index] = 0;
        return 0;
    }
    return std::max(0, it->second);
}

// The allocation comes back with one reference under the caller's name. The caller must either
// release it with rel_ref or leave it to the list it inserts the allocation in.
Machine_Allocation *new_allocation(cmMachine *m, const char *who) {
    Machine_Allocation *a = new (std::nothrow) Machine_Allocation;
    if (a == nullptr) mzexcept("No storage for a Machine_Allocation.", __FILE__, __LINE__);
    a->machine = m;
    a->get_ref(who);
    return a;
}

// The verdict of a blocking or packing placement that left tasks unplaced.
int no_fit_verdict(Accumulator *acc, const char *method) {
    // Both verdicts mean that the step was not fully placed. -1 is given when no machine was
    // marked reusable for node 0, 1 when at least one was, even if that machine has no free slot
    // at present.
    if (reusable_count(acc, 0) == 0) {
        dprintfx(D_NEGOTIATE, "%s: Node %d has %s reusable machines, requires 1 as minimal.\n",
                 method, 0, "NO");
        dprintfx(D_NEGOTIATE | D_NOHEADER, "\tNo need to try next fabric.\n");
        return -1;
    }
    dprintfx(D_NEGOTIATE, "%s: Node %d has %s reusable machines, requires 1 as minimal.\n", method,
             0, "  ");
    return 1;
}

}  // namespace

// ------------------------------------------------------ the machine walk

void Hard::walk_placement_machines(cmStep *, const char *who, bool record,
                                   const std::function<bool(cmMachine *)> &visit) {
    cm *negotiator = cm::thecm;
    if (negotiator == nullptr) return;
    // The order is taken once; the machines stay on the server path for the
    // whole cycle (the cycle holds "serverpath").
    std::vector<cmMachine *> order;
    BT_Path::List list(0, 5);
    BTreeManager<cmMachine, cmMachine> &path = negotiator->serverpath;
    for (void *e = path.path.locate_first(list); e != nullptr; e = path.path.locate_next(list))
        order.push_back(static_cast<cmMachine *>(e));
    // Pass 0 visits the machines with virtually preempted steps, pass 1 the others. A machine with
    // a count of 2 is skipped in pass 1 and one with 0 in pass 0, so the visitor sees the freed
    // machines first.
    for (int pass = 0; pass < 2; pass++) {
        for (cmMachine *m : order) {
            const bool freed = m->virtuallyPreemptedStepCount != 0;
            if (freed != (pass == 0)) continue;
            dprintfx(D_LOCKING, "%s: Requesting shared lock for machine %s.\n", who,
                     m->name().data());
            // The lock covers the whole visit. A visitor must report an early stop by its return
            // value, since the unlock below runs only after it returns.
            m->machine_lock.pr();
            dprintfx(D_LOCKING, "%s: Acquired shared lock for machine %s.\n", who,
                     m->name().data());
            // Blocking walks the machines repeatedly but asks for this only in its survey, so its
            // sweeps do not set up the machine's result again.
            if (record) StepScheduleResult::setupMachineScheduleResult(m->name());
            const bool go_on = visit(m);
            m->machine_lock.v();
            dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", who, m->name().data());
            // Tested after the unlock, so that a stop leaves no machine locked. It ends both
            // passes, not just the current one.
            if (!go_on) return;
        }
    }
}

bool Hard::placement_overlap_refuses(cmStep *step, cmMachine *m, int whatfor, const char *who) {
    cm *negotiator = cm::thecm;
    if (whatfor == 1 || negotiator == nullptr || negotiator->global_reservation_path.count() == 0)
        return false;
    int failed = -1;
    if (m->reservation_use.testVirtual(1, 1, failed)) return false;
    string why;
    dprintfToBuf(why, 2,
                 "This step cannot run on machine %s because it would overlap with reservation "
                 "%s\n",
                 m->name().data(), m->getOverlapReservationID(failed).data());
    SchedulingReasons::add(why);
    dprintfx(D_NEGOTIATE | D_RESERVATION, "RES(%s): Step %s: %s", who, step->id().data(),
             why.data());
    return true;
}

bool Hard::placement_membership_refuses(cmReservation *res, cmMachine *m, const char *who,
                                        bool with_reason) {
    if (res == nullptr || res->holdsMachineIndex(m->machine_index)) return false;
    // The blocking survey asks without a reason because its sweeps test membership again and
    // record the reason there.
    if (with_reason) {
        string why;
        dprintfToBuf(why, 2, "Machine %s is not in reservation %s.\n", m->name().data(),
                     res->id.data());
        SchedulingReasons::add(why);
        dprintfx(D_NEGOTIATE | D_RESERVATION, "RES(%s): %s", who, why.data());
    }
    return true;
}

// ---------------------------------------------------------------- packing

int Hard::schedule_by_packing(cmStep *step, Accumulator *acc, unsigned long long, int whatfor) {
    // Works in two steps: the walk collects a sorted list of machines with free slots, then the
    // loop below takes tasks from its head. Returns 0 when all tasks are placed, otherwise -1 or
    // 1.
    static const char *who = "schedule_by_packing";
    dprintfx(D_PERF_DETAIL, "schedule_by_packing: Entered\n");
    const string id = step->id();
    Node *node = first_node(step);
    if (node == nullptr) {
        // The number in an Exiting line names the way out, not the result: 1 is logged here while
        // -1 is returned.
        dprintfx(D_PERF_DETAIL, "schedule_by_packing: Exiting(%d)\n", 1);
        return -1;
    }
    cmReservation *res = binding_reservation(step);
    Machine_Tasks *list = nullptr;
    // The visitor returns true in every case, because the machine with the most free slots may be
    // the last one visited.
    walk_placement_machines(step, who, true, [&](cmMachine *m) {
        if (placement_overlap_refuses(step, m, whatfor, who)) return true;
        if (!in_first_vector(step, m)) return true;
        if (placement_membership_refuses(res, m, who, true)) return true;
        const int reuse = reuse_check(step, acc, 0, m);
        if (reuse == -2 || reuse == -1) return true;
        Machine_Allocation *a = new_allocation(m, who);
        // With whatfor 1 answer keeps its 0, so a mapped machine counts as fit and is marked
        // reusable even when its map entry gives no slots.
        int free = 0, answer = 0;
        if (whatfor == 1)
            free = mapped_slots(step, m);
        else
            answer = get_free_machine_slots(step, node, a, free, reuse == 1);
        // Answers 0 and 1 both mark the machine reusable, but only 0 lets it take tasks now; -2
        // puts it in the unusable vector.
        if (answer == 0 || answer == 1) mark_reusable(acc, 0, m, step);
        if (answer == -2) mark(acc->unusable, m);
        if (answer == 0) {
            dprintfx(D_NEGOTIATE | D_RESERVATION,
                     "AR: schedule_by_packing: Machine %s [%d] has %d max possible free task "
                     "slots, %d max cluster tasks, %d accumulated tasks.\n",
                     m->name().data(), m->machine_index, free, step->max_cluster_tasks_virtual,
                     acc->task_count);
            StepScheduleResult::storeMachineTasksMet(free);
            if (free > 0) {
                a->free_slots = free;
                Machine_Tasks *t = new Machine_Tasks(free, a);
                t->order_insert(&list);
            }
        }
        // Gives up the creating reference. A machine that was not listed loses its allocation
        // here; a listed one is kept by its Machine_Tasks record.
        a->rel_ref(who);
        return true;
    });
    if (res != nullptr) res->rel_ref(who);
    acc->master = 0;
    // From here worker counts tasks not yet placed, not machines or nodes, and it must come down
    // to 0 for success.
    const int needed = node->min_instances;
    acc->worker = needed;

    // The cluster limit can be below the need. With 10 tasks, a limit of 8 and machines with 6 and
    // 4 free slots, the takes are 6 and 2; limit is then 0 but worker is still 2, so the placement
    // is reported as incomplete.
    int limit = std::min(needed, step->max_cluster_tasks_virtual);
    for (Machine_Tasks *t = list; t != nullptr && limit > 0; t = t->next) {
        Machine_Allocation *a = t->allocation;
        const int take = std::min(t->free_slots, limit);
        a->num_tasks = take;
        acc->task_count += take;
        acc->runlist[0].insert_last(a);  // the record's reference moves to the list
        // Cleared so that delete_list below does not release the reference that the runlist now
        // holds.
        t->allocation = nullptr;
        limit -= take;
        acc->worker -= take;
        dprintfx(D_NEGOTIATE,
                 "Machine %s[%d] assigned %d tasks, tasks remaining = %d, remaining actual = %d\n",
                 a->machine->name().data(), a->machine->machine_index, take, acc->worker, limit);
    }
    if (list != nullptr) list->delete_list();

    MachineAllocationFunctor scrub(&Machine_Allocation::scrubUsages);
    acc->traverseMachineAllocations(scrub);
    dprintfx(D_NEGOTIATE | D_FULLDEBUG,
             "schedule_by_packing: Step %s can start %d tasks, still needed %d\n", id.data(),
             needed - acc->worker, needed);
    if (acc->worker == 0) {
        dprintfx(D_PERF_DETAIL, "schedule_by_packing: Exiting(%d)\n", 2);
        return 0;
    }
    SchedulingReasons::add("Not enough resources to run all tasks.\n");
    dprintfx(D_NEGOTIATE, "Not enough resources to run all tasks.\n");
    StepScheduleResult::storeGlobalScheduleResult(
        725, "Not enough %s to start step %s completely, available = %d, needed = %d\n",
        "satisfied task instances", id.data(), needed - acc->worker, needed);
    // Tasks already placed stay in the runlist and in task_count; the non-zero result tells the
    // caller that the placement is incomplete.
    const int verdict = no_fit_verdict(acc, "by_packing");
    dprintfx(D_PERF_DETAIL, "schedule_by_packing: Exiting(%d)\n", verdict < 0 ? 3 : 4);
    return verdict;
}

// --------------------------------------------------------------- blocking

int Hard::schedule_by_blocking(cmStep *step, Accumulator *acc, unsigned long long, int whatfor) {
    static const char *who = "schedule_by_blocking";
    dprintfx(D_PERF_DETAIL, "schedule_by_blocking: Entered\n");
    const string id = step->id();
    Node *node = first_node(step);
    // The factor must be positive because the remainder is taken by dividing by it, and a block of
    // 0 tasks would never use up the need.
    if (node == nullptr || step->vars.blocking_factor <= 0) {
        if (node != nullptr)
            dprintfx(D_ALWAYS, "schedule_by_blocking: Step %s has blocking factor %d.\n", id.data(),
                     step->vars.blocking_factor);
        dprintfx(D_PERF_DETAIL, "schedule_by_blocking: Exiting(%d)\n", 1);
        return -1;
    }
    // The scratch table: by machine index, the free slots found in the
    // survey and the tasks dealt so far (one holder each).
    const int width = std::max(bitmap_width, cm::thecm ? cm::thecm->MachineNumber : 0);
    std::vector<Machine_Allocation *> table(static_cast<size_t>(width), nullptr);
    std::vector<int> dealt(static_cast<size_t>(width), 0);
    acc->master = 0;
    const int needed = node->min_instances;
    acc->worker = needed;
    int B = step->vars.blocking_factor;
    // With 10 tasks and a factor of 4, R is 2: two blocks of 4 and one of 2. R goes to 0 once the
    // remainder block is dealt.
    int R = needed % B;
    dprintfx(D_NEGOTIATE,
             "schedule_by_blocking: Step %s has blocking factor = %d, tasks = %d, remainder=%d\n",
             id.data(), B, needed, R);
    cmReservation *res = binding_reservation(step);

    auto record_of = [&](cmMachine *m) -> Machine_Allocation * {
        const int i = m->machine_index;
        if (i < 0 || i >= width) return nullptr;
        // The record is made on first use and then shared by the survey and all sweeps. It never
        // enters the runlist; its reference is released after the sweeps.
        if (table[static_cast<size_t>(i)] == nullptr)
            table[static_cast<size_t>(i)] = new_allocation(m, who);
        return table[static_cast<size_t>(i)];
    };

    // Survey: each machine's free task slots, once.
    walk_placement_machines(step, who, true, [&](cmMachine *m) {
        Machine_Allocation *rec = record_of(m);
        if (rec == nullptr) return true;
        // Set before the tests, so a machine that fails one keeps 0 free slots; its room in the
        // sweeps is then below even a block of 1.
        rec->free_slots = 0;
        dealt[static_cast<size_t>(m->machine_index)] = 0;
        if (!in_first_vector(step, m) || placement_membership_refuses(res, m, who, false))
            return true;
        const int reuse = reuse_check(step, acc, 0, m);
        if (reuse == -2 || reuse == -1) return true;
        int free = 0, answer = 0;
        if (whatfor == 1)
            free = mapped_slots(step, m);
        else
            answer = get_free_machine_slots(step, node, rec, free, reuse == 1);
        if (answer == 0 || answer == 1) mark_reusable(acc, 0, m, step);
        if (answer == -2) mark(acc->unusable, m);
        if (answer == 0) {
            StepScheduleResult::storeMachineTasksMet(free);
            rec->free_slots = free;
            dprintfx(D_NEGOTIATE | D_RESERVATION,
                     "AR: schedule_by_blocking: Machine %s [%d] has %d free task slots\n",
                     m->name().data(), m->machine_index, free);
        }
        return true;
    });

    // Sweeps: one block per machine and sweep while tasks remain.
    bool remainder_only = false;
    // Another full sweep follows only when the last one dealt a block, so worker falls each time
    // and the loop ends. The remainder sweep for a scale-across step is the last one in any case.
    for (;;) {
        int blocks = 0;
        walk_placement_machines(step, who, false, [&](cmMachine *m) {
            if (acc->worker <= 0) return false;
            if (!in_first_vector(step, m)) return true;
            if (placement_membership_refuses(res, m, who, true)) return true;
            if (placement_overlap_refuses(step, m, whatfor, who)) return true;
            Machine_Allocation *rec = record_of(m);
            if (rec == nullptr) return true;
            int &given = dealt[static_cast<size_t>(m->machine_index)];
            // B shrinks for good, but only when fewer tasks than a block are left: with 10 tasks
            // and B 4, worker is 2 after two blocks and B becomes 2, which equals R.
            B = std::min(B, acc->worker);
            dprintfx(D_NEGOTIATE,
                     "schedule_by_blocking : Consider machine %s, index = %d, "
                     "max_tasks_on_machine = %d, max_tasks_on_cluster[ideal/virtual] = %d/%d, "
                     "tasks_assigned_on_machine = %d, tasks_assigned_on_cluster = %d, "
                     "blocking_factor = %d, remainder = %d\n",
                     m->name().data(), m->machine_index, rec->free_slots, step->max_cluster_tasks,
                     step->max_cluster_tasks_virtual, given, acc->task_count, B, R);
            // For 9 free slots with 4 given and a cluster limit of 20 with 8 placed, room is
            // min(5, 12) = 5 and a block of 4 fits. In the next sweep 1 slot is left, so the
            // machine stops at 8.
            const int room = std::min(rec->free_slots - given,
                                      step->max_cluster_tasks_virtual - acc->task_count);
            // A block is not split over machines. A machine with too little room is passed over in
            // this sweep but may still fit the smaller last block.
            if (room < B) return true;
            if (B == R) {
                dprintfx(D_NEGOTIATE,
                         "schedule_by_blocking : Assigning remainder block of %d tasks to machine "
                         "%s, index = %d\n",
                         B, m->name().data(), m->machine_index);
                R = 0;
            }
            if (B <= 0) return true;
            given += B;
            Machine_Allocation *a = nullptr;
            UiLink<Machine_Allocation> *cur = nullptr;
            // A machine must have one allocation in the runlist however many blocks it gets, so an
            // entry from an earlier sweep is looked up and raised.
            for (Machine_Allocation *x = acc->runlist[0].next(cur); x != nullptr;
                 x = acc->runlist[0].next(cur))
                if (x->machine == m) a = x;
            if (a != nullptr) {
                a->num_tasks += B;
                dprintfx(D_NEGOTIATE,
                         "schedule_by_blocking: Subsequent block assignment of %d more tasks of "
                         "Step %s to machine %s\n",
                         B, id.data(), m->name().data());
            } else {
                a = new_allocation(m, who);
                *a = *rec;
                a->free_slots = rec->free_slots;
                // The entry that runs gets the survey's adp_allocations. This happens with the
                // first block only; later blocks change just num_tasks.
                a->swapAdpAllocations(rec->adp_allocations);
                a->num_tasks = B;
                acc->runlist[0].insert_last(a);
                dprintfx(D_NEGOTIATE,
                         "schedule_by_blocking: First block assignment of %d tasks of Step %s to "
                         "machine %s\n",
                         B, id.data(), m->name().data());
            }
            acc->task_count += B;
            acc->worker -= B;
            blocks++;
            dprintfx(D_NEGOTIATE,
                     "Machine %s[%d] assigned %d tasks, machine_total = %d, tasks remaining = %d\n",
                     m->name().data(), m->machine_index, B, a->num_tasks, acc->worker);
            // A remainder sweep ends with its one block.
            return !remainder_only;
        });
        if (acc->worker <= 0 || remainder_only) break;
        if (blocks > 0) continue;
        // No block in a whole sweep: a scale-across step may still take
        // the remainder alone.
        if (step->isScaleAcross() && R > 0 && B > R) {
            dprintfx(D_NEGOTIATE,
                     "SA: schedule_by_blocking : could not find any block, try remainder for SA "
                     "job.\n");
            B = R;
            remainder_only = true;
            continue;
        }
        break;
    }

    // Released only after the last sweep, since each sweep tests membership in it.
    if (res != nullptr) res->rel_ref(who);
    // The runlist has allocations of its own, so the survey records can all go, including those of
    // machines that got no tasks.
    for (Machine_Allocation *rec : table)
        if (rec != nullptr) rec->rel_ref(who);
    MachineAllocationFunctor scrub(&Machine_Allocation::scrubUsages);
    acc->traverseMachineAllocations(scrub);
    dprintfx(D_NEGOTIATE | D_FULLDEBUG,
             "schedule_by_blocking: Step %s can start %d tasks, needed %d\n", id.data(),
             needed - acc->worker, needed);
    if (acc->worker == 0) {
        dprintfx(D_PERF_DETAIL, "schedule_by_blocking: Exiting(%d)\n", 2);
        return 0;
    }
    StepScheduleResult::storeGlobalScheduleResult(
        725, "Not enough %s to start the complete step %s, available = %d, needed = %d\n",
        "satisfied task instances", id.data(), needed - acc->worker, needed);
    const int verdict = no_fit_verdict(acc, "by_blocking");
    dprintfx(D_PERF_DETAIL, "schedule_by_blocking: Exiting(%d)\n", verdict < 0 ? 3 : 4);
    return verdict;
}
