#include "coremz/runtime/SemaphoreConfig.h"

#include <atomic>

#include "coremz/runtime/debug.h"

namespace {
std::atomic<SemaphoreConfig *> the_process_lock{nullptr};
}

// The dispatching cycle keeps the lock for read across the waits of a
// scale-across step, in which it gives the process-wide control up and
// takes it back: a thread that has the control (a reconfiguration) gives it
// up while it waits for the lock.
SemaphoreConfig::SemaphoreConfig() : Semaphore(1, 0, 0) {
    set_lock_name("Configuration");
    set_control_yield(true);
}

SemaphoreConfig::~SemaphoreConfig() {
    SemaphoreConfig *self = this;
    the_process_lock.compare_exchange_strong(self, nullptr);
}

int SemaphoreConfig::write_lock(const char *caller) {
    bool trace = dprintf_flag_is_set(D_LOCKING);
    if (trace)
        dprintfx(D_LOCKING,
                 "LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n",
                 caller, state());
    set_next_caller(caller);
    int rc = p();
    if (trace)
        dprintfx(D_LOCKING, "%s: Got Configuration write lock, (Current state is %s)\n", caller,
                 state());
    return rc;
}

int SemaphoreConfig::read_lock(const char *caller) {
    bool trace = dprintf_flag_is_set(D_LOCKING);
    if (trace)
        dprintfx(D_LOCKING,
                 "LOCK: %s: Attempting to lock Configuration for read, (Current state is %s)\n",
                 caller, state());
    set_next_caller(caller);
    int rc = pr();
    if (trace)
        dprintfx(D_LOCKING,
                 "%s: Got Configuration read lock, (Current state is %s, shared locks = %d)\n",
                 caller, state(), reader_count());
    return rc;
}

int SemaphoreConfig::unlock(const char *caller) {
    int rc = v();
    if (dprintf_flag_is_set(D_LOCKING))
        dprintfx(D_LOCKING,
                 "LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = "
                 "%d)\n",
                 caller, state(), reader_count());
    return rc;
}

SemaphoreConfig *SemaphoreConfig::process_lock() { return the_process_lock.load(); }

void SemaphoreConfig::set_process_lock(SemaphoreConfig *lock) { the_process_lock.store(lock); }
