// The wiring record, the mask helpers and the table of wirings: for every
// dimension, connection and set of positions of the line through the
// origin, the wires that join them, found by a breadth-first search over
// the line's switch-to-switch wires.
#include "cm/zorbane/cmZbWiring.h"

#include <deque>

#include "cm/zorbane/cmZbMachine.h"
#include "coremz/runtime/debug.h"

// --------------------------------------------------------------- record

void cmZbWiring::setWires(const std::vector<cmZbWire *> &wires, std::vector<cmZbBP *> bps) {
    // Names and order start afresh, but bits already set in wire_mask stay, so the caller hands in
    // a cleared mask.
    wire_names = string();
    bp_names = string();
    wire_order.clear();
    for (cmZbBP *b : bps) bp_names += b->id + " ";
    for (cmZbWire *w : wires) {
        // A wire without a place on its line has no bit to set; it still shows up in the order and
        // the names. The mask grows when a position lies beyond its end.
        if (w->linePosition >= 0) {
            if (static_cast<size_t>(w->linePosition) >= wire_mask.size())
                wire_mask.resize(static_cast<size_t>(w->linePosition) + 1, false);
            wire_mask[static_cast<size_t>(w->linePosition)] = true;
        }
        wire_order.push_back(w->linePosition);
        wire_names += w->id + " ";
    }
}

// Number of positions set in bp_mask; the table files a wiring under this count minus one.
int cmZbWiring::bpCount() const {
    int n = 0;
    for (bool b : bp_mask) n += b;
    return n;
}

int cmZbWiring::wireCount() const {
    int n = 0;
    for (bool b : wire_mask) n += b;
    return n;
}

// Masks and wire order come first; verbose adds the counts and the names, which already end in a
// space each.
string cmZbWiring::toString(bool verbose) const {
    string s = "bp_mask: " + mask_text(bp_mask) + " wire_mask: " + mask_text(wire_mask);
    for (int p : wire_order) s += string(" ") + string(p);
    if (verbose) {
        s += string(" : ") + string(bpCount()) + " BPs " + bp_names + ": " + string(wireCount()) +
             " wires " + wire_names;
    }
    return s;
}

// ---------------------------------------------------------------- masks

std::vector<bool> int_to_bit_vector(int v, int n) {
    // Bit i of v becomes position i, so 5 with n = 4 gives positions 0 and 2. Positions from 31 on
    // stay false, which keeps the shift within the value bits of a 32-bit int.
    std::vector<bool> out(static_cast<size_t>(n), false);
    for (int i = 0; i < n && i < 31; i++) out[static_cast<size_t>(i)] = (v >> i) & 1;
    return out;
}

// Position 0 is written first, so the text reads the other way round from binary notation: the
// value 3 over four positions is "1100".
string mask_text(const std::vector<bool> &mask) {
    string s;
    for (bool b : mask) s += b ? "1" : "0";
    return s;
}

// Indices of the set positions in ascending order; empty for an empty mask.
std::vector<int> mask_positions(const std::vector<bool> &mask) {
    std::vector<int> out;
    for (size_t i = 0; i < mask.size(); i++)
        if (mask[i]) out.push_back(static_cast<int>(i));
    return out;
}

namespace {

int count_of(const std::vector<bool> &m) {
    int n = 0;
    for (bool b : m) n += b;
    return n;
}

}  // namespace

// True when the set positions form one run without crossing the end of the line. Empty and full
// masks count as contiguous, and handling them first guarantees that the search for the first set
// position ends.
bool is_contiguous(const std::vector<bool> &m) {
    const int c = count_of(m), n = static_cast<int>(m.size());
    if (c == 0 || c == n) return true;
    int f = 0;
    while (!m[static_cast<size_t>(f)]) f++;
    for (int i = f; i < f + c; i++)
        if (i >= n || !m[static_cast<size_t>(i)]) return false;
    return true;
}

// True when the set positions form one run that crosses from the last position to the first. For
// "1001" the topmost run starts at s = 3, and 3 + 2 > 4, so positions 3 and 0 are checked and
// match. "0110" gives 1 + 2 <= 4 and is refused. A full mask is not a wrap; an empty one is
// accepted.
bool is_contiguous_wrap(const std::vector<bool> &m) {
    const int c = count_of(m), n = static_cast<int>(m.size());
    if (c == 0) return true;
    if (c == n) return false;
    int i = n - 1;
    while (i >= 0 && !m[static_cast<size_t>(i)]) i--;
    while (i >= 0 && m[static_cast<size_t>(i)]) i--;
    const int s = i + 1;
    if (s + c <= n) return false;
    for (int k = s; k < s + c; k++)
        if (!m[static_cast<size_t>(k % n)]) return false;
    return true;
}

// Where a search over this mask starts. A wrapping chain has to begin at the start of its run, so
// "1001" gives 3; with connection 1 the lowest set position is taken, here 0. An empty mask gives
// 0.
int getFirstBPinMask(int connection, const std::vector<bool> &m) {
    const int n = static_cast<int>(m.size());
    if (count_of(m) == 0) return 0;
    if (connection != 1 && is_contiguous_wrap(m)) {
        // A wrapping mask always has its last position set, so stepping down from the end over set
        // positions reaches the start of the run.
        int i = n - 1;
        while (i >= 0 && m[static_cast<size_t>(i)]) i--;
        return i < 0 ? 0 : i + 1;
    }
    for (int i = 0; i < n; i++)
        if (m[static_cast<size_t>(i)]) return i;
    return 0;
}

// --------------------------------------------------------------- search

namespace {

int along(const cmZbBP *b, int d) {
    return d == 0 ? b->grid_position.x : d == 1 ? b->grid_position.y : b->grid_position.z;
}

// Accepts a path that leaves from the first base partition and reaches every position of the mask;
// a TORUS path must also end where it began. Positions outside the mask may be passed through. bps
// is rebuilt on every call, in order of first visit, so it describes a solution only after a true
// result.
bool check_solution(const std::vector<cmZbWire *> &path, const std::vector<bool> &mask,
                    cmZbBP *first, int conn, std::vector<cmZbBP *> &bps) {
    bps.clear();
    if (path.empty()) return false;
    cmZbSwitch *start = path.front()->fromSwitch();
    if (start == nullptr || start->bp != first) return false;
    if (conn == ZB_TORUS) {
        cmZbSwitch *end = path.back()->toSwitch();
        if (end == nullptr || end->bp != first) return false;
    }
    const int d = start->dimension;
    std::vector<bool> seen(mask.size(), false);
    const int fp = along(first, d);
    if (fp >= 0 && static_cast<size_t>(fp) < mask.size() && mask[static_cast<size_t>(fp)]) {
        seen[static_cast<size_t>(fp)] = true;
        bps.push_back(first);
    }
    for (cmZbWire *w : path) {
        cmZbSwitch *t = w->toSwitch();
        if (t == nullptr || t->bp == nullptr) continue;
        const int p = along(t->bp, d);
        if (p < 0 || static_cast<size_t>(p) >= mask.size()) continue;
        if (mask[static_cast<size_t>(p)] && !seen[static_cast<size_t>(p)]) {
            bps.push_back(t->bp);
            seen[static_cast<size_t>(p)] = true;
        }
    }
    return seen == mask;
}

// Adds the wires between base partitions and switches to a path of switch hops. A masked base
// partition gets its wire to the switch before the first hop that leaves it, and its wire from the
// switch after the first hop that reaches it. A MESH hop from 3 to 0 becomes: into the switch of
// 3, the hop, out to 0.
void post_process(const std::vector<cmZbWire *> &path, std::vector<cmZbWire *> &out, int d,
                  int conn, const std::vector<bool> &mask, cmZbBP *first) {
    // A single base partition has no hops. TORUS still loops it through its own switch, while MESH
    // needs no wires.
    if (path.empty()) {
        if (conn == ZB_TORUS) {
            if (cmZbWire *w = first->toSwitchWire(d)) out.push_back(w);
            if (cmZbWire *w = first->fromSwitchWire(d)) out.push_back(w);
        }
        return;
    }
    std::vector<bool> entered(mask.size(), false), left(mask.size(), false);
    for (cmZbWire *w : path) {
        cmZbBP *a = w->fromSwitch()->bp, *b = w->toSwitch()->bp;
        // A negative coordinate turns into a huge size_t here and then fails the size comparisons
        // below.
        const size_t pa = static_cast<size_t>(along(a, d)), pb = static_cast<size_t>(along(b, d));
        if (pa < mask.size() && mask[pa] && !entered[pa]) {
            if (cmZbWire *t = a->toSwitchWire(d)) out.push_back(t);
            entered[pa] = true;
        }
        out.push_back(w);
        if (pb < mask.size() && mask[pb] && !left[pb]) {
            if (cmZbWire *f = b->fromSwitchWire(d)) out.push_back(f);
            left[pb] = true;
        }
    }
}

// Compares wires, not switches: a path may come back to a switch but uses each wire at most once,
// so every path is finite.
bool contains(const std::vector<cmZbWire *> &path, const cmZbWire *w) {
    for (const cmZbWire *p : path)
        if (p == w) return true;
    return false;
}

}  // namespace

// Upper limit on the paths one search may create: 32 wires allow 3 * 32 * 32 = 3072. Zero wires
// are treated as one.
size_t cmZbMachine::search_bound(size_t line_wires) {
    const size_t w = line_wires < 1 ? 1 : line_wires;
    return 3 * w * w;
}

// Finds the wires that join the positions of mask on the line through the origin. Returns 0 with
// the wires appended to out, which is not cleared here, and the base partitions in visiting order
// in bps. Returns 1 and leaves out alone when there is no start or no solution.
int cmZbMachine::findWiring(zb_switch_dimension_t d, zb_connection_t c,
                            const std::vector<bool> &mask, std::vector<cmZbWire *> &out,
                            std::vector<cmZbBP *> &bps) {
    bps.clear();
    const int first = getFirstBPinMask(c, mask);
    cmZbBP *F = d == 0 ? at(first, 0, 0) : d == 1 ? at(0, first, 0) : at(0, 0, first);
    if (F == nullptr) return 1;
    if (dprintf_flag_is_set(D_ZORBANE))
        dprintfx(D_ZORBANE,
                 "ZB: findWiring(dim=%s, conn=%s, bp_mask=\"%s\", first_bp=%s index=%d)\n",
                 enum_to_string(d), enum_to_string(c), mask_text(mask).data(), F->id.data(), first);
    std::vector<cmZbWire *> solution;
    bool found = false;
    // Fewer than two positions need no hops; the empty solution is left to post_process, which
    // knows what each connection wants.
    if (count_of(mask) < 2) {
        bps.push_back(F);
        found = true;
    } else if (cmZbSwitch *s0 = F->getSwitch(d)) {
        // Breadth first over paths of switch-to-switch wires. The paths kept
        // are bounded by three times the wires of the line: a richly cabled
        // line cannot grow the search without limit; a mask not solved
        // within the bound has no solution.
        std::vector<cmZbWire *> *l = line(d, 0, 0);
        const size_t bound = search_bound(l ? l->size() : 0);
        std::deque<std::vector<cmZbWire *>> queue;
        std::vector<cmZbWire *> path;
        cmZbSwitch *s = s0;
        size_t made = 0;
        // Paths leave the queue in order of length, so the first accepted one has the fewest hops.
        // The opening round tests the empty path, which always fails, and then expands the
        // starting switch.
        for (;;) {
            if (::check_solution(path, mask, F, c, bps)) {
                solution = path;
                found = true;
                break;
            }
            for (cmZbWire *w : s->outWires) {
                if (w->toSwitch() == nullptr || contains(path, w)) continue;
                // made counts the paths ever queued, not those waiting. Once the bound is reached
                // nothing more is added, but the paths already queued are still tested before the
                // search gives up.
                if (made >= bound) break;
                std::vector<cmZbWire *> next = path;
                next.push_back(w);
                queue.push_back(next);
                made++;
            }
            if (queue.empty()) break;
            path = queue.front();
            queue.pop_front();
            s = path.back()->toSwitch();
        }
    }
    if (!found) {
        dprintfx(D_ALWAYS, "ZB: findWiring() - no solution for \"%s\"\n", mask_text(mask).data());
        return 1;
    }
    post_process(solution, out, d, c, mask, F);
    if (dprintf_flag_is_set(D_SANDBOX))
        for (size_t k = 0; k < out.size(); k++)
            dprintfx(D_SANDBOX, "ZB:     wire[%d]: %s from=%s:%s to=%s:%s\n", static_cast<int>(k),
                     out[k]->id.data(), out[k]->fromComponentId.data(),
                     enum_to_string(out[k]->from_port), out[k]->toComponentId.data(),
                     enum_to_string(out[k]->to_port));
    return 0;
}

// ---------------------------------------------------------------- table

void cmZbMachine::computeSizeToWirings() {
    // Works in two steps: first the masks worth solving are filed by connection, dimension and
    // count, then a search fills in their wires. The wire index must be complete before this,
    // since mask lengths and bits come from it.
    if (sizeToWirings[0][0] == nullptr) return;
    for (int d = 0; d < 3; d++) {
        const int n = size(d);
        // Up to eleven positions every non-empty mask is tried. Beyond that only values below 2048
        // are, so a line of twelve gets 2047 masks and none with position 11 set.
        const int limit = n <= 10 ? (1 << n) : 2048;
        std::vector<cmZbWire *> *origin = line(d, 0, 0);
        const size_t wire_positions = origin ? origin->size() : 0;
        for (int m = 1; m < limit; m++) {
            cmZbWiring w;
            w.bp_mask = int_to_bit_vector(m, n);
            w.wire_mask.assign(wire_positions, false);
            const int c = w.bpCount();
            // X takes only runs that do not cross the end; other X sets can come from the loops
            // found below. In Y and Z, MESH also takes wrapping runs and TORUS every set: with
            // four positions and count 2 that is four masks against six. Since m starts at 1, c -
            // 1 is never negative.
            if (d == 0) {
                if (is_contiguous(w.bp_mask)) {
                    (*sizeToWirings[ZB_MESH][0])[static_cast<size_t>(c - 1)].push_back(w);
                    (*sizeToWirings[ZB_TORUS][0])[static_cast<size_t>(c - 1)].push_back(w);
                }
            } else {
                if (is_contiguous(w.bp_mask) || is_contiguous_wrap(w.bp_mask))
                    (*sizeToWirings[ZB_MESH][d])[static_cast<size_t>(c - 1)].push_back(w);
                (*sizeToWirings[ZB_TORUS][d])[static_cast<size_t>(c - 1)].push_back(w);
            }
        }
    }
    std::vector<cmZbBP *> bps;
    for (int c = 0; c < 2; c++)
        for (int d = 0; d < 3; d++)
            for (int i = 0; i < size(d); i++) {
                // Derived wirings go into lists of smaller counts, already
                // passed; the list of this count does not change under the
                // walk.
                std::vector<cmZbWiring> &row = (*sizeToWirings[c][d])[static_cast<size_t>(i)];
                for (size_t j = 0; j < row.size(); j++) {
                    std::vector<cmZbWire *> found;
                    findWiring(static_cast<zb_switch_dimension_t>(d),
                               static_cast<zb_connection_t>(c), row[j].bp_mask, found, bps);
                    row[j].setWires(found, bps);
                    // In a closed loop of k base partitions each one brings a wire in and a wire
                    // out, plus k hops if no other switch is passed: 3 * k wires, or 24 for eight.
                    // A detour adds hops and misses this count. X rows are not logged here because
                    // later loops can still change them.
                    if (d != 0) {
                        dprintfx(D_NEGOTIATE, "ZB: sizeToWirings[%s][%s][%d][%d] = %s\n",
                                 enum_to_string(static_cast<zb_connection_t>(c)),
                                 enum_to_string(static_cast<zb_switch_dimension_t>(d)), i,
                                 static_cast<int>(j), row[j].toString(true).data());
                    } else if (c == ZB_TORUS && !bps.empty() && found.size() == 3 * bps.size()) {
                        const int nb = static_cast<int>(bps.size());
                        dprintfx(D_SANDBOX, "ZB: Fully connected TORUS loop in X: %d BPs\n", nb);
                        if (nb > 2) computeSizeToWiringsFromFullyConnectedTorusLoop(found, bps);
                        if (nb > 4) computeSizeToWiringsFromFullyConnectedTorusLoop2(found, bps);
                    }
                }
            }
    // The X tables are printed last, once the derived wirings have been added to rows that the
    // walk had already passed.
    printWiring(ZB_DIM_X, ZB_MESH);
    printWiring(ZB_DIM_X, ZB_TORUS);
}

// Keeps one wiring per mask: an existing entry is replaced only if it has more wires, so on a tie
// the old one stays.
void cmZbMachine::addNewWiring(zb_switch_dimension_t d, zb_connection_t c, const cmZbWiring &w) {
    const int count = w.bpCount();
    std::vector<cmZbWiring> *row = wirings(c, d, count);
    if (row == nullptr) return;
    for (cmZbWiring &old : *row) {
        if (old.bp_mask != w.bp_mask) continue;
        if (old.wireCount() > w.wireCount()) old = w;
        return;
    }
    row->push_back(w);
}

void cmZbMachine::printWiring(zb_switch_dimension_t d, zb_connection_t c) {
    if (sizeToWirings[c][d] == nullptr) return;
    dprintfx(D_NEGOTIATE, "ZB: printWiring: dim=%s conn=%s\n", enum_to_string(d),
             enum_to_string(c));
    for (int i = 0; i < size(d); i++) {
        const std::vector<cmZbWiring> &row = (*sizeToWirings[c][d])[static_cast<size_t>(i)];
        for (size_t j = 0; j < row.size(); j++)
            dprintfx(D_NEGOTIATE, "ZB: sizeToWirings[%s][%s][%d][%d] = %s\n", enum_to_string(c),
                     enum_to_string(d), i, static_cast<int>(j), row[j].toString(true).data());
    }
}

// Starts from the order of w and appends, for every pair of the given X positions wired in both
// directions, those of the two wires that w does not use. A MESH over 0 and 1 that uses the hop 0
// -> 1 gets the hop 1 -> 0 added. A pair wired in one direction only adds nothing.
void cmZbMachine::wireOrderWithExtraSplitWires(const cmZbWiring &w,
                                               const std::vector<int> &positions,
                                               std::vector<int> &out) {
    out = w.wire_order;
    for (size_t a = 0; a < positions.size(); a++)
        for (size_t b = a + 1; b < positions.size(); b++) {
            cmZbBP *pa = at(positions[a], 0, 0), *pb = at(positions[b], 0, 0);
            cmZbSwitch *A = pa ? pa->getSwitch(0) : nullptr, *B = pb ? pb->getSwitch(0) : nullptr;
            if (A == nullptr || B == nullptr) continue;
            // With several parallel wires, the first in outWires order stands for its direction.
            cmZbWire *ab = nullptr, *ba = nullptr;
            for (cmZbWire *x : A->outWires)
                if (ab == nullptr && x->toSwitch() == B) ab = x;
            for (cmZbWire *x : B->outWires)
                if (ba == nullptr && x->toSwitch() == A) ba = x;
            if (ab == nullptr || ba == nullptr) continue;
            for (cmZbWire *x : {ab, ba}) {
                const int p = x->linePosition;
                const bool used = p >= 0 && static_cast<size_t>(p) < w.wire_mask.size() &&
                                  w.wire_mask[static_cast<size_t>(p)];
                if (used) continue;
                dprintfx(D_RESERVATION, "RES: Add extra split wires (lineIndex=%d).\n", p);
                out.push_back(p);
            }
        }
}
