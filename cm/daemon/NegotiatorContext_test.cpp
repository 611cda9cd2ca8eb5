// The daemon object is the context every folder below it reaches: the same
// object through each context, installed for the daemon's lifetime.
#include <gtest/gtest.h>

#include <memory>

#include "cm/daemon/cm.h"
#include "cm/outbound/ScheddResendOrders.h"
#include "cm/outbound/StepLimitOutboundTransaction.h"
#include "cm/state/NegotiatorOrders.h"
#include "cm/state/StartCollectionHooks.h"
#include "cm/state/StepQueueHooks.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/StepLimitKind.h"

namespace {

TEST(NegotiatorContextTest, TheDaemonIsEachFoldersContextForItsLifetime) {
    ASSERT_EQ(NegotiatorContext::the(), nullptr);
    auto daemon = std::make_unique<cm>();
    cm *d = daemon.get();
    // The context sits beside the process frame in the daemon object, so
    // each context's pointer is the daemon's own base, not its address.
    EXPECT_EQ(NegotiatorContext::the(), static_cast<NegotiatorContext *>(d));
    EXPECT_EQ(BackfillContext::the(), static_cast<BackfillContext *>(d));
    EXPECT_EQ(ReservationContext::the(), static_cast<ReservationContext *>(d));
    EXPECT_EQ(&NegotiatorContext::the()->serverpath, &d->serverpath);
    EXPECT_EQ(&BackfillContext::the()->resource_list, &d->resource_list);
    EXPECT_EQ(&ReservationContext::the()->RESserverpath, &d->RESserverpath);
    // A hook called through the context is the daemon's: the tap clears
    // the daemon's request for a cycle.
    d->Max_CM_cycle_delay = 1;
    d->cycle_wanted = 1;
    NegotiatorContext::the()->tapNegotiatorThread();
    EXPECT_EQ(d->cycle_wanted.load(), 0);
    daemon.reset();
    EXPECT_EQ(NegotiatorContext::the(), nullptr);
    EXPECT_EQ(BackfillContext::the(), nullptr);
    EXPECT_EQ(ReservationContext::the(), nullptr);
}

// The records' orders and the step queues' hooks are the daemon's while it
// lives, and the orders are the outbound side's, each with its code.
TEST(NegotiatorContextTest, TheDaemonProvidesTheRecordsOrdersAndQueueHooks) {
    ASSERT_EQ(NegotiatorOrders::current(), nullptr);
    ASSERT_EQ(StepQueueHooks::current(), nullptr);
    ASSERT_EQ(StartCollectionHooks::current(), nullptr);
    auto daemon = std::make_unique<cm>();
    NegotiatorOrders *orders = NegotiatorOrders::current();
    ASSERT_NE(orders, nullptr);
    ASSERT_NE(StepQueueHooks::current(), nullptr);
    ASSERT_NE(StartCollectionHooks::current(), nullptr);

    struct Made {
        OutboundTransAction *order;
        int code;
    };
    const Made made[] = {
        {orders->sendAllJobs(MZ_CMD_REMOTE_SEND_ALL_JOBS), MZ_CMD_REMOTE_SEND_ALL_JOBS},
        {orders->enableNegotiatorQueue(MZ_CMD_ENABLE_NEGOTIATOR_QUEUE),
         MZ_CMD_ENABLE_NEGOTIATOR_QUEUE},
        {orders->sendAllReservations(), MZ_CMD_SEND_ALL_RESERVATIONS},
        {orders->verifyJobs(), MZ_CMD_VERIFY_JOBS},
        {orders->preemptJob(string("h.1.0"), string("why")), MZ_CMD_PREEMPT_JOB},
        {orders->stepLimit(MZ_LIMIT_WALL_CLOCK_SOFT, string("h.1.0")), MZ_CMD_STEP_LIMIT},
    };
    for (const Made &m : made) {
        ASSERT_NE(m.order, nullptr);
        EXPECT_EQ(m.order->command(), m.code);
    }
    EXPECT_NE(dynamic_cast<SendAllJobsCommand *>(made[0].order), nullptr);
    auto *limit = dynamic_cast<StepLimitOutboundTransaction *>(made[5].order);
    ASSERT_NE(limit, nullptr);
    EXPECT_EQ(limit->limit_kind, MZ_LIMIT_WALL_CLOCK_SOFT);
    EXPECT_EQ(limit->step_id, string("h.1.0"));
    for (const Made &m : made) {
        m.order->get_ref("test");
        m.order->rel_ref("test");
    }

    daemon.reset();
    EXPECT_EQ(NegotiatorOrders::current(), nullptr);
    EXPECT_EQ(StepQueueHooks::current(), nullptr);
    EXPECT_EQ(StartCollectionHooks::current(), nullptr);
}

}  // namespace
