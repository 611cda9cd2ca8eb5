/*
 * Lets one caller at a time claim the shut-down state and runs the stop and reconfigure actions on
 * threads of their own. Shut-down and restart both go through the flag _shutting_down under _lock,
 * while reconfigurations are put in order by a separate mutex.
 */
#include "master/supervision/MasterLifecycle.h"

#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"

MasterLifecycle::MasterLifecycle(LifecycleActions *actions) : _actions(actions), _lock(1, 0, 0) {}

bool MasterLifecycle::shuttingDown() {
    MZ_READ_HOLD(hold, _lock, "shutting_down_lock");
    return _shutting_down != 0;
}

int MasterLifecycle::status() {
    MZ_READ_HOLD(hold, _lock, "shutting_down_lock");
    return _status;
}

bool MasterLifecycle::claim(int status) {
    // The test and the set share one write hold; with two, two callers could both see 0 and both
    // start a shut-down.
    MZ_WRITE_HOLD(hold, _lock, "shutting_down_lock");
    bool first = _shutting_down == 0;
    if (first) {
        _shutting_down = 1;
        _status = status;
    }
    return first;
}

bool MasterLifecycle::begin(int status) {
    if (!claim(status)) return false;
    int rc =
        Thread::start(Thread::default_attrs, &MasterLifecycle::shutdownThread, this, 1, "shutdown");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Cannot start new shutdown thread. rc = %d\n", rc);
        // Still stop the daemons, on this thread.
        shutdownThread(this);
    }
    return true;
}

void MasterLifecycle::shutdownThread(void *self) {
    static_cast<MasterLifecycle *>(self)->_actions->stopAndExit();
}

bool MasterLifecycle::claimRestart() {
    MZ_WRITE_HOLD(hold, _lock, "shutting_down_lock");
    if (_shutting_down) return false;
    _shutting_down = 1;
    return true;
}

void MasterLifecycle::restartFailed() {
    {
        // The inner block ends the write hold before begin, which takes the same lock again
        // through claim.
        MZ_WRITE_HOLD(hold, _lock, "shutting_down_lock");
        _shutting_down = 0;
    }
    begin(1);
}

void MasterLifecycle::reconfigure() {
    // Held until the action returns, so a second caller waits and the actions see 1, 2, 3 in
    // order.
    std::lock_guard<std::mutex> one(_reconfig_mutex);
    int count = ++_reconfig_count;
    _actions->reconfigure(count);
}

bool MasterLifecycle::reconfigureAsync() {
    int rc =
        Thread::start(Thread::default_attrs, &MasterLifecycle::reconfigThread, this, 1, "reconfig");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Cannot start new reconfiguration thread. rc = %d\n", rc);
        return false;
    }
    return true;
}

void MasterLifecycle::reconfigThread(void *self) {
    static_cast<MasterLifecycle *>(self)->reconfigure();
}

// _hold is declared before _running, so the lock is already taken when the flag is read.
LifecycleRunningHold::LifecycleRunningHold(MasterLifecycle &l)
    : _hold(l._lock, SemaphoreHolder::READ, "shutting_down_lock", __PRETTY_FUNCTION__),
      _running(l._shutting_down == 0) {}
