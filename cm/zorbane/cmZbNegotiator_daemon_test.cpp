// The negotiator program with and without Zorbane: with ZORBANE_ENABLED
// and a running simulator it loads the bridge at start-up; with the
// library missing it says why and keeps serving; without the keyword it
// makes no Zorbane object.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"
#include "zbridge/ZbSimMachine.h"
#include "zbridge/ZbSimProcess.h"

namespace {

// True when something accepts connections on the loopback port. The connection is closed at once
// and nothing is sent, so the tests can poll with it.
bool tcp_connectable(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = connect(fd, (struct sockaddr *)&a, sizeof a) == 0;
    close(fd);
    return ok;
}

class ZbNegotiatorTest : public mztest::NegotiatorDaemonFixture {
  protected:
    // The configuration lines that switch Zorbane on; the library path is a parameter so that a
    // test can name one that does not exist.
    std::string zorbane(const std::string &library) {
        return "NEGOTIATOR_DEBUG = D_FULLDEBUG\nZORBANE_ENABLED = true\nZORBANE_BRIDGE_LIBRARY = " +
               library + "\nZORBANE_BRIDGE_CONFIG = " + sim.config() + "\n";
    }
    // The 2x2x2 model is where the machine name ZB2x2x2 in the expected log line comes from, so
    // the two change together.
    ZbSimProcess sim{zbsim::generate(2, 2, 2)};
};

TEST_F(ZbNegotiatorTest, LoadsTheBridgeAtStartUp) {
    ASSERT_TRUE(sim.ok());
    ASSERT_NE(nullptr, start_negotiator(zorbane(ZbSimProcess::library())));
    EXPECT_TRUE(cluster.wait_for_log(
        log_file(),
        "MZ: ZB: the bridge " + ZbSimProcess::library() + " is loaded for machine ZB2x2x2", 30000))
        << log();
}

TEST_F(ZbNegotiatorTest, AMissingLibraryIsLoggedAndTheNegotiatorServes) {
    ASSERT_TRUE(sim.ok());
    const std::string missing = sim.base + "/no-such-libmzzbridge.so";
    ASSERT_NE(nullptr, start_negotiator(zorbane(missing)));
    EXPECT_TRUE(cluster.wait_for_log(
        log_file(), "ZB: ERROR - cannot load the bridge library " + missing, 30000))
        << log();
    EXPECT_TRUE(cluster.wait_for_log(log_file(), "MZ: ZB: the bridge could not be loaded", 30000));
    const int port = cluster.port("NEGOTIATOR_UPDATE_PORT");
    // Tried after both error lines were seen, so a connection shows a negotiator still serving
    // after the failed load.
    EXPECT_TRUE(mztest::wait_for([&] { return tcp_connectable(port); }, 30000));
}

TEST_F(ZbNegotiatorTest, WithoutTheKeywordNothingOfZorbaneIsMade) {
    ASSERT_NE(nullptr, start_negotiator("NEGOTIATOR_DEBUG = D_FULLDEBUG\n"));
    const int port = cluster.port("NEGOTIATOR_UPDATE_PORT");
    // Waiting for the port first matters: a log read before start-up got that far would lack "ZB:"
    // for the wrong reason.
    ASSERT_TRUE(mztest::wait_for([&] { return tcp_connectable(port); }, 30000));
    EXPECT_EQ(std::string::npos, log().find("ZB:")) << log();
}

}  // namespace
