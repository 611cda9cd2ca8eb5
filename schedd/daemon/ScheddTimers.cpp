#include "schedd/daemon/ScheddTimers.h"

#include "schedd/daemon/QdDaemon.h"

ContextTimer::~ContextTimer() {
    update_interval(0);
    wait_till_inactive();
    post_ready();
}

void ContextTimer::IntervalAction() {
    if (QdDaemon *d = QdDaemon::theQdDaemon) d->centralManagerTick();
}

CkptCleanupTimer::~CkptCleanupTimer() {
    update_interval(0);
    wait_till_inactive();
    post_ready();
}

void CkptCleanupTimer::IntervalAction() {
    if (QdDaemon *d = QdDaemon::theQdDaemon) d->ckptCleanup();
}
