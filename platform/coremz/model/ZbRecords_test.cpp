// The Zorbane machine records: who owns what, a partition's own reference
// count and its log lines, both wire forms (the fast form of the whole
// machine, base partitions left out by their route flag), and the value
// conversions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coremz/model/ZbMachine.h"
#include "testing/ContextDump.h"
#include "testing/LogCapture.h"

namespace {

// Compares the count of live Context objects before and after a test, so a leaked or doubly
// released record fails the test that caused it. TearDown runs after the test body has returned,
// when records on the body's stack are already destroyed.
class ZbRecordsTest : public ::testing::Test {
  protected:
    void SetUp() override { live_at_start = Context::live_objects(); }
    void TearDown() override { EXPECT_EQ(Context::live_objects(), live_at_start); }
    int live_at_start = 0;
};

// Builds a switch whose connections run from the switch's own ports to the neighbour ports: with
// two connections, 6 to 0 (S0 to PLUS_X) and 7 to 1 (S1 to MINUS_X). State 3 is BUSY. The switch
// comes back without a reference, so the caller has to put it in a list or count it.
ZbSwitch *make_switch(const char *id, const char *bp, int dim, int connections) {
    ZbSwitch *s = new ZbSwitch();
    s->id = id;
    s->bp_id = bp;
    s->zbSwitchDimension(dim);
    for (int i = 0; i < connections; i++) {
        ZbPortConnection *c = new ZbPortConnection();
        c->fromSwitchPort(6 + i);
        c->toSwitchPort(i);
        c->partition_id = "P1";
        c->currentPartitionState(3);
        s->connections.insert_last(c);
    }
    return s;
}

// Builds a base partition with the given number of node cards, each holding one I/O node, so the
// I/O-node count equals the card count.
ZbBP *make_bp(const char *id, int x, int cards) {
    ZbBP *bp = new ZbBP();
    bp->id = id;
    bp->location.x = x;
    bp->grid_position.x = x;
    bp->basePartitionState(0);
    bp->basePartitionCnodeMemory(2);
    bp->min_partition_size = 32;
    for (int i = 0; i < cards; i++) {
        ZbNodeCard *nc = new ZbNodeCard();
        nc->id = string("N0") + string(i);
        nc->bp_id = id;
        nc->location = string(id) + "-" + nc->id;
        // Runs through 0 to 4. The 4, for which rm_to_ZbQuarter_t gives NONE, is reached only with
        // five cards or more, as on R001.
        nc->zbNodeCardQuarter(i % 5);
        nc->ionode_count = 1;
        ZbIONode *io = new ZbIONode();
        io->id = "J00";
        io->node_card_id = nc->id;
        io->location = nc->location + "-J00";
        io->ip_address = "10.0.0.1";
        nc->ionodes.insert_last(io);
        bp->node_cards.insert_last(nc);
    }
    bp->ionode_count = cards;
    return bp;
}

// Gives a partition that nobody holds yet: its own count is 0, so it must be inserted in a list,
// counted or deleted by the caller. Its one switch with two connections is what the wipe test
// counts on.
ZbPartition *make_partition(const char *id) {
    ZbPartition *p = new ZbPartition();
    p->id = id;
    p->state = ZB_PARTITION_READY;
    p->base_partitions = {"R000", "R001"};
    p->wires = {"W1"};
    p->users = {"alice", "bob"};
    p->switches.insert_last(make_switch("X_R000", "R000", 0, 2));
    p->connection = ZB_TORUS;
    p->owner = "alice";
    p->description = mz_zb_partition;
    p->size = 1024;
    p->shape.x = 2;
    p->shape.y = 1;
    p->shape.z = 1;
    p->ionode_names = {"N04-J00"};
    p->partition_type = ZB_HTC_VN;
    p->linux_ion_load_image = "/img/ion";
    return p;
}

// Builds a machine with one or more records in each list. The three base partitions have 2, 5 and
// 1 node cards, different numbers so that a sum shows which of them arrived.
ZbMachine *make_machine() {
    ZbMachine *m = new ZbMachine();
    m->name = "ZB1";
    m->machine_size.x = 3;
    m->machine_size.y = m->machine_size.z = 1;
    m->bp_size.x = m->bp_size.y = m->bp_size.z = 8;
    m->mloader_image = "/img/ml";
    m->linux_cn_load_image = "/img/lcn";
    m->job_count = 4;
    m->running_job_count = 2;
    m->smallest_partition = 32;
    m->setLastUpdate();
    m->bps.insert_last(make_bp("R000", 0, 2));
    m->bps.insert_last(make_bp("R001", 1, 5));
    m->bps.insert_last(make_bp("R002", 2, 1));
    m->switches.insert_last(make_switch("X_R000", "R000", 0, 1));
    ZbWire *w = new ZbWire();
    w->id = "W1";
    w->fromComponentId = "X_R000";
    w->from_port = rm_to_ZbPort_t(1);
    w->toComponentId = "X_R001";
    w->to_port = rm_to_ZbPort_t(0);
    w->zbWireState(3);
    m->wires.insert_last(w);
    m->partitions.insert_last(make_partition("P1"));
    return m;
}

// Writes one record in the fast or the tagged form. The stream's second argument sets the
// direction, 0 here to write and 1 in read_fast to read. The record is ended even after a failed
// route, and the result is that of the route alone.
bool write(WireRecord &w, Context &o, bool fast) {
    MzStream out(&w.block, 0);
    bool ok = fast ? o.routeFastPath(out) : Element::route_encode(out, &o);
    out.endofrecord(1);
    return ok;
}

int read_fast(WireRecord &w, Context &o) {
    MzStream in(&w.block, 1);
    return o.routeFastPath(in);
}

// Collects the ids in list order. The cursor starts at null and each next call moves it on, so the
// loop is bounded by the count and not by the cursor.
std::vector<std::string> ids(ContextList<ZbBP> &l) {
    std::vector<std::string> out;
    UiLink<ZbBP> *cur = nullptr;
    for (int i = 0; i < l.count(); i++) out.push_back(l._list.next(cur)->id.data());
    return out;
}

// Follows the count through 1, 2, 1 and 0. The last release deletes the partition, so p must not
// be used after it; the log line still shows the id, and a null label is logged as NULL.
TEST_F(ZbRecordsTest, PartitionCountsItsHoldersAndLogsTheLastReleaseWithItsId) {
    LogCapture log(D_REFCOUNT);
    ZbPartition *p = make_partition("MZ2612281200001");
    EXPECT_EQ(1, p->get_ref("holder"));
    EXPECT_EQ(2, p->get_ref(nullptr));
    EXPECT_EQ(1, p->rel_ref(nullptr));
    EXPECT_EQ(0, p->rel_ref("holder"));
    EXPECT_EQ((std::vector<std::string>{
                  "+REF(ZbPartition): MZ2612281200001: count incremented to 1, label holder.\n",
                  "+REF(ZbPartition): MZ2612281200001: count incremented to 2, label NULL.\n",
                  "-REF(ZbPartition): MZ2612281200001: count decremented to 1, label NULL.\n",
                  "-REF(ZbPartition): MZ2612281200001: count decremented to 0, label holder.\n"}),
              log.lines());
}

TEST_F(ZbRecordsTest, WipingOrDestroyingAPartitionLeavesNoSwitch) {
    const int before = Context::live_objects();
    {
        ZbPartition *p = make_partition("P1");
        // Taken after the partition is built and before the wipe, so that the difference is the
        // switch's share alone.
        const int with_switch = Context::live_objects();
        UiLink<ZbSwitch> *cur = nullptr;
        p->switches.destroy(cur);  // the wipe's path: references released
        EXPECT_EQ(0, p->switches.count());
        // The switch, its connection list and its two connections are gone.
        EXPECT_EQ(with_switch - 4, Context::live_objects());
        delete p;
    }
    delete make_partition("P2");  // the destructor's path
    EXPECT_EQ(before, Context::live_objects());
    // The machine's lists own their components the same way.
    ZbMachine *m = make_machine();
    // One reference is taken and given back, so the release returns 0 and deletes the machine
    // together with what its lists hold.
    m->get_ref("test");
    EXPECT_EQ(0, m->rel_ref("test"));
    EXPECT_EQ(before, Context::live_objects());
}

TEST_F(ZbRecordsTest, MachineRoutesThroughTheFastPathAndBack) {
    ZbMachine *sent = make_machine();
    sent->get_ref("test");
    WireRecord w;
    ASSERT_TRUE(write(w, *sent, true));
    ZbMachine got;
    ASSERT_EQ(1, read_fast(w, got));
    EXPECT_EQ(field_dump(*sent), field_dump(got));
    EXPECT_EQ((std::vector<std::string>{"R000", "R001", "R002"}), ids(got.bps));
    ASSERT_EQ(1, got.partitions.count());
    UiLink<ZbPartition> *pc = nullptr;
    ZbPartition *p = got.partitions._list.next(pc);
    // The list that the partition was read into holds the one reference.
    EXPECT_EQ(1, p->display_ref());
    ASSERT_EQ(1, p->switches.count());
    UiLink<ZbSwitch> *sc = nullptr;
    EXPECT_EQ(2, p->switches._list.next(sc)->connections.count());
    // Frees the sent machine. The received one is on the stack and goes at the end of the body,
    // before TearDown counts.
    sent->rel_ref("test");
}

TEST_F(ZbRecordsTest, BasePartitionWithRouteFlagZeroIsLeftOutWithItsNodeCards) {
    ZbMachine *sent = make_machine();
    sent->get_ref("test");
    Vector<string> wanted;
    wanted = {"R000", "R002"};
    // Names the base partitions to send; R001 isn't among them, so its flag becomes 0.
    sent->enableBPRoute(&wanted);
    WireRecord w;
    ASSERT_TRUE(write(w, *sent, true));
    ZbMachine got;
    ASSERT_EQ(1, read_fast(w, got));
    EXPECT_EQ((std::vector<std::string>{"R000", "R002"}), ids(got.bps));
    int cards = 0;
    UiLink<ZbBP> *cur = nullptr;
    for (int i = 0; i < got.bps.count(); i++) cards += got.bps._list.next(cur)->node_cards.count();
    // 2 cards of R000 and 1 of R002.
    EXPECT_EQ(3, cards);  // R001's five stayed behind
    // A null list sets the flag back to 1 on all three. The sender's own list never lost a base
    // partition, since the flag acts on routing only.
    sent->enableBPRoute(nullptr);
    EXPECT_EQ(3, ids(sent->bps).size());
    UiLink<ZbBP> *c2 = nullptr;
    for (int i = 0; i < 3; i++) EXPECT_EQ(1, sent->bps._list.next(c2)->enableRoute());
    sent->rel_ref("test");
}

TEST_F(ZbRecordsTest, PartitionAndSwitchTravelTaggedTheOthersSendNothing) {
    for (Context *sent :
         std::vector<Context *>{make_partition("P7"), make_switch("Y_R1", "R1", 1, 3)}) {
        SCOPED_TRACE(sent->type_name());
        // Both records come from their makers with no reference, so this one makes the release at
        // the end of the pass delete them.
        sent->get_ref("test");
        WireRecord w;
        ASSERT_TRUE(encode_element(w, sent));
        Context *got = decode_object<Context>(w);
        ASSERT_NE(nullptr, got);
        EXPECT_EQ(sent->sub_type(), got->sub_type());
        EXPECT_EQ(field_dump(*sent), field_dump(*got));
        // A decoded object arrives uncounted. Taking one reference and giving it back deletes it;
        // without the pair TearDown would find it alive.
        got->get_ref("test");
        got->rel_ref("test");
        sent->rel_ref("test");
    }
    ZbMachine m;
    ZbBP bp;
    ZbNodeCard nc;
    ZbIONode io;
    ZbWire wire;
    // These five are on the stack, so they are only pointed to and never counted; a last release
    // would try to delete them.
    for (Context *c : std::vector<Context *>{&m, &bp, &nc, &io, &wire}) {
        WireRecord w;
        MzStream out(&w.block, 0);
        EXPECT_EQ(0, c->encode(out)) << c->sub_type();
    }
    EXPECT_STREQ("ZbMachine", m.type_name());
    // A base partition doesn't give a type name of its own, so the general one shows.
    EXPECT_STREQ("Context", bp.type_name());
    EXPECT_EQ(MZ_ContextType, m.type());
}

// Covers the edges of the conversions: 42 and -1 lie outside their sets and give NAV, while a
// number cast straight into an enum skips the conversion and prints as <unknown>.
TEST(ZbTypesTest, ConversionsAndNames) {
    EXPECT_STREQ("FREE", enum_to_string(rm_to_ZbPartitionState_t(0)));
    EXPECT_STREQ("READY", enum_to_string(rm_to_ZbPartitionState_t(2)));
    EXPECT_STREQ("NAV", enum_to_string(rm_to_ZbPartitionState_t(42)));
    EXPECT_STREQ("TORUS", enum_to_string(rm_to_ZbConnection_t(1)));
    // PREFER_TORUS has no number in the control system and goes out as 0, MESH.
    EXPECT_EQ(0, ZbConnection_t_to_rm(ZB_PREFER_TORUS));
    EXPECT_STREQ("PREFER_TORUS", enum_to_string(ZB_PREFER_TORUS));
    EXPECT_STREQ("MINUS_X", enum_to_string(rm_to_ZbPort_t(1)));
    EXPECT_EQ(9, ZbPort_t_to_rm(rm_to_ZbPort_t(9)));
    EXPECT_STREQ("NAV", enum_to_string(rm_to_ZbPort_t(-1)));
    EXPECT_STREQ("Z", enum_to_string(rm_to_ZbSwitchDimension_t(2)));
    EXPECT_STREQ("NONE", enum_to_string(rm_to_ZbQuarter_t(4)));
    EXPECT_STREQ("HTC_LINUX_SMP", enum_to_string(ZB_HTC_LINUX_SMP));
    EXPECT_STREQ("RUNNING", enum_to_string(rm_to_ZbJobState_t(2)));
    EXPECT_STREQ("ERROR", enum_to_string(rm_to_ZbBPState_t(3)));
    EXPECT_STREQ("<unknown>", enum_to_string(static_cast<zb_node_mode_t>(9)));
    ZbBP bp;
    // Class 3 is 256 shifted left by 3, which is 2048 megabytes; class 7 is unknown and gives 0.
    bp.basePartitionCnodeMemory(3);
    EXPECT_EQ(2048, bp.get_real_memory());
    bp.basePartitionCnodeMemory(7);
    EXPECT_EQ(0, bp.get_real_memory());
}

}  // namespace
