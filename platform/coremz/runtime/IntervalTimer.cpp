#include "coremz/runtime/IntervalTimer.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <typeinfo>

#include "coremz/runtime/ControlHold.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/SemaphoreConfig.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"

using Clock = std::chrono::steady_clock;

namespace {
// The class name of a timer (or of its action object), for the log.
std::string type_name(const std::type_info &type) {
    int status = 0;
    char *name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string text = status == 0 && name ? name : type.name();
    std::free(name);
    return text;
}

// An action that threw, named by the class of its timer (or of its action
// object).
void action_failed(const std::type_info &type, const char *what) {
    dprintfx(D_ALWAYS, "interval timer %s: the timer action failed: %s; the timer goes on.\n",
             type_name(type).c_str(), what);
}
}  // namespace

IntervalTimerAction::~IntervalTimerAction() = default;

IntervalTimer::IntervalTimer(IntervalTimerAction *action)
    : _lock(1, 0, 0), _synch(1, 0, 0), _action(action) {
    _lock.set_lock_name("interval timer");
    _synch.set_lock_name("interval timer synch");
}

IntervalTimer::~IntervalTimer() {
    bool idle;
    {
        std::lock_guard<std::mutex> l(_m);
        // No thread (never started, or ended by stop()): no action runs and
        // none can start, so there is nothing to wait for and no lock to
        // take; a timer stopped for good is deleted under any lock.
        idle = !_thread.joinable();
        if (idle) {
            _quit = true;
            _interval = 0;
            _wake = false;
        }
    }
    if (idle) {
        bool mine;
        {
            std::lock_guard<std::mutex> l(_m);
            mine = _synch_held && _synch_holder == std::this_thread::get_id();
            _synch_held = false;
            _synch_holder = std::thread::id();
        }
        if (mine)
            mz_unlock(_synch, "interval timer synch", "virtual IntervalTimer::~IntervalTimer()");
        delete _action;
        _action = nullptr;
        return;
    }
    update_interval(0);
    wait_till_inactive();
    if (_action) {
        delete _action;
        _action = nullptr;
    }
    {
        std::lock_guard<std::mutex> l(_m);
        _synch_held = false;
        _synch_holder = std::thread::id();
    }
    mz_unlock(_synch, "interval timer synch", "virtual IntervalTimer::~IntervalTimer()");
    {
        std::lock_guard<std::mutex> l(_m);
        _quit = true;
        _cv.notify_all();
    }
    if (_thread.joinable()) {
        ControlGiveUp give_up(_takes_control.load());
        _thread.join();
    }
}

void IntervalTimer::post_ready() {
    {
        std::lock_guard<std::mutex> l(_m);
        // Releasing a lock nobody took would let two holders in later.
        if (!_synch_held) return;
        _synch_held = false;
        _synch_holder = std::thread::id();
    }
    mz_unlock(_synch, "interval timer synch", "virtual void IntervalTimer::post_ready()");
}

int IntervalTimer::update_interval(int ms) {
    std::lock_guard<std::mutex> l(_m);
    if (_quit) return 0;
    _interval = ms > 0 ? ms : 0;
    ++_generation;
    int rc = 0;
    if (_interval > 0) {
        _next = Clock::now() + std::chrono::milliseconds(_interval);
        if (!start_thread()) rc = -1;
    } else {
        _wake = false;
    }
    _cv.notify_all();
    return rc;
}

int IntervalTimer::lock_needed() { return 0; }

void IntervalTimer::IntervalAction() {
    if (_action) _action->run();
}

void IntervalTimer::wakeup() {
    std::lock_guard<std::mutex> l(_m);
    _wake = true;
    start_thread();
    _cv.notify_all();
}

void IntervalTimer::wait_till_inactive() {
    {
        std::lock_guard<std::mutex> l(_m);
        if (_synch_held && _synch_holder == std::this_thread::get_id()) return;
    }
    MZ_WRITE_LOCK(_synch, "interval timer synch");
    std::lock_guard<std::mutex> l(_m);
    _synch_held = true;
    _synch_holder = std::this_thread::get_id();
}

void IntervalTimer::stop() {
    {
        std::lock_guard<std::mutex> l(_m);
        _quit = true;
        _interval = 0;
        _wake = false;
        ++_generation;
        _cv.notify_all();
    }
    // A hold this thread kept through wait_till_inactive would keep the
    // timer's thread waiting in run_action; it finds _quit once let in.
    bool mine;
    {
        std::lock_guard<std::mutex> l(_m);
        mine = _synch_held && _synch_holder == std::this_thread::get_id();
    }
    if (mine) post_ready();
    // The timer's thread ends after the action it runs; none starts again
    // (start_thread sees _quit). An action that takes the control may be
    // waiting for it: it is given up while the thread ends.
    if (_thread.joinable() && _thread.get_id() != std::this_thread::get_id()) {
        ControlGiveUp give_up(_takes_control.load());
        _thread.join();
    }
}

void IntervalTimer::set_action_takes_control() {
    _takes_control.store(true);
    _synch.set_control_yield(true);
}

int IntervalTimer::interval() const {
    std::lock_guard<std::mutex> l(_m);
    return _interval;
}

bool IntervalTimer::start_thread() {
    if (_thread.joinable() || _quit) return true;
    if (Thread::startJoinable(
            _thread, [this] { thread_main(); }, "interval timer") >= 0)
        return true;
    // No thread (logged): the timer stays stopped, as the caller is told,
    // rather than keeping a period or a wakeup nothing will serve; a later
    // update_interval or wakeup tries again.
    _interval = 0;
    _wake = false;
    return false;
}

void IntervalTimer::thread_main() {
    std::unique_lock<std::mutex> l(_m);
    while (!_quit) {
        if (!_wake) {
            if (_interval <= 0) {
                _cv.wait(l);
                continue;
            }
            if (Clock::now() < _next) {
                _cv.wait_until(l, _next);
                continue;
            }
        }
        _wake = false;
        unsigned long generation = _generation;
        Clock::time_point started = Clock::now();
        l.unlock();
        run_action(generation);
        l.lock();
        // A new interval set meanwhile brought its own next time.
        if (_generation == generation && _interval > 0) {
            _next = started + std::chrono::milliseconds(_interval);
            Clock::time_point now = Clock::now();
            if (_next <= now) _next = now + std::chrono::milliseconds(_interval);
        }
    }
}

void IntervalTimer::run_action(unsigned long generation) {
    MZ_WRITE_HOLD(synch, _synch, "interval timer synch");
    {
        // Stopped while we waited for the lock (the destructor holds it).
        std::lock_guard<std::mutex> l(_m);
        if (_quit || (_generation != generation && _interval <= 0)) return;
    }
    // The configuration lock before the timer's own: a reader of the
    // configuration may take the timer's lock (to queue on the timer), and
    // with a reconfiguration waiting this thread would wait for the
    // configuration lock while it held the timer's.
    std::optional<SemaphoreHolder> config_hold, timer_hold;
    if (SemaphoreConfig *config = SemaphoreConfig::process_lock())
        config_hold.emplace(*config, SemaphoreHolder::READ, __PRETTY_FUNCTION__);
    if (lock_needed())
        timer_hold.emplace(_lock, SemaphoreHolder::WRITE, "interval timer", __PRETTY_FUNCTION__);
    // Nothing above this catches what an action throws (it would end the
    // process), and one failed run must not end the timer: it is logged
    // here and the timer goes on. The holds above give back what they took
    // either way.
    const std::type_info &type = _action ? typeid(*_action) : typeid(*this);
    try {
        IntervalAction();
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (const MzError &e) {
        action_failed(type, e.text().data());
    } catch (const std::exception &e) {
        action_failed(type, e.what());
    } catch (...) {
        action_failed(type, "an exception of unknown type");
    }
}
