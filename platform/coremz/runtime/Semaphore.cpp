#include "coremz/runtime/Semaphore.h"

#include <unordered_map>

#include "coremz/runtime/ControlHold.h"
#include "coremz/runtime/LockOrder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"

// A lock's word: bits 0-23 count its read holds, bit 24 says one of them is
// the promotable hold, bit 25 that threads wait in the internals, bit 26
// that work waits for the next release; bits 32-63 hold the value (signed).
//
// While threads wait (bit 25), the word changes only under the internals'
// mutex, but for run_after_release adding bit 26: a release made then gives
// the mutex up as its last touch of the lock, and no thread can take the
// lock before it could take the mutex. Without waiters a hold and a release
// are one change of the word, and the release's change is its last touch.
namespace {
using Take = Semaphore::Take;

constexpr uint64_t kReader = 1;
constexpr uint64_t kReaders = (uint64_t(1) << 24) - 1;
constexpr uint64_t kPromotable = uint64_t(1) << 24;
constexpr uint64_t kWaiting = uint64_t(1) << 25;
constexpr uint64_t kAfter = uint64_t(1) << 26;
constexpr int kValueShift = 32;
constexpr uint64_t kOne = uint64_t(1) << kValueShift;

int value_of(uint64_t w) { return static_cast<int32_t>(static_cast<uint32_t>(w >> kValueShift)); }
int readers_of(uint64_t w) { return static_cast<int>(w & kReaders); }
bool held_in(uint64_t w) { return value_of(w) <= 0 || readers_of(w) > 0; }

// Whether a hold could be taken in w by the state alone: a writer needs the
// value and no reader, a reader the value, the promotable hold also no other
// promotable hold. Who waits is the internals' part.
bool could_take(Take how, uint64_t w) {
    if (value_of(w) <= 0) return false;
    switch (how) {
        case Take::WRITE:
            return readers_of(w) == 0;
        case Take::READ:
            return uint64_t(readers_of(w)) < kReaders;
        case Take::PROMOTABLE:
            return uint64_t(readers_of(w)) < kReaders && !(w & kPromotable);
    }
    return false;
}

uint64_t taken(Take how, uint64_t w) {
    switch (how) {
        case Take::WRITE:
            return w - kOne;
        case Take::READ:
            return w + kReader;
        case Take::PROMOTABLE:
            return (w + kReader) | kPromotable;
    }
    return w;
}

// w after one release: a read hold's when there is one (the promotable
// hold's when it is the caller's, or when no other reader is left), else
// the exclusive hold's.
uint64_t released(uint64_t w, bool mine) {
    if (readers_of(w) == 0) return w + kOne;
    w -= kReader;
    if (mine || readers_of(w) == 0) w &= ~kPromotable;
    return w;
}

// A number for the calling thread, never 0, for the promotable hold's owner.
uint32_t thread_number() {
    static std::atomic<uint32_t> next{1};
    thread_local uint32_t mine = 0;
    while (mine == 0) mine = next.fetch_add(1);
    return mine;
}

// The work left for locks' next releases, by lock: few at a time. Its mutex
// belongs to no lock, so a release gives it up once the lock is free and
// possibly gone. Never destroyed: locks may outlive the static objects.
struct AfterRelease {
    std::mutex m;
    std::unordered_map<const Semaphore *, SemaphoreReleaseAction *> work;
};

AfterRelease &after_release() {
    static AfterRelease *a = new AfterRelease;
    return *a;
}

SemaphoreReleaseAction *take_work(AfterRelease &a, const Semaphore *lock) {
    auto it = a.work.find(lock);
    if (it == a.work.end()) return nullptr;
    SemaphoreReleaseAction *work = it->second;
    a.work.erase(it);
    return work;
}

thread_local const char *next_caller = nullptr;

const char *take_caller() {
    const char *c = next_caller;
    next_caller = nullptr;
    return c;
}
}  // namespace

struct SemInternal {
    std::mutex m;
    std::condition_variable cv;
    int waiting = 0;          // threads in here, each once
    int writers_waiting = 0;  // of them, writers: new readers stay out
    // The promotable holder waits for the plain readers to leave: nobody
    // else gets in.
    bool promote_pending = false;

    bool allows(Take how, uint64_t w) const {
        if (promote_pending || !could_take(how, w)) return false;
        return how == Take::WRITE || writers_waiting == 0;
    }
};

Semaphore::Semaphore(int initial, int, int)
    : _word(uint64_t(static_cast<uint32_t>(initial)) << kValueShift),
      _initial(static_cast<int16_t>(initial)) {}

Semaphore::~Semaphore() {
    if (_word.load() & kAfter) {
        AfterRelease &a = after_release();
        std::lock_guard<std::mutex> t(a.m);
        take_work(a, this);
    }
    delete _internal.load();
}

SemInternal *Semaphore::made() {
    SemInternal *s = _internal.load(std::memory_order_acquire);
    if (s != nullptr) return s;
    SemInternal *fresh = new SemInternal;
    if (_internal.compare_exchange_strong(s, fresh, std::memory_order_acq_rel,
                                          std::memory_order_acquire))
        return fresh;
    delete fresh;  // another thread made them first
    return s;
}

int Semaphore::take(Take how) {
    uint64_t w = _word.load();
    while (!(w & kWaiting) && could_take(how, w)) {
        if (_word.compare_exchange_weak(w, taken(how, w))) {
            if (how == Take::PROMOTABLE) _owner.store(thread_number());
            return 0;
        }
    }
    return wait_take(how);
}

int Semaphore::wait_take(Take how) {
    SemInternal *in = made();
    std::unique_lock<std::mutex> l(in->m);
    ++in->waiting;
    if (how == Take::WRITE) ++in->writers_waiting;
    uint64_t w = _word.fetch_or(kWaiting) | kWaiting;
    while (!in->allows(how, w)) {
        in->cv.wait(l);
        w = _word.load();
    }
    if (how == Take::WRITE) --in->writers_waiting;
    const bool last = --in->waiting == 0;
    uint64_t now;
    do {
        now = taken(how, w);
        if (last) now &= ~kWaiting;
    } while (!_word.compare_exchange_weak(w, now));
    if (how == Take::PROMOTABLE) _owner.store(thread_number());
    return 0;
}

bool Semaphore::try_take(Take how) {
    for (;;) {
        uint64_t w = _word.load();
        if (w & kWaiting) {
            bool decided = false;
            bool got = try_take_waiting(how, &decided);
            if (decided) return got;
            continue;  // the waiters left in between
        }
        if (!could_take(how, w)) return false;
        if (_word.compare_exchange_weak(w, taken(how, w))) {
            if (how == Take::PROMOTABLE) _owner.store(thread_number());
            return true;
        }
    }
}

bool Semaphore::try_take_waiting(Take how, bool *decided) {
    SemInternal *in = _internal.load(std::memory_order_acquire);
    std::lock_guard<std::mutex> l(in->m);
    uint64_t w = _word.load();
    if (!(w & kWaiting)) return false;
    *decided = true;
    if (!in->allows(how, w)) return false;
    while (!_word.compare_exchange_weak(w, taken(how, w))) {
    }
    if (how == Take::PROMOTABLE) _owner.store(thread_number());
    return true;
}

bool Semaphore::try_p() { return try_take(Take::WRITE); }

bool Semaphore::try_pr() { return try_take(Take::READ); }

void Semaphore::await_free(bool write) {
    const Take how = write ? Take::WRITE : Take::READ;
    uint64_t w = _word.load();
    if (!(w & kWaiting) && could_take(how, w)) return;
    SemInternal *in = made();
    std::unique_lock<std::mutex> l(in->m);
    ++in->waiting;
    w = _word.fetch_or(kWaiting) | kWaiting;
    while (!in->allows(how, w)) {
        in->cv.wait(l);
        w = _word.load();
    }
    if (--in->waiting == 0) _word.fetch_and(~kWaiting);
}

int Semaphore::v() {
    if (MzLockOrder::tracking() && lock_rank() != nullptr) MzLockOrder::released(this);
    uint64_t w = _word.load();
    // No promotable hold, no waiter and no work left for the release: the
    // release is one change of the word, its last touch of this object.
    while (!(w & (kPromotable | kWaiting | kAfter)))
        if (_word.compare_exchange_weak(w, released(w, false))) return 0;
    bool mine = false;
    if ((w & kPromotable) && _owner.load() == thread_number()) {
        mine = true;
        _owner.store(0);
    }
    while (!(w & (kWaiting | kAfter))) {
        // Once this change is made another thread may end the lock's owner:
        // nothing of this object is touched after it.
        if (_word.compare_exchange_weak(w, released(w, mine))) return 0;
    }
    return release_slowly(mine);
}

int Semaphore::release_slowly(bool mine) {
    for (;;) {
        uint64_t w = _word.load();
        if (w & kWaiting) {
            SemInternal *in = _internal.load(std::memory_order_acquire);
            std::unique_lock<std::mutex> l(in->m);
            w = _word.load();
            if (!(w & kWaiting)) continue;  // the waiters left in between
            SemaphoreReleaseAction *work = give_up_waiting(w, mine);
            in->cv.notify_all();
            l.unlock();
            // Released: a waiter may end this object at once.
            if (work != nullptr) work->released();
            return 0;
        }
        if (w & kAfter) {
            AfterRelease &a = after_release();
            std::unique_lock<std::mutex> t(a.m);
            if (!_word.compare_exchange_strong(w, released(w, mine) & ~kAfter)) continue;
            // The lock is free and may be gone; the work is found by its
            // address, which no other lock can claim while this mutex is held.
            SemaphoreReleaseAction *work = take_work(a, this);
            t.unlock();
            if (work != nullptr) work->released();
            return 0;
        }
        if (_word.compare_exchange_weak(w, released(w, mine))) return 0;
    }
}

// Under the internals' mutex, with threads waiting: only run_after_release
// may change the word beside this thread.
SemaphoreReleaseAction *Semaphore::give_up_waiting(uint64_t w, bool mine) {
    for (;;) {
        if (w & kAfter) {
            AfterRelease &a = after_release();
            std::lock_guard<std::mutex> t(a.m);
            w = _word.load();
            while (!_word.compare_exchange_weak(w, released(w, mine) & ~kAfter)) {
            }
            return take_work(a, this);
        }
        if (_word.compare_exchange_weak(w, released(w, mine))) return nullptr;
    }
}

bool Semaphore::run_after_release(SemaphoreReleaseAction *action) {
    AfterRelease &a = after_release();
    std::lock_guard<std::mutex> t(a.m);
    uint64_t w = _word.load();
    do {
        if (!held_in(w) || (w & kAfter)) return false;
    } while (!_word.compare_exchange_weak(w, w | kAfter));
    a.work[this] = action;
    return true;
}

bool Semaphore::held() const { return held_in(_word.load()); }

bool Semaphore::promotable_held_by_caller() const {
    return (_word.load() & kPromotable) && _owner.load() == thread_number();
}

const char *Semaphore::state() const {
    const uint64_t w = _word.load();
    if (readers_of(w) > 0) return "Shared Lock";
    if (value_of(w) <= 0) return "Locked Exclusive";
    return "Unlocked";
}

int Semaphore::value() const { return value_of(_word.load()); }

int Semaphore::reader_count() const { return readers_of(_word.load()); }

void Semaphore::post_ready() { v(); }

void Semaphore::set_next_caller(const char *caller) { next_caller = caller; }

void Semaphore::set_lock_name(const char *name) {
    if (_named.load(std::memory_order_acquire)) return;
    _rank.store(MzLockOrder::rank_of(name), std::memory_order_release);
    _named.store(true, std::memory_order_release);
}

namespace {
// A hold of a lock (its word and its control-yield mark) that neither the
// lock-order check looks at nor yields the control, taken at once when the
// lock is free: one change of the word. False when the full path has to
// decide: the check is on, the lock yields the control, is held or is
// waited for. The caller named for the hold is dropped when unchecked.
inline bool take_plainly(std::atomic<uint64_t> &word, const std::atomic<bool> &yields, Take how) {
    if (MzLockOrder::checking() || yields.load(std::memory_order_acquire)) return false;
    next_caller = nullptr;
    uint64_t w = word.load();
    while (!(w & kWaiting) && could_take(how, w))
        if (word.compare_exchange_weak(w, taken(how, w))) return true;
    return false;
}
}  // namespace

int Semaphore::p() {
    if (take_plainly(_word, _yields_control, Take::WRITE)) return 0;
    const MzLockRank *r = lock_rank();
    const char *caller = take_caller();
    MzLockOrder::check(this, r, "write", caller);
    const bool yields = _yields_control.load(std::memory_order_acquire);
    int rc = yields ? take_yielding(true) : take(Take::WRITE);
    MzLockOrder::acquired(this, r, caller, yields);
    return rc;
}

int Semaphore::pr() {
    if (take_plainly(_word, _yields_control, Take::READ)) return 0;
    const MzLockRank *r = lock_rank();
    const char *caller = take_caller();
    MzLockOrder::check(this, r, "read", caller);
    const bool yields = _yields_control.load(std::memory_order_acquire);
    int rc = yields ? take_yielding(false) : take(Take::READ);
    MzLockOrder::acquired(this, r, caller, yields);
    return rc;
}

int Semaphore::take_yielding(bool write) {
    for (;;) {
        if (write ? try_p() : try_pr()) return 0;
        if (!Thread::hasControl()) return take(write ? Take::WRITE : Take::READ);
        ControlGiveUp give_up;
        await_free(write);
    }
}

int Semaphore::v(Thread *) { return v(); }

int Semaphore::pr_promote() {
    const MzLockRank *r = lock_rank();
    const char *caller = take_caller();
    MzLockOrder::check(this, r, "promotable read", caller);
    int rc = take(Take::PROMOTABLE);
    // Taken without yielding: a holder of the control may wait for it.
    MzLockOrder::acquired(this, r, caller);
    return rc;
}

int Semaphore::promote() {
    MzLockOrder::check_promote(this, lock_rank(), take_caller());
    uint64_t w = _word.load();
    if ((w & kPromotable) && _owner.load() == thread_number()) {
        _owner.store(0);
        // Alone in the lock: the read hold becomes the write lock at once.
        while (!(w & kWaiting) && readers_of(w) == 1) {
            if (_word.compare_exchange_weak(w, (w - kReader - kOne) & ~kPromotable)) return 1;
        }
        return promote_waiting();
    }
    // A plain read hold is given up first, then the lock is taken as any
    // writer takes it.
    drop_read();
    return take(Take::WRITE);
}

void Semaphore::drop_read() {
    for (;;) {
        uint64_t w = _word.load();
        if (readers_of(w) == 0) return;
        if (w & kWaiting) {
            SemInternal *in = _internal.load(std::memory_order_acquire);
            std::lock_guard<std::mutex> l(in->m);
            w = _word.load();
            if (!(w & kWaiting)) continue;
            while (readers_of(w) > 0 && !_word.compare_exchange_weak(w, released(w, false))) {
            }
            in->cv.notify_all();
            return;
        }
        if (_word.compare_exchange_weak(w, released(w, false))) return;
    }
}

// The promotable holder waits until the plain readers have left; new
// readers and writers wait behind it.
int Semaphore::promote_waiting() {
    SemInternal *in = made();
    std::unique_lock<std::mutex> l(in->m);
    ++in->waiting;
    in->promote_pending = true;
    uint64_t w = _word.fetch_or(kWaiting) | kWaiting;
    while (!(readers_of(w) == 1 && value_of(w) > 0)) {
        in->cv.wait(l);
        w = _word.load();
    }
    in->promote_pending = false;
    const bool last = --in->waiting == 0;
    uint64_t now;
    do {
        now = (w - kReader - kOne) & ~kPromotable;
        if (last) now &= ~kWaiting;
    } while (!_word.compare_exchange_weak(w, now));
    in->cv.notify_all();
    return 1;
}

int Semaphore::demote() {
    for (;;) {
        uint64_t w = _word.load();
        if (w & kWaiting) {
            bool decided = false;
            int rc = demote_waiting(&decided);
            if (decided) return rc;
            continue;
        }
        if (readers_of(w) > 0 || value_of(w) >= _initial) return -1;
        if (_word.compare_exchange_weak(w, w + kOne + kReader)) return 0;
    }
}

int Semaphore::demote_waiting(bool *decided) {
    SemInternal *in = _internal.load(std::memory_order_acquire);
    std::lock_guard<std::mutex> l(in->m);
    uint64_t w = _word.load();
    if (!(w & kWaiting)) return -1;
    *decided = true;
    if (readers_of(w) > 0 || value_of(w) >= _initial) return -1;
    while (!_word.compare_exchange_weak(w, w + kOne + kReader)) {
    }
    in->cv.notify_all();  // readers waiting for the writer may join
    return 0;
}

int compare_and_swap(int *word, int expected, int desired) {
    return __atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST)
               ? 1
               : 0;
}

int compare_and_swap(std::atomic<int> *word, int expected, int desired) {
    return word->compare_exchange_strong(expected, desired) ? 1 : 0;
}

namespace {

// The trace line of a lock moment (D_LOCKING on); out of line, so that the
// test before it stays small enough to be put in line at every lock.
__attribute__((noinline)) void trace_line(MzLockTrace moment, const char *caller, const char *name,
                                          const Semaphore &sem) {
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

}  // namespace

void mz_lock_trace(MzLockTrace moment, const char *caller, const char *name, const Semaphore &sem) {
    if (dprintf_flag_is_set(D_LOCKING)) trace_line(moment, caller, name, sem);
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
