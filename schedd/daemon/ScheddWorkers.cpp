/*
 * Runs each routine on its own thread and counts the workers still running, so that synchronize
 * and close can wait for them. start hands run a heap record, which run deletes, or start itself
 * when no thread could be started. The count and the closed flag are shared under _mutex.
 */
#include "schedd/daemon/ScheddWorkers.h"

#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"

namespace {

struct Worker {
    ScheddWorkers *set;
    void (*routine)(void *);
    void *arg;
};

// Set on the workers' threads: a shut-down begun on one of them does not
// wait for itself.
thread_local int on_worker_thread = 0;

}  // namespace

void ScheddWorkers::run(void *arg) {
    Worker *w = static_cast<Worker *>(arg);
    on_worker_thread = 1;
    w->routine(w->arg);
    on_worker_thread = 0;
    ScheddWorkers *set = w->set;
    delete w;
    // Notifying under the lock keeps a waiter from returning, and the set from being destroyed,
    // before notify_all is done.
    std::lock_guard<std::mutex> l(set->_mutex);
    set->_running--;
    set->_cv.notify_all();
}

int ScheddWorkers::start(void (*routine)(void *), void *arg, const char *name) {
    {
        std::lock_guard<std::mutex> l(_mutex);
        if (_closed) {
            dprintfx(D_FULLDEBUG, "%s: Thread %s is not started: the schedd is shutting down.\n",
                     _owner, name);
            return -1;
        }
        // Counted before the thread exists, so a waiter cannot see zero in between; a failed start
        // takes it back.
        _running++;
    }
    Worker *w = new Worker{this, routine, arg};
    int rc = Thread::start(Thread::default_attrs, &ScheddWorkers::run, w, 0, name);
    if (rc < 0) {
        delete w;
        std::lock_guard<std::mutex> l(_mutex);
        _running--;
        _cv.notify_all();
    }
    return rc;
}

void ScheddWorkers::synchronize() {
    int had = Thread::loseControl();
    {
        std::unique_lock<std::mutex> l(_mutex);
        _cv.wait(l, [this] { return _running == 0; });
    }
    if (had) Thread::gainControl();
}

void ScheddWorkers::close(const char *waiter) {
    std::unique_lock<std::mutex> l(_mutex);
    _closed = true;
    if (_running > on_worker_thread)
        dprintfx(D_FULLDEBUG, "%s: Waiting for %d worker threads to end.\n", waiter,
                 _running - on_worker_thread);
    // On a worker's thread the count need only fall to 1, the caller itself; elsewhere to 0.
    _cv.wait(l, [this] { return _running <= on_worker_thread; });
}
