// The daemon object is the context every folder below it reaches: the same
// object through each context, installed for the daemon's lifetime.
#include <gtest/gtest.h>

#include <memory>

#include "cm/daemon/cm.h"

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

}  // namespace
