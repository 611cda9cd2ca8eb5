// The free task slots of the machines in a step's vectors, and whether
// they rule its placement out (the quick pass of a top-dog search; the
// methods in cm/backfill/SlotMachines.cpp).
#ifndef CM_SLOTMACHINES_H
#define CM_SLOTMACHINES_H

#include <algorithm>
#include <vector>

#include "util/BitVector.h"
#include "util/ResourceAmount.h"

class ClassRec;
class Node;
class RunClassRec;
class cmMachine;
class cmStep;

namespace placement {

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
    // least `least` of them (as free_slots in cm/backfill/SlotMachines.cpp), from
    // the amounts kept when they still hold, else read under the machine's
    // shared lock and kept. reservations: whether reservations exist, so
    // that a machine a reservation holds over the range has none.
    // Where the machine's kept amounts hold for this range (most machines
    // at most probes of a search) the count is those amounts' alone, in
    // line in the slot count, with no call and no read.
    int free_slots(const Entry &e, int least, bool reservations);
    // The amounts kept stand for the table's current range of spaces from
    // here on (all are void when it is another range than before).
    void begin_probe();
    void touched(cmMachine *m);
    void touched_all() {
        _generation++;
        _first_generation++;
        _tail_epoch++;
    }
    long reads() const { return _reads; }  // amounts read under the lock

  private:
    friend bool slots_rule_out(cmStep *step, const std::vector<Node *> &nodes,
                               SlotMachines *machines);
    struct Free;
    // free_slots, in line in the slot count's loop (cm/backfill/SlotMachines.cpp).
    inline int slots(const Entry &e, int least, bool reservations);
    // The slots the amounts f kept give the entry (free_slots).
    static int kept_slots(const Free &f, const Entry &e, int least);
    // free_slots where neither the kept amounts nor the kept "nothing at
    // the first space" hold: read under the machine's lock.
    int read_slots(const Entry &e, int least, bool reservations);
    bool current(cmStep *step) const;
    void build(cmStep *step);

    // The largest use of one amount over the spaces of a probe's range past
    // its first (the TD space's), read until it reached the limit: those
    // spaces change nothing between the probes of a search (the moves of
    // the availability space charge the TD space alone), so the next range
    // reads only the spaces it adds while the place of that value is still
    // in it. Spaces are counted by their rank among the spaces but the
    // first (a move of the TD space leaves the others in their order).
    struct Tail {
        int used = 0;
        int lo = 0, hi = -1;  // the ranks read
        int at = -1;          // the rank of `used`
        unsigned epoch = 0;   // valid while equal to _tail_epoch
    };
    int tail_used(const ResourceAmount<int> &a, Tail &t, int limit) const;
    struct Free {
        Tail starters_tail, initiators_tail;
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
    // The slots of the spaces in order but the first of the range, and that
    // one's: the ranks of the kept tails stand for them.
    std::vector<int> _tail_order;
    int _tail_first = -1;
    unsigned _tail_epoch = 1;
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

inline int SlotMachines::kept_slots(const Free &f, const Entry &e, int least) {
    if (f.reserved) return 0;
    int free = f.starters;
    if (free >= least && free > 0) free = e.runclass == nullptr ? 0 : std::min(free, f.initiators);
    return free;
}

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
