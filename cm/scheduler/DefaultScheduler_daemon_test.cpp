// The negotiator program on its defaults (the default scheduler) on
// loopback: a startd's update brings its machine onto the server path, the
// test's schedd sends a job, and the classic negotiation places the step on
// that machine and sends the start order to the schedd.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/Node.h"
#include "coremz/model/Step.h"
#include "coremz/model/Task.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"

namespace {

using mztest::FakeScheddPort;

class DefaultSchedulerDaemonTest : public mztest::NegotiatorDaemonFixture {
  protected:
    void TearDown() override {
        if (HasFailure()) std::cerr << log();
        NegotiatorDaemonFixture::TearDown();
    }
};

TEST_F(DefaultSchedulerDaemonTest, ASerialStepGetsTheOneMachineAndItsStartOrderGoesToTheSchedd) {
    FakeScheddPort schedd(cluster.port("SCHEDD_PORT"));
    ASSERT_TRUE(schedd.ok());
    ASSERT_NE(nullptr, start_negotiator("NEGOTIATOR_DEBUG = D_NEGOTIATE D_FULLDEBUG\n"
                                        "Min_CM_cycle_delay = 1\nMax_CM_cycle_delay = 5\n",
                                        "  class = small(2)\n"
                                        "default: type = class\nsmall: type = class\n"))
        << out();
    const std::string host = cluster.host();
    ASSERT_EQ(1, idle_startd_update());
    ASSERT_TRUE(cluster.wait_for_log(
        log_file(), "Looking for step to run on machine " + host + ", pass=1\n", 10000));
    ASSERT_EQ(1, send_jobs({small_serial_job(1, 3600)}));
    const std::string step = host + ".1.0";
    ASSERT_TRUE(mztest::wait_for([&] { return !schedd.started().empty(); }, 20000));
    EXPECT_EQ(schedd.started(), std::vector<std::string>{step});
    EXPECT_TRUE(cluster.wait_for_log(
        log_file(), "Machine " + host + " assigned to step " + step + " as processor 1.\n", 5000));
    EXPECT_TRUE(cluster.wait_for_log(log_file(), "Do_negotiations time = ", 5000));
}

}  // namespace
