// A named, traced Semaphore hold that ends with its scope: the lock is
// taken in the constructor and released in the destructor, on every way
// out (return, break, exception). Its trace lines are those of
// mz_read_lock / mz_write_lock / mz_unlock, with the same lock name and
// caller text, so a log reads the same as with the manual calls:
//
//     MZ_WRITE_HOLD(hold, job_lock, "JobLock");   // ... Got JobLock write lock
//     if (bad) return -1;                         // ... Releasing lock on JobLock
//
// The configuration lock (SemaphoreConfig) has trace lines of its own; its
// constructor without a name writes those.
//
// Lock order: see LOCKING.md beside this file.
#ifndef COREMZ_SEMAPHOREHOLDER_H
#define COREMZ_SEMAPHOREHOLDER_H

#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/SemaphoreConfig.h"

class SemaphoreHolder {
  public:
    enum Mode {
        READ,
        WRITE,
        // A read hold that promote() can turn into the write lock without
        // another writer in between (Semaphore::pr_promote; one at a time).
        PROMOTABLE
    };

    // Takes sem in mode, writing the trace lines of the manual calls for
    // the lock called name; caller is the full signature of the calling
    // function (the macros below pass __PRETTY_FUNCTION__).
    SemaphoreHolder(Semaphore &sem, Mode mode, const char *name, const char *caller);
    // The configuration lock, with its own trace lines. PROMOTABLE is a
    // plain read hold here (the configuration lock is never promoted).
    SemaphoreHolder(SemaphoreConfig &config, Mode mode, const char *caller);
    // Releases the hold when it is still held.
    ~SemaphoreHolder();

    SemaphoreHolder(const SemaphoreHolder &) = delete;
    SemaphoreHolder &operator=(const SemaphoreHolder &) = delete;

    // Gives the hold up before the end of the scope (traced). Nothing when
    // it is not held.
    void release();
    // Takes the lock again in the mode it was first taken in, after
    // release(). Nothing when it is held.
    void reacquire();

    // Turns a read hold into the write lock, traced as a write lock. From a
    // PROMOTABLE hold the change is atomic and the result is 1; from a
    // plain READ hold the hold is given up first and the result 0 says that
    // others may have held the lock in between (see Semaphore::promote).
    // -1 when the hold is not a held read hold.
    int promote();
    // Turns the write hold into a read hold without a writer in between
    // (traced as a read lock); -1 when the hold is not a held write hold.
    int demote();

    bool held() const { return _held; }
    // The mode the hold is in now (WRITE after promote, READ after demote).
    Mode mode() const { return _mode; }

  private:
    void take();
    void trace_take(bool write, bool got);

    Semaphore &_sem;
    SemaphoreConfig *_config;  // set for the configuration lock
    const char *_name;
    const char *_caller;
    Mode _first_mode;
    Mode _mode;
    bool _held = false;
};

// A hold without trace lines, for the unnamed locks that guard a field or
// two of one object (a reference count, an event's state, a queue place),
// where a trace line on every touch would drown the log: p() or pr() in the
// constructor, v() in the destructor. A null lock is no hold.
//
//     PlainHold hold(_ref_lock, PlainHold::WRITE);
//     return ++_ref_count;
//
// A hold whose owner writes trace lines of its own around the calls, or
// gives the lock up in the middle of its scope, does so with release() and
// retake(); the destructor then gives back only what is still held.
// PROMOTABLE takes the lock as a read hold that the holder may promote
// (pr_promote()); v() gives it back whichever way it is held then.
class PlainHold {
  public:
    enum Mode { READ, WRITE, PROMOTABLE };
    PlainHold(Semaphore &sem, Mode mode) : PlainHold(&sem, mode) {}
    PlainHold(Semaphore *sem, Mode mode) : _sem(sem), _mode(mode) { retake(); }
    ~PlainHold() { release(); }

    PlainHold(const PlainHold &) = delete;
    PlainHold &operator=(const PlainHold &) = delete;

    // Gives the lock up (v()); nothing when it is not held.
    void release() {
        if (!_held) return;
        _held = false;
        _sem->v();
    }
    // Takes the lock again in its mode; nothing when it is held.
    void retake() {
        if (_held || _sem == nullptr) return;
        if (_mode == WRITE)
            _sem->p();
        else if (_mode == PROMOTABLE)
            _sem->pr_promote();
        else
            _sem->pr();
        _held = true;
    }
    bool held() const { return _held; }

  private:
    Semaphore *_sem;
    Mode _mode;
    bool _held = false;
};

// The opposite of a hold, for a block that runs with a lock its caller holds
// given up: the lock is released in the constructor and taken again, in the
// mode given, in the destructor, on every way out, so a throw in the block
// leaves the caller holding what it expects to hold. Its trace lines are
// those of mz_unlock and then mz_write_lock / mz_read_lock.
//
//     MZ_WRITE_GIVE_UP(unlocked, timer_lock(), "interval timer");
//     process(c);                                 // may throw
class SemaphoreGiveUp {
  public:
    enum Mode { READ, WRITE };
    SemaphoreGiveUp(Semaphore &sem, Mode mode, const char *name, const char *caller)
        : _sem(sem), _mode(mode), _name(name), _caller(caller) {
        mz_unlock(_sem, _name, _caller);
    }
    ~SemaphoreGiveUp() {
        if (_mode == WRITE)
            mz_write_lock(_sem, _name, _caller);
        else
            mz_read_lock(_sem, _name, _caller);
    }

    SemaphoreGiveUp(const SemaphoreGiveUp &) = delete;
    SemaphoreGiveUp &operator=(const SemaphoreGiveUp &) = delete;

  private:
    Semaphore &_sem;
    Mode _mode;
    const char *_name;
    const char *_caller;
};

#define MZ_READ_HOLD(var, sem, name) \
    SemaphoreHolder var((sem), SemaphoreHolder::READ, (name), __PRETTY_FUNCTION__)
#define MZ_WRITE_HOLD(var, sem, name) \
    SemaphoreHolder var((sem), SemaphoreHolder::WRITE, (name), __PRETTY_FUNCTION__)
#define MZ_PROMOTABLE_HOLD(var, sem, name) \
    SemaphoreHolder var((sem), SemaphoreHolder::PROMOTABLE, (name), __PRETTY_FUNCTION__)
#define MZ_WRITE_GIVE_UP(var, sem, name) \
    SemaphoreGiveUp var((sem), SemaphoreGiveUp::WRITE, (name), __PRETTY_FUNCTION__)
#define MZ_READ_GIVE_UP(var, sem, name) \
    SemaphoreGiveUp var((sem), SemaphoreGiveUp::READ, (name), __PRETTY_FUNCTION__)
#define MZ_CONFIG_READ_HOLD(var, cfg) \
    SemaphoreHolder var((cfg), SemaphoreHolder::READ, __PRETTY_FUNCTION__)
#define MZ_CONFIG_WRITE_HOLD(var, cfg) \
    SemaphoreHolder var((cfg), SemaphoreHolder::WRITE, __PRETTY_FUNCTION__)

#endif
