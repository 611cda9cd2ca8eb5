// Placement of a step with a blocking setting: its one node's tasks go onto
// machines, not whole machines onto nodes. Blocking "unlimited" packs them
// onto the machines with the most free task slots first; a blocking factor
// B deals blocks of B tasks, one block per machine in each sweep, so that
// every machine gets a multiple of B tasks except one that gets the
// remainder. Both keep the tasks in the first runlist entry, one allocation
// per machine with num_tasks set.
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
#include "cm/state/cmReservation.h"
#include "cm/state/cmStep.h"
#include "coremz/model/Node.h"
#include "coremz/model/StepScheduleResult.h"
#include "coremz/runtime/debug.h"

namespace {

Node *first_node(cmStep *step) {
    UiLink<Node> *cur = nullptr;
    return step->nodes._list.next(cur);
}

int reusable_count(Accumulator *acc, int node) {
    if (node >= acc->reusable.size() || acc->reusable[node] == nullptr) return 0;
    return acc->reusable[node]->ones();
}

// The free task slots of the step's task-slot map for the machine (an entry
// of 0 slots is made when there is none; a negative value counts as 0).
int mapped_slots(cmStep *step, cmMachine *m) {
    auto it = step->_node_map.find(m->machine_index);
    if (it == step->_node_map.end()) {
        step->_node_map[m->machine_index] = 0;
        return 0;
    }
    return std::max(0, it->second);
}

// The verdict of a blocking or packing placement that left tasks unplaced.
int no_fit_verdict(Accumulator *acc, const char *method) {
    if (reusable_count(acc, 0) == 0) {
        dprintfx(D_NEGOTIATE, "%s: Node %d has %s reusable machines, requires 1 as minimal.\n",
                 method, 0, "NO");
        placement::no_other_fabric();
        return -1;
    }
    dprintfx(D_NEGOTIATE, "%s: Node %d has %s reusable machines, requires 1 as minimal.\n", method,
             0, "  ");
    return 1;
}

}  // namespace

using namespace placement;

// ---------------------------------------------------------------- packing

int Hard::schedule_by_packing(cmStep *step, Accumulator *acc, unsigned long long, int whatfor) {
    static const char *who = "schedule_by_packing";
    dprintfx(D_PERF_DETAIL, "schedule_by_packing: Entered\n");
    const string id = step->id();
    Node *node = first_node(step);
    if (node == nullptr) {
        dprintfx(D_PERF_DETAIL, "schedule_by_packing: Exiting(%d)\n", 1);
        return -1;
    }
    // The slot count of a machine passed over, on an allocation of its own.
    auto slots_of = [&](cmMachine *m) {
        Machine_Allocation *a = new_allocation(m, who);
        int free = 0;
        const int answer = get_free_machine_slots(step, node, a, free, 0);
        drop_allocation(a, who);
        return answer;
    };
    static const char *overlap_line = "RES(schedule_by_packing): Step %s: %s";
    static const char *member_line = "RES(schedule_by_packing): %s";
    cmReservation *res = running_inside(step);
    Machine_Tasks *list = nullptr;
    QuickWalk quick(step, whatfor);
    MachineWalk walk(whatfor, who);
    while (cmMachine *m = walk.next()) {
        if (!clear_of_reservations(step, m, whatfor, overlap_line)) continue;
        if (!in_vector(step, 0, m) || !member_of(res, m, member_line)) continue;
        const int reuse = reuse_check(step, acc, 0, m);
        if (reuse == -2 || reuse == -1) continue;
        // No free starter: the slot count refuses it (-1 or -2).
        if (quick.passes_over(m, 0, 1, reuse)) continue;
        Machine_Allocation *a = new_allocation(m, who);
        int free = 0, answer = 0;
        if (whatfor == 1)
            free = mapped_slots(step, m);
        else
            answer = get_free_machine_slots(step, node, a, free, reuse == 1);
        record_check(step, acc, 0, m, answer);
        if (answer == 0) {
            dprintfx(D_NEGOTIATE | D_RESERVATION,
                     "AR: schedule_by_packing: Machine %s [%d] has %d max possible free task "
                     "slots, %d max cluster tasks, %d accumulated tasks.\n",
                     m->name().data(), m->machine_index, free, step->max_cluster_tasks_virtual,
                     acc->task_count);
            StepScheduleResult::storeMachineTasksMet(free);
            if (free > 0) {
                a->free_slots = free;
                Machine_Tasks *t = new Machine_Tasks(free, a);  // the record's own reference
                t->order_insert(&list);
            }
        }
        drop_allocation(a, who);
    }
    walk.stop();
    release_reservation(res);
    acc->master = 0;
    const int needed = node->min_instances;
    acc->worker = needed;

    int limit = std::min(needed, step->max_cluster_tasks_virtual);
    for (Machine_Tasks *t = list; t != nullptr && limit > 0; t = t->next) {
        Machine_Allocation *a = t->allocation;
        const int take = std::min(t->free_slots, limit);
        a->num_tasks = take;
        acc->task_count += take;
        acc->runlist[0].insert_last(a);  // the record's reference moves to the list
        t->allocation = nullptr;
        limit -= take;
        acc->worker -= take;
        dprintfx(D_NEGOTIATE,
                 "Machine %s[%d] assigned %d tasks, tasks remaining = %d, remaining actual = %d\n",
                 a->machine->name().data(), a->machine->machine_index, take, acc->worker, limit);
    }
    if (list != nullptr) list->delete_list();
    quick.finish(acc->worker == 0, acc, [&](cmMachine *m, int) { return slots_of(m); });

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
    const int verdict = no_fit_verdict(acc, "by_packing");
    dprintfx(D_PERF_DETAIL, "schedule_by_packing: Exiting(%d)\n", verdict < 0 ? 3 : 4);
    return verdict;
}

// --------------------------------------------------------------- blocking

namespace {
// The blocking placement's table by machine index, kept on the thread
// between placements with every entry empty; busy while one uses it.
struct BlockingScratch {
    std::vector<Machine_Allocation *> table;
    std::vector<int> dealt;
    std::vector<size_t> used;  // the entries set
    bool busy = false;
};
thread_local BlockingScratch blocking_scratch;

// The table's record of m, made on first use; null for a machine outside
// the table's width.
Machine_Allocation *record_of(BlockingScratch &scratch, int width, cmMachine *m, const char *who) {
    const int i = m->machine_index;
    if (i < 0 || i >= width) return nullptr;
    if (scratch.table[static_cast<size_t>(i)] == nullptr) {
        scratch.table[static_cast<size_t>(i)] = new_allocation(m, who);
        scratch.used.push_back(static_cast<size_t>(i));
    }
    return scratch.table[static_cast<size_t>(i)];
}

// Whether the walks of a step inside res go past the machines outside it
// without their locks (pass_outside): not while the refusals or the locks
// are logged, where each visit logs its lines.
bool outside_unlocked(const cmReservation *res) {
    return res != nullptr && !dprintf_flag_is_set(D_NEGOTIATE | D_RESERVATION) &&
           !dprintf_flag_is_set(D_LOCKING);
}

// Goes past the run of machines where the walk stands that the survey and
// the sweeps refuse before anything else (outside the step's vector, or
// outside res, the reservation it runs inside), without their locks: of
// such a machine they read only its index and its name, which its lock
// does not guard (as the visits of schedule_by_nodes outside a
// reservation). texts (the sweeps): each one of the vector refused adds
// its text, unless the reasons hold it already, as member_of adds it
// unlogged. results (the survey, whose walk starts each machine's schedule
// result): the result names the run's last machine, as visiting each in
// turn would have left it; the last two are named (a name differing from
// the one before starts a fresh entry).
void pass_outside(cmStep *step, cmReservation *res, MachineWalk &walk, bool texts, bool results) {
    // A Zorbane reservation holds a partition, no machines (member_of).
    if (res->zb_partition != nullptr) return;
    SimpleVector<BitVector *> &v = step->_node_machines;
    const BitVector *vector = v.size() > 0 ? v[0] : nullptr;
    cmMachine *c = walk.peek();
    bool mapped = false;
    // Whether the walk refuses c (mapped: c is in the step's vector).
    auto refused = [&](cmMachine *m) {
        const int i = m->machine_index;
        mapped = vector != nullptr && vector->test(i);
        return !mapped || !res->holdsMachineIndex(i);
    };
    if (c == nullptr || !refused(c)) return;
    walk.release();
    RunHeld held = texts ? begin_outside_run(res) : RunHeld{};
    cmMachine *before = nullptr, *last = nullptr;
    for (; c != nullptr && refused(c); c = walk.peek()) {
        if (texts && mapped && !held.holds(c, c->machine_index))
            refuse_not_member_in_run(res, c, held);
        before = last;
        last = c;
        walk.pass();
    }
    if (!results) return;
    if (before != nullptr) StepScheduleResult::setupMachineScheduleResult(&before->name());
    if (last != nullptr) StepScheduleResult::setupMachineScheduleResult(&last->name());
}

// Sets the entries used back to empty and frees the table for the next
// placement.
void clear_scratch(BlockingScratch &scratch, const char *who) {
    for (size_t i : scratch.used) {
        drop_allocation(scratch.table[i], who);
        scratch.table[i] = nullptr;
        scratch.dealt[i] = 0;
    }
    scratch.used.clear();
    scratch.busy = false;
}

// The full machines at the head of the walk order (cm/FullMachinePrefix.h)
// are gone past in the survey and the sweeps where the whole walk would
// only pass them over: a quick walk with a fresh accumulator and no
// reservation to test. A survey that has nothing to deal them leaves
// their slots at 0, and a sweep refuses a machine without room.
FullMachinePrefix *full_head(Accumulator *acc, int whatfor, const cmReservation *res) {
    if (whatfor == 0 && res == nullptr &&
        (BackfillContext::the() == nullptr ||
         BackfillContext::the()->global_reservation_path.count() <= 0) &&
        acc->task_count == 0 && acc->runlist[0].count() == 0 &&
        (acc->checkHistory.size() == 0 || acc->checkHistory[0] == nullptr ||
         acc->checkHistory[0]->none()) &&
        (acc->unusable == nullptr || acc->unusable->none()))
        return FullMachinePrefix::active();
    return nullptr;
}

// A run of machines the survey went past, and where its entries go among
// the walk's records.
struct GonePast {
    size_t begin, end, passed, recorded;
};

// Where the survey goes past the full machines, the first sweep is
// followed as the survey finds room (the same steps as the sweep
// below, over the machines with room in their order): once it would
// complete the step, the machines after cannot change where the
// blocks go, and a placement that succeeds keeps none of their checks
// or reasons. The survey stops there and the sweeps deal over the
// machines it found room on.
struct FirstSweep {
    int worker, tasks, B, R;
    // One machine with room for free tasks; true once the step is done.
    bool takes(int free, int cluster_limit) {
        B = std::min(B, worker);
        const int room = std::min(free, cluster_limit - tasks);
        if (room < B) return false;
        if (B == R) R = 0;
        if (B <= 0) return false;
        tasks += B;
        worker -= B;
        return worker <= 0;
    }
};

// Deals a block of B tasks of the step id onto m: a further block on its
// runlist entry, or a new entry made from the survey's record rec.
void deal_block(Accumulator *acc, cmMachine *m, Machine_Allocation *rec, int B, const string &id,
                const char *who) {
    Machine_Allocation *a = nullptr;
    UiLink<Machine_Allocation> *cur = nullptr;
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
        a = new_allocation(m, who);  // the list's reference
        *a = *rec;
        a->free_slots = rec->free_slots;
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
    dprintfx(D_NEGOTIATE,
             "Machine %s[%d] assigned %d tasks, machine_total = %d, tasks remaining = %d\n",
             m->name().data(), m->machine_index, B, a->num_tasks, acc->worker);
}

// What the sweeps deal over: the step and its accumulator, the
// reservation it runs inside, the survey's table, and the machines the
// survey found room on (roomy, gone through alone when roomy_only).
struct Sweeps {
    cmStep *step;
    Accumulator *acc;
    cmReservation *res;
    int whatfor;
    const string &id;
    const char *who;
    const char *member_line;
    const char *overlap_line;
    BlockingScratch &scratch;
    int width;
    size_t skipped;  // the head of the walk the survey skipped
    bool roomy_only;
    const std::vector<cmMachine *> &roomy;
};

// Sweeps: one block per machine and sweep while tasks remain; when a
// whole sweep gives none, a scale-across step may still take the
// remainder alone (in sweeps that end with their one block). B: the
// blocking factor, R: the remainder still to deal.
void deal_sweeps(const Sweeps &w, MachineWalk &walk, int B, int R) {
    cmStep *step = w.step;
    Accumulator *acc = w.acc;
    bool remainder_only = false;
    const bool unlocked_outside = outside_unlocked(w.res);
    for (;;) {
        int blocks = 0;
        walk.restart();
        walk.skip(w.skipped);
        size_t next_roomy = 0;
        while (acc->worker > 0) {
            cmMachine *m = nullptr;
            if (w.roomy_only) {
                if (next_roomy < w.roomy.size()) m = w.roomy[next_roomy++];
            } else {
                if (unlocked_outside) pass_outside(step, w.res, walk, true, false);
                m = walk.next();
            }
            if (m == nullptr) break;
            if (!in_vector(step, 0, m) || !member_of(w.res, m, w.member_line)) continue;
            if (!clear_of_reservations(step, m, w.whatfor, w.overlap_line)) continue;
            Machine_Allocation *rec = record_of(w.scratch, w.width, m, w.who);
            if (rec == nullptr) continue;
            int &given = w.scratch.dealt[static_cast<size_t>(m->machine_index)];
            B = std::min(B, acc->worker);
            dprintfx(D_NEGOTIATE,
                     "schedule_by_blocking : Consider machine %s, index = %d, "
                     "max_tasks_on_machine = %d, max_tasks_on_cluster[ideal/virtual] = %d/%d, "
                     "tasks_assigned_on_machine = %d, tasks_assigned_on_cluster = %d, "
                     "blocking_factor = %d, remainder = %d\n",
                     m->name().data(), m->machine_index, rec->free_slots, step->max_cluster_tasks,
                     step->max_cluster_tasks_virtual, given, acc->task_count, B, R);
            const int room = std::min(rec->free_slots - given,
                                      step->max_cluster_tasks_virtual - acc->task_count);
            if (room < B) continue;
            if (B == R) {
                dprintfx(D_NEGOTIATE,
                         "schedule_by_blocking : Assigning remainder block of %d tasks to machine "
                         "%s, index = %d\n",
                         B, m->name().data(), m->machine_index);
                R = 0;
            }
            if (B <= 0) continue;
            given += B;
            deal_block(acc, m, rec, B, w.id, w.who);
            blocks++;
            if (remainder_only) break;
        }
        walk.release();
        if (acc->worker <= 0 || remainder_only) break;
        if (blocks > 0) continue;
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
}

// After a placement that left tasks: what the survey would have left for
// the machines it went past, in its runs (gone, over the survey's order)
// and at the head (order, the first skipped machines of the walk).
void account_gone_past(Hard &hard, cmStep *step, Accumulator *acc, QuickWalk &quick,
                       const std::vector<GonePast> &gone,
                       const std::shared_ptr<const std::vector<cmMachine *>> &surveyed,
                       const std::vector<cmMachine *> &order, size_t skipped, int width) {
    for (size_t g = gone.size(); acc->worker != 0 && g-- > 0;) {
        // What the survey would have left for the machines gone past in
        // its runs: each checked, its pass in its place.
        std::vector<std::pair<cmMachine *, int>> passed;
        for (size_t p = gone[g].begin; p < gone[g].end; p++) {
            cmMachine *m = (*surveyed)[p];
            if (m->machine_index >= width || !in_vector(step, 0, m)) continue;
            const int reuse = hard.reuse_check(step, acc, 0, m);
            if (reuse == -2 || reuse == -1) continue;
            passed.emplace_back(m, 0);
        }
        quick.passed_at(gone[g].passed, gone[g].recorded, passed);
    }
    if (skipped > 0 && acc->worker != 0) {
        // What the survey would have left for the machines gone past: each
        // checked, its pass first in the walk's list.
        std::vector<std::pair<cmMachine *, int>> head;
        for (cmMachine *m : order) {
            if (!in_vector(step, 0, m)) continue;
            const int reuse = hard.reuse_check(step, acc, 0, m);
            if (reuse == -2 || reuse == -1) continue;
            head.emplace_back(m, 0);
        }
        quick.passed_before(head);
    }
}

}  // namespace

int Hard::schedule_by_blocking(cmStep *step, Accumulator *acc, unsigned long long, int whatfor) {
    static const char *who = "schedule_by_blocking";
    dprintfx(D_PERF_DETAIL, "schedule_by_blocking: Entered\n");
    const string id = step->id();
    Node *node = first_node(step);
    if (node == nullptr || step->stepVars().blocking_factor <= 0) {
        if (node != nullptr)
            dprintfx(D_ALWAYS, "schedule_by_blocking: Step %s has blocking factor %d.\n", id.data(),
                     step->stepVars().blocking_factor);
        dprintfx(D_PERF_DETAIL, "schedule_by_blocking: Exiting(%d)\n", 1);
        return -1;
    }
    // The scratch table: by machine index, the free slots found in the
    // survey and the tasks dealt so far (one holder each). It is kept on
    // the thread and only the entries used are set back, so a placement
    // does not make and clear a table of every machine.
    const int width =
        std::max(bitmap_width, BackfillContext::the() ? BackfillContext::the()->MachineNumber : 0);
    BlockingScratch own;
    BlockingScratch &scratch = blocking_scratch.busy ? own : blocking_scratch;
    scratch.busy = true;
    if (scratch.table.size() < static_cast<size_t>(width)) {
        scratch.table.resize(static_cast<size_t>(width), nullptr);
        scratch.dealt.resize(static_cast<size_t>(width), 0);
    }
    std::vector<int> &dealt = scratch.dealt;
    scratch.used.clear();
    acc->master = 0;
    const int needed = node->min_instances;
    acc->worker = needed;
    int B = step->stepVars().blocking_factor;
    int R = needed % B;
    dprintfx(D_NEGOTIATE,
             "schedule_by_blocking: Step %s has blocking factor = %d, tasks = %d, remainder=%d\n",
             id.data(), B, needed, R);
    static const char *overlap_line = "RES(schedule_by_blocking): Step %s: %s";
    static const char *member_line = "RES(schedule_by_blocking): %s";
    cmReservation *res = running_inside(step);

    FullMachinePrefix *full = full_head(acc, whatfor, res);
    size_t skipped = 0;
    std::vector<cmMachine *> order;
    // Further on, the survey goes past the machines a walk of this cycle
    // found without a free starter (their bound), as the quick walk passes
    // them over; each run gone past keeps its place among the walk's
    // records, made only when the placement fails. The survey's order and
    // the machines it found room on (in that order), for the sweeps.
    std::vector<GonePast> gone;
    std::shared_ptr<const std::vector<cmMachine *>> surveyed;
    std::vector<cmMachine *> roomy;

    // Survey: each machine's free task slots, once.
    QuickWalk quick(step, whatfor);
    if (!quick.on()) full = nullptr;
    // The first sweep followed as the survey finds room (FirstSweep).
    FirstSweep first_sweep{acc->worker, acc->task_count, B, R};
    bool survey_complete = true;
    {
        MachineWalk walk(whatfor, who);
        if (full != nullptr) {
            skipped = full->usable(walk.machines());
            walk.skip(skipped);
            order.assign(walk.machines().begin(),
                         walk.machines().begin() + static_cast<long>(skipped));
        }
        surveyed = walk.shared_order();
        // A machine with fewer free starters than the smallest block (the
        // remainder's, while one is to come) takes no block, so the survey
        // goes past it as past a full one: its check and reasons matter
        // only to a placement that fails, which makes them in its place.
        const int least = std::max(1, R > 0 ? std::min(R, B) : B);
        auto go_past = [&]() {
            const FullMachinePrefix::Bounds *free = full != nullptr ? full->free_bounds() : nullptr;
            if (free == nullptr) return;
            const size_t begin = walk.position_now();
            for (cmMachine *c = walk.peek(); c != nullptr; c = walk.peek()) {
                const int k = c->machine_index;
                const int bound = k < 0 ? INT_MAX : free->of(c, static_cast<size_t>(k));
                if (bound >= least) break;
                if (walk.position_now() == full->size())
                    full->learned(walk.machines(), walk.position_now(), bound <= 0);
                walk.pass();
            }
            if (walk.position_now() > begin)
                gone.push_back(
                    {begin, walk.position_now(), quick.passed_count(), quick.recorded_count()});
        };
        bool done = false;  // the first sweep completes the step
        const bool unlocked_outside = outside_unlocked(res);
        auto go_on = [&]() {
            go_past();
            if (unlocked_outside) pass_outside(step, res, walk, false, true);
            return walk.next();
        };
        auto survey_on = [&](bool may_stop) {
            for (cmMachine *m = go_on(); m != nullptr; m = go_on()) {
                if (full != nullptr) {
                    full->learned(walk.machines(), walk.position_now() - 1,
                                  m->max_starters - m->tasks_running.getVirtual() <= 0);
                    full->learned_free(m, m->max_starters - m->tasks_running.getVirtual(),
                                       master_only(m));
                }
                // A machine outside the step's vector or its reservation
                // gets no record: the sweeps pass it before they ask for one.
                if (!in_vector(step, 0, m) || !member_of(res, m, member_line, false)) continue;
                Machine_Allocation *rec = record_of(scratch, width, m, who);
                if (rec == nullptr) continue;
                rec->free_slots = 0;
                dealt[static_cast<size_t>(m->machine_index)] = 0;
                const int reuse = reuse_check(step, acc, 0, m);
                if (reuse == -2 || reuse == -1) continue;
                // No free starter: the slot count refuses it (-1 or -2).
                if (quick.passes_over(m, 0, 1, reuse)) continue;
                int free = 0, answer = 0;
                if (whatfor == 1)
                    free = mapped_slots(step, m);
                else
                    answer = get_free_machine_slots(step, node, rec, free, reuse == 1);
                record_check(step, acc, 0, m, answer);
                if (answer == 0) {
                    StepScheduleResult::storeMachineTasksMet(free);
                    rec->free_slots = free;
                    if (free > 0) roomy.push_back(m);
                    dprintfx(D_NEGOTIATE | D_RESERVATION,
                             "AR: schedule_by_blocking: Machine %s [%d] has %d free task slots\n",
                             m->name().data(), m->machine_index, free);
                    if (free > 0 && !done &&
                        first_sweep.takes(free, step->max_cluster_tasks_virtual))
                        done = true;
                }
                if (done && may_stop) return false;
            }
            return true;
        };
        survey_complete = survey_on(full != nullptr);
        // The schedule result names the survey's last machine.
        if (!survey_complete)
            StepScheduleResult::setupMachineScheduleResult(walk.machines().back()->name());
        else if (!gone.empty() && gone.back().end == walk.machines().size())
            StepScheduleResult::setupMachineScheduleResult(walk.machines().back()->name());
        else if (skipped > 0 && walk.position_now() == skipped)
            StepScheduleResult::setupMachineScheduleResult(order[skipped - 1]->name());
        walk.release();
        // The sweeps below go over another walk's order only when the
        // cycle's order changed meanwhile: then the survey is made whole.
        MachineWalk probe(whatfor, who, false);
        if (!survey_complete && surveyed != probe.shared_order()) {
            survey_complete = survey_on(false);
            if (!gone.empty() && gone.back().end == walk.machines().size())
                StepScheduleResult::setupMachineScheduleResult(walk.machines().back()->name());
        }
    }

    // A sweep reads nothing of a machine but what the survey found where
    // no reservation is to be tested (and takes no schedule result): over
    // the same order it goes through the machines the survey found room
    // on alone, without their locks; the others have no room for a block.
    MachineWalk walk(whatfor, who, false);
    const bool roomy_only = full != nullptr && surveyed == walk.shared_order();
    deal_sweeps({step, acc, res, whatfor, id, who, member_line, overlap_line, scratch, width,
                 skipped, roomy_only, roomy},
                walk, B, R);
    walk.stop();
    account_gone_past(*this, step, acc, quick, gone, surveyed, order, skipped, width);
    quick.finish(acc->worker == 0, acc, [&](cmMachine *m, int) {
        Machine_Allocation *a = new_allocation(m, who);
        int free = 0;
        const int answer = get_free_machine_slots(step, node, a, free, 0);
        drop_allocation(a, who);
        return answer;
    });

    release_reservation(res);
    clear_scratch(scratch, who);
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
