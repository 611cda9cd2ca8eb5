// The schedd's per-cluster attribute of a step: which items each route
// writes, what insert stores, and moving a machine to the front.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "coremz/model/MzMachine.h"
#include "coremz/model/Status.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "schedd/records/QdClusterAttribute.h"
#include "schedd/records/QdStep.h"
#include "testing/ContextDump.h"

namespace {

// Records the item numbers it reads.
class Recorder : public QdClusterAttribute {
  public:
    // Notes the number before the real decode runs, so seen keeps the arrival order and also shows
    // an item whose decode then fails.
    int decode(MZ_Specification specno, MzStream &s) override {
        seen.push_back(specno);
        return QdClusterAttribute::decode(specno, s);
    }
    std::vector<int> seen;
};

// Holds three machines for the whole test, each under a reference of its own, so that attributes
// released between cases do not take the machines with them.
class ClusterAttributeRouteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char *n : {"n1", "n2", "n3"}) {
            MzMachine *m = new MzMachine(string(n));
            m->get_ref("test");
            nodes.push_back(m);
        }
    }
    void TearDown() override {
        for (MzMachine *m : nodes) m->rel_ref("test");
    }
    // Writes a under the route flag and reads it back into r; false when
    // either side failed.
    static bool round_trip(QdClusterAttribute *a, uint32_t flag, Recorder &r) {
        WireRecord w;
        {
            // The writing stream has a scope of its own and is gone before the reading stream
            // opens on the same block.
            MzStream out(&w.block, 0);
            out.setRouteFlag(flag);
            Element *e = a;
            if (!Element::route_encode(out, e)) return false;
            out.endofrecord(1);
        }
        MzStream in(&w.block, 1);
        in.setRouteFlag(flag);
        Element *target = &r;
        return Element::route_decode(in, target) != 0;
    }
    std::vector<std::string> names(QdClusterAttribute &a) {
        std::vector<std::string> out;
        UiLink<AttributedList<MzMachine, Status>::AttributedAssociation> *cur = nullptr;
        while (auto *e = a.machines._associations.next(cur))
            out.push_back(e->_object->name().data());
        return out;
    }
    std::vector<MzMachine *> nodes;
};

TEST_F(ClusterAttributeRouteTest, EachRouteWritesItsItems) {
    char job[] = "job-map", cred[] = "cred-map";
    // The sizes 7 and 8 leave out the terminating zero, so only the text itself belongs to a
    // buffer.
    datum jm{job, 7}, cm{cred, 8};
    // Each row lists the items in the order they must arrive: the buffers follow the dispatch
    // time, so 41505 stands before 41503 and 41504. The last three rows set buffers that must not
    // arrive at all.
    const struct {
        const char *what;
        uint32_t flag;
        bool job_map, cred_map;
        std::vector<int> items;
    } cases[] = {
        {"full, no buffers", QdStep::FULL_FORM_ROUTE_FLAG, false, false, {41501, 41502, 41505}},
        {"full, credential map only",
         QdStep::FULL_FORM_ROUTE_FLAG,
         false,
         true,
         {41501, 41502, 41505, 41504}},
        {"full, both maps",
         QdStep::FULL_FORM_ROUTE_FLAG,
         true,
         true,
         {41501, 41502, 41505, 41503, 41504}},
        {"job query", QdStep::JOB_QUERY_ROUTE_FLAG, true, true, {41502}},
        {"resend of all jobs", QdStep::RESEND_ALL_ROUTE_FLAG, true, true, {}},
        {"start order", QdStep::START_ORDER_ROUTE_FLAG, true, false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QdClusterAttribute *a = new QdClusterAttribute();
        a->get_ref("test");
        a->state = 2;
        a->dispatchTime = 1700000123;
        a->machines.add(*nodes[0]);
        a->machines.add(*nodes[1]);
        if (c.job_map) a->setJobMap(&jm);
        if (c.cred_map) a->setCredMap(&cm);
        // A fresh reader for each case, so whatever it holds afterwards came off the wire or is a
        // default.
        Recorder got;
        ASSERT_TRUE(round_trip(a, c.flag, got));
        EXPECT_EQ(c.items, got.seen);
        bool machines = std::find(c.items.begin(), c.items.end(), 41502) != c.items.end();
        std::vector<std::string> expected;
        if (machines) expected = {"n1", "n2"};
        EXPECT_EQ(expected, names(got));
        bool full = c.flag == QdStep::FULL_FORM_ROUTE_FLAG;
        // Only 41505 carries the time, so a reader of the shorter forms keeps 0.
        EXPECT_EQ(full ? 1700000123 : 0, got.dispatchTime);
        // The state is stored from 40006 only.
        EXPECT_EQ(0, got.state);
        EXPECT_EQ(full && c.job_map, got.jobMap() != nullptr);
        EXPECT_EQ(full && c.cred_map, got.credMap() != nullptr);
        if (got.credMap() && full) {
            EXPECT_EQ("cred-map", std::string(got.credMap()->dptr, got.credMap()->dsize));
        }
        a->rel_ref("test");
    }
}

// Each row gives insert one number and checks both fields. 40006 stores 3 as the state, while the
// attribute's own state number accepts the 3 and leaves the state at 0; -7 as a dispatch time
// stays -7 in 64 bits, and an integer sent under the machines' number changes neither field.
TEST_F(ClusterAttributeRouteTest, InsertStoresTheStateFrom40006AndTheDispatchTimeWidened) {
    const struct {
        MZ_Specification item;
        int value;
        int state;
        int64_t dispatch;
    } cases[] = {
        {MZ_StepRecordedState, 3, 3, 0},
        {MZ_ClusterAttributeState, 3, 0, 0},
        {MZ_ClusterAttributeDispatchTime, -7, 0, -7},
        {MZ_ClusterAttributeMachines, 9, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.item));
        QdClusterAttribute a;
        EXPECT_EQ(1, a.insert(c.item, Element::allocate_int(c.value)));
        EXPECT_EQ(c.state, a.state);
        EXPECT_EQ(c.dispatch, a.dispatchTime);
    }
    // The dispatch time goes out in 32 bits: clamped, never wrapped.
    const struct {
        // Cut to its low 32 bits, 0x100000005 would become 5 and look like a valid early time; the
        // clamp sends 2147483647 instead, and the negative value gives -2147483648.
        int64_t time;
        int sent;
    } times[] = {{1700000000, 1700000000},
                 {INT64_C(0x100000005), INT32_MAX},
                 {-INT64_C(0x100000005), INT32_MIN}};
    for (const auto &t : times) {
        QdClusterAttribute d;
        d.dispatchTime = t.time;
        Element *e = d.fetch(MZ_ClusterAttributeDispatchTime);
        int v = 0;
        ASSERT_TRUE(e && e->to_int(v));
        EXPECT_EQ(t.sent, v) << t.time;
        // fetch makes a new element for the time, and the caller discards it.
        Element::discard(e);
    }
    QdClusterAttribute a;
    EXPECT_EQ(nullptr, a.fetch(MZ_StepNumber));
    // This fetch hands out the attribute's own machine list, not a copy, so it must not be
    // discarded.
    Element *m = a.fetch(MZ_ClusterAttributeMachines);
    EXPECT_EQ(static_cast<Element *>(&a.machines), m);
}

TEST_F(ClusterAttributeRouteTest, MoveMachineToFrontKeepsTheStatus) {
    const struct {
        int move;  // index into nodes, -1: a machine not in the set
        int rc;
        std::vector<std::string> order;
    } cases[] = {
        {0, 1, {"n1", "n2", "n3"}},
        {1, 1, {"n2", "n1", "n3"}},
        {2, 1, {"n3", "n1", "n2"}},
        {-1, 0, {"n1", "n2", "n3"}},
    };
    MzMachine *stranger = new MzMachine(string("elsewhere"));
    stranger->get_ref("test");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.move);
        QdClusterAttribute *a = new QdClusterAttribute();
        a->get_ref("test");
        // The statuses 10, 11 and 12 mark the machines: after n3 moves to the front its status
        // must still read 12, which a fresh status would not.
        for (int i = 0; i < 3; i++) a->machines.add(*nodes[i])->_attribute->state(10 + i);
        // Row -1 uses a machine outside the set: the move returns 0 and the order stays n1, n2,
        // n3.
        MzMachine *m = c.move < 0 ? stranger : nodes[c.move];
        EXPECT_EQ(c.rc, a->moveMachineToFront(m));
        EXPECT_EQ(c.order, names(*a));
        if (c.move >= 0) {
            ASSERT_NE(nullptr, a->machineStatus(m));
            EXPECT_EQ(10 + c.move, a->machineStatus(m)->state_code);
        }
        a->rel_ref("test");
    }
    stranger->rel_ref("test");
}

}  // namespace
