// The local cluster and its multicluster object: the scale-across
// questions, the network id copy, calls handed to the multicluster object,
// the flag word and both records through a memory XDR record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/ContextDump.h"
#include "testing/LogCapture.h"
#include "coremz/model/MzCluster.h"
#include "coremz/runtime/LockOrder.h"
#include "coremz/runtime/SemaphoreHolder.h"

namespace {

class ClusterTest : public ::testing::Test {
  protected:
    void SetUp() override { live_at_start = Context::live_objects(); }
    void TearDown() override { EXPECT_EQ(Context::live_objects(), live_at_start); }
    int live_at_start = 0;
};

TEST_F(ClusterTest, ScaleAcrossQuestions) {
    const struct {
        int multicluster;
        bool has_mcluster;
        int flags;
        int local, main;
    } cases[] = {
        {1, true, 3, 0, 1},  // main and taking part: the main cluster
        {1, true, 2, 1, 0},  // taking part only: a local cluster
        {1, true, 1, 0, 1},          {1, true, 0, 0, 0},
        {1, true, 4 | 8 | 16, 0, 0},  // other bits do not count
        {0, true, 3, 0, 0},           // no multicluster environment
        {1, false, 0, 0, 0},          // no multicluster object
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.multicluster << " " << c.has_mcluster << " " << c.flags);
        MzCluster *cl = new MzCluster();
        cl->get_ref("test");
        cl->multicluster = c.multicluster;
        MzMCluster *mc = nullptr;
        if (c.has_mcluster) {
            mc = new MzMCluster("east");
            mc->get_ref("test");
            mc->setFlags(c.flags, true);
            cl->setMCluster(mc);
        }
        EXPECT_EQ(cl->isScaleAcrossLocal(), c.local);
        EXPECT_EQ(cl->isScaleAcrossMain(), c.main);
        if (mc) {
            // Each question dropped the reference its look-up took.
            EXPECT_EQ(mc->display_ref(), 2);
            mc->rel_ref("test");
        }
        cl->rel_ref("test");
    }
}

TEST_F(ClusterTest, NetworkIdCopyLeavesTheCallersVectorAloneWhenEmpty) {
    MzCluster cl;
    Vector<unsigned long> out;
    out.insert(99);
    cl.get_networkid_list_copy(out);
    ASSERT_EQ(out.size(), 1);
    EXPECT_EQ(out[0], 99ul);

    Vector<unsigned long> ids;
    ids.insert(1ul << 40);
    ids.insert(7);
    cl.set_networkid_list(ids);
    LogCapture log(D_ALWAYS | D_LOCKING);
    cl.get_networkid_list_copy(out);
    ASSERT_EQ(out.size(), 2);
    EXPECT_EQ(out[0], 1ul << 40);
    EXPECT_EQ(out[1], 7ul);
    // The signature stands for both the function and the lock.
    const std::string sig = "void MzCluster::get_networkid_list_copy(Vector<long unsigned int>&)";
    std::vector<std::string> want = {
        "LOCK: (" + sig + ") Attempting to lock " + sig +
            " for read.  Current state is Unlocked, 0 shared locks\n",
        sig + " : Got " + sig + " read lock.  state = Shared Lock, 1 shared locks\n",
        "LOCK: (" + sig + ") Releasing lock on " + sig + ".  state = Shared Lock, 1 shared locks\n",
    };
    EXPECT_EQ(log.lines(), want);
}

class RecordingMCluster : public MzMCluster {
  public:
    RecordingMCluster() : MzMCluster("main") {}
    void requestRemoteCMContact(MzMCluster *mc) override { contacted.push_back(mc); }
    void getActiveScaleAcrossClusters(ContextList<MzMCluster> &,
                                      std::vector<string> *names) override {
        asked++;
        if (names) names->push_back("west");
    }
    std::vector<MzMCluster *> contacted;
    int asked = 0;
};

TEST_F(ClusterTest, CallsGoToTheMulticlusterObjectWhenThereIsOne) {
    MzCluster cl;
    MzMCluster other("west");
    ContextList<MzMCluster> list;
    std::vector<string> names;
    cl.requestRemoteCMContact(&other);  // nobody to hand it to
    cl.getActiveScaleAcrossClusters(list, &names);
    EXPECT_TRUE(names.empty());

    RecordingMCluster *mc = new RecordingMCluster();
    cl.setMCluster(mc);
    cl.requestRemoteCMContact(&other);
    cl.getActiveScaleAcrossClusters(list, &names);
    EXPECT_EQ(mc->contacted, std::vector<MzMCluster *>{&other});
    EXPECT_EQ(mc->asked, 1);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], "west");
    cl.setMCluster(nullptr);  // the cluster's reference was the last
}

// The multicluster object is asked about under a step's or a machine's
// lock by threads without the process-wide control (an order's sender, a
// report's handler): its look-up may not take a record-level lock, and
// the calls handed to it run with the cluster's own lock given up, so the
// object may ask the cluster again.
class AskingBackMCluster : public MzMCluster {
  public:
    explicit AskingBackMCluster(MzCluster &cl) : MzMCluster("main"), cluster(cl) {}
    void requestRemoteCMContact(MzMCluster *) override { asked_back += ask(); }
    void getActiveScaleAcrossClusters(ContextList<MzMCluster> &, std::vector<string> *) override {
        asked_back += ask();
    }
    int ask() {
        MzMCluster *mc = cluster.getMCluster();
        if (mc == nullptr) return 0;
        mc->rel_ref("test");
        return 1;
    }
    MzCluster &cluster;
    int asked_back = 0;
};

TEST_F(ClusterTest, TheMulticlusterObjectIsReachedUnderARecordAndMayAskBack) {
    const MzLockOrderMode was = MzLockOrder::mode();
    MzLockOrder::set_mode(MzLockOrderMode::ABORT);
    MzCluster cl;
    cl.multicluster = 1;
    AskingBackMCluster *mc = new AskingBackMCluster(cl);
    mc->get_ref("test");
    mc->setFlags(MzMCluster::SCALE_ACROSS_MAIN | MzMCluster::SCALE_ACROSS_LOCAL, true);
    cl.setMCluster(mc);
    {
        Semaphore step(1, 0, 0);
        MZ_WRITE_HOLD(hold, step, "Step");
        EXPECT_EQ(cl.isScaleAcrossMain(), 1);
        ContextList<MzMCluster> list;
        std::vector<string> names;
        cl.requestRemoteCMContact(nullptr);
        cl.getActiveScaleAcrossClusters(list, &names);
    }
    EXPECT_EQ(mc->asked_back, 2);
    EXPECT_EQ(mc->display_ref(), 2);  // every look-up gave its reference back
    cl.setMCluster(nullptr);
    mc->rel_ref("test");
    MzLockOrder::set_mode(was);
}

TEST_F(ClusterTest, UpBitChangesOnlyThroughSetClusterUp) {
    MzMCluster mc("east");
    EXPECT_EQ(mc.set_cluster_up(true), 1);
    EXPECT_EQ(mc.set_cluster_up(true), 0);  // already up
    EXPECT_TRUE(mc.flagIsSet(MzMCluster::CLUSTER_UP));
    mc.setFlags(MzMCluster::CLUSTER_UP | MzMCluster::HIDDEN, false);
    EXPECT_TRUE(mc.flagIsSet(MzMCluster::CLUSTER_UP));
    EXPECT_FALSE(mc.flagIsSet(MzMCluster::HIDDEN));
    EXPECT_EQ(mc.set_cluster_up(false), 1);
    EXPECT_EQ(mc.flags(), 0);
}

TEST_F(ClusterTest, ClusterAndMulticlusterRoundTrip) {
    MzCluster *cl = new MzCluster();
    cl->get_ref("test");
    cl->name = "east";
    cl->scheduler_name = "BACKFILL";
    cl->scheduler_type = 1;
    cl->admin_list = text_vector({"root", "ann"});
    cl->security_mechanism = "CTSEC";
    cl->fair_share_interval = 168;
    cl->fair_share_total_shares = 1000;
    cl->negotiator_interval = 30;
    cl->machprio = "(Cpus - LoadAvg)";
    cl->sysprio = "(0 - QDate)";
    cl->cm_list = text_vector({"cm1", "cm2"});
    cl->serving_cm = "cm1";
    cl->default_physnet = "net0";
    cl->multicluster = 1;
    WireRecord w;
    ASSERT_TRUE(encode_element(w, cl));
    MzCluster *got = decode_object<MzCluster>(w);
    ASSERT_NE(got, nullptr);
    got->get_ref("test");
    EXPECT_EQ(field_dump(*got), field_dump(*cl));
    EXPECT_EQ(got->cm_list.size(), 2);
    got->rel_ref("test");
    cl->rel_ref("test");

    MzMCluster *mc = new MzMCluster("west");
    mc->get_ref("test");
    mc->inbound_port = 9605;
    mc->secure_port = 9606;
    mc->ssl_cipher_list = "HIGH";
    mc->inbound_hosts = text_vector({"in1.west"});
    mc->outbound_hosts = text_vector({"out1.west", "out2.west"});
    mc->setFlags(MzMCluster::SCALE_ACROSS_LOCAL | MzMCluster::HIDDEN, true);
    mc->set_cluster_up(true);
    WireRecord w2;
    ASSERT_TRUE(encode_element(w2, mc));
    // Read into an object that is down: it stays down, the other bits
    // arrive.
    MzMCluster *into = new MzMCluster();
    into->get_ref("test");
    {
        MzStream in(&w2.block, 1);
        Element *target = into;
        ASSERT_TRUE(Element::route_decode(in, target));
    }
    EXPECT_EQ(into->name(), "west");
    EXPECT_EQ(into->flags(), MzMCluster::SCALE_ACROSS_LOCAL | MzMCluster::HIDDEN);
    EXPECT_EQ(into->outbound_hosts.size(), 2);
    EXPECT_EQ(into->secure_port, 9606);
    into->rel_ref("test");
    mc->rel_ref("test");
}

TEST_F(ClusterTest, KnownClustersAreLocatedByKeyAndLinkedByLists) {
    MzMCluster *west = new MzMCluster("west");
    ASSERT_EQ(MzMCluster::add_cluster(west), 1);
    MzMCluster twin("west"), unnamed;
    EXPECT_EQ(MzMCluster::add_cluster(&twin), 0);
    EXPECT_EQ(MzMCluster::add_cluster(&unnamed), 0);

    StringElement name("west"), other("north");
    IntegerElement number(3);
    MzMCluster *got = MzMCluster::locate(name);
    ASSERT_EQ(got, west);
    EXPECT_EQ(west->display_ref(), 2);
    got->rel_ref("test");
    EXPECT_EQ(MzMCluster::locate(other), nullptr);
    EXPECT_EQ(MzMCluster::locate(number), nullptr);

    // A list with the locate flag, in mode 1, receiving the known cluster:
    // the existing object is linked and updated; no cluster is made.
    ContextList<MzMCluster> sender;
    sender._locate_by_key = 1;
    MzMCluster *sent = new MzMCluster("west");
    sent->inbound_port = 9700;
    sender.insert_last(sent);
    WireRecord w;
    ASSERT_TRUE(encode_element(w, &sender));
    {
        ContextList<MzMCluster> receiver;
        int live = Context::live_objects();
        MzStream in(&w.block, 1);
        Element *target = &receiver;
        ASSERT_EQ(Element::route_decode(in, target), 1);
        ASSERT_EQ(receiver.count(), 1);
        UiLink<MzMCluster> *cur = nullptr;
        EXPECT_EQ(receiver._list.next(cur), west);
        EXPECT_EQ(west->inbound_port, 9700);
        EXPECT_EQ(west->display_ref(), 2);
        EXPECT_EQ(Context::live_objects(), live);
    }
    // A received record may not rename a known cluster.
    MzMCluster renamed("south");
    WireRecord w2;
    ASSERT_TRUE(encode_element(w2, &renamed));
    {
        MzStream in(&w2.block, 1);
        Element *target = west;
        EXPECT_EQ(Element::route_decode(in, target), 0);
    }
    EXPECT_EQ(west->name(), "west");
    EXPECT_EQ(MzMCluster::remove_cluster(west), 1);  // the last reference
    EXPECT_EQ(MzMCluster::find_cluster("west"), nullptr);
}

}  // namespace
