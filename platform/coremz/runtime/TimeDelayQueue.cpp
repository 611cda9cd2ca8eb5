#include "coremz/runtime/TimeDelayQueue.h"

#include <sys/time.h>

#include <algorithm>

namespace {

const long long MAX_SLEEP_MS = 86400000LL;  // one day

long long now_ms() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (long long)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

}  // namespace

TimeDelayQueue::TimeDelayQueue(Compare cmp) : IntervalTimer(nullptr), _queue(Order{cmp}) {}

TimeDelayQueue::~TimeDelayQueue() {
    // Stop before the queue goes; the base destructor finds the
    // synchronisation lock already held and releases it.
    IntervalTimer::update_interval(0);
    wait_till_inactive();
}

int TimeDelayQueue::lock_needed() { return 1; }

void TimeDelayQueue::IntervalAction() {
    for (;;) {
        if (_queue.empty()) break;
        Context *c = *_queue.begin();
        if ((long long)get_timestamp(c) * 1000 > now_ms()) break;
        MZ_UNLOCK(timer_lock(), "interval timer");
        process(c);
        MZ_WRITE_LOCK(timer_lock(), "interval timer");
        // Still queued means still alive; drop it if process left it due.
        if (_members.count(c) && (long long)get_timestamp(c) * 1000 <= now_ms()) remove_locked(c);
    }
    schedule_locked();
}

int TimeDelayQueue::enqueue(Context *c) {
    if (!c) return 0;
    int rc = 0;
    MZ_WRITE_LOCK(timer_lock(), "interval timer");
    if (!_members.count(c)) {
        set_timestamp(c);
        if (_queue.insert(c).second) {
            _members.insert(c);
            rc = 1;
            if (*_queue.begin() == c) schedule_locked();
        }
    }
    MZ_UNLOCK(timer_lock(), "interval timer");
    return rc;
}

int TimeDelayQueue::dequeue(Context *c) {
    MZ_WRITE_LOCK(timer_lock(), "interval timer");
    int rc = remove_locked(c);
    MZ_UNLOCK(timer_lock(), "interval timer");
    return rc;
}

int TimeDelayQueue::remove_locked(Context *c) {
    if (!_members.erase(c)) return 0;
    auto it = _queue.find(c);
    // A time stamp changed while queued misleads the ordered search.
    if (it == _queue.end() || *it != c) it = std::find(_queue.begin(), _queue.end(), c);
    if (it != _queue.end()) _queue.erase(it);
    return 1;
}

void TimeDelayQueue::scan(void (*visitor)(Context *, void *), void *arg) {
    MZ_READ_LOCK(timer_lock(), "interval timer");
    for (Context *c : _queue) visitor(c, arg);
    MZ_UNLOCK(timer_lock(), "interval timer");
}

int TimeDelayQueue::count() {
    MZ_READ_LOCK(timer_lock(), "interval timer");
    int n = (int)_queue.size();
    MZ_UNLOCK(timer_lock(), "interval timer");
    return n;
}

void TimeDelayQueue::set_interval(int seconds) {
    MZ_WRITE_LOCK(timer_lock(), "interval timer");
    _seconds.store(seconds);
    MZ_UNLOCK(timer_lock(), "interval timer");
}

void TimeDelayQueue::schedule_locked() {
    if (_queue.empty()) {
        IntervalTimer::update_interval(0);
        return;
    }
    long long delay = (long long)get_timestamp(*_queue.begin()) * 1000 - now_ms();
    if (delay <= 0)
        wakeup();
    else
        IntervalTimer::update_interval((int)std::min(delay, MAX_SLEEP_MS));
}
