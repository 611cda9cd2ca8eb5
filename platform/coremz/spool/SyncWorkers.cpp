#include "coremz/spool/SyncWorkers.h"

#include <unistd.h>

#include <memory>
#include <thread>

#include "coremz/runtime/Thread.h"

namespace {

// Enough for the files of every submission a busy schedd takes at once.
const size_t PROCESS_WORKERS = 32;

// What one syncEach call waits for.
struct Pending {
    std::mutex m;
    std::condition_variable cv;
    size_t left = 0;
    void finished() {
        std::lock_guard<std::mutex> l(m);
        if (--left == 0) cv.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [this] { return left == 0; });
    }
};

}  // namespace

SyncWorkers &SyncWorkers::instance() {
    // Never destroyed: its threads wait on it until the process ends.
    static SyncWorkers *workers = new SyncWorkers(PROCESS_WORKERS);
    return *workers;
}

SyncWorkers::SyncWorkers(size_t max_threads)
    : _max(max_threads ? max_threads : 1), _owner(getpid()) {}

SyncWorkers::~SyncWorkers() {
    std::unique_lock<std::mutex> l(_m);
    _stopping = true;
    _cv.notify_all();
    _done.wait(l, [this] { return _running == 0; });
}

size_t SyncWorkers::started() const {
    std::lock_guard<std::mutex> l(_m);
    return _threads;
}

bool SyncWorkers::submit(Task task) {
    // Before the lock: a child may have been forked while a worker held it.
    if (getpid() != _owner) return false;
    std::lock_guard<std::mutex> l(_m);
    if (_stopping) return false;
    _tasks.push_back(std::move(task));
    // Every waiting task that no idle worker, nor one still starting, will
    // take gets a thread of its own while the bound allows.
    if (_tasks.size() > _idle + _starting && _threads < _max) {
        std::thread t;
        if (Thread::startJoinable(
                t, [this] { work(); }, "spool sync worker") >= 0) {
            t.detach();
            _threads++;
            _running++;
            _starting++;
        } else if (_threads == 0) {
            // No thread now (logged): the task waits for a worker, or runs
            // here when there is none.
            _tasks.pop_back();
            return false;
        }
    }
    _cv.notify_one();
    return true;
}

void SyncWorkers::work() {
    std::unique_lock<std::mutex> l(_m);
    _starting--;
    _idle++;
    for (;;) {
        _cv.wait(l, [this] { return !_tasks.empty() || _stopping; });
        if (_tasks.empty()) break;  // stopping
        Task task = std::move(_tasks.front());
        _tasks.pop_front();
        _idle--;
        l.unlock();
        task.run();
        l.lock();
        // Idle again before the caller hears of the end, so that its next
        // files find this thread free.
        _idle++;
        task.done();
    }
    _idle--;
    _running--;
    _done.notify_all();
}

int SyncWorkers::syncEach(const std::vector<int> &fds, std::vector<int> &results,
                          const FileSync &sync, const std::function<int()> &meanwhile) {
    results.assign(fds.size(), 0);
    auto pending = std::make_shared<Pending>();
    std::vector<size_t> here;
    for (size_t i = 0; i < fds.size(); i++) {
        {
            std::lock_guard<std::mutex> l(pending->m);
            pending->left++;
        }
        int *slot = &results[i];
        int fd = fds[i];
        // The caller waits below for every task it handed on, so what they
        // refer to outlives them.
        bool handed = submit(
            Task{[slot, fd, &sync] { *slot = sync(fd); }, [pending] { pending->finished(); }});
        if (!handed) {
            pending->finished();
            here.push_back(i);
        }
    }
    int rc = meanwhile ? meanwhile() : 0;
    for (size_t i : here) results[i] = sync(fds[i]);
    pending->wait();
    return rc;
}
