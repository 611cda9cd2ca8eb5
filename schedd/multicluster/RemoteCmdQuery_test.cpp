#include "schedd/multicluster/RemoteCmdQuery.h"

#include <gtest/gtest.h>

#include <string>

#include "coremz/net/AllCommands.h"

namespace {

const std::string route = "[h]->[A:sa]->[B:sb]";

// What the helper printed, taken apart: its word, then the answer's bytes
// whole (newlines and zero bytes included).
TEST(RemoteCmdQuery, TheHelpersWordComesBeforeTheAnswersBytes) {
    std::string bytes("x\n\0y", 4);
    RemoteCmdQuery::Attempt a = RemoteCmdQuery::parse("answered \n" + bytes);
    EXPECT_EQ("answered", a.word);
    EXPECT_EQ(bytes, a.payload);
    a = RemoteCmdQuery::parse("no-connection");
    EXPECT_EQ("no-connection", a.word);
    EXPECT_TRUE(a.payload.empty());
}

// A job or machine answer written as it came: "copied", the bytes, then
// the word on the last line; the bytes are kept only when it says
// "answered" (an answer cut short is a failed read, retried).
TEST(RemoteCmdQuery, ACopiedAnswerEndsWithItsWord) {
    const std::string bytes("x\n\0y\n", 5);
    struct Case {
        std::string out, word, payload;
    } cases[] = {
        {"copied\n" + bytes + "\nanswered\n", "answered", bytes},
        {"copied\n\nanswered\n", "answered", ""},
        {"copied\n" + bytes + "\nread\n", "read", ""},
        {"copied\n\nread\n", "read", ""},
        // The helper died before its word.
        {"copied\n" + bytes, "read", ""},
        {"copied\n", "read", ""},
    };
    for (const Case &c : cases) {
        RemoteCmdQuery::Attempt a = RemoteCmdQuery::parse(c.out);
        EXPECT_EQ(c.word, a.word) << c.out;
        EXPECT_EQ(c.payload, a.payload) << c.out;
    }
}

// The message each failed attempt adds, per query, with the route first;
// an attempt that reached no daemon adds none.
TEST(RemoteCmdQuery, EachFailedAttemptAddsItsMessage) {
    struct Case {
        const char *word;
        int code;
        const char *message;
    } cases[] = {
        {"send-parameters", MZ_CMD_QUERY_MACHINES,
         "2539-853 The remote Schedd cannot send parameters to the central manager. Will "
         "Retry.\n"},
        {"send-end", MZ_CMD_QUERY_CLUSTERS,
         "2539-854 An error occurred sending endofrecord. Will Retry.\n"},
        {"read", MZ_CMD_QUERY_MACHINES,
         "2539-859 The Machine route from the central manager failed. Will retry.\n"},
        {"read", MZ_CMD_QUERY_CLUSTERS,
         "2539-859 The Cluster route from the central manager failed. Will retry.\n"},
        {"read", MZ_CMD_QUERY_CLASSES,
         "2539-859 The classNames route from the central manager failed. Will retry.\n"},
        {"read", MZ_CMD_QUERY_ZORBANE,
         "2539-859 The ZBL route from the central manager failed. Will retry.\n"},
        {"read-count", MZ_CMD_QUERY_ZORBANE,
         "2539-859 The ZBL machine count route from the central manager failed. Will retry.\n"},
        {"read", MZ_CMD_QUERY_MCLUSTER,
         "2539-859 The MzMCluster route from the Schedd failed. Will retry.\n"},
        {"ack", MZ_CMD_QUERY_MCLUSTER,
         "2539-855 The remote Schedd cannot receive acknowledgement from the Schedd. Will "
         "Retry.\n"},
        {"bad-ack", MZ_CMD_QUERY_MCLUSTER,
         "2539-856 A bad ack (<0) was received while reading the MCluster objects from the "
         "Schedd.\n"},
        {"no-connection", MZ_CMD_QUERY_MACHINES, nullptr},
        {"something else", MZ_CMD_QUERY_JOBS, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.word) + " " + std::to_string(c.code));
        RemoteCmdQuery::Attempt a;
        a.word = c.word;
        std::string m = RemoteCmdQuery::attemptMessage(a, c.code, route);
        EXPECT_EQ(c.message ? route + ": " + c.message : std::string(), m);
    }
    // Only a negative multicluster count ends the query at once.
    for (const char *word : {"answered", "read", "ack", "no-connection", "read-count"}) {
        RemoteCmdQuery::Attempt a;
        a.word = word;
        EXPECT_FALSE(RemoteCmdQuery::endsAtOnce(a)) << word;
    }
    RemoteCmdQuery::Attempt refused;
    refused.word = "bad-ack";
    EXPECT_TRUE(RemoteCmdQuery::endsAtOnce(refused));
    // Six attempts, four for a job query.
    EXPECT_EQ(6, RemoteCmdQuery::attemptsOf(MZ_CMD_QUERY_MACHINES));
    EXPECT_EQ(6, RemoteCmdQuery::attemptsOf(MZ_CMD_QUERY_CLASSES));
    EXPECT_EQ(6, RemoteCmdQuery::attemptsOf(MZ_CMD_QUERY_ZORBANE));
    EXPECT_EQ(4, RemoteCmdQuery::attemptsOf(MZ_CMD_QUERY_JOBS));
}

}  // namespace
