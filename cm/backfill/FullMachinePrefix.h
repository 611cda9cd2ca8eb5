// The machines at the head of the placement walk's order that a backfill
// cycle found without a free starter, so that a first-fit walk need not
// visit them again one by one.
//
// In the main pass most machines a successful placement walks over are
// full: the cluster fills in walk order. A walk that finds the machines at
// the head of the order full in V0 (under each machine's lock) records them;
// the next walk of the cycle, when its order starts with the same machines,
// starts after them. A full machine is passed over for every node of a step
// whose nodes each need a starter, without a reason or a check of its own
// (the quick walk), so the placement is the one the whole walk makes; the
// walk's bookkeeping of those machines is made only when the placement
// fails (cm/HardPlaceByNodes.cpp).
//
// Beside the head, the record keeps for every machine a walk visited in V0
// how many starters it had free then (none for a master machine). Free
// starters only go down while the record holds (a start takes them; what
// gives one back voids the record), so the count is a bound: a walk may go
// past a machine whose bound is below what every node still to place
// needs, as the quick walk would pass it over for each of them.
//
// Anything that may give a machine a starter back (a release of virtual or
// real starters, a changed machine record) voids the record. What other
// threads change during a cycle reaches the next cycle, which starts empty.
#ifndef CM_FULLMACHINEPREFIX_H
#define CM_FULLMACHINEPREFIX_H

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "cm/scheduler/CycleScope.h"
#include "cm/state/StarterReleases.h"

class cmMachine;

class FullMachinePrefix {
  public:
    // A machine may have a starter again.
    static void released() { StarterReleases::note(); }

    // The record of the cycle under way on the calling thread, or null.
    static FullMachinePrefix *active();

    // Opened by a cycle for its duration; scopes do not nest.
    class Scope : public CycleScope<FullMachinePrefix> {
      public:
        Scope();
    };

    // How many machines at the head of order are known full in V0 now (0
    // outside V0 or after a release).
    size_t usable(const std::vector<cmMachine *> &order);
    // The walk found order[position] (held under its lock) full or not;
    // extends the record when position is its end and full is true.
    void learned(const std::vector<cmMachine *> &order, size_t position, bool full);

    size_t size() const { return _prefix.size(); }
    // How many machines at the head of order are known full in V0 now, as
    // usable says, leaving the record as it is.
    size_t known_full(const std::vector<cmMachine *> &order);

    // The walk found m (held under its lock) with free starters in V0; a
    // master machine is not kept (its walk differs).
    void learned_free(const cmMachine *m, int free, bool master);
    // By machine index, at most how many starters each machine has free in
    // V0 now, as a walk of this cycle found, beside the machine found
    // there (INT_MAX where no walk did, and past the end); null outside V0.
    // Valid until the next call of the record.
    struct Bounds {
        std::vector<int> free;
        std::vector<const cmMachine *> machine;
        // The bound of m, INT_MAX when not known.
        int of(const cmMachine *m, size_t index) const {
            return index < free.size() && machine[index] == m ? free[index] : INT_MAX;
        }
    };
    const Bounds *free_bounds();

  private:
    bool current();
    std::vector<cmMachine *> _prefix;
    Bounds _free;
    uint64_t _seen_releases = 0;
    uint64_t _seen_generation = 0;
};

#endif
