// The server-path move queue and its worker.
#include "cm/state/ServerPathMoves.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>

#include "cm/state/cmMachine.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/Thread.h"

namespace {
const char *const REF = "ServerPathMoves";
}

struct ServerPathMoves::State {
    std::mutex m;
    std::condition_variable idle;
    std::deque<cmMachine *> queue;
    // A move being made has left the queue, so it is counted here; otherwise pending() and
    // wait_idle() would miss it.
    size_t in_progress = 0;
    bool running = false;
    size_t started = 0;
};

ServerPathMoves::State &ServerPathMoves::state() {
    static State *s = new State;
    return *s;
}

void ServerPathMoves::queue(cmMachine *m) {
    if (m == nullptr) return;
    State &st = state();
    // Taken before the push, because a worker already running may pop the machine and give the
    // reference back as soon as the lock is free.
    m->get_ref(REF);
    bool start = false;
    {
        std::lock_guard<std::mutex> hold(st.m);
        st.queue.push_back(m);
        if (!st.running) {
            // Set under the lock before the thread exists, so of several callers in a burst just
            // one starts a worker.
            st.running = true;
            st.started++;
            start = true;
        }
    }
    if (!start) return;
    int rc = Thread::start(Thread::default_attrs, &ServerPathMoves::work, nullptr, 0,
                           "start_update_serverpath");
    if (rc < 0) {
        {
            std::lock_guard<std::mutex> hold(st.m);
            st.running = false;
            st.idle.notify_all();
        }
        char text[96];
        snprintf(text, sizeof text, "Cannot start thread for start_update_serverpath. rc = %d", rc);
        mzexcept(text, "cm/ServerPathMoves", __LINE__);
    }
}

void ServerPathMoves::work(void *) {
    State &st = state();
    std::unique_lock<std::mutex> hold(st.m);
    while (!st.queue.empty()) {
        cmMachine *m = st.queue.front();
        st.queue.pop_front();
        st.in_progress++;
        // The move waits for other locks, and callers of queue() may hold a machine's lock;
        // keeping this one meanwhile could deadlock with them.
        hold.unlock();
        {
            // The queue's reference, taken where the move was queued.
            RefHolder<cmMachine> queued = RefHolder<cmMachine>::adopt(m, REF);
            m->do_update_serverpath();
        }
        hold.lock();
        st.in_progress--;
    }
    // Cleared under the same hold that found the queue empty: a later queue() sees false and
    // starts a new worker, so no machine is left behind.
    st.running = false;
    // Under the lock: a waiter that sees the worker idle has seen all of
    // its work.
    st.idle.notify_all();
}

void ServerPathMoves::wait_idle() {
    State &st = state();
    std::unique_lock<std::mutex> hold(st.m);
    st.idle.wait(hold, [&st] { return st.queue.empty() && st.in_progress == 0 && !st.running; });
}

size_t ServerPathMoves::pending() {
    State &st = state();
    std::lock_guard<std::mutex> hold(st.m);
    // With three queued and one then popped, this gives 2 + 1 = 3 until that move ends.
    return st.queue.size() + st.in_progress;
}

size_t ServerPathMoves::workers_started() {
    State &st = state();
    std::lock_guard<std::mutex> hold(st.m);
    return st.started;
}
