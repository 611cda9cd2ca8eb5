// Reservations seen from a step: which reservation (and occurrence) the step
// is bound to, whether a running step runs into a reservation, and time
// tests against the backfill scheduler's current virtual space.
#include <ctime>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/backfill/ReservationAllocation.h"
#include "cm/backfill/ResourceAllocation.h"
#include "cm/reservations/ReservationContext.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmReservation.h"
#include "cm/state/cmStep.h"
#include "cm/zorbane/cmZbPartition.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "util/VirtualSpaces.h"

namespace {

// overlapWithReservation answers 0 for a step in a state that is not listed here, so a state left
// out of this list hides the step from that test. overlapWith does not consult it.
bool running_like(int st) {
    return st == Step::RUNNING || st == Step::PENDING || st == Step::STARTING ||
           st == Step::PREEMPTED || st == Step::PREEMPT_PENDING || st == Step::RESUME_PENDING ||
           st == Step::VACATE_PENDING || st == Step::COMPLETE_PENDING ||
           st == Step::REMOVE_PENDING || st == Step::REJECT_PENDING;
}

// Both public overlap tests ask this before they look at times or machines, so a reservation in
// one of these states is logged and passed over even when it shares machines with the step.
bool ignored_state(int st) {
    return st == Reservation::ACTIVE_SHARED || st == Reservation::CANCEL ||
           st == Reservation::COMPLETE;
}

// Stops at the first common name; an empty list on either side gives false. This form serves
// containers that a range-for can walk, such as the names collected from an allocation.
template <class L>
bool name_match(const std::vector<string> &mine, const L &names) {
    for (const string &m : mine)
        for (const string &n : names)
            if (m == n) return true;
    return false;
}

// The same test for Vector, walked by index. As a non-template it is preferred over the template
// above when the second argument is a Vector<string>.
bool name_match(const std::vector<string> &mine, const Vector<string> &names) {
    for (const string &m : mine)
        for (int i = 0; i < names.size(); i++)
            if (m == names[i]) return true;
    return false;
}

// 0 no partition overlap; 1 both have partitions sharing hardware.
bool partition_match(cmStep *s, const ZbPartition *other) {
    // The null tests come first, so a step or a reservation without a partition simply gives no
    // match.
    return s->_zb_partition != nullptr && other != nullptr && s->_zb_partition->overlapWith(other);
}

// NONE must stay 0 apart from the other two, which tell the log lines whether to add the words
// about ZB resources. Names are tested before partitions, so BY_NAME wins when both would match.
enum Overlap { NONE = 0, BY_NAME = 1, BY_PARTITION = 2 };

// The step's view for one test: its names, its end, its base id and
// occurrence.
struct StepView {
    cmStep *step;
    std::vector<string> names;
    // The expected end plus the caller's add_time, combined by saturated_end.
    long end;
    // The step's reservation id without its occurrence suffix: h.5.r.3 gives h.5.r. It is compared
    // with a reservation's own base id to recognise the step's own series.
    string base;
    // The suffix that was cut off, 3 for h.5.r.3, or -1 for a bare h.5.r. Written by
    // cut_occurrence_id, so a view is usable only after that call.
    int occurrence;
};

// The occurrences of res that a step ending at end touches: [first, last],
// or false when none.
bool occurrence_range(cmReservation *res, long end, int &first, int &last) {
    // The schedule first proposes a range from the clock and the step's end; the current
    // occurrence then corrects its upper edge. Without a schedule there is nothing to test.
    if (res->schedule == nullptr) return false;
    cmReservation *cur = res->currentOccurrence();
    const int curOcc = cur != nullptr ? cur->occurrence_id : -1;
    const int64_t now = time(nullptr);
    const int lead = static_cast<int>(res->setup_lead);
    first = res->schedule->getFirstInterruptID(now, res->schedule_value, lead);
    last = res->schedule->getLastInterruptID(end, res->schedule_value, lead);
    if (last == -1) return false;
    // The current occurrence carries its own start_time, which may differ from the schedule, so
    // the upper edge is decided by that time. If the schedule proposes 0 while occurrence 1 is
    // current and starts before end, last becomes 1. If it proposes 1 but end is not past that
    // start, last drops to 0.
    if (cur != nullptr && curOcc != -1) {
        if (last == curOcc)
            last = end > cur->start_time ? curOcc : curOcc - 1;
        else if (last + 1 == curOcc && end > cur->start_time)
            last = curOcc;
    }
    // Checked again because the correction can lower last to -1 (current occurrence 0, not
    // reached) or below first.
    return first != -1 && last != -1 && last >= first;
}

// Whether occurrence i of res overlaps the step (a missing partition on
// either side only means this occurrence does not).
Overlap test_occurrence(const StepView &v, cmReservation *res, const string &resBase, int i) {
    // In the step's own series only occurrences before its own count: a step bound to h.5.r.3 is
    // tested against 0, 1 and 2, while 3 and later are passed over.
    if (v.base == resBase && i >= v.occurrence) return NONE;
    for (int k = 0; k < res->canceled_occurrences.size(); k++)
        if (res->canceled_occurrences[k] == i) return NONE;
    cmReservation *cur = res->currentOccurrence();
    int64_t t = res->schedule->timeAtIndex(i);
    // The alternates and the scheduler's allocation are looked up by exact time below, so the
    // current occurrence must supply its own time in place of the scheduled one.
    if (cur != nullptr && cur->occurrence_id == i) t = cur->occurrence_start_time;
    const int64_t now = time(nullptr);
    for (size_t k = 0; k < res->alternate_times.size(); k++) {
        if (res->alternate_times[k] != t) continue;
        // An alternate counts only from setup_lead seconds before the occurrence. With t at now +
        // 1000, a lead of 5000 makes it count already, while a lead of 0 leaves the loop and falls
        // through to the allocation and the series' own machines.
        if (t - res->setup_lead > now) break;
        if (k < res->alternate_machines.size())
            return name_match(v.names, res->alternate_machines[k]) ? BY_NAME : NONE;
        if (k < res->alternate_partitions.size())
            return partition_match(v.step, res->alternate_partitions[k]) ? BY_PARTITION : NONE;
        // A chosen alternate is final. Even with no machines or partition at index k the answer is
        // no overlap, and the series' machines are not tried.
        return NONE;
    }
    Hard *hard = ReservationContext::the() != nullptr
                     ? dynamic_cast<Hard *>(ReservationContext::the()->scheduler)
                     : nullptr;
    // An allocation the scheduler holds for this time replaces the reserved nodes and partition of
    // the series. A missing context, or a scheduler that is not a Hard, just skips this step.
    ReservationAllocation *a =
        hard != nullptr ? hard->reservation_in_resource_list(res, t) : nullptr;
    if (a != nullptr) {
        std::vector<string> held;
        for (cmMachine *m : a->machines) held.push_back(m->name());
        if (name_match(v.names, held)) return BY_NAME;
        return partition_match(v.step, a->zb_partition) ? BY_PARTITION : NONE;
    }
    // Nothing more specific is known for this occurrence, so what the series itself reserves
    // decides.
    if (name_match(v.names, res->reserved_nodes)) return BY_NAME;
    return partition_match(v.step, res->zb_partition) ? BY_PARTITION : NONE;
}

// Tests one reservation; the line of the first overlap is logged.
bool overlaps(const StepView &v, cmReservation *res, const char *label, bool own_occurrence) {
    const string resBase = cut_occurrence_id(res->id);
    const string sid = v.step->id();
    // For a one-time reservation only machines and partitions are compared here; callers must have
    // settled its time and its ownership by the step beforehand.
    if (!res->recurs()) {
        Overlap o = name_match(v.names, res->reserved_nodes)     ? BY_NAME
                    : partition_match(v.step, res->zb_partition) ? BY_PARTITION
                                                                 : NONE;
        if (o == BY_NAME)
            dprintfx(D_RESERVATION, "RES: %s: step %s overlaps with reservation %s.\n", label,
                     sid.data(), res->id.data());
        else if (o == BY_PARTITION)
            dprintfx(D_RESERVATION,
                     "RES: %s: step %s overlaps with reservation %s over ZB resources.\n", label,
                     sid.data(), res->id.data());
        return o != NONE;
    }
    // A step bound to the series as a whole, with no occurrence number, does not collide with that
    // series.
    if (v.base == resBase && v.occurrence == -1) return false;
    int first, last;
    if (!occurrence_range(res, v.end, first, last)) return false;
    // Used by overlapWith, which is asked about one particular reservation: if res carries an
    // occurrence number outside the range the step touches, there is no overlap. The walk over the
    // tree passes false.
    if (own_occurrence && res->occurrence_id != -1 &&
        (res->occurrence_id < first || res->occurrence_id > last))
        return false;
    // Ascending order matters, since the first hit ends the search and its number goes into the
    // log.
    for (int i = first; i <= last; i++) {
        Overlap o = test_occurrence(v, res, resBase, i);
        if (o == BY_NAME) {
            dprintfx(D_RESERVATION,
                     "RES: %s: step %s overlaps with reservation %s occurrence id %d.\n", label,
                     sid.data(), res->id.data(), i);
            return true;
        }
        if (o == BY_PARTITION) {
            dprintfx(D_RESERVATION,
                     "RES: %s: step %s overlaps with reservation %s occurrence id %d over ZB "
                     "resources.\n",
                     label, sid.data(), res->id.data(), i);
            return true;
        }
    }
    return false;
}

// Logs only; the verb lets the callers say either what the step has or what it is running on.
void log_sizes(cmStep *s, const char *label, const char *verb, int machines, int add_time) {
    const string sid = s->id();
    if (machines > 0)
        dprintfx(D_RESERVATION, "RES: %s: step %s %s %d machines. add_time=%d.\n", label,
                 sid.data(), verb, machines, add_time);
    if (s->_zb_partition != nullptr)
        dprintfx(D_RESERVATION, "RES: %s: step %s %s %d ZB c-nodes. add_time=%d.\n", label,
                 sid.data(), verb, s->stepVars().zb_size, add_time);
}

}  // namespace

// Returns the reservation with a reference that the caller must release, or null. The lookup uses
// the id without its occurrence, so a step bound to h.5.r.2 gets the series h.5.r.
cmReservation *cmStep::getReservation() {
    static const char *sig = "cmReservation* cmStep::getReservation()";
    if (reservation_id.length() == 0 || ReservationContext::the() == nullptr) return nullptr;
    const string base = cut_occurrence_id(reservation_id);
    BTreeManager<Reservation, string> &tree = ReservationContext::the()->global_reservation_path;
    BTreeManager<Reservation, string>::PathList list(0, 5);
    mz_read_lock(tree.lock, "global_reservation_path.lock", sig);
    // The holder takes over the reference from the lookup, so the object outlives the unlock, and
    // the reference is given back if the cast below fails.
    RefHolder<Reservation> r = RefHolder<Reservation>::adopt(tree.do_find(list, &base), sig);
    mz_unlock(tree.lock, "global_reservation_path.lock", sig);
    cmReservation *c = dynamic_cast<cmReservation *>(r.get());
    if (c != nullptr) r.detach();  // the caller's
    return c;
}

// Like getReservation, but a recurring reservation is replaced by its first occurrence, whatever
// occurrence number the step's id carries. The caller releases the result.
cmReservation *cmStep::getCurrentReservation() {
    static const char *sig = "cmReservation* cmStep::getCurrentReservation()";
    RefHolder<cmReservation> r = RefHolder<cmReservation>::adopt(getReservation(), sig);
    if (!r || !r->recurs()) return r.detach();  // the caller's
    cmReservation *occ = dynamic_cast<cmReservation *>(r->firstOccurrence());
    if (occ == nullptr) {
        string text;
        dprintfToBuf(text, 2, "Reservation %s no first ocurrence.", r->id.data());
        mzexcept(text.data(), __FILE__, __LINE__);
    }
    // Taken while r still holds the series; r lets the series go on return, leaving the caller
    // with the occurrence's reference alone.
    occ->get_ref(sig);  // the caller's
    return occ;
}

// Tests one given reservation, whatever the step's state. Machine names come from _node_usages
// here, whereas overlapWithReservation reads _run_mach.
bool cmStep::overlapWith(cmReservation *res, int add_time) {
    static const char *label = "bool cmStep::overlapWith(cmReservation*, int)";
    StepView v;
    v.step = this;
    v.base = cut_occurrence_id(reservation_id, v.occurrence);
    if (res == nullptr) return false;
    for (const std::vector<NodeMachineUsage> &node : _node_usages)
        for (const NodeMachineUsage &u : node)
            if (u.machine != nullptr) v.names.push_back(u.machine->name());
    log_sizes(this, label, "has", static_cast<int>(v.names.size()), add_time);
    v.end = saturated_end(_expected_end_time, add_time);
    if (ignored_state(res->state)) {
        dprintfx(D_RESERVATION,
                 "RES: Ignore overlap with reservation %s which is in the %s state.\n",
                 res->id.data(), reservation_state(res->state));
        return false;
    }
    if (!res->recurs()) {
        // Own one-time reservation. For a recurring one this is settled per occurrence in
        // test_occurrence.
        if (res->id == v.base) {
            dprintfx(D_RESERVATION,
                     "RES: Ignore overlap with reservation %s to which step %s belongs.\n",
                     res->id.data(), id().data());
            return false;
        }
        // Strictly less, so a step ending exactly at the start time goes on to the machine test;
        // overlapWithReservation skips that case.
        if (v.end < res->start_time) {
            dprintfx(D_RESERVATION,
                     "RES: reservation %s start time = %d, greater than step end time %d\n",
                     res->id.data(), static_cast<int>(res->start_time), static_cast<int>(v.end));
            return false;
        }
    }
    return overlaps(v, res, label, true);
}

// Walks the global tree and returns 1 at the first reservation the step runs into, else 0.
int cmStep::overlapWithReservation(int add_time) {
    static const char *label = "bool cmStep::overlapWithReservation(int)";
    if (!running_like(state_code) || ReservationContext::the() == nullptr) return 0;
    StepView v;
    v.step = this;
    v.base = cut_occurrence_id(reservation_id, v.occurrence);
    // Bounded by both the count in use and the size of the array, and empty slots are skipped.
    for (int i = 0; _run_mach != nullptr && i < _run_mach_count && i < _run_mach_size; i++)
        if (_run_mach[i] != nullptr) v.names.push_back(_run_mach[i]->name());
    log_sizes(this, label, "is running on", static_cast<int>(v.names.size()), add_time);
    v.end = saturated_end(_expected_end_time, add_time);

    BTreeManager<Reservation, string> &tree = ReservationContext::the()->global_reservation_path;
    BTreeManager<Reservation, string>::PathList list(0, 5);
    bool found = false;
    // Held over the whole walk, because the entries are used without taking references of their
    // own. The loop has no early return, so the unlock below is reached.
    mz_read_lock(tree.lock, "global_reservation_path.lock", label);
    for (void *e = tree.path.locate_first(list); e != nullptr && !found;
         e = tree.path.locate_next(list)) {
        cmReservation *res = dynamic_cast<cmReservation *>(static_cast<Reservation *>(e));
        if (res == nullptr) continue;
        if (ignored_state(res->state)) {
            dprintfx(D_RESERVATION, "RES: Skip reservation %s which is in the %s state.\n",
                     res->id.data(), reservation_state(res->state));
            continue;
        }
        if (!res->recurs()) {
            if (res->id == v.base || v.end <= res->start_time) continue;
            dprintfx(D_RESERVATION, "RES: reservation %s start time %d.\n", res->id.data(),
                     static_cast<int>(res->start_time));
        }
        found = overlaps(v, res, label, false);
    }
    mz_unlock(tree.lock, "global_reservation_path.lock", label);
    return found ? 1 : 0;
}

// True when the step, started at the current virtual space, ends at t or before. The sum is made
// in 128 bits so it cannot overflow, and an end past 0x7fffffff gives false even if t is that
// large.
bool cmStep::willEndBy(long t) {
    VirtualSpaces *vs = virtual_spaces();
    const __int128 e = static_cast<__int128>(vs->time(vs->current_index)) +
                       static_cast<int>(expectedWallClockRemaining());
    if (e > 0x7fffffff) return false;
    return e <= t;
}

bool cmStep::overlapsTimeRegion(long start, long end) {
    VirtualSpaces *vs = virtual_spaces();
    const long v = vs->time(vs->current_index);
    const long r = static_cast<int>(expectedWallClockRemaining());
    // Both intervals are half open: with v = 1000 and r = 100, a region starting at 1099 overlaps,
    // one starting at 1100 does not, and neither does one ending at 1000.
    return v < end && saturated_end(v, r) > start;
}
