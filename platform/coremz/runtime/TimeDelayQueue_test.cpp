#include "testing/Eventually.h"
#include "coremz/runtime/TimeDelayQueue.h"
#include "coremz/runtime/SemaphoreHolder.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

using testing_util::eventually;

long now_s() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec;
}

}  // namespace

// The queue only keeps pointers; a test entry stands in for a context.
class Context {
  public:
    Context(int id, long due) : id(id), due(due) {}
    int id;
    long due;
};

namespace {

int by_due_then_id(void *a, void *b) {
    Context *x = static_cast<Context *>(a), *y = static_cast<Context *>(b);
    if (x->due != y->due) return x->due < y->due ? -1 : 1;
    return x->id - y->id;
}

// set_timestamp adds the interval to now when asked to; process dequeues
// (as the queues of the daemons do) unless told otherwise.
class TestQueue : public TimeDelayQueue {
  public:
    TestQueue() : TimeDelayQueue(by_due_then_id) {}
    ~TestQueue() override {}
    long get_timestamp(Context *c) override { return c->due; }
    void set_timestamp(Context *c) override {
        if (stamp) c->due = now_s() + get_interval();
    }
    int process(Context *c) override {
        if (dequeue_in_process) dequeue(c);
        std::lock_guard<std::mutex> l(m);
        done.push_back(c->id);
        return 0;
    }
    std::vector<int> processed() {
        std::lock_guard<std::mutex> l(m);
        return done;
    }
    bool stamp = false;
    bool dequeue_in_process = true;
    std::mutex m;
    std::vector<int> done;
};

TEST(TimeDelayQueue, ReleasesEntriesInTimeOrderWhenDue) {
    TestQueue q;
    long now = now_s();
    Context late(1, now + 2), past(2, now - 10), soon(3, now + 1), past2(4, now - 10);
    ASSERT_EQ(q.enqueue(&late), 1);
    ASSERT_EQ(q.enqueue(&past), 1);
    ASSERT_EQ(q.enqueue(&soon), 1);
    ASSERT_EQ(q.enqueue(&past2), 1);
    // The entries already due go at once, in order.
    ASSERT_TRUE(eventually([&] { return q.processed().size() >= 2; }));
    std::vector<int> first = q.processed();
    first.resize(2);
    EXPECT_EQ(first, (std::vector<int>{2, 4}));
    ASSERT_TRUE(eventually([&] { return q.processed().size() == 4; }));
    EXPECT_EQ(q.processed(), (std::vector<int>{2, 4, 3, 1}));
    EXPECT_EQ(q.count(), 0);
}

TEST(TimeDelayQueue, NothingIsProcessedBeforeItsTime) {
    TestQueue q;
    Context later(1, now_s() + 3600);
    q.enqueue(&later);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(q.processed().empty());
    EXPECT_EQ(q.dequeue(&later), 1);
}

TEST(TimeDelayQueue, EnqueueSetsTheTimestampFromTheInterval) {
    TestQueue q;
    q.stamp = true;
    q.set_interval(600);
    EXPECT_EQ(q.get_interval(), 600);
    Context c(1, 0);
    long before = now_s();
    ASSERT_EQ(q.enqueue(&c), 1);
    EXPECT_GE(c.due, before + 600);
    EXPECT_LE(c.due, now_s() + 600);
}

TEST(TimeDelayQueue, DuplicatesAndAbsentEntries) {
    TestQueue q;
    long t = now_s() + 3600;
    Context a(1, t), same_key(1, t), b(2, t);
    EXPECT_EQ(q.enqueue(&a), 1);
    EXPECT_EQ(q.enqueue(&a), 0) << "already queued";
    EXPECT_EQ(q.enqueue(&same_key), 0) << "equal to a queued entry";
    EXPECT_EQ(q.enqueue(nullptr), 0);
    EXPECT_EQ(q.enqueue(&b), 1);
    EXPECT_EQ(q.count(), 2);
    EXPECT_EQ(q.dequeue(&same_key), 0);
    EXPECT_EQ(q.dequeue(&a), 1);
    EXPECT_EQ(q.dequeue(&a), 0);
    EXPECT_EQ(q.count(), 1);
}

TEST(TimeDelayQueue, DequeueFindsAnEntryWhoseStampChangedWhileQueued) {
    TestQueue q;
    long t = now_s() + 3600;
    Context a(1, t), b(2, t + 10), c(3, t + 20);
    q.enqueue(&a);
    q.enqueue(&b);
    q.enqueue(&c);
    b.due = t + 30;  // a caller's mistake; removal must still work
    EXPECT_EQ(q.dequeue(&b), 1);
    EXPECT_EQ(q.count(), 2);
}

// A queue that keeps each entry's due time as its key: the order's
// searches call the comparison only between entries due at the same time.
std::atomic<int> g_compares{0};
int counted_by_due_then_id(void *a, void *b) {
    g_compares++;
    return by_due_then_id(a, b);
}
TimeDelayQueue::Rank due_rank(Context *c) {
    TimeDelayQueue::Rank r;
    r.first = c->due;
    return r;
}
class RankedQueue : public TimeDelayQueue {
  public:
    RankedQueue() : TimeDelayQueue(counted_by_due_then_id, due_rank) {}
    long get_timestamp(Context *c) override { return c->due; }
    void set_timestamp(Context *) override {}
    int process(Context *) override { return 0; }
};

TEST(TimeDelayQueue, AKeyedQueueComparesOnlyEntriesOfEqualKeysAndKeepsTheOrder) {
    RankedQueue q;
    const long t = now_s() + 3600;
    // Due times 0..9 apart, three entries each: ids in reverse of arrival.
    std::vector<std::unique_ptr<Context>> entries;
    for (int i = 0; i < 30; i++) entries.push_back(std::make_unique<Context>(100 - i, t + i % 10));
    g_compares = 0;
    for (auto &e : entries) EXPECT_EQ(q.enqueue(e.get()), 1);
    // Each insert compares with at most the two entries already due at its
    // time, and once more to check it is not there (the comparison alone
    // takes about six a search here).
    EXPECT_LE(g_compares.load(), 30 * 3);
    Context twin(100, t);  // equal to the first entry: key and comparison
    EXPECT_EQ(q.enqueue(&twin), 0);
    std::vector<int> seen;
    q.scan([](Context *x, void *arg) { static_cast<std::vector<int> *>(arg)->push_back(x->id); },
           &seen);
    std::vector<int> want;
    for (int due = 0; due < 10; due++)
        for (int id : {100 - due - 20, 100 - due - 10, 100 - due}) want.push_back(id);
    EXPECT_EQ(seen, want);
    // Taken out by the key it was queued with, even after its time moved.
    entries[4]->due = t + 50;
    EXPECT_EQ(q.dequeue(entries[4].get()), 1);
    EXPECT_EQ(q.dequeue(entries[4].get()), 0);
    EXPECT_EQ(q.count(), 29);
    for (auto &e : entries) q.dequeue(e.get());
    EXPECT_EQ(q.count(), 0);
}

TEST(TimeDelayQueue, ScanVisitsInOrder) {
    TestQueue q;
    long t = now_s() + 3600;
    Context a(1, t + 5), b(2, t), c(3, t + 5);
    q.enqueue(&a);
    q.enqueue(&b);
    q.enqueue(&c);
    std::vector<int> seen;
    q.scan([](Context *x, void *arg) { static_cast<std::vector<int> *>(arg)->push_back(x->id); },
           &seen);
    EXPECT_EQ(seen, (std::vector<int>{2, 1, 3}));
}

TEST(TimeDelayQueue, AnEntryProcessLeavesQueuedIsDroppedNotRepeated) {
    TestQueue q;
    q.dequeue_in_process = false;
    Context due(1, now_s() - 1);
    q.enqueue(&due);
    ASSERT_TRUE(eventually([&] { return !q.processed().empty(); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(q.processed(), (std::vector<int>{1}));
    EXPECT_EQ(q.count(), 0);
}

TEST(TimeDelayQueue, ProcessMayEnqueueAgain) {
    // process runs without the queue's lock, so it can requeue for later.
    class Requeue : public TestQueue {
      public:
        int process(Context *c) override {
            dequeue(c);
            if (++rounds == 1) {
                c->due = now_s() + 3600;
                enqueue(c);
            }
            return 0;
        }
        std::atomic<int> rounds{0};
    } q;
    Context c(1, now_s() - 1);
    q.enqueue(&c);
    ASSERT_TRUE(eventually([&] { return q.rounds.load() == 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(q.rounds.load(), 1);
    EXPECT_EQ(q.count(), 1);
    EXPECT_EQ(q.dequeue(&c), 1);
}

// While process runs without the queue's lock, another thread may queue
// the same context again, due (a removal asked again while the first one
// is handled): that is a new entry, handed over in its turn, not one the
// action left behind. One the action itself queues again, due, is still
// dropped, so that an action cannot keep itself going.
TEST(TimeDelayQueue, AnEntryQueuedAgainByAnotherThreadWhileItIsProcessedIsHandedOverAgain) {
    class Handover : public TestQueue {
      public:
        int process(Context *c) override {
            dequeue(c);
            const int round = ++rounds;
            if (c->id == 1 && round == 1) {
                std::unique_lock<std::mutex> l(wait_m);
                in_process = true;
                cv.notify_all();
                cv.wait(l, [&] { return requeued; });
            }
            if (c->id == 2 && round == 1) enqueue(c);  // itself, still due
            std::lock_guard<std::mutex> l(m);
            done.push_back(c->id);
            return 0;
        }
        std::atomic<int> rounds{0};
        std::mutex wait_m;
        std::condition_variable cv;
        bool in_process = false, requeued = false;
    };
    {
        Handover q;
        Context c(1, now_s() - 1);
        ASSERT_EQ(q.enqueue(&c), 1);
        {
            std::unique_lock<std::mutex> l(q.wait_m);
            ASSERT_TRUE(q.cv.wait_for(l, 30s, [&] { return q.in_process; }));
        }
        ASSERT_EQ(q.enqueue(&c), 1);  // from this thread, due
        {
            std::lock_guard<std::mutex> l(q.wait_m);
            q.requeued = true;
        }
        q.cv.notify_all();
        ASSERT_TRUE(eventually([&] { return q.processed().size() == 2; }));
        EXPECT_EQ(q.processed(), (std::vector<int>{1, 1}));
        EXPECT_EQ(q.count(), 0);
    }
    {
        Handover q;
        Context self(2, now_s() - 1), after(3, now_s() + 1);
        ASSERT_EQ(q.enqueue(&self), 1);
        ASSERT_EQ(q.enqueue(&after), 1);
        // Once the later entry went, a repeat of the first would have come.
        ASSERT_TRUE(eventually([&] {
            std::vector<int> p = q.processed();
            return !p.empty() && p.back() == 3;
        }));
        EXPECT_EQ(q.processed(), (std::vector<int>{2, 3}));
        EXPECT_EQ(q.count(), 0);
    }
}

// An action that throws, run as a subclass's timer action runs it: the
// caller holds the timer's lock before and after, also when the action
// throws, so the caller's own release gives back a lock it holds.
TEST(TimeDelayQueue, AnActionThatThrowsLeavesTheCallersHoldAsItWas) {
    class Throwing : public TestQueue {
      public:
        using TestQueue::timer_lock;
        int process(Context *c) override {
            TestQueue::process(c);
            in_process_state = timer_lock().state();
            throw std::runtime_error("the action failed");
        }
        std::string act_under_hold(Context *c) {
            MZ_WRITE_HOLD(hold, timer_lock(), "interval timer");
            try {
                process_unlocked(c);
            } catch (const std::runtime_error &) {
                thrown = true;
            }
            return timer_lock().state();
        }
        std::string in_process_state;
        bool thrown = false;
    };
    Throwing q;
    Context c(1, now_s());
    EXPECT_EQ(q.act_under_hold(&c), "Locked Exclusive");
    EXPECT_TRUE(q.thrown);
    EXPECT_EQ(q.in_process_state, "Unlocked");
    EXPECT_EQ(q.processed(), (std::vector<int>{1}));
    // Given back once: free, and a writer excludes another again.
    EXPECT_EQ(q.timer_lock().value(), 1);
    ASSERT_TRUE(q.timer_lock().try_p());
    EXPECT_FALSE(q.timer_lock().try_p());
    q.timer_lock().v();
    // The queue still works.
    Context later(2, now_s() + 3600);
    EXPECT_EQ(q.enqueue(&later), 1);
    EXPECT_EQ(q.count(), 1);
    EXPECT_EQ(q.dequeue(&later), 1);
}

}  // namespace
