// A machine's local transaction queue: the reports its daemons send to the
// collector port (machine updates, adapter lists) are read off the
// connection into a buffer and handed here, and the queue decodes them one
// at a time in arrival order, away from the listener thread. Queues of
// different machines run at the same time.
//
// The transactions use no connection: each reads only the buffer it
// carries. A transaction runs with the thread control its class chooses
// (set_thread_control), gives it up afterwards and is released.
#ifndef CM_CMLOCALQUEUE_H
#define CM_CMLOCALQUEUE_H

#include <deque>
#include <mutex>

class Machine;
class OutboundTransAction;

class cmLocalQueue {
  public:
    explicit cmLocalQueue(Machine *owner) : _owner(owner) {}
    cmLocalQueue(const cmLocalQueue &) = delete;
    cmLocalQueue &operator=(const cmLocalQueue &) = delete;
    // Drops what is still waiting (released unrun).
    ~cmLocalQueue();

    // Takes the transaction over; it runs after every one queued before it.
    // The queue's worker holds a reference on the machine while it runs.
    void enQueue(OutboundTransAction *tx);
    // Transactions waiting or running.
    int pending();

  private:
    static void drain(void *queue);
    void run();

    Machine *_owner;
    std::mutex _m;
    std::deque<OutboundTransAction *> _waiting;
    bool _running = false;
    int _active = 0;
};

#endif
