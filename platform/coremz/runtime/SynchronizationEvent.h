// Base of everything a thread can wait on: locks, events and timers.
#ifndef COREMZ_SYNCHRONIZATIONEVENT_H
#define COREMZ_SYNCHRONIZATIONEVENT_H

class SynchronizationEvent {
  public:
    SynchronizationEvent() = default;
    virtual ~SynchronizationEvent();

    // Signals whoever waits on this object (a timer calls it at expiry).
    virtual void post_ready() = 0;

    SynchronizationEvent(const SynchronizationEvent &) = delete;
    SynchronizationEvent &operator=(const SynchronizationEvent &) = delete;
};

#endif
