// Moving what waits on one queue to another hands each transaction over
// with its reference.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "coremz/model/Machine.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/wire/MzStream.h"
#include "coremz/net/OutboundTransAction.h"

namespace {

class Probe : public OutboundTransAction {
  public:
    explicit Probe(int code) : OutboundTransAction(code, MZ_SOCKET_STREAM) {}
    void do_command() override { _result = _stream->endofrecord(1); }
};

TEST(MachineQueueMove, WaitingTransactionsMoveWithTheirReferences) {
    // Blocked queues toward a port nobody serves: nothing is sent.
    MachineQueue *from = new MachineQueue("127.0.0.1", 1, MZ_SOCKET_STREAM);
    MachineQueue *to = new MachineQueue("127.0.0.1", 2, MZ_SOCKET_STREAM);
    from->drain();
    to->drain();
    std::vector<Probe *> txs;
    for (int code : {7, 22, 171}) {
        Probe *p = new Probe(code);
        p->get_ref("test");
        txs.push_back(p);
        from->enQueue(p, nullptr);
    }
    EXPECT_EQ(3, from->moveTransactions(to));
    EXPECT_EQ(0, from->pending());
    EXPECT_EQ(3, to->pending());
    EXPECT_EQ(0, from->moveTransactions(from));
    EXPECT_EQ(0, from->moveTransactions(nullptr));
    for (Probe *p : txs) {
        EXPECT_EQ(to, p->queue());
        EXPECT_EQ(2, p->display_ref());  // the test's and the new queue's
    }
    EXPECT_EQ(0, from->purge(txs[0]));
    EXPECT_EQ(1, to->purge(txs[0]));
    EXPECT_EQ(2, to->pending());
    from->rel_ref("test");
    to->rel_ref("test");
    for (Probe *p : txs) {
        EXPECT_EQ(1, p->display_ref());
        p->rel_ref("test");
    }
}

// A machine holds its queues and a queue holds the machine its orders were
// queued for: once the queue is left with nothing to send, it lets the
// machine go, or the two would keep each other for good.
TEST(MachineQueueMove, AQueueCancelledEmptyLetsItsMachineGo) {
    Machine *m = new Machine("exec1.example");
    m->get_ref("test");
    MachineQueue *q = new MachineQueue("127.0.0.1", 1, MZ_SOCKET_STREAM);
    q->drain();
    Probe *p = new Probe(7);
    q->enQueue(p, m);
    EXPECT_EQ(m, q->machine());
    EXPECT_EQ(2, m->display_ref());  // the test's and the queue's
    EXPECT_EQ(1, q->cancelTransactions());
    EXPECT_EQ(nullptr, q->machine());
    EXPECT_EQ(1, m->display_ref());
    // The next order names the machine again.
    Probe *again = new Probe(22);
    q->enQueue(again, m);
    EXPECT_EQ(m, q->machine());
    EXPECT_EQ(2, m->display_ref());
    q->rel_ref("test");
    EXPECT_EQ(1, m->display_ref());
    m->rel_ref("test");
}

// An order whose hooks throw: on being queued to one queue, or on being
// cancelled.
class Thrower : public Probe {
  public:
    Thrower(int code, MachineQueue *refuse, bool refuseCancel)
        : Probe(code), _refuse(refuse), _refuse_cancel(refuseCancel) {}
    void enqueued(MachineQueue *queue) override {
        if (queue == _refuse) throw std::runtime_error("refused");
        Probe::enqueued(queue);
    }
    void cancel() override {
        if (_refuse_cancel) throw std::runtime_error("refused");
    }

  private:
    MachineQueue *_refuse;
    bool _refuse_cancel;
};

// A throw out of an order's hook leaves no reference of a queue on the
// orders it had taken: each keeps the test's and that of the queue it is
// still in.
TEST(MachineQueueMove, AnOrderWhoseHookThrowsKeepsNoReferenceOfTheQueues) {
    enum Step { ENQUEUE, MOVE, CANCEL };
    struct Case {
        const char *what;
        Step step;
        int thrower;                // which of the three orders throws
        std::vector<int> expected;  // the orders' counts afterwards
    } cases[] = {
        {"queued to a queue it refuses", ENQUEUE, 0, {1, 1, 1}},
        {"moved: the second refuses the new queue", MOVE, 1, {2, 1, 1}},
        {"cancelled: the second refuses", CANCEL, 1, {1, 1, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MachineQueue *from = new MachineQueue("127.0.0.1", 1, MZ_SOCKET_STREAM);
        MachineQueue *to = new MachineQueue("127.0.0.1", 2, MZ_SOCKET_STREAM);
        from->drain();
        to->drain();
        std::vector<Probe *> txs;
        for (int i = 0; i < 3; i++) {
            Probe *p = i == c.thrower ? new Thrower(7 + i, to, c.step == CANCEL) : new Probe(7 + i);
            p->get_ref("test");
            txs.push_back(p);
        }
        if (c.step == ENQUEUE) {
            EXPECT_THROW(to->enQueue(txs[c.thrower], nullptr), std::runtime_error);
        } else {
            for (Probe *p : txs) from->enQueue(p, nullptr);
            if (c.step == MOVE)
                EXPECT_THROW(from->moveTransactions(to), std::runtime_error);
            else
                EXPECT_THROW(from->cancelTransactions(), std::runtime_error);
        }
        EXPECT_EQ(0, from->pending());
        std::vector<int> counts;
        for (Probe *p : txs) counts.push_back(p->display_ref());
        EXPECT_EQ(c.expected, counts);
        from->rel_ref("test");
        to->rel_ref("test");
        for (Probe *p : txs) p->rel_ref("test");
    }
}

}  // namespace
