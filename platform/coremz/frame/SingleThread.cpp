#include "coremz/frame/SingleThread.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"

namespace {

using Clock = std::chrono::steady_clock;

struct TimerEntry {
    Clock::time_point due;
    int repeat_ms;
    std::shared_ptr<std::function<void()>> cb;
};

struct State {
    std::mutex m;
    std::map<int, std::shared_ptr<std::function<void(int)>>> inputs;
    std::map<int, TimerEntry> timers;
    std::deque<std::function<void()>> posted;
    std::map<int, std::shared_ptr<std::function<void(int)>>> signals;
    std::function<void()> before_wait, after_wait;
    int next_timer = 1;
    bool stop = false;
    bool running = false;
    int wake[2] = {-1, -1};
};

State &state() {
    static State *s = new State();  // lives to the end: signals may post late
    return *s;
}

// With the lock held.
bool make_wake_pipe(State &s) {
    if (s.wake[0] >= 0) return true;
    if (pipe2(s.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        s.wake[0] = s.wake[1] = -1;
        return false;
    }
    return true;
}

void wake_up(State &s) {
    if (s.wake[1] >= 0) {
        char c = 1;
        ssize_t n = write(s.wake[1], &c, 1);
        (void)n;  // a full pipe already wakes the loop
    }
}

void drain_wake(State &s) {
    char buf[64];
    while (read(s.wake[0], buf, sizeof buf) > 0) {
    }
}

void signal_entry(int sig) {
    SingleThread::post([sig] {
        State &s = state();
        std::shared_ptr<std::function<void(int)>> cb;
        {
            std::lock_guard<std::mutex> l(s.m);
            auto it = s.signals.find(sig);
            if (it != s.signals.end()) cb = it->second;
        }
        if (cb && *cb) (*cb)(sig);
    });
}

}  // namespace

void PostEvent::post_ready() {
    std::function<void()> cb = _cb;
    SingleThread::post(std::move(cb));
}

int SingleThread::dispatcher() {
    State &s = state();
    {
        std::lock_guard<std::mutex> l(s.m);
        if (!make_wake_pipe(s)) {
            dprintfx(D_ALWAYS, "SingleThread::dispatcher: cannot create its pipe: %s\n",
                     strerror(errno));
            return -1;
        }
        s.running = true;
    }
    std::vector<struct pollfd> fds;
    for (;;) {
        int timeout = -1;
        {
            std::lock_guard<std::mutex> l(s.m);
            if (s.stop) {
                s.stop = false;
                s.running = false;
                return 0;
            }
            fds.clear();
            fds.push_back({s.wake[0], POLLIN, 0});
            for (auto &e : s.inputs) fds.push_back({e.first, POLLIN, 0});
            if (!s.posted.empty()) {
                timeout = 0;
            } else if (!s.timers.empty()) {
                auto first = s.timers.begin()->second.due;
                for (auto &e : s.timers)
                    if (e.second.due < first) first = e.second.due;
                auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(first - Clock::now())
                        .count();
                timeout = left < 0 ? 0 : (left > 60000 ? 60000 : (int)left + 1);
            }
        }
        std::function<void()> before, after;
        {
            std::lock_guard<std::mutex> l(s.m);
            before = s.before_wait;
            after = s.after_wait;
        }
        if (before) before();
        int n = poll(fds.data(), fds.size(), timeout);
        int poll_errno = errno;
        if (after) after();
        errno = poll_errno;
        if (n < 0 && errno != EINTR) {
            dprintfx(D_ALWAYS, "SingleThread::dispatcher: poll failed: %s\n", strerror(errno));
            std::lock_guard<std::mutex> l(s.m);
            s.running = false;
            return -1;
        }
        if (n > 0 && (fds[0].revents & POLLIN)) drain_wake(s);

        // Posted callbacks (signals, child ends) first, in their order.
        for (;;) {
            std::function<void()> cb;
            {
                std::lock_guard<std::mutex> l(s.m);
                if (s.stop || s.posted.empty()) break;
                cb = std::move(s.posted.front());
                s.posted.pop_front();
            }
            if (cb) cb();
        }

        // Ready descriptors; one removed by an earlier callback is skipped.
        for (size_t i = 1; n > 0 && i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
            std::shared_ptr<std::function<void(int)>> cb;
            {
                std::lock_guard<std::mutex> l(s.m);
                if (s.stop) break;
                auto it = s.inputs.find(fds[i].fd);
                if (it == s.inputs.end()) continue;
                cb = it->second;
                if (fds[i].revents & POLLNVAL) {
                    // A descriptor closed without being removed would spin.
                    dprintfx(D_ALWAYS,
                             "SingleThread::dispatcher: descriptor %d is not open; removed.\n",
                             fds[i].fd);
                    s.inputs.erase(it);
                    continue;
                }
            }
            (*cb)(fds[i].fd);
        }

        // Timers that are due, earliest first.
        for (;;) {
            std::shared_ptr<std::function<void()>> cb;
            {
                std::lock_guard<std::mutex> l(s.m);
                if (s.stop) break;
                auto now = Clock::now();
                auto due = s.timers.end();
                for (auto it = s.timers.begin(); it != s.timers.end(); ++it)
                    if (it->second.due <= now &&
                        (due == s.timers.end() || it->second.due < due->second.due))
                        due = it;
                if (due == s.timers.end()) break;
                cb = due->second.cb;
                if (due->second.repeat_ms > 0)
                    due->second.due = now + std::chrono::milliseconds(due->second.repeat_ms);
                else
                    s.timers.erase(due);
            }
            (*cb)();
        }
    }
}

void SingleThread::setWaitHooks(std::function<void()> beforeWait, std::function<void()> afterWait) {
    State &s = state();
    std::lock_guard<std::mutex> l(s.m);
    s.before_wait = std::move(beforeWait);
    s.after_wait = std::move(afterWait);
}

void SingleThread::stop() {
    State &s = state();
    std::lock_guard<std::mutex> l(s.m);
    s.stop = true;
    wake_up(s);
}

bool SingleThread::running() {
    State &s = state();
    std::lock_guard<std::mutex> l(s.m);
    return s.running;
}

int SingleThread::registerInput(int fd, std::function<void(int)> cb) {
    if (fd < 0 || !cb) return -1;
    State &s = state();
    std::lock_guard<std::mutex> l(s.m);
    s.inputs[fd] = std::make_shared<std::function<void(int)>>(std::move(cb));
    wake_up(s);
    return 0;
}

int SingleThread::removeInput(int fd) {
    State &s = state();
    std::lock_guard<std::mutex> l(s.m);
    return s.inputs.erase(fd) ? 0 : -1;
}

int SingleThread::addTimer(int ms, std::function<void()> cb, int repeat_ms) {
    State &s = state();
    std::lock_guard<std::mutex> l(s.m);
    int id = s.next_timer++;
    s.timers[id] = TimerEntry{Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms), repeat_ms,
                              std::make_shared<std::function<void()>>(std::move(cb))};
    wake_up(s);
    return id;
}

int SingleThread::cancelTimer(int id) {
    State &s = state();
    std::lock_guard<std::mutex> l(s.m);
    return s.timers.erase(id) ? 1 : 0;
}

int SingleThread::registerSignal(int sig, std::function<void(int)> cb) {
    State &s = state();
    bool handled = (bool)cb;
    {
        std::lock_guard<std::mutex> l(s.m);
        if (handled)
            s.signals[sig] = std::make_shared<std::function<void(int)>>(std::move(cb));
        else
            s.signals.erase(sig);
    }
    return Thread::register_signal_handler(sig, handled ? &signal_entry : nullptr);
}

void SingleThread::post(std::function<void()> cb) {
    State &s = state();
    std::lock_guard<std::mutex> l(s.m);
    make_wake_pipe(s);
    s.posted.push_back(std::move(cb));
    wake_up(s);
}

int SingleThread::inputCount() {
    State &s = state();
    std::lock_guard<std::mutex> l(s.m);
    return (int)s.inputs.size();
}

int SingleThread::timerCount() {
    State &s = state();
    std::lock_guard<std::mutex> l(s.m);
    return (int)s.timers.size();
}
