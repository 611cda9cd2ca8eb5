// Read/write locks and counting waits, and the lock-trace helpers every
// subsystem writes around its named locks.
#ifndef COREMZ_SEMAPHORE_H
#define COREMZ_SEMAPHORE_H

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "coremz/runtime/SynchronizationEvent.h"

class Thread;
struct MzLockRank;
class SemaphoreReleaseAction;

// The state behind a Semaphore. `value` counts the exclusive holds still
// available (1 for a free lock, 0 while it is held for write); shared holds
// are counted separately and leave the value alone. A writer that waits keeps
// new readers out, so a stream of readers cannot starve it; for the same
// reason a thread must not take a second read hold on a lock it already
// reads (it would queue behind a waiting writer that waits for it).
//
// Nothing records which thread holds a plain lock: any thread may release,
// which lets a (0,0,0) semaphore serve as a wait that another thread ends.
// The one exception is the promotable read hold, whose owner is remembered so
// that promote() can tell it from a plain read hold.
class SemInternal {
  public:
    SemInternal(int initial, int sem_type);
    virtual ~SemInternal();

    virtual int p();   // write lock
    virtual int pr();  // read lock
    // Releases one hold; work left for the release (run_after_release) is
    // taken in the same step and run once the lock is free, touching
    // nothing of this object then (the work may end the lock's owner).
    virtual int v();
    virtual int v(Thread *t);  // release on behalf of t
    // Leaves work for the next release of a held lock. False, and nothing
    // kept, when the lock is free (no release would come for it) or other
    // work already waits. Checked and kept in one step with the releases,
    // so work left while the lock is held always finds its release.
    bool run_after_release(SemaphoreReleaseAction *action);
    // A read lock that may later be promoted; at most one at a time. It
    // shares with plain readers and excludes writers and other promotable
    // holds. Its holder takes no other read hold on the same lock.
    virtual int pr_promote();
    // Turns the caller's read hold into the write lock. From a promotable
    // hold the change is atomic (no other writer gets in between) and the
    // result is 1. From a plain read hold the caller first gives its hold up
    // and then waits like any writer (so two promoting readers cannot block
    // each other for ever); the result 0 says that others may have held the
    // lock in between.
    virtual int promote();
    // Turns the caller's write lock into a read lock without letting a
    // writer in between. -1 when the lock is not held for write.
    virtual int demote();
    // Takes the lock at once when it is free, else returns false.
    bool try_p();
    bool try_pr();
    // Waits until the lock could be taken for write (or read), without
    // taking it.
    void await_free(bool write);

    int value() const;
    int reader_count() const;
    // Whether the calling thread holds the promotable read hold.
    bool promotable_held_by_caller() const;
    // "Unlocked", "Locked Exclusive" or "Shared Lock".
    virtual const char *state() const;
    int type() const { return _type; }

  private:
    mutable std::mutex _m;
    std::condition_variable _cv;
    int _initial;
    int _type;
    int _value;
    int _readers = 0;
    int _writers_waiting = 0;
    bool _promote_pending = false;
    bool _promotable_held = false;
    std::thread::id _promotable_owner;
    SemaphoreReleaseAction *_after_release = nullptr;
};

// Work that must run after a lock is given up rather than under it: the
// thread that next gives the lock up runs it once, with the lock released.
class SemaphoreReleaseAction {
  public:
    virtual ~SemaphoreReleaseAction() = default;
    // Runs once; the lock may be gone when it returns (the action may drop
    // the last reference to the lock's owner).
    virtual void released() = 0;
};

// A lock handle. Semaphore(1, 0, 0) is a read/write lock; Semaphore(0, 0, 0)
// is a wait: p() blocks until another thread calls v().
// A lock whose internals (a mutex and a condition variable) are made on its
// first use: the many objects that carry a lock they never take pay only
// for the handle.
class Semaphore : public SynchronizationEvent {
  public:
    Semaphore(int initial, int max, int sem_type);
    virtual ~Semaphore();

    void post_ready() override;  // v()
    virtual int p();
    virtual int pr();
    virtual int v();
    virtual int v(Thread *t);
    virtual int pr_promote();
    virtual int promote();
    virtual int demote();

    // Gives the lock its place in the lock order (LOCKING.md) by its name;
    // a name the order does not list leaves it unchecked. The named calls
    // below do this on their first use, so only a lock taken by p() / pr()
    // alone needs it.
    void set_lock_name(const char *name);
    // A thread that has the process-wide control and finds this lock taken
    // gives the control up while it waits for the lock's release, takes the
    // control back and tries again: it never waits for the control while it
    // holds the lock, nor for the lock while it has the control. For a lock
    // whose holder gives up the control for a wait of its own and takes it
    // back before it releases the lock (the negotiator's cycle keeps its
    // queues and machines across the scale-across exchanges): a thread
    // that had the control and waited for the lock would keep the holder
    // waiting for ever.
    void set_control_yield(bool on) { _yields_control.store(on, std::memory_order_release); }
    const MzLockRank *lock_rank() const { return _rank.load(std::memory_order_acquire); }
    // The caller text the calling thread's next p(), pr(), pr_promote() or
    // promote() reports when it breaks the lock order.
    static void set_next_caller(const char *caller);
    // Hands action to the thread that next gives the lock up (v()), to run
    // once the lock is released. One at a time: false, and nothing kept,
    // when another is already waiting or the lock is not held.
    bool run_after_release(SemaphoreReleaseAction *action);
    // Taken, for write or read, by some thread.
    bool held() const;
    // Held promotable (pr_promote, not yet promoted) by the calling thread:
    // the one hold a Semaphore knows the owner of.
    bool promotable_held_by_caller() const;

    SemInternal *internal() const { return made(); }
    // What a lock's state is: these read a lock never taken as its fresh
    // state and do not make its internals (a daemon holds many locks that
    // are looked at but never taken).
    const char *state() const;
    int value() const;
    int reader_count() const;

  protected:
    // The internals, made on the first call (by one thread when several
    // race).
    SemInternal *made() const;
    mutable std::atomic<SemInternal *> _internal{nullptr};

  private:
    int take_yielding(bool write);
    std::atomic<const MzLockRank *> _rank{nullptr};
    std::atomic<bool> _yields_control{false};
    std::atomic<bool> _named{false};
    int _initial;
    int _type;
};

// A fixed set of locks many objects share, each object's chosen by its
// address: for leaf locks held around a few field accesses, so that an
// object need not carry a lock of its own. Two objects may share one, so
// nothing else of the set may be taken while one is held. A set is made
// once and never destroyed (its objects may outlive the static objects).
class SemaphoreStripes {
  public:
    SemaphoreStripes() {
        for (Semaphore *&l : _locks) l = new Semaphore(1, 0, 0);
    }
    SemaphoreStripes(const SemaphoreStripes &) = delete;
    SemaphoreStripes &operator=(const SemaphoreStripes &) = delete;
    Semaphore &of(const void *owner) const {
        const uint64_t key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(owner)) >> 4;
        return *_locks[(key * 0x9E3779B97F4A7C15ull) >> (64 - bits)];
    }

  private:
    static constexpr int bits = 6;
    Semaphore *_locks[1 << bits];
};

// Atomically replaces *word by desired when it equals expected; non-zero
// when it did.
int compare_and_swap(int *word, int expected, int desired);
int compare_and_swap(std::atomic<int> *word, int expected, int desired);

// Lock traces (written under D_LOCKING, and built only when it is on).
enum MzLockTrace {
    MZ_TRACE_WRITE_ATTEMPT,
    MZ_TRACE_WRITE_GOT,
    MZ_TRACE_READ_ATTEMPT,
    MZ_TRACE_READ_GOT,
    MZ_TRACE_RELEASE
};
void mz_lock_trace(MzLockTrace moment, const char *caller, const char *name, const Semaphore &sem);

// Take or release a named lock with its trace lines; caller is the full
// signature of the calling function.
int mz_write_lock(Semaphore &sem, const char *name, const char *caller);
int mz_read_lock(Semaphore &sem, const char *name, const char *caller);
int mz_unlock(Semaphore &sem, const char *name, const char *caller);
inline int mz_write_lock(Semaphore *sem, const char *name, const char *caller) {
    return mz_write_lock(*sem, name, caller);
}
inline int mz_read_lock(Semaphore *sem, const char *name, const char *caller) {
    return mz_read_lock(*sem, name, caller);
}
inline int mz_unlock(Semaphore *sem, const char *name, const char *caller) {
    return mz_unlock(*sem, name, caller);
}

#define MZ_WRITE_LOCK(sem, name) mz_write_lock((sem), (name), __PRETTY_FUNCTION__)
#define MZ_READ_LOCK(sem, name) mz_read_lock((sem), (name), __PRETTY_FUNCTION__)
#define MZ_UNLOCK(sem, name) mz_unlock((sem), (name), __PRETTY_FUNCTION__)

#endif
