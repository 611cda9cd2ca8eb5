// The meta command between the negotiators of two clusters, over an
// authenticated link on a socket pair: who is acknowledged, what each
// role applies, the extra record of old peers, and the sender's retries.
#include "cm/inbound/MetaTransaction.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "cm/state/ScaleAcrossStepData.h"
#include "coremz/api/MzClusterAuth.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/net/ClusterLink.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "cm/daemon/cm.h"
#include "testing/Eventually.h"
#include "testing/LogCapture.h"
#include "testing/NegotiatorFixture.h"

namespace {

namespace fs = std::filesystem;

// Matches any part of a captured line, so a test need quote only the words that matter to it.
bool has(LogCapture &log, const std::string &part) {
    for (const std::string &l : log.lines())
        if (l.find(part) != std::string::npos) return true;
    return false;
}

// This negotiator is cluster "east"; its peer "west" sends on the link.
class MetaCmdTest : public NegotiatorFixture {
  protected:
    // The key pairs are made once for the whole suite, and each test loads them from this
    // directory.
    static void SetUpTestSuite() {
        // mkdtemp writes the final name into its argument, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/metacmd.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        keys_dir_ = tmpl;
        for (const char *c : {"east", "west"}) {
            MzError *err = nullptr;
            ASSERT_EQ(mz_cluster_auth_in(keys_dir_ + "/" + c, c, &err), 0);
            delete err;
        }
        // Each side must know the other's public key, filed under the peer's cluster name; the
        // secured connections below rely on both copies.
        fs::copy_file(keys_dir_ + "/west/cluster_key.pub",
                      keys_dir_ + "/east/authorized_keys/west.pub");
        fs::copy_file(keys_dir_ + "/east/cluster_key.pub",
                      keys_dir_ + "/west/authorized_keys/east.pub");
    }
    static void TearDownTestSuite() { fs::remove_all(keys_dir_); }

    void SetUp() override {
        NegotiatorFixture::SetUp();
        register_meta_classes();
        std::string why;
        east_keys = ClusterKeys::load(keys_dir_ + "/east", why);
        west_keys = ClusterKeys::load(keys_dir_ + "/west", why);
        ASSERT_TRUE(east_keys && west_keys) << why;
        west = new MzMCluster(string("west"));
        // The fixture's own reference keeps west usable after TearDown takes it out of the cluster
        // table.
        west->get_ref("test");
        west->cm_hosts.insert(string("localhost"));
        west->setFlags(MzMCluster::SCALE_ACROSS_LOCAL, true);
        // Starting as up keeps received commands from launching the change to up, and gives the
        // retry test a flag that can be seen to fall.
        west->set_cluster_up(true);
        MzMCluster::add_cluster(west);
    }
    void TearDown() override {
        // Both are null in a test that never connects, and deleting null does nothing.
        delete ours;
        delete theirs;
        role(ROLE_NONE);
        MzMCluster::remove_cluster(west);
        west->rel_ref("test");
        NegotiatorFixture::TearDown();
    }

    enum Role { ROLE_NONE, ROLE_MAIN, ROLE_LOCAL };
    // Gives this negotiator a fresh "east" object with the wanted flag, or none at all for
    // ROLE_NONE, which is what the receiver sees as multicluster processing being off.
    void role(Role r) {
        MzCluster *cl = negotiator->cm_config->this_cluster();
        cl->multicluster = r != ROLE_NONE ? 1 : 0;
        MzMCluster *mc = nullptr;
        if (r != ROLE_NONE) {
            mc = new MzMCluster(string("east"));
            mc->local = 1;
            mc->setFlags(
                r == ROLE_MAIN ? MzMCluster::SCALE_ACROSS_MAIN : MzMCluster::SCALE_ACROSS_LOCAL,
                true);
        }
        cl->setMCluster(mc);
        // Gives back the reference that this_cluster() handed out above.
        cl->rel_ref("test");
    }

    // The two ends: an authenticated link, or a plain socket pair.
    void connect(bool secured) {
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        FileDesc *a, *b;
        if (secured) {
            std::string cwhy, swhy;
            // The two ends of the handshake wait for each other, so the accepting one runs on a
            // thread of its own while this thread connects.
            auto srv = std::async(std::launch::async, [&] {
                return ClusterLink::accept(fds[0], *east_keys, ClusterLink::NEGOTIATOR_LINK,
                                           nullptr, 30000, swhy);
            });
            b = ClusterLink::connect(fds[1], *west_keys, "east", 30000, cwhy);
            // get() joins that thread, so swhy is finished with before it is read below.
            a = srv.get();
            ASSERT_NE(a, nullptr) << swhy;
            ASSERT_NE(b, nullptr) << cwhy;
        } else {
            a = new FileDesc(fds[0]);
            b = new FileDesc(fds[1]);
        }
        // With a limit on each wait, two ends that disagree about the records fail the test
        // instead of hanging it.
        a->setTimeout(20000);
        b->setTimeout(20000);
        ours = new MzStream(a);
        theirs = new MzStream(b);
    }

    // west sends tx; this negotiator receives it. The sender's result.
    int exchange(MetaOutboundTransaction &tx, int version = MzStream::OWN_VERSION) {
        // Both ends get the same version, so they agree on whether the extra record follows: it
        // does for 180 and not for 181.
        theirs->setRemoteVersion(version);
        ours->setRemoteVersion(version);
        auto sent = std::async(std::launch::async, [&] { return tx.executeCommand(theirs); });
        // The test stands in for the reader of commands: it takes the command code off the stream
        // first, as do_command expects to start at the list.
        ours->decode();
        int code = -1;
        EXPECT_TRUE(ours->skiprecord() && ours->route(code));
        EXPECT_EQ(code, 172);
        ours->setRouteFlag(172);
        MetaInboundTransaction in(*ours, schedd);
        // The extra reference keeps the count of this stack object above zero, so that nothing
        // tries to delete it.
        in.get_ref("test");
        in.do_command();
        received_result = in.resultFlag();
        // Waits until the sender has read the answer, so the stream is idle again when the next
        // exchange starts.
        return sent.get();
    }

    static std::string keys_dir_;
    std::shared_ptr<ClusterKeys> east_keys, west_keys;
    MzMCluster *west = nullptr;
    MzStream *ours = nullptr, *theirs = nullptr;
    int received_result = -1;
};

std::string MetaCmdTest::keys_dir_;

TEST_F(MetaCmdTest, TheMainTakesResponsesFromAnAuthenticatedPeerAndRefusesItsOrders) {
    role(ROLE_MAIN);
    connect(true);
    {
        MZ_WRITE_HOLD(hold, negotiator->_scale_across_lock, "scale-across cycle lock");
        // Starting from SENT makes the later RECEIVED a proof that the response was applied.
        negotiator->_scale_across_cluster_states.state(west, ScaleAcross::SENT);
    }
    MetaOutboundTransaction tx;
    tx.get_ref("test");
    // The order goes first on purpose: its refusal must not keep the response behind it from being
    // applied.
    tx.add(new MetaOrderSynchronize());
    tx.add(new MetaResponseSynchronize());
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    // The send succeeds with answer 0 although one of its messages is refused, because the answer
    // covers the list and its sender only.
    EXPECT_EQ(exchange(tx), 1);
    EXPECT_EQ(tx._ack, 0);
    EXPECT_EQ(received_result, 1);
    EXPECT_TRUE(has(log, "MAIN does not accept MetaOrders"));
    EXPECT_EQ(negotiator->_scale_across_cluster_states.stateOf(west), ScaleAcross::RECEIVED);
    EXPECT_FALSE(negotiator->sa_synchronized);  // the order was not applied
}

TEST_F(MetaCmdTest, ALocalTakesOrdersAndRefusesResponses) {
    role(ROLE_LOCAL);
    connect(true);
    MetaOutboundTransaction tx;
    tx.get_ref("test");
    // The refused kind comes first here too, so the order after it shows that dispatch went on.
    tx.add(new MetaResponseSynchronize());
    tx.add(new MetaOrderSynchronize());  // the dispatch cycle
    LogCapture log(D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE);
    EXPECT_EQ(exchange(tx), 1);
    EXPECT_EQ(tx._ack, 0);
    EXPECT_TRUE(has(log, "LOCAL does not accept MetaResponses"));
    EXPECT_TRUE(has(log, "SA: synchronization requested on [dispatch cycle]"));
    EXPECT_TRUE(negotiator->sa_synchronized);
    EXPECT_TRUE(negotiator->scale_across_timer.armed());

    // Unsynchronizing clears the record and its timer.
    MetaOutboundTransaction un;
    un.get_ref("test");
    // Goes over the same pair of streams, which also shows that the first exchange left no unread
    // record behind.
    un.add(new MetaOrderUnSynchronize());
    EXPECT_EQ(exchange(un), 1);
    EXPECT_FALSE(negotiator->sa_synchronized);
    EXPECT_FALSE(negotiator->scale_across_timer.armed());

    // A scheduling order for a step while not synchronized is ignored.
    MetaOutboundTransaction order;
    order.get_ref("test");
    // No such step has to exist: the order is turned away by the check for synchronisation, before
    // any step is looked up.
    auto *env = new MetaOrderForScheduling();
    env->_step_id = string("sched1.1.0");
    env->setMetaData(new MetaOrderStartStep());
    order.add(env);
    EXPECT_EQ(exchange(order), 1);
    EXPECT_TRUE(has(log, "but not synchronized. Request ignored."));
}

TEST_F(MetaCmdTest, NoLinkOrNoMulticlusterIsRefusedAndNothingApplied) {
    // The first case has the right role but no proven peer; the second has a proven peer but no
    // multicluster object. Each must end in the same refusal with a different log line.
    const struct {
        const char *what;
        Role role;
        bool secured;
        const char *line;
    } cases[] = {
        {"a connection that is not an authenticated link", ROLE_MAIN, false,
         "can not locate cluster with CM machine (no authenticated cluster link)"},
        {"a cluster without multicluster processing", ROLE_NONE, true,
         "Non-scale-across cluster does not accept MetaTransactions"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        role(c.role);
        // Each case needs its own connection. The first turn deletes null pointers, and the last
        // pair is left to TearDown.
        delete ours;
        delete theirs;
        connect(c.secured);
        {
            MZ_WRITE_HOLD(hold, negotiator->_scale_across_lock, "scale-across cycle lock");
            negotiator->_scale_across_cluster_states.state(west, ScaleAcross::SENT);
        }
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        // The same connection serves both sends, so the first refusal must leave the stream in
        // step for the second.
        for (int check : {0, 1}) {
            MetaOutboundTransaction tx;
            tx.get_ref("test");
            tx._check_ack = check;
            tx.add(new MetaResponseSynchronize());
            // A refusal fails the send only for a sender that checks it.
            EXPECT_EQ(exchange(tx), check ? 0 : 1);
            EXPECT_EQ(tx._ack, -1);
            EXPECT_EQ(received_result, 0);
        }
        EXPECT_TRUE(has(log, c.line));
        // Still SENT after two refused responses: neither got as far as dispatch.
        EXPECT_EQ(negotiator->_scale_across_cluster_states.stateOf(west), ScaleAcross::SENT);
    }
}

TEST_F(MetaCmdTest, AnOldPeerGetsTheExtraRecordAndABadListIsNotAcknowledged) {
    role(ROLE_MAIN);
    connect(true);
    MetaOutboundTransaction tx;
    tx.get_ref("test");
    tx.add(new MetaResponseSynchronize());
    // At version 180 the sender has to read the extra record as well; left unread, it would be
    // taken for the next command's answer.
    EXPECT_EQ(exchange(tx, 180), 1);
    // The stream is still in step: a second command goes through.
    MetaOutboundTransaction again;
    again.get_ref("test");
    again.add(new MetaResponseSynchronize());
    EXPECT_EQ(exchange(again, 180), 1);

    // A list element of no meta class: no acknowledgement at all.
    auto sent = std::async(std::launch::async, [&] {
        // The command code is sent by hand, without an outbound transaction, so that a wrong list
        // can follow it.
        theirs->encode();
        int code = 172;
        return theirs->route(code) && theirs->endofrecord(TRUE);
    });
    ASSERT_TRUE(sent.get());
    ours->decode();
    int code = 0;
    ASSERT_TRUE(ours->skiprecord() && ours->route(code));
    // Writes from another thread while do_command reads, so neither end depends on the socket
    // buffer holding the whole list.
    auto bad = std::async(std::launch::async, [&] {
        theirs->encode();
        ContextList<MzMCluster> wrong;  // a list of clusters where messages belong
        wrong.insert_last(new MzMCluster(string("x")));
        return wrong.encodeFastPath(*theirs) && theirs->endofrecord(TRUE);
    });
    ours->setRouteFlag(172);
    MetaInboundTransaction in(*ours, schedd);
    in.get_ref("test");
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    in.do_command();
    EXPECT_TRUE(bad.get());
    // No answer is waited for, as a list that fails to decode gets none.
    EXPECT_EQ(in.resultFlag(), 0);
    EXPECT_TRUE(has(log, "unable to receive the MetaData ContextList"));
}

TEST_F(MetaCmdTest, ThreeRetriesThenThePeerIsGivenUp) {
    MetaOutboundTransaction tx;
    tx.get_ref("test");
    // Any result from 0 up will do; what counts is that queueTo sets the cluster that the last
    // reInit takes down.
    ASSERT_EQ(1, tx.queueTo(west) >= 0);
    LogCapture log(D_ALWAYS);
    // The transaction keeps its own count, so the number passed in has no effect on the outcome.
    for (int i = 1; i <= 3; i++) EXPECT_EQ(tx.reInit(i), 1);
    EXPECT_EQ(tx.reInit(4), 0);
    EXPECT_TRUE(has(log, "Could not send MetaOutboundTransaction to CM on"));
    // The fourth failure takes the peer down (on a thread of its own).
    ASSERT_TRUE(testing_util::eventually([&] { return !west->flagIsSet(MzMCluster::CLUSTER_UP); },
                                         std::chrono::seconds(60)));
    // Waits for the change to finish, so that its thread is done with west before TearDown lets go
    // of it.
    EXPECT_TRUE(testing_util::eventually([&] { return negotiator->peers.changesRunning() == 0; },
                                         std::chrono::seconds(60)));
}

}  // namespace
