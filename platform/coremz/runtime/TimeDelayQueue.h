// A queue of contexts released in time order: once a context's time stamp
// is not later than now, the queue's timer thread hands it to process().
#ifndef COREMZ_TIMEDELAYQUEUE_H
#define COREMZ_TIMEDELAYQUEUE_H

#include <atomic>
#include <cstdint>
#include <set>
#include <unordered_map>

#include "coremz/runtime/IntervalTimer.h"

class Context;

class TimeDelayQueue : public IntervalTimer {
  public:
    // cmp orders the contexts (negative, 0, positive like strcmp); two
    // contexts it finds equal cannot both be queued.
    typedef int (*Compare)(void *, void *);
    // A key kept beside each entry, read once when the context is queued,
    // so that the order's searches compare keys in the entry and call cmp
    // only where two keys are equal. It must agree with cmp: a key
    // smaller than another (first, then second, then third) means cmp
    // puts its context first.
    struct Rank {
        int64_t first = 0;
        uint64_t second = 0;
        uint64_t third = 0;
        bool operator<(const Rank &o) const {
            if (first != o.first) return first < o.first;
            if (second != o.second) return second < o.second;
            return third < o.third;
        }
        bool operator==(const Rank &o) const {
            return first == o.first && second == o.second && third == o.third;
        }
    };
    typedef Rank (*Ranker)(Context *);
    // Without a ranker every key is the same and cmp decides alone.
    explicit TimeDelayQueue(Compare cmp, Ranker rank = nullptr);
    // Stops the timer and waits for a running action; queued contexts are
    // not released.
    virtual ~TimeDelayQueue();

    // The timer action runs holding the timer's lock.
    int lock_needed() override;
    // Hands every due context to process(), in order, then sleeps until the
    // next one is due. The timer's lock is dropped around process(), which is
    // expected to dequeue the context; one it leaves queued and still due
    // (or queues again, due, itself) is dropped from the queue. A context
    // another thread queued again meanwhile is a new entry and stays, to be
    // handed over in its turn.
    void IntervalAction() override;

    // Time stamp of a context, in seconds of the time of day.
    virtual long get_timestamp(Context *c) = 0;
    // Called by enqueue before the context is inserted (typically: now plus
    // the queue's interval).
    virtual void set_timestamp(Context *c) = 0;
    // The action for a due context, on the timer's thread.
    virtual int process(Context *c) = 0;

    // Sets the time stamp and inserts c: 1, or 0 (and c untouched) when c or
    // a context equal to it is already queued.
    int enqueue(Context *c);
    // 1 when c was queued and is removed, 0 when it was not there.
    int dequeue(Context *c);
    // Calls visitor on every queued context in order, under the queue's
    // lock (the visitor must not enqueue or dequeue).
    void scan(void (*visitor)(Context *, void *), void *arg);
    int count();

    // The queue's interval in seconds, which set_timestamp usually adds to
    // now; set under the queue's lock.
    void set_interval(int seconds);
    int get_interval() const { return _seconds.load(); }

  protected:
    // For subclasses with a timer action of their own; the caller holds the
    // timer's lock. The first queued context, or null; arm the timer for
    // the first context; take c off (1 when it was queued).
    Context *first_locked() const { return _queue.empty() ? nullptr : _queue.begin()->c; }
    void schedule_locked();
    int remove_locked(Context *c);
    // For a timer action of a subclass: which entry c is (taken before the
    // lock is dropped for process_unlocked), and, after it, c dropped when
    // it is still that entry or one the action queued itself (1 when
    // dropped); an entry another thread made meanwhile stays.
    uint64_t entry_locked(Context *c) const;
    int drop_left_locked(Context *c, uint64_t entry);
    // process(c), with the timer's lock dropped around it (the caller holds
    // it before and after).
    void process_unlocked(Context *c);

  private:
    struct Entry {
        Rank rank;
        Context *c;
    };
    struct Order {
        Compare cmp;
        bool operator()(const Entry &a, const Entry &b) const {
            if (a.rank < b.rank) return true;
            if (!(a.rank == b.rank)) return false;
            return cmp(a.c, b.c) < 0;
        }
    };
    struct Member {
        // Counted up by every enqueue, 0 for one the queue's own action made.
        uint64_t entry;
        // The key the entry was queued with.
        Rank rank;
    };
    Rank rank_of(Context *c) const { return _rank != nullptr ? _rank(c) : Rank{}; }

    Ranker _rank;
    std::set<Entry, Order> _queue;
    // Each queued context with its entry's number and key.
    std::unordered_map<Context *, Member> _members;
    uint64_t _entries = 0;
    std::atomic<int> _seconds{0};
};

#endif
