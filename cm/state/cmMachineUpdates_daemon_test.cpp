// A startd's updates through the negotiator program on loopback: the first
// makes the machine available and brings it onto the server path (its
// stanza gives it starters); a drained startd takes it off again.
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "coremz/model/MzMachine.h"
#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"

namespace {

class StartdUpdateDaemonTest : public mztest::NegotiatorDaemonFixture {
  protected:
    void TearDown() override {
        if (HasFailure()) std::cerr << log();
        NegotiatorDaemonFixture::TearDown();
    }
    int update(const char *state) {
        MzMachine *m = new MzMachine(string(cluster.host().c_str()));
        m->get_ref("test");
        m->set_cpus(2);
        m->set_startd_state(string(state));
        m->set_startd_configtime(1000);
        int answer = mztest::report_machine(cluster.port("NEGOTIATOR_UPDATE_PORT"), m);
        m->rel_ref("test");
        return answer;
    }
};

TEST_F(StartdUpdateDaemonTest, TheFirstUpdateBringsTheMachineOntoTheServerPath) {
    ASSERT_NE(nullptr, start_negotiator("NEGOTIATOR_DEBUG = D_MACHINE D_FULLDEBUG\n",
                                        "  class = small(2)\n"
                                        "default: type = class\nsmall: type = class\n"));
    const std::string host = cluster.host();
    ASSERT_EQ(1, update("Idle"));
    EXPECT_TRUE(cluster.wait_for_log(
        log_file(), "Marking startd available in machine object for " + host + "\n", 5000));
    EXPECT_TRUE(cluster.wait_for_log(
        log_file(), "Adding machine " + host + " to server list with priority ", 5000));
    // A later update does not make it available again.
    ASSERT_EQ(1, update("Idle"));
    ASSERT_EQ(1, update("Drained"));
    EXPECT_TRUE(
        cluster.wait_for_log(log_file(), "Deleting machine " + host + " from server list", 5000));
    EXPECT_EQ(1, mztest::count_of(log(), "Marking startd available in machine object for " + host));
}

}  // namespace
