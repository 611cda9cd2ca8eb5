// Small partitions: a part of one base partition (16, 32, 64, 128 or 256
// compute nodes), packed onto the base partitions and quarters already the
// busiest so that whole base partitions stay free for large steps. Also the
// placement on an idle partition the negotiator may reuse.
#include <algorithm>
#include <cstdarg>
#include <functional>

#include "cm/scheduler/Scheduler.h"
#include "cm/state/cmStep.h"
#include "cm/zorbane/cmZbBP.h"
#include "cm/zorbane/cmZbCycleStart.h"
#include "cm/zorbane/cmZbPartition.h"
#include "cm/zorbane/cmZbPartitionManager.h"
#include "cm/zorbane/cmZbPlacement.h"
#include "coremz/runtime/debug.h"
#include "util/VirtualSpaces.h"

namespace {

const char *const SMALL = "ZB: schedule_zorbane_by_small: %s";

// Records the text and logs it; false, for the callers' tests.
bool refused(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats once into text, which goes to SchedulingReasons through zb_scheduling_reason() and then
// to the debug log. The log call passes it as the argument of SMALL's %s, so a percent sign inside
// a component's name isn't read as a format. The constant false lets a test write "return
// refused(...)"; the loops ignore it and continue.
bool refused(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const string text = zb_scheduling_reason(fmt, ap);
    va_end(ap);
    dprintfx(D_FULLDEBUG, SMALL, text.data());
    return false;
}

// The word for a component in use: set aside for a top dog when the window
// starts now, reaches later and the component is free now.
const char *in_use(bool free_now) {
    // All three conditions must hold for the top-dog wording. With current_index 0, last_index 3
    // and free_now true the answer is "set aside for top-dog"; with last_index 0 the window has no
    // later part and the same component is "busy". Callers work out free_now from counts at index
    // 0.
    const VirtualSpaces *vs = virtual_spaces();
    return vs->current_index == 0 && vs->last_index > 0 && free_now ? "set aside for top-dog"
                                                                    : "busy";
}

// Zero and negative bindings both count as unbound.
bool bound(cmStep *step) { return step->reservation_binding > 0; }

// Borrows everything it points to: bp is the character data of the base partition's id, so a Card
// must not outlive that string or a change to it. The walks build one per card and drop it within
// the iteration.
struct Card {
    cmZbNodeCard *nc;
    const char *q;
    const char *bp;
};

// Stricter than the test on base partitions, which also admits ZB_BP_ERROR: here any state other
// than UP refuses the card.
bool card_up(const Card &c) {
    if (c.nc->state == ZB_NODE_CARD_UP) return true;
    return refused("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is not UP (state = %s).\n",
                   c.nc->id.data(), c.q, c.bp, enum_to_string(c.nc->state));
}

// The set-aside test comes first and applies to bound and unbound steps alike. The membership test
// concerns bound steps alone, and whatfor 1 waives it but not the first test.
bool card_reservation(const Card &c, cmStep *step, int whatfor) {
    if (!c.nc->reserved_whole.testVirtual(1, 1))
        return refused(
            "NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is set aside for advance "
            "reservation.\n",
            c.nc->id.data(), c.q, c.bp);
    if (bound(step) && !c.nc->included && whatfor != 1)
        return refused(
            "NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is not part of advance reservation.\n",
            c.nc->id.data(), c.q, c.bp);
    return true;
}

// Free for a partition of 32 or more compute nodes.
bool card_free(const Card &c) {
    // Both counters must be below 1, so a single running step is enough to refuse the card. Size
    // 16 doesn't come through here, because cards() lets two such steps share a card.
    if (c.nc->exclusive.getVirtual() < 1 && c.nc->steps_running.getVirtual() < 1) return true;
    const bool now = c.nc->exclusive.getVirtual(0) == 0 && c.nc->steps_running.getVirtual() <= 0;
    return refused("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is %s.\n", c.nc->id.data(), c.q,
                   c.bp, in_use(now));
}

int ionode_sum(const cmZbQuarter &q) {
    int n = 0;
    for (cmZbNodeCard *nc : q.nodeCards) n += int(nc->ioNodes.size());
    return n;
}

}  // namespace

namespace {

// The index is cast straight to the enum, so the values of zb_quarter_t have to run in the same
// order as bp->quarters, from 0 to 3.
const char *qname(int q) { return enum_to_string(static_cast<zb_quarter_t>(q)); }

// The base partitions that may hold a small partition, the busiest first
// (those with no step running after every busy one, in table order).
std::vector<cmZbBP *> small_candidates(cmZbMachine *machine, int bp_count, cmStep *step, int size,
                                       int whatfor) {
    // Filters and sorts in one pass. A base partition that fails a test is skipped with continue,
    // so only its first failure is reported. The pointers returned still belong to the machine,
    // and a null BPs table gives an empty list.
    std::vector<cmZbBP *> cands;
    for (int i = 0; i < bp_count && machine->BPs != nullptr; i++) {
        cmZbBP *bp = machine->BPs[i];
        if (bp == nullptr) continue;
        const char *b = bp->id.data();
        // A base partition in ERROR may still have usable parts, so it stays in the running; its
        // node cards are tested one by one in card_up() later.
        if (bp->state != ZB_BP_UP && bp->state != ZB_BP_ERROR) {
            string text;
            dprintfToBuf(text, D_NOHEADER, "BP \"%s\" is in %s state.\n", b,
                         enum_to_string(bp->state));
            SchedulingReasons::add(text);
            continue;
        }
        if (bp->drained || bp->drained_mark) {
            refused("BP \"%s\" is on drain list.\n", b);
            continue;
        }
        // The minimum itself is allowed: with min_partition_size 32, a request for 16 is refused
        // here and one for 32 goes on.
        if (size < bp->min_partition_size) {
            refused("BP \"%s\" has insufficient I/O nodes to support partitions of size %d.\n", b,
                    size);
            continue;
        }
        if (!zb_class_may_use(step, bp)) {
            refused("BP \"%s\" cannot be used by job class.\n", b);
            continue;
        }
        if (!bp->reserved_whole.testVirtual(1, 1)) {
            dprintfx(D_FULLDEBUG,
                     "ZB: schedule_zorbane_by_small: BP \"%s\" is set aside for "
                     "advance reservation.\n",
                     b);
            continue;
        }
        // A partly included base partition passes, because card_reservation() later decides card
        // by card which of its parts a bound step may have.
        if (bound(step) && !bp->included && !bp->partly_included && whatfor != 1) {
            refused("BP \"%s\" is not part of advance reservation.\n", b);
            continue;
        }
        if (!zb_requirements_satisfied(step, bp)) {
            refused("BP \"%s\" fails zb_requirements check.\n", b);
            continue;
        }
        // An exclusive use covers the whole base partition, so none of its parts is looked at.
        // Running steps alone don't exclude it; they move it forward in the list below.
        if (bp->exclusive.getVirtual() >= 1) {
            // in_use() returns a C string; wrapping it in std::string makes this a comparison of
            // text and not of pointers. The word "busy" here must stay the same as the one in
            // in_use().
            if (std::string(in_use(bp->exclusive.getVirtual(0) == 0)) == "busy")
                refused("BP \"%s\" is busy.\n", b);
            else
                refused("BP \"%s\" is set aside for top-dog.\n", b);
            continue;
        }
        // Insertion sort, highest count first. The strict < puts a newcomer behind its equals,
        // which keeps table order among ties. Counts 0, 2, 1, 2 for A, B, C, D build up as A; B A;
        // B C A; B D C A. A count of 0 skips the search and is appended.
        const int r = bp->steps_running.getVirtual();
        auto at = cands.end();
        if (r > 0)
            at = std::find_if(cands.begin(), cands.end(),
                              [&](cmZbBP *c) { return c->steps_running.getVirtual() < r; });
        cands.insert(at, bp);
    }
    return cands;
}

// One search for a small partition: each usable part of the candidates
// offered in turn, the best kept, the walk stopped once one will do.
struct SmallSearch {
    // by_small() fills the fields from here to type by position in a braced list, so reordering or
    // inserting a member means changing that list too.
    cmZbPlacement &placement;
    cmZbMachine *machine;
    // Whether the candidates are weighed for reuse (asked at each offer).
    std::function<bool()> weigh;
    cmStep *step;
    int size;
    int whatfor;
    int type;
    // Owned by the search while it runs: evaluate_and_compare() deletes whichever candidate loses.
    // What is left at the end passes to by_small().
    cmZbPartition *best = nullptr;
    // Set by offer() from the answer of the comparison. Each loop that walks parts tests it, so
    // one true answer unwinds the whole search down to by_small().
    bool stop = false;

    void offer(cmZbBP *bp, const std::vector<cmZbNodeCard *> &cards, cmZbIONode *ion);
    // A quarter for 128 and 256: not in use, four cards each usable.
    bool quarter_ok(cmZbBP *bp, int q, int &ions, bool pair);
    void on_bp(cmZbBP *bp);
    void quarters(cmZbBP *bp);
    void quarter_pairs(cmZbBP *bp);
    void card_pairs(cmZbBP *bp, int q);
    void cards(cmZbBP *bp, int q);
};

// Builds a new partition around borrowed hardware pointers and gives it up to
// evaluate_and_compare(), so cur must not be used after that call. Parts are entered twice, as
// pointers in the lists and as ids in the name sets, and the two have to agree.
void SmallSearch::offer(cmZbBP *bp, const std::vector<cmZbNodeCard *> &cards, cmZbIONode *ion) {
    cmZbPartition *cur = new cmZbPartition(machine);
    cur->id = "";
    cur->connection = ZB_MESH;
    cur->bps.push_back(bp);
    cur->base_partitions.insert(bp->id);
    for (cmZbNodeCard *nc : cards) {
        cur->ncs.push_back(nc);
        cur->node_cards.insert(nc->id);
    }
    // Passed for size 16 alone, where it tells which half of the card is meant. The other sizes
    // pass null and leave the I/O node lists empty.
    if (ion != nullptr) {
        cur->ions.push_back(ion);
        cur->ionode_names.insert(ion->id);
    }
    // Shapes count base partitions, and a part of one has no whole base partition along any axis;
    // size carries the compute nodes instead.
    cur->shape.x = cur->shape.y = cur->shape.z = 0;
    cur->size = size;
    cur->partition_type = static_cast<zb_partition_type_t>(type);
    // Comes after the parts, size and type are filled in and before the comparison, so the weights
    // are computed on a complete candidate.
    if (weigh()) cur->compute_reuse_weight_vector();
    stop = placement.evaluate_and_compare(cur, best, "schedule_zorbane_by_small");
}

// Tests the running steps, then the card count, then the cards, then the I/O nodes. The card count
// must come before the loop, which indexes entries 0 to 3. ions is written only once the cards
// have passed, so a caller may use it only after true. pair changes the wording of one message and
// nothing else.
bool SmallSearch::quarter_ok(cmZbBP *bp, int q, int &ions, bool pair) {
    const char *b = bp->id.data();
    cmZbQuarter &Q = bp->quarters[q];
    if (Q.steps_running.getVirtual() >= 1)
        return refused("Quarter \"%s\" of BP \"%s\" is %s.\n", qname(q), b,
                       in_use(Q.steps_running.getVirtual(0) == 0));
    // A quarter listing fewer than four cards cannot hold the part.
    if (Q.nodeCards.size() < 4)
        return refused("Quarter \"%s\" of BP \"%s\" has %d nodecards (needs 4).\n", qname(q), b,
                       int(Q.nodeCards.size()));
    // These first four cards are the same four that quarters() and quarter_pairs() copy into the
    // candidate; the two choices must stay in step.
    for (size_t i = 0; i < 4; i++) {
        Card c{Q.nodeCards[i], qname(q), b};
        if (!card_up(c) || !card_reservation(c, step, whatfor)) return false;
    }
    // The I/O nodes are counted over the quarter, not per card: cards with 2, 0, 0 and 0 give 2
    // and pass, while a sum of 0 refuses.
    ions = ionode_sum(Q);
    if (ions == 0)
        return refused(pair ? "Quarter \"%s\" of BP \"%s\" do not have a nodecard with > 0 "
                              "io_nodes.\n"
                            : "Quarter \"%s\" of BP \"%s\" does not have a nodecard with "
                              "> 0 io_nodes.\n",
                       qname(q), b);
    return true;
}

// The parts of one base partition: whole quarters for 128, pairs of them
// for 256, else its cards quarter by quarter (the busiest quarter first up
// to 64).
void SmallSearch::on_bp(cmZbBP *bp) {
    dprintfx(D_FULLDEBUG,
             "ZB: schedule_zorbane_by_small: considering BP \"%s\"; steps virtual Q1=%d, "
             "Q2=%d, Q3=%d, Q4=%d\n",
             bp->id.data(), bp->quarters[0].steps_running.getVirtual(),
             bp->quarters[1].steps_running.getVirtual(), bp->quarters[2].steps_running.getVirtual(),
             bp->quarters[3].steps_running.getVirtual());
    // For sizes up to 64, step counts of 0, 2, 1, 2 turn this into 1, 3, 2, 0; the stable sort
    // keeps quarter 1 ahead of its equal, 3. Sizes 128 and 256 return before the list is used and
    // walk the quarters in index order.
    std::vector<int> order = {0, 1, 2, 3};
    if (size <= 64)
        std::stable_sort(order.begin(), order.end(), [&](int a, int c) {
            return bp->quarters[a].steps_running.getVirtual() >
                   bp->quarters[c].steps_running.getVirtual();
        });
    if (size == 128) {
        quarters(bp);
        return;
    }
    if (size == 256) {
        quarter_pairs(bp);
        return;
    }
    for (int q : order) {
        if (stop) break;
        if (size == 64)
            card_pairs(bp, q);
        else
            cards(bp, q);
    }
}

void SmallSearch::quarters(cmZbBP *bp) {
    const char *b = bp->id.data();
    for (int q = 0; q < 4 && !stop; q++) {
        int ions = 0;
        if (!quarter_ok(bp, q, ions, false)) continue;
        dprintfx(D_NEGOTIATE,
                 "ZB: schedule_zorbane_by_small: Quarter \"%s\" of BP \"%s\" is "
                 "available!\n",
                 qname(q), b);
        // begin() + 4 is valid because quarter_ok() has refused any quarter with fewer than four
        // cards.
        std::vector<cmZbNodeCard *> cards(bp->quarters[q].nodeCards.begin(),
                                          bp->quarters[q].nodeCards.begin() + 4);
        offer(bp, cards, nullptr);
    }
}

void SmallSearch::quarter_pairs(cmZbBP *bp) {
    const char *b = bp->id.data();
    // Steps by two, so the pairs are quarters 0 and 1, then 2 and 3. Quarters 1 and 2 are never
    // joined: if they are the only free ones, this base partition yields no 256.
    for (int q = 0; q < 4 && !stop; q += 2) {
        int i1 = 0, i2 = 0;
        if (!quarter_ok(bp, q, i1, true)) continue;
        if (!quarter_ok(bp, q + 1, i2, true)) continue;
        // Both halves must have equal totals: 4 and 4 pass, 4 and 2 are refused even though each
        // quarter is usable by itself.
        if (i1 != i2) {
            refused(
                "Quarters \"%s\" and \"%s\" of BP \"%s\" do not have the same number of "
                "I/O nodes.\n",
                qname(q), qname(q + 1), b);
            continue;
        }
        dprintfx(D_NEGOTIATE,
                 "ZB: schedule_zorbane_by_small: Quarters \"%s\" and \"%s\" of BP \"%s\" is "
                 "available!\n",
                 qname(q), qname(q + 1), b);
        std::vector<cmZbNodeCard *> cards(bp->quarters[q].nodeCards.begin(),
                                          bp->quarters[q].nodeCards.begin() + 4);
        cards.insert(cards.end(), bp->quarters[q + 1].nodeCards.begin(),
                     bp->quarters[q + 1].nodeCards.begin() + 4);
        offer(bp, cards, nullptr);
    }
}

// 64: two neighbouring cards of the quarter.
void SmallSearch::card_pairs(cmZbBP *bp, int q) {
    const char *b = bp->id.data();
    std::vector<cmZbNodeCard *> &list = bp->quarters[q].nodeCards;
    // Pairs are fixed at 0-1, 2-3 and so on. If card 1 is busy, card 0 isn't tried with card 2.
    // Testing i + 1 against the size copes with an empty list, where size() - 1 would wrap, and
    // leaves the last card of an odd list out.
    for (size_t i = 0; i + 1 < list.size() && !stop; i += 2) {
        Card c1{list[i], qname(q), b}, c2{list[i + 1], qname(q), b};
        // Each card of the pair needs an I/O node, as a single card of 32
        // does.
        auto usable = [&](const Card &c) {
            if (!card_up(c)) return false;
            if (c.nc->ioNodes.empty())
                return refused(
                    "NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" has no "
                    "io_nodes.\n",
                    c.nc->id.data(), c.q, c.bp);
            return card_reservation(c, step, whatfor) && card_free(c);
        };
        // Short-circuits: when the first card fails, the second is not tested and no reason is
        // recorded for it.
        if (!usable(c1) || !usable(c2)) continue;
        dprintfx(D_NEGOTIATE,
                 "ZB: schedule_zorbane_by_small: NodeCards \"%s\" and \"%s\" of "
                 "Quarter \"%s\" of BP \"%s\" are available!\n",
                 c1.nc->id.data(), c2.nc->id.data(), qname(q), b);
        offer(bp, {c1.nc, c2.nc}, nullptr);
    }
}

// 32: a whole card; 16: one I/O node's share of a card that holds two.
void SmallSearch::cards(cmZbBP *bp, int q) {
    const char *b = bp->id.data();
    for (cmZbNodeCard *nc : bp->quarters[q].nodeCards) {
        if (stop) break;
        Card c{nc, qname(q), b};
        if (!card_up(c)) continue;
        // Anything that isn't 32 is handled as 16 from here on. That holds because by_small()
        // admits five sizes and on_bp() sends the three larger ones elsewhere.
        if (size == 32) {
            if (nc->ioNodes.empty()) {
                refused("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" has no io_nodes.\n",
                        nc->id.data(), c.q, b);
                continue;
            }
            if (!card_reservation(c, step, whatfor) || !card_free(c)) continue;
            dprintfx(D_NEGOTIATE,
                     "ZB: schedule_zorbane_by_small: NodeCard \"%s\" of Quarter \"%s\" of "
                     "BP \"%s\" is available!\n",
                     nc->id.data(), c.q, b);
            offer(bp, {nc}, nullptr);
            continue;
        }
        if (nc->ioNodes.size() < 2) {
            refused(
                "NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" does not have 2 "
                "io_nodes.\n",
                nc->id.data(), c.q, b);
            continue;
        }
        // One step may already be on the card, since a 16 takes half of it: with steps_running 1
        // the card passes and the I/O node loop finds the free half; with 2 it is refused. An
        // exclusive use rules out both halves.
        if (!(nc->exclusive.getVirtual() < 1 && nc->steps_running.getVirtual() < 2)) {
            const bool now =
                nc->exclusive.getVirtual(0) == 0 && nc->steps_running.getVirtual(0) < 2;
            refused("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is %s.\n", nc->id.data(), c.q,
                    b, in_use(now));
            continue;
        }
        if (!card_reservation(c, step, whatfor)) continue;
        // Each free I/O node makes its own candidate on the same card, so a card with both free
        // can be offered twice unless the first offer stops the search.
        for (cmZbIONode *ion : nc->ioNodes) {
            if (stop) break;
            if (ion->exclusive.getVirtual() < 1) {
                dprintfx(D_NEGOTIATE,
                         "ZB: schedule_zorbane_by_small: IONode \"%s\" of NodeCard \"%s\" "
                         "of BP \"%s\" is available!\n",
                         ion->id.data(), nc->id.data(), b);
                offer(bp, {nc}, ion);
            } else {
                refused("IONode \"%s\" of NodeCard \"%s\" of BP \"%s\" is %s.\n", ion->id.data(),
                        nc->id.data(), b, in_use(ion->exclusive.getVirtual(0) == 0));
            }
        }
    }
}

}  // namespace

// Answers 0 with a new partition in the slot, or -1. This function stores only at its end, after a
// candidate was found. The size check comes first because the search has no branch for other
// values.
int cmZbPlacement::by_small(cmStep *step, int size, int whatfor) {
    const string sid = step->id();
    if (size != 16 && size != 32 && size != 64 && size != 128 && size != 256) {
        dprintfx(D_ALWAYS,
                 "ZB: ERROR in %s: invoked with size = %d; valid sizes are 16, 32, 64, 128 or 256 "
                 "only\n",
                 "int Hard::schedule_zorbane_by_small(cmStep*, int, Accumulator*, int)", size);
        return -1;
    }
    // Only an outright TORUS is refused. A step with ZB_PREFER_TORUS goes on and gets a mesh, the
    // one connection small partitions are built with.
    if (step->stepVars().zb_connection == ZB_TORUS) {
        refused("zb_connection=TORUS not supported for small partitions.\n");
        return -1;
    }
    const std::vector<cmZbBP *> cands =
        small_candidates(machine, machine_bps(), step, size, whatfor);
    // This summary is added after the specific reasons that the filters recorded for individual
    // base partitions.
    if (cands.empty()) {
        dprintfx(D_NEGOTIATE,
                 "ZB: schedule_zorbane_by_small: all BPs are busy/drained; no solution for step "
                 "%s\n",
                 sid.data());
        string text;
        dprintfToBuf(text, D_NOHEADER, "All BPs are busy and/or drained.\n");
        SchedulingReasons::add(text);
        return -1;
    }

    const int type = step->stepVars().zb_partition_type;
    // weigh_candidates() is private, so the search gets it as a lambda made inside the class,
    // while evaluate_and_compare() is public and reached through *this.
    SmallSearch search{*this,   machine, [this] { return weigh_candidates(); }, step, size,
                       whatfor, type};
    for (cmZbBP *bp : cands) {
        if (search.stop) break;
        search.on_bp(bp);
    }
    cmZbPartition *best = search.best;
    // There were candidates, but none had a usable part. The refusals met on the way have already
    // been recorded, so nothing is added here.
    if (best == nullptr) return -1;
    best->small = 1;
    best->connection = ZB_MESH;
    best->setDefaultParameters();
    // Set again after setDefaultParameters(), so that the step's own type stands whatever the
    // defaults may have put there.
    best->partition_type = static_cast<zb_partition_type_t>(type);
    store(best);
    return 0;
}

// ------------------------------------------------------------ reuse

int cmZbPlacement::check_reusable_partition(cmStep *step, cmZbPartition *p) {
    static const char *fn = "check_zorbane_reusable_partition";
    const StepVars &v = step->stepVars();
    // All six conditions are required. Besides being ready and marked reusable, the partition must
    // come from the negotiator and have neither a step nor an external job id, and its type must
    // be ZB_HPC.
    if (!(p->state == ZB_PARTITION_READY && p->external_job_id.length() == 0 &&
          p->made_by_negotiator && p->step == nullptr && p->reusable &&
          p->partition_type == ZB_HPC)) {
        dprintfx(D_NEGOTIATE, "ZB: %s: partition \"%s\" is not reusable\n", fn, p->id.data());
        return -1;
    }
    // ZB_PREFER_TORUS accepts either connection; any other request must match exactly, so a step
    // asking for a mesh doesn't get an idle torus.
    if (v.zb_connection != ZB_PREFER_TORUS && v.zb_connection != p->connection) {
        dprintfx(D_NEGOTIATE, "ZB: %s: partition \"%s\" conn %s different from req conn %s\n", fn,
                 p->id.data(), enum_to_string(p->connection),
                 enum_to_string(static_cast<zb_connection_t>(v.zb_connection)));
        return -1;
    }
    if (p->isOnDrain(step)) return -1;
    const string sid = step->id();
    // A size takes precedence: once zb_size is positive, this block returns in every case and the
    // step's shape is not consulted.
    if (v.zb_size > 0) {
        const int wanted = wanted_size(step);
        const int allowed = allowed_size(wanted);
        const int b = bp_nodes();
        // The number of whole base partitions. With b = 512, a wanted size of 700 is rounded up to
        // 1024 and gives n = 2; a small size such as 128 gives n = 0. The test on b avoids a
        // division by zero, and the next check turns that case away.
        const int n = b > 0 ? allowed / b : 0;
        // Must stay ahead of the table lookup: it keeps n within the machine's base partitions
        // before n is used as an index into sizeToShapes.
        if (b <= 0 || n > machine_bps()) {
            dprintfx(D_NEGOTIATE,
                     "ZB: %s: step %s requests more c-nodes than this machine physically contains "
                     "(step req %d, zb has %d)\n",
                     fn, sid.data(), wanted, b * machine_bps());
            return -1;
        }
        // The size a new placement would really get. Where the table has shapes for n, the first
        // one decides: if the entry for n = 5 began with 3x2x1 and b were 512, need would be 512 *
        // 6 = 3072, not 2560. Small sizes have n = 0 and keep the allowed size.
        int need = allowed;
        if (n > 0 && machine->sizeToShapes != nullptr && !machine->sizeToShapes[n].empty()) {
            const cmZbShape &s = machine->sizeToShapes[n][0];
            need = b * s.x * s.y * s.z;
        }
        dprintfx(D_FULLDEBUG, "ZB: %s: req_size=%d; actual_size=%d c-nodes\n", fn, wanted, need);
        // Equality, not "large enough": a step that needs 1024 doesn't take an idle partition of
        // 2048.
        if (p->size == need) {
            dprintfx(D_NEGOTIATE, "ZB: %s: step %s can use partition %s.\n", fn, sid.data(),
                     p->id.data());
            return 0;
        }
        dprintfx(D_FULLDEBUG, "ZB: %s: need %d; \"%s\" has %d c-nodes; can't use it.\n", fn, need,
                 p->id.data(), p->size);
        return -1;
    }
    // An x below 1 means no shape was requested. A step naming its partition is an ordinary
    // refusal, logged at debug level; one with no size, shape or partition is logged as an error.
    // Both get -1.
    if (v.zb_shape.x < 1) {
        if (v.zb_partition.str().length() > 0)
            dprintfx(D_FULLDEBUG,
                     "ZB: %s: can't use reusable: step requests partition \"%s\" explicitly\n", fn,
                     v.zb_partition.str().data());
        else
            dprintfx(D_ALWAYS,
                     "ZB: ERROR in %s: step %s does not request to be scheduled by "
                     "partition/size/shape\n",
                     "int Hard::check_zorbane_reusable_partition(cmStep*, cmZbPartition*)",
                     sid.data());
        return -1;
    }
    // Either source is enough to allow rotation: the flag bit or the separate zb_rotate field.
    const bool rotate = (v.flags & StepVars::FLAG_ZB_ROTATE) != 0 || v.zb_rotate != 0;
    const cmZbShape want{v.zb_shape.x, v.zb_shape.y, v.zb_shape.z};
    std::vector<cmZbShape> shapes;
    // Without rotation the axes must match in order, so a request for 1x2x4 doesn't fit a
    // partition of 4x2x1. With it, the request fits if the machine lists 4x2x1 among the valid
    // rotations.
    if (rotate)
        machine->addValidRotationsOf(want, shapes);
    else
        shapes.push_back(want);
    dprintfx(D_FULLDEBUG, "ZB: %s: req_shape=%dx%dx%d BPs, rotate=%s; \"%s\" shape=%dx%dx%d\n", fn,
             want.x, want.y, want.z, rotate ? "T" : "F", p->id.data(), p->shape.x, p->shape.y,
             p->shape.z);
    for (const cmZbShape &s : shapes) {
        if (s.x == p->shape.x && s.y == p->shape.y && s.z == p->shape.z) {
            dprintfx(D_NEGOTIATE, "ZB: %s: step %s can use partition %s.\n", fn, sid.data(),
                     p->id.data());
            return 0;
        }
        dprintfx(D_FULLDEBUG, "ZB: %s: req_shape %dx%dx%d doesn't fit partition shape %dx%dx%d\n",
                 fn, s.x, s.y, s.z, p->shape.x, p->shape.y, p->shape.z);
    }
    dprintfx(D_FULLDEBUG, "ZB: %s: no shape fits partition shape.\n", fn);
    return -1;
}

// First fit: the first partition in list order that passes all tests is stored, with no weighing
// against the rest. Answers 0 with the slot filled, or -1 with the slot left as it was.
int cmZbPlacement::by_reusable_partition(cmStep *step) {
    static const char *fn = "schedule_zorbane_by_reusable_partition";
    std::vector<cmZbPartition *> list;
    cmZbCycleStart::reusablePartitions(partitions, list);
    dprintfx(D_FULLDEBUG, "ZB: %s: found %d total reusable partitions\n", fn, int(list.size()));
    if (list.empty()) return -1;
    machine->initializeRequirementsOnResources(nullptr);
    for (cmZbPartition *p : list) {
        // Any nonzero count disqualifies the partition, negative ones included, unlike the "at
        // least 1" tests used for hardware parts.
        const int ex = p->exclusive.getVirtual();
        if (ex != 0) {
            dprintfx(D_FULLDEBUG,
                     "ZB: %s: step %s can not use reusable partition \"%s\" (exclusiveVirt=%d)\n",
                     fn, step->id().data(), p->id.data(), ex);
            continue;
        }
        // The partition's own attributes are compared with the request first; the machine's
        // requirement test runs just for those that match.
        if (check_reusable_partition(step, p) != 0) continue;
        if (machine->test_schedule_with_requirements(step, p, true, 0, false) != 0) continue;
        store(p);
        dprintfx(D_NEGOTIATE, "ZB: %s: step %s can use reusable partition \"%s\"\n", fn,
                 step->id().data(), p->id.data());
        return 0;
    }
    return -1;
}
