// The endpoint text of the step notifier: what parses and what does not;
// tokens are fresh each time; the states a step ends in.
#include <gtest/gtest.h>

#include "coremz/api/StepNotify.h"

TEST(StepNotify, EndpointsRoundTripAndBadOnesAreRefused) {
    string host, token;
    int port = 0;
    ASSERT_TRUE(stepnotify::parseEndpoint(
        stepnotify::endpoint(string("node1.example"), 4711, string("ab12")).data(), host, port,
        token));
    EXPECT_EQ(string("node1.example"), host);
    EXPECT_EQ(4711, port);
    EXPECT_EQ(string("ab12"), token);
    // A host with colons of its own (an IPv6 address) keeps them.
    ASSERT_TRUE(stepnotify::parseEndpoint("::1:80:tok", host, port, token));
    EXPECT_EQ(string("::1"), host);
    for (const char *bad : {"", "host", "host:80", ":80:tok", "host::tok", "host:80:",
                            "host:x80:tok", "host:0:tok", "host:70000:tok", "host:123456:tok"})
        EXPECT_FALSE(stepnotify::parseEndpoint(bad, host, port, token)) << bad;
    EXPECT_FALSE(stepnotify::parseEndpoint(nullptr, host, port, token));
}

TEST(StepNotify, TokensAreFreshAndStatesThatEnd) {
    string a = stepnotify::newToken(), b = stepnotify::newToken();
    EXPECT_EQ(32, a.length());
    EXPECT_FALSE(a == b);
    for (const char *s : {"Completed", "Removed", "Not Run", "Canceled", "Terminated"})
        EXPECT_TRUE(stepnotify::hasEnded(s)) << s;
    for (const char *s : {"Running", "Rejected", "Vacated", "Idle", "completed", ""})
        EXPECT_FALSE(stepnotify::hasEnded(s)) << s;
}
