// A periodic timer: every interval milliseconds its own thread runs the
// timer action (IntervalAction(), which by default runs the attached action
// object). An interval of 0 stops it. The thread starts with the first
// update_interval or wakeup and is not counted among the threads of
// Thread::active_thread_list. A subclass whose action uses its own members
// stops the timer in its own destructor (stop(), or update_interval(0) and
// wait_till_inactive), since they are gone before this destructor runs; an
// action must not destroy its own timer.
#ifndef COREMZ_INTERVALTIMER_H
#define COREMZ_INTERVALTIMER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/SynchronizationEvent.h"

// An action object the timer owns and deletes.
class IntervalTimerAction {
  public:
    virtual ~IntervalTimerAction();
    virtual void run() = 0;
};

class IntervalTimer : public SynchronizationEvent {
  public:
    explicit IntervalTimer(IntervalTimerAction *action = nullptr);
    // Stops the timer, waits until the action is not running, deletes the
    // action object and releases the synchronisation lock, then ends the
    // timer's thread. A timer without a thread (never started, or stopped
    // with stop()) is deleted without taking a lock.
    virtual ~IntervalTimer();

    // Releases the "interval timer synch" lock that wait_till_inactive took.
    void post_ready() override;
    // Sets the period and restarts it from now; 0 (or less) stops the timer
    // and drops a wakeup not yet started. A running action completes. 0, or
    // -1 when the timer's thread could not be started (logged): the timer
    // is then stopped, and a later call tries again.
    virtual int update_interval(int ms);
    // 1 when the action must run holding the timer's lock ("interval timer").
    virtual int lock_needed();
    // The timer action, on the timer's thread.
    virtual void IntervalAction();

    // Runs the action now (once even when the timer is stopped); a running
    // timer counts its next period from then. Without a thread to run it
    // (logged), nothing runs and the timer is stopped.
    void wakeup();
    // Returns when the action is not running, holding "interval timer synch",
    // so that no action starts until post_ready(). A thread that already
    // holds it through an earlier call returns at once.
    void wait_till_inactive();
    // Stops the timer for good and returns when its action is not running:
    // no action starts afterwards (a later update_interval or wakeup does
    // nothing), so unlike wait_till_inactive it keeps no lock, and several
    // timers are stopped one after another without holding two
    // synchronisation locks. Not from the timer's own action.
    void stop();

    // The action takes the process-wide control (it works on several
    // records at once, which only the holder of the control may hold
    // together). It takes the control after the synchronisation lock, so
    // that lock then yields the control: a thread that has the control and
    // waits for a running action (wait_till_inactive, the destructor) gives
    // the control up meanwhile, and so does stop() while the timer's thread
    // ends. Set before the timer first runs.
    void set_action_takes_control();
    bool action_takes_control() const { return _takes_control.load(); }

    int interval() const;

  protected:
    Semaphore &timer_lock() { return _lock; }
    IntervalTimerAction *action() const { return _action; }

  private:
    void thread_main();
    void run_action(unsigned long generation);
    bool start_thread();  // with _m held; false when no thread could start

    Semaphore _lock;   // "interval timer"
    Semaphore _synch;  // "interval timer synch"
    IntervalTimerAction *_action;
    std::atomic<bool> _takes_control{false};

    mutable std::mutex _m;
    std::condition_variable _cv;
    std::thread _thread;
    int _interval = 0;
    bool _wake = false;
    bool _quit = false;
    unsigned long _generation = 0;
    std::chrono::steady_clock::time_point _next;
    bool _synch_held = false;       // the synch lock is held through wait_till_inactive
    std::thread::id _synch_holder;  // by this thread
};

#endif
