// Read/write locks and counting waits, and the lock-trace helpers every
// subsystem writes around its named locks.
#ifndef COREMZ_SEMAPHORE_H
#define COREMZ_SEMAPHORE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "coremz/runtime/SynchronizationEvent.h"

class Thread;
struct MzLockRank;
class SemaphoreReleaseAction;

// Where the threads that have to wait for a Semaphore wait: a mutex, a
// condition and the counts of who waits. Made by the first thread that
// waits on the lock and kept with it; a lock never waited for has none.
struct SemInternal;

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
//
// The value counts the exclusive holds still available (1 for a free lock,
// 0 while it is held for write); shared holds are counted separately and
// leave the value alone. A writer that waits keeps new readers out, so a
// stream of readers cannot starve it; for the same reason a thread must not
// take a second read hold on a lock it already reads (it would queue behind
// a waiting writer that waits for it).
//
// Nothing records which thread holds a plain lock: any thread may release,
// which lets a (0,0,0) semaphore serve as a wait that another thread ends.
// The one exception is the promotable read hold, whose owner is remembered so
// that promote() can tell it from a plain read hold.
//
// The whole state of a lock no thread waits for is one word in the handle
// (the value, the readers, the promotable hold, whether threads wait, whether
// work waits for the release): a hold, its release, a promotable hold and its
// promotion cost one atomic change of it when no other thread is in the way.
// A thread that has to wait makes the lock's internals (SemInternal) and
// marks the word; while any thread waits, every change goes through the
// internals' mutex, and the last waiter to leave takes the mark off.
class Semaphore : public SynchronizationEvent {
  public:
    Semaphore(int initial, int max, int sem_type);
    virtual ~Semaphore();

    void post_ready() override;  // v()
    virtual int p();             // write lock
    virtual int pr();            // read lock
    // Releases one hold; work left for the release (run_after_release) is
    // taken in the same step and run once the lock is free, touching
    // nothing of this object then (the work may end the lock's owner).
    virtual int v();
    virtual int v(Thread *t);  // release on behalf of t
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
    // Takes the lock at once when it is free, else returns false. Neither
    // checks the lock order nor yields the control.
    bool try_p();
    bool try_pr();
    // Waits until the lock could be taken for write (or read), without
    // taking it.
    void await_free(bool write);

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
    // when another is already waiting or the lock is not held. Checked and
    // kept in one step with the releases, so work left while the lock is
    // held always finds its release.
    bool run_after_release(SemaphoreReleaseAction *action);
    // Taken, for write or read, by some thread.
    bool held() const;
    // Held promotable (pr_promote, not yet promoted) by the calling thread:
    // the one hold a Semaphore knows the owner of.
    bool promotable_held_by_caller() const;

    // The internals, once a thread has had to wait; nullptr before.
    SemInternal *internal() const { return _internal.load(std::memory_order_acquire); }
    // What a lock's state is, from its word: "Unlocked", "Locked Exclusive"
    // or "Shared Lock".
    virtual const char *state() const;
    int value() const;
    int reader_count() const;

    enum class Take { WRITE, READ, PROMOTABLE };

  private:
    int take(Take how);
    bool try_take(Take how);
    bool try_take_waiting(Take how, bool *decided);
    int wait_take(Take how);
    int take_yielding(bool write);
    int release_slowly(bool mine);
    SemaphoreReleaseAction *give_up_waiting(uint64_t w, bool mine);
    void drop_read();
    int promote_waiting();
    int demote_waiting(bool *decided);
    // The internals, made on the first call (by one thread when several
    // race).
    SemInternal *made();

    std::atomic<uint64_t> _word;
    std::atomic<SemInternal *> _internal{nullptr};
    std::atomic<const MzLockRank *> _rank{nullptr};
    // The thread number (Semaphore.cpp) of the promotable hold's owner; 0
    // when it has none.
    std::atomic<uint32_t> _owner{0};
    int16_t _initial;
    std::atomic<bool> _yields_control{false};
    std::atomic<bool> _named{false};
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
