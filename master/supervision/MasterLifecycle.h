// The master's shut-down and reconfiguration state: whether a shut-down
// (or a restart of the master) is under way and the status it ends with,
// and the reconfigurations, one at a time and counted.
//
// What a shut-down or a reconfiguration does to the process (the timers,
// the daemons, the job owners' processes and the queues stopped; the
// settings read again and the daemons moved to them) belongs to the
// process object, which the service calls through LifecycleActions.
//
// The state's lock is "shutting_down_lock" (LOCKING.md): held for write
// only to test and set the state, for read (LifecycleRunningHold) while
// the daemon table is brought in line, so that no shut-down begins under
// a daemon being started.
#ifndef MASTER_MASTERLIFECYCLE_H
#define MASTER_MASTERLIFECYCLE_H

#include <atomic>
#include <mutex>

#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/SemaphoreHolder.h"

class LifecycleActions {
  public:
    virtual ~LifecycleActions() = default;
    // Stops the timers, the daemons, the job owners' processes and the
    // queues, then ends the process with the shut-down's status.
    virtual void stopAndExit() = 0;
    // Reads the settings again and brings the daemons in line with them.
    virtual void reconfigure(int count) = 0;
};

class MasterLifecycle {
  public:
    explicit MasterLifecycle(LifecycleActions *actions);
    MasterLifecycle(const MasterLifecycle &) = delete;
    MasterLifecycle &operator=(const MasterLifecycle &) = delete;

    // Begins the orderly shut-down with status on a thread of its own
    // (on the calling thread when none can start); false, and nothing
    // done, when a shut-down was already under way.
    bool begin(int status);
    // Marks the shut-down as begun with status; false when it already was.
    bool claim(int status);
    bool shuttingDown();
    // The status the shut-down ends with.
    int status();
    // A restart of the master claims the state without a status (false
    // when a shut-down is under way); a restart whose program could not be
    // run gives the claim back and begins the shut-down with 1.
    bool claimRestart();
    void restartFailed();

    // Reconfigures now, one at a time; the count includes this one.
    void reconfigure();
    // Reconfigures on a thread of its own (the reconfiguration waits for
    // the daemons it stops); false when no thread could start.
    bool reconfigureAsync();
    // How many reconfigurations began (0 at the first start-up).
    int reconfigCount() const { return _reconfig_count.load(); }

  private:
    friend class LifecycleRunningHold;
    static void shutdownThread(void *self);
    static void reconfigThread(void *self);

    LifecycleActions *_actions;
    Semaphore _lock;
    int _shutting_down = 0;
    int _status = 0;
    std::mutex _reconfig_mutex;
    std::atomic<int> _reconfig_count{0};
};

// Holds the shut-down state for read for its scope: no shut-down begins
// while it is held. running() says whether none had begun when it was
// taken.
class LifecycleRunningHold {
  public:
    explicit LifecycleRunningHold(MasterLifecycle &l);
    bool running() const { return _running; }

  private:
    SemaphoreHolder _hold;
    bool _running;
};

#endif
