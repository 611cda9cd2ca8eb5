#include "cm/scheduler/MachineWalkOrder.h"

#include <algorithm>
#include <cmath>

#include "cm/state/NegotiatorContext.h"
#include "cm/state/cmMachine.h"

std::atomic<uint64_t> MachineWalkOrder::_moves{0};

namespace {
thread_local MachineWalkOrder *current_order = nullptr;
}  // namespace

MachineWalkOrder::Scope::Scope() : CycleScope(current_order) {}

MachineWalkOrder::Order MachineWalkOrder::build(NegotiatorContext *n) {
    auto order = std::make_shared<std::vector<cmMachine *>>();
    if (n == nullptr) return order;
    std::vector<cmMachine *> others;
    order->reserve(static_cast<size_t>(n->serverpath.count()));
    BT_Path::List list(0, 5);
    for (void *e = n->serverpath.path.locate_first(list); e != nullptr;
         e = n->serverpath.path.locate_next(list)) {
        cmMachine *m = static_cast<cmMachine *>(e);
        (m->virtuallyPreemptedStepCount != 0 ? *order : others).push_back(m);
    }
    order->insert(order->end(), others.begin(), others.end());
    return order;
}

MachineWalkOrder::Order MachineWalkOrder::now(NegotiatorContext *n) {
    MachineWalkOrder *c = current_order;
    if (c == nullptr) return build(n);
    const uint64_t changes = n != nullptr ? n->serverpath.tree.changes() : 0;
    const uint64_t moves = _moves.load(std::memory_order_relaxed);
    if (c->_order == nullptr || c->_of != n || c->_seen_changes != changes ||
        c->_seen_moves != moves) {
        c->_order = build(n);
        c->_of = n;
        c->_seen_changes = changes;
        c->_seen_moves = moves;
        c->_builds++;
    }
    return c->_order;
}

uint64_t MachineWalkOrder::builds() {
    return current_order != nullptr ? current_order->_builds : 0;
}

namespace {

// Where m stands in the order, found by its priority before the move
// (each part of the order is sorted by priority, then name); the whole
// order is searched when that does not find it.
std::vector<cmMachine *>::iterator locate(std::vector<cmMachine *> &order, cmMachine *m,
                                          double prio_before) {
    if (!std::isnan(prio_before)) {
        auto freed_end = std::find_if(order.begin(), order.end(), [](cmMachine *x) {
            return x->virtuallyPreemptedStepCount == 0;
        });
        const bool freed = m->virtuallyPreemptedStepCount != 0;
        auto first = freed ? order.begin() : freed_end;
        auto last = freed ? freed_end : order.end();
        const float prio = static_cast<float>(prio_before);
        const char *name = m->name().data();
        // Ordered before m as the path compared them (machine_prio_compare).
        auto before = [prio, name](cmMachine *x) {
            if (x->machprio != prio) return x->machprio > prio;
            return strcmpx(x->name().data(), name) < 0;
        };
        auto at = std::partition_point(first, last, before);
        if (at != last && *at == m) return at;
    }
    return std::find(order.begin(), order.end(), m);
}

}  // namespace

void MachineWalkOrder::machine_moved(NegotiatorContext *n, cmMachine *m, uint64_t changes_before,
                                     double prio_before) {
    MachineWalkOrder *c = current_order;
    if (c == nullptr || n == nullptr || c->_order == nullptr || c->_of != n ||
        c->_seen_changes != changes_before ||
        c->_seen_moves != _moves.load(std::memory_order_relaxed))
        return;
    // A walk still holding the order keeps it as it is.
    std::shared_ptr<std::vector<cmMachine *>> order =
        c->_order.use_count() == 1 ? std::const_pointer_cast<std::vector<cmMachine *>>(c->_order)
                                   : std::make_shared<std::vector<cmMachine *>>(*c->_order);
    auto at = locate(*order, m, prio_before);
    if (at == order->end()) {
        c->_order = nullptr;  // not the path's order after all: built at the next walk
        return;
    }
    if (!(m->state_flags & cmMachine::ON_SERVERPATH)) {
        order->erase(at);
    } else {
        // Its new place in the order without it: the machines freed by a
        // virtual preemption lead, each part in the server path's order.
        // It is moved there by rotating the machines between its old and
        // new places, not by an erase and an insert of the whole tail.
        std::vector<cmMachine *> &v = *order;
        const size_t from = static_cast<size_t>(at - v.begin());
        const size_t others = v.size() - 1;  // the order without m
        auto without = [&](size_t k) { return v[k < from ? k : k + 1]; };
        size_t freed_end = 0;
        while (freed_end < others && without(freed_end)->virtuallyPreemptedStepCount != 0)
            freed_end++;
        const bool freed = m->virtuallyPreemptedStepCount != 0;
        size_t lo = freed ? 0 : freed_end, hi = freed ? freed_end : others;
        while (lo < hi) {
            const size_t mid = lo + (hi - lo) / 2;
            if (machine_prio_compare(without(mid), m) < 0)
                lo = mid + 1;
            else
                hi = mid;
        }
        const size_t to = lo;
        if (to > from)
            std::rotate(v.begin() + static_cast<ptrdiff_t>(from),
                        v.begin() + static_cast<ptrdiff_t>(from + 1),
                        v.begin() + static_cast<ptrdiff_t>(to + 1));
        else if (to < from)
            std::rotate(v.begin() + static_cast<ptrdiff_t>(to),
                        v.begin() + static_cast<ptrdiff_t>(from),
                        v.begin() + static_cast<ptrdiff_t>(from + 1));
    }
    c->_order = std::move(order);
    c->_seen_changes = n->serverpath.tree.changes();
}
