/*
 * Runs a machine's queued transactions one after another on a worker thread that exists only while
 * there is work. enQueue adds a transaction and starts the worker if none is running; run empties
 * the queue and ends. The mutex guards the list and both state fields, but is not held while a
 * transaction runs.
 */
#include "cm/state/cmLocalQueue.h"

#include "coremz/model/Machine.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"

namespace {
const char *const QUEUE_SIG = "cmLocalQueue";
}  // namespace

cmLocalQueue::~cmLocalQueue() {
    std::deque<OutboundTransAction *> left;
    {
        std::lock_guard<std::mutex> l(_m);
        // Swapped out so that the references are released without the mutex held.
        left.swap(_waiting);
    }
    for (OutboundTransAction *tx : left) tx->rel_ref(QUEUE_SIG);
}

void cmLocalQueue::enQueue(OutboundTransAction *tx) {
    if (tx == nullptr) return;
    tx->get_ref(QUEUE_SIG);
    bool start = false;
    {
        std::lock_guard<std::mutex> l(_m);
        _waiting.push_back(tx);
        // Tested in the same locked section as the push, just as run() clears the flag in the
        // section that finds the queue empty. A transaction therefore cannot be left behind
        // without a worker.
        if (!_running) {
            _running = true;
            start = true;
        }
    }
    if (!start) return;
    // The worker keeps the machine (and so this queue) alive until it has
    // emptied the queue.
    if (_owner) _owner->get_ref(QUEUE_SIG);
    int rc =
        Thread::start(Thread::default_attrs, &cmLocalQueue::drain, this, 0, "cmLocalQueue::drain");
    if (rc >= 0) return;
    dprintfx(D_ALWAYS, "Cannot start the local transaction queue of %s (rc = %d); running here.\n",
             _owner ? _owner->name().data() : "a machine", rc);
    run();
}

int cmLocalQueue::pending() {
    std::lock_guard<std::mutex> l(_m);
    return static_cast<int>(_waiting.size()) + _active;
}

void cmLocalQueue::drain(void *queue) { static_cast<cmLocalQueue *>(queue)->run(); }

void cmLocalQueue::run() {
    // Copied because this queue may be gone once the last reference is released.
    Machine *owner = _owner;
    for (;;) {
        OutboundTransAction *tx = nullptr;
        {
            std::lock_guard<std::mutex> l(_m);
            if (_waiting.empty()) {
                _running = false;
                break;
            }
            tx = _waiting.front();
            _waiting.pop_front();
            // Set together with the pop, so pending() does not miss the transaction between
            // waiting and running.
            _active = 1;
        }
        tx->set_thread_control();
        tx->do_command();
        Thread::loseControl();
        tx->rel_ref(QUEUE_SIG);
        std::lock_guard<std::mutex> l(_m);
        _active = 0;
    }
    // The last thing the worker does: the machine may go with it.
    if (owner) owner->rel_ref(QUEUE_SIG);
}
