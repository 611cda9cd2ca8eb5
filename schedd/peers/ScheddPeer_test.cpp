#include "schedd/peers/ScheddPeer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fstream>

#include "coremz/model/Machine.h"
#include "coremz/config/MzConfig.h"
#include "coremz/wire/MzStream.h"
#include "testing/MzTestCluster.h"

namespace {

TEST(ScheddPeer, HostNamesCompareIgnoringCaseAndDomainOfAShortName) {
    // A short name is compared with the part before the other's first dot, so node1 matches
    // node1.example.org but not node1x.example.org. Two full names must agree in their domains
    // too. Two empty names are not the same host, nor is a null one.
    struct Case {
        const char *a, *b;
        bool same;
    } cases[] = {
        {"node1", "NODE1", true},
        {"node1", "node1.example.org", true},
        {"Node1.example.org", "node1", true},
        {"node1.example.org", "node1.other.org", false},
        {"node1", "node10", false},
        {"node1", "node1x.example.org", false},
        {"", "", false},
        {"node1", nullptr, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.same, ScheddPeer::sameHostName(c.a, c.b))
            << c.a << " / " << (c.b ? c.b : "null");
}

// A stream as a listener leaves it: the peer's address and, unless uid is
// negative, its proven identity.
struct Peer {
    MzStream stream;
    // A uid of -1 leaves the stream unauthenticated, while 0 makes the sender root.
    Peer(const char *address, int uid, const char *user = "someone", bool admin = false) {
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address, &a.sin_addr);
        stream.setPeerAddress(reinterpret_cast<struct sockaddr *>(&a), sizeof a);
        if (uid >= 0) stream.setIdentity(user, uid, uid, admin);
    }
};

class ScheddPeerConfigTest : public ::testing::Test {
  protected:
    // CENTRAL_MANAGERS and the machine stanzas of the administration file.
    void configure(const std::string &cms, const std::string &machines) {
        std::string admin = dir.path() + "/admin";
        // The unnamed stream is closed at the end of the statement, so the text is on disk before
        // the configuration is read below.
        std::ofstream(admin) << machines;
        std::ofstream(dir.path() + "/config")
            << "ADMIN_FILE = " << admin << "\nCENTRAL_MANAGERS = " << cms
            << "\nMIROZ_ADMIN = boss\n";
        // ASSERT_EQ needs a function returning void, and a failure leaves configure only, not the
        // test that called it.
        ASSERT_EQ(0, config.config((dir.path() + "/config").c_str(), 0))
            << config.last_error().data();
    }
    mztest::TempDir dir;
    MzConfig config;
    int me = int(geteuid());
};

TEST_F(ScheddPeerConfigTest, CentralManagerFilterWantsADaemonIdentityFromAConfiguredManager) {
    // Names under .invalid never resolve, so only the second manager, localhost, can match, which
    // shows that alternates count as well as the primary. No machine is described, so none can
    // help a sender in.
    configure("cm.invalid localhost", "");
    struct Case {
        const char *what;
        const char *address;
        int uid;
        bool admitted;
    } cases[] = {
        {"root over the loopback (localhost is an alternate)", "127.0.0.1", 0, true},
        {"the daemon's own user", "127.0.0.1", int(geteuid()), true},
        {"another user on the manager", "127.0.0.1", 4242, false},
        {"no proven identity", "127.0.0.1", -1, false},
        {"root elsewhere", "192.0.2.7", 0, false},
    };
    for (const Case &c : cases) {
        Peer p(c.address, c.uid);
        EXPECT_EQ(c.admitted, ScheddPeer::isCentralManager(p.stream, nullptr, &config)) << c.what;
    }
    // Root on the manager's address is still refused when there is no configuration to name the
    // managers.
    EXPECT_FALSE(ScheddPeer::isCentralManager(Peer("127.0.0.1", 0).stream, nullptr, nullptr));
}

TEST_F(ScheddPeerConfigTest, AReverseNameIsNotTrusted) {
    // Whoever owns an address names it in the reverse look-up: a peer
    // machine named as the manager from another address is not the manager.
    configure("localhost", "localhost: type = machine\n");
    Machine named("localhost");
    Peer p("192.0.2.7", 0);
    EXPECT_FALSE(ScheddPeer::isCentralManager(p.stream, &named, &config));
    EXPECT_FALSE(ScheddPeer::isClusterDaemon(p.stream, &named, &config));
    // The same machine object now comes with the loopback address and passes, so the address made
    // the difference above.
    EXPECT_TRUE(ScheddPeer::isCentralManager(Peer("127.0.0.1", 0).stream, &named, &config));
}

TEST_F(ScheddPeerConfigTest, DaemonAdministratorAndOwnerFilters) {
    // The only manager cannot resolve, so a cluster daemon can be recognised here only through the
    // machine entry for localhost.
    configure("cm.invalid", "localhost: type = machine\n");
    Peer daemon("127.0.0.1", 0);
    Peer stranger("192.0.2.7", 0);
    Peer owner("192.0.2.7", 4242, "ann");
    Peer boss("192.0.2.7", 4343, "boss", true);
    // On a cluster machine but with an ordinary user id: the right host alone does not make a
    // daemon.
    Peer user("127.0.0.1", 4444, "bob");

    EXPECT_TRUE(ScheddPeer::isClusterDaemon(daemon.stream, nullptr, &config));
    EXPECT_FALSE(ScheddPeer::isClusterDaemon(stranger.stream, nullptr, &config));
    EXPECT_FALSE(ScheddPeer::isClusterDaemon(user.stream, nullptr, &config));

    EXPECT_TRUE(ScheddPeer::isDaemonOrAdministrator(boss.stream, nullptr, &config));
    EXPECT_FALSE(ScheddPeer::isDaemonOrAdministrator(owner.stream, nullptr, &config));

    // Ann passes by name from a foreign address; bob fails although his host belongs to the
    // cluster.
    EXPECT_TRUE(ScheddPeer::mayActFor(owner.stream, nullptr, &config, "ann"));
    EXPECT_FALSE(ScheddPeer::mayActFor(user.stream, nullptr, &config, "ann"));
    EXPECT_TRUE(ScheddPeer::mayActFor(boss.stream, nullptr, &config, "ann"));
    EXPECT_TRUE(ScheddPeer::mayActFor(daemon.stream, nullptr, &config, "ann"));
    // An empty owner must not match the missing user name of an unauthenticated stream.
    EXPECT_FALSE(ScheddPeer::mayActFor(Peer("127.0.0.1", -1).stream, nullptr, &config, ""));
}

}  // namespace
