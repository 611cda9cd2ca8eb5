// Helpers of the start-and-preempt collection's files: the traced step
// locks (write, promotable read, promotion and release) and the negotiator's
// backfill scheduler.
#ifndef CM_STARTCOLLECTIONSUPPORT_H
#define CM_STARTCOLLECTIONSUPPORT_H

#include "cm/state/cmStep.h"
#include "coremz/runtime/debug.h"

namespace startcoll {

// A null step is only logged and the caller goes on without a lock; release() skips null too, so
// such a pair stays balanced. The value traced before p() is read without this lock held and may
// have changed once it is granted.
inline void write_lock(cmStep *s, const char *sig, int line) {
    if (s == nullptr) {
        dprintfx(D_LOCKING, "%s: Attempt to lock null Step exclusive at line %d\n", sig, line);
        return;
    }
    dprintfx(D_LOCKING, "%s-%d: Attempting to lock Step %s for write, value = %d\n", sig, line,
             s->id().data(), s->stepLock().value());
    s->stepLock().p();
    dprintfx(D_LOCKING, "%s: Got Step write lock, value = %d\n", sig, s->stepLock().value());
}

// Unlike in write_lock(), the step must not be null: its id is read for the trace before the lock
// is taken.
inline void promotable_lock(cmStep *s, const char *sig, int line) {
    dprintfx(D_LOCKING, "%s-%d: Attempting to lock Step %s for promotable read, value = %d\n", sig,
             line, s->id().data(), s->stepLock().value());
    s->stepLock().pr_promote();
    dprintfx(D_LOCKING, "%s: Got Step promotable read lock, value = %d\n", sig,
             s->stepLock().value());
}

inline void release(cmStep *s, const char *sig, int line) {
    if (s == nullptr) {
        dprintfx(D_LOCKING, "%s: Attempt to release lock on null Step at line %d\n", sig, line);
        return;
    }
    dprintfx(D_LOCKING, "%s-%d: Releasing lock on Step %s , value = %d\n", sig, line,
             s->id().data(), s->stepLock().value());
    // Comes last because the trace reads the step and its lock value, which must happen while the
    // caller still holds the lock.
    s->stepLock().v();
}

inline void promote(cmStep *s, const char *sig, int line) {
    dprintfx(D_LOCKING, "%s-%d: Promoting lock on Step %s, value = %d\n", sig, line, s->id().data(),
             s->stepLock().value());
    s->stepLock().promote();
}

inline void demote(cmStep *s, const char *sig, int line) {
    dprintfx(D_LOCKING, "%s-%d: Demoting lock on Step %s, value = %d\n", sig, line, s->id().data(),
             s->stepLock().value());
    s->stepLock().demote();
}

// Needs both the flag and a job: a flagged step whose getCmJob() is null counts as not
// coscheduled.
inline bool coscheduled(const cmStep *s) {
    return (s->stepVars().flags & StepVars::FLAG_COSCHEDULE) != 0 && s->getCmJob() != nullptr;
}

}  // namespace startcoll

#endif
