// The central-manager notices between clusters (184 poll, 185 reset, 186
// shutdown) as this negotiator receives them over an authenticated link on
// a socket pair: who is answered, what each moves in the negotiator's view
// of its peers, and that a notice naming another cluster, or coming over no
// link, changes nothing.
#include "cm/daemon/LocalCMTransactions.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "cm/daemon/cm.h"
#include "coremz/api/MzClusterAuth.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/ClusterLink.h"
#include "coremz/runtime/MzError.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/NegotiatorFixture.h"

namespace {

namespace fs = std::filesystem;

// Looks for the text inside each captured line on its own, so a part that runs over a line end is
// not found.
bool has(LogCapture &log, const std::string &part) {
    for (const std::string &l : log.lines())
        if (l.find(part) != std::string::npos) return true;
    return false;
}

// This negotiator is cluster "east"; "west" and "north" are its peers and
// "west" holds the link.
class LocalCMNoticeTest : public NegotiatorFixture {
  protected:
    // The keys are made once and shared by all tests of the suite. Only east and west get keys and
    // trade their public halves; north has none and takes part merely as a configured peer that a
    // notice can name.
    static void SetUpTestSuite() {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/cmnotice.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        keys_dir_ = tmpl;
        for (const char *c : {"east", "west"}) {
            MzError *err = nullptr;
            ASSERT_EQ(mz_cluster_auth_in(keys_dir_ + "/" + c, c, &err), 0);
            delete err;
        }
        fs::copy_file(keys_dir_ + "/west/cluster_key.pub",
                      keys_dir_ + "/east/authorized_keys/west.pub");
        fs::copy_file(keys_dir_ + "/east/cluster_key.pub",
                      keys_dir_ + "/west/authorized_keys/east.pub");
    }
    static void TearDownTestSuite() { fs::remove_all(keys_dir_); }

    void SetUp() override {
        NegotiatorFixture::SetUp();
        std::string why;
        east_keys = ClusterKeys::load(keys_dir_ + "/east", why);
        west_keys = ClusterKeys::load(keys_dir_ + "/west", why);
        ASSERT_TRUE(east_keys && west_keys) << why;
        // Walks over the addresses of the two members, so that one body creates both clusters and
        // the address decides the name. Neither is marked up here.
        for (MzMCluster **c : {&west, &north}) {
            *c = new MzMCluster(string(c == &west ? "west" : "north"));
            (*c)->get_ref("test");
            (*c)->cm_hosts.insert(string("localhost"));
            (*c)->setFlags(MzMCluster::SCALE_ACROSS_LOCAL | MzMCluster::CM_CONTACT_KNOWN, true);
            MzMCluster::add_cluster(*c);
        }
    }
    void TearDown() override {
        // A notice can leave a change of a peer running after it has been served. The count has to
        // reach zero before the streams and the clusters are taken away.
        EXPECT_TRUE(testing_util::eventually(
            [&] { return negotiator->peers.changesRunning() == 0; }, std::chrono::seconds(60)));
        delete ours;
        delete theirs;
        ours = theirs = nullptr;
        // Gives this cluster a null MzMCluster again, so the role of one test does not carry over
        // into the next.
        role(false, false);
        for (MzMCluster *c : {west, north}) {
            MzMCluster::remove_cluster(c);
            c->rel_ref("test");
        }
        NegotiatorFixture::TearDown();
    }

    // This cluster's role: the main cluster, or a local one (west then is
    // the main).
    void role(bool on, bool main) {
        MzCluster *cl = negotiator->cm_config->this_cluster();
        cl->multicluster = on ? 1 : 0;
        MzMCluster *mc = nullptr;
        if (on) {
            mc = new MzMCluster(string("east"));
            mc->local = 1;
            mc->setFlags(main ? MzMCluster::SCALE_ACROSS_MAIN : MzMCluster::SCALE_ACROSS_LOCAL,
                         true);
            // Keeps exactly one of east and west the main: role(true, false) sets the flag on
            // west, role(true, true) clears it. With on false, west's flag stays as it was.
            west->setFlags(MzMCluster::SCALE_ACROSS_MAIN, !main);
        }
        cl->setMCluster(mc);
        cl->rel_ref("test");
    }

    // west's end (theirs) and this negotiator's (ours): an authenticated
    // link, or a plain socket pair.
    void connect(bool secured) {
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        FileDesc *a, *b;
        if (secured) {
            std::string cwhy, swhy;
            // The two ends of the handshake wait for each other, so accept runs on a second thread
            // while this one connects. Called one after the other, the first would sit until its
            // 30000 timeout.
            auto srv = std::async(std::launch::async, [&] {
                return ClusterLink::accept(fds[0], *east_keys, ClusterLink::NEGOTIATOR_LINK,
                                           nullptr, 30000, swhy);
            });
            b = ClusterLink::connect(fds[1], *west_keys, "east", 30000, cwhy);
            // get() also waits for the accepting thread to finish with swhy, which it fills by
            // reference, before the message is read below.
            a = srv.get();
            ASSERT_NE(a, nullptr) << swhy;
            ASSERT_NE(b, nullptr) << cwhy;
        } else {
            // Streams over plain descriptors carry no authenticated peer, which is what the "did
            // not come over a link" cases need.
            a = new FileDesc(fds[0]);
            b = new FileDesc(fds[1]);
        }
        // With a timeout on both ends, a record that never comes fails the test instead of hanging
        // it.
        a->setTimeout(20000);
        b->setTimeout(20000);
        ours = new MzStream(a);
        theirs = new MzStream(b);
    }

    // west sends code with an optional name; this negotiator serves it.
    // The inbound transaction's result.
    template <class IN>
    int serve(int code, const char *name) {
        // Sends the whole record first and then reads it on the same thread, which works because
        // so short a record fits in the socket's buffer. For a reset from west the record is 185,
        // "west", end of record.
        theirs->encode();
        string n = name ? name : "";
        EXPECT_TRUE(theirs->route(code));
        // A null name writes no field at all, as in a poll; an empty one writes an empty string,
        // which the "naming no cluster" case relies on.
        if (name) {
            EXPECT_TRUE(theirs->route(n));
        }
        EXPECT_TRUE(theirs->endofrecord(TRUE));
        ours->decode();
        int got = -1;
        // The code is taken off the record here, so the transaction finds the stream placed just
        // after it, at the name if there is one.
        EXPECT_TRUE(ours->skiprecord() && ours->route(got));
        EXPECT_EQ(got, code);
        IN in(*ours, schedd);
        in.get_ref("test");
        in.do_command();
        int r = in.resultFlag();
        return r;
    }

    // To be called before a cluster's flags are checked: without the wait, a check that nothing
    // changed could pass merely because the change had not run yet.
    bool settled() {
        return testing_util::eventually([&] { return negotiator->peers.changesRunning() == 0; },
                                        std::chrono::seconds(60));
    }

    // Static because SetUpTestSuite fills it before the first fixture object exists.
    static std::string keys_dir_;
    std::shared_ptr<ClusterKeys> east_keys, west_keys;
    MzMCluster *west = nullptr, *north = nullptr;
    MzStream *ours = nullptr, *theirs = nullptr;
};

std::string LocalCMNoticeTest::keys_dir_;

TEST_F(LocalCMNoticeTest, APollFromTheMainIsAnsweredAndBringsTheMainUp) {
    role(true, false);  // east is local, west the main
    connect(true);
    ASSERT_TRUE(serve<PollingLocalCMInboundTransaction>(MZ_CMD_POLLING_LOCAL_CM, nullptr));
    // The answer was written while serve ran do_command, so it is already waiting on west's end of
    // the pair.
    theirs->decode();
    int answer = -1;
    ASSERT_TRUE(theirs->skiprecord() && theirs->route(answer));
    EXPECT_EQ(answer, 1);
    ASSERT_TRUE(settled());
    EXPECT_TRUE(west->flagIsSet(MzMCluster::CLUSTER_UP));
}

TEST_F(LocalCMNoticeTest, APollFromAnyoneButTheMainIsRefusedUnanswered) {
    const struct {
        const char *name;
        bool secured;
        bool west_is_main;
        const char *line;
    } cases[] = {
        {"no link", false, true, "did not come over a link"},
        {"a peer that is not the main", true, false, "it is not the main cluster"},
    };
    // Each case breaks one condition and keeps the other: first west is the main but has no link,
    // then it has a link but is not the main. The log line shows which check refused the poll.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        role(true, !c.west_is_main);
        if (!c.west_is_main) west->setFlags(MzMCluster::SCALE_ACROSS_MAIN, false);
        connect(c.secured);
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(0, serve<PollingLocalCMInboundTransaction>(MZ_CMD_POLLING_LOCAL_CM, nullptr));
        EXPECT_TRUE(has(log, c.line));
        ASSERT_TRUE(settled());
        EXPECT_FALSE(west->flagIsSet(MzMCluster::CLUSTER_UP));
        delete ours;
        delete theirs;
        ours = theirs = nullptr;
    }
}

TEST_F(LocalCMNoticeTest, AResetMarksTheSenderDownAndUpAgainAndAShutdownMarksItDown) {
    role(true, true);
    connect(true);
    {
        // Each reset has a capture of its own, so the second block cannot be satisfied by lines of
        // the first.
        LogCapture log(D_MUSTER);
        serve<LocalCMResetInboundTransaction>(MZ_CMD_LOCAL_CM_RESET, "west");
        ASSERT_TRUE(settled());
        EXPECT_TRUE(west->flagIsSet(MzMCluster::CLUSTER_UP));
        EXPECT_FALSE(has(log, "Cluster west is marked DOWN"));  // it was down
        EXPECT_TRUE(has(log, "Cluster west is marked UP"));
    }
    {
        LogCapture log(D_MUSTER);
        serve<LocalCMResetInboundTransaction>(MZ_CMD_LOCAL_CM_RESET, "west");
        ASSERT_TRUE(settled());
        // West was up before this reset and is up after it, so the flag alone cannot show that it
        // went down in between; the log line does.
        EXPECT_TRUE(has(log, "Cluster west is marked DOWN"));
        EXPECT_TRUE(has(log, "Cluster west is marked UP"));
        EXPECT_TRUE(west->flagIsSet(MzMCluster::CLUSTER_UP));
    }
    serve<LocalCMShutdownInboundTransaction>(MZ_CMD_LOCAL_CM_SHUTDOWN, "west");
    ASSERT_TRUE(settled());
    EXPECT_FALSE(west->flagIsSet(MzMCluster::CLUSTER_UP));
}

TEST_F(LocalCMNoticeTest, NoticesNamingAnotherClusterOrComingOverNoLinkChangeNothing) {
    role(true, true);
    const struct {
        const char *what;
        int code;
        const char *name;
        bool secured;
        const char *line;
    } cases[] = {
        {"a reset naming another peer", MZ_CMD_LOCAL_CM_RESET, "north", true, "names cluster"},
        {"a shutdown naming another peer", MZ_CMD_LOCAL_CM_SHUTDOWN, "north", true,
         "names cluster"},
        {"a shutdown naming no cluster", MZ_CMD_LOCAL_CM_SHUTDOWN, "", true, "is not configured"},
        {"a shutdown naming an unknown cluster", MZ_CMD_LOCAL_CM_SHUTDOWN, "south", true,
         "is not configured"},
        {"a reset over no link", MZ_CMD_LOCAL_CM_RESET, "west", false, "did not come over a link"},
        {"a shutdown over no link", MZ_CMD_LOCAL_CM_SHUTDOWN, "west", false,
         "did not come over a link"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A reset would bring west up, a shutdown take it down.
        bool west_up_before = c.code == MZ_CMD_LOCAL_CM_SHUTDOWN;
        west->set_cluster_up(west_up_before);
        // North starts up in every case, so a shutdown naming it that was wrongly obeyed would
        // show as north down.
        north->set_cluster_up(true);
        bool north_up_before = true;
        connect(c.secured);
        LogCapture log(D_ALWAYS | D_MUSTER);
        // The transaction type is a template argument, fixed at compile time, so it takes a branch
        // and cannot come from the table.
        if (c.code == MZ_CMD_LOCAL_CM_RESET)
            serve<LocalCMResetInboundTransaction>(c.code, c.name);
        else
            serve<LocalCMShutdownInboundTransaction>(c.code, c.name);
        ASSERT_TRUE(settled());
        EXPECT_TRUE(has(log, c.line));
        EXPECT_EQ(west_up_before, west->flagIsSet(MzMCluster::CLUSTER_UP));
        EXPECT_EQ(north_up_before, north->flagIsSet(MzMCluster::CLUSTER_UP));
        delete ours;
        delete theirs;
        ours = theirs = nullptr;
    }
}

}  // namespace

namespace {

// The main's side of a poll: only an answer 1 brings the polled cluster up.
TEST_F(LocalCMNoticeTest, OnlyAPollAnsweredOneBringsTheLocalUp) {
    role(true, true);
    const struct {
        const char *what;
        int answer;  // -1: the local hangs up without one
        bool up;
    } cases[] = {{"answered 1", 1, true}, {"answered 0", 0, false}, {"no answer", -1, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Needed in every round, since the "answered 1" case leaves west up.
        west->set_cluster_up(false);
        connect(true);
        PollingLocalCMOutboundTransaction tx(west);
        tx.get_ref("test");
        // executeCommand waits for the answer, so it runs on its own thread while this one plays
        // west on the other end of the link.
        auto sent = std::async(std::launch::async, [&] { return tx.executeCommand(ours); });
        theirs->decode();
        int code = -1;
        EXPECT_TRUE(theirs->skiprecord() && theirs->route(code));
        EXPECT_EQ(MZ_CMD_POLLING_LOCAL_CM, code);
        if (c.answer >= 0) {
            theirs->encode();
            int a = c.answer;
            EXPECT_TRUE(theirs->route(a) && theirs->endofrecord(TRUE));
        } else {
            // Closing west's end makes the pending read fail. The pointer is cleared so that the
            // delete at the end of the round does nothing.
            delete theirs;
            theirs = nullptr;
        }
        int result = sent.get();
        // The result tells whether an answer came, not what it said: answer 0 gives result 1 and
        // still leaves west down, while a hang-up gives 0.
        EXPECT_EQ(c.answer >= 0 ? 1 : 0, result);
        ASSERT_TRUE(settled());
        EXPECT_EQ(c.up, west->flagIsSet(MzMCluster::CLUSTER_UP));
        EXPECT_EQ(0, tx.reInit(1));  // never sent again
        delete ours;
        delete theirs;
        ours = theirs = nullptr;
    }
}

}  // namespace
