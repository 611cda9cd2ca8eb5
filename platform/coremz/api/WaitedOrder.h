// An order on a queue whose caller waits for it: the queue's thread runs it,
// the caller sleeps until it has left the queue (sent, failed or dropped).
// Tried once; it runs without the process-wide control, which the calling
// program has no use for. The client calls (the submit call, the queries)
// send their orders this way. A queue that could start no sending thread
// sends nothing: the wait then drops what the queue holds, this order with
// it, and the order says so (noThread).
#ifndef COREMZ_WAITEDORDER_H
#define COREMZ_WAITEDORDER_H

#include <condition_variable>
#include <mutex>

#include "coremz/net/MachineQueue.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/Thread.h"

class WaitedOrder : public OutboundTransAction {
  public:
    // The peer kinds of the route levels (the caller is always the API).
    enum Kind { KIND_MASTER = 1, KIND_SCHEDD = 2, KIND_CM = 3, KIND_STARTD = 4, KIND_API = 8 };
    WaitedOrder(int code, int lower) : OutboundTransAction(code, MZ_SOCKET_STREAM) {
        setRouteLevels(KIND_API, lower);
    }
    void set_thread_control() override { Thread::loseControl(); }
    int reInit(int retryCount) override {
        _retry_count = retryCount;
        return 0;
    }
    void enqueued(MachineQueue *queue) override {
        OutboundTransAction::enqueued(queue);
        std::lock_guard<std::mutex> l(_m);
        _on = queue;
    }
    void dequeued() override {
        OutboundTransAction::dequeued();
        std::lock_guard<std::mutex> l(_m);
        _done = true;
        _cv.notify_all();
    }
    // Once queued: when the queue could start no thread to send it, it is
    // dropped with whatever else the queue holds (a caller's own queue).
    // The caller holds a reference on the queue meanwhile.
    void dropIfNoThread() {
        MachineQueue *on = nullptr;
        {
            std::lock_guard<std::mutex> l(_m);
            if (!_done) on = _on;
        }
        if (on == nullptr || !on->startFailed()) return;
        {
            std::lock_guard<std::mutex> l(_m);
            _no_thread = true;
        }
        on->cancelTransactions();
    }
    void wait() {
        dropIfNoThread();
        std::unique_lock<std::mutex> l(_m);
        _cv.wait(l, [&] { return _done; });
    }
    // Whether do_command ran at all (false: no connection was made).
    bool ran() const { return _ran; }
    // Whether it was dropped unsent because its queue had no thread.
    bool noThread() {
        std::lock_guard<std::mutex> l(_m);
        return _no_thread;
    }

  protected:
    bool _ran = false;

  private:
    std::mutex _m;
    std::condition_variable _cv;
    bool _done = false;
    MachineQueue *_on = nullptr;
    bool _no_thread = false;
};

#endif
