// A step's attribute in one cluster: its items with and without map
// buffers, the 32-bit dispatch time, machines looked up by name, the
// factory hook, reference traces, cluster lists with attributes, and bad
// input.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "testing/ContextDump.h"
#include "coremz/model/ContextFactory.h"
#include "testing/LogCapture.h"
#include "coremz/model/MzClusterAttribute.h"
#include "coremz/model/MzMCluster.h"

namespace {

class ClusterAttributeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        live_at_start = Context::live_objects();
        node = new MzMachine("node1.west");
        Machine::add_machine(node);
    }
    void TearDown() override {
        EXPECT_EQ(node->display_ref(), 1);
        Machine::remove_machine(node);
        EXPECT_EQ(Context::live_objects(), live_at_start);
    }
    int live_at_start = 0;
    MzMachine *node = nullptr;
};

datum text_block(const char *text) {
    return datum{const_cast<char *>(text), static_cast<int>(std::strlen(text))};
}

std::string block_text(const datum *d) {
    return d ? std::string(d->dptr ? d->dptr : "", d->dsize) : "absent";
}

MzClusterAttribute *decode_attribute(WireRecord &w) { return decode_object<MzClusterAttribute>(w); }

TEST_F(ClusterAttributeTest, ItemsRoundTripWithTheMapsThatArePresent) {
    const struct {
        const char *job_map, *cred_map;
        int64_t dispatch, arrives;
    } cases[] = {
        {nullptr, nullptr, 1700000000, 1700000000},
        {nullptr, "cred-bytes", -5, -5},
        {"job-bytes", "cred-bytes", 0, 0},
        {"", nullptr, (int64_t{1} << 32) + 7, 7},                    // cut to 32 bits
        {"job-bytes", nullptr, int64_t{0x80000000}, -2147483648LL},  // widened with sign
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.job_map ? c.job_map : "-") << " "
                                        << (c.cred_map ? c.cred_map : "-") << " " << c.dispatch);
        MzClusterAttribute *a = new MzClusterAttribute();
        a->get_ref("test");
        a->state = 3;
        a->dispatchTime = c.dispatch;
        a->machines.add(*node)->_attribute->state(Status::RUNNING);
        datum jm = c.job_map ? text_block(c.job_map) : datum{},
              cm = c.cred_map ? text_block(c.cred_map) : datum{};
        a->setJobMap(c.job_map ? &jm : nullptr);
        a->setCredMap(c.cred_map ? &cm : nullptr);
        WireRecord w;
        ASSERT_TRUE(encode_element(w, a));
        MzClusterAttribute *got = decode_attribute(w);
        ASSERT_NE(got, nullptr);
        got->get_ref("test");
        EXPECT_EQ(got->state, 3);
        EXPECT_EQ(got->dispatchTime, c.arrives);
        EXPECT_EQ(block_text(got->jobMap()), c.job_map ? c.job_map : "absent");
        EXPECT_EQ(block_text(got->credMap()), c.cred_map ? c.cred_map : "absent");
        ASSERT_EQ(got->machines.count(), 1);
        UiLink<AttributedList<MzMachine, Status>::AttributedAssociation> *cur = nullptr;
        auto *assoc = got->machines._associations.next(cur);
        EXPECT_EQ(assoc->_object, node);  // looked up, not made
        EXPECT_EQ(assoc->_attribute->state_code, Status::RUNNING);
        got->rel_ref("test");
        a->rel_ref("test");
    }
}

TEST_F(ClusterAttributeTest, UnknownMachineFailsTheAttribute) {
    MzClusterAttribute sent;
    MzMachine *stranger = new MzMachine("stranger.west");
    sent.machines.add(*stranger);
    WireRecord w;
    ASSERT_TRUE(encode_element(w, &sent));
    EXPECT_EQ(decode_attribute(w), nullptr);
}

TEST_F(ClusterAttributeTest, FetchAndInsertByNumber) {
    MzClusterAttribute a;
    a.state = 4;
    a.dispatchTime = 99;
    Element *e = a.fetch(MZ_ClusterAttributeMachines);
    EXPECT_EQ(e, &a.machines);  // the set itself
    e = a.fetch(MZ_ClusterAttributeDispatchTime);
    int v = 0;
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->to_int(v));
    EXPECT_EQ(v, 99);
    e->deallocate();
    EXPECT_EQ(a.insert(MZ_ClusterAttributeState, Element::allocate_int(6)), 1);
    EXPECT_EQ(a.state, 6);
    EXPECT_EQ(a.insert(MZ_ClusterAttributeState, Element::allocate_string("six")), 0);
    EXPECT_EQ(a.state, 6);
}

// A daemon's attribute class, registered for type 76.
class DaemonAttribute : public MzClusterAttribute {
  public:
    static Context *createNew() { return new DaemonAttribute(); }
};

TEST_F(ClusterAttributeTest, DecodingBuildsTheRegisteredClass) {
    Context *plain = Context::allocate_context(MZ_ClusterAttribute);
    EXPECT_NE(dynamic_cast<MzClusterAttribute *>(plain), nullptr);
    EXPECT_EQ(dynamic_cast<DaemonAttribute *>(plain), nullptr);
    Element::discard(plain);

    ASSERT_EQ(
        context_factory()->add_context_allocator(MZ_ClusterAttribute, &DaemonAttribute::createNew),
        1);
    MzClusterAttribute sent;
    sent.state = 2;
    WireRecord w;
    ASSERT_TRUE(encode_element(w, &sent));
    MzClusterAttribute *got = decode_attribute(w);
    EXPECT_NE(dynamic_cast<DaemonAttribute *>(got), nullptr);
    Element::discard(got);
    context_factory()->add_context_allocator(MZ_ClusterAttribute, &MzClusterAttribute::createNew);
}

TEST_F(ClusterAttributeTest, ReferenceTracesNeedBothFlags) {
    for (uint64_t flags : {D_REFCOUNT | D_MUSTER, D_REFCOUNT}) {
        LogCapture log(D_ALWAYS | flags);
        MzClusterAttribute *a = new MzClusterAttribute();
        a->get_ref("holder");
        a->rel_ref(nullptr);
        std::vector<std::string> want;
        if (flags & D_MUSTER)
            want = {"+REF(MZCLUSTERATTRIBUTE): count incremented to 1, label holder.\n",
                    "-REF(MZCLUSTERATTRIBUTE): count decremented to 0, label NULL.\n"};
        EXPECT_EQ(log.lines(), want);
    }
}

// A cluster list with attributes only ever names clusters the process
// knows.
TEST_F(ClusterAttributeTest, ClusterListTakesOnlyKnownClusters) {
    MzMCluster *west = new MzMCluster("west");
    MzMCluster::add_cluster(west);
    for (int locate : {1, 0}) {
        SCOPED_TRACE(locate);
        AttributedList<MzMCluster, MzClusterAttribute> sender;
        sender._locate_by_key = locate;
        sender.add(*new MzMCluster("west"))->_attribute->state = 1;
        WireRecord w;
        ASSERT_TRUE(encode_element(w, &sender));
        AttributedList<MzMCluster, MzClusterAttribute> receiver;
        Element *target = &receiver;
        int rc;
        {
            MzStream in(&w.block, 1);
            rc = Element::route_decode(in, target);
        }
        if (locate) {
            ASSERT_EQ(rc, 1);
            ASSERT_EQ(receiver.count(), 1);
            UiLink<AttributedList<MzMCluster, MzClusterAttribute>::AttributedAssociation> *cur =
                nullptr;
            auto *assoc = receiver._associations.next(cur);
            EXPECT_EQ(assoc->_object, west);
            EXPECT_EQ(assoc->_attribute->state, 1);
            EXPECT_EQ(west->display_ref(), 2);
        } else {
            // Clusters are never made from a key.
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(receiver.count(), 0);
        }
        // An unknown cluster fails with the locate flag too.
        AttributedList<MzMCluster, MzClusterAttribute> other;
        other._locate_by_key = 1;
        other.add(*new MzMCluster("north"));
        WireRecord w2;
        ASSERT_TRUE(encode_element(w2, &other));
        AttributedList<MzMCluster, MzClusterAttribute> receiver2;
        MzStream in2(&w2.block, 1);
        Element *target2 = &receiver2;
        EXPECT_EQ(Element::route_decode(in2, target2), 0);
    }
    MzMCluster::remove_cluster(west);
}

TEST_F(ClusterAttributeTest, BadInputFailsCleanly) {
    MzClusterAttribute sent;
    sent.machines.add(*node);
    datum jm = text_block("job-map-bytes");
    sent.setJobMap(&jm);
    sent.setCredMap(&jm);
    WireRecord w;
    ASSERT_TRUE(encode_element(w, &sent));
    for (int n = 0; n < static_cast<int>(w.block.dsize); n += 4)
        EXPECT_EQ(decode_prefix<MzClusterAttribute>(w, n), nullptr) << n;

    // A map that claims more bytes than the record holds is refused before
    // anything is allocated for it.
    WireRecord bad;
    {
        MzStream out(&bad.block, 0);
        int type = MZ_ClusterAttribute, tag = MZ_ClusterAttributeJobMap;
        unsigned huge = 0x7ffffff0u;
        out.route(type);
        out.route(tag);
        out.route(huge);
        out.endofrecord(1);
    }
    EXPECT_EQ(decode_attribute(bad), nullptr);
}

}  // namespace
