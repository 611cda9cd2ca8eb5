/*
 * Sorts the server path into virtually preempted machines and the rest, and caches the result per
 * thread while a scope is open. A walk calls now(), which compares the negotiator, the tree's
 * change count and the preemption counter with those stored at the last build, and calls build()
 * on any mismatch.
 */
#include "cm/backfill/MachineWalkOrder.h"

#include "cm/daemon/cm.h"
#include "cm/state/cmMachine.h"

std::atomic<uint64_t> MachineWalkOrder::_moves{0};

namespace {
thread_local MachineWalkOrder *current_order = nullptr;
}  // namespace

MachineWalkOrder::Scope::Scope() {
    // An inner scope leaves _own null, so its destructor does not clear the outer one's order.
    if (current_order != nullptr) return;
    _own = std::make_unique<MachineWalkOrder>();
    current_order = _own.get();
}

MachineWalkOrder::Scope::~Scope() {
    if (_own != nullptr && current_order == _own.get()) current_order = nullptr;
}

MachineWalkOrder::Order MachineWalkOrder::build(cm *n) {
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
    // Both groups keep path order: a, b, c with only b preempted gives b, a, c.
    order->insert(order->end(), others.begin(), others.end());
    return order;
}

MachineWalkOrder::Order MachineWalkOrder::now(cm *n) {
    MachineWalkOrder *c = current_order;
    if (c == nullptr) return build(n);
    const uint64_t changes = n != nullptr ? n->serverpath.tree.changes() : 0;
    // Read before build(), so a move counted during the build still differs from the stored value
    // later.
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
