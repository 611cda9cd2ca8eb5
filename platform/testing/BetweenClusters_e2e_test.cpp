// Three clusters, each a central-manager host of its own (master,
// negotiator, schedd, its own MUNGE key and key material): the main
// cluster east and the local clusters west and north. What an
// administrator sees in the negotiators' logs: the locals come up at the
// main, a local whose master is stopped goes down there and comes up again
// when it is started, and a host that pretends to be a local cluster is
// refused and changes nothing.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/ClusterSet.h"

namespace {

class BetweenClustersE2eTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!mztest::ClusterSet::can_run(why)) GTEST_SKIP() << why;
        set = std::make_unique<mztest::ClusterSet>(
            std::vector<std::string>{"east", "west", "north"}, std::vector<std::string>{"rogue"});
        if (!set->make(why)) GTEST_SKIP() << why;
        ASSERT_TRUE(set->start_all()) << set->logs();
    }
    void TearDown() override {
        if (!set) return;
        std::string reports = set->stop();
        if (!reports.empty()) ADD_FAILURE() << reports;
    }

    bool east_says(const std::string &text, size_t before = 0, int timeout_ms = 120000) {
        return set->wait_count("east", "CMLog", text, before, timeout_ms);
    }
    size_t east_count(const std::string &text) { return set->count_in_log("east", "CMLog", text); }
    // A reset of a peer (after its first contact, for one) marks it down
    // and up again on its own thread: those downs are not the peer's.
    size_t downs_beside_resets(const std::string &cluster) {
        size_t downs = east_count("Cluster " + cluster + " is marked DOWN");
        size_t resets = east_count("SA: Starting thread to reset cluster " + cluster + " state.");
        return downs > resets ? downs - resets : 0;
    }
    // A local announces itself with a reset once its first contact has
    // ended; the main has taken it when the reset's thread is done.
    size_t resets_done(const std::string &cluster) {
        return east_count("SA: The reset of cluster " + cluster + " state is done.");
    }
    // The main's last word on a peer's state.
    std::string last_state(const std::string &cluster) {
        std::string t = set->log("east", "CMLog");
        size_t up = t.rfind("Cluster " + cluster + " is marked UP");
        size_t down = t.rfind("Cluster " + cluster + " is marked DOWN");
        if (up == std::string::npos && down == std::string::npos) return "";
        if (down == std::string::npos || (up != std::string::npos && up > down)) return "UP";
        return "DOWN";
    }

    std::unique_ptr<mztest::ClusterSet> set;
};

TEST_F(BetweenClustersE2eTest, LocalsComeUpAtTheMainAndAStoppedLocalGoesDownAndComesBack) {
    ASSERT_TRUE(east_says("Cluster west is marked UP")) << set->logs();
    ASSERT_TRUE(east_says("Cluster north is marked UP")) << set->logs();
    // The locals made first contact through east's inbound schedd, which
    // told them where east's central manager is.
    EXPECT_TRUE(set->wait_log("east", "ScheddLog", "Contact order from cluster west", 120000))
        << set->logs();
    EXPECT_TRUE(set->wait_log("west", "CMLog", "The active central manager of cluster east is east",
                              120000))
        << set->logs();

    // Each local's reset marks it down and up again at the main: counts of
    // what follows start once both are done.
    ASSERT_TRUE(east_says("SA: The reset of cluster west state is done.")) << set->logs();
    ASSERT_TRUE(east_says("SA: The reset of cluster north state is done.")) << set->logs();

    // west's administrator stops its master: its negotiator tells the main.
    size_t ups = east_count("Cluster west is marked UP");
    size_t downs = east_count("Cluster west is marked DOWN");
    size_t resets = resets_done("west");
    ASSERT_TRUE(set->stop_master("west")) << set->logs();
    ASSERT_TRUE(east_says("Cluster west is marked DOWN", downs)) << set->logs();
    EXPECT_EQ(0u, downs_beside_resets("north")) << set->log("east", "CMLog");
    // While it is down the main polls it, and the polls find nobody.
    size_t polls = east_count("queue polling request for local CM, west.");
    ASSERT_TRUE(east_says("queue polling request for local CM, west.", polls + 1)) << set->logs();

    // Started again, it comes up at the main once more.
    ASSERT_TRUE(set->start_master("west")) << set->logs();
    ASSERT_TRUE(east_says("Cluster west is marked UP", ups)) << set->logs();
    // Its new announcement's reset leaves it down for a moment.
    ASSERT_TRUE(east_says("SA: The reset of cluster west state is done.", resets)) << set->logs();
    // Up, it is polled no more: once two rounds of polls have begun after
    // it came up, no new poll of west follows.
    const char *round = "SA: polling local CMs.";
    size_t rounds = east_count(round);
    ASSERT_TRUE(east_says(round, rounds + 1)) << set->logs();
    size_t west_polls = east_count("queue polling request for local CM, west.");
    ASSERT_TRUE(east_says(round, east_count(round) + 1)) << set->logs();
    EXPECT_EQ(west_polls, east_count("queue polling request for local CM, west."));
}

TEST_F(BetweenClustersE2eTest, AHostPretendingToBeALocalClusterIsRefused) {
    ASSERT_TRUE(east_says("Cluster west is marked UP")) << set->logs();
    ASSERT_TRUE(east_says("Cluster north is marked UP")) << set->logs();

    // rogue says it is west, with key material of its own.
    std::string why;
    ASSERT_TRUE(set->impersonate("rogue", "west", false, why)) << why;
    // Its first contact is refused by east's inbound schedd (with the
    // contact unknown it sends east's negotiator nothing before it stops).
    ASSERT_TRUE(set->start_master("rogue")) << set->logs();
    ASSERT_TRUE(
        set->wait_log("east", "ScheddLog", "the peer's key is not an authorised key", 120000))
        << set->logs();
    ASSERT_TRUE(set->stop_master("rogue")) << set->logs();

    // Then with a copy of west's key material: its key is west's, but it
    // does not connect from west's central manager.
    ASSERT_TRUE(set->impersonate("rogue", "west", true, why)) << why;
    ASSERT_TRUE(set->start_master("rogue")) << set->logs();
    ASSERT_TRUE(set->wait_log("east", "ScheddLog",
                              "the connection does not come from a configured host of cluster west",
                              120000))
        << set->logs();
    // rogue's shut-down notice, in west's name, is refused by east's
    // negotiator.
    size_t refusals =
        east_count("the connection does not come from a configured host of cluster west");
    ASSERT_TRUE(set->stop_master("rogue")) << set->logs();
    EXPECT_TRUE(
        east_says("the connection does not come from a configured host of cluster west", refusals))
        << set->logs();

    // Nothing rogue sent moved the main's view of west.
    EXPECT_EQ(0u, downs_beside_resets("west")) << set->logs();
    EXPECT_TRUE(mztest::wait_for([&] { return last_state("west") == "UP"; }, 120000))
        << set->log("east", "CMLog");
}

}  // namespace
