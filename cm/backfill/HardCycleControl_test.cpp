// The backfill cycle and the process-wide control, on an in-process
// negotiator: the cycle takes the control before its locks and gives it up
// only after them, so a transaction that has the control and then takes
// "Update Queues" (an order to a schedd that has the control back with the
// schedd's answer, a machine's report) never finds that lock held by a
// cycle that waits for the control.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cm/backfill/Hard.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/Thread.h"
#include "testing/MzTestCluster.h"
#include "testing/SchedulingFixture.h"
#include "util/VirtualSpaces.h"

namespace {

class HardCycleControlTest : public SchedulingFixture {
  protected:
    void SetUp() override {
        SchedulingFixture::SetUp();
        hard = new Hard;
        negotiator->scheduler = hard;
        virtual_spaces()->reset(time(nullptr));
    }
    void TearDown() override {
        SchedulingFixture::TearDown();
        virtual_spaces()->reset(0);
    }

    Hard *hard = nullptr;
};

TEST_F(HardCycleControlTest, ATransactionWithTheControlTakesTheQueuesWhileACycleWaitsForIt) {
    // Something for the passes to place.
    machine("m1", {"batch"});
    idle_step("ann", "batch");

    // This thread is the transaction: it has the control when the cycle
    // starts on a thread of its own, as the negotiator's first cycle does.
    ASSERT_EQ(0, Thread::gainControl());
    std::atomic<bool> cycle_done{false};
    std::thread cycle([&] {
        hard->do_dispatching();
        Thread::loseControl();
        cycle_done = true;
    });
    // The cycle comes to wait for the control.
    EXPECT_TRUE(mztest::wait_for([] { return Thread::controlWaiters() >= 1; }, 60000));

    // The transaction now takes the queues' lock (on a helper, so that the
    // test can give the control up and end the cycle either way).
    std::atomic<bool> taken{false};
    std::thread queues([&] {
        SemaphoreHolder hold(negotiator->update_queues_lock, SemaphoreHolder::WRITE,
                             "Update Queues", "test");
        taken = true;
    });
    EXPECT_TRUE(mztest::wait_for([&] { return taken.load(); }, 30000))
        << "the cycle holds \"Update Queues\" while it waits for the control";
    EXPECT_FALSE(cycle_done.load()) << "the cycle ran without the control";

    Thread::loseControl();
    queues.join();
    cycle.join();
    EXPECT_TRUE(cycle_done.load());
    EXPECT_EQ(1, negotiator->dispatch_cycle_count);
    EXPECT_EQ(0, Thread::hasControl());
}

}  // namespace
