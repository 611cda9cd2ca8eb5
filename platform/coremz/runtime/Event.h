// An event a thread waits on until another posts a value (1 for a request,
// 0 from a timer, -1 when the event is destroyed before being posted).
#ifndef COREMZ_EVENT_H
#define COREMZ_EVENT_H

#include <condition_variable>
#include <mutex>

#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/SynchronizationEvent.h"

class Event : public SynchronizationEvent {
  public:
    Event();
    // Wakes any waiter with -1 when the event is not posted, and returns only
    // once every waiter has left, so no waiter touches the freed object.
    virtual ~Event();

    // Posts 0 unless the event is already posted.
    void post_ready() override;

    // Posts value unless the event is already posted.
    void post(int value);
    // Posts value and wakes every waiter, posted or not. Callers that test
    // the posted flag first hold the event's lock around both.
    void do_post(int value);
    // Under the event's lock: posts 0 when not posted (so that a waiter
    // wakes), then marks the event not posted.
    void reset();
    int posted() const;
    // Threads inside wait() now.
    int waiters() const;

    // Waits until the event is posted and returns the value. Returns at
    // once when it is already posted. wait() gives up the process-wide
    // control for the wait and takes it back after; simple_wait() leaves the
    // control alone.
    int wait();
    int simple_wait();

    // The event's own lock, held around a test of the posted flag and the
    // post or reset that depends on it.
    Semaphore &lock() { return _lock; }

  private:
    Semaphore _lock;
    mutable std::mutex _m;
    std::condition_variable _cv;
    std::condition_variable _gone;
    int _posted = 0;
    int _value = 0;
    unsigned long _generation = 0;
    int _waiters = 0;
};

#endif
