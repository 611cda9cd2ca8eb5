// The steps the backfill placement methods share (cm/HardPlacement.cpp):
// the machine walk in two passes under one shared machine lock at a time,
// the reservation tests, the step's preferences, and the bookkeeping of a
// machine's resource check in the accumulator. The quick walk and the
// free-slot probes have headers of their own (QuickWalk.h, SlotMachines.h),
// included here for the methods.
#ifndef CM_HARDPLACEMENTSTEPS_H
#define CM_HARDPLACEMENTSTEPS_H

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "cm/backfill/QuickWalk.h"
#include "cm/backfill/SlotMachines.h"
#include "cm/scheduler/SchedulingChecks.h"
#include "cm/scheduler/StepNodes.h"
#include "cm/state/cmMachineRequirements.h"
#include "coremz/runtime/string.h"
#include "util/BitVector.h"

class Accumulator;
class ClassRec;
class RunClassRec;
class Machine_Allocation;
class Node;
class cmMachine;
class cmReservation;
class cmStep;
class MzCluster;
class Scheduler;

namespace placement {

// The step's nodes, in order (cm/scheduler/StepNodes.h).
using ::nodes_of;

// The machines in the placement's order (cm/MachineWalkOrder.h): the
// server path by machine priority (the cycle holds "serverpath"), in two
// passes: first the machines that a virtual preemption freed, then the
// others. The machine
// handed out is held under its shared lock until the next is taken or the
// walk ends; a walk ends at the latest when it is destroyed.
class MachineWalk {
  public:
    // caller names the lock traces; schedule_results: each machine handed
    // out starts its schedule result. The order is the same for both
    // values of whatfor: the reservation code keeps no order of its own.
    MachineWalk(int whatfor, const char *caller, bool schedule_results = true);
    ~MachineWalk();
    MachineWalk(const MachineWalk &) = delete;
    MachineWalk &operator=(const MachineWalk &) = delete;

    // The next machine (locked), or null when both passes are done.
    cmMachine *next();
    // Releases the machine held now, if any.
    void release();
    // Ends the walk: the held machine is released and next() gives null.
    void stop();
    // Starts both passes again from the first machine.
    void restart();
    // The machines in walk order, and where the walk stands: the index of
    // the machine next() hands out next.
    const std::vector<cmMachine *> &machines() const { return *order; }
    // The order itself, shared (an order once shared is not changed).
    std::shared_ptr<const std::vector<cmMachine *>> shared_order() const { return order; }
    size_t position_now() const { return position; }
    // Goes past the first n machines without visiting them (a fresh walk).
    void skip(size_t n) {
        if (position == 0 && held == nullptr) position = std::min(n, order->size());
    }
    // The machine next() would hand out, not locked (null at the end), and
    // going past it without a visit.
    cmMachine *peek() const { return position < order->size() ? (*order)[position] : nullptr; }
    void pass() {
        if (position < order->size()) position++;
    }

  private:
    // Shared with the other walks of the cycle (cm/MachineWalkOrder.h).
    std::shared_ptr<const std::vector<cmMachine *>> order;
    size_t position = 0;
    cmMachine *held = nullptr;
    const char *caller;
    bool results;
    // The lock trace lines are on (asked once a walk).
    bool lock_log;
};

// The cluster whose resources the placement uses; release tells whether
// the caller must release the reference it got.
MzCluster *placement_cluster(Scheduler *s, bool &release);

// The reason text, added once to the scheduling reasons.
void add_reason(const string &text);

// Whether a reservation holds the machine somewhere over the current range
// of spaces (its reservation counter above 0 there); failed: the first
// position held, -1 when none. Under the machine's lock.
bool reservation_over_range(const cmMachine *m, int &failed);

// Whether the machine stays free of reservations over the step's window
// (tested only for ordinary scheduling when reservations exist). When not,
// the overlap reason is added, line (one "%s: Step %s: %s"-like format
// taking the step id and the reason) is logged, and false is returned.
bool clear_of_reservations(cmStep *step, cmMachine *m, int whatfor, const char *line);
// Its refusal of m, held by a reservation from space failed on (the first
// position reservation_over_range found); logged: the line is logged.
void refuse_overlap(cmStep *step, cmMachine *m, int failed, const char *line, bool logged);

// The reservation the step runs inside (bound to it with state 4), with a
// reference for the caller (rel_ref "placement"), or null.
cmReservation *running_inside(cmStep *step);
// Whether the machine may serve a step running inside res (always when res
// is null). A refused machine adds the reason "Machine %s is not in
// reservation %s." when with_reason, logging it with line (a format taking
// the reason).
bool member_of(cmReservation *res, cmMachine *m, const char *line, bool with_reason = true);
// Its refusal of m, which res does not hold, with the reason.
void refuse_not_member(cmReservation *res, cmMachine *m, const char *line, bool logged);
// The machines of the runs outside a reservation whose membership text the
// reasons hold at its kept place: each marked with the run mark it was
// found under. The mark moves with the runs' reservation, its id and the
// reasons' version (SchedulingReasons::version), and while the version
// stays a text keeps its place (the list only grows): a machine marked
// with the mark now has its text held there, and its add would change
// nothing, recording or not.
struct RunHeld {
    struct Text {
        const cmMachine *machine = nullptr;
        uint64_t mark = 0;
    };
    const Text *at = nullptr;  // by machine index
    size_t size = 0;
    uint64_t mark = 0;
    // m: the machine of index i.
    bool holds(const cmMachine *m, int i) const {
        if (i < 0 || static_cast<size_t>(i) >= size) return false;
        const Text &t = at[static_cast<size_t>(i)];
        return t.mark == mark && t.machine == m;
    }
};
// A run of machines outside res begins: its id is compared once with the
// one the run's refusals were last made for, and the run's view of the
// held texts is returned. Then refuse_not_member_in_run refuses each
// machine of the run as refuse_not_member does unlogged, without comparing
// the id again for a text made or found since, and passes a machine the
// view holds without its text (a caller may test view.holds first: the
// call then does nothing); it keeps the view current.
RunHeld begin_outside_run(cmReservation *res);
void refuse_not_member_in_run(cmReservation *res, cmMachine *m, RunHeld &view);
void release_reservation(cmReservation *&res);

// The machine is set in the step's machine vector of the node: in_vector,
// in line in cm/backfill/StepNodeMachines.h.

// A new allocation of the machine with one reference (tag). Fatal when it
// cannot be made. Most allocations a walk makes only carry one machine's
// check and are dropped at once: those given back with drop_allocation are
// kept on the calling thread and handed out again here, in the state of a
// new one.
Machine_Allocation *new_allocation(cmMachine *m, const char *tag);
// Releases the caller's reference to a (tag); an allocation nobody else
// holds and that carries nothing beyond a new one's values is kept for the
// next new_allocation of the thread.
void drop_allocation(Machine_Allocation *a, const char *tag);

// After a resource check with answer rc: 0 and 1 mark the machine
// reusable for the node, -2 unusable for the step.
void record_check(cmStep *step, Accumulator *acc, int node, cmMachine *m, int rc);

// The step has preferences (on its first node).
bool has_preferences(cmStep *step);
// Whether the machine satisfies the step's preferences: 1 yes, 0 no (also
// when the preferences cannot be evaluated). The text is parsed on its
// own as the right-hand side of PREFERENCES.
int prefers(cmStep *step, cmMachine *m);
// The requirement memo's entry of the step's PREFERENCES when their value
// depends on the machine's fixed properties alone (its results by machine
// index: 0 preferred, 1 not known yet, else not preferred); null otherwise
// or with D_EXPR on. Valid until the memo's next entry().
const RequirementMemo::Entry *preference_memo(cmStep *step);
// Whether the memo (of preference_memo, or null) knows that the machine c
// at index at is not preferred: such a machine is one a walk may go past.
inline bool known_unpreferred(const RequirementMemo::Entry *memo, const cmMachine *c, size_t at) {
    return memo != nullptr && at < memo->results.size() && memo->machines[at] == c &&
           memo->results[at] != 0 && memo->results[at] != 1;
}
// Set while a placement is made again by the whole walk, which then goes
// past no machine for not being preferred (cm/HardPlaceByNodes.cpp).
extern thread_local bool whole_walk_again;
// The step asks for processor affinity only as a preference.
bool affinity_preferred(cmStep *step);
// The step's class asks for a master machine.
bool wants_master(cmStep *step);
// The machine may serve only as a master machine.
bool master_only(cmMachine *m);

// Logs the line that tells the driver no other fabric can help.
void no_other_fabric();

}  // namespace placement

#endif
