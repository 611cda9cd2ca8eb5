// The steps the backfill placement methods share (cm/HardPlacement.cpp):
// the machine walk in two passes under one shared machine lock at a time,
// the reservation tests, the step's preferences, and the bookkeeping of a
// machine's resource check in the accumulator.
#ifndef CM_HARDPLACEMENTSTEPS_H
#define CM_HARDPLACEMENTSTEPS_H

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "cm/scheduler/SchedulingChecks.h"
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

std::vector<Node *> nodes_of(cmStep *step);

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

// The reservation the step runs inside (bound to it with state 4), with a
// reference for the caller (rel_ref "placement"), or null.
cmReservation *running_inside(cmStep *step);
// Whether the machine may serve a step running inside res (always when res
// is null). A refused machine adds the reason "Machine %s is not in
// reservation %s." when with_reason, logging it with line (a format taking
// the reason).
bool member_of(cmReservation *res, cmMachine *m, const char *line, bool with_reason = true);
void release_reservation(cmReservation *&res);

// The machine is set in the step's machine vector of the node.
bool in_vector(cmStep *step, int node, cmMachine *m);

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

// The quick walk of a placement method. Most machines a first-fit walk
// looks at are full, and each is refused only after the machine check,
// START and a refusal reason. In a quick walk a machine whose free task
// slots already refuse a node (starters_refuse) is passed over for that
// node without the checks: the checks refuse it as well (-1, or -2 when
// the machine check does, which only ends its offer to the other nodes
// sooner), so the walk places the step exactly where the full walk would.
// What it leaves out are the checks' reasons and bookkeeping: the reasons
// of a placement that succeeds are never read (the decision drops them,
// and a top-dog search reads only those of a search that found nothing),
// and when the walk places nothing, finish() runs the checks left out, in
// their places among the reasons the walk recorded, so the refusal has
// every reason in the order the full walk gives them.
// Only for scheduling (whatfor 0) of a step that is not a data-staging
// step, with the logs that would tell the two walks apart off.
class QuickWalk {
  public:
    QuickWalk(cmStep *step, int whatfor);
    ~QuickWalk();
    QuickWalk(const QuickWalk &) = delete;
    QuickWalk &operator=(const QuickWalk &) = delete;

    bool on() const { return _on; }
    // The walk of the calling thread that is on and not finished yet, or
    // null (the row checks of a task-geometry placement find it here).
    static QuickWalk *current();
    // In the walk, where the check of m for the node would run (reuse as
    // reuse_check gave it): whether m is passed over instead. Read under
    // the machine's shared lock.
    bool passes_over(cmMachine *m, int node, int initiators, int reuse);
    // After a walk that placed nothing: the recorded reasons are added and
    // check(m, node) runs, under m's shared lock, for each machine passed
    // over that is not marked unusable by then, in the order of the walk;
    // its answer is recorded in acc (record_check). After a walk that
    // placed the step: what was recorded is dropped. Either way the
    // reasons are kept as usual from then on; a walk destroyed without
    // finish() keeps the reasons it recorded.
    void finish(bool placed, Accumulator *acc, const std::function<int(cmMachine *, int)> &check);
    // Machines the walk went past without visiting, each with the node it
    // was passed over for, in walk order: they come before every machine
    // the walk visited, ahead of any reason it recorded.
    void passed_before(const std::vector<std::pair<cmMachine *, int>> &head);
    // The step the walk is for.
    cmStep *step() const { return _step; }
    // Where the walk's records stand: the machines passed over and the
    // reasons recorded so far.
    size_t passed_count() const { return _passed.size(); }
    size_t recorded_count() const { return _recorded.size(); }
    // Machines the walk went past without a visit at the point where
    // passed_count() was at, each with the node it was passed over for, in
    // walk order, recorded reasons before them.
    void passed_at(size_t at, size_t recorded,
                   const std::vector<std::pair<cmMachine *, int>> &machines);

  private:
    struct PassedOver {
        cmMachine *machine;
        int node;
        size_t position;  // recorded reasons before it
    };
    cmStep *_step;
    bool _on;
    bool _finished = false;
    std::vector<string> _recorded;
    std::vector<string> *_saved = nullptr;
    QuickWalk *_outer = nullptr;
    std::vector<PassedOver> _passed;
};

// The quick pass of a top-dog search (cm/HardTopDog.cpp). While it is on,
// Hard::do_schedule_step does not run a placement by nodes that the free
// task slots already rule out (slots_rule_out): its answer, no
// placement, is known. The pass keeps no reasons, so a search whose quick
// pass finds nothing is run again in full.
class SlotMachines;
struct QuickTopDogProbe {
    static bool on;
    static long skipped;  // placements not run since the count was last reset
    // The machine lists of the search under way (nullptr: none kept).
    static SlotMachines *machines;
};

// The machines of a step's vector map, node by node in machine-index order,
// each with the step's run class on it (nullptr where the machine has none
// of the step's class): what slots_rule_out walks instead of every bit of
// the map with a run-class lookup by name. They depend only on the step:
// its vector map, its class and the machine table. A top-dog search keeps
// one for its probes; refresh() rebuilds it when any of these changed.
//
// Beside the lists it keeps what each machine had free when a probe last
// read it (free starters, free initiators of its run class), over the range
// of spaces of that probe. Between probes only the moves of the
// availability space change what is free there, and they report each
// machine they charge (touched), or that any may have changed
// (touched_all); another range of spaces voids every amount kept, but for
// a machine with nothing free at the range's first space when it still
// starts at that space (its use there has not changed, and a range's free
// amount is at most its first space's).
class SlotMachines {
  public:
    struct Entry {
        cmMachine *machine;
        RunClassRec *runclass;
    };
    // Makes the lists stand for step; true when they had to be rebuilt.
    bool refresh(cmStep *step);
    // The machines of node i (none for a node without a vector).
    const std::vector<Entry> &node(int i) const;
    int builds() const { return _builds; }

    // The task slots free on the entry's machine for a count that wants at
    // least `least` of them (as free_slots in cm/HardPlacement.cpp), from
    // the amounts kept when they still hold, else read under the machine's
    // shared lock and kept. reservations: whether reservations exist, so
    // that a machine a reservation holds over the range has none.
    int free_slots(const Entry &e, int least, bool reservations);
    // The amounts kept stand for the table's current range of spaces from
    // here on (all are void when it is another range than before).
    void begin_probe();
    void touched(cmMachine *m);
    void touched_all() {
        _generation++;
        _first_generation++;
    }
    long reads() const { return _reads; }  // amounts read under the lock

  private:
    bool current(cmStep *step) const;
    void build(cmStep *step);

    struct Free {
        int starters = 0;
        int initiators = 0;
        bool reserved = false;    // a reservation holds it over the range
        unsigned generation = 0;  // valid while equal to _generation
        // Nothing free at the first space of the range (held there by a
        // reservation, or no starter free there), valid while
        // first_generation equals _first_generation.
        bool none_at_first = false;
        unsigned first_generation = 0;
    };
    std::vector<Free> _free;  // by machine index
    std::vector<int> _range;  // the slots of the range the amounts stand for
    unsigned _generation = 1;
    unsigned _first_generation = 1;  // bumped when the first space changes
    long _reads = 0;

    cmStep *_step = nullptr;
    const ClassRec *_class = nullptr;
    int _table = -1;               // the machine table's size when built
    std::vector<bool> _has;        // node i had a vector
    std::vector<BitVector> _maps;  // the vectors as they were
    std::vector<std::vector<Entry>> _nodes;
    int _builds = 0;
};

// Whether the free task slots (max_starters less the tasks running, and at
// most the free initiators of the step's class there, at the current range
// of virtual spaces) of the machines in the step's machine vectors rule its
// placement out; every machine a placement method uses passes these slot
// tests in check_resources or get_free_machine_slots.
// While reservations exist a machine a reservation holds over the range
// has no free slot: every placement method passes over it
// (clear_of_reservations), for the placements these probes stand for.
// By nodes: some node has fewer machines with room for its initiators than
// its minimum instances. Packing and blocking: the first node's vector has
// fewer free slots in all than its tasks. Task geometry: no machine of the
// first node's vector has room for the smallest task group. Always false
// for a host-list, data-staging, scale-across or Zorbane step.
// machines: the step's machine lists when kept (refreshed here), else the
// vector map is walked bit by bit.
bool slots_rule_out(cmStep *step, const std::vector<Node *> &nodes,
                    SlotMachines *machines = nullptr);

}  // namespace placement

#endif
