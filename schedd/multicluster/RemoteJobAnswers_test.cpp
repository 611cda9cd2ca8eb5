// Which of an inbound schedd's answer records reach the command waiting for
// a job sent from here, and that a command is given one last answer.
#include "schedd/multicluster/RemoteJobAnswers.h"

#include <gtest/gtest.h>

#include "coremz/model/RemoteCmdParms.h"
#include "coremz/net/AllCommands.h"

namespace {

RemoteCmdAnswer answer(const char *id, int finalFlag, const char *host = "submit.home",
                       int port = 4711) {
    RemoteCmdAnswer a;
    a.data_kind = RemoteCmdAnswer::JOB_RESULT;
    a.command = MZ_CMD_JOB_ARRIVED;
    a.final_flag = finalFlag;
    a.job_id = id;
    a.dest_host = host;
    a.dest_port = port;
    a.messages.insert(string("a text\n"));
    return a;
}

class RemoteJobAnswersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        RemoteJobAnswers::clear();
        RemoteJobCommand waiting;
        waiting.where.orig_host = "submit.home";
        waiting.where.socket_port = 4711;
        waiting.command = MZ_CMD_JOB_ARRIVED;
        RemoteJobAnswers::expect("home.1", "east", "submit.home", 4711, waiting);
    }
    void TearDown() override { RemoteJobAnswers::clear(); }
};

TEST_F(RemoteJobAnswersTest, OnlyTheClusterTheJobWentToSpeaksForItAndOnlyOfItsOwnCommand) {
    const struct {
        const char *name;
        RemoteCmdAnswer a;
        const char *cluster;
        bool from_schedd;
    } refused[] = {
        {"a job never sent", answer("home.2", 1), "east", true},
        {"another cluster", answer("home.1", 1), "north", true},
        {"not a schedd host", answer("home.1", 1), "east", false},
        {"another port", answer("home.1", 1, "submit.home", 4712), "east", true},
        {"another host", answer("home.1", 1, "elsewhere", 4711), "east", true},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(RemoteJobAnswers::relay(c.a, c.cluster, c.from_schedd));
    }
    // None of them was the job's last answer: the right one still is.
    EXPECT_TRUE(RemoteJobAnswers::relay(answer("home.1", 0), "east", true));
    EXPECT_TRUE(RemoteJobAnswers::relay(answer("home.1", 1), "east", true));
}

TEST_F(RemoteJobAnswersTest, ACommandIsGivenOneLastAnswerWhoeverGivesItFirst) {
    // The inbound schedd's last answer first: this schedd's own is not sent,
    // nor another of the inbound schedd's.
    EXPECT_TRUE(RemoteJobAnswers::relay(answer("home.1", 1), "east", true));
    EXPECT_FALSE(RemoteJobAnswers::claimLast("home.1"));
    EXPECT_FALSE(RemoteJobAnswers::relay(answer("home.1", 0), "east", true));
    EXPECT_FALSE(RemoteJobAnswers::relay(answer("home.1", 1), "east", true));
    // This schedd's first: the inbound schedd's records are dropped, even
    // after the job was sent again (to the same cluster, another attempt).
    RemoteJobCommand waiting;
    waiting.where.orig_host = "submit.home";
    waiting.where.socket_port = 4711;
    RemoteJobAnswers::expect("home.3", "east", "submit.home", 4711, waiting);
    EXPECT_TRUE(RemoteJobAnswers::claimLast("home.3"));
    RemoteJobAnswers::expect("home.3", "east", "submit.home", 4711, waiting, "", true);
    EXPECT_FALSE(RemoteJobAnswers::relay(answer("home.3", 1), "east", true));
    // A job this schedd never sent is its own to answer.
    EXPECT_TRUE(RemoteJobAnswers::claimLast("home.9"));
    EXPECT_EQ(2u, RemoteJobAnswers::size());
}

// A job that leaves anew (sent again after a sending whose last answer was
// given, as a job moved again within the hour after a failed move) is owed
// a last answer of its own: the other cluster's final word reaches the
// command that waits for it, and a retry of that sending keeps it given.
TEST_F(RemoteJobAnswersTest, AJobSentAgainAfterItsLastAnswerIsOwedOneOfItsOwn) {
    RemoteJobCommand waiting;
    waiting.where.orig_host = "submit.home";
    waiting.where.socket_port = 4713;
    waiting.command = MZ_CMD_JOB_ARRIVED;
    RemoteJobAnswers::expect("home.5", "east", "submit.home", 4713, waiting, "home");
    // The first move fails: its last answer given here.
    EXPECT_TRUE(RemoteJobAnswers::claimLast("home.5"));
    // Moved again: east's final answer of that move is passed on.
    RemoteJobAnswers::expect("home.5", "east", "submit.home", 4713, waiting, "home");
    EXPECT_TRUE(RemoteJobAnswers::relay(answer("home.5", 1, "submit.home", 4713), "east", true));
    EXPECT_FALSE(RemoteJobAnswers::claimLast("home.5"));
    // A retry of the same sending does not make it owed again.
    RemoteJobAnswers::expect("home.5", "east", "submit.home", 4713, waiting, "home", true);
    EXPECT_FALSE(RemoteJobAnswers::relay(answer("home.5", 1, "submit.home", 4713), "east", true));
}

// A copy handed over for a move from a schedd of this cluster counts as
// awaiting its outcome until the other cluster's final word, and only for
// that job, cluster and schedd.
TEST_F(RemoteJobAnswersTest, AHandedOverMoveAwaitsItsOutcomeUntilTheFinalAnswer) {
    RemoteJobCommand waiting;
    waiting.where.orig_host = "submit.home";
    waiting.where.socket_port = 4714;
    waiting.command = MZ_CMD_MOVE_JOB;
    RemoteJobAnswers::expect("sub.7", "east", "submit.home", 4714, waiting, "sub");
    EXPECT_FALSE(RemoteJobAnswers::awaitingMoveOutcome("sub.7", "east", "sub"));  // not yet there
    RemoteJobAnswers::handOver("sub.7");
    EXPECT_TRUE(RemoteJobAnswers::awaitingMoveOutcome("sub.7", "east", "sub"));
    EXPECT_FALSE(RemoteJobAnswers::awaitingMoveOutcome("sub.7", "north", "sub"));
    EXPECT_FALSE(RemoteJobAnswers::awaitingMoveOutcome("sub.7", "east", "other"));
    EXPECT_FALSE(RemoteJobAnswers::awaitingMoveOutcome("sub.8", "east", "sub"));
    // A submission handed over is no move.
    RemoteJobAnswers::handOver("home.1");
    EXPECT_FALSE(RemoteJobAnswers::awaitingMoveOutcome("home.1", "east", ""));
    // The final word given (here, or passed on from east): nothing awaited.
    EXPECT_TRUE(RemoteJobAnswers::claimLast("sub.7"));
    EXPECT_FALSE(RemoteJobAnswers::awaitingMoveOutcome("sub.7", "east", "sub"));
    // Moved again and handed over again: awaited again.
    RemoteJobAnswers::expect("sub.7", "east", "submit.home", 4714, waiting, "sub");
    RemoteJobAnswers::handOver("sub.7");
    EXPECT_TRUE(RemoteJobAnswers::awaitingMoveOutcome("sub.7", "east", "sub"));
}

// The own-move record: what each value reads as, the values stored before
// the forwarded mark included.
TEST(RemoteJobOwnMoveRecord, EachValueReadsAsItWasStored) {
    const struct {
        const char *value;
        bool made, forwarded;
    } rows[] = {
        {"made", true, false},
        {"1", false, false},
        {"made forwarded", true, true},
        {"1 forwarded", false, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.value);
        RemoteJobAnswers::OwnMove m = RemoteJobAnswers::ownMoveOf("home.4", r.value);
        EXPECT_EQ("home.4", m.id);
        EXPECT_EQ(r.made, m.made);
        EXPECT_EQ(r.forwarded, m.forwarded);
        EXPECT_EQ(r.value, RemoteJobAnswers::ownMoveValue(r.made, r.forwarded));
    }
}

}  // namespace
