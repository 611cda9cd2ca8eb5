// A step's machines, its queued orders, the oldest protocol version of its
// machines, its return to Idle and its dependency.
#include <algorithm>
#include <vector>

#include "cm/state/NegotiatorContext.h"
#include "cm/state/PreemptMarks.h"
#include "cm/state/cmJob.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "coremz/config/Expr.h"
#include "coremz/config/ExprEval.h"
#include "coremz/model/Machine.h"
#include "coremz/model/Node.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/debug.h"

// A null machine ends the list of its own node only; the search goes on with the next node. A null
// argument is answered with 0.
int cmStep::usesMachine(cmMachine *m) {
    if (m == nullptr) return 0;
    for (const auto &node : _node_usages)
        for (const NodeMachineUsage &u : node) {
            if (u.machine == nullptr) break;
            if (u.machine == m) return 1;
        }
    return 0;
}

int cmStep::usesMachine(BTreeManager<cmMachine, cmMachine> &tree) {
    BT_Path::List list(0, 5);
    for (void *e = tree.path.locate_first(list); e != nullptr; e = tree.path.locate_next(list))
        if (usesMachine(static_cast<cmMachine *>(e))) return 1;
    return 0;
}

// Each machine found comes with a reference, which is given back before the result is looked at,
// so the early return leaks nothing. A machine that is not a cmMachine turns into null in the cast
// and counts as not used.
int cmStep::usesMachine(Vector<string> &names) {
    static const char *sig = "bool cmStep::usesMachine(Vector<string>&)";
    for (int i = 0; i < names.size(); i++) {
        Machine *found = Machine::find_machine(names[i].data());
        if (found == nullptr) {
            dprintfx(D_ALWAYS, "%s: Machine %s was not found.\n", sig, names[i].data());
            continue;
        }
        int uses = usesMachine(dynamic_cast<cmMachine *>(found));
        found->rel_ref(sig);
        if (uses) return 1;
    }
    return 0;
}

// The nodes and _node_usages are walked side by side, and the shorter one ends the walk. The mark
// sits on the machine itself and is shared by all steps, so two comparisons must not run at the
// same time.
void set_preempt_marks(cmStep *step, int mark) {
    UiLink<Node> *cur = nullptr;
    size_t i = 0;
    for (Node *n = step->nodes._list.next(cur); n != nullptr;
         n = step->nodes._list.next(cur), i++) {
        if (i >= step->_node_usages.size()) break;
        for (const NodeMachineUsage &u : step->_node_usages[i])
            if (u.machine != nullptr) u.machine->preempt_mark = mark;
    }
}

// Marks this step's machines and looks for a mark among the other's, which spares comparing every
// pair. Clearing must come first, or it would wipe the marks on shared machines. With this on m0
// and m1 and the other on m1 and m2, m1 is cleared, marked and then found.
int cmStep::sharesMachinesWithStep(cmStep *other) {
    if (other == nullptr) return 0;
    set_preempt_marks(other, 0);
    set_preempt_marks(this, 1);
    int shared = 0;
    for (const auto &node : other->_node_usages) {
        for (const NodeMachineUsage &u : node)
            if (u.machine != nullptr && u.machine->preempt_mark) {
                shared = 1;
                break;
            }
        if (shared) break;
    }
    set_preempt_marks(this, 0);
    return shared;
}

void cmStep::removeMachines() {
    // Only the inner lists are emptied; the outer one keeps its length, so its indexes still match
    // the nodes.
    for (auto &node : _node_usages) node.clear();
    _machine_list.clear();
}

// ------------------------------------------------------------ active orders

namespace {

int order_count(const cmStep *s) { return s->rareOrDefaults().active_orders.count(); }

void lock_orders(cmStep *s, const char *sig) {
    dprintfx(D_LOCKING, "%s: Attempting to get activeTransactions lock, value = %d\n", sig,
             order_count(s));
    s->activeOrdersLock().p();
    dprintfx(D_LOCKING, "%s: Got activeTransactions lock, value = %d\n", sig, order_count(s));
}

void unlock_orders(cmStep *s, const char *sig) {
    dprintfx(D_LOCKING, "%s: Releasing activeTransactions lock, value = %d\n", sig, order_count(s));
    s->activeOrdersLock().v();
}

}  // namespace

void cmStep::enqueued(OutboundTransAction *t) {
    static const char *sig = "void cmStep::enqueued(OutboundTransAction*)";
    if (t == nullptr) return;
    lock_orders(this, sig);
    // The list's own reference, taken before the order is entered. dequeued() or
    // purgeTransActions() gives it back, whichever removes the order.
    int n = t->get_ref(sig);
    dprintfx(D_LOCKING, "%s: Transaction reference count incremented to %d\n", sig, n);
    rare().active_orders.insert_last(t);
    unlock_orders(this, sig);
}

void cmStep::dequeued(OutboundTransAction *t) {
    static const char *sig = "void cmStep::dequeued(OutboundTransAction*)";
    if (t == nullptr) return;
    // A step that never had an order queued has no record to look in.
    RareParts *parts = rareIfMade();
    if (parts == nullptr) return;
    UiList<OutboundTransAction> &orders = parts->active_orders;
    lock_orders(this, sig);
    bool found = false;
    UiLink<OutboundTransAction> *cur = nullptr;
    for (OutboundTransAction *a = orders.next(cur); a != nullptr; a = orders.next(cur))
        if (a == t) {
            found = true;
            break;
        }
    // An order that purgeTransActions() has already taken off no longer has a reference from this
    // list, so releasing it here would take away someone else's.
    if (!found) {
        unlock_orders(this, sig);
        return;
    }
    orders.delete_elem(t);
    unlock_orders(this, sig);
    // Released outside the lock, as this may be the last reference; t must not be used afterwards.
    int n = t->rel_ref(sig);
    dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n", sig, n);
}

void cmStep::purgeTransActions() {
    static const char *sig = "void cmStep::purgeTransActions()";
    RareParts *parts = rareIfMade();
    if (parts == nullptr || parts->active_orders.count() == 0) return;
    dprintfx(D_FULLDEBUG, "Step %s purging %d transactions before terminating.\n", id().data(),
             parts->active_orders.count());
    std::vector<OutboundTransAction *> orders;
    // The orders are moved to a local list under the lock and purged without it. A call to
    // dequeued() during the purge can then take the lock, finds nothing, and leaves the single
    // release to the loop below.
    lock_orders(this, sig);
    while (OutboundTransAction *t = parts->active_orders.delete_first()) orders.push_back(t);
    unlock_orders(this, sig);
    for (OutboundTransAction *t : orders) {
        // Off its queue unsent when it is still waiting there.
        if (MachineQueue *q = t->queue()) q->purge(t);
        t->purge();
        t->rel_ref(sig);
    }
}

// The version can only go down here: with 5 stored and machines at 7 and 4, the result is 4.
void cmStep::updateOldestMZVersion() {
    for (cmMachine *m : _machine_list) {
        int v = m->getLastKnownVersion();
        if (oldest_version > v) {
            dprintfx(D_NEGOTIATE,
                     "The Oldest MZ version of Step is %d  and the MZ verison  on the machine (%s) "
                     "assigned to Step is %d.\n",
                     oldest_version, m->name().data(), v);
            oldest_version = v;
        }
    }
}

void cmStep::transformStep() {
    // Both values are taken before restoreStepToIdle(), which may change the nodes and the
    // geometry; the comparison afterwards decides whether the cached machine bits are out of date.
    const int node_count = nodes._list.count();
    const bool had_geometry = !task_geometry.empty();
    restoreStepToIdle(false);
    if (nodes._list.count() == node_count && (!had_geometry || !task_geometry.empty())) return;
    dprintfx(D_ALWAYS,
             "Step %s node count modified when step returned to IDLE, new node count = %d.\n",
             id().data(), nodes._list.count());
    // Without a geometry the entries of all former nodes are dropped, with one only entry 0. If
    // four nodes become one, that is entries 0 to 3, hence the old count.
    int last = task_geometry.empty() ? node_count : 1;
    dropNodeMachines(0, last);
    _map_time = 0;
    _hostlist_index = 0;
}

// Tells whether the dependency can be evaluated, not whether it holds: the computed value is
// ignored. No dependency gives 1, a text that cannot be parsed gives 0.
int cmStep::dependencyCanBeEvaluated() {
    if (!(flags & FLAG_DEPENDENCY) || dependency.empty()) return 1;
    // The text is parsed on its own: it cannot close a surrounding
    // statement and add terms of its own.
    EXPR *e = scan_rhs("DEPENDENCY", dependency.data());
    if (e == nullptr) return 0;
    int value = 0;
    int rc = evaluate_bool(e, &value, _cm_job, this);
    free_expr(e);
    return rc == 0 ? 1 : 0;
}

void cmStep::shareNodeMachines(std::shared_ptr<const std::vector<BitVector>> shared, int count) {
    // Has to come before the new pointer is stored, because dropNodeMachines() decides by the old
    // one whether the entries are to be deleted.
    dropNodeMachines(0, _node_machines.size());
    if (shared == nullptr) return;
    if (count > static_cast<int>(shared->size())) count = static_cast<int>(shared->size());
    if (_node_machines.size() < count) _node_machines.resize(count);
    _shared_node_machines = std::move(shared);
    // The entries point straight into the shared vector, which the shared pointer keeps alive. The
    // const_cast does not make them writable: call ownNodeMachines() before changing any bits.
    for (int i = 0; i < count; i++)
        _node_machines[i] =
            const_cast<BitVector *>(&(*_shared_node_machines)[static_cast<size_t>(i)]);
}

void cmStep::ownNodeMachines() {
    if (_shared_node_machines == nullptr) return;
    for (int i = 0; i < _node_machines.size(); i++)
        if (_node_machines[i] != nullptr) _node_machines[i] = new BitVector(*_node_machines[i]);
    // Let go only after the copies are made, since they read from the shared bits. From here on
    // the entries are owned and get deleted.
    _shared_node_machines.reset();
}

// The range excludes last and is cut to the existing entries. Owned bits are deleted, shared ones
// only unlinked.
void cmStep::dropNodeMachines(int first, int last) {
    if (last > _node_machines.size()) last = _node_machines.size();
    for (int i = first < 0 ? 0 : first; i < last; i++) {
        if (_shared_node_machines == nullptr) delete _node_machines[i];
        _node_machines[i] = nullptr;
    }
    // Shared bits are forgotten once no entry points into them.
    if (_shared_node_machines != nullptr) {
        bool any = false;
        // While a single entry still points into the shared bits they must be kept; otherwise that
        // entry would dangle and later be deleted as if it were owned.
        for (int i = 0; i < _node_machines.size(); i++) any = any || _node_machines[i] != nullptr;
        if (!any) _shared_node_machines.reset();
    }
}

void cmStep::ownNodeQualified() {
    if (_shared_qualified == nullptr) return;
    const std::vector<int> &shared = *_shared_qualified;
    const int n = static_cast<int>(shared.size());
    _node_qualified.clear();
    // The size test also protects the address of element 0, which does not exist in an empty
    // vector. If the resize does not reach n, the values are inserted one by one.
    if (n > 0 && _node_qualified.resize(n) == n) {
        std::copy(shared.begin(), shared.end(), &_node_qualified[0]);
    } else {
        for (int i = 0; i < n; i++) _node_qualified.insert(shared[static_cast<size_t>(i)]);
    }
    _shared_qualified.reset();
}
