// The machine's cabling: linking switches and wires to their ends, the
// order of the base partitions along each dimension, and the wires of
// every line.
#include <vector>

#include "cm/zorbane/cmZbMachine.h"
#include "coremz/runtime/debug.h"

namespace {

// Coordinate of a base partition along dim: 0 is x, 1 is y, and every other value falls through to
// z.
int grid(const cmZbBP *bp, int dim) {
    return dim == 0 ? bp->grid_position.x : dim == 1 ? bp->grid_position.y : bp->grid_position.z;
}

// True only when each switch has a wire of its own to the other. Wires are directed, so a plain
// ring hop 0 -> 1 without a wire 1 -> 0 does not count.
bool doubly_linked(cmZbSwitch *a, cmZbSwitch *b) {
    bool ab = false, ba = false;
    for (cmZbWire *w : a->outWires)
        if (w->toSwitch() == b) ab = true;
    for (cmZbWire *w : b->outWires)
        if (w->toSwitch() == a) ba = true;
    return ab && ba;
}

}  // namespace

// Fills the pointers that the rest of this code walks: switch to base partition first, then each
// wire to its two ends. Returns 1 for an id that no table knows and 4 for cabling that contradicts
// itself. It stops at the first error, and what was linked before that stays linked.
int cmZbMachine::wireBPsAndSwitches() {
    UiLink<ZbSwitch> *sc = nullptr;
    for (int i = 0, n = switches.count(); i < n; i++) {
        cmZbSwitch *s = static_cast<cmZbSwitch *>(switches._list.next(sc));
        auto found = bpHash.find(s->bp_id);
        if (found == bpHash.end()) {
            dprintfx(D_ALWAYS, "ZB: ERROR - bp %s assigned to switch %s is not found in bp hash.\n",
                     s->bp_id.data(), s->id.data());
            return 1;
        }
        // The link goes both ways: the ordering reads s->bp to turn a chain of switches into base
        // partitions, and the wire index reads bp->switches.
        s->bp = found->value;
        found->value->switches.push_back(s);
        dprintfx(D_ZORBANE, "ZB: wireBPsAndSwitches() switch %s assigned to BP %s\n", s->id.data(),
                 s->bp_id.data());
    }
    UiLink<ZbWire> *wc = nullptr;
    for (int i = 0, n = wires.count(); i < n; i++) {
        cmZbWire *w = static_cast<cmZbWire *>(wires._list.next(wc));
        // The switch hash is asked first, so an id present in both tables means the switch.
        auto resolve = [&](const string &id) -> Context * {
            auto s = switchHash.find(id);
            if (s != switchHash.end()) return s->value;
            auto b = bpHash.find(id);
            if (b != bpHash.end()) return b->value;
            return nullptr;
        };
        Context *from = resolve(w->fromComponentId);
        if (from == nullptr) {
            dprintfx(D_ALWAYS,
                     "ZB: ERROR - wire's %s fromComponentId %s is not found in bp/switch hash.\n",
                     w->id.data(), w->fromComponentId.data());
            return 1;
        }
        Context *to = resolve(w->toComponentId);
        if (to == nullptr) {
            dprintfx(D_ALWAYS,
                     "ZB: ERROR - wire's %s toComponentId %s is not found in bp/switch hash.\n",
                     w->id.data(), w->toComponentId.data());
            return 1;
        }
        // The sub type has to be known before the casts below, since a Context pointer alone does
        // not tell a switch from a base partition.
        const bool from_bp = from->sub_type() == MZ_ZbBP, to_bp = to->sub_type() == MZ_ZbBP;
        // A hop between switches must stay within one dimension, because the searches follow
        // outWires without looking at the dimension again.
        if (!from_bp && !to_bp) {
            cmZbSwitch *a = static_cast<cmZbSwitch *>(from), *b = static_cast<cmZbSwitch *>(to);
            if (a->dimension != b->dimension) {
                dprintfx(
                    D_ALWAYS,
                    "ZB: ERROR - Inconsistent data. Wire %s connects switch=%s dim=%d to switch=%s "
                    "dim=%d of different dimensions.\n",
                    w->id.data(), a->id.data(), static_cast<int>(a->dimension), b->id.data(),
                    static_cast<int>(b->dimension));
                return 4;
            }
        }
        if (from_bp && to_bp) {
            dprintfx(D_ALWAYS,
                     "ZB: ERROR - Inconsistent data. Wire %s connects BP %s to BP %s. Illegal to "
                     "connect "
                     "two BPs.\n",
                     w->id.data(), w->fromComponentId.data(), w->toComponentId.data());
            return 4;
        }
        // The ends are stored only after all checks have passed, so a rejected wire hangs on
        // neither component. The wires are appended in list order, and that order later decides
        // which cycle or path a search finds first.
        w->fromComponent = from;
        if (from_bp)
            static_cast<cmZbBP *>(from)->toSwitchWires.push_back(w);
        else
            static_cast<cmZbSwitch *>(from)->outWires.push_back(w);
        w->toComponent = to;
        if (to_bp)
            static_cast<cmZbBP *>(to)->fromSwitchWires.push_back(w);
        else
            static_cast<cmZbSwitch *>(to)->inWires.push_back(w);
        dprintfx(D_ZORBANE, "ZB: wireBPsAndSwitches() wire %s goes from %s %s to %s %s\n",
                 w->id.data(), from_bp ? "BP" : "switch", w->fromComponentId.data(),
                 to_bp ? "BP" : "switch", w->toComponentId.data());
    }
    return 0;
}

// The three passes build on each other: each one permutes BPs, and the next starts its walk from
// whatever base partition is then at BPs[0]. The X pass can change that one, since it may rotate
// its cycle. The results of the single passes are not passed on.
int cmZbMachine::orderBPsRelativeToTopology() {
    orderBPsRelativeToTopology(ZB_DIM_X);
    orderBPsRelativeToTopology(ZB_DIM_Y);
    orderBPsRelativeToTopology(ZB_DIM_Z);
    printBPOrders();
    return 0;
}

// Finds the order on the one line that starts at BPs[0] and applies it to the whole machine. When
// no order is found, BPs keeps the arrangement it had.
int cmZbMachine::orderBPsRelativeToTopology(zb_switch_dimension_t dim) {
    const int n = size(dim);
    std::vector<cmZbSwitch *> order(static_cast<size_t>(n), nullptr);
    // Y and Z start with rc 1 and so go straight to the plain cable order. X gets there only when
    // its paired order fails; the retry with -1 begins again at BPs[0] and overwrites whatever the
    // failed attempt left in the array.
    int rc = dim == ZB_DIM_X ? computeBPOrderXOrder(dim, n, order.data()) : 1;
    if (rc != 0) rc = computeBPOrderCycle(dim, n, order.data(), -1);
    if (rc != 0) return rc;
    dprintfx(D_ALWAYS, "MZ: ZB: orderBPsRelativeToTopology dim=%d dim_size=%d\n",
             static_cast<int>(dim), n);
    for (int i = 0; i < n; i++)
        dprintfx(D_ALWAYS, "MZ: ZB: switch=%s bp=%s\n", order[i]->id.data(),
                 order[i]->bp->id.data());
    applyBPOrder(order.data(), dim);
    return 0;
}

// Linear search of the half-open range from begin up to, but not including, end.
bool cmZbMachine::SWinSWs(cmZbSwitch *s, cmZbSwitch **begin, cmZbSwitch **end) {
    for (cmZbSwitch **p = begin; p != end; p++)
        if (*p == s) return true;
    return false;
}

// Depth-first search for a closed tour through n different switches along outgoing wires. Callers
// pass k = -1 to start at the switch of BPs[0]; inside the recursion order[0..k] is the chain
// chosen so far. Returns 0 with the tour in order, or 1 when there is none. Among several tours,
// the first in outWires order wins.
int cmZbMachine::computeBPOrderCycle(zb_switch_dimension_t dim, int n, cmZbSwitch **order, int k) {
    if (n < 1) return 1;
    if (k == -1) {
        cmZbSwitch *first = BPs[0] ? BPs[0]->getSwitch(dim) : nullptr;
        if (first == nullptr) return 1;
        order[0] = first;
        k = 0;
    }
    cmZbSwitch *s = order[k];
    // A full chain counts only if its last switch has a wire back to the first. A line of one has
    // nothing to close and succeeds without a wire.
    if (k == n - 1) {
        if (n == 1) return 0;
        for (cmZbWire *w : s->outWires)
            if (w->toSwitch() == order[0]) return 0;
        return 1;
    }
    for (cmZbWire *w : s->outWires) {
        cmZbSwitch *t = w->toSwitch();
        if (t == nullptr || SWinSWs(t, order, order + k + 1)) continue;
        // A failed branch needs no undoing: the next candidate overwrites this slot, and the
        // membership test looks only at entries up to k.
        order[k + 1] = t;
        if (computeBPOrderCycle(dim, n, order, k + 1) == 0) return 0;
    }
    return 1;
}

// Turns the cable cycle into an order where split pairs sit side by side. With eight switches
// cabled 0 1 2 ... 7 and the pairs (0,1) (7,2) (6,3) (5,4), the result is 0 1 7 2 6 3 5 4. Returns
// non-zero when there is no cycle or a pair lacks its double link; order may have been rotated by
// then.
int cmZbMachine::computeBPOrderXOrder(zb_switch_dimension_t dim, int n, cmZbSwitch **order) {
    int rc = computeBPOrderCycle(dim, n, order, -1);
    if (rc != 0) {
        dprintfx(D_ALWAYS,
                 "ZB: ERROR - computeBPOrderXOrder() cycle not detected at dim=%d, err=%d\n",
                 static_cast<int>(dim), rc);
        return rc;
    }
    if (n > 1) {
        int first = -1;
        // Looks for the first neighbours wired both ways and rotates the cycle so that they become
        // entries 0 and 1. The modulo also covers the pair made of the last and the first entry.
        for (int i = 0; i < n && first < 0; i++)
            if (doubly_linked(order[i], order[(i + 1) % n])) first = i;
        if (first < 0) {
            dprintfx(D_ALWAYS,
                     "ZB: ERROR - computeBPOrderXOrder() ZB split wires incorrectly configured.\n");
            return 1;
        }
        std::vector<cmZbSwitch *> rotated(static_cast<size_t>(n));
        for (int i = 0; i < n; i++) rotated[static_cast<size_t>(i)] = order[(first + i) % n];
        for (int i = 0; i < n; i++) order[i] = rotated[static_cast<size_t>(i)];
    }
    // With entries 0 and 1 as the first pair, the others must face each other across the cycle:
    // for n = 8 these are (2,7), (3,6) and (4,5). For n below 4 there is nothing left to check.
    for (int j = 2; j <= n / 2; j++) {
        if (!doubly_linked(order[j], order[n + 1 - j])) {
            dprintfx(D_ALWAYS,
                     "ZB: ERROR - computeBPOrderXOrder() ZB split wires incorrectly configured.\n");
            return 1;
        }
    }
    // Takes entries alternately from the back and the front of the cycle: s = 0 gives 0 and 1, s =
    // 1 gives n-1 and 2. An odd n leaves one entry without a partner, which goes last: n = 5
    // becomes 0 1 4 2 3.
    if (n > 2) {
        std::vector<cmZbSwitch *> rebuilt;
        for (int s = 0; s < n / 2; s++) {
            rebuilt.push_back(order[(n - s) % n]);
            rebuilt.push_back(order[s + 1]);
        }
        if (n % 2 == 1) rebuilt.push_back(order[(n + 1) / 2]);
        for (int i = 0; i < n; i++) order[i] = rebuilt[static_cast<size_t>(i)];
    }
    return 0;
}

// Moves whole planes of the machine, not just the line that was walked. src[e][p] is the old
// coordinate whose base partitions move to position p along e; for the X order 0 1 7 2 6 3 5 4,
// new x = 2 is filled from old x = 7. All of src is read before any grid position is rewritten.
int cmZbMachine::applyBPOrder(cmZbSwitch **order, zb_switch_dimension_t dim) {
    const int sx = X(), sy = Y(), sz = Z();
    std::vector<int> src[3];
    for (int e = 0; e < 3; e++) {
        const int n = size(e);
        for (int p = 0; p < n; p++) {
            cmZbBP *b;
            // Only dim takes its coordinates from the order found. The other two read the base
            // partitions on the axes through the origin, which gives back p itself as long as grid
            // positions match the indices.
            if (e == dim)
                b = order[p]->bp;
            else
                b = BPs[e == 0 ? p : e == 1 ? p * sx : p * sx * sy];
            src[e].push_back(b ? grid(b, e) : p);
        }
    }
    // A separate array is needed because BPs is still the source while the new arrangement is
    // being built.
    std::vector<cmZbBP *> fresh(static_cast<size_t>(sx * sy * sz), nullptr);
    for (int k = 0; k < sz; k++)
        for (int j = 0; j < sy; j++)
            for (int i = 0; i < sx; i++) {
                const int xs = src[0][static_cast<size_t>(i)], ys = src[1][static_cast<size_t>(j)],
                          zs = src[2][static_cast<size_t>(k)];
                if (xs < 0 || ys < 0 || zs < 0 || xs >= sx || ys >= sy || zs >= sz) continue;
                cmZbBP *b = BPs[xs + sx * ys + sx * sy * zs];
                if (b == nullptr) continue;
                const int index = i + sx * j + sx * sy * k;
                fresh[static_cast<size_t>(index)] = b;
                b->grid_position.x = i;
                b->grid_position.y = j;
                b->grid_position.z = k;
                // Maps the physical location, which never changes here, to the new index in BPs,
                // so it has to be rewritten together with the grid position.
                rmToMZloc[b->location.x + sx * b->location.y + sx * sy * b->location.z] = index;
            }
    for (size_t i = 0; i < fresh.size(); i++) {
        if (fresh[i] == nullptr) {
            dprintfx(
                D_ALWAYS,
                "ZB: ERROR - applyBPOrder() BP structure missing BP. Perhaps order[] is corrupt\n");
            return 1;
        }
        BPs[i] = fresh[i];
    }
    return 0;
}

// Logs the same array three times, each time with another coordinate running fastest. On a 2x2x1
// machine the Y pass prints the indices 0, 2, 1, 3.
int cmZbMachine::printBPOrders() {
    const int sx = X(), sy = Y(), sz = Z(), n = sx * sy * sz;
    auto line = [&](int x, int y, int z) {
        const int i = x + sx * y + sx * sy * z;
        dprintfx(D_ALWAYS, "MZ: ZB: BPs[%d]=%s\n", i, BPs[i] ? BPs[i]->id.data() : "NULL");
    };
    dprintfx(D_ALWAYS, "MZ: ZB: %d BPs ordered along X-lines:\n", n);
    for (int z = 0; z < sz; z++)
        for (int y = 0; y < sy; y++)
            for (int x = 0; x < sx; x++) line(x, y, z);
    dprintfx(D_ALWAYS, "MZ: ZB: %d BPs ordered along Y-lines:\n", n);
    for (int z = 0; z < sz; z++)
        for (int x = 0; x < sx; x++)
            for (int y = 0; y < sy; y++) line(x, y, z);
    dprintfx(D_ALWAYS, "MZ: ZB: %d BPs ordered along Z-lines:\n", n);
    for (int y = 0; y < sy; y++)
        for (int x = 0; x < sx; x++)
            for (int z = 0; z < sz; z++) line(x, y, z);
    return 0;
}

// Needs a list that is already sorted. Among equal wires the newest goes in front: inserting 3
// into 1 3 3 puts it at index 1.
void cmZbMachine::insertWireToWireIndex(cmZbWire *w, std::vector<cmZbWire *> &list) {
    // After the last element that is less than the new wire, before all
    // that are not.
    size_t at = list.size();
    while (at > 0 && !(*list[at - 1] < *w)) at--;
    list.insert(list.begin() + static_cast<long>(at), w);
}

namespace {

// Cell [i][j] is read at i * b + j, so b must be the extent of the second index, such as Z() for
// the X lines. Prints only under D_ZORBANE, and the caller asks for D_FULLDEBUG as well.
void print_wire_index(std::vector<cmZbWire *> *cells, int a, int b, const char *letter) {
    if (!dprintf_flag_is_set(D_ZORBANE)) return;
    for (int i = 0; i < a; i++)
        for (int j = 0; j < b; j++) {
            const std::vector<cmZbWire *> &l = cells[i * b + j];
            for (size_t k = 0; k < l.size(); k++)
                dprintfx(D_ZORBANE, "ZB: wireIndexToWire_%s[%d][%d][%d]=%s\n", letter, i, j,
                         static_cast<int>(k), l[k]->id.data());
        }
}

}  // namespace

// Collects the wires of every line in sorted order and numbers them. Lines are chosen by grid
// coordinates, so the base partitions must have their final order first. The numbers become the
// bit positions of wire masks.
void cmZbMachine::computeWireIndices() {
    if (wireIndexToWire[0] == nullptr) return;
    for (int x = 0; x < X(); x++)
        for (int y = 0; y < Y(); y++)
            for (int z = 0; z < Z(); z++) {
                cmZbBP *bp = at(x, y, z);
                if (bp == nullptr) continue;
                auto cell = [&](int d) {
                    return d == 0 ? line(0, y, z) : d == 1 ? line(1, x, z) : line(2, x, y);
                };
                // A wire leaves exactly one component, so taking the outgoing wires of the
                // switches and of the base partition files each wire once. Wires that end in a
                // base partition come in through the switch they leave.
                for (cmZbSwitch *s : bp->switches)
                    for (cmZbWire *w : s->outWires) {
                        std::vector<cmZbWire *> *l = cell(s->dimension > 2 ? 2 : s->dimension);
                        if (l) insertWireToWireIndex(w, *l);
                    }
                for (cmZbWire *w : bp->toSwitchWires) {
                    const int d = w->zbDimension();
                    std::vector<cmZbWire *> *l = cell(d == 0 ? 0 : d == 1 ? 1 : 2);
                    if (l) insertWireToWireIndex(w, *l);
                }
            }
    // Numbering waits until all lists are complete, because each insertion can shift the wires
    // behind it. The counts are those of the lines per dimension: one X line for every pair of y
    // and z, and so on.
    const int cells[3] = {Y() * Z(), X() * Z(), X() * Y()};
    for (int d = 0; d < 3; d++)
        for (int c = 0; c < cells[d]; c++) {
            std::vector<cmZbWire *> &l = wireIndexToWire[d][c];
            for (size_t k = 0; k < l.size(); k++) l[k]->linePosition = static_cast<int>(k);
        }
    if (dprintf_flag_is_set(D_FULLDEBUG)) {
        print_wire_index(wireIndexToWire[0], Y(), Z(), "X");
        print_wire_index(wireIndexToWire[1], X(), Z(), "Y");
        print_wire_index(wireIndexToWire[2], X(), Y(), "Z");
    }
}
