// Mail for a user of this cluster from a schedd of another (139): heard
// only from a schedd host of a peer cluster over the link, then mailed
// here; from anyone else it is dropped unanswered.
#include <gtest/gtest.h>

#include "coremz/net/AllCommands.h"
#include "schedd/testing/RemoteJobFixture.h"

namespace {

using RemoteJobMailTest = mztest_remote::RemoteJobFixture;

TEST_F(RemoteJobMailTest, OnlyAPeerClustersScheddIsHeard) {
    const struct {
        bool homeSchedds;  // east's stanza of home names home's schedd host
        int answer;
        const char *line;  // in east's log
    } cases[] = {
        {false, -1000, "not a schedd of a peer cluster, is dropped."},
        {true, 1, "RemoteMailInboundTransaction: Received message"},
    };
    size_t starts = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.homeSchedds);
        configure_home(home.cluster.host());
        configure_east(c.homeSchedds);
        east.start();
        // This start's line (the log goes on from the last one).
        starts++;
        ASSERT_TRUE(mztest::wait_for(
            [&] {
                std::string t = east.logText();
                size_t n = 0;
                for (size_t at = t.find("serves other clusters on port"); at != std::string::npos;
                     at = t.find("serves other clusters on port", at + 1))
                    n++;
                return n == starts;
            },
            30000))
            << east.logText();
        std::string subject = c.homeSchedds ? "heard" : "dropped";
        EXPECT_EQ(c.answer, mztest_remote::send_order(
                                east.cluster.host(), east_port, MZ_CMD_REMOTE_MAIL,
                                [&](MzStream &s) {
                                    string cluster("east"), user("nobody"), host(""),
                                        subj(subject.c_str()), text("the body\nsecond line");
                                    return s.route(cluster) && s.route(user) && s.route(host) &&
                                           s.route(subj) && s.route(text);
                                },
                                home.keys(), "east"));
        EXPECT_TRUE(east.logged(c.line)) << east.logText();
        east.stop();
    }
    // Only the mail from home's schedd was delivered.
    EXPECT_TRUE(east.mailed("Subject: heard"));
    EXPECT_FALSE(east.mailed("Subject: dropped"));
    EXPECT_TRUE(east.mailed("the body\nsecond line"));
}

}  // namespace
