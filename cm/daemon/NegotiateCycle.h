// The negotiate loop and its control: the thread that runs the scheduler's
// cycles (timed between Min_CM_cycle_delay and Max_CM_cycle_delay, or on
// request only), the requests for a cycle, the new jobs and status updates
// taken in between, and the reconfiguration a hang-up leaves pending for
// the loop.
//
// A service the daemon owns (`cm::cycle`); the daemon keeps one-line
// forwards for the context's entries and the signal handlers.
#ifndef CM_NEGOTIATECYCLE_H
#define CM_NEGOTIATECYCLE_H

#include "coremz/runtime/Event.h"
#include "coremz/runtime/Semaphore.h"

class cm;

class NegotiateCycle {
  public:
    explicit NegotiateCycle(cm &daemon);
    NegotiateCycle(const NegotiateCycle &) = delete;
    NegotiateCycle &operator=(const NegotiateCycle &) = delete;

    // The negotiate thread's entry; self is the NegotiateCycle.
    static void negotiateThread(void *self);
    // The negotiate loop; returns only when the daemon shuts down.
    void startNegotiations();
    // Applies the pending status updates and takes in the new jobs; takes no
    // lock for writing when there is neither.
    void processPendingWork();
    // Posts the loop's dispatch event unless it is posted.
    void requestCycle();
    // Asks for a cycle when cycle_wanted is set (clearing it); with cycles
    // on request only, the pending work is taken in at once instead.
    void tapNegotiatorThread();

    // The reconfiguration a hang-up leaves for the loop (lock
    // "reconfig_lock").
    void setReconfigFlag(bool value);
    bool needsReconfig();
    // Rereads the configuration when one is pending; true when it did.
    bool performPendingReconfig();

    // What wakes the loop: a request for a cycle, or the end of its wait.
    Event dispatch_event;

  private:
    cm &_daemon;
    bool _reconfig_flag = false;
    Semaphore _reconfig_lock;
};

#endif
