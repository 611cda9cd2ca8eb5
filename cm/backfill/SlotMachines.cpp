// The free task slots of a step's machines, read at the current range of
// virtual spaces, and the probes that tell from them alone that a
// placement cannot succeed.
#include "cm/backfill/SlotMachines.h"

#include <algorithm>

#include "cm/backfill/BackfillContext.h"
#include "cm/backfill/DstgSchedHelper.h"
#include "cm/backfill/HardPlacementSteps.h"
#include "cm/state/ClassRec.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "coremz/model/Node.h"
#include "util/VirtualSpaces.h"

namespace placement {

bool QuickTopDogProbe::on = false;
long QuickTopDogProbe::skipped = 0;
SlotMachines *QuickTopDogProbe::machines = nullptr;

namespace {

// The machine's run class of the step's class, as the slot count takes it:
// nullptr where the machine has none, or one of another class by that name.
RunClassRec *class_on(cmStep *step, cmMachine *m) {
    if (step->_class_rec == nullptr) return nullptr;
    RunClassRec *rc = m->runclasses.do_find(step->_class_rec->name);
    return rc != nullptr && rc->_class == step->_class_rec ? rc : nullptr;
}

}  // namespace

bool SlotMachines::current(cmStep *step) const {
    BackfillContext *n = BackfillContext::the();
    if (step != _step || step->_class_rec != _class || n == nullptr ||
        n->machine_table.size() != _table)
        return false;
    const SimpleVector<BitVector *> &v = step->_node_machines;
    if (static_cast<size_t>(v.size()) != _has.size()) return false;
    for (int i = 0; i < v.size(); i++) {
        if ((v[i] != nullptr) != _has[static_cast<size_t>(i)]) return false;
        if (v[i] != nullptr && !(*v[i] == _maps[static_cast<size_t>(i)])) return false;
    }
    return true;
}

namespace {

// The lists of the last build on this thread, for the next search of a
// step of the same class and vector map. Machines that come and go and
// startd updates bump the machines' generation: lists of an older
// generation are not taken. A machine's run classes only grow between
// (cmMachine::get_runclass adds a record of a class it had none of), so
// the entries found with no run class are looked up again.
struct SharedSlotLists {
    bool valid = false;
    const ClassRec *cls = nullptr;
    int table = -1;
    uint64_t generation = 0;
    std::vector<bool> has;
    std::vector<BitVector> maps;
    std::vector<std::vector<SlotMachines::Entry>> nodes;

    bool stand_for(const cmStep *step, int table_size) const {
        if (!valid || step->_class_rec != cls || table_size != table ||
            RequirementMemo::generation() != generation)
            return false;
        const SimpleVector<BitVector *> &v = step->_node_machines;
        if (static_cast<size_t>(v.size()) != has.size()) return false;
        for (int i = 0; i < v.size(); i++) {
            const size_t k = static_cast<size_t>(i);
            if ((v[i] != nullptr) != has[k]) return false;
            if (v[i] != nullptr && !(*v[i] == maps[k])) return false;
        }
        return true;
    }
};
thread_local SharedSlotLists shared_slot_lists;

}  // namespace

void SlotMachines::build(cmStep *step) {
    BackfillContext *n = BackfillContext::the();
    _generation++;
    _first_generation++;
    _tail_epoch++;
    _step = step;
    _class = step->_class_rec;
    _table = n != nullptr ? n->machine_table.size() : 0;
    const SimpleVector<BitVector *> &v = step->_node_machines;
    _builds++;
    SharedSlotLists &shared = shared_slot_lists;
    if (n != nullptr && shared.stand_for(step, _table)) {
        if (_class != nullptr)
            for (std::vector<Entry> &node : shared.nodes)
                for (Entry &e : node) {
                    if (e.runclass != nullptr) continue;
                    e.machine->machine_lock.pr();
                    e.runclass = class_on(step, e.machine);
                    e.machine->machine_lock.v();
                }
        _has = shared.has;
        _maps = shared.maps;
        _nodes = shared.nodes;
        return;
    }
    // Taken before the machines are read: an update during the build
    // leaves the lists of an older generation.
    const uint64_t generation = RequirementMemo::generation();
    _has.assign(static_cast<size_t>(v.size()), false);
    _maps.assign(static_cast<size_t>(v.size()), BitVector());
    _nodes.assign(static_cast<size_t>(v.size()), std::vector<Entry>());
    for (int i = 0; i < v.size(); i++) {
        if (v[i] == nullptr) continue;
        const size_t k = static_cast<size_t>(i);
        _has[k] = true;
        _maps[k] = *v[i];
        const int bits = std::min(v[i]->size(), _table);
        for (int b = 0; b < bits; b++) {
            if (!v[i]->test(b)) continue;
            cmMachine *m = n->machine_table[b];
            if (m == nullptr) continue;
            m->machine_lock.pr();
            RunClassRec *rc = class_on(step, m);
            m->machine_lock.v();
            _nodes[k].push_back({m, rc});
        }
    }
    if (n == nullptr) return;
    shared.valid = true;
    shared.cls = _class;
    shared.table = _table;
    shared.generation = generation;
    shared.has = _has;
    shared.maps = _maps;
    shared.nodes = _nodes;
}

bool SlotMachines::refresh(cmStep *step) {
    if (current(step)) return false;
    build(step);
    return true;
}

const std::vector<SlotMachines::Entry> &SlotMachines::node(int i) const {
    static const std::vector<Entry> none;
    if (i < 0 || static_cast<size_t>(i) >= _nodes.size()) return none;
    return _nodes[static_cast<size_t>(i)];
}

void SlotMachines::begin_probe() {
    VirtualSpaces *vs = virtual_spaces();
    const size_t width = vs->last_index >= vs->current_index
                             ? static_cast<size_t>(vs->last_index - vs->current_index + 1)
                             : 0;
    // The spaces but the first in their order: another order, or another
    // first space, voids the kept tails.
    const int first = width > 0 ? vs->slot(vs->current_index) : -1;
    const size_t others = vs->count > 0 ? static_cast<size_t>(vs->count - 1) : 0;
    bool order_kept = first == _tail_first && _tail_order.size() == others;
    for (int p = 0, r = 0; order_kept && p < vs->count; p++)
        if (p != vs->current_index)
            order_kept = _tail_order[static_cast<size_t>(r++)] == vs->slot(p);
    if (!order_kept) {
        _tail_first = first;
        _tail_order.clear();
        for (int p = 0; first >= 0 && p < vs->count; p++)
            if (p != vs->current_index) _tail_order.push_back(vs->slot(p));
        if (first < 0) _tail_order.clear();
        _tail_epoch++;
    }
    bool same = _range.size() == width;
    for (size_t k = 0; same && k < width; k++)
        same = _range[k] == vs->slot(vs->current_index + static_cast<int>(k));
    if (same) return;
    if (_range.empty() || width == 0 || _range[0] != vs->slot(vs->current_index))
        _first_generation++;
    _range.resize(width);
    for (size_t k = 0; k < width; k++)
        _range[k] = vs->slot(vs->current_index + static_cast<int>(k));
    _generation++;
}

void SlotMachines::touched(cmMachine *m) {
    if (m != nullptr && m->machine_index >= 0 &&
        static_cast<size_t>(m->machine_index) < _free.size()) {
        Free &f = _free[static_cast<size_t>(m->machine_index)];
        f.generation = 0;
        f.first_generation = 0;
    }
}

namespace {

// limit less the largest use over the current range of spaces (limit less
// a.getVirtual()), or 0 where that is not above 0: only a free amount above
// 0 counts, so the walk stops at the first space whose use leaves nothing
// (on a busy cluster most machines are full at the first space already).
// The amounts asked for are members of their exact type: the per-space
// reads need no virtual call.
// none_at_first: whether the first space alone leaves nothing.
int free_over_range(const ResourceAmount<int> &a, int limit, bool &none_at_first) {
    const VirtualSpaces *vs = virtual_spaces();
    const int c = vs->current_index, l = vs->last_index;
    long long used;
    none_at_first = false;
    if (a.getAmountConnotation() != AMOUNT_USED) {
        used = a.getVirtual();
    } else if (c >= l) {
        used = a.getVirtual();
        none_at_first = c == l && limit - used <= 0;
    } else if (int same = 0; a.uniform(same)) {
        // One value at every space: the range's largest use is its first.
        used = same;
        none_at_first = limit - used <= 0;
    } else {
        none_at_first = limit - static_cast<long long>(a.ResourceAmount<int>::getVirtual(c)) <= 0;
        used = a.largestUntil(c, l, limit);
    }
    const long long free = limit - used;
    return free > 0 ? static_cast<int>(free) : 0;
}

// As free_over_range, the spaces past the range's first read through the
// kept tail t (SlotMachines::tail_used).
template <class Tail_used>
int free_over_range(const ResourceAmount<int> &a, int limit, bool &none_at_first,
                    const Tail_used &tail_used) {
    const VirtualSpaces *vs = virtual_spaces();
    const int c = vs->current_index, l = vs->last_index;
    int same = 0;
    if (a.getAmountConnotation() != AMOUNT_USED || c >= l || a.uniform(same))
        return free_over_range(a, limit, none_at_first);
    const long long first = a.ResourceAmount<int>::getVirtual(c);
    none_at_first = limit - first <= 0;
    if (none_at_first) return 0;
    const long long used = std::max(first, static_cast<long long>(tail_used(a, limit)));
    const long long free = limit - used;
    return free > 0 ? static_cast<int>(free) : 0;
}

// Whether a reservation holds the machine somewhere over the current range
// of spaces (the test of clear_of_reservations). Under the machine's lock.
bool held_by_reservation(cmMachine *m) {
    int failed = -1;
    return reservation_over_range(m, failed);
}

// As above; at_first: held at the first space of the range.
bool held_by_reservation(cmMachine *m, bool &at_first) {
    int failed = -1;
    const bool held = reservation_over_range(m, failed);
    at_first = held && failed == virtual_spaces()->current_index;
    return held;
}

}  // namespace

int SlotMachines::tail_used(const ResourceAmount<int> &a, Tail &t, int limit) const {
    const VirtualSpaces *vs = virtual_spaces();
    // Rank r past the first space stands at position r + 1.
    const int lo = vs->current_index, hi = vs->last_index - 1;
    // The largest of ranks r0..r1 read until it reaches the limit, with its
    // rank.
    auto read = [&a, limit](int r0, int r1, int &v, int &at) {
        if (r0 > r1) return;
        const int u = a.largestUntil(r0 + 1, r1 + 1, limit);
        if (at >= 0 && !(v < u)) return;
        v = u;
        // The last place it stands: the ranges move on, and it stays in
        // them the longest.
        int p = a.firstAbove(r0 + 1, r1 + 1, u - 1);
        for (int q = p; q >= 0; q = q < r1 + 1 ? a.firstAbove(q + 1, r1 + 1, u - 1) : -1) p = q;
        at = p - 1;
    };
    if (t.epoch != _tail_epoch || t.at < lo || t.at > hi) {
        t.at = -1;
        t.used = 0;
        read(lo, hi, t.used, t.at);
    } else if (t.used < limit) {
        read(lo, std::min(t.lo - 1, hi), t.used, t.at);
        if (t.used < limit) read(std::max(t.hi + 1, lo), hi, t.used, t.at);
    }
    t.lo = lo;
    t.hi = hi;
    t.epoch = _tail_epoch;
    return t.used;
}

inline int SlotMachines::slots(const Entry &e, int least, bool reservations) {
    const int i = e.machine->machine_index;
    if (i >= 0 && static_cast<size_t>(i) < _free.size()) {
        Free &f = _free[static_cast<size_t>(i)];
        if (f.generation == _generation) return kept_slots(f, e, least);
        if (f.first_generation == _first_generation && f.none_at_first) {
            // Nothing was free at the range's first space, which is the
            // first still and has not changed for the machine: nothing is
            // free over this range either.
            f.reserved = false;
            f.starters = 0;
            f.initiators = 0;
            f.generation = _generation;
            return 0;
        }
    }
    return read_slots(e, least, reservations);
}

int SlotMachines::free_slots(const Entry &e, int least, bool reservations) {
    return slots(e, least, reservations);
}

int SlotMachines::read_slots(const Entry &e, int least, bool reservations) {
    cmMachine *m = e.machine;
    Free scratch;
    Free *f = &scratch;
    if (m->machine_index >= 0) {
        const size_t i = static_cast<size_t>(m->machine_index);
        if (i >= _free.size()) _free.resize(i + 1);
        f = &_free[i];
    }
    if (f->generation != _generation && f->first_generation == _first_generation &&
        f->none_at_first) {
        // Nothing was free at the range's first space, which is the first
        // still and has not changed for the machine: nothing is free over
        // this range either.
        f->reserved = false;
        f->starters = 0;
        f->initiators = 0;
        f->generation = _generation;
    }
    if (f->generation != _generation) {
        // A machine without a free starter counts for nothing, held by a
        // reservation or not, and on a busy cluster most machines have none
        // at the range's first space already, where that read stops: the
        // starters come first. Only a machine with starters free is tested
        // for a reservation over the range (a machine held has no slot
        // whatever it has free; that test reads every space of the range on
        // a machine no reservation holds), and its initiators are read only
        // when it is not held.
        m->machine_lock.pr();
        bool none_at_first = false;
        f->reserved = false;
        f->initiators = 0;
        // Free amounts not above 0 are kept as 0.
        f->starters = free_over_range(m->tasks_running, m->max_starters, none_at_first,
                                      [this, f](const ResourceAmount<int> &a, int limit) {
                                          return tail_used(a, f->starters_tail, limit);
                                      });
        if (f->starters > 0 && reservations) {
            // Held at the range's first space, the machine has no slot over
            // any range that starts there.
            f->reserved = held_by_reservation(m, none_at_first);
            if (f->reserved) f->starters = 0;
        }
        bool unused = false;
        if (e.runclass != nullptr && f->starters > 0)
            f->initiators =
                free_over_range(e.runclass->initiators_in_use, e.runclass->initiators, unused,
                                [this, f](const ResourceAmount<int> &a, int limit) {
                                    return tail_used(a, f->initiators_tail, limit);
                                });
        m->machine_lock.v();
        f->generation = _generation;
        f->none_at_first = none_at_first;
        f->first_generation = _first_generation;
        _reads++;
    }
    return kept_slots(*f, e, least);
}

namespace {

// The task slots free on the machine for the step, as the resource checks
// count them before any other test: at most max_starters less the tasks
// running, and at most the initiators of the step's class on the machine
// less those in use (none without that class). The class is looked up only
// when the starters leave at least `least` slots: below that the machine
// does not count. Read under the machine's shared lock.
int free_slots(cmStep *step, cmMachine *m, int least, bool reservations) {
    m->machine_lock.pr();
    int free = m->max_starters - m->tasks_running.getVirtual();
    // Nothing free counts for nothing, held by a reservation or not: the
    // reservation test (a read of every space of the range on a machine no
    // reservation holds) is made only on a machine with starters free.
    if (free > 0 && reservations && held_by_reservation(m)) free = 0;
    if (free >= least && free > 0) {
        const RunClassRec *rc = class_on(step, m);
        if (rc == nullptr)
            free = 0;
        else
            free = std::min(free, rc->initiators - rc->initiators_in_use.getVirtual());
    }
    m->machine_lock.v();
    return free;
}

}  // namespace

bool slots_rule_out(cmStep *step, const std::vector<Node *> &nodes, SlotMachines *machines) {
    BackfillContext *n = BackfillContext::the();
    if (n == nullptr || nodes.empty() || DstgSchedHelper::isDstgStep(step) ||
        step->isScaleAcross() || step->JobIsZorbane)
        return false;
    for (Node *node : nodes)
        if (node->host_list_index >= 0) return false;
    if (machines != nullptr) {
        machines->refresh(step);
        machines->begin_probe();
    }
    const int table = n->machine_table.size();
    const bool reservations = n->global_reservation_path.count() > 0;
    // The task slots free on the machines of the node's vector: the
    // machines with at least `least` of them, and the sum over all; the
    // count stops at `enough` such machines or `enough_total` slots.
    auto count = [&](int node, int least, int enough, long enough_total, int &with_least,
                     long &total) {
        with_least = 0;
        total = 0;
        if (machines != nullptr) {
            for (const SlotMachines::Entry &e : machines->node(node)) {
                if (with_least >= enough || total >= enough_total) break;
                const int free = machines->slots(e, least, reservations);
                if (free <= 0) continue;
                total += free;
                if (free >= least) with_least++;
            }
            return;
        }
        if (node >= step->_node_machines.size() || step->_node_machines[node] == nullptr) return;
        const BitVector &v = *step->_node_machines[node];
        const int bits = std::min(v.size(), table);
        for (int b = 0; b < bits && with_least < enough && total < enough_total; b++) {
            if (!v.test(b)) continue;
            cmMachine *m = n->machine_table[b];
            if (m == nullptr) continue;
            const int free = free_slots(step, m, least, reservations);
            if (free <= 0) continue;
            total += free;
            if (free >= least) with_least++;
        }
    };
    int with_least = 0;
    long total = 0;
    if (step->stepVars().blocking_type != 0) {
        // Packing and blocking deal the first node's tasks onto machines,
        // no more on one than its free slots.
        if (step->stepVars().blocking_type != 1 && step->stepVars().blocking_factor <= 0)
            return false;
        const int tasks = nodes[0]->min_instances;
        count(0, 1, 0x7fffffff, tasks, with_least, total);
        return total < tasks;
    }
    if (!step->task_geometry.empty()) {
        // A task group takes a machine of the first node's vector with
        // room for its tasks: at least the smallest group must fit
        // somewhere.
        int least = 0x7fffffff;
        for (Node *node : nodes) least = std::min(least, node->initiatorCount(0));
        count(0, least, 1, 0x7fffffffL, with_least, total);
        return with_least < 1;
    }
    for (size_t i = 0; i < nodes.size(); i++) {
        const int wanted = nodes[i]->min_instances;
        if (wanted <= 0) continue;
        count(static_cast<int>(i), nodes[i]->initiatorCount(0), wanted, 0x7fffffffL, with_least,
              total);
        if (with_least < wanted) return true;
    }
    return false;
}

}  // namespace placement
