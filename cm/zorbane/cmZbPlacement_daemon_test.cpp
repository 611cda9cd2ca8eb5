// Placing Zorbane steps against a running simulator of 2x2x2 base
// partitions of 512 compute nodes: the size rules (small parts, whole base
// partitions, the configured minimum), shapes and their limits, named
// partitions refused without falling back, reusable partitions, small
// parts packed where small partitions already run; and the comparison of
// candidates by the reusable partitions they break.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cm/scheduler/Scheduler.h"
#include "cm/state/ClassRec.h"
#include "cm/state/cmStep.h"
#include "cm/testing/ZbSimFixture.h"
#include "cm/zorbane/cmZbCycleStart.h"
#include "cm/zorbane/cmZbPartition.h"
#include "cm/zorbane/cmZbPartitionManager.h"
#include "cm/zorbane/cmZbPlacement.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "util/VirtualSpaces.h"

namespace {

// Both partition records are appended as text lines after the generated ones. MZREUSE covers R000
// and R001, two base partitions of 512, so it offers 1024 nodes, the size the reuse test asks for.
// The whole machine is 2*2*2 base partitions, or 4096 nodes.
std::string machine() {
    return zbsim::generate(2, 2, 2) +
           // Ours, booted and idle: reusable.
           "partition id=MZREUSE state=2 conn=0 desc=Mirozen%20Partition small=0 owner=root "
           "bps=R000,R001 ionodesets=8\n"
           // Somebody else's, free, owned by root alone.
           "partition id=OTHER1 state=0 conn=0 desc=Site%20Partition small=0 owner=root "
           "bps=R110 ionodesets=8\n";
}

// The default constructor hands machine() to the explicit one, so a derived fixture can run the
// same tests on another description. pm is built from t.model and therefore needs t to be complete
// first.
struct Placement : ::testing::Test {
    Placement() : Placement(machine()) {}
    explicit Placement(const std::string &description) : t(description), pm(t.model.get()) {}
    // The reasons, the reuse flag and the minimum size are statics shared by the whole test
    // program, so a test that changed them would otherwise affect the next one.
    // ASSERT_NO_FATAL_FAILURE is needed because a fatal failure inside startPartitions() returns
    // from that function alone and SetUp would carry on.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(t.startPartitions(pm));
        SchedulingReasons::clear();
        cmZbCycleStart::partition_reuse = false;
        step.job_type = 4;
        step.JobIsZorbane = 1;
        step._class_rec = &klass;
        // step is a member of the fixture, not a heap object. The reference taken here is held
        // through the whole test and TearDown does not give it back.
        step.get_ref("test");
    }
    // Releases the last placement while the partition manager and the model still exist, since
    // members are destroyed only after TearDown. The class pointer is cleared as well, because
    // klass belongs to the fixture and not to the step.
    void TearDown() override {
        if (slot != nullptr) slot->rel_ref("test");
        slot = nullptr;
        step._class_rec = nullptr;
        cmZbCycleStart::partition_reuse = false;
        cmZbPlacement::min_partition_size = 0;
        SchedulingReasons::clear();
    }
    // Each call drops the partition of the previous call first, so a test can place in a loop
    // without keeping references. slot is null when the placement starts and is filled through the
    // constructor argument; after a refusal the tests expect it to be null still.
    int place(int whatfor = 0) {
        if (slot != nullptr) slot->rel_ref("test");
        slot = nullptr;
        cmZbPlacement p(t.model.get(), &pm, slot);
        return p.schedule(&step, whatfor);
    }
    // Takes the complete message with its newline. Tests that know just a part of a message search
    // the text of reasons() or the single entries instead.
    bool reason(const std::string &text) { return SchedulingReasons::has(text.c_str()); }
    // The entries are joined without a separator because the messages bring their own newlines.
    // The tests print this text when an expectation fails.
    std::string reasons() {
        std::string all;
        for (const string &r : SchedulingReasons::reasons) all += r.data();
        return all;
    }

    // Declaration order matters here: members are initialized from top to bottom, and pm takes its
    // model from t. Moving pm above t would read t.model before it is constructed.
    cmZbTestMachine t;
    cmZbPartitionManager pm;
    ClassRec klass{"batch"};
    cmStep step;
    // The result of the latest place(): null before the first call and after a refusal, otherwise
    // a partition whose reference the next place() or TearDown releases.
    cmZbPartition *slot = nullptr;
};

TEST_F(Placement, SizesGiveSmallPartsWholeBasePartitionsOrARefusal) {
    // got_size to cards describe the partition expected when rc is 0. cards counts slot->ncs,
    // which lists node cards for small partitions and stays empty for whole base partitions. For
    // example, 200 becomes two quarters of 128, so 256 nodes on 8 cards of 32, while 600 needs two
    // base partitions and lists no card.
    struct Case {
        const char *what;
        int size, minimum, conn;
        int rc, got_size, small, bps, cards;
        const char *why;
    } cases[] = {
        {"16: one I/O node's share", 16, 0, ZB_MESH, 0, 16, 1, 1, 1, nullptr},
        {"32: one node card", 32, 0, ZB_PREFER_TORUS, 0, 32, 1, 1, 1, nullptr},
        {"100 rounds to a quarter", 100, 0, ZB_MESH, 0, 128, 1, 1, 4, nullptr},
        {"200 to two quarters", 200, 0, ZB_MESH, 0, 256, 1, 1, 8, nullptr},
        {"600 to two base partitions", 600, 0, ZB_MESH, 0, 1024, 0, 2, 0, nullptr},
        {"the minimum 1024 over a request of 100", 100, 1024, ZB_MESH, 0, 1024, 0, 2, 0, nullptr},
        {"the whole machine as a torus", 4096, 0, ZB_TORUS, 0, 4096, 0, 8, 0, nullptr},
        {"more than the machine", 5000, 0, ZB_MESH, -1, 0, 0, 0, 0,
         "request more c-nodes than this machine physically contains (step req 5000, zb has "
         "4096).\n"},
        {"a small torus", 32, 0, ZB_TORUS, -1, 0, 0, 0, 0,
         "zb_connection=TORUS not supported for small partitions.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Without this a reason left by an earlier case could satisfy the check of a later one.
        SchedulingReasons::clear();
        step.editStepVars().zb_size = c.size;
        step.editStepVars().zb_connection = c.conn;
        // The minimum replaces a smaller request before small or whole is decided: 100 alone gives
        // a quarter of 128, but with a minimum of 1024 it gives two whole base partitions. Zero
        // leaves the request as it is.
        cmZbPlacement::min_partition_size = c.minimum;
        // ASSERT, not EXPECT, since the lines below depend on whether slot was filled.
        ASSERT_EQ(c.rc, place()) << reasons();
        if (c.why != nullptr) {
            EXPECT_TRUE(reason(c.why)) << reasons();
        }
        if (c.rc != 0) {
            EXPECT_EQ(nullptr, slot);
            continue;
        }
        ASSERT_NE(nullptr, slot);
        EXPECT_EQ(c.got_size, slot->size);
        EXPECT_EQ(c.small, slot->small);
        EXPECT_EQ(c.bps, int(slot->bps.size()));
        EXPECT_EQ(c.cards, int(slot->ncs.size()));
        // A small partition is a mesh even when the step prefers a torus, as in the case of 32. A
        // partition of whole base partitions is a torus here only for an explicit ZB_TORUS.
        EXPECT_EQ(c.small ? ZB_MESH : c.conn == ZB_TORUS ? ZB_TORUS : ZB_MESH, slot->connection);
        EXPECT_EQ("", std::string(slot->id.data()));  // named only at the start
        EXPECT_TRUE(slot->made_by_negotiator);
        // Guards against the same base partition being listed twice, which a count of 2 would not
        // reveal.
        if (c.bps == 2) {
            EXPECT_NE(slot->bps[0], slot->bps[1]);
        }
    }
}

TEST_F(Placement, ShapesAreCheckedAgainstTheTablesAndTheMachine) {
    // The first two cases fail at different limits. A side of 12 is over the supported 11 whatever
    // the machine is, while 3x1x1 is within that limit but longer than this machine's sides of 2.
    // 1x2x1 is also placed with rotation allowed.
    struct Case {
        int x, y, z, rotate, rc;
        const char *why;
    } cases[] = {
        {12, 1, 1, 0, -1,
         "Shape 12x1x1 does not fit maximal supported configuration (side<=11).\n"},
        {3, 1, 1, 0, -1, "shape 3x1x1 does not fit machine 2x2x2.\n"},
        {2, 1, 1, 0, 0, nullptr},
        {1, 2, 1, 1, 0, nullptr},
        {2, 2, 2, 0, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "x" + std::to_string(c.y) + "x" + std::to_string(c.z));
        SchedulingReasons::clear();
        // The size is zeroed so that the shape alone decides what is placed.
        step.editStepVars().zb_size = 0;
        step.editStepVars().zb_shape.x = c.x;
        step.editStepVars().zb_shape.y = c.y;
        step.editStepVars().zb_shape.z = c.z;
        step.editStepVars().zb_rotate = c.rotate;
        ASSERT_EQ(c.rc, place()) << reasons();
        if (c.why != nullptr) {
            EXPECT_TRUE(reason(c.why)) << reasons();
        }
        if (c.rc == 0) {
            ASSERT_NE(nullptr, slot);
            // The product of the sides is the same for every rotation, so the check holds
            // whichever one was taken: 2x2x2 must give 8 base partitions and 4096 nodes.
            EXPECT_EQ(c.x * c.y * c.z * 512, slot->size);
            EXPECT_EQ(c.x * c.y * c.z, int(slot->bps.size()));
        }
    }
    // Nothing asked for.
    SchedulingReasons::clear();
    // y and z still hold 2 from the last case. A zero x is enough for the shape to count as not
    // requested, and with size 0 and no partition name nothing is left to place.
    step.editStepVars().zb_shape.x = 0;
    EXPECT_EQ(-1, place());
    EXPECT_TRUE(reason("Job did not request partition/size/shape\n")) << reasons();
}

TEST_F(Placement, ANamedPartitionIsRefusedWithItsReasonAndNothingElseIsTried) {
    // The three names are refused for different causes: no such partition, one that exists but is
    // reusable, and one that exists but is closed to this user. The step has no job here, which is
    // why the user name in the last message is empty.
    struct Case {
        const char *name, *why;
    } cases[] = {
        {"NOPE", "Requested partition NOPE not in Vaultbase\n"},
        {"MZREUSE", "Explicitly requested reusable partition MZREUSE. Not allowed.\n"},
        // The job's owner (none here) is neither its owner nor a listed user.
        {"OTHER1", "User \"\" is not allowed to use requested partition \"OTHER1\".\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SchedulingReasons::clear();
        step.editStepVars().zb_partition = c.name;
        step.editStepVars().zb_size = 1024;  // would fit: never tried
        EXPECT_EQ(-1, place());
        EXPECT_EQ(nullptr, slot);
        EXPECT_TRUE(reason(c.why)) << reasons();
    }
    step.editStepVars().zb_partition = "";
}

TEST_F(Placement, AClassLimitedToSomeBasePartitionsIsPlacedOnlyThere) {
    // Two names separated by a blank, so the class can use at most 2*512 = 1024 nodes. The case of
    // 2048 needs four base partitions and has to fail although the machine has eight.
    klass.setZbBasePartitions("R010 R011");
    struct Case {
        const char *what;
        int size, conn, rc;
        const char *why;
    } cases[] = {
        {"a small part", 32, ZB_MESH, 0, nullptr},
        {"a quarter", 128, ZB_MESH, 0, nullptr},
        {"one base partition", 512, ZB_MESH, 0, nullptr},
        {"the two it may use", 1024, ZB_MESH, 0, nullptr},
        {"more than the two", 2048, ZB_MESH, -1, "cannot be used by job class.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SchedulingReasons::clear();
        step.editStepVars().zb_size = c.size;
        step.editStepVars().zb_connection = c.conn;
        ASSERT_EQ(c.rc, place()) << reasons();
        if (c.rc != 0) {
            EXPECT_EQ(nullptr, slot);
            // why holds just the end of the message, so it is searched for in the joined text and
            // not looked up as an entry.
            EXPECT_NE(std::string::npos, reasons().find(c.why)) << reasons();
            continue;
        }
        ASSERT_NE(nullptr, slot);
        // Small partitions are covered too, because they list the base partition that holds their
        // cards in bps.
        for (cmZbBP *bp : slot->bps) {
            const std::string id = bp->id.data();
            EXPECT_TRUE(id == "R010" || id == "R011") << id;
        }
    }
    // Without the keyword the same 2048 finds its base partitions.
    klass.setZbBasePartitions(nullptr);
    // Four of the eight base partitions are now enough. The connection is still ZB_MESH from the
    // last case, so the class limit is the one thing that differs from the refusal above.
    step.editStepVars().zb_size = 2048;
    EXPECT_EQ(0, place()) << reasons();
}

TEST_F(Placement, WithReuseOnAFittingReusablePartitionIsTakenFirst) {
    // The pointer is kept to compare identities later: reuse means that slot is the manager's own
    // object and not a new partition with the same base partitions.
    cmZbPartition *reusable = pm.findPartition("MZREUSE");
    ASSERT_NE(nullptr, reusable);
    ASSERT_TRUE(reusable->made_by_negotiator);
    step.editStepVars().zb_size = 1024;
    step.editStepVars().zb_connection = ZB_MESH;
    // The flag is off after SetUp, so reusable partitions are not considered until it is set here.
    cmZbCycleStart::partition_reuse = true;
    ASSERT_EQ(0, place());
    EXPECT_EQ(reusable, slot);
    // A TORUS request cannot take a MESH partition; a size it does not
    // have neither.
    step.editStepVars().zb_connection = ZB_TORUS;
    // Placement still succeeds, with a different partition. Each of the following checks alters
    // one part of the request that matched, so each shows that this part is required.
    ASSERT_EQ(0, place());
    EXPECT_NE(reusable, slot);
    step.editStepVars().zb_connection = ZB_MESH;
    // A size of 512 would fit inside the 1024 of MZREUSE, yet the partition is passed over: the
    // size has to match, not merely suffice.
    step.editStepVars().zb_size = 512;
    ASSERT_EQ(0, place());
    EXPECT_NE(reusable, slot);
    // Reuse off: a new partition.
    cmZbCycleStart::partition_reuse = false;
    step.editStepVars().zb_size = 1024;
    ASSERT_EQ(0, place());
    EXPECT_NE(reusable, slot);
}

TEST_F(Placement, SmallPartsArePackedOntoTheBusiestBasePartition) {
    // A 32 already runs on a card of R101: the next 32 goes there too.
    cmZbBP *busy = t.bp("R101");
    ASSERT_NE(nullptr, busy);
    // Stands for a running job of 32 nodes, built by hand: one base partition, and as its card the
    // first one of the second quarter. The test holds its own reference to it until the end.
    cmZbPartition *p = new cmZbPartition(t.model.get());
    p->get_ref("test");
    p->small = 1;
    p->size = 32;
    p->bps.push_back(busy);
    p->ncs.push_back(busy->quarters[1].nodeCards[0]);
    // The requirements of p are set up and counted before they are taken from the real resources,
    // because the third call works from those counts. After it the placement sees the card as
    // occupied.
    t.model->initializeRequirementsOnResources(p);
    t.model->increaseRequirementsOnResourcesBy(p);
    t.model->decreaseRealResourcesByRequirements(&step, p);
    step.editStepVars().zb_size = 32;
    step.editStepVars().zb_connection = ZB_MESH;
    ASSERT_EQ(0, place()) << reasons();
    ASSERT_EQ(1u, slot->bps.size());
    // Any of the eight base partitions has room for 32 nodes. Choosing the one already in use
    // leaves the other seven whole for large requests.
    EXPECT_EQ(busy, slot->bps[0]);
    // In the quarter that is already busy, on another card.
    ASSERT_EQ(1u, slot->ncs.size());
    EXPECT_EQ(busy->quarters[1].nodeCards[1], slot->ncs[0]);
    // place() has run since the requirements were counted, so they are set up again for p before
    // its resources are given back.
    t.model->initializeRequirementsOnResources(p);
    t.model->increaseRequirementsOnResourcesBy(p);
    t.model->increaseRealResourcesByRequirements(p);
    p->step = nullptr;
    p->rel_ref("test");
}

// One base partition whose quarters are uneven: Q1's cards have no I/O
// node, Q2 lists three cards of one each, Q3 four of five each, Q4 four of
// three each.
std::string uneven_machine() {
    // Keeps the generated description except for its node cards, which are replaced by the cards
    // below. The loop copies line by line and relies on each line, the last included, ending in a
    // newline.
    std::string gen = zbsim::generate(1, 1, 1), out;
    size_t at = 0;
    while (at < gen.size()) {
        size_t end = gen.find('\n', at);
        std::string l = gen.substr(at, end - at + 1);
        // rfind() with position 0 can match at the start of the line alone, so this is a prefix
        // test.
        if (l.rfind("nodecard ", 0) != 0) out += l;
        at = end + 1;
    }
    // Quarters are numbered from 0 in the description but from Q1 in the messages: quarter=2 is
    // the Q3 of the expected reasons.
    auto card = [](int n, int q, const std::string &ions) {
        char id[8];
        std::snprintf(id, sizeof id, "N%02d", n);
        return "nodecard bp=R000 id=" + std::string(id) + " quarter=" + std::to_string(q) +
               " state=0 sdb=0 ionodes=" + ions + "\n";
    };
    for (int n = 0; n < 4; n++) out += card(n, 0, "");
    // N07 is left out, which gives Q2 three cards and makes it unfit for a full quarter of 128.
    for (int n = 4; n < 7; n++) out += card(n, 1, "J00");
    for (int n = 8; n < 12; n++) out += card(n, 2, "J00,J01,J02,J03,J04");
    for (int n = 12; n < 16; n++) out += card(n, 3, "J00,J01,J02");
    return out;
}

struct UnevenPlacement : Placement {
    UnevenPlacement() : Placement(uneven_machine()) {}
};

TEST_F(UnevenPlacement, EachSmallSizeTakesTheFirstPartThatHasWhatItNeeds) {
    // why is a reason recorded on the way to the result, so successful cases have one too. For 16
    // the cards with fewer than two I/O nodes are passed over until N08, while 32 is content with
    // N04. For 256, Q3 has 4*5 = 20 I/O nodes and Q4 has 4*3 = 12, so the pair is refused.
    struct Case {
        int size, rc;
        std::vector<const char *> cards;
        const char *why;
    } cases[] = {
        {16, 0, {"N08"}, "does not have 2 io_nodes.\n"},
        {32, 0, {"N04"}, "NodeCard \"N00\" of Quarter \"Q1\" of BP \"R000\" has no io_nodes.\n"},
        // Each card of a pair needs an I/O node.
        {64,
         0,
         {"N04", "N05"},
         "NodeCard \"N00\" of Quarter \"Q1\" of BP \"R000\" has no io_nodes.\n"},
        {128,
         0,
         {"N08", "N09", "N10", "N11"},
         "Quarter \"Q2\" of BP \"R000\" has 3 nodecards (needs 4).\n"},
        {256,
         -1,
         {},
         "Quarters \"Q3\" and \"Q4\" of BP \"R000\" do not have the same number of I/O nodes.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        SchedulingReasons::clear();
        step.editStepVars().zb_size = c.size;
        step.editStepVars().zb_connection = ZB_MESH;
        step.editStepVars().zb_partition_type = ZB_HTC_SMP;
        ASSERT_EQ(c.rc, place()) << reasons();
        bool found = false;
        for (const string &r : SchedulingReasons::reasons)
            if (std::string(r.data()).find(c.why) != std::string::npos) found = true;
        EXPECT_TRUE(found) << c.why << "\n" << reasons();
        if (c.rc != 0) continue;
        ASSERT_EQ(c.cards.size(), slot->ncs.size());
        // The order is compared as well: cards are expected in ascending order within their
        // quarter.
        for (size_t i = 0; i < c.cards.size(); i++)
            EXPECT_EQ(c.cards[i], std::string(slot->ncs[i]->id.data()));
        // A partition of 16 is half a card, so the card does not identify it and its I/O node is
        // listed too. The larger sizes leave ions empty.
        EXPECT_EQ(c.size == 16 ? 1u : 0u, slot->ions.size());
        // Every small candidate carries the step's partition type.
        EXPECT_EQ(ZB_HTC_SMP, slot->partition_type);
    }
    step.editStepVars().zb_partition_type = ZB_HPC;
}

TEST(ReuseWeights, CandidatesAreComparedByTheReusablePartitionsTheyBreak) {
    // Fills the fields directly, without reuse_weight_vector_insert(), so that weights and id
    // counts can be combined freely. The weights must be given in ascending order, as the
    // comparison reads the largest from the end.
    auto make = [](std::vector<int> w, int w1, int w2) {
        auto *p = new cmZbPartition();
        p->reuse_weights = w;
        for (int i = 0; i < w1; i++) p->W1_ids.push_back(string(("a" + std::to_string(i)).c_str()));
        for (int i = 0; i < w2; i++) p->W2_ids.push_back(string(("b" + std::to_string(i)).c_str()));
        return p;
    };
    // best is the candidate held so far and cur the new one. In the case with 9999, best scores
    // 2*10000 = 20000 and cur 10000 + 9999 = 19999, so cur wins by one point.
    struct Case {
        const char *what;
        std::vector<int> best;
        int b1, b2;
        std::vector<int> cur;
        int c1, c2;
        bool cur_preferred;
    } cases[] = {
        {"4 is below 5", {2, 5}, 0, 0, {3, 4}, 0, 0, true},
        {"fewer weights", {1, 3}, 1, 0, {3}, 0, 0, true},
        {"more weights", {3}, 0, 0, {1, 3}, 1, 0, false},
        {"fewer unclaimed", {2}, 0, 2, {2}, 0, 1, true},
        {"one unclaimed outweighs W1s", {1, 2}, 0, 2, {1, 2}, 9999, 1, true},
        {"equal: the best stays", {3}, 0, 0, {3}, 0, 0, false},
        {"breaks nothing", {3}, 0, 0, {}, 0, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cmZbPartition *best = make(c.best, c.b1, c.b2), *cur = make(c.cur, c.c1, c.c2);
        EXPECT_EQ(c.cur_preferred, best->compare_reuse_weight_vector(*cur));
        delete best;
        delete cur;
    }
    // Weight 2 is inserted three times but appears once in the vector, while its three ids are
    // counted in W2. Weight 5 records no id, and weight 0 is ignored altogether.
    cmZbPartition *p = make({}, 0, 0);
    p->reuse_weight_vector_insert(5, "P1");
    p->reuse_weight_vector_insert(2, "P2");
    p->reuse_weight_vector_insert(2, "P3");
    p->reuse_weight_vector_insert(2, "P4");
    p->reuse_weight_vector_insert(0, "P5");
    EXPECT_EQ("{2, 5},|W2|=3,|W1|=0", std::string(p->reuse_weight_vector_string().data()));
    delete p;
}

}  // namespace
