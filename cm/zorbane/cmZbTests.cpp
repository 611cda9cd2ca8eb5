// Whether a partition, or a candidate of three wirings, can be used for a
// step over the backfill window under test: every component's state,
// drain mark, class and zb_requirements, reservation counters and marks,
// and use counts. A refusal records its reason (each text once) in the
// scheduler's reasons list.
#include <strings.h>

#include <cstdarg>
#include <cstdio>

#include "cm/scheduler/Scheduler.h"
#include "cm/state/cmStep.h"
#include "cm/state/ClassRec.h"
#include "cm/zorbane/cmZbBP.h"
#include "cm/zorbane/cmZbMachine.h"
#include "cm/zorbane/cmZbPartition.h"
#include "cm/zorbane/cmZbPartitionManager.h"
#include "cm/zorbane/cmZbPlacement.h"
#include "cm/zorbane/cmZbSwitch.h"
#include "cm/zorbane/cmZbWiring.h"
#include "coremz/config/Expr.h"
#include "coremz/config/ExprEval.h"
#include "coremz/runtime/debug.h"
#include "util/VirtualSpaces.h"

namespace {

// Passed to dprintfx as the format itself, with the finished reason as its one argument, so a
// percent sign inside a name is not interpreted a second time.
const char *const TEST = "ZB: test_schedule_with_requirements() - %s";

// The attribute lets the compiler check the arguments from the third on against the format. It
// stands on a separate declaration because GCC does not take it in this place on a definition.
void reason(string &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void reason(string &out, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // Callers often ignore the text left in out; the call still matters, because
    // zb_scheduling_reason is what puts the reason on record.
    out = zb_scheduling_reason(fmt, ap);
    va_end(ap);
}

// A component refused: its reason recorded and logged at level after the
// test's prefix; 1.
int refuse_at(uint64_t level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Returning 1 lets a test refuse, log and leave in one return statement. Callers that need a log
// text different from the recorded reason use reason() and dprintfx separately.
int refuse_at(uint64_t level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const string r = zb_scheduling_reason(fmt, ap);
    va_end(ap);
    dprintfx(level, TEST, r.data());
    return 1;
}

// What a node card or a base partition is asked for and holds over the
// window: over, when the partition cannot have it (a small partition only
// wants it not exclusive); free_now, when nothing holds it at the window's start.
struct Booking {
    // Amounts of the two counters, exclusive (ex) and steps_running (ru): req is the requirement
    // gathered on the counter, v its virtual use over the window. They are kept beside the verdict
    // so that the caller can log them.
    int ex_req, ex_v, ru_req, ru_v;
    bool over, free_now;
};
// A template because node cards and base partitions share these two counters by member name, not
// through a common base class used here.
template <class T>
Booking booking(T &x, bool small, bool have) {
    Booking b;
    b.ex_req = x.exclusive.getAmountRequirement();
    b.ex_v = x.exclusive.getVirtual();
    b.ru_req = x.steps_running.getAmountRequirement();
    b.ru_v = x.steps_running.getVirtual();
    // Holding the component excuses virtual use but not a requirement. With ex_req = 0 and ex_v =
    // 1, have = true gives over = false, while have = false gives over = true. With ex_req = 1 it
    // is over in both cases. For a small partition the steps_running amounts do not count, so
    // others may run beside it.
    b.over = b.ex_req != 0 || (!small && b.ru_req > 0) ||
             (!have && (b.ex_v != 0 || (!small && b.ru_v > 0)));
    // Index 0 is asked for explicitly, unlike the calls above, which cover the window. Something
    // free now can therefore still be over because of a later use.
    b.free_now = x.exclusive.getVirtual(0) == 0 && (small || x.steps_running.getVirtual(0) == 0);
    return b;
}

// Held for top-dog rather than busy: the window starts now, reaches into
// the future and the component is free now.
bool top_dog(bool free_now) {
    const VirtualSpaces *vs = virtual_spaces();
    return vs->current_index == 0 && vs->last_index > 0 && free_now;
}

// A component in use over the window, named by what: its reason is that
// it is set aside for a top dog (see top_dog) or busy; 1.
int in_use(bool free_now, const char *what, ...) __attribute__((format(printf, 2, 3)));
int in_use(bool free_now, const char *what, ...) {
    // The name is formatted first, so that both wordings below can share it. vsnprintf cuts a name
    // longer than 511 characters instead of overrunning the buffer.
    char name[512];
    va_list ap;
    va_start(ap, what);
    std::vsnprintf(name, sizeof name, what, ap);
    va_end(ap);
    string r;
    if (top_dog(free_now))
        reason(r, "%s is set aside for top-dog.\n", name);
    else
        reason(r, "%s is busy.\n", name);
    return 1;
}

// Whether the step is tied to an advance reservation. Callers combine it with the component's
// included mark, and purpose 1 lifts that check. A null step is not bound.
bool bound(cmStep *step) { return step != nullptr && step->reservation_binding > 0; }

// A base partition as the context of a zb_requirements expression.
class ZbBPRequirementContext : public Context {
  public:
    explicit ZbBPRequirementContext(cmZbBP *b) : bp(b) {}
    // Names the expression evaluator looks up arrive here. Memory, in any letter case, yields this
    // base partition's real memory; other names go to the base class.
    Element *fetch(const char *name) override {
        if (strcasecmp(name, "Memory") == 0) return allocate_int(bp->get_real_memory());
        return Context::fetch(name);
    }
    // Borrowed, not owned: the context must not outlive the base partition. In use it lives on the
    // stack for a single evaluation.
    cmZbBP *bp;
};

}  // namespace

// Without a step or a class record the answer is no, so the base partition tests below refuse a
// null step here. With a null bp only the existence of the class is tested.
bool zb_class_may_use(cmStep *step, cmZbBP *bp) {
    if (step == nullptr || step->_class_rec == nullptr) return false;
    return bp == nullptr || step->_class_rec->canUseZbClass(bp->id.data());
}

// A null step or an empty expression asks for nothing and passes. Otherwise the text is parsed and
// evaluated again on each call, against this one base partition, so the same step can pass on one
// and fail on another.
bool zb_requirements_satisfied(cmStep *step, cmZbBP *bp) {
    if (step == nullptr || step->stepVars().zb_requirements.str().length() == 0) return true;
    const string text = step->stepVars().zb_requirements.str();
    EXPR *e = scan_rhs("zb_requirements", text.data());
    dprintfx(D_NEGOTIATE, "zb_requirements = %s \n", text.data());
    dprintfx(D_NEGOTIATE, "%s C-node memory = %lld mb\n", bp->id.data(),
             static_cast<long long>(bp->get_real_memory()));
    int value = 0;
    ZbBPRequirementContext ctx(bp);
    // A text that does not parse gives no expression and is treated like an evaluation error: rc
    // is -1 and the answer is no.
    const int rc = e ? evaluate_bool(e, &value, &ctx) : -1;
    free_expr(e);
    if (rc < 0) {
        dprintfx(D_NEGOTIATE, "\tzb_requirements cannot yet be determined for step %s\n",
                 step->id().data());
        return false;
    }
    // Evaluation without an error is not enough; the expression must also have come out true.
    return value == 1;
}

// The unnamed last parameter is the ignore-state flag, which has no effect here because no state
// of the I/O node is tested. Reservation marks are looked at before use counts, so a reserved and
// busy node is reported as reserved.
int cmZbIONode::test_schedule_with_requirements(bool have, cmStep *step, int purpose, bool) {
    if (reserved.holds_in_window())
        return refuse_at(D_FULLDEBUG,
                         "IONode \"%s\" of NC \"%s\" is set aside for advance reservation.\n",
                         id.data(), node_card_id.data());
    if (bound(step) && !included && purpose != 1)
        return refuse_at(D_FULLDEBUG,
                         "IONode \"%s\" of NC \"%s\" is not included in advance reservation.\n",
                         id.data(), node_card_id.data());
    const int req = exclusive.getAmountRequirement(), virt = exclusive.getVirtual();
    // A requirement refuses even a partition that holds the node, whereas virtual use refuses only
    // when the node is not already held.
    if (req != 0 || (!have && virt != 0)) {
        dprintfx(D_FULLDEBUG,
                 "ZB: test_schedule_with_requirements() - cmZbIONode::exclusive overbooked "
                 "(IONode=%s NC=%s have_this_resource=%d exclusive_req=%d exclusive_virt=%d\n",
                 id.data(), node_card_id.data(), have, req, virt);
        return in_use(exclusive.getVirtual(0) == 0, "IONode \"%s\" of NC \"%s\"", id.data(),
                      node_card_id.data());
    }
    return 0;
}

int cmZbNodeCard::test_schedule_with_requirements(cmZbPartition *p, bool have, cmStep *step,
                                                  int purpose, bool ignore_state) {
    // Small is decided by size here, but by the partition's small flag in the base partition test.
    // A partition with the flag set and size 32 is small there and not here, so its node cards are
    // tested for steps_running as well.
    const bool small = p->size < 32;
    const char *q = enum_to_string(quarter);
    if (state != ZB_NODE_CARD_UP && !ignore_state)
        return refuse_at(
            D_FULLDEBUG,
            "NodeCard \"%s\" of Quarter \"%s\" BP \"%s\" is not UP at the moment (state=\"%s\").\n",
            id.data(), q, bp_id.data(), enum_to_string(state));
    // A reservation of the whole card blocks every partition. A reservation of just a part blocks
    // only one that is not small, since a smaller partition may fit beside it.
    if (reserved_whole.holds_in_window() || (!small && reserved_part.holds_in_window()))
        return refuse_at(
            D_FULLDEBUG,
            "NodeCard \"%s\" of Quarter \"%s\" BP \"%s\" is set aside for advance reservation.\n",
            id.data(), q, bp_id.data());
    // For a small partition it is enough that the card is partly in the step's reservation; a
    // larger one needs the card fully included.
    if (bound(step) && !included && !(small && partly_included) && purpose != 1)
        return refuse_at(
            D_FULLDEBUG,
            "NodeCard \"%s\" of Quarter \"%s\" BP \"%s\" is not included in advance reservation.\n",
            id.data(), q, bp_id.data());
    const Booking b = booking(*this, small, have);
    const int ex_req = b.ex_req, ex_v = b.ex_v, ru_req = b.ru_req, ru_v = b.ru_v;
    if (b.over) {
        dprintfx(D_FULLDEBUG,
                 "ZB: test_schedule_with_requirements() - cmNodeCard::exclusive overbooked "
                 "(NodeCard=%s BP=%s have_this_resource=%d exclusive_req=%d exclusive_virtual=%d "
                 "steps_running_req=%d steps_running_virtual=%d smallerThanNodeCard=%d)\n",
                 id.data(), bp_id.data(), have, ex_req, ex_v, ru_req, ru_v, small);
        return in_use(b.free_now, "NodeCard \"%s\" of Quarter \"%s\" BP \"%s\"", id.data(), q,
                      bp_id.data());
    }
    return 0;
}

// The checks run from the component's own condition to its use, and the first failure returns, so
// one reason is recorded per refused base partition. Drain, class and zb_requirements are tested
// even when ignore_state is set.
int cmZbBP::test_schedule_with_requirements(cmZbPartition *p, bool have, cmStep *step, int purpose,
                                            bool ignore_state) {
    const bool small = p->small != 0;
    if (state != ZB_BP_UP) {
        // A base partition that is not up refuses a full-size partition only. For a small one the
        // node cards' states decide, which cmZbMachine tests separately, and here just a warning
        // is logged.
        if (!small && !ignore_state)
            return refuse_at(D_FULLDEBUG, "BP \"%s\" is not UP (state=\"%s\").\n", id.data(),
                             enum_to_string(state));
        if (small && purpose != 1)
            dprintfx(D_FULLDEBUG,
                     "ZB: test_schedule_with_requirements() - WARNING! cmZbBP is not UP "
                     "(BP=\"%s\" state=\"%s\")\n",
                     id.data(), enum_to_string(state));
    }
    if (!zb_requirements_satisfied(step, this))
        return refuse_at(D_FULLDEBUG, "BP \"%s\" does not pass zb_requirements check.\n",
                         id.data());
    if (drained_mark || drained)
        return refuse_at(D_FULLDEBUG, "BP \"%s\" is on drain list.\n", id.data());
    if (!zb_class_may_use(step, this))
        return refuse_at(D_FULLDEBUG, "BP \"%s\" cannot be used by job class.\n", id.data());
    // The same rule as for node cards: a partial reservation leaves room for a small partition but
    // not for one that takes the whole base partition.
    if (reserved_whole.holds_in_window() || (!small && reserved_part.holds_in_window()))
        return refuse_at(D_FULLDEBUG, "BP \"%s\" is set aside for advance reservation.\n",
                         id.data());
    if (bound(step) && !included && !(small && partly_included) && purpose != 1)
        return refuse_at(D_FULLDEBUG, "BP \"%s\" is not included in advance reservation.\n",
                         id.data());
    // A small partition is refused for exclusive use only; steps running on other parts of the
    // base partition do not stop it.
    const Booking b = booking(*this, small, have);
    const int ex_req = b.ex_req, ex_v = b.ex_v, ru_req = b.ru_req, ru_v = b.ru_v;
    if (b.over) {
        dprintfx(D_FULLDEBUG,
                 "ZB: test_schedule_with_requirements() - cmZbBP::exclusive overbooked "
                 "(BP=\"%s\" have_this_resource=%d exclusive_req=%d exclusive_virtual=%d "
                 "steps_running_req=%d steps_running_virtual=%d small_partition=%d)\n",
                 id.data(), have, ex_req, ex_v, ru_req, ru_v, small);
        return in_use(b.free_now, "BP \"%s\"", id.data());
    }
    return 0;
}

// Use is tested before state and reservations, the reverse of the other components, so a wire that
// is both busy and down is reported as busy. The switches come last.
int cmZbWire::test_schedule_with_requirements(bool have, cmStep *step, int purpose,
                                              bool ignore_state) {
    string r;
    const int req = exclusive.getAmountRequirement(), virt = exclusive.getVirtual();
    if (req != 0 || (!have && virt != 0)) {
        dprintfx(D_FULLDEBUG,
                 "ZB: test_schedule_with_requirements() - cmZbWire::exclusive overbooked "
                 "(Wire=\"%s\" have_this_resource=%d exclusive_req=%d exclusive_virt=%d\n",
                 id.data(), have, req, virt);
        return in_use(exclusive.getVirtual(0) == 0, "Wire \"%s\"", id.data());
    }
    if (state != ZB_WIRE_UP && !ignore_state) {
        dprintfx(D_FULLDEBUG,
                 "ZB: test_schedule_with_requirements() - cmZbWire is not UP (Wire=\"%s\" "
                 "state=\"%s\"\n",
                 id.data(), enum_to_string(state));
        reason(r, "Wire \"%s\" is not UP (state = %s).\n", id.data(), enum_to_string(state));
        return 1;
    }
    if (reserved.holds_in_window()) {
        dprintfx(D_FULLDEBUG,
                 "ZB: test_schedule_with_requirements() - cmZbWire is set aside for advance "
                 "reservation (Wire=\"%s\" state=\"%s\"\n",
                 id.data(), enum_to_string(state));
        reason(r, "Wire \"%s\" is set aside for advance reservation.\n", id.data());
        return 1;
    }
    if (bound(step) && !included && purpose != 1) {
        dprintfx(D_FULLDEBUG,
                 "ZB: test_schedule_with_requirements() - cmZbWire is not included in advance "
                 "reservation (Wire=\"%s\" state=\"%s\"\n",
                 id.data(), enum_to_string(state));
        reason(r, "Wire \"%s\" is not included in advance reservation.\n", id.data());
        return 1;
    }
    // A wire works only if the switches at its ends do. An end at a base partition gives null here
    // and is skipped, as that state is tested with the base partition.
    for (cmZbSwitch *s : {fromSwitch(), toSwitch()}) {
        if (s == nullptr || s->state == ZB_SWITCH_UP || ignore_state) continue;
        dprintfx(D_FULLDEBUG,
                 "ZB: test_schedule_with_requirements() - cmZbSwitch is not UP (Switch=\"%s\" "
                 "state=\"%s\"\n",
                 s->id.data(), enum_to_string(s->state));
        string sr;
        reason(sr, "Switch \"%s\" is not UP (state = %s).\n", s->id.data(),
               enum_to_string(s->state));
        return 1;
    }
    return 0;
}

// The check for a candidate that is not yet a partition. Nothing can hold the wire already and no
// state is ignored, so there are no have or ignore_state parameters, and a virtual use of 1 or
// more refuses. The counter's requirement amount is not consulted.
int cmZbWire::check_solution(cmStep *step, int purpose) {
    string r;
    const int virt = exclusive.getVirtual();
    if (virt >= 1) {
        dprintfx(D_FULLDEBUG, "ZB: check_solution Wire \"%s\" has exclusiveVirt=%d\n", id.data(),
                 virt);
        return in_use(exclusive.getVirtual(0) == 0, "Wire \"%s\"", id.data());
    }
    if (state != ZB_WIRE_UP) {
        dprintfx(D_FULLDEBUG, "ZB: check_solution Wire \"%s\" is not UP (state=\"%s\")\n",
                 id.data(), enum_to_string(state));
        reason(r, "Wire \"%s\" is not UP (state=\"%s\").\n", id.data(), enum_to_string(state));
        return 1;
    }
    if (reserved.holds_in_window()) {
        dprintfx(D_FULLDEBUG,
                 "ZB: check_solution Wire \"%s\" is set aside for advance reservation\n",
                 id.data());
        reason(r, "Wire \"%s\" is set aside for advance reservation.\n", id.data());
        return 1;
    }
    if (bound(step) && !included && purpose != 1) {
        dprintfx(D_FULLDEBUG,
                 "ZB: check_solution Wire \"%s\" is not included in advance reservation\n",
                 id.data());
        reason(r, "Wire \"%s\" is not included in advance reservation.\n", id.data());
        return 1;
    }
    for (cmZbSwitch *s : {fromSwitch(), toSwitch()}) {
        if (s == nullptr || s->state == ZB_SWITCH_UP) continue;
        dprintfx(D_FULLDEBUG, "ZB: check_solution Switch \"%s\" is not UP (state=\"%s\")\n",
                 s->id.data(), enum_to_string(s->state));
        string sr;
        reason(sr, "Switch \"%s\" is not UP (state=\"%s\").\n", s->id.data(),
               enum_to_string(s->state));
        return 1;
    }
    dprintfx(D_FULLDEBUG, "ZB: check_solution Wire \"%s\" can be used\n", id.data());
    return 0;
}

// Judges an existing partition in two stages: its own state and type decide whether it may be used
// and whether its components count as already held, then each component is tested with that
// answer. Returns 0 when usable and 1 at the first refusal. Without a step the wanted type is
// ZB_HPC.
int cmZbMachine::test_schedule_with_requirements(cmStep *step, cmZbPartition *p, bool not_held,
                                                 int purpose, bool ignore_state) {
    const int wanted = step ? step->stepVars().zb_partition_type : ZB_HPC;
    string r;
    // Tested on the real state, before ignore_state can replace it below, so a partition in an
    // error state stays refused for other types than ZB_HPC even with the flag set.
    if (p->state != ZB_PARTITION_FREE && wanted != ZB_HPC) {
        reason(r, "partition \"%s\" is NOT in FREE state, so can not be used for HTC mode.\n",
               p->id.data());
        return 1;
    }
    bool holds = false;
    int st = p->state;
    // With the state-ignoring flag an error or unknown state is tested as
    // FREE (not held).
    if (ignore_state && (st == 5 || st == 6)) st = ZB_PARTITION_FREE;
    switch (st) {
        case 5:
        case 6:
            reason(r, "partition \"%s\" is in \"%s\" state so it can not be used.\n", p->id.data(),
                   enum_to_string(p->state));
            dprintfx(D_NEGOTIATE, "ZB: test_schedule_with_requirements() - %s. (cmZbMachine)\n",
                     r.data());
            return 1;
        case 1:
        case 3:
        case 4:
            // In these states the partition is accepted only if a step is attached or the
            // partition manager lists it as terminating and available. Without a manager and a
            // step it is refused. When accepted, holds stays false, so its components' virtual use
            // still counts against the step.
            if (p->step == nullptr &&
                !(partition_manager != nullptr &&
                  partition_manager->isOnTerminatingAndAvailablePartitions(p->id)))
                return refuse_at(
                    D_NEGOTIATE,
                    "partition \"%s\" is in \"%s\" state and step is being scheduled in FUTURE "
                    "but Mirozen does not own this partition so it cannot be used.\n",
                    p->id.data(), enum_to_string(p->state));
            break;
        case 2:
            if (wanted == p->partition_type) {
                // The one place where holds becomes true: the partition has no step, or it is the
                // very partition assigned to the step under test. Another step's partition passes
                // this switch, but its components are then tested as not held.
                holds = p->step == nullptr || (step != nullptr && step->_zb_partition == p);
            } else {
                const string want =
                    wanted >= 0 && wanted <= 4
                        ? string(enum_to_string(static_cast<zb_partition_type_t>(wanted)))
                        : string("?");
                dprintfx(D_NEGOTIATE,
                         "ZB: test_schedule_with_requirements() - partition \"%s\" has partition "
                         "type \"%s\" different from requested partition type \"%s\" "
                         "(cmZbMachine)\n",
                         p->id.data(), enum_to_string(p->partition_type), want.data());
                return 1;
            }
            break;
        case 0:
            break;
        default:
            reason(r, "partition \"%s\" has unrecognizable state %d and can not be used.\n",
                   p->id.data(), st);
            dprintfx(
                D_ALWAYS, "ZB: ERROR in %s: %s",
                "ZbManager::return_codes cmZbMachine::test_schedule_with_requirements(cmStep*, "
                "cmZbPartition*, bool, int, bool)",
                r.data());
            return 1;
    }
    // The caller's not_held overrides what the state showed, and each component's virtual use then
    // counts even for a partition that could be reused.
    const bool have = holds && !not_held;
    for (cmZbBP *bp : p->bps) {
        if (p->small) {
            // I/O nodes matter only below size 32, the same limit the node card test uses; from 32
            // up the node cards are tested without them.
            if (p->size < 32)
                for (cmZbIONode *io : p->ions)
                    if (io->test_schedule_with_requirements(have, step, purpose, ignore_state)) {
                        string pr;
                        // A second reason on top of the component's own: the component says why it
                        // cannot be used, and this one says which partition failed because of it.
                        reason(pr, "IONode \"%s\" of Partition \"%s\" is not available.\n",
                               io->location.data(), p->id.data());
                        dprintfx(D_NEGOTIATE, "ZB: test_schedule_with_requirements() - %s\n",
                                 pr.data());
                        return 1;
                    }
            for (cmZbNodeCard *nc : p->ncs)
                if (nc->test_schedule_with_requirements(p, have, step, purpose, ignore_state)) {
                    string pr;
                    reason(pr,
                           "NodeCard \"%s\" of BP \"%s\" of Partition \"%s\" is not available.\n",
                           nc->id.data(), bp->id.data(), p->id.data());
                    dprintfx(D_NEGOTIATE, "ZB: test_schedule_with_requirements() - %s\n",
                             pr.data());
                    return 1;
                }
        }
        if (bp->test_schedule_with_requirements(p, have, step, purpose, ignore_state))
            return refuse_at(D_NEGOTIATE, "BP \"%s\" of Partition \"%s\" is not available.\n",
                             bp->id.data(), p->id.data());
    }
    // Wires are tested after all base partitions, so a partition failing on both is reported for
    // the base partition.
    for (cmZbWire *w : p->wire_list)
        if (w->test_schedule_with_requirements(have, step, purpose, ignore_state))
            return refuse_at(D_NEGOTIATE, "Wire \"%s\" of Partition \"%s\" is not available.\n",
                             w->id.data(), p->id.data());
    return 0;
}

// Tests a box of base partitions described by one wiring for each dimension, then the wires that
// join them. Masks selecting 2 x, 1 y and 2 z positions give 2 * 1 * 2 = 4 base partitions. The
// first one that cannot be used ends the check with 1, so wires are looked at only when the whole
// box is usable.
int cmZbMachine::check_solution(cmZbWiring &wx, cmZbWiring &wy, cmZbWiring &wz, cmStep *step,
                                int purpose, bool extra_split) {
    const std::vector<int> xs = mask_positions(wx.bp_mask), ys = mask_positions(wy.bp_mask),
                           zs = mask_positions(wz.bp_mask);
    if (dprintf_flag_is_set(D_FULLDEBUG)) {
        dprintfx(D_FULLDEBUG, "ZB: check_solution wiringX = %s\n", wx.toString(false).data());
        dprintfx(D_FULLDEBUG, "ZB: check_solution wiringY = %s\n", wy.toString(false).data());
        dprintfx(D_FULLDEBUG, "ZB: check_solution wiringZ = %s\n", wz.toString(false).data());
    }
    // The window's start, used below to tell a component busy now from one needed only later.
    const int cur = virtual_spaces()->current_index;
    for (int x : xs)
        for (int y : ys)
            for (int z : zs) {
                cmZbBP *bp = at(x, y, z);
                // A position without a base partition rejects the candidate without recording a
                // reason.
                if (bp == nullptr) return 1;
                const char *bid = bp->id.data();
                string r;
                // Logs why the base partition cannot be used (log: the rest of
                // the debug line) and gives the scheduling reason "BP <id> why".
                auto refuse = [&](const char *log, const char *why) {
                    dprintfx(D_FULLDEBUG, "ZB: check_solution BP(%d, %d, %d)=\"%s\" %s\n", x, y, z,
                             bid, log);
                    reason(r, "BP \"%s\" %s\n", bid, why);
                    return 1;
                };
                if (bp->drained_mark || bp->drained)
                    return refuse("is drained so can not use it.", "is on drain list.");
                if (!zb_class_may_use(step, bp))
                    return refuse_at(D_FULLDEBUG, "BP \"%s\" cannot be used by job class.\n", bid);
                if (bp->state != ZB_BP_UP) {
                    dprintfx(D_FULLDEBUG,
                             "ZB: check_solution BP(%d, %d, %d)=\"%s\" is not UP (state=\"%s\")\n",
                             x, y, z, bid, enum_to_string(bp->state));
                    reason(r, "BP \"%s\" is not UP (state=\"%s\").\n", bid,
                           enum_to_string(bp->state));
                    return 1;
                }
                // A candidate takes whole base partitions, so a reservation of any part is enough
                // to refuse, and being partly included in the step's own reservation is not enough
                // to pass the next check.
                if (bp->reserved_whole.holds_in_window() || bp->reserved_part.holds_in_window())
                    return refuse("is set aside for advance reservation",
                                  "is set aside for advance reservation.");
                if (bound(step) && !bp->included && purpose != 1)
                    return refuse("is not included in advance reservation",
                                  "is not included in advance reservation.");
                if (!zb_requirements_satisfied(step, bp))
                    return refuse("fails zb_requirements check.", "fails zb_requirements check.");
                // In use over the window: set aside for a top dog when free now.
                const struct {
                    const char *name;
                    // A reference, so the loop asks the base partition's own counters and copies
                    // nothing.
                    cmZbCounter &counter;
                } in_use[] = {{"exclusiveVirt", bp->exclusive},
                              {"stepsRunningVirt", bp->steps_running}};
                // Inside this block in_use is the local table and hides the function of that name.
                // Exclusive use is looked at first and gives the reason when both counters are in
                // use.
                for (const auto &u : in_use) {
                    const int v = u.counter.getVirtual();
                    if (v < 1) continue;
                    char log[96];
                    snprintf(log, sizeof log, "has %s=%d so can not use it", u.name, v);
                    // With a use of 1 over the window but 0 at cur, the base partition is free now
                    // and wanted later, hence set aside. With 1 at cur it is busy.
                    return refuse(log, u.counter.getVirtual(cur) < 1 ? "is set aside for top-dog."
                                                                     : "is busy.");
                }
                dprintfx(D_FULLDEBUG, "ZB: check_solution BP(%d, %d, %d)=\"%s\" can be used\n", x,
                         y, z, bid);
            }
    auto wires_of = [&](std::vector<cmZbWire *> *line, const std::vector<int> &order) {
        // No line at this place means no wires to test, which does not refuse the candidate.
        if (line == nullptr) return 0;
        for (int k : order) {
            // Positions in the order that fall outside this line are skipped, so an order may name
            // more wires than the line has.
            if (k < 0 || k >= static_cast<int>(line->size())) continue;
            if ((*line)[k]->check_solution(step, purpose)) return 1;
        }
        return 0;
    };
    // A line is picked by its dimension and the two coordinates across it: the Z wiring is checked
    // on the line of each chosen (x, y). With 2 x and 1 y positions that makes 2 lines, all tested
    // with the same wire order.
    for (int x : xs)
        for (int y : ys)
            if (wires_of(line(2, x, y), wz.wire_order)) return 1;
    for (int x : xs)
        for (int z : zs)
            if (wires_of(line(1, x, z), wy.wire_order)) return 1;
    // Only the X wiring can take extra split wires. Its order is built once, before the loop, and
    // then used for each (y, z) line; the wiring's own order is copied, not changed.
    std::vector<int> x_order;
    if (extra_split)
        wireOrderWithExtraSplitWires(wx, xs, x_order);
    else
        x_order = wx.wire_order;
    for (int y : ys)
        for (int z : zs)
            if (wires_of(line(0, y, z), x_order)) return 1;
    // Every base partition of the box and every wire tested can be used. Nothing has been booked;
    // the counters are only read here.
    return 0;
}
