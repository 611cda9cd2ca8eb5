#include "schedd/multicluster/RemoteCmdQuery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "coremz/model/RemoteCmdParms.h"
#include "coremz/net/AllCommands.h"
#include "schedd/multicluster/RemoteAnswerFeed.h"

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

// An attempt's output read as it comes, in reads of every size from one
// byte to all at once: a copied answer's bytes reach the feed (all of them
// only when the word is "answered"; slices of 16 bytes here), the word is
// the one the whole output gives, and other output is parsed whole.
TEST(RemoteCmdQuery, AnOutputReadAsItComesGivesTheFeedTheAnswersBytesAndTheWord) {
    std::string bytes;
    for (int i = 0; i < 200; i++)
        bytes += char(i % 7 == 0 ? '\n' : i % 5 == 0 ? '\0' : 'a' + i % 26);
    struct Case {
        std::string out, word, fed;  // fed: what the feed holds at the end
        bool whole;                  // a slice became whole while it came
    } cases[] = {
        {"copied\n" + bytes + "\nanswered\n", "answered", bytes, true},
        {"copied\n" + bytes.substr(0, 5) + "\nanswered\n", "answered", bytes.substr(0, 5), false},
        {"copied\n\nanswered\n", "answered", "", false},
        // A failed read: what went before the word is in the feed, and
        // the query's caller takes it back or tells the command.
        {"copied\n" + bytes + "\nread\n", "read", bytes.substr(0, bytes.size() + 6 - 64), true},
        // The helper died before its word.
        {"copied\n" + bytes, "read", bytes.substr(0, bytes.size() - 64), true},
        {"no-connection\n", "no-connection", "", false},
        {"answered\n" + bytes, "answered", "", false},
    };
    for (const Case &c : cases) {
        for (size_t step : {size_t(1), size_t(7), size_t(64), c.out.size()}) {
            RemoteAnswerFeed feed(3, 0, -1, 16);
            RemoteCmdQuery::Output output(feed, 1 << 20);
            bool whole = false;
            for (size_t at = 0; at < c.out.size(); at += step)
                whole = output.take(c.out.data() + at, std::min(step, c.out.size() - at)) || whole;
            RemoteCmdQuery::Attempt a = output.finish();
            EXPECT_EQ(c.word, a.word) << c.out << " in reads of " << step;
            EXPECT_EQ(c.whole, whole) << c.out << " in reads of " << step;
            EXPECT_EQ(c.fed, feed.takeAll()) << c.out << " in reads of " << step;
            // Output that is not copied keeps its answer as parse does.
            if (c.out.compare(0, 7, "copied\n") != 0) {
                EXPECT_EQ(RemoteCmdQuery::parse(c.out).payload, a.payload);
            }
        }
    }
    // More than the bound is a failed read.
    RemoteAnswerFeed feed(3, 0, -1, 16);
    RemoteCmdQuery::Output output(feed, 100);
    std::string out = "copied\n" + bytes + "\nanswered\n";
    output.take(out.data(), out.size());
    EXPECT_EQ("read", output.finish().word);
}

// The sender's side: whole slices in order, then the final record with
// what was left in front of its payload; an answer whose first slice the
// sender took can no longer be taken back, one it did not take can.
TEST(RemoteCmdQuery, TheFeedGivesItsSlicesThenTheFinalRecordAndIsTakenBackOnlyBeforeTheFirst) {
    RemoteAnswerFeed feed(9, 0, 31, 4);
    EXPECT_FALSE(feed.append("abc", 3));
    EXPECT_TRUE(feed.append("defghij", 7));
    EXPECT_TRUE(feed.takeBack());
    EXPECT_EQ(0u, feed.size());
    std::vector<std::string> got;
    RemoteCmdAnswer *final = nullptr;
    std::thread sender([&] {
        for (size_t i = 0;; i++) {
            const std::string *slice = feed.next(i, &final);
            if (slice == nullptr) break;
            got.push_back(*slice);
        }
    });
    EXPECT_TRUE(feed.append("0123456789", 10));
    auto last = std::make_unique<RemoteCmdAnswer>();
    last->data_kind = RemoteCmdAnswer::QUERY_ANSWER;
    last->payload = "xy";
    // The sender may not have taken a slice yet; once it ends it has.
    feed.finish(std::move(last));
    sender.join();
    EXPECT_FALSE(feed.takeBack());
    EXPECT_EQ((std::vector<std::string>{"0123", "4567"}), got);
    ASSERT_NE(nullptr, final);
    EXPECT_EQ("89xy", final->payload);

    // A final record of messages only drops the rest.
    RemoteAnswerFeed cut(9, 0, 31, 4);
    cut.append("01", 2);
    auto text = std::make_unique<RemoteCmdAnswer>();
    text->rc = -2;
    cut.finish(std::move(text));
    final = nullptr;
    EXPECT_EQ(nullptr, cut.next(0, &final));
    ASSERT_NE(nullptr, final);
    EXPECT_EQ(-2, final->rc);
    EXPECT_TRUE(final->payload.empty());
}

}  // namespace
