// The server-path move queue and its worker.
#include "cm/state/ServerPathMoves.h"

#include <cstdio>

#include "cm/state/cmMachine.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/Thread.h"

namespace {
const char *const REF = "ServerPathMoves";
}

std::mutex ServerPathMoves::_m;
std::condition_variable ServerPathMoves::_idle;
std::deque<cmMachine *> ServerPathMoves::_queue;
size_t ServerPathMoves::_in_progress = 0;
bool ServerPathMoves::_running = false;
size_t ServerPathMoves::_started = 0;

void ServerPathMoves::queue(cmMachine *m) {
    if (m == nullptr) return;
    m->get_ref(REF);
    bool start = false;
    {
        std::lock_guard<std::mutex> hold(_m);
        _queue.push_back(m);
        if (!_running) {
            _running = true;
            _started++;
            start = true;
        }
    }
    if (!start) return;
    int rc = Thread::start(Thread::default_attrs, &ServerPathMoves::work, nullptr, 0,
                           "start_update_serverpath");
    if (rc < 0) {
        {
            std::lock_guard<std::mutex> hold(_m);
            _running = false;
        }
        _idle.notify_all();
        char text[96];
        snprintf(text, sizeof text, "Cannot start thread for start_update_serverpath. rc = %d", rc);
        mzexcept(text, "cm/ServerPathMoves", __LINE__);
    }
}

void ServerPathMoves::work(void *) {
    std::unique_lock<std::mutex> hold(_m);
    while (!_queue.empty()) {
        cmMachine *m = _queue.front();
        _queue.pop_front();
        _in_progress++;
        hold.unlock();
        m->do_update_serverpath();
        m->rel_ref(REF);
        hold.lock();
        _in_progress--;
    }
    _running = false;
    hold.unlock();
    _idle.notify_all();
}

void ServerPathMoves::wait_idle() {
    std::unique_lock<std::mutex> hold(_m);
    _idle.wait(hold, [] { return _queue.empty() && _in_progress == 0 && !_running; });
}

size_t ServerPathMoves::pending() {
    std::lock_guard<std::mutex> hold(_m);
    return _queue.size() + _in_progress;
}

size_t ServerPathMoves::workers_started() {
    std::lock_guard<std::mutex> hold(_m);
    return _started;
}
