// The process-wide table of virtual spaces: the backfill scheduler's time
// axis. V0 is the present; further spaces are future times, ordered by time.
// Each space's time and each amount's value for it are kept by slot, so
// re-ordering spaces only changes the order vector. The table has no lock:
// it is used on the scheduling thread only (and by threads holding the
// process-wide control). A thread that works on a model of its own without
// the control gives it a table of its own (ThreadVirtualSpaces).
#ifndef COREMZ_VIRTUALSPACES_H
#define COREMZ_VIRTUALSPACES_H

#include "util/SimpleVector.h"

class VirtualSpaces {
  public:
    VirtualSpaces();

    // Back to V0 alone, at time now, in slot 0.
    void reset(long now = 0);

    // Slot and time of the space at a position (index in time order).
    int slot(int position) const { return order[position]; }
    long time(int position) const { return times[slot(position)]; }

    SimpleVector<long> times;      // space times, by slot
    SimpleVector<int> order;       // position -> slot
    SimpleVector<int> free_slots;  // slots that may be reused; the last is taken first
    int current_index;             // first position of the current range
    int last_index;                // last position of the current range
    int count;                     // spaces in use: V0 .. V(count - 1)
};

namespace virtual_spaces_detail {
// The table the calling thread reads: its own while a ThreadVirtualSpaces
// scope lasts, else the process's once looked up (null before that).
extern constinit thread_local VirtualSpaces *current;
// The process's table, kept as the thread's current one.
VirtualSpaces *process_table();
}  // namespace virtual_spaces_detail

// The one table of the process, or the calling thread's own while a
// ThreadVirtualSpaces scope of that thread lasts. In line: the walks and
// the amounts ask for it at every machine.
inline VirtualSpaces *virtual_spaces() {
    VirtualSpaces *t = virtual_spaces_detail::current;
    return t != nullptr ? t : virtual_spaces_detail::process_table();
}

// For a scope, the calling thread's virtual_spaces() is the given table:
// amounts made meanwhile keep it for their whole life, so the table must
// outlive them and be guarded by whatever guards them. Scopes nest; each
// puts back the one before it. Other threads are not affected.
class ThreadVirtualSpaces {
  public:
    explicit ThreadVirtualSpaces(VirtualSpaces *table);
    ~ThreadVirtualSpaces();
    ThreadVirtualSpaces(const ThreadVirtualSpaces &) = delete;
    ThreadVirtualSpaces &operator=(const ThreadVirtualSpaces &) = delete;

  private:
    VirtualSpaces *_before;
};

// Saves the table's current range (first and last index) and puts it back
// when it goes, on every return.
class VirtualRangeKeeper {
  public:
    VirtualRangeKeeper()
        : _first(virtual_spaces()->current_index), _last(virtual_spaces()->last_index) {}
    ~VirtualRangeKeeper() {
        virtual_spaces()->current_index = _first;
        virtual_spaces()->last_index = _last;
    }
    VirtualRangeKeeper(const VirtualRangeKeeper &) = delete;
    VirtualRangeKeeper &operator=(const VirtualRangeKeeper &) = delete;

  private:
    int _first, _last;
};

#endif
