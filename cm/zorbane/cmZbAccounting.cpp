// The use counters of the Zorbane model: what a partition requires of its
// components, charging and releasing it now and over the backfill window,
// carrying the window forward, the wipe at the cycle start, the
// reservation counters and the reservation-include marks.
#include "cm/zorbane/cmZbBP.h"
#include "cm/zorbane/cmZbMachine.h"
#include "cm/zorbane/cmZbPartition.h"
#include "cm/zorbane/cmZbPartitionManager.h"
#include "cm/zorbane/cmZbSwitch.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"

namespace {

// A miss gives null instead of an error, so callers test the result: walk_reserved logs it and
// gives up with 1, while the switch step of the real charge logs it and goes on with the next
// switch.
template <class V>
V *lookup(Hashtable<string, V *> &table, const string &id) {
    auto f = table.find(id);
    return f == table.end() ? nullptr : f->value;
}

template <class T, class F>
void each(ContextList<T> &list, F f) {
    // cur is the list position that next moves on, and the count is read once before the walk. So
    // f must not remove elements, and elements it appended would not be visited.
    UiLink<T> *cur = nullptr;
    for (int i = 0, n = list.count(); i < n; i++) f(list._list.next(cur));
}

// The names serve as the signature in the counter log lines of virtualByRequirements, which has
// one body for both of its operations. The real charge and release pass their own full signatures
// instead.
const char *op_name(cmZbCounterOp op) {
    switch (op) {
        case ZB_CHARGE_REAL:
            return "decreaseRealResourcesByRequirements";
        case ZB_RELEASE_REAL:
            return "increaseRealResourcesByRequirements";
        case ZB_CHARGE_VIRTUAL:
            return "decreaseVirtualResourcesByRequirements";
        case ZB_RELEASE_VIRTUAL:
            return "increaseVirtualResourcesByRequirements";
    }
    return "";
}

// A base partition's node cards, as the negotiator's own.
template <class F>
void each_card(cmZbBP &bp, F f) {
    // The list is typed for the model's base class and the cast is unchecked, so node_cards of a
    // cmZbBP must hold nothing but cmZbNodeCard objects.
    each(bp.node_cards, [&](ZbNodeCard *nc) { f(static_cast<cmZbNodeCard *>(nc)); });
}

// The window counters of a node card or a base partition, sized anew.
template <class T>
void reset_virtual(T &x, int n) {
    x.exclusive.resetVirtual(n);
    x.steps_running.resetVirtual(n);
    x.reserved_whole.resetVirtual(n);
    x.reserved_part.resetVirtual(n);
}

// A node card's or a base partition's use by partitions, forgotten.
template <class T>
void wipe_partition_data(T &x) {
    x.exclusive.wipe();
    x.steps_running.wipe();
    x.reserved_whole.wipe();
    x.reserved_part.wipe();
    x.current_partition_id = "";
    x.currentPartitionState(0);
    x.reuse_weight = 0;
}

// The direction is a template argument, so raising a requirement and taking it back run through
// the same walk and cannot drift apart in which counters they touch.
template <bool Up>
void count_one(cmZbCounter &c) {
    if (Up)
        c.increaseRequirement(1);
    else
        c.decreaseRequirement(1);
}

// What partition p requires of a node card: its I/O nodes (a partition
// smaller than the card) or the whole card.
template <bool Up>
void nc_requirements(cmZbNodeCard *nc, cmZbPartition *p) {
    // A card counts as 32. A partition of 16 with two I/O nodes raises both nodes' exclusive by 1
    // and leaves the card's exclusive alone; one of 32 raises the card's exclusive and no I/O
    // node. The loop takes the partition's whole I/O node list, not the card's, so it counts right
    // when a partition below 32 names a single card.
    if (p->size < 32) {
        for (cmZbIONode *io : p->ions) {
            if (Up)
                io->increaseRequirementsOnResources();
            else
                io->decreaseRequirementsOnResources();
        }
    } else {
        count_one<Up>(nc->exclusive);
    }
    // Raised in both cases, so a card shared by several sub-card partitions shows how many of them
    // use it although its exclusive requirement stays untouched.
    count_one<Up>(nc->steps_running);
}

// What partition p requires of a base partition: all of it, or (small)
// its node cards and the quarters they start.
template <bool Up>
void bp_requirements(cmZbBP *bp, cmZbPartition *p) {
    // A partition that is not small requires the base partition as a whole, and its cards and
    // quarters get no requirement of their own. A small one leaves the base partition's exclusive
    // alone and puts the requirement on the cards it names.
    if (!p->small) {
        count_one<Up>(bp->exclusive);
    } else {
        for (cmZbNodeCard *nc : p->ncs) {
            if (Up)
                nc->increaseRequirementsOnResources(p);
            else
                nc->decreaseRequirementsOnResources(p);
        }
        // Only entries 0 and 4 of the partition's card list are looked at. With eight cards both
        // can reach a quarter; with four or fewer, entry 0 alone. The size test must come before
        // the indexing, and a card without a quarter_link is passed over.
        for (size_t first : {size_t(0), size_t(4)}) {
            if (p->ncs.size() <= first || !p->ncs[first]->quarter_link) continue;
            if (Up)
                p->ncs[first]->quarter_link->increaseRequirementsOnResources();
            else
                p->ncs[first]->quarter_link->decreaseRequirementsOnResources();
        }
    }
    count_one<Up>(bp->steps_running);
}

// What a walk over a reserved partition's components does with each: its
// wires, its base partitions whole or in part, its node cards in part (one
// small card: with its I/O nodes, io(io, ionode index, node card index)) or
// whole.
template <class Wire, class WholeBP, class PartBP, class PartNC, class IO, class WholeNC>
struct ReservedWalk {
    // The six callbacks are filled by position, so an initializer must keep this order. Several
    // take the same argument type, and two of them swapped would still compile.
    Wire wire;
    WholeBP whole_bp;
    PartBP part_bp;
    PartNC part_nc;
    IO io;
    WholeNC whole_nc;
};
// Lets ReservedWalk{...} take its six types from the lambdas, whose types cannot be written out.
template <class... F>
ReservedWalk(F...) -> ReservedWalk<F...>;

// 1 (logged under name) at the first component the machine does not know.
template <class Walk>
int walk_reserved(cmZbMachine &m, ZbPartition *rec, const char *name, Walk v) {
    // Components are handed to the callbacks as they are found, not after a first pass that checks
    // the names. When a later name is unknown, the work done on the earlier ones stays, and the 1
    // tells the caller that the walk was cut short.
    for (int i = 0; i < rec->wires.size(); i++) {
        cmZbWire *w = lookup(m.wireHash, rec->wires[i]);
        if (w == nullptr) {
            dprintfx(D_ALWAYS, "RES: %s() ERROR: wire \"%s\" not found in zb machine\n", name,
                     rec->wires[i].data());
            return 1;
        }
        v.wire(w);
    }
    for (int i = 0; i < rec->base_partitions.size(); i++) {
        cmZbBP *bp = lookup(m.bpHash, rec->base_partitions[i]);
        if (bp == nullptr) {
            dprintfx(D_ALWAYS, "RES: %s() ERROR: bp \"%s\" not found in zb machine\n", name,
                     rec->base_partitions[i].data());
            return 1;
        }
        // A record without node cards means whole base partitions. With cards, the base partition
        // is visited as partly used, and the card names are then looked up in that base
        // partition's own table.
        if (rec->node_cards.size() == 0) {
            v.whole_bp(bp);
            continue;
        }
        v.part_bp(bp);
        for (int k = 0; k < rec->node_cards.size(); k++) {
            cmZbNodeCard *nc = lookup(bp->nodeCardHash, rec->node_cards[k]);
            if (nc == nullptr) {
                dprintfx(D_ALWAYS,
                         "RES: %s() ERROR: nc \"%s\" not found in bp \"%s\" of zb machine\n", name,
                         rec->node_cards[k].data(), bp->id.data());
                return 1;
            }
            // One card and a size below 32 is the sub-card case. One card with size 16 and two I/O
            // node names gives part_nc once and io twice, with j 0 and 1 and k 0. One card with
            // size 32, or two cards of whatever size, goes to whole_nc and the I/O node names are
            // not read.
            if (rec->node_cards.size() != 1 || rec->size >= 32) {
                v.whole_nc(nc);
                continue;
            }
            v.part_nc(nc);
            for (int j = 0; j < rec->ionode_names.size(); j++) {
                // The I/O node is searched by id among this card's own nodes, so a name belonging
                // to another card counts as not found.
                cmZbIONode *io = nullptr;
                for (cmZbIONode *x : nc->ioNodes)
                    if (x->id == rec->ionode_names[j]) io = x;
                if (io == nullptr) {
                    dprintfx(D_ALWAYS,
                             "RES: %s() ERROR: IONode \"%s\" not found in NC \"%s\" of zb "
                             "machine\n",
                             name, rec->ionode_names[j].data(), nc->id.data());
                    return 1;
                }
                v.io(io, j, k);
            }
        }
    }
    return 0;
}

}  // namespace

// ------------------------------------------------------------ I/O node

void cmZbIONode::trace(const char *signature) {
    dprintfx(D_ZORBANE, "ZB: ION=%s: %s in %s\n", location.data(), string(exclusive).data(),
             signature);
}

void cmZbIONode::initializeRequirementsOnResources() {
    exclusive.resetRequirement();
    trace("void cmZbIONode::initializeRequirementsOnResources()");
}
void cmZbIONode::increaseRequirementsOnResources() {
    exclusive.increaseRequirement(1);
    trace("void cmZbIONode::increaseRequirementsOnResources()");
}
void cmZbIONode::decreaseRequirementsOnResources() {
    exclusive.decreaseRequirement(1);
    trace("void cmZbIONode::decreaseRequirementsOnResources()");
}
// No amount is passed: the counter works from the requirement gathered in it beforehand by
// increaseRequirementsOnResources. The signature is that of the machine operation that started the
// walk, so the log shows the cause.
void cmZbIONode::byRequirements(cmZbCounterOp op, const char *signature) {
    exclusive.apply(op, location.data());
    trace(signature);
}
// Sizes both window counters, the use by partitions and the use by reservations, with the same n,
// so that they cover the same window.
void cmZbIONode::initializeVirtualResourcesFromVirtualSpace(const int &n) {
    exclusive.resetVirtual(n);
    reserved.resetVirtual(n);
    trace("void cmZbIONode::initializeVirtualResourcesFromVirtualSpace(const int&)");
}
void cmZbIONode::cleanPartitionData() {
    exclusive.wipe();
    reserved.wipe();
    current_partition_id = "";
    current_partition_state = rm_to_ZbPartitionState_t(0);
    trace("void cmZbIONode::cleanPartitionData()");
}

// ------------------------------------------------------------ node card

void cmZbNodeCard::initializeRequirementsOnResources() {
    // The reset reaches down to the card's I/O nodes, whichever partition raised them, so
    // requirements of several partitions cannot be cleared one at a time this way.
    exclusive.resetRequirement();
    steps_running.resetRequirement();
    for (cmZbIONode *io : ioNodes) io->initializeRequirementsOnResources();
    log_counters("void cmZbNodeCard::initializeRequirementsOnResources()");
}

void cmZbNodeCard::increaseRequirementsOnResources(cmZbPartition *p) {
    nc_requirements<true>(this, p);
    log_counters("void cmZbNodeCard::increaseRequirementsOnResources(cmZbPartition*)");
}

void cmZbNodeCard::decreaseRequirementsOnResources(cmZbPartition *p) {
    nc_requirements<false>(this, p);
    log_counters("void cmZbNodeCard::decreaseRequirementsOnResources(cmZbPartition*)");
}

// There are three cases. A null p applies the operation to every I/O node of the card; a p below
// 32 to that partition's I/O nodes; a p of 32 or more to no I/O node, since nc_requirements put
// its requirement on the card. The card's own two counters are applied in each case.
void cmZbNodeCard::byRequirements(cmZbCounterOp op, cmZbPartition *p, const char *signature) {
    if (p == nullptr) {
        for (cmZbIONode *io : ioNodes) io->byRequirements(op, signature);
    } else if (p->size < 32) {
        for (cmZbIONode *io : p->ions) io->byRequirements(op, signature);
    }
    exclusive.apply(op, location.data());
    steps_running.apply(op, location.data());
    log_counters(signature);
}

void cmZbNodeCard::initializeVirtualResourcesFromVirtualSpace(const int &n) {
    for (cmZbIONode *io : ioNodes) io->initializeVirtualResourcesFromVirtualSpace(n);
    reset_virtual(*this, n);
    log_counters("void cmZbNodeCard::initializeVirtualResourcesFromVirtualSpace(const int&)");
}

void cmZbNodeCard::cleanPartitionData() {
    for (cmZbIONode *io : ioNodes) io->cleanPartitionData();
    wipe_partition_data(*this);
}

// Switching on marks the card and its I/O nodes and leaves partly_included as it was. Switching
// off clears that mark too, so a card does not stay partly included after its whole mark is
// dropped.
void cmZbNodeCard::reservationInclude(bool on) {
    included = on;
    for (cmZbIONode *io : ioNodes) io->included = on;
    if (!on) partly_included = false;
}

void cmZbNodeCard::initializeReservationIncludeResources() {
    reservationInclude(false);
    partly_included = false;
}

// ------------------------------------------------------------ base partition

void cmZbBP::log_counters(const char *signature) {
    dprintfx(D_ZORBANE, "ZB: BP=%s: ex: %s in %s\n", id.data(), string(exclusive).data(),
             signature);
    dprintfx(D_ZORBANE, "ZB: BP=%s: ru: %s in %s\n", id.data(), string(steps_running).data(),
             signature);
}

// Resets the quarters and cards along with the base partition's own counters, because a small
// partition leaves its exclusive requirement down there and not at this level.
void cmZbBP::initializeRequirementsOnResources() {
    exclusive.resetRequirement();
    steps_running.resetRequirement();
    for (cmZbQuarter &q : quarters) q.initializeRequirementsOnResources();
    each_card(*this, [](cmZbNodeCard *nc) { nc->initializeRequirementsOnResources(); });
    log_counters("void cmZbBP::initializeRequirementsOnResources()");
}

void cmZbBP::increaseRequirementsOnResources(cmZbPartition *p) {
    bp_requirements<true>(this, p);
    log_counters("void cmZbBP::increaseRequirementsOnResources(cmZbPartition*)");
}

void cmZbBP::decreaseRequirementsOnResources(cmZbPartition *p) {
    bp_requirements<false>(this, p);
    log_counters("void cmZbBP::decreaseRequirementsOnResources(cmZbPartition*)");
}

// A null p takes in all cards and quarters. A small p takes in the cards it names but still all
// quarters. Any other p touches neither, as bp_requirements put its whole requirement on the two
// counters applied at the end.
void cmZbBP::byRequirements(cmZbCounterOp op, cmZbPartition *p, const char *signature) {
    if (p == nullptr) {
        each_card(*this, [&](cmZbNodeCard *nc) { nc->byRequirements(op, nullptr, signature); });
        for (cmZbQuarter &q : quarters) q.byRequirements(op);
    } else if (p->small) {
        for (cmZbNodeCard *nc : p->ncs) nc->byRequirements(op, p, signature);
        for (cmZbQuarter &q : quarters) q.byRequirements(op);
    }
    exclusive.apply(op, id.data());
    steps_running.apply(op, id.data());
    log_counters(signature);
}

void cmZbBP::initializeVirtualResourcesFromVirtualSpace(const int &n) {
    each_card(*this, [&](cmZbNodeCard *nc) { nc->initializeVirtualResourcesFromVirtualSpace(n); });
    for (cmZbQuarter &q : quarters) q.initializeVirtualResourcesFromVirtualSpace(n);
    reset_virtual(*this, n);
    log_counters("void cmZbBP::initializeVirtualResourcesFromVirtualSpace(const int&)");
}

// Covers the cards, their I/O nodes and the quarters as well, since use by small partitions is
// recorded on those levels.
void cmZbBP::cleanPartitionData() {
    each_card(*this, [](cmZbNodeCard *nc) { nc->cleanPartitionData(); });
    for (cmZbQuarter &q : quarters) q.cleanPartitionData();
    wipe_partition_data(*this);
}

void cmZbBP::reservationInclude(bool on) {
    included = on;
    each_card(*this, [&](cmZbNodeCard *nc) { nc->reservationInclude(on); });
}

void cmZbBP::initializeReservationIncludeResources() {
    reservationInclude(false);
    // Unlike the card's version, the base partition's reservationInclude(false) leaves its own
    // partly_included standing, so it has to be cleared here.
    partly_included = false;
}

// ------------------------------------------------------------ wire

void cmZbWire::initializeVirtualResourcesFromVirtualSpace(const int &n) {
    exclusive.resetVirtual(n);
    reserved.resetVirtual(n);
}

void cmZbWire::cleanPartitionData() {
    exclusive.wipe();
    reserved.wipe();
    current_partition_id = "";
    currentPartitionState(0);
    reuse_weight = 0;
}

// ------------------------------------------------------------ machine

int cmZbMachine::initializeRequirementsOnResources(cmZbPartition *p) {
    // With a partition, just its base partitions, wires and own counter are reset; with null, the
    // whole machine and the partitions known to the manager, if there is one.
    if (p != nullptr) {
        for (cmZbBP *bp : p->bps) bp->initializeRequirementsOnResources();
        for (cmZbWire *w : p->wire_list) w->initializeRequirementsOnResources();
        p->initializeRequirementsOnResources();
    } else {
        each(bps, [](ZbBP *b) { static_cast<cmZbBP *>(b)->initializeRequirementsOnResources(); });
        each(wires,
             [](ZbWire *w) { static_cast<cmZbWire *>(w)->initializeRequirementsOnResources(); });
        if (partition_manager != nullptr)
            partition_manager->forEach(
                [](cmZbPartition *q) { q->initializeRequirementsOnResources(); });
    }
    // Gives back the references taken by increaseRequirementsOnResourcesBy. The whole list is
    // emptied even when p names a single partition, so this ends the gathering for all partitions
    // in it.
    for (cmZbPartition *q : requirement_partitions) q->rel_ref(nullptr);
    requirement_partitions.clear();
    return 0;
}

// First step of a charge or release: it only gathers requirements in the counters, and a later
// ...ByRequirements call applies them. A null p is accepted and does nothing.
int cmZbMachine::increaseRequirementsOnResourcesBy(cmZbPartition *p) {
    if (p == nullptr) return 0;
    for (cmZbBP *bp : p->bps) bp->increaseRequirementsOnResources(p);
    for (cmZbWire *w : p->wire_list) w->increaseRequirementsOnResources();
    p->increaseRequirementsOnResources();
    // The list keeps the partition beyond this call, so it takes a reference that is given back
    // when the list is emptied. A partition added twice is listed twice and holds two references,
    // which the release loops match one for one.
    p->get_ref(nullptr);
    requirement_partitions.push_back(p);
    return 0;
}

int cmZbMachine::decreaseRequirementsOnResourcesBy(cmZbPartition *p) {
    if (p == nullptr) return 0;
    for (cmZbBP *bp : p->bps) bp->decreaseRequirementsOnResources(p);
    for (cmZbWire *w : p->wire_list) w->decreaseRequirementsOnResources();
    p->decreaseRequirementsOnResources();
    return 0;
}

// Applies the gathered requirements to the real counters, then writes the id and state of the
// gathered partitions onto the components they use, and finally empties the list. The step is
// recorded only when p is given.
int cmZbMachine::decreaseRealResourcesByRequirements(cmStep *step, cmZbPartition *p) {
    const char *sig =
        "int cmZbMachine::decreaseRealResourcesByRequirements(cmStep*, cmZbPartition*)";
    if (p != nullptr) {
        for (cmZbBP *bp : p->bps) bp->byRequirements(ZB_CHARGE_REAL, nullptr, sig);
        for (cmZbWire *w : p->wire_list) w->byRequirements(ZB_CHARGE_REAL);
        p->step = step;
    } else {
        each(bps, [&](ZbBP *b) {
            static_cast<cmZbBP *>(b)->byRequirements(ZB_CHARGE_REAL, nullptr, sig);
        });
        each(wires, [](ZbWire *w) { static_cast<cmZbWire *>(w)->byRequirements(ZB_CHARGE_REAL); });
    }
    // This part works from the gathered list and not from p, so a partition that was not passed to
    // increaseRequirementsOnResourcesBy gets neither its marks on the machine nor its own counter
    // charged.
    for (cmZbPartition *q : requirement_partitions) {
        each(q->switches, [&](ZbSwitch *qs) {
            cmZbSwitch *ms = lookup(switchHash, qs->id);
            if (ms == nullptr) {
                dprintfx(D_ALWAYS,
                         "ZB: ERROR in %s: switch \"%s\" of partition \"%s\" not found in hash\n",
                         sig, qs->id.data(), q->id.data());
                // Leaves the lambda for this one switch only. The partition's other switches are
                // still handled, and the function still returns 0.
                return;
            }
            each(qs->connections, [&](ZbPortConnection *qc) {
                bool matched = false;
                each(ms->connections, [&](ZbPortConnection *mc) {
                    // A connection is known by its pair of ports. If the machine's switch already
                    // has 1 to 2, that entry takes on the partition's id and state; if the
                    // partition also uses 3 to 4 and the switch lacks it, a new entry is appended.
                    if (mc->from_port == qc->from_port && mc->to_port == qc->to_port) {
                        mc->partition_id = q->id;
                        mc->partition_state = q->state;
                        matched = true;
                    }
                });
                // The insertion waits until the inner walk is over, so the list is not extended
                // while it is being walked.
                if (!matched) {
                    ZbPortConnection *pc = new ZbPortConnection();
                    pc->from_port = qc->from_port;
                    pc->to_port = qc->to_port;
                    pc->partition_id = q->id;
                    pc->partition_state = q->state;
                    ms->connections.insert_last(pc);
                }
            });
        });
        for (cmZbBP *bp : q->bps) {
            // A small partition is named on its cards and not on the base partition, whose single
            // id field could not tell several small partitions apart.
            if (!q->small) {
                bp->current_partition_id = q->id;
                bp->current_partition_state = q->state;
            } else {
                for (cmZbNodeCard *nc : q->ncs) {
                    nc->current_partition_id = q->id;
                    nc->current_partition_state = q->state;
                }
            }
        }
        for (cmZbWire *w : q->wire_list) {
            w->current_partition_id = q->id;
            w->current_partition_state = q->state;
        }
        q->decreaseRealResourcesByRequirements();
    }
    // The references are dropped in a loop of their own, after the last use of the partitions'
    // ids, states and component lists.
    for (cmZbPartition *q : requirement_partitions) q->rel_ref(nullptr);
    requirement_partitions.clear();
    return 0;
}

// Passes p on to the base partitions, so for a small partition the release is confined to its own
// cards. With null, no base partition or wire counter changes, and just the gathered partitions'
// own counters are released.
int cmZbMachine::increaseRealResourcesByRequirements(cmZbPartition *p) {
    const char *sig = "int cmZbMachine::increaseRealResourcesByRequirements(cmZbPartition*)";
    if (p != nullptr) {
        for (cmZbBP *bp : p->bps) bp->byRequirements(ZB_RELEASE_REAL, p, sig);
        for (cmZbWire *w : p->wire_list) w->byRequirements(ZB_RELEASE_REAL);
    }
    for (cmZbPartition *q : requirement_partitions) {
        q->increaseRealResourcesByRequirements();
        // A partition must not be touched after this line within its turn, as the reference that
        // held it here is gone; the list itself is cleared right after the loop.
        q->rel_ref(nullptr);
    }
    requirement_partitions.clear();
    return 0;
}

// Unlike the real operations, this leaves the gathered requirements, the list and its references
// in place. The same requirements can thus be charged to the window and released again, until a
// real operation or initializeRequirementsOnResources empties the list.
void cmZbMachine::virtualByRequirements(cmZbPartition *p, cmZbCounterOp op) {
    const char *sig = op_name(op);
    if (p != nullptr) {
        for (cmZbBP *bp : p->bps) bp->byRequirements(op, nullptr, sig);
        for (cmZbWire *w : p->wire_list) w->byRequirements(op);
        // With a partition given, its own counter is applied directly and the gathered list is not
        // read, so it need not be the only one gathered.
        p->exclusive.apply(op, p->id.data());
        return;
    }
    each(bps, [&](ZbBP *b) { static_cast<cmZbBP *>(b)->byRequirements(op, nullptr, sig); });
    each(wires, [&](ZbWire *w) { static_cast<cmZbWire *>(w)->byRequirements(op); });
    for (cmZbPartition *q : requirement_partitions) q->exclusive.apply(op, q->id.data());
}

int cmZbMachine::decreaseVirtualResourcesByRequirements(cmZbPartition *p) {
    virtualByRequirements(p, ZB_CHARGE_VIRTUAL);
    return 0;
}

int cmZbMachine::increaseVirtualResourcesByRequirements(cmZbPartition *p) {
    virtualByRequirements(p, ZB_RELEASE_VIRTUAL);
    return 0;
}

// Gives the same n to the base partitions, the wires and the manager's partitions, so that their
// window counters agree in size. Without a partition manager the machine's components are still
// done.
int cmZbMachine::initializeVirtualResourcesFromVirtualSpace(const int &n) {
    each(bps,
         [&](ZbBP *b) { static_cast<cmZbBP *>(b)->initializeVirtualResourcesFromVirtualSpace(n); });
    each(wires, [&](ZbWire *w) {
        static_cast<cmZbWire *>(w)->initializeVirtualResourcesFromVirtualSpace(n);
    });
    if (partition_manager != nullptr)
        partition_manager->forEach(
            [&](cmZbPartition *q) { q->initializeVirtualResourcesFromVirtualSpace(n); });
    return 0;
}

int cmZbMachine::cleanPartitionData() {
    each(bps, [](ZbBP *b) { static_cast<cmZbBP *>(b)->cleanPartitionData(); });
    each(switches, [](ZbSwitch *s) { static_cast<cmZbSwitch *>(s)->cleanPartitionData(); });
    each(wires, [](ZbWire *w) { static_cast<cmZbWire *>(w)->cleanPartitionData(); });
    return 0;
}

// Uses apply_one, so no requirements have to be gathered first. Two base partitions without cards
// change reserved_whole on both by one; one base partition with a single card and size 16 changes
// reserved_part on both of them and reserved on the named I/O nodes. The partition use counters
// are left alone. A null record gives 1.
int cmZbMachine::byReservedPartition(ZbPartition *rec, cmZbCounterOp op, const char *name) {
    if (rec == nullptr) return 1;
    return walk_reserved(
        *this, rec, name,
        ReservedWalk{
            [&](cmZbWire *w) { w->reserved.apply_one(op, w->id.data()); },
            [&](cmZbBP *bp) { bp->reserved_whole.apply_one(op, bp->id.data()); },
            [&](cmZbBP *bp) { bp->reserved_part.apply_one(op, bp->id.data()); },
            [&](cmZbNodeCard *nc) { nc->reserved_part.apply_one(op, nc->location.data()); },
            [&](cmZbIONode *io, int, int) { io->reserved.apply_one(op, io->location.data()); },
            [&](cmZbNodeCard *nc) { nc->reserved_whole.apply_one(op, nc->location.data()); }});
}

// This and the next three take no lock themselves; changeReservedPartitionStatus holds the machine
// lock for writing around the two real ones.
int cmZbMachine::decreaseRealResourcesByReservedPartition(ZbPartition *rec) {
    return byReservedPartition(rec, ZB_CHARGE_REAL, "decreaseRealResourcesByReservedPartition");
}
int cmZbMachine::increaseRealResourcesByReservedPartition(ZbPartition *rec) {
    return byReservedPartition(rec, ZB_RELEASE_REAL, "increaseRealResourcesByReservedPartition");
}
int cmZbMachine::decreaseVirtualResourcesByReservedPartition(ZbPartition *rec) {
    return byReservedPartition(rec, ZB_CHARGE_VIRTUAL,
                               "decreaseVirtualResourcesByReservedPartition");
}
int cmZbMachine::increaseVirtualResourcesByReservedPartition(ZbPartition *rec) {
    return byReservedPartition(rec, ZB_RELEASE_VIRTUAL,
                               "increaseVirtualResourcesByReservedPartition");
}

// Status 1 charges the reservation and 0 releases it; a status of 2, for example, is turned down
// with 1 before the lock is taken. The hold lasts to the end of the function, so the counters
// change under it, and the result is that of the walk.
int cmZbMachine::changeReservedPartitionStatus(ZbPartition *rec, int status) {
    if (rec == nullptr || (status != 0 && status != 1)) return 1;
    MZ_WRITE_HOLD(hold, zb_machine_lock, "zb_machine.lock");
    return status == 1 ? decreaseRealResourcesByReservedPartition(rec)
                       : increaseRealResourcesByReservedPartition(rec);
}

// Has to run before the marks for a new request are set, because addReservationToIncludeResources
// only adds marks. Clearing the base partitions takes their cards and I/O nodes along.
int cmZbMachine::initializeReservationIncludeResources() {
    each(bps, [](ZbBP *b) { static_cast<cmZbBP *>(b)->initializeReservationIncludeResources(); });
    each(wires, [](ZbWire *w) { static_cast<cmZbWire *>(w)->included = false; });
    return 0;
}

// Calls for several reservations add up to the union of their components. A whole base partition
// or card is marked down to its I/O nodes, while one used in part gets partly_included, so that
// its other components do not pass as included. On 1, the marks set before the unknown name
// remain.
int cmZbMachine::addReservationToIncludeResources(const string &rid, ZbPartition *rec) {
    const char *name = "addReservationToIncludeResources";
    if (rec == nullptr) {
        dprintfx(D_ALWAYS,
                 "RES: addReservationToIncludeResources() ERROR: invoked with reservation %s which "
                 "has NULL partition object\n",
                 rid.data());
        return 1;
    }
    dprintfx(D_FULLDEBUG, "RES: addReservationToIncludeResources(%s)\n", rid.data());
    return walk_reserved(
        *this, rec, name,
        ReservedWalk{[](cmZbWire *w) { w->included = true; },
                     [](cmZbBP *bp) { bp->reservationInclude(true); },
                     [](cmZbBP *bp) { bp->partly_included = true; },
                     [](cmZbNodeCard *nc) { nc->partly_included = true; },
                     [&](cmZbIONode *io, int j, int k) {
                         // Sets the mark on this I/O node alone; its card was marked as partly
                         // included just before, by the callback for cards in part. The two
                         // indexes serve only to name the node and the card in the log.
                         io->included = true;
                         dprintfx(D_ZORBANE,
                                  "RES: ION: addReservationToIncludeResources(): IONode \"%s\" of "
                                  "NC \"%s\" in reservation %s is included.\n",
                                  rec->ionode_names[j].data(), rec->node_cards[k].data(),
                                  rid.data());
                     },
                     [](cmZbNodeCard *nc) { nc->reservationInclude(true); }});
}
