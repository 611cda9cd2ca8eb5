/*
 * Ties a lock hold to an object's lifetime: construction takes the lock and destruction releases
 * it if it is still held. In between, the hold can be given up, retaken, promoted or demoted, with
 * _held and _mode tracking where it stands.
 */
#include "coremz/runtime/SemaphoreHolder.h"

SemaphoreHolder::SemaphoreHolder(Semaphore &sem, Mode mode, const char *name, const char *caller)
    : _sem(sem), _config(nullptr), _name(name), _caller(caller), _first_mode(mode), _mode(mode) {
    take();
}

SemaphoreHolder::SemaphoreHolder(SemaphoreConfig &config, Mode mode, const char *caller)
    : _sem(config),
      _config(&config),
      _name("Configuration"),
      _caller(caller),
      _first_mode(mode == PROMOTABLE ? READ : mode),
      _mode(_first_mode) {
    take();
}

SemaphoreHolder::~SemaphoreHolder() { release(); }

void SemaphoreHolder::trace_take(bool write, bool got) {
    MzLockTrace moment = write ? (got ? MZ_TRACE_WRITE_GOT : MZ_TRACE_WRITE_ATTEMPT)
                               : (got ? MZ_TRACE_READ_GOT : MZ_TRACE_READ_ATTEMPT);
    mz_lock_trace(moment, _caller, _name, _sem);
}

void SemaphoreHolder::take() {
    // Goes back to the mode chosen at construction, so a promotable hold that was promoted,
    // released and reacquired is promotable again, not a write lock.
    _mode = _first_mode;
    if (_config) {
        if (_mode == WRITE)
            _config->write_lock(_caller);
        else
            _config->read_lock(_caller);
    } else if (_mode == PROMOTABLE) {
        trace_take(false, false);
        // pr_promote() does not take the name, so the lock gets its place in the lock order here
        // first.
        _sem.set_lock_name(_name);
        Semaphore::set_next_caller(_caller);
        _sem.pr_promote();
        trace_take(false, true);
    } else if (_mode == WRITE) {
        mz_write_lock(_sem, _name, _caller);
    } else {
        mz_read_lock(_sem, _name, _caller);
    }
    _held = true;
}

void SemaphoreHolder::release() {
    if (!_held) return;
    // Cleared first, so a later release() or the destructor does not give up a second hold.
    _held = false;
    if (_config)
        _config->unlock(_caller);
    else
        mz_unlock(_sem, _name, _caller);
}

void SemaphoreHolder::reacquire() {
    if (!_held) take();
}

// Returns -1 with nothing changed when there is no hold to promote. A 0 means others may have held
// the lock in between, so anything read before must be checked again.
int SemaphoreHolder::promote() {
    if (!_held || _config || _mode == WRITE) return -1;
    trace_take(true, false);
    Semaphore::set_next_caller(_caller);
    int rc = _sem.promote();
    trace_take(true, true);
    _mode = WRITE;
    return rc;
}

int SemaphoreHolder::demote() {
    if (!_held || _config || _mode != WRITE) return -1;
    int rc = _sem.demote();
    if (rc != 0) return rc;
    trace_take(false, true);
    _mode = READ;
    return 0;
}
