#include "coremz/runtime/TimeDelayQueue.h"

#include <sys/time.h>

#include <algorithm>

#include "coremz/runtime/SemaphoreHolder.h"

namespace {

const long long MAX_SLEEP_MS = 86400000LL;  // one day

// The queue whose action the calling thread runs, if any.
thread_local const TimeDelayQueue *acting = nullptr;

long long now_ms() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (long long)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

}  // namespace

TimeDelayQueue::TimeDelayQueue(Compare cmp, Ranker rank)
    : IntervalTimer(nullptr), _rank(rank), _queue(Order{cmp}) {}

TimeDelayQueue::~TimeDelayQueue() {
    // Stopped for good before the queue goes; the base destructor then
    // waits for nothing and takes no lock.
    stop();
}

int TimeDelayQueue::lock_needed() { return 1; }

void TimeDelayQueue::IntervalAction() {
    for (;;) {
        if (_queue.empty()) break;
        Context *c = _queue.begin()->c;
        if ((long long)get_timestamp(c) * 1000 > now_ms()) break;
        const uint64_t entry = entry_locked(c);
        process_unlocked(c);
        // Still queued means still alive; drop it if process left it due.
        if (_members.count(c) && (long long)get_timestamp(c) * 1000 <= now_ms())
            drop_left_locked(c, entry);
    }
    schedule_locked();
}

uint64_t TimeDelayQueue::entry_locked(Context *c) const {
    auto it = _members.find(c);
    return it == _members.end() ? 0 : it->second.entry;
}

int TimeDelayQueue::drop_left_locked(Context *c, uint64_t entry) {
    auto it = _members.find(c);
    if (it == _members.end() || (it->second.entry != entry && it->second.entry != 0)) return 0;
    return remove_locked(c);
}

namespace {
// The queue the calling thread acts for, for the span of one action.
class Acting {
  public:
    explicit Acting(const TimeDelayQueue *q) : _was(acting) { acting = q; }
    ~Acting() { acting = _was; }
    Acting(const Acting &) = delete;
    Acting &operator=(const Acting &) = delete;

  private:
    const TimeDelayQueue *_was;
};
}  // namespace

void TimeDelayQueue::process_unlocked(Context *c) {
    MZ_WRITE_GIVE_UP(unlocked, timer_lock(), "interval timer");
    Acting act(this);
    process(c);
}

int TimeDelayQueue::enqueue(Context *c) {
    if (!c) return 0;
    MZ_WRITE_HOLD(hold, timer_lock(), "interval timer");
    if (_members.count(c)) return 0;
    set_timestamp(c);
    const Rank rank = rank_of(c);
    if (!_queue.insert(Entry{rank, c}).second) return 0;
    _members.emplace(c, Member{acting == this ? 0 : ++_entries, rank});
    if (_queue.begin()->c == c) schedule_locked();
    return 1;
}

int TimeDelayQueue::dequeue(Context *c) {
    MZ_WRITE_HOLD(hold, timer_lock(), "interval timer");
    return remove_locked(c);
}

int TimeDelayQueue::remove_locked(Context *c) {
    auto m = _members.find(c);
    if (m == _members.end()) return 0;
    // Searched with the key it was queued with; a time stamp changed while
    // queued may still mislead the order's own comparison.
    auto it = _queue.find(Entry{m->second.rank, c});
    _members.erase(m);
    if (it == _queue.end() || it->c != c)
        it = std::find_if(_queue.begin(), _queue.end(), [c](const Entry &e) { return e.c == c; });
    if (it != _queue.end()) _queue.erase(it);
    return 1;
}

void TimeDelayQueue::scan(void (*visitor)(Context *, void *), void *arg) {
    MZ_READ_HOLD(hold, timer_lock(), "interval timer");
    for (const Entry &e : _queue) visitor(e.c, arg);
}

int TimeDelayQueue::count() {
    MZ_READ_HOLD(hold, timer_lock(), "interval timer");
    return (int)_queue.size();
}

void TimeDelayQueue::set_interval(int seconds) {
    MZ_WRITE_HOLD(hold, timer_lock(), "interval timer");
    _seconds.store(seconds);
}

void TimeDelayQueue::schedule_locked() {
    if (_queue.empty()) {
        IntervalTimer::update_interval(0);
        return;
    }
    long long delay = (long long)get_timestamp(_queue.begin()->c) * 1000 - now_ms();
    if (delay <= 0)
        wakeup();
    else
        IntervalTimer::update_interval((int)std::min(delay, MAX_SLEEP_MS));
}
