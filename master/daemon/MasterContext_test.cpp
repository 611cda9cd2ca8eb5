// The master's transactions find the master through the argument their
// listener hands them (the listening process): a master's gives it, another
// process's or none gives no master.
#include <gtest/gtest.h>

#include "coremz/frame/MzNetProcess.h"
#include "master/daemon/Master.h"
#include "master/settings/MasterContext.h"

namespace {

class OtherDaemon : public MzNetProcess {
  public:
    OtherDaemon() : MzNetProcess(1) {}
};

// What a listener of process hands each transaction as its argument.
void *listener_argument(NetProcess *process) { return process; }

TEST(MasterContextTest, ATransactionFindsTheMasterOnlyThroughAMastersListener) {
    Master master;
    OtherDaemon other;
    EXPECT_EQ(static_cast<MasterContext *>(&master), MasterContext::of(listener_argument(&master)));
    EXPECT_EQ(nullptr, MasterContext::of(listener_argument(&other)));
    EXPECT_EQ(nullptr, MasterContext::of(nullptr));
}

}  // namespace
