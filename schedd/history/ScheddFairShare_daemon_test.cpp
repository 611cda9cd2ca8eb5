// A schedd object in this process against a fake central manager on
// loopback: the answer to the machine update turns fair share on and sends
// the usage table that waits to be reported (code 153); the answer to that
// transfer decides whether the table stays marked.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "coremz/net/CommandTable.h"
#include "coremz/wire/Element.h"
#include "coremz/model/FairShare.h"
#include "coremz/model/FairShareData.h"
#include "coremz/model/FairShareHashtable.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/config/MzConfig.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/runtime/Thread.h"
#include "coremz/wire/MzStream.h"
#include "schedd/daemon/QdDaemon.h"
#include "schedd/history/ScheddFairShare.h"
#include "testing/MzTestCluster.h"

namespace {

std::atomic<int> update_answer{0};
std::atomic<int> transfer_answer{0};
std::atomic<int> transfers{0};
std::mutex seen_mutex;
std::string seen_table;
int seen_records = -1;
// When set, the fake central manager makes sure, before it answers a
// transfer, that another thread of the schedd's process can take the
// process-wide control (a real central manager may be waiting at that
// moment for a request of its own that the schedd serves under the
// control): 1 when it could, -1 when it could not within the bound.
std::atomic<bool> probe_control{false};
std::atomic<int> control_taken{0};

std::atomic<bool> probe_update_control{false};
std::atomic<int> updates{0};

// 1 when another thread of this process could take the control within the
// bound, -1 when it could not.
int control_can_be_taken() {
    std::atomic<bool> got{false};
    std::thread other([&] {
        Thread::gainControl();
        got = true;
        Thread::loseControl();
    });
    int taken = mztest::wait_for([&] { return got.load(); }, 20000) ? 1 : -1;
    other.join();
    return taken;
}

int take_update(MzStream &s, Machine *, void *) {
    s.decode();
    datum block{nullptr, 0};
    if (!s.route(block)) return 0;
    free(block.dptr);
    if (probe_update_control) control_taken = control_can_be_taken();
    s.encode();
    int v = update_answer.load();
    int ok = s.route(v) && s.endofrecord(1);
    updates++;
    return ok;
}

int take_usage(MzStream &s, Machine *, void *) {
    s.decode();
    string name;
    if (!s.route(name)) return 0;
    FairShareHashtable received("received");
    if (!received.routeFastPath(s, "test")) return 0;
    {
        std::lock_guard<std::mutex> l(seen_mutex);
        seen_table = name.data();
        seen_records = received.size();
    }
    if (probe_control) control_taken = control_can_be_taken();
    s.encode();
    int v = transfer_answer.load();
    int ok = s.route(v) && s.endofrecord(1);
    transfers++;
    return ok;
}

class FairShareLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        cluster.write_config("CENTRAL_MANAGERS = 127.0.0.1\n");
        ASSERT_EQ(0, config.config(cluster.config_file().c_str(), 0));
        MzConfig::setCurrent(&config);
        MzNetProcess::theConfig = &config;
        daemon = new QdDaemon();
        daemon->init_params();
        table.registerCommand(19, "ScheddInfo", &take_update);
        table.registerCommand(153, "sendFairShareData", &take_usage);
        listener = new Listener(&table);
        collector_info.port = cluster.port("NEGOTIATOR_UPDATE_PORT");
        negotiator_info.port = cluster.port("NEGOTIATOR_PORT");
        ASSERT_EQ(0, listener->startStream(&collector_info, 1));
        ASSERT_EQ(0, listener->startStream(&negotiator_info, 1));
        FairShare::isOn = false;
        FairShare::fair_share_interval = 0;
        transfers = 0;
        probe_control = false;
        probe_update_control = false;
        updates = 0;
        control_taken = 0;
        t = daemon->globalScheddFairShareHashtable;
        t->insert(string("USER_ann"),
                  new FairShareData(string("ann"), 12.5, 1000, FairShareData::USER), "test");
    }
    void TearDown() override {
        delete daemon;
        listener->stop();
        delete listener;
        MzNetProcess::theConfig = nullptr;
        MzConfig::setCurrent(nullptr);
        MzIdentity::setSocket(nullptr);
        FairShare::isOn = false;
        FairShare::fair_share_interval = 0;
    }
    mztest::TestCluster cluster;
    MzConfig config;
    QdDaemon *daemon = nullptr;
    CommandTable table;
    Listener *listener = nullptr;
    InetListenInfo collector_info;
    InetListenInfo negotiator_info;
    FairShareHashtable *t = nullptr;
};

TEST_F(FairShareLinkTest, IntervalAnswerTurnsFairShareOnAndSendsTheWaitingTable) {
    t->setWaitToBeSent(true);
    update_answer = 120;
    transfer_answer = 120;
    daemon->updateCentralManager();
    ASSERT_TRUE(mztest::wait_for([] { return transfers.load() == 1; }, 5000));
    ASSERT_TRUE(mztest::wait_for([&] { return !t->waitToBeSent(); }, 5000));
    EXPECT_TRUE(FairShare::isOn);
    EXPECT_EQ(120, FairShare::fair_share_interval.load());
    {
        std::lock_guard<std::mutex> l(seen_mutex);
        EXPECT_EQ("globalScheddFairShareHashtable", seen_table);
        EXPECT_EQ(1, seen_records);
    }
    // Nothing waits now: the next update sends no table.
    int updatesBefore = transfers.load();
    daemon->updateCentralManager();
    EXPECT_FALSE(mztest::wait_for([&] { return transfers.load() > updatesBefore; }, 1500));
}

TEST_F(FairShareLinkTest, TransferRefusedByACentralManagerWithoutFairShareKeepsTheMark) {
    t->setWaitToBeSent(true);
    update_answer = 60;
    transfer_answer = 0;
    daemon->updateCentralManager();
    ASSERT_TRUE(mztest::wait_for([] { return transfers.load() == 1; }, 5000));
    // The transfer's answer turns fair share off again once it is handled.
    ASSERT_TRUE(mztest::wait_for([] { return !FairShare::isOn; }, 5000));
    EXPECT_TRUE(mztest::wait_for(
        [] { return SendFairShareDataOutboundTransaction::cur_total_transactions == 0; }, 5000));
    EXPECT_TRUE(t->waitToBeSent());
    EXPECT_EQ(60, FairShare::fair_share_interval.load());
    // An update answered 0 leaves fair share off and sends nothing.
    update_answer = 0;
    daemon->updateCentralManager();
    EXPECT_FALSE(mztest::wait_for([] { return transfers.load() > 1; }, 1500));
    EXPECT_FALSE(FairShare::isOn);
}

}  // namespace

// The central manager's answer to a transfer is awaited without the
// process-wide control, so the schedd serves the central manager's own
// requests meanwhile; usage added while the answer is awaited keeps the
// table marked for the next report.
TEST_F(FairShareLinkTest, TheAnswerIsAwaitedWithoutTheProcessWideControl) {
    t->setWaitToBeSent(true);
    update_answer = 120;
    transfer_answer = 120;
    probe_control = true;
    daemon->updateCentralManager();
    ASSERT_TRUE(mztest::wait_for([] { return transfers.load() == 1; }, 60000));
    EXPECT_EQ(1, control_taken.load());
    ASSERT_TRUE(mztest::wait_for(
        [] { return SendFairShareDataOutboundTransaction::cur_total_transactions == 0; }, 60000));
    EXPECT_FALSE(t->waitToBeSent());
}

// The same for the machine update that opens each report: the central
// manager may be waiting for this schedd under its own control when the
// update comes.
TEST_F(FairShareLinkTest, TheMachineUpdatesAnswerIsAwaitedWithoutTheProcessWideControl) {
    update_answer = 0;
    probe_update_control = true;
    daemon->updateCentralManager();
    ASSERT_TRUE(mztest::wait_for([] { return updates.load() == 1; }, 60000));
    EXPECT_EQ(1, control_taken.load());
}
