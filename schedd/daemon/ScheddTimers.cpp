/*
 * Forwards each timer's tick to the current schedd daemon, or does nothing without one; the
 * destructors stop their timers first.
 */
#include "schedd/daemon/ScheddTimers.h"

#include "schedd/daemon/QdDaemon.h"

ContextTimer::~ContextTimer() { stop(); }

void ContextTimer::IntervalAction() {
    if (QdDaemon *d = QdDaemon::theQdDaemon) d->centralManagerTick();
}

CkptCleanupTimer::~CkptCleanupTimer() { stop(); }

void CkptCleanupTimer::IntervalAction() {
    if (QdDaemon *d = QdDaemon::theQdDaemon) d->ckptCleanup();
}
