// The data syncs of several files, side by side, on threads kept for it.
//
// A submission's files are flushed at once rather than one after the other
// (each flush is a wait for the disk). Starting a thread for each flush cost
// a thread creation per submitted job; the threads here are started the
// first time they are needed and then wait for the next files. A thread is
// added whenever every one is busy, up to a bound; past it the flushes wait
// their turn. In a process forked from the one that started them, the
// flushes run one after the other on the caller.
#ifndef COREMZ_SYNCWORKERS_H
#define COREMZ_SYNCWORKERS_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <sys/types.h>
#include <vector>

class SyncWorkers {
  public:
    typedef std::function<int(int fd)> FileSync;

    // The process's workers (bounded at max_threads).
    static SyncWorkers &instance();

    explicit SyncWorkers(size_t max_threads);
    SyncWorkers(const SyncWorkers &) = delete;
    SyncWorkers &operator=(const SyncWorkers &) = delete;
    // Only workers with nothing to do may be left: each waits for its end.
    ~SyncWorkers();

    // Runs sync on every descriptor of fds side by side, and meanwhile on
    // the calling thread; returns once all have ended. results[i] is what
    // sync gave for fds[i]; the result is meanwhile's (0 without one).
    int syncEach(const std::vector<int> &fds, std::vector<int> &results, const FileSync &sync,
                 const std::function<int()> &meanwhile = std::function<int()>());

    // Threads started so far.
    size_t started() const;

  private:
    struct Task {
        std::function<void()> run;
        std::function<void()> done;  // under the workers' lock, once run ended
    };
    void work();
    // Hands task to a worker; false when it must run on the caller.
    bool submit(Task task);

    const size_t _max;
    mutable std::mutex _m;
    std::condition_variable _cv, _done;
    std::deque<Task> _tasks;
    size_t _threads = 0, _idle = 0, _starting = 0, _running = 0;
    bool _stopping = false;
    const pid_t _owner;
};

#endif
