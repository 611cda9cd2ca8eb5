// The meta messages and allocations on the wire: every class through an
// encode and a decode, with peers of both protocol versions.
#include "cm/state/MetaData.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "cm/state/MetaResourceAllocation.h"
#include "coremz/wire/MzStream.h"

namespace {

// Holds the encoded record between the two streams. The block starts null and the encoding stream
// fills it through the pointer it is given. It goes back through std::free, which accepts null, so
// a Wire that was never written to can be destroyed too.
struct Wire {
    datum block{nullptr, 0};
    ~Wire() { std::free(block.dptr); }
};

// Encodes obj as one record for a peer of version, then decodes a fresh
// object of the same class from it; null when either fails.
template <class T>
T *round_trip(T &obj, int version, bool *encoded = nullptr) {
    // Declared outside the encoder's scope because both streams work on its block; it has to
    // outlive the two of them.
    Wire w;
    {
        // The second argument picks the direction: 0 encodes, 1 decodes. The braces end the
        // encoder before the decoder starts on the same block.
        MzStream out(&w.block, 0);
        out.setRemoteVersion(version);
        bool ok = obj.routeFastPath(out) && out.endofrecord(1);
        if (encoded) *encoded = ok;
        if (!ok) return nullptr;
    }
    MzStream in(&w.block, 1);
    in.setRemoteVersion(version);
    // The static_cast relies on T having a createNew of its own. A class that only inherited its
    // base's would get a base object here, and the cast would be wrong.
    T *got = static_cast<T *>(T::createNew());
    // This reference passes to the caller, who ends it with rel_ref("test"). When decoding fails
    // it is dropped here instead, so a null result leaves nothing to release.
    got->get_ref("test");
    if (!got->routeFastPath(in)) {
        got->rel_ref("test");
        return nullptr;
    }
    return got;
}

// The arguments follow the order of the triples used below: {2, 4, 4} is two nodes with four tasks
// each in node set 4. No reference is taken, so the result should go straight into a list.
TaskNodeAllocation *node_set(int nodes, int tasks, int id) {
    auto *n = new TaskNodeAllocation();
    n->_node_count = nodes;
    n->_tasks_per_node = tasks;
    n->_node_set_id = id;
    return n;
}

// Each triple becomes one node set, appended in the order given so that sets_of can compare
// against the same sequence. The result carries no reference; the caller takes one or hands the
// object to a message.
MetaResourceAllocation *allocation(int start, int index,
                                   std::initializer_list<std::array<int, 3>> sets) {
    auto *a = new MetaResourceAllocation();
    a->_start_time_delta = start;
    a->_index_start_time_delta = index;
    for (const auto &s : sets) a->_task_allocations.insert_last(node_set(s[0], s[1], s[2]));
    return a;
}

// Turns the list back into triples so that a whole decoded share can be checked with one vector
// comparison, order included.
std::vector<std::array<int, 3>> sets_of(MetaResourceAllocation &a) {
    std::vector<std::array<int, 3>> out;
    // A null cursor starts the walk at the first element; next moves it on and returns null after
    // the last.
    UiLink<TaskAllocation> *cur = nullptr;
    while (TaskAllocation *t = a._task_allocations._list.next(cur)) {
        // An element of another class is left out, so a list decoded into the wrong class shows up
        // as a missing triple.
        auto *n = dynamic_cast<TaskNodeAllocation *>(t);
        if (n) out.push_back({n->_node_count, n->_tasks_per_node, n->_node_set_id});
    }
    return out;
}

// Each test must drop every reference it takes. An ASSERT that fails returns before the releases
// at the end of its test, so a live-object mismatch reported along with it may be just a
// consequence.
class MetaDataTest : public ::testing::Test {
  protected:
    void SetUp() override {
        register_meta_classes();
        // Counted after the registration, so that whatever registering leaves alive belongs to the
        // baseline and is not charged to the test.
        live_ = Context::live_objects();
    }
    // Nothing a test made or decoded outlives it.
    void TearDown() override { EXPECT_EQ(Context::live_objects(), live_); }
    int live_ = 0;
};

// Objects come from allocate_context by type number rather than from constructors, so the test
// also covers the registration of each class. No peer version is set, which leaves both streams at
// their default.
TEST_F(MetaDataTest, EveryPlainClassCarriesItsStepIdAndItsType) {
    const int plain[] = {META_DATA,
                         META_ORDER,
                         META_ORDER_UNASSIGN_RESOURCES,
                         META_ORDER_SYNCHRONIZE,
                         META_ORDER_UNSYNCHRONIZE,
                         META_RESPONSE,
                         META_RESPONSE_STEP_ARRIVED,
                         META_RESPONSE_SYNCHRONIZE};
    for (int type : plain) {
        SCOPED_TRACE(type);
        Context *c = Context::allocate_context(MZ_Type(type));
        auto *m = dynamic_cast<MetaData *>(c);
        ASSERT_NE(m, nullptr);
        m->get_ref("test");
        EXPECT_EQ(m->sub_type(), type);
        m->_step_id = "cm1.4.0";
        MzStream none;
        EXPECT_EQ(m->encode(none), 0);  // the fast path only
        Wire w;
        {
            MzStream out(&w.block, 0);
            ASSERT_TRUE(m->routeFastPath(out) && out.endofrecord(1));
        }
        MzStream in(&w.block, 1);
        MetaData *got = dynamic_cast<MetaData *>(Context::allocate_context(MZ_Type(type)));
        got->get_ref("test");
        ASSERT_TRUE(got->routeFastPath(in));
        EXPECT_STREQ(got->_step_id.data(), "cm1.4.0");
        Element *k1 = m->key(), *k2 = got->key();
        // The start values differ from each other and from 0, so a to_int that reported success
        // without writing its result would still fail the check.
        int v1 = -1, v2 = -2;
        EXPECT_TRUE(k1->to_int(v1) && k2->to_int(v2) && v1 == 0 && v2 == 0);
        // Both keys are 0, yet matches refuses: equal keys do not make two meta messages the same.
        EXPECT_FALSE(m->matches(k2));
        EXPECT_TRUE(m->enableRoute());
        // key() allocates a new Element at each call, and the caller has to discard it.
        Element::discard(k1);
        Element::discard(k2);
        got->rel_ref("test");
        m->rel_ref("test");
    }
}

// The object holds 64 bits but the wire carries an int. INT_MAX + 10 is 2147483657 and must arrive
// as 2147483647; plain truncation would turn it into -2147483639, a time far in the past. The
// first two cases show that values within range, negative ones included, pass unchanged.
TEST_F(MetaDataTest, DispatchTimesTravelAsOneWordClampedNeverWrapped) {
    const struct {
        int64_t sent, received;
    } cases[] = {
        {1700000000, 1700000000},
        {-5, -5},
        {int64_t(INT_MAX) + 10, INT_MAX},
        {int64_t(INT_MIN) - 10, INT_MIN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sent);
        auto *o = new MetaOrderStartStep();
        o->get_ref("test");
        o->_step_id = "cm1.1.0";
        o->_dispatch_time = c.sent;
        MetaOrderStartStep *got = round_trip(*o, 181);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->_dispatch_time, c.received);
        got->rel_ref("test");
        o->rel_ref("test");
    }
}

// Versions 180 and 181 lie on either side of the limit, so one loop covers a peer that gets no
// flags and one that does.
TEST_F(MetaDataTest, SchedulingAidFlagsTravelOnlyToPeersAbove180AndDecodingReplacesDeltas) {
    for (int version : {180, 181}) {
        SCOPED_TRACE(version);
        auto *o = new MetaResponseSchedulingAid();
        o->get_ref("test");
        o->_resource_consume_time_deltas.insert(10);
        o->_resource_consume_time_deltas.insert(20);
        o->_resource_release_time_deltas.insert(30);
        o->_flags = 1;
        MetaResponseSchedulingAid *got = round_trip(*o, version);
        ASSERT_NE(got, nullptr);
        ASSERT_EQ(got->_resource_consume_time_deltas.size(), 2);
        EXPECT_EQ(got->_resource_consume_time_deltas[1], 20);
        ASSERT_EQ(got->_resource_release_time_deltas.size(), 1);
        // For version 180 the 0 is the fresh object's own initial value, as nothing on the wire
        // sets it.
        EXPECT_EQ(got->_flags, version > 180 ? 1 : 0);
        got->rel_ref("test");

        // Decoding into an object that holds deltas leaves only the new ones.
        Wire w;
        {
            MzStream out(&w.block, 0);
            out.setRemoteVersion(version);
            ASSERT_TRUE(o->routeFastPath(out) && out.endofrecord(1));
        }
        auto *full = new MetaResponseSchedulingAid();
        full->get_ref("test");
        // Five stale deltas against one on the wire: a decoder that appended would end with six.
        for (int i = 0; i < 5; i++) full->_resource_release_time_deltas.insert(i);
        // 7 is neither the 1 that is sent nor the initial 0, so the check below can tell a field
        // left alone from one overwritten or reset.
        full->_flags = 7;
        MzStream in(&w.block, 1);
        // Both ends must be set to the same version. A decoder at 181 would look for flags that an
        // encoder at 180 never wrote.
        in.setRemoteVersion(version);
        ASSERT_TRUE(full->routeFastPath(in));
        EXPECT_EQ(full->_resource_release_time_deltas.size(), 1);
        EXPECT_EQ(full->_flags, version > 180 ? 1 : 7);
        full->rel_ref("test");
        o->rel_ref("test");
    }
    auto *m = new MetaOrderScheduleMaxSubStep();
    m->get_ref("test");
    m->_proposed_start_time_deltas.insert(0);
    m->_proposed_start_time_deltas.insert(600);
    MetaOrderScheduleMaxSubStep *got = round_trip(*m, 181);
    ASSERT_NE(got, nullptr);
    ASSERT_EQ(got->_proposed_start_time_deltas.size(), 2);
    EXPECT_EQ(got->_proposed_start_time_deltas[1], 600);
    got->rel_ref("test");
    m->rel_ref("test");
}

// The nested message's class is known to the receiver only from the tag, so the dynamic_casts
// below check that the tag led to the right class before any field is compared.
TEST_F(MetaDataTest, EnvelopesCarryTheirNestedMessageOrNone) {
    // An order envelope around an assignment with two node sets.
    auto *env = new MetaOrderForScheduling();
    env->get_ref("test");
    env->_step_id = "cm1.2.0";
    auto *assign = new MetaOrderAssignResources();
    assign->_step_id = "cm1.2.0";
    // The totals expected below come from these sets: 2 * 4 + 1 * 2 = 10 tasks, and 2 + 1 = 3
    // nodes.
    MetaResourceAllocation *a = allocation(60, 2, {{2, 4, 4}, {1, 2, 2}});
    assign->setAllocation(a);
    env->setMetaData(assign);
    MetaOrderForScheduling *got = round_trip(*env, 181);
    ASSERT_NE(got, nullptr);
    auto *ga = dynamic_cast<MetaOrderAssignResources *>(got->_meta_data);
    ASSERT_NE(ga, nullptr);
    ASSERT_NE(ga->_meta_resource_allocation, nullptr);
    EXPECT_EQ(ga->_meta_resource_allocation->_start_time_delta, 60);
    EXPECT_EQ(ga->_meta_resource_allocation->_index_start_time_delta, 2);
    EXPECT_EQ(sets_of(*ga->_meta_resource_allocation),
              (std::vector<std::array<int, 3>>{{2, 4, 4}, {1, 2, 2}}));
    EXPECT_EQ(ga->_meta_resource_allocation->computeTotalTasks(), 10);
    EXPECT_EQ(ga->_meta_resource_allocation->getNodeCount(), 3u);
    got->rel_ref("test");

    // A response envelope around offers of two allocations.
    auto *renv = new MetaResponseForScheduling();
    renv->get_ref("test");
    auto *offer = new MetaResponseMaxSubStep();
    MetaResourceAllocation *b = allocation(0, 0, {{3, 1, 1}});
    // The same allocation is still held by the assignment inside env, so it is shared between two
    // messages from here on. That is why env is released only at the end of the test.
    offer->_max_sub_steps.insert_last(a);
    offer->_max_sub_steps.insert_last(b);
    renv->setMetaData(offer);
    MetaResponseForScheduling *rgot = round_trip(*renv, 181);
    ASSERT_NE(rgot, nullptr);
    auto *go = dynamic_cast<MetaResponseMaxSubStep *>(rgot->_meta_data);
    ASSERT_NE(go, nullptr);
    EXPECT_EQ(go->_max_sub_steps.count(), 2);
    rgot->rel_ref("test");

    // Without a nested message: a tag of 0, decoded into an envelope whose
    // old nested message goes.
    renv->setMetaData(nullptr);
    Wire w;
    {
        MzStream out(&w.block, 0);
        ASSERT_TRUE(renv->routeFastPath(out) && out.endofrecord(1));
    }
    auto *holder = new MetaResponseForScheduling();
    holder->get_ref("test");
    // A message for the decoder to displace. It must be released as well as unlinked, or the live
    // count in TearDown would stay one too high.
    holder->setMetaData(new MetaResponseStepArrived());
    MzStream in(&w.block, 1);
    ASSERT_TRUE(holder->routeFastPath(in));
    EXPECT_EQ(holder->_meta_data, nullptr);
    holder->rel_ref("test");
    renv->rel_ref("test");
    env->rel_ref("test");
}

// Encoding changes the sender here: o starts without an allocation and has one after the round
// trip, which is why o is checked as well as the decoded copy.
TEST_F(MetaDataTest, AnAssignmentWithoutAllocationSendsAnEmptyOneAndKeepsIt) {
    auto *o = new MetaOrderAssignResources();
    o->get_ref("test");
    MetaOrderAssignResources *got = round_trip(*o, 181);
    ASSERT_NE(o->_meta_resource_allocation, nullptr);
    ASSERT_NE(got, nullptr);
    ASSERT_NE(got->_meta_resource_allocation, nullptr);
    EXPECT_EQ(got->_meta_resource_allocation->_task_allocations.count(), 0);
    EXPECT_EQ(got->_meta_resource_allocation->_start_time_delta, 0);
    got->rel_ref("test");
    o->rel_ref("test");
}

// The records are written by hand, field by field in the order an envelope reads them: its step
// id, the tag, then the nested message's fields.
TEST_F(MetaDataTest, ABadTagOrAShortRecordFailsTheRouting) {
    const struct {
        const char *what;
        int tag;  // written after the step id
        bool truncate;
    } cases[] = {
        {"a tag naming no class", 9999, false},
        {"a tag naming a class that is no meta message", META_RESOURCE_ALLOCATION, false},
        {"a record that ends inside the nested message", META_ORDER_START_STEP, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Wire w;
        {
            MzStream out(&w.block, 0);
            // route takes its argument by reference in both directions, so the values have to be
            // in variables.
            string id("cm1.3.0");
            int tag = c.tag;
            ASSERT_TRUE(out.route(id) && out.route(tag));
            if (!c.truncate) {
                // With a string and an int after the tag the record does not end at the tag, so
                // the first two cases fail over the tag itself and not for want of data.
                string inner("cm1.3.0");
                int t = 5;
                ASSERT_TRUE(out.route(inner) && out.route(t));
            }
            ASSERT_TRUE(out.endofrecord(1));
        }
        auto *env = new MetaOrderForScheduling();
        env->get_ref("test");
        MzStream in(&w.block, 1);
        EXPECT_FALSE(env->routeFastPath(in));
        // A message of no meta class is not kept; a short one is (the
        // whole transaction fails with it).
        if (!c.truncate) {
            EXPECT_EQ(env->_meta_data, nullptr);
        }
        env->rel_ref("test");
    }
    // An empty record: even the step id fails.
    Wire w;
    {
        // Ending a record with nothing routed still produces a valid block, which leaves the
        // decoder with no first field to read.
        MzStream out(&w.block, 0);
        ASSERT_TRUE(out.endofrecord(1));
    }
    auto *m = new MetaResponseStepArrived();
    m->get_ref("test");
    MzStream in(&w.block, 1);
    EXPECT_FALSE(m->routeFastPath(in));
    m->rel_ref("test");
}

// Shows both side effects of format: out is replaced, so "old text" must vanish, while prefix is
// left extended for the caller. A node set prints its id first and its node count last, the
// reverse of the order on the wire.
TEST_F(MetaDataTest, FormatDumpsTheShareAndIndentsEachCallDeeper) {
    MetaResourceAllocation *a = allocation(30, 1, {{2, 4, 4}});
    a->get_ref("test");
    a->_cluster_name = "east";
    string out("old text"), prefix("  ");
    a->format(out, prefix);
    EXPECT_STREQ(out.data(),
                 "  >>>>>>>>>>>>>> MetaResourceAllocation <<<<<<<<<<<<<<<\n"
                 "  Cluster Name          = east\n"
                 "  Start time            = 30\n"
                 "  Index start time      = 1\n"
                 "  \t>>>NodeSetId    = 4\n"
                 "  \t>>>TasksPerNode = 4\n"
                 "  \t>>>NodeCount    = 2\n"
                 "\n");
    EXPECT_STREQ(prefix.data(), "  \t>>>");
    // Called with the prefix the first call left behind: the heading lines now start with one
    // "\t>>>" after the spaces, and the node set lines with two.
    a->format(out, prefix);
    EXPECT_EQ(std::string(out.data()).find("  \t>>>\t>>>NodeSetId    = 4\n") != std::string::npos,
              true);
    a->rel_ref("test");
}

}  // namespace
