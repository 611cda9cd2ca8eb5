// One-shot timers served by one process-wide timer thread, and the timer
// manager's default operations.
#ifndef COREMZ_TIMER_H
#define COREMZ_TIMER_H

#include <sys/time.h>

#include <chrono>

#include "coremz/runtime/SynchronizationEvent.h"

class Timer {
  public:
    Timer();
    // Cancels the timer; when its expiry is being posted on another thread,
    // waits until that is done.
    virtual ~Timer();

    // Arms the timer: after ms milliseconds the timer thread calls
    // event->post_ready(). 1 when armed; 0 when ms is 0 or less (nothing to
    // wait for); -1 when event is null, the timer is already armed, or the
    // timer thread could not be started (logged; a later call tries again).
    int enable(int ms, SynchronizationEvent *event);
    // Disarms an armed timer and posts its event, so that a thread waiting
    // on the event ends its wait; expired() then tells it that the timer did
    // not run out. When the expiry is being posted right now, waits until
    // that is done. 1 when it disarmed the timer, 0 otherwise.
    int cancel();

    int ever_armed() const;
    int armed() const;
    // 1 when the last arming ran out (its post may still be running); 0 when
    // it was cancelled or has not run out yet.
    int expired() const;
    // Milliseconds until expiry; 0 when not armed.
    int get_remaining_time() const;

    static struct timeval *select_timer;
    static struct timeval window_time;
    static struct timeval tod;

  private:
    friend class TimerService;
    enum State { IDLE, ARMED, EXPIRED, CANCELLED };

    State _state = IDLE;
    bool _ever_armed = false;
    std::chrono::steady_clock::time_point _deadline;
    SynchronizationEvent *_event = nullptr;
};

class TimerMgr {
  public:
    TimerMgr();
    virtual ~TimerMgr();
    virtual void init();
    virtual void lock();
    virtual void unlock();
    // Points the select time-out at the window time.
    virtual void ready();
    // Reads the time of day into Timer::tod.
    virtual void refetchTod();
    virtual void cancelPost(SynchronizationEvent *event);
};

#endif
