// The negotiate loop, the requests for a cycle and the pending
// reconfiguration (NegotiateCycle.h says what each does).
#include "cm/daemon/NegotiateCycle.h"

#include <ctime>

#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/daemon/cm.h"
#include "cm/scheduler/Scheduler.h"
#include "coremz/runtime/PairHold.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/Timer.h"
#include "coremz/runtime/debug.h"
#include "coremz/runtime/SemaphoreHolder.h"

NegotiateCycle::NegotiateCycle(cm &daemon) : _daemon(daemon), _reconfig_lock(1, 0, 0) {
    _reconfig_lock.set_lock_name("reconfig_lock");
}

void NegotiateCycle::negotiateThread(void *self) {
    static_cast<NegotiateCycle *>(self)->startNegotiations();
}

void NegotiateCycle::requestCycle() { dispatch_event.post(1); }

void NegotiateCycle::tapNegotiatorThread() {
    if (_daemon.cycle_wanted.exchange(0) == 0) return;
    dprintfx(D_NEGOTIATE, "cm::tapNegotiatorThread requests NEGOTIATOR CYCLE\n");
    if (_daemon.Max_CM_cycle_delay < 1) {
        processPendingWork();
        return;
    }
    requestCycle();
}

void NegotiateCycle::startNegotiations() {
    static const char *sig = "void cm::startNegotiations()";
    Timer dispatch_timer;
    int last_orphan_check = 0;
    auto reset_event = [this] { dispatch_event.reset(); };
    // Waits at most rest seconds for a request: 1 when one came, 0 when
    // the time ran out, -1 when the timer could not be armed.
    auto timed_wait = [&](int rest) {
        dprintfx(D_NEGOTIATE, "Enabling dispatching timer for %d seconds.\n", rest);
        if (rest <= 0 || dispatch_timer.enable(rest * 1000, &dispatch_event) != 1) return -1;
        int v = dispatch_event.wait();
        dispatch_timer.cancel();
        reset_event();
        dprintfx(D_NEGOTIATE, "Dispatching event wait %s.\n",
                 v != 0 ? "was interrupted" : "timed out");
        return v != 0 ? 1 : 0;
    };
    for (;;) {
        if (_daemon.shuttingDown()) return;
        // 1. Top. A negative maximum delay counts as 0 here as everywhere
        // else: cycles only on request (a timed mode with a negative delay
        // would run cycles back to back).
        if (_daemon.Max_CM_cycle_delay > 0) {
            performPendingReconfig();
        } else {
            int v = dispatch_event.wait();
            reset_event();
            if (v < 0) return;  // the daemon object is going away
        }
        // 2. One cycle, holding the configuration lock for read. The lock
        // is not held while the thread waits, so a reconfiguration on
        // another thread is never kept waiting for a request.
        time_t start = time(nullptr);
        // The cycle has the process-wide control before the configuration
        // lock (the lock order's first two); it is given up only while the
        // thread waits between cycles.
        Thread::gainControl();
        {
            SemaphoreHolder config(_daemon.configLock(), SemaphoreHolder::READ, sig);
            dprintfx(D_NEGOTIATE, "Dispatching.\n");
            if (static_cast<int>(start) - last_orphan_check >= _daemon.Max_CM_cycle_delay) {
                _daemon.check_orphan();
                last_orphan_check = static_cast<int>(start);
            }
            processPendingWork();
            if (_daemon.scheduler) _daemon.scheduler->do_dispatching();
        }
        time_t end = time(nullptr);
        // 3. On-request mode.
        if (_daemon.Max_CM_cycle_delay <= 0) continue;
        // 4. Until the maximum delay has passed since the start.
        int rest = _daemon.Max_CM_cycle_delay - static_cast<int>(end - start);
        if (rest > _daemon.Min_CM_cycle_delay) {
            if (timed_wait(rest) <= 0) continue;
        }
        // 5. to 7. Early requests.
        for (;;) {
            processPendingWork();
            performPendingReconfig();
            if (_daemon.immediate_steps.size() > 0) break;
            if (_daemon.fastpath_step_arrived.exchange(false)) break;
            int r = _daemon.Min_CM_cycle_delay + static_cast<int>(end - time(nullptr));
            if (timed_wait(r) <= 0) break;
        }
    }
}

namespace {

// The Update Queues lock of the pending work, with its trace lines (the
// release line after the release), given back with the scope.
struct QueuesLock {
    static void take(Semaphore *lock, const char *op) {
        dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", op);
        lock->p();
        dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", op);
    }
    static void give(Semaphore *lock, const char *op) {
        lock->v();
        dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", op);
    }
};

class QueuesHold : public PairHold<Semaphore, QueuesLock> {
  public:
    QueuesHold(Semaphore &lock, const char *op) : PairHold(&lock, op) {}
};

}  // namespace

void NegotiateCycle::processPendingWork() {
    static const char *sig = "void cm::processPendingWork()";
    static const char *op = "cm::processPendingWork";
    int new_jobs;
    {
        SemaphoreHolder list(_daemon.new_jobs_list_lock, SemaphoreHolder::READ, "new_jobs_list",
                             sig);
        new_jobs = _daemon.new_jobs_list.size();
    }
    int updates = _daemon.pendingStatusUpdates();
    if (new_jobs <= 0 && updates <= 0) return;

    if (updates > 0) {
        SemaphoreHolder path(_daemon.serverpath.lock, SemaphoreHolder::WRITE, "serverpath", sig);
        QueuesHold queues(_daemon.update_queues_lock, op);
        if (_daemon.scheduler != nullptr &&
            _daemon.scheduler->scheduler_type == Scheduler::BACKFILL) {
            JobStartPreemptCollection *c = JobStartPreemptCollection::instance();
            SemaphoreHolder collection(c->lock, SemaphoreHolder::WRITE, "JobStartPreemptCollection",
                                       sig);
            _daemon.processPendingStatusUpdates();
        } else {
            _daemon.processPendingStatusUpdates();
        }
        path.release();
        if (new_jobs > 0 && _daemon.scheduler != nullptr)
            _daemon.scheduler->processNewJobs(nullptr);
        return;
    }
    QueuesHold queues(_daemon.update_queues_lock, op);
    if (_daemon.scheduler != nullptr) _daemon.scheduler->processNewJobs(nullptr);
}

void NegotiateCycle::setReconfigFlag(bool value) {
    static const char *sig = "void cm::setReconfigFlag(bool)";
    SemaphoreHolder hold(_reconfig_lock, SemaphoreHolder::WRITE, sig, sig);
    _reconfig_flag = value;
}

bool NegotiateCycle::needsReconfig() {
    static const char *sig = "bool cm::needsReconfig()";
    SemaphoreHolder hold(_reconfig_lock, SemaphoreHolder::READ, sig, sig);
    return _reconfig_flag;
}

bool NegotiateCycle::performPendingReconfig() {
    if (!needsReconfig()) return false;
    dprintfx(D_NEGOTIATE, "Reconfig is pending, perform the reconfig in the dispatch thread.\n");
    // Cleared before the files are read again: a hang-up that comes during
    // the reread may announce an edit it has missed, and asks for one more
    // (clearing afterwards would drop it). Hang-ups before this point still
    // make one reread.
    setReconfigFlag(false);
    // The negotiate thread holds the configuration lock only inside its
    // cycles, so there is no read hold to give up here.
    _daemon.reconfig();
    return true;
}
