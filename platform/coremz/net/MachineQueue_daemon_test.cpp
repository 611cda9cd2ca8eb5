// Outbound queues against a listener on loopback: order, one connection
// per batch, retries and give-ups, orders that move, blocking, and what the
// queue does with what it still holds when it goes, and the sending thread
// that ends when the queue is idle.
#include <dirent.h>

#include <chrono>
#include <random>
#include <thread>

#include "testing/WireServer.h"

#include "coremz/net/MachineQueue.h"

using namespace wiretest;

namespace {

class QueueTest : public WireTest {
  protected:
    void SetUp() override {
        WireTest::SetUp();
        dest.get_ref("test");  // the test's own object: queues never free it
        ASSERT_EQ(0, listener->startStream(&tcp));
        queue = new MachineQueue("127.0.0.1", tcp.port, MZ_SOCKET_STREAM);
        queue->setRetryDelay(20);
        queue->setTimeout(5000);
    }
    void TearDown() override {
        if (queue) queue->rel_ref("test");
        // A sending thread lets its machine go before it counts as ended;
        // the machine is the test's own object, so it waits for every
        // queue's reference to be let go before it is destroyed.
        EXPECT_TRUE(mztest::wait_for([&] { return dest.display_ref() == 1; }, 5000))
            << dest.display_ref() << " references left to the machine";
        WireTest::TearDown();
    }
    bool wait_destroyed(OrderRecord &rec, int n) {
        return mztest::wait_for([&] { return rec.destroyed == n; }, 5000);
    }

    InetListenInfo tcp{0};
    MachineQueue *queue = nullptr;
    Machine dest{"wire-server.example"};
    OrderRecord rec;
};

TEST_F(QueueTest, SendsInOrderOnOneConnectionAndEndsTheBatch) {
    queue->drain();  // hold them back until all five are queued
    std::vector<RecordOut *> orders;
    for (int v = 1; v <= 5; v++) {
        orders.push_back(new RecordOut(v, &rec));
        queue->enQueue(orders.back(), &dest);
        EXPECT_EQ(queue, orders.back()->queue());
    }
    EXPECT_EQ(5, rec.enqueued);
    EXPECT_EQ(5, queue->pending());
    EXPECT_EQ(1, queue->blocked());
    EXPECT_EQ(0u, seen.count());

    queue->unBlockQueue(nullptr);
    ASSERT_TRUE(wait_destroyed(rec, 5));
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5}), seen.get());
    EXPECT_EQ(5, rec.dequeued);
    EXPECT_EQ(0, rec.cancelled);
    EXPECT_EQ(0, queue->pending());
    EXPECT_EQ(1, peer_lookups());  // one connection for the batch
    // The batch ended with code 0, not with a broken connection.
    ASSERT_TRUE(mztest::wait_for([&] { return listener->activeConnections() == 0; }, 5000));
    EXPECT_FALSE(logged("ended before the end of its batch"));

    TransActionCounter &c = dest.transactionCounter();
    EXPECT_EQ(1, c.getData(TransActionCounter::TOTAL_CONNECTIONS));
    EXPECT_EQ(0, c.getData(TransActionCounter::FAILED_CONNECTIONS));
    EXPECT_EQ(5, c.getData(TransActionCounter::TOTAL_OUT));
    EXPECT_EQ(0, c.getData(TransActionCounter::FAILED_OUT));
    EXPECT_EQ(5, server_peer().transactionCounter().getData(TransActionCounter::TOTAL_IN));
}

// A request that is its code alone. The handler skips the rest of its
// request before it answers 1; the order skips to the answer, reads it and
// skips the rest of the answer's record.
enum { PING = 33 };
class PingCommand : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        _stream->decode();
        _stream->skiprecord();
        _stream->encode();
        int one = 1;
        _result = _stream->route(one) && _stream->endofrecord(TRUE);
    }
};
class PingOut : public OutboundTransAction {
  public:
    PingOut(std::atomic<int> *answered)
        : OutboundTransAction(PING, MZ_SOCKET_STREAM), _answered(answered) {}
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override {
        _result = _stream->endofrecord(TRUE);
        if (!_result) return;
        _stream->decode();
        int ack = -1;
        _result = _stream->skiprecord() && _stream->route(ack) && ack == 1 && _stream->skiprecord();
        if (_result) (*_answered)++;
    }
    int reInit(int) override { return 0; }

  private:
    std::atomic<int> *_answered;
};

// Handlers and orders that skip after a record share a batch with those
// that skip before one: no transaction of the batch is lost and nobody
// waits for a record that was skipped unread.
TEST_F(QueueTest, OrdersAndHandlersThatSkipAfterARecordLoseNothingOfTheBatch) {
    table.registerCommand(PING, "Ping", CommandDriver<PingCommand>::run);
    std::atomic<int> answered{0};
    queue->drain();
    queue->enQueue(new PingOut(&answered), &dest);
    queue->enQueue(new RecordOut(1, &rec), &dest);
    queue->enQueue(new PingOut(&answered), &dest);
    queue->enQueue(new PingOut(&answered), &dest);
    queue->enQueue(new RecordOut(2, &rec), &dest);
    queue->unBlockQueue(nullptr);
    ASSERT_TRUE(wait_destroyed(rec, 2));
    ASSERT_TRUE(mztest::wait_for([&] { return queue->pending() == 0; }, 5000));
    EXPECT_EQ(3, answered.load());
    EXPECT_EQ((std::vector<int>{1, 2}), seen.get());
    EXPECT_TRUE(rec.reinits.empty());
    EXPECT_EQ(1, peer_lookups());
    ASSERT_TRUE(mztest::wait_for([&] { return listener->activeConnections() == 0; }, 5000));
    EXPECT_FALSE(logged("ended before the end of its batch"));
}

// An order that runs under the process-wide control, as a daemon's orders
// do unless they say otherwise. It notes whether it had the control back
// when it read the answer.
class ControlledPingOut : public OutboundTransAction {
  public:
    struct Probe {
        std::atomic<int> answered{0};
        std::atomic<int> held_at_answer{0};
    };
    explicit ControlledPingOut(Probe *probe)
        : OutboundTransAction(PING, MZ_SOCKET_STREAM), _probe(probe) {}
    void do_command() override {
        _result = _stream->endofrecord(TRUE);
        if (!_result) return;
        _stream->decode();
        int ack = -1;
        _result = _stream->skiprecord() && _stream->route(ack) && ack == 1;
        _probe->held_at_answer += Thread::hasControl();
        _result = _result && _stream->skiprecord();
        if (_result) _probe->answered++;
    }
    int reInit(int) override { return 0; }

  private:
    Probe *_probe;
};

// The peer's handler runs on another thread of this process and needs the
// control to answer, as a daemon that is waiting for this one at the same
// moment does: an order that kept the control while it waited would stop
// both until the queue's time-out.
TEST_F(QueueTest, AnOrderUnderTheControlGivesItUpWhileItAwaitsTheAnswerAndHasItBackToReadIt) {
    table.registerCommand(PING, "Ping", CommandDriver<PingCommand>::run);
    queue->setTimeout(120000);
    ControlledPingOut::Probe probe;
    queue->drain();
    queue->enQueue(new ControlledPingOut(&probe), &dest);
    queue->enQueue(new ControlledPingOut(&probe), &dest);
    queue->unBlockQueue(nullptr);
    ASSERT_TRUE(mztest::wait_for([&] { return probe.answered == 2; }, 60000));
    EXPECT_EQ(2, probe.held_at_answer.load());
    EXPECT_EQ(1, peer_lookups());  // both in one batch
    EXPECT_EQ(0, Thread::hasControl());
}

TEST_F(QueueTest, FailedOrderIsRetriedUntilItGivesUpAndTheRestStillGoesOutInOrder) {
    OrderRecord failing;
    queue->drain();
    queue->enQueue(new RecordOut(1, &rec), &dest);
    queue->enQueue(new RecordOut(-7, &failing, MZ_SOCKET_STREAM, 3), &dest);  // refused every time
    queue->enQueue(new RecordOut(2, &rec), &dest);
    queue->enQueue(new RecordOut(3, &rec), &dest);
    queue->unBlockQueue(nullptr);

    ASSERT_TRUE(wait_destroyed(rec, 3));
    ASSERT_TRUE(wait_destroyed(failing, 1));
    EXPECT_EQ((std::vector<int>{1, 2, 3}), seen.get());
    {
        std::lock_guard<std::mutex> l(failing.m);
        EXPECT_EQ((std::vector<int>{1, 2, 3}), failing.reinits);
    }
    {
        std::lock_guard<std::mutex> l(seen.m);
        EXPECT_EQ((std::vector<int>{-7, -7, -7}), seen.refused);  // sent three times
    }
    EXPECT_EQ(1, failing.dequeued);
    EXPECT_EQ(0, failing.cancelled);
    EXPECT_TRUE(rec.reinits.empty());
    EXPECT_TRUE(logged("given up after 3 failed attempts"));
    EXPECT_EQ(3, dest.transactionCounter().getData(TransActionCounter::FAILED_OUT));
    EXPECT_EQ(6, dest.transactionCounter().getData(TransActionCounter::TOTAL_OUT));
}

// A queue toward a port that its caller sends: everything is sent, tried
// again and given up on the calling thread before sendHere returns.
TEST_F(QueueTest, ACallersQueueToAPortSendsEverythingBeforeSendHereReturns) {
    MachineQueue *here =
        new MachineQueue("127.0.0.1", tcp.port, MZ_SOCKET_STREAM, MachineQueue::CALLER);
    here->setRetryDelay(20);
    here->setTimeout(5000);
    OrderRecord failing;
    here->enQueue(new RecordOut(1, &rec), &dest);
    here->enQueue(new RecordOut(-7, &failing, MZ_SOCKET_STREAM, 3), &dest);
    here->enQueue(new RecordOut(2, &rec), &dest);
    EXPECT_EQ(3, here->pending());
    here->sendHere();
    EXPECT_EQ(0, here->pending());
    EXPECT_EQ(2, rec.destroyed);
    EXPECT_EQ(1, failing.destroyed);
    EXPECT_EQ((std::vector<int>{1, 2}), seen.get());
    {
        std::lock_guard<std::mutex> l(failing.m);
        EXPECT_EQ((std::vector<int>{1, 2, 3}), failing.reinits);
    }
    here->rel_ref("test");
}

TEST_F(QueueTest, PeerThatIsNotThereIsGivenUpAfterTheBaseRetryLimit) {
    MachineQueue *dead =
        new MachineQueue("127.0.0.1", mztest::free_loopback_port(), MZ_SOCKET_STREAM);
    dead->setRetryDelay(10);
    RecordOut *order = new RecordOut(1, &rec);
    order->setRetryLimit(2);
    dead->enQueue(order, &dest);
    ASSERT_TRUE(wait_destroyed(rec, 1));
    {
        std::lock_guard<std::mutex> l(rec.m);
        EXPECT_EQ((std::vector<int>{1, 2, 3}), rec.reinits);  // two resends, then given up
    }
    EXPECT_EQ(1, rec.dequeued);
    EXPECT_EQ(3, dest.transactionCounter().getData(TransActionCounter::TOTAL_CONNECTIONS));
    EXPECT_EQ(3, dest.transactionCounter().getData(TransActionCounter::FAILED_CONNECTIONS));
    EXPECT_EQ(0, dest.transactionCounter().getData(TransActionCounter::TOTAL_OUT));
    EXPECT_TRUE(logged("Cannot connect to 127.0.0.1 on port "));
    dead->rel_ref("test");
}

TEST_F(QueueTest, OrderThatMovesItselfLeavesTheFirstQueueWithoutBeingDequeued) {
    MachineQueue *dead =
        new MachineQueue("127.0.0.1", mztest::free_loopback_port(), MZ_SOCKET_STREAM);
    RecordOut *order = new RecordOut(8, &rec);
    order->moveOnFailureTo(queue);
    dead->enQueue(order, &dest);
    ASSERT_TRUE(wait_destroyed(rec, 1));
    EXPECT_EQ(std::vector<int>{8}, seen.get());
    EXPECT_EQ(2, rec.enqueued);
    EXPECT_EQ(1, rec.dequeued);  // by the queue that sent it
    EXPECT_EQ(0, dead->pending());
    dead->rel_ref("test");
}

// An order that had done its work before its send failed answers that it
// is done: it is let go once, dequeued as a sent one (it keeps no pointer
// to the queue), not sent again and not logged as given up; the orders
// behind it go out.
class DoneOut : public RecordOut {
  public:
    using RecordOut::RecordOut;
    int reInit(int retryCount) override {
        RecordOut::reInit(retryCount);
        return OutboundTransAction::REINIT_DONE;
    }
};

TEST_F(QueueTest, AnOrderDoneBeforeItsSendFailedIsLetGoQuietlyAndDequeued) {
    OrderRecord done;
    queue->drain();
    queue->enQueue(new DoneOut(-7, &done), &dest);  // refused: the send fails
    queue->enQueue(new RecordOut(2, &rec), &dest);
    queue->unBlockQueue(nullptr);
    ASSERT_TRUE(wait_destroyed(done, 1));
    ASSERT_TRUE(wait_destroyed(rec, 1));
    EXPECT_EQ(std::vector<int>{2}, seen.get());
    {
        std::lock_guard<std::mutex> l(seen.m);
        EXPECT_EQ(std::vector<int>{-7}, seen.refused);  // sent once
    }
    {
        std::lock_guard<std::mutex> l(done.m);
        EXPECT_EQ(std::vector<int>{1}, done.reinits);
    }
    EXPECT_EQ(1, done.enqueued);
    EXPECT_EQ(1, done.dequeued);
    EXPECT_EQ(0, done.cancelled);
    EXPECT_FALSE(logged("given up after"));
}

TEST_F(QueueTest, WhatIsLeftUnsentIsCancelledWhenTheQueueGoes) {
    queue->drain();
    RecordOut *first = new RecordOut(1, &rec);
    queue->enQueue(first, &dest);
    queue->enQueue(new RecordOut(2, &rec), &dest);
    queue->enQueue(new RecordOut(3, &rec), &dest);

    // One taken off by purge: dequeued, released, not cancelled.
    first->get_ref("test");
    EXPECT_EQ(1, queue->purge(first));
    EXPECT_EQ(0, queue->purge(first));
    EXPECT_EQ(nullptr, first->queue());
    EXPECT_EQ(1, rec.dequeued);
    EXPECT_EQ(0, rec.cancelled);
    first->rel_ref("test");
    EXPECT_EQ(1, rec.destroyed);

    EXPECT_EQ(2, queue->pending());
    queue->rel_ref("test");  // the last reference
    queue = nullptr;
    EXPECT_EQ(2, rec.cancelled);
    EXPECT_EQ(3, rec.dequeued);
    EXPECT_EQ(3, rec.destroyed);
    EXPECT_EQ(0u, seen.count());
}

TEST_F(QueueTest, ReferenceTracesNameTheQueue) {
    LogCapture traces(D_LOCKING);
    MachineQueue *q = new MachineQueue((cluster.dir() + "/comm/nowhere").c_str(), MZ_SOCKET_DGRAM);
    std::string desc = "path " + cluster.dir() + "/comm/nowhere";
    EXPECT_EQ(desc, std::string(q->description().data()));
    EXPECT_TRUE(traces.contains(
        "MachineQueue::MachineQueue(const char*, SocketType, Sender): Transaction reference count "
        "incremented to 1\n"));
    EXPECT_TRUE(traces.contains(
        "MachineQueue::MachineQueue(const char*, SocketType, Sender): Machine Queue " + desc +
        " reference count incremented to 1\n"));
    EXPECT_EQ(2, q->get_ref("holder"));
    EXPECT_EQ(1, q->rel_ref("holder"));
    EXPECT_TRUE(
        traces.contains("holder: Machine Queue " + desc + " reference count decremented to 1\n"));
    q->rel_ref("test");

    MachineQueue *p = new MachineQueue("node1.example", 9605, MZ_SOCKET_STREAM);
    EXPECT_EQ(std::string("port 9605"), std::string(p->description().data()));
    p->rel_ref("test");
}

}  // namespace

// A caller that lets its queue go as soon as its order has left waits for
// the batch to end first: the server sees the end of the batch, every
// time, not a connection broken off behind the order.
TEST_F(QueueTest, ReleasingAfterTheLastOrderWaitsForTheBatchEnd) {
    for (int round = 0; round < 20; round++) {
        MachineQueue *q = new MachineQueue("127.0.0.1", tcp.port, MZ_SOCKET_STREAM);
        q->setTimeout(5000);
        RecordOut *order = new RecordOut(round, &rec);
        q->enQueue(order, &dest);
        // As a caller woken by the order's dequeue would: at once.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (rec.dequeued < round + 1 && std::chrono::steady_clock::now() < until) {
        }
        ASSERT_EQ(round + 1, rec.dequeued.load());
        EXPECT_TRUE(q->waitIdle(5000));
        q->rel_ref("test");
    }
    ASSERT_TRUE(mztest::wait_for([&] { return listener->activeConnections() == 0; }, 5000));
    EXPECT_FALSE(logged("ended before the end of its batch"));
    EXPECT_EQ(20u, seen.count());
}

namespace {

// The threads of this process.
int process_threads() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.') n++;
        closedir(d);
    }
    return n;
}

}  // namespace

// A process that has sent to many daemons once keeps no thread for them:
// each queue's thread ends after the linger, and the next order starts one
// again.
TEST_F(QueueTest, QueuesUsedOnceLeaveNoSendingThreadAndTheNextOrderStartsOne) {
    const int n = 40;
    ASSERT_TRUE(mztest::wait_for([&] { return !queue->hasSendingThread(); }, 5000));
    int base = process_threads();
    std::vector<MachineQueue *> queues;
    for (int i = 0; i < n; i++) {
        MachineQueue *q = new MachineQueue("127.0.0.1", tcp.port, MZ_SOCKET_STREAM);
        q->setTimeout(5000);
        q->setLinger(20);
        EXPECT_FALSE(q->hasSendingThread());  // none before the first order
        queues.push_back(q);
    }
    const int dest_refs = dest.display_ref();
    for (int i = 0; i < n; i++) queues[i]->enQueue(new RecordOut(i, &rec), &dest);
    ASSERT_TRUE(wait_destroyed(rec, n));
    auto none_left = [&] {
        for (MachineQueue *q : queues)
            if (q->hasSendingThread()) return false;
        return true;
    };
    ASSERT_TRUE(mztest::wait_for(none_left, 20000));
    // Nothing left to send, no queue holds the machine any more (the
    // machine holds its queues: the two would keep each other). A thread
    // that has ended has let it go: whoever waits for the thread's end may
    // then take down what the machine's release reaches.
    EXPECT_EQ(dest_refs, dest.display_ref());
    for (MachineQueue *q : queues) EXPECT_EQ(nullptr, q->machine());
    ASSERT_TRUE(mztest::wait_for([&] { return process_threads() <= base; }, 20000))
        << process_threads() << " threads, " << base << " before";

    // Each queue sends again.
    for (int i = 0; i < n; i++) queues[i]->enQueue(new RecordOut(n + i, &rec), &dest);
    ASSERT_TRUE(wait_destroyed(rec, 2 * n));
    EXPECT_EQ(size_t(2 * n), seen.count());
    ASSERT_TRUE(mztest::wait_for(none_left, 20000));
    for (MachineQueue *q : queues) q->rel_ref("test");
    EXPECT_FALSE(logged("ended before the end of its batch"));
}

// Orders queued at every moment around the end of the linger, when the
// thread may be deciding to end: each one is sent, once, in order.
TEST_F(QueueTest, OrdersQueuedAsTheThreadEndsAreEachSentOnceInOrder) {
    const int n = 1000;
    queue->setLinger(1);
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> pause_us(0, 2500);
    std::uniform_int_distribution<int> burst(1, 3);
    int queued = 0;
    while (queued < n) {
        for (int b = burst(random); b > 0 && queued < n; b--)
            queue->enQueue(new RecordOut(queued++, &rec), &dest);
        // Half the time from a quiet queue: the thread is then inside its
        // linger, and the next order lands before, on or after its end.
        if (random() % 2) {
            ASSERT_TRUE(mztest::wait_for([&] { return rec.destroyed == queued; }, 20000));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
    }
    ASSERT_TRUE(mztest::wait_for([&] { return rec.destroyed == n; }, 60000))
        << rec.destroyed << " of " << n << " sent; " << queue->pending() << " pending";
    std::vector<int> want(n);
    for (int i = 0; i < n; i++) want[i] = i;
    EXPECT_EQ(want, seen.get());
    EXPECT_EQ(n, rec.dequeued.load());
    EXPECT_EQ(0, rec.cancelled.load());
    EXPECT_TRUE(mztest::wait_for([&] { return !queue->hasSendingThread(); }, 20000));
}

// The same from several threads at once: every order sent once, each
// thread's orders in the order it queued them.
TEST_F(QueueTest, OrdersFromSeveralThreadsAroundTheThreadsEndAreEachSentOnce) {
    const int producers = 4, each = 500;
    queue->setLinger(1);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; p++) {
        threads.emplace_back([&, p] {
            std::mt19937 random(777 + p);
            std::uniform_int_distribution<int> pause_us(0, 3000);
            for (int i = 0; i < each; i++) {
                queue->enQueue(new RecordOut(p * each + i, &rec), &dest);
                std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
            }
        });
    }
    for (std::thread &t : threads) t.join();
    ASSERT_TRUE(mztest::wait_for([&] { return rec.destroyed == producers * each; }, 60000))
        << rec.destroyed << " sent; " << queue->pending() << " pending";
    std::vector<int> got = seen.get();
    ASSERT_EQ(size_t(producers * each), got.size());
    std::vector<int> next(producers, 0);
    for (int v : got) {
        ASSERT_EQ(next[v / each], v % each) << "order " << v << " out of turn or twice";
        next[v / each]++;
    }
    EXPECT_EQ(0, rec.cancelled.load());
}

// A blocked queue keeps no thread; its unblock starts one for what it
// holds.
TEST_F(QueueTest, ABlockedQueueEndsItsThreadAndItsUnblockSendsWhatWaits) {
    queue->setLinger(10);
    queue->enQueue(new RecordOut(0, &rec), &dest);
    ASSERT_TRUE(wait_destroyed(rec, 1));
    queue->drain();
    for (int v = 1; v <= 3; v++) queue->enQueue(new RecordOut(v, &rec), &dest);
    ASSERT_TRUE(mztest::wait_for([&] { return !queue->hasSendingThread(); }, 20000));
    EXPECT_EQ(3, queue->pending());
    EXPECT_EQ(1u, seen.count());
    queue->unBlockQueue(nullptr);
    ASSERT_TRUE(wait_destroyed(rec, 4));
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), seen.get());
    EXPECT_TRUE(queue->waitIdle(5000));
}

// The queue goes while its thread lingers and after the thread has ended:
// it stops at once either way, and what waits is cancelled.
TEST_F(QueueTest, AQueueStopsWithOrWithoutALiveThread) {
    for (bool live : {true, false}) {
        SCOPED_TRACE(live ? "thread lingering" : "thread ended");
        OrderRecord r;
        MachineQueue *q = new MachineQueue("127.0.0.1", tcp.port, MZ_SOCKET_STREAM);
        q->setTimeout(5000);
        q->setLinger(live ? 600000 : 0);
        q->enQueue(new RecordOut(1, &r), &dest);
        ASSERT_TRUE(mztest::wait_for([&] { return r.destroyed == 1; }, 20000));
        if (!live) {
            ASSERT_TRUE(mztest::wait_for([&] { return !q->hasSendingThread(); }, 20000));
        }
        EXPECT_TRUE(q->waitIdle(5000));
        EXPECT_EQ(live, q->hasSendingThread());
        q->drain();
        q->enQueue(new RecordOut(2, &r), &dest);
        q->rel_ref("test");  // waits for a lingering thread to end
        EXPECT_EQ(1, r.cancelled.load());
        EXPECT_EQ(2, r.destroyed.load());
    }
    EXPECT_EQ((std::vector<int>{1, 1}), seen.get());
}

// A daemon going down stops its queues before its records go: stop returns
// once the sending thread has ended and the machine is let go, whether the
// thread was lingering or gone; what is queued afterwards is never sent,
// and is cancelled with the queue.
TEST_F(QueueTest, AStoppedQueueHasNoThreadHoldsNoMachineAndSendsNothingMore) {
    for (bool live : {true, false}) {
        SCOPED_TRACE(live ? "thread lingering" : "thread ended");
        OrderRecord r;
        const int dest_refs = dest.display_ref();
        MachineQueue *q = new MachineQueue("127.0.0.1", tcp.port, MZ_SOCKET_STREAM);
        q->setTimeout(5000);
        q->setLinger(live ? 600000 : 0);
        q->enQueue(new RecordOut(1, &r), &dest);
        ASSERT_TRUE(mztest::wait_for([&] { return r.destroyed == 1; }, 20000));
        if (!live) {
            ASSERT_TRUE(mztest::wait_for([&] { return !q->hasSendingThread(); }, 20000));
        }
        EXPECT_TRUE(q->waitIdle(5000));
        EXPECT_EQ(live, q->hasSendingThread());
        q->stop();
        EXPECT_FALSE(q->hasSendingThread());
        EXPECT_EQ(nullptr, q->machine());
        EXPECT_EQ(dest_refs, dest.display_ref());
        q->enQueue(new RecordOut(2, &r), &dest);
        EXPECT_FALSE(q->hasSendingThread());
        q->rel_ref("test");
        EXPECT_EQ(1, r.cancelled.load());
        EXPECT_EQ(2, r.destroyed.load());
        EXPECT_EQ(dest_refs, dest.display_ref());
    }
    EXPECT_EQ((std::vector<int>{1, 1}), seen.get());
}

namespace {
// A machine that holds its queue, as a daemon's machine record does: the
// queue's thread, letting the machine go, lets go the last reference to
// the queue too.
class HoldingMachine : public Machine {
  public:
    HoldingMachine(std::atomic<int> &gone) : Machine("holding.example"), _gone(gone) {}
    ~HoldingMachine() override {
        if (queue) queue->rel_ref("HoldingMachine");
        _gone++;
    }
    MachineQueue *queue = nullptr;

  private:
    std::atomic<int> &_gone;
};
}  // namespace

TEST_F(QueueTest, AThreadThatLetsGoTheMachineHoldingItsQueueEndsAndTakesBothDown) {
    ASSERT_TRUE(mztest::wait_for([&] { return !queue->hasSendingThread(); }, 5000));
    const int base = process_threads();
    std::atomic<int> machines_gone{0};
    HoldingMachine *m = new HoldingMachine(machines_gone);
    m->queue = new MachineQueue("127.0.0.1", tcp.port, MZ_SOCKET_STREAM);
    m->queue->setTimeout(5000);
    m->queue->setLinger(0);
    OrderRecord r;
    m->queue->enQueue(new RecordOut(7, &r), m);  // the queue's reference is the machine's only one
    ASSERT_TRUE(mztest::wait_for([&] { return machines_gone == 1; }, 20000));
    EXPECT_EQ(1, r.destroyed.load());
    EXPECT_EQ(0, r.cancelled.load());
    EXPECT_EQ((std::vector<int>{7}), seen.get());
    ASSERT_TRUE(mztest::wait_for([&] { return process_threads() <= base; }, 20000))
        << process_threads() << " threads, " << base << " before";
}
