// An order on a queue whose caller waits for it: the queue's thread runs it,
// the caller sleeps until it has left the queue (sent, failed or dropped).
// Tried once; it runs without the process-wide control, which the calling
// program has no use for. The client calls (the submit call, the queries)
// send their orders this way.
#ifndef COREMZ_WAITEDORDER_H
#define COREMZ_WAITEDORDER_H

#include <condition_variable>
#include <mutex>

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
    void dequeued() override {
        OutboundTransAction::dequeued();
        std::lock_guard<std::mutex> l(_m);
        _done = true;
        _cv.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> l(_m);
        _cv.wait(l, [&] { return _done; });
    }
    // Whether do_command ran at all (false: no connection was made).
    bool ran() const { return _ran; }

  protected:
    bool _ran = false;

  private:
    std::mutex _m;
    std::condition_variable _cv;
    bool _done = false;
};

#endif
