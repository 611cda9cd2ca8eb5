// The master's transactions find the master through the argument their
// listener hands them (the listening process): a master's gives it, another
// process's or none gives no master. A transaction that is retried after
// its caller returned reaches the master through its link, and finds it
// gone once the master's destruction has begun.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "coremz/frame/MzNetProcess.h"
#include "coremz/runtime/debug.h"
#include "master/daemon/Master.h"
#include "master/failover/MasterFailover.h"
#include "master/settings/MasterContext.h"
#include "testing/LogCapture.h"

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

bool logged(LogCapture &log, const std::string &part) {
    for (const std::string &line : log.lines())
        if (line.find(part) != std::string::npos) return true;
    return false;
}

// The retries of the role's transactions once the master is gone: each
// drops itself, logged, instead of reaching into the master.
TEST(MasterLinkTest, ATransactionRetriedAfterTheMastersEndDropsItself) {
    LogCapture log(D_ALWAYS);
    auto *master = new Master;
    auto *heartbeat =
        new CMBareCommandOut(MZ_CMD_CM_HEARTBEAT, MZ_SOCKET_DGRAM, "elsewhere", master->link());
    auto *notice = new CMnotifyStreamCommandOut("cm", master->link());
    heartbeat->get_ref("test");
    notice->get_ref("test");
    // While the master lives the notice is retried once.
    EXPECT_EQ(1, notice->reInit(1));
    delete master;
    EXPECT_EQ(0, heartbeat->reInit(1));
    EXPECT_TRUE(logged(log, "The heartbeat to elsewhere is not sent again: the master is gone."));
    EXPECT_EQ(0, notice->reInit(2));
    EXPECT_TRUE(logged(log, "The master is gone, transaction will not be retried."));
    heartbeat->rel_ref("test");
    notice->rel_ref("test");
}

// The master's destruction waits for a transaction that is using it, and
// one that comes after finds it gone.
TEST(MasterLinkTest, TheMastersEndWaitsForATransactionUsingIt) {
    auto *master = new Master;
    MasterLink link = master->link();
    std::atomic<int> uses{0};
    std::atomic<bool> inside{false}, release{false};
    std::thread user([&] {
        link.with([&](MasterContext &m) {
            inside = true;
            while (!release) std::this_thread::yield();
            // Still whole: the destruction has not gone past the link.
            (void)m.hostName().length();
            ++uses;
        });
        while (link.with([&](MasterContext &) { ++uses; })) std::this_thread::yield();
    });
    while (!inside) std::this_thread::yield();
    std::thread ender([&] { delete master; });
    release = true;
    ender.join();
    user.join();
    EXPECT_GE(uses.load(), 1);
    EXPECT_FALSE(link.with([](MasterContext &) {}));
    EXPECT_FALSE(MasterLink().with([](MasterContext &) {}));
}

}  // namespace
