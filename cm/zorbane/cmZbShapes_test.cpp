// Partition shapes and the mask helpers and wiring record of the wiring
// search, on machines of given sizes (no bridge needed).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/scheduler/Scheduler.h"
#include "cm/zorbane/cmZbMachine.h"
#include "testing/LogCapture.h"

namespace {

// Prints the shapes in vector order, so comparing the text checks their order as well as their
// sides.
std::string shapes_text(const std::vector<cmZbShape> &v) {
    std::string s;
    for (const cmZbShape &c : v)
        s += (s.empty() ? "" : " ") + std::to_string(c.x) + "x" + std::to_string(c.y) + "x" +
             std::to_string(c.z);
    return s;
}

// The size must be set before the tables are allocated and filled from it. EXPECT is used because
// the ASSERT macros return from the function, which a constructor does not allow.
struct SizedMachine {
    SizedMachine(int x, int y, int z) {
        m.machine_size.x = x;
        m.machine_size.y = y;
        m.machine_size.z = z;
        EXPECT_EQ(0, m.allocDataStructures(1));
        m.computeSizeToShapes();
    }
    cmZbMachine m;
};

TEST(ZbShapesTest, ShapesBySize) {
    // On 4x4x8 the shape 1x1x8 is valid because shapes are listed with ascending sides and the
    // long side of the machine is 8. Volume 0 falls through to the shapes of 1, and 8x1x1 gives
    // 1x1x5 although its long side is x.
    const struct {
        int x, y, z, volume;
        const char *shapes;
    } cases[] = {
        {4, 4, 8, 8, "1x1x8 1x2x4 2x2x2"},
        {4, 4, 8, 16, "1x2x8 1x4x4 2x2x4"},
        {4, 4, 8, 128, "4x4x8"},
        {2, 2, 2, 3, "1x2x2"},  // no shape of 3: those of 4
        {2, 2, 2, 0, "1x1x1"},
        {1, 1, 1, 0, "1x1x1"},
        {1, 1, 1, 1, "1x1x1"},
        {8, 1, 1, 5, "1x1x5"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "x" + std::to_string(c.y) + "x" + std::to_string(c.z) +
                     " volume " + std::to_string(c.volume));
        SizedMachine s(c.x, c.y, c.z);
        EXPECT_EQ(c.shapes, shapes_text(s.m.sizeToShapes[c.volume]));
    }
}

TEST(ZbShapesTest, RotationsThatFitAndTheirOrder) {
    SchedulingReasons::clear();
    SizedMachine s(1, 4, 4);
    std::vector<cmZbShape> out;
    LogCapture log(D_FULLDEBUG);
    // Of the six rotations of 2x1x1, two are 2x1x1 itself and too long in x. The other four are
    // 1x1x2 and 1x2x1, each produced twice and kept once.
    s.m.addValidRotationsOf(cmZbShape{2, 1, 1}, out);
    EXPECT_EQ("1x1x2 1x2x1", shapes_text(out));
    int logged = 0;
    for (const std::string &l : log.lines())
        if (l == "ZB: addValidRotationsOf: shape 2x1x1 does not fit machine 1x4x4.\n") logged++;
    // The refusal is logged for both rotations that fail, but it appears once among the scheduling
    // reasons.
    EXPECT_EQ(2, logged);
    ASSERT_EQ(1u, SchedulingReasons::reasons.size());
    EXPECT_EQ("shape 2x1x1 does not fit machine 1x4x4.\n",
              std::string(SchedulingReasons::reasons[0].data()));
    // The accepted shapes are already in out, and the repeated refusal adds no second reason.
    s.m.addValidRotationsOf(cmZbShape{2, 1, 1}, out);
    EXPECT_EQ(1u, SchedulingReasons::reasons.size());
    SchedulingReasons::clear();

    SizedMachine t(4, 4, 4);
    // The second case shows the volume deciding near the end: 1x1x1 scores 2002998 and 4x1x1
    // scores 2002995, while 1x4x4 leads with 20008983 for spanning both y and z.
    const struct {
        std::vector<cmZbShape> in;
        const char *sorted;
    } cases[] = {
        {{{1, 2, 1}, {1, 1, 2}}, "1x2x1 1x1x2"},  // equal scores keep their order
        {{{1, 1, 1}, {4, 1, 1}, {1, 4, 4}}, "1x4x4 1x1x1 4x1x1"},
        {{{2, 2, 2}, {1, 2, 4}, {2, 4, 1}}, "2x4x1 1x2x4 2x2x2"},
    };
    for (const auto &c : cases) {
        std::vector<cmZbShape> v = c.in;
        t.m.sortShapesByRotationPreference(v);
        EXPECT_EQ(c.sorted, shapes_text(v));
    }
}

TEST(ZbMaskTest, MaskShapesAndWhereASearchStarts) {
    // wrap holds where a run of ones continues past the end, as in 1001, and also for the empty
    // mask. For such a run a mesh search starts where the run begins, 3 in 1001 and 1101, while a
    // torus search starts at the lowest set position, 0.
    const struct {
        const char *mask;
        bool contiguous, wrap;
        int first_mesh, first_torus;
    } cases[] = {
        {"0000", true, true, 0, 0},  {"1111", true, false, 0, 0}, {"0110", true, false, 1, 1},
        {"1001", false, true, 3, 0}, {"1101", false, true, 3, 0}, {"1010", false, false, 0, 0},
        {"0001", true, false, 3, 3}, {"1000", true, false, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mask);
        std::vector<bool> m;
        // The leftmost character becomes index 0, so the expected positions count from the left.
        for (const char *p = c.mask; *p; p++) m.push_back(*p == '1');
        EXPECT_EQ(c.contiguous, is_contiguous(m));
        EXPECT_EQ(c.wrap, is_contiguous_wrap(m));
        EXPECT_EQ(c.first_mesh, getFirstBPinMask(ZB_MESH, m));
        EXPECT_EQ(c.first_torus, getFirstBPinMask(ZB_TORUS, m));
    }
    EXPECT_EQ("0110", std::string(mask_text(int_to_bit_vector(6, 4)).data()));
}

TEST(ZbMaskTest, WiringTextAndTheWiringWithFewerWiresStays) {
    cmZbWiring w;
    w.bp_mask = int_to_bit_vector(6, 4);
    // The three set positions 2, 3 and 4 are the wires named in wire_order.
    w.wire_mask = {false, false, true, true, true, false};
    w.wire_order = {2, 3, 4};
    EXPECT_EQ("bp_mask: 0110 wire_mask: 001110 2 3 4", std::string(w.toString(false).data()));
    w.bp_names = "R1 R2 ";
    w.wire_names = "a b c ";
    // The counts in the text match the ones in the masks: two in 0110 and three in 001110.
    EXPECT_EQ("bp_mask: 0110 wire_mask: 001110 2 3 4 : 2 BPs R1 R2 : 3 wires a b c ",
              std::string(w.toString(true).data()));

    SizedMachine s(4, 1, 1);
    // The copies share the bp_mask 0110 and so compete for one place. They differ in the number of
    // wires: 2 in fewer, 5 in more and 3 in equal, against 3 in w.
    cmZbWiring fewer = w, more = w, equal = w;
    fewer.wire_mask = {false, false, true, true, false, false};
    fewer.wire_names = "fewer";
    more.wire_mask = {true, true, true, true, true, false};
    equal.wire_names = "equal";
    s.m.addNewWiring(ZB_DIM_X, ZB_MESH, w);
    s.m.addNewWiring(ZB_DIM_X, ZB_MESH, more);   // more wires: dropped
    s.m.addNewWiring(ZB_DIM_X, ZB_MESH, equal);  // as many: the first stays
    // Selects the wirings along X that join two base partitions. The pointer is used again after
    // the next addNewWiring(), so the test reads the machine's own list.
    std::vector<cmZbWiring> *row = s.m.wirings(ZB_MESH, ZB_DIM_X, 2);
    ASSERT_EQ(1u, row->size());
    EXPECT_EQ("a b c ", std::string((*row)[0].wire_names.data()));
    s.m.addNewWiring(ZB_DIM_X, ZB_MESH, fewer);  // fewer: takes its place
    ASSERT_EQ(1u, row->size());
    EXPECT_EQ("fewer", std::string((*row)[0].wire_names.data()));
}

}  // namespace
