// The simulated virtual-IP server as a real process on loopback, spoken to
// through the core's client: each network's pool, allocations kept by step
// id, the addresses of one step refused to another, and what the client
// refuses to send.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "coremz/config/MzConfig.h"
#include "coremz/net/HarvaneVipClient.h"
#include "vipserver/VipServerProcess.h"

namespace {

class VipServerTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_GT(server.port(), 0) << "the server did not start"; }
    void TearDown() override { EXPECT_TRUE(server.stop()); }
    HarvaneVipClient client(const std::string &net) {
        return HarvaneVipClient("127.0.0.1", server.port(), net);
    }

    VipServerProcess server{
        {"ethA=255.255.255.0=10.9.1.10-10.9.1.14", "ethB=255.255.0.0=10.8.0.1-10.8.0.3"}};
};

TEST_F(VipServerTest, EachNetworkHandsOutItsOwnAddressesAndKeepsThemByStep) {
    std::string why, mask;
    HarvaneVipClient a = client("ethA"), b = client("ethB");
    EXPECT_EQ(0, a.status(why)) << why;
    EXPECT_EQ(0, a.getVipserverNetmask(mask, why)) << why;
    EXPECT_EQ("255.255.255.0", mask);
    EXPECT_EQ(0, b.getVipserverNetmask(mask, why));
    EXPECT_EQ("255.255.0.0", mask);

    std::vector<std::string> first, second, third;
    ASSERT_EQ(0, a.get(3, first, "h.1.0", why)) << why;
    EXPECT_EQ((std::vector<std::string>{"10.9.1.10", "10.9.1.11", "10.9.1.12"}), first);
    ASSERT_EQ(0, a.get(2, second, "h.2.0", why)) << why;
    EXPECT_EQ((std::vector<std::string>{"10.9.1.13", "10.9.1.14"}), second);
    // The pool is empty: nothing is handed out, nothing is held for it.
    EXPECT_EQ(-1, a.get(1, third, "h.3.0", why));
    EXPECT_NE(std::string::npos, why.find("only 0 free")) << why;
    // Another network's pool is its own.
    ASSERT_EQ(0, b.get(3, third, "h.1.0", why)) << why;
    EXPECT_EQ("10.8.0.1", third[0]);

    // A restart takes its own addresses again; another step cannot take
    // them, and a refused request changes nothing.
    EXPECT_EQ(0, a.use(first, "h.1.0", why)) << why;
    EXPECT_EQ(-1, a.use({"10.9.1.13", "10.9.1.10"}, "h.2.0", why));
    EXPECT_NE(std::string::npos, why.find("10.9.1.10 is held by step h.1.0")) << why;
    EXPECT_EQ(-1, a.use({"10.7.7.7"}, "h.1.0", why));
    // Released, they are free for the next step.
    EXPECT_EQ(0, a.release(first, why)) << why;
    EXPECT_EQ(0, a.use({"10.9.1.10"}, "h.2.0", why)) << why;
    EXPECT_EQ(-1, a.use({"10.9.1.10"}, "h.1.0", why));
    EXPECT_EQ(-1, client("ethC").status(why));
    EXPECT_NE(std::string::npos, why.find("no pool for network ethC")) << why;
}

TEST_F(VipServerTest, WordsWithBlanksNeverTravel) {
    std::string why;
    std::vector<std::string> got;
    HarvaneVipClient a = client("ethA");
    EXPECT_EQ(-1, a.get(1, got, "h.1.0 RELEASE", why));
    EXPECT_EQ(-1, a.use({"10.9.1.10\nRELEASE ethA 10.9.1.11"}, "h.1.0", why));
    EXPECT_EQ(-1, a.release({""}, why));
    // Nothing reached the server: the whole pool is still free.
    EXPECT_EQ(0, a.get(5, got, "h.9.0", why)) << why;
}

TEST(VipServerFind, TheConfigurationNamesEachNetworksServer) {
    char dir[] = "/tmp/mzvipcfg.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string path = std::string(dir) + "/config";
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fprintf(f,
            "MIROZ_BASE = %s\nQUIESCOR_VIPSERVER_PORT = 4711\n"
            "QUIESCOR_VIPSERVER_HOSTS = ethA:vipa *:vipany bad:\n",
            dir);
    fclose(f);
    MzConfig c;
    ASSERT_EQ(0, c.config(path.c_str(), 0)) << c.last_error().data();
    auto a = HarvaneVipClient::findVipserver(&c, "ethA");
    ASSERT_TRUE(a);
    EXPECT_EQ("vipa", a->host());
    EXPECT_EQ(4711, a->port());
    auto other = HarvaneVipClient::findVipserver(&c, "ethZ");
    ASSERT_TRUE(other);
    EXPECT_EQ("vipany", other->host());
    EXPECT_FALSE(HarvaneVipClient::findVipserver(&c, "eth A"));
    std::filesystem::remove_all(dir);
}

}  // namespace
