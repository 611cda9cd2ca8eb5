// The lock-order check: every named lock has a level (LOCKING.md beside
// this file), each thread keeps the list of the ones it holds, and taking a
// lock that the order puts above one already held is reported with both
// locks, their names and the callers, and (by default) ends the process.
//
// The check is on by default in builds configured with
// MIROZ_LOCK_ORDER_CHECK=ON and off otherwise. MIROZ_LOCK_ORDER in the environment
// overrides the default: "off", "report" (write the report and go on) or
// "abort". MIROZ_LOCK_ORDER_LOG names a file that every report is also
// appended to.
#ifndef COREMZ_LOCKORDER_H
#define COREMZ_LOCKORDER_H

#include <atomic>

// Where a lock sits in the order. Locks are taken by increasing level.
// Two of one level may be held together only when they share a non-zero
// group and the later one has the higher step.
struct MzLockRank {
    const char *name;
    int level;
    int group;
    int step;
};

enum class MzLockOrderMode { OFF, REPORT, ABORT };

class MzLockOrder {
  public:
    // The rank of a lock by its name; nullptr for a name the order does not
    // list (such locks are not checked).
    static const MzLockRank *rank_of(const char *name);
    // The process-wide control (Thread::gainControl), the outermost lock.
    static const MzLockRank *process_control();

    static MzLockOrderMode mode();
    static void set_mode(MzLockOrderMode mode);
    // Whether check and acquired would look at a lock: false while the
    // check is off. One load once the mode is known, so that a lock taken
    // where the check is off (a Release build without MIROZ_LOCK_ORDER)
    // does not pay for the calls.
    static bool checking() {
        const int m = _mode.load(std::memory_order_relaxed);
        return m > 0 || (m < 0 && mode() != MzLockOrderMode::OFF);
    }
    // Whether some thread may hold a checked lock in its list: released
    // has nothing to do while none does. A thread that holds one always
    // sees true (its own additions come before its reads).
    static bool tracking() { return _held_entries.load(std::memory_order_relaxed) != 0; }

    // A thread is about to wait for lock (write, read or promotable read):
    // checks it against the locks the thread holds.
    static void check(const void *lock, const MzLockRank *rank, const char *how,
                      const char *caller);
    // The thread now holds lock. A lock that yields the process-wide
    // control (Semaphore::set_control_yield) may be held while the control
    // is taken back: a thread that has the control and wants it gives the
    // control up while it waits.
    static void acquired(const void *lock, const MzLockRank *rank, const char *caller,
                         bool yields_control = false);
    // The thread gave lock up (its latest hold of it). Nothing when the
    // thread does not hold it (another thread took it).
    static void released(const void *lock);
    // A held read hold is about to wait to become the write lock: checks
    // that no lock below it is held meanwhile.
    static void check_promote(const void *lock, const MzLockRank *rank, const char *caller);

    // How many checked locks the calling thread holds.
    static int held_count();

  private:
    // The mode as an MzLockOrderMode; -1 until it is first read.
    static std::atomic<int> _mode;
    // The entries of every thread's list of held locks.
    static std::atomic<long> _held_entries;
};

#endif
