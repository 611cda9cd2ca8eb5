#include "coremz/runtime/Semaphore.h"

#include "coremz/runtime/LockOrder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"

SemInternal::SemInternal(int initial, int sem_type)
    : _initial(initial), _type(sem_type), _value(initial) {}

SemInternal::~SemInternal() = default;

int SemInternal::p() {
    std::unique_lock<std::mutex> l(_m);
    ++_writers_waiting;
    _cv.wait(l, [this] { return _value > 0 && _readers == 0 && !_promote_pending; });
    --_writers_waiting;
    --_value;
    return 0;
}

int SemInternal::pr() {
    std::unique_lock<std::mutex> l(_m);
    _cv.wait(l, [this] { return _value > 0 && _writers_waiting == 0 && !_promote_pending; });
    ++_readers;
    return 0;
}

bool SemInternal::try_p() {
    std::lock_guard<std::mutex> l(_m);
    if (!(_value > 0 && _readers == 0 && !_promote_pending)) return false;
    --_value;
    return true;
}

bool SemInternal::try_pr() {
    std::lock_guard<std::mutex> l(_m);
    if (!(_value > 0 && _writers_waiting == 0 && !_promote_pending)) return false;
    ++_readers;
    return true;
}

bool SemInternal::promotable_held_by_caller() const {
    std::lock_guard<std::mutex> l(_m);
    return _promotable_held && _promotable_owner == std::this_thread::get_id();
}

void SemInternal::await_free(bool write) {
    std::unique_lock<std::mutex> l(_m);
    _cv.wait(l, [&] {
        return write ? _value > 0 && _readers == 0 && !_promote_pending
                     : _value > 0 && _writers_waiting == 0 && !_promote_pending;
    });
}

int SemInternal::v() {
    SemaphoreReleaseAction *work;
    {
        std::lock_guard<std::mutex> l(_m);
        work = _after_release;
        _after_release = nullptr;
        if (_readers > 0) {
            if (_promotable_held && _promotable_owner == std::this_thread::get_id())
                _promotable_held = false;
            --_readers;
        } else {
            ++_value;
        }
        _cv.notify_all();
    }
    // Released: a waiter may end this object at once.
    if (work != nullptr) work->released();
    return 0;
}

int SemInternal::v(Thread *) { return v(); }

bool SemInternal::run_after_release(SemaphoreReleaseAction *action) {
    std::lock_guard<std::mutex> l(_m);
    bool held = _value <= 0 || _readers > 0;
    if (!held || _after_release != nullptr) return false;
    _after_release = action;
    return true;
}

int SemInternal::pr_promote() {
    std::unique_lock<std::mutex> l(_m);
    _cv.wait(l, [this] {
        return _value > 0 && _writers_waiting == 0 && !_promote_pending && !_promotable_held;
    });
    ++_readers;
    _promotable_held = true;
    _promotable_owner = std::this_thread::get_id();
    return 0;
}

int SemInternal::promote() {
    std::unique_lock<std::mutex> l(_m);
    if (_promotable_held && _promotable_owner == std::this_thread::get_id()) {
        // Readers still inside may leave; new ones wait until we are done.
        _promote_pending = true;
        _cv.wait(l, [this] { return _readers == 1 && _value > 0; });
        _promote_pending = false;
        _promotable_held = false;
        --_readers;
        --_value;
        _cv.notify_all();
        return 1;
    }
    if (_readers > 0) {
        --_readers;
        _cv.notify_all();
    }
    ++_writers_waiting;
    _cv.wait(l, [this] { return _value > 0 && _readers == 0 && !_promote_pending; });
    --_writers_waiting;
    --_value;
    return 0;
}

int SemInternal::demote() {
    std::lock_guard<std::mutex> l(_m);
    if (_readers > 0 || _value >= _initial) return -1;
    ++_value;
    ++_readers;
    _cv.notify_all();
    return 0;
}

int SemInternal::value() const {
    std::lock_guard<std::mutex> l(_m);
    return _value;
}

int SemInternal::reader_count() const {
    std::lock_guard<std::mutex> l(_m);
    return _readers;
}

const char *SemInternal::state() const {
    std::lock_guard<std::mutex> l(_m);
    if (_readers > 0) return "Shared Lock";
    if (_value <= 0) return "Locked Exclusive";
    return "Unlocked";
}

Semaphore::Semaphore(int initial, int, int sem_type) : _initial(initial), _type(sem_type) {}

Semaphore::~Semaphore() { delete _internal.load(); }

SemInternal *Semaphore::made() const {
    SemInternal *s = _internal.load(std::memory_order_acquire);
    if (s != nullptr) return s;
    SemInternal *fresh = new SemInternal(_initial, _type);
    if (_internal.compare_exchange_strong(s, fresh, std::memory_order_acq_rel,
                                          std::memory_order_acquire))
        return fresh;
    delete fresh;  // another thread made them first
    return s;
}

void Semaphore::post_ready() { v(); }
namespace {
thread_local const char *next_caller = nullptr;

const char *take_caller() {
    const char *c = next_caller;
    next_caller = nullptr;
    return c;
}
}  // namespace

void Semaphore::set_next_caller(const char *caller) { next_caller = caller; }

void Semaphore::set_lock_name(const char *name) {
    if (_named.load(std::memory_order_acquire)) return;
    _rank.store(MzLockOrder::rank_of(name), std::memory_order_release);
    _named.store(true, std::memory_order_release);
}

int Semaphore::p() {
    const MzLockRank *r = lock_rank();
    const char *caller = take_caller();
    MzLockOrder::check(this, r, "write", caller);
    int rc = _yields_control.load(std::memory_order_acquire) ? take_yielding(true) : made()->p();
    MzLockOrder::acquired(this, r, caller, _yields_control.load(std::memory_order_acquire));
    return rc;
}

int Semaphore::pr() {
    const MzLockRank *r = lock_rank();
    const char *caller = take_caller();
    MzLockOrder::check(this, r, "read", caller);
    int rc = _yields_control.load(std::memory_order_acquire) ? take_yielding(false) : made()->pr();
    MzLockOrder::acquired(this, r, caller, _yields_control.load(std::memory_order_acquire));
    return rc;
}

int Semaphore::take_yielding(bool write) {
    SemInternal *in = made();
    for (;;) {
        if (write ? in->try_p() : in->try_pr()) return 0;
        if (!Thread::hasControl()) return write ? in->p() : in->pr();
        Thread::loseControl();
        in->await_free(write);
        Thread::gainControl();
    }
}

int Semaphore::v() {
    if (lock_rank() != nullptr) MzLockOrder::released(this);
    // Once the lock is given up another thread may end its owner: nothing
    // of this object is touched after the internals' release (which runs
    // the work left for it).
    return made()->v();
}

bool Semaphore::run_after_release(SemaphoreReleaseAction *action) {
    return made()->run_after_release(action);
}

bool Semaphore::held() const {
    const SemInternal *in = _internal.load(std::memory_order_acquire);
    if (in == nullptr) return _initial <= 0;
    return in->value() <= 0 || in->reader_count() > 0;
}

bool Semaphore::promotable_held_by_caller() const {
    const SemInternal *in = _internal.load(std::memory_order_acquire);
    return in != nullptr && in->promotable_held_by_caller();
}

const char *Semaphore::state() const {
    const SemInternal *in = _internal.load(std::memory_order_acquire);
    if (in != nullptr) return in->state();
    return _initial <= 0 ? "Locked Exclusive" : "Unlocked";
}

int Semaphore::value() const {
    const SemInternal *in = _internal.load(std::memory_order_acquire);
    return in != nullptr ? in->value() : _initial;
}

int Semaphore::reader_count() const {
    const SemInternal *in = _internal.load(std::memory_order_acquire);
    return in != nullptr ? in->reader_count() : 0;
}

int Semaphore::v(Thread *) { return v(); }

int Semaphore::pr_promote() {
    const MzLockRank *r = lock_rank();
    const char *caller = take_caller();
    MzLockOrder::check(this, r, "promotable read", caller);
    int rc = made()->pr_promote();
    // Taken without yielding: a holder of the control may wait for it.
    MzLockOrder::acquired(this, r, caller);
    return rc;
}

int Semaphore::promote() {
    MzLockOrder::check_promote(this, lock_rank(), take_caller());
    return made()->promote();
}
int Semaphore::demote() { return made()->demote(); }

int compare_and_swap(int *word, int expected, int desired) {
    return __atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST)
               ? 1
               : 0;
}

int compare_and_swap(std::atomic<int> *word, int expected, int desired) {
    return word->compare_exchange_strong(expected, desired) ? 1 : 0;
}

void mz_lock_trace(MzLockTrace moment, const char *caller, const char *name, const Semaphore &sem) {
    if (!dprintf_flag_is_set(D_LOCKING)) return;
    const char *state = sem.state();
    int shared = sem.reader_count();
    switch (moment) {
        case MZ_TRACE_WRITE_ATTEMPT:
            dprintfx(D_LOCKING,
                     "LOCK: (%s) Attempting to lock %s for write.  Current state is %s, %d shared "
                     "locks\n",
                     caller, name, state, shared);
            break;
        case MZ_TRACE_WRITE_GOT:
            dprintfx(D_LOCKING, "%s : Got %s write lock.  state = %s, %d shared locks\n", caller,
                     name, state, shared);
            break;
        case MZ_TRACE_READ_ATTEMPT:
            dprintfx(D_LOCKING,
                     "LOCK: (%s) Attempting to lock %s for read.  Current state is %s, %d shared "
                     "locks\n",
                     caller, name, state, shared);
            break;
        case MZ_TRACE_READ_GOT:
            dprintfx(D_LOCKING, "%s : Got %s read lock.  state = %s, %d shared locks\n", caller,
                     name, state, shared);
            break;
        case MZ_TRACE_RELEASE:
            dprintfx(D_LOCKING, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n",
                     caller, name, state, shared);
            break;
    }
}

int mz_write_lock(Semaphore &sem, const char *name, const char *caller) {
    mz_lock_trace(MZ_TRACE_WRITE_ATTEMPT, caller, name, sem);
    sem.set_lock_name(name);
    Semaphore::set_next_caller(caller);
    int rc = sem.p();
    mz_lock_trace(MZ_TRACE_WRITE_GOT, caller, name, sem);
    return rc;
}

int mz_read_lock(Semaphore &sem, const char *name, const char *caller) {
    mz_lock_trace(MZ_TRACE_READ_ATTEMPT, caller, name, sem);
    sem.set_lock_name(name);
    Semaphore::set_next_caller(caller);
    int rc = sem.pr();
    mz_lock_trace(MZ_TRACE_READ_GOT, caller, name, sem);
    return rc;
}

int mz_unlock(Semaphore &sem, const char *name, const char *caller) {
    mz_lock_trace(MZ_TRACE_RELEASE, caller, name, sem);
    return sem.v();
}
