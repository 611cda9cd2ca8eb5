// The negotiator program under the backfill scheduler with the lock-order
// check reporting: its cycles, from the first one on, take the process-wide
// control before the configuration lock and the queues' lock and never take
// it back while holding them. A cycle that did would wait for the control
// while a transaction that has it waits for one of those locks (an order to
// a schedd that has the control back with the answer, a machine's report),
// and the negotiator would stop for good.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"

namespace {

class BackfillCycleControlDaemonTest : public mztest::NegotiatorDaemonFixture {
  protected:
    void SetUp() override {
        NegotiatorDaemonFixture::SetUp();
        order_log = cluster.dir() + "/lock-order.log";
    }
    // The negotiator is given the check's mode and report file in its own
    // environment (this process's threads read this one).
    std::vector<std::string> order_check() const {
        return {"MIROZ_LOCK_ORDER=report", "MIROZ_LOCK_ORDER_LOG=" + order_log};
    }

    // The reports of the control taken while another lock was held.
    std::vector<std::string> control_reports() const {
        std::vector<std::string> found;
        std::ifstream in(order_log);
        std::string line;
        while (std::getline(in, line))
            if (line.find("taking \"process control\"") != std::string::npos) found.push_back(line);
        return found;
    }

    std::string order_log;
};

TEST_F(BackfillCycleControlDaemonTest, CyclesThatStartAStepNeverTakeTheControlUnderTheirLocks) {
    mztest::FakeScheddPort schedd(cluster.port("SCHEDD_PORT"));
    ASSERT_TRUE(schedd.ok());
    mztest::Child *negotiator = start_negotiator(
        "SCHEDULER_TYPE = BACKFILL\n"
        "NEGOTIATOR_DEBUG = D_NEGOTIATE D_FULLDEBUG\n"
        "Min_CM_cycle_delay = 1\nMax_CM_cycle_delay = 2\n",
        "  class = small(1)\n"
        "default: type = class\nsmall: type = class\n",
        order_check());
    ASSERT_NE(nullptr, negotiator) << out();
    const std::string host = cluster.host();
    ASSERT_EQ(1, idle_startd_update());
    ASSERT_EQ(1, send_jobs({small_serial_job(1, 3600)}));
    ASSERT_TRUE(mztest::wait_for([&] { return !schedd.started().empty(); }, 30000)) << log();
    // Two more whole cycles after the one that started the step.
    const std::string text = log();
    size_t at = text.rfind(" Cycle ");
    ASSERT_NE(std::string::npos, at) << text;
    const int started_in = atoi(text.c_str() + at + 7);
    EXPECT_TRUE(cluster.wait_for_log(log_file(),
                                     " Cycle " + std::to_string(started_in + 2) + " End.\n", 30000))
        << log();

    EXPECT_EQ(std::vector<std::string>{}, control_reports()) << out();
    EXPECT_EQ(0, kill(negotiator->pid(), 0)) << out();
    // A sanitizer build's daemon writes what it finds to its output.
    EXPECT_EQ(0, mztest::count_of(out(), "Sanitizer")) << out();
    EXPECT_EQ(schedd.started(), std::vector<std::string>{host + ".1.0"});
}

}  // namespace
