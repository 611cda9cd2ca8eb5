/*
 * Runs all timers of the process on one detached thread, started by the first arming that needs
 * it. Arming files a timer under its deadline in an ordered set; the thread sleeps until the
 * earliest deadline, takes that timer out and posts its event with the mutex released. The Timer
 * methods forward to TimerService, whose single mutex guards the fields of every timer. Cancelling
 * or destroying a timer takes it out of the set if queued, or waits out a post in progress.
 */
#include "coremz/runtime/Timer.h"

#include <climits>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "coremz/runtime/Thread.h"

using Clock = std::chrono::steady_clock;

struct timeval *Timer::select_timer = nullptr;
struct timeval Timer::window_time = {0, 0};
struct timeval Timer::tod = {0, 0};

// Keeps the armed timers in deadline order and posts each at its time. The
// service is never destroyed: its thread may be waiting when the process
// ends.
class TimerService {
  public:
    static TimerService &get() {
        static TimerService *service = new TimerService;
        return *service;
    }

    int enable(Timer *t, int ms, SynchronizationEvent *event) {
        if (!event) return -1;
        std::lock_guard<std::mutex> l(_m);
        if (t->_state == Timer::ARMED) return -1;
        // Tested after the armed check, so a timer already armed gives -1 even for ms 0.
        if (ms <= 0) return 0;
        if (!_started) {
            // Without its thread no timer would ever run out: the arming is
            // refused (logged), and the next one tries again.
            std::thread t;
            if (Thread::startJoinable(
                    t, [this] { run(); }, "timer service") < 0)
                return -1;
            t.detach();
            _started = true;
        }
        t->_deadline = Clock::now() + std::chrono::milliseconds(ms);
        t->_event = event;
        t->_state = Timer::ARMED;
        t->_ever_armed = true;
        // The address in the key keeps timers with equal deadlines apart; cancel rebuilds the same
        // key, so _deadline must not change while the timer is armed.
        _queue.insert({t->_deadline, t});
        // The new deadline may be earlier than the one the thread is sleeping towards.
        _cv.notify_all();
        return 1;
    }

    int cancel(Timer *t, bool post) {
        SynchronizationEvent *event = nullptr;
        {
            std::unique_lock<std::mutex> l(_m);
            if (t->_state == Timer::ARMED) {
                _queue.erase({t->_deadline, t});
                t->_state = Timer::CANCELLED;
                event = t->_event;
            } else if (_posting == t) {
                // On the timer thread itself (the post destroys or cancels
                // its own timer) there is nothing to wait for.
                if (std::this_thread::get_id() == _thread)
                    _posting = nullptr;
                else
                    _done.wait(l, [this, t] { return _posting != t; });
            }
        }
        // Posted after the mutex is released, since post_ready may call back into a timer and the
        // mutex is not recursive.
        if (event && post) event->post_ready();
        return event ? 1 : 0;
    }

    template <class F>
    auto with_lock(F f) const {
        std::lock_guard<std::mutex> l(_m);
        return f();
    }

  private:
    void run() {
        std::unique_lock<std::mutex> l(_m);
        _thread = std::this_thread::get_id();
        for (;;) {
            if (_queue.empty()) {
                _cv.wait(l);
                continue;
            }
            auto first = *_queue.begin();
            if (first.first > Clock::now()) {
                _cv.wait_until(l, first.first);
                continue;
            }
            Timer *t = first.second;
            _queue.erase(_queue.begin());
            // Set before the post, so a thread the event wakes already sees expired() as 1.
            t->_state = Timer::EXPIRED;
            _posting = t;
            // Copied under the mutex, as the post may delete the timer; t is not dereferenced
            // after the unlock.
            SynchronizationEvent *event = t->_event;
            l.unlock();
            event->post_ready();
            l.lock();
            _posting = nullptr;
            _done.notify_all();
        }
    }

    mutable std::mutex _m;
    std::condition_variable _cv;
    std::condition_variable _done;
    std::set<std::pair<Clock::time_point, Timer *>> _queue;
    bool _started = false;
    std::thread::id _thread;
    Timer *_posting = nullptr;  // the timer whose expiry is being posted
};

Timer::Timer() = default;

Timer::~Timer() { TimerService::get().cancel(this, false); }

int Timer::enable(int ms, SynchronizationEvent *event) {
    return TimerService::get().enable(this, ms, event);
}

int Timer::cancel() { return TimerService::get().cancel(this, true); }

int Timer::ever_armed() const {
    return TimerService::get().with_lock([this] { return _ever_armed ? 1 : 0; });
}

int Timer::armed() const {
    return TimerService::get().with_lock([this] { return _state == ARMED ? 1 : 0; });
}

int Timer::expired() const {
    return TimerService::get().with_lock([this] { return _state == EXPIRED ? 1 : 0; });
}

int Timer::get_remaining_time() const {
    return TimerService::get().with_lock([this] {
        if (_state != ARMED) return 0;
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(_deadline - Clock::now()).count();
        // A deadline that has passed but is not yet served counts as 0; so does a last fraction,
        // as 0.9 ms is cut to 0.
        if (left < 0) return 0;
        return left > INT_MAX ? INT_MAX : (int)left;
    });
}

TimerMgr::TimerMgr() = default;
TimerMgr::~TimerMgr() = default;
void TimerMgr::init() {}
void TimerMgr::lock() {}
void TimerMgr::unlock() {}
void TimerMgr::ready() { Timer::select_timer = &Timer::window_time; }
void TimerMgr::refetchTod() { gettimeofday(&Timer::tod, nullptr); }
void TimerMgr::cancelPost(SynchronizationEvent *) {}
