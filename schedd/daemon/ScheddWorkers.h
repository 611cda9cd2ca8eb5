// The schedd's worker threads: the start-up work that must end before the
// central manager is told that the schedd is back (the recovery's job
// status commands), and the work the job commands' answers hand off (job
// ends, forced steps, coscheduled siblings). Start-up waits for them
// (synchronize) before the reset notice; the shut-down closes the set and
// waits for them before it releases the records and queues they work on.
// Once closed, no worker starts any more.
#ifndef SCHEDD_SCHEDDWORKERS_H
#define SCHEDD_SCHEDDWORKERS_H

#include <condition_variable>
#include <mutex>

class ScheddWorkers {
  public:
    // owner names the daemon in the log line of a worker refused after
    // close.
    explicit ScheddWorkers(const char *owner) : _owner(owner) {}
    ScheddWorkers(const ScheddWorkers &) = delete;
    ScheddWorkers &operator=(const ScheddWorkers &) = delete;

    // Starts routine(arg) on a thread named name; Thread::start's result,
    // -1 once the set is closed.
    int start(void (*routine)(void *), void *arg, const char *name);
    // Waits until every worker has ended, with the process-wide control
    // given up meanwhile. Unlike Thread::synchronize it does not wait for
    // the listeners' and the other long-running threads.
    void synchronize();
    // Starts no worker any more and waits until every worker but the
    // calling thread (when it is one) has ended; what it waits for is
    // logged under waiter.
    void close(const char *waiter);

  private:
    static void run(void *worker);

    const char *_owner;
    std::mutex _mutex;
    std::condition_variable _cv;
    int _running = 0;
    bool _closed = false;
};

#endif
