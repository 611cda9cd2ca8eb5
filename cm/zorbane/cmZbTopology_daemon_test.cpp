// The topology tables of machines served by a simulator: the order of the
// base partitions along the cabling, the wire index, the wiring table and
// the wirings derived from fully connected X loops, against hand-checked
// cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cm/testing/ZbSimFixture.h"
#include "testing/LogCapture.h"

namespace {

std::vector<std::string> masks(std::vector<cmZbWiring> *row) {
    std::vector<std::string> out;
    if (row == nullptr) return out;
    for (const cmZbWiring &w : *row) out.push_back(mask_text(w.bp_mask).data());
    return out;
}

const cmZbWiring *with_mask(std::vector<cmZbWiring> *row, const std::string &mask) {
    if (row == nullptr) return nullptr;
    for (const cmZbWiring &w : *row)
        if (std::string(mask_text(w.bp_mask).data()) == mask) return &w;
    return nullptr;
}

// The id of the wire from one component to another.
std::string wire_id(cmZbMachine &m, const std::string &from, const std::string &to) {
    UiLink<ZbWire> *cur = nullptr;
    for (int i = 0; i < m.wires.count(); i++) {
        ZbWire *w = m.wires._list.next(cur);
        if (std::string(w->fromComponentId.data()) == from &&
            std::string(w->toComponentId.data()) == to)
            return w->id.data();
    }
    return "<none>";
}

int count_lines(LogCapture &log, const std::string &start) {
    int n = 0;
    for (const std::string &l : log.lines())
        if (l.compare(0, start.size(), start) == 0) n++;
    return n;
}

// An X line of n base partitions R0.. at locations 0..n-1, cabled as a
// plain ring 0 -> 1 -> ... -> n-1 -> 0, with the given pairs of locations
// joined both ways.
std::string x_line(int n, const std::vector<std::pair<int, int>> &pairs) {
    std::string d = "machine name=L bpsize=8x8x8 size=" + std::to_string(n) + "x1x1\n";
    for (int i = 0; i < n; i++) {
        const std::string bp = "R" + std::to_string(i), sw = "X_" + bp;
        d += "bp id=" + bp + " loc=" + std::to_string(i) + ",0,0\nswitch id=" + sw + " dim=0\n";
        d += "wire id=T" + std::to_string(i) + " from=" + bp + ":6 to=" + sw + ":6\n";
        d += "wire id=F" + std::to_string(i) + " from=" + sw + ":7 to=" + bp + ":7\n";
    }
    for (int i = 0; i < n; i++)
        d += "wire id=H" + std::to_string(i) + " from=X_R" + std::to_string(i) + ":0 to=X_R" +
             std::to_string((i + 1) % n) + ":1\n";
    for (auto p : pairs) {
        d += "wire id=S" + std::to_string(p.first) + "_" + std::to_string(p.second) + " from=X_R" +
             std::to_string(p.first) + ":8 to=X_R" + std::to_string(p.second) + ":9\n";
        d += "wire id=S" + std::to_string(p.second) + "_" + std::to_string(p.first) + " from=X_R" +
             std::to_string(p.second) + ":8 to=X_R" + std::to_string(p.first) + ":9\n";
    }
    return d;
}

std::vector<std::string> order_of(cmZbMachine &m) {
    std::vector<std::string> out;
    for (int i = 0; i < m.X() * m.Y() * m.Z(); i++) out.push_back(m.BPs[i]->id.data());
    return out;
}

TEST(ZbTopologyTest, TheXOrderFollowsTheSplitPairs) {
    // The cables run 0 1 2 ... 7; the split pairs are (0,1) (2,7) (3,6)
    // (4,5): the X order puts each pair side by side.
    cmZbTestMachine t(x_line(8, {{0, 1}, {7, 2}, {6, 3}, {5, 4}}));
    ASSERT_TRUE(t.sim.ok());
    ASSERT_EQ(0, t.load());
    cmZbMachine &m = *t.model;
    EXPECT_EQ((std::vector<std::string>{"R0", "R1", "R7", "R2", "R6", "R3", "R5", "R4"}),
              order_of(m));
    for (int i = 0; i < 8; i++) {
        cmZbBP *bp = t.bp(("R" + std::to_string(i)).c_str());
        EXPECT_EQ(bp, m.BPs[m.rmToMZloc[bp->location.x]]) << i;  // found from its location
        EXPECT_EQ(m.rmToMZloc[bp->location.x], bp->grid_position.x);
    }
    // The wires of the line, sorted by the grid position of their source
    // and then their from port, each knowing its place.
    std::vector<cmZbWire *> *line = m.line(0, 0, 0);
    ASSERT_NE(nullptr, line);
    EXPECT_EQ(8u * 2 + 8 + 8, line->size());
    for (size_t k = 0; k < line->size(); k++) {
        EXPECT_EQ(static_cast<int>(k), (*line)[k]->linePosition);
        if (k > 0) {
            EXPECT_FALSE(*(*line)[k] < *(*line)[k - 1]) << k;
        }
    }
    // Without the split pairs the X order fails and the plain cable order
    // is used.
    cmZbTestMachine u(x_line(4, {}));
    LogCapture log(D_ALWAYS);
    ASSERT_EQ(0, u.load());
    EXPECT_EQ((std::vector<std::string>{"R0", "R1", "R2", "R3"}), order_of(*u.model));
    EXPECT_EQ(
        1, count_lines(
               log, "ZB: ERROR - computeBPOrderXOrder() ZB split wires incorrectly configured."));
}

TEST(ZbTopologyTest, TheRowsOfALineOfFour) {
    cmZbTestMachine t(zbsim::generate(4, 4, 1));
    ASSERT_TRUE(t.sim.ok());
    ASSERT_EQ(0, t.load());
    cmZbMachine &m = *t.model;
    // Y, count 2: MESH the neighbours and the pair across the wrap, TORUS
    // every pair, in the order of the masks' values.
    EXPECT_EQ((std::vector<std::string>{"1100", "0110", "1001", "0011"}),
              masks(m.wirings(ZB_MESH, ZB_DIM_Y, 2)));
    EXPECT_EQ((std::vector<std::string>{"1100", "1010", "0110", "1001", "0101", "0011"}),
              masks(m.wirings(ZB_TORUS, ZB_DIM_Y, 2)));
    // X, count 2: {0,3} is in neither row.
    for (int c : {ZB_MESH, ZB_TORUS}) {
        EXPECT_EQ(nullptr, with_mask(m.wirings(c, ZB_DIM_X, 2), "1001")) << c;
        EXPECT_NE(nullptr, with_mask(m.wirings(c, ZB_DIM_X, 2), "0110")) << c;
    }
    // A MESH chain over the wrap of Y starts at position 3: into R030's
    // switch, the hop to R000's, out to R000.
    const cmZbWiring *wrap = with_mask(m.wirings(ZB_MESH, ZB_DIM_Y, 2), "1001");
    ASSERT_NE(nullptr, wrap);
    EXPECT_EQ(wire_id(m, "R030", "Y_R030") + " " + wire_id(m, "Y_R030", "Y_R000") + " " +
                  wire_id(m, "Y_R000", "R000") + " ",
              std::string(wrap->wire_names.data()));
    // One base partition: MESH without wires, TORUS to its switch and back.
    const cmZbWiring *one_mesh = with_mask(m.wirings(ZB_MESH, ZB_DIM_Y, 1), "1000");
    const cmZbWiring *one_torus = with_mask(m.wirings(ZB_TORUS, ZB_DIM_Y, 1), "1000");
    ASSERT_NE(nullptr, one_mesh);
    ASSERT_NE(nullptr, one_torus);
    EXPECT_EQ(0, one_mesh->wireCount());
    EXPECT_EQ(wire_id(m, "R000", "Y_R000") + " " + wire_id(m, "Y_R000", "R000") + " ",
              std::string(one_torus->wire_names.data()));
    // The shapes of the 4x4x1 machine.
    ASSERT_NE(nullptr, m.sizeToShapes);
    EXPECT_EQ(2u, m.sizeToShapes[4].size());  // 1x1x4, 1x2x2
}

TEST(ZbTopologyTest, ALineOfTwelveGetsMasksBelow2048Only) {
    cmZbTestMachine t(zbsim::generate(1, 12, 1));
    ASSERT_TRUE(t.sim.ok());
    ASSERT_EQ(0, t.load());
    size_t total = 0;
    for (int count = 1; count <= 12; count++) {
        std::vector<cmZbWiring> *row = t.model->wirings(ZB_TORUS, ZB_DIM_Y, count);
        ASSERT_NE(nullptr, row);
        for (const cmZbWiring &w : *row) {
            ASSERT_EQ(12u, w.bp_mask.size());
            EXPECT_FALSE(w.bp_mask[11]);
        }
        total += row->size();
    }
    EXPECT_EQ(2047u, total);
}

TEST(ZbTopologyTest, WiringsDerivedFromFullyConnectedLoops) {
    // A loop of three: leaving out the middle one gives {0,2}, which no
    // contiguous enumeration has: MESH t2 h2 f0, TORUS adding t0 h0 h1 f2.
    {
        cmZbTestMachine t(zbsim::generate(3, 1, 1));
        ASSERT_TRUE(t.sim.ok());
        LogCapture log(D_SANDBOX);
        ASSERT_EQ(0, t.load());
        cmZbMachine &m = *t.model;
        EXPECT_EQ(1, count_lines(log, "ZB: Fully connected TORUS loop in X: 3 BPs"));
        const std::string t0 = wire_id(m, "R000", "X_R000"), t2 = wire_id(m, "R200", "X_R200"),
                          h0 = wire_id(m, "X_R000", "X_R100"), h1 = wire_id(m, "X_R100", "X_R200"),
                          h2 = wire_id(m, "X_R200", "X_R000"), f0 = wire_id(m, "X_R000", "R000"),
                          f2 = wire_id(m, "X_R200", "R200");
        const cmZbWiring *mesh = with_mask(m.wirings(ZB_MESH, ZB_DIM_X, 2), "101");
        const cmZbWiring *torus = with_mask(m.wirings(ZB_TORUS, ZB_DIM_X, 2), "101");
        ASSERT_NE(nullptr, mesh);
        ASSERT_NE(nullptr, torus);
        EXPECT_EQ(t2 + " " + h2 + " " + f0 + " ", std::string(mesh->wire_names.data()));
        EXPECT_EQ(t2 + " " + h2 + " " + f0 + " " + t0 + " " + h0 + " " + h1 + " " + f2 + " ",
                  std::string(torus->wire_names.data()));
        EXPECT_EQ("R200 R000 ", std::string(mesh->bp_names.data()));
        // {0,1} kept its own wirings, which have no more wires.
        EXPECT_EQ(3, with_mask(m.wirings(ZB_MESH, ZB_DIM_X, 2), "110")->wireCount());
        EXPECT_EQ(6, with_mask(m.wirings(ZB_TORUS, ZB_DIM_X, 2), "110")->wireCount());
    }
    // Loops of four and five: what the derivations yield. Four: the whole
    // loop gives three of three. Five: the whole loop gives four of four
    // and one of three with two left out; the loop over {0,1,2,3} (0 1 3 2,
    // fully connected too) gives three more of three.
    const struct {
        int n;
        int mesh_less_one, mesh_less_two;
    } cases[] = {{4, 3, 0}, {5, 4, 4}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.n);
        cmZbTestMachine t(zbsim::generate(c.n, 1, 1));
        ASSERT_TRUE(t.sim.ok());
        LogCapture log(D_SANDBOX);
        ASSERT_EQ(0, t.load());
        const std::string less_one = std::to_string(c.n - 1), less_two = std::to_string(c.n - 2);
        EXPECT_EQ(c.mesh_less_one,
                  count_lines(log, "ZB: sizeToWirings MESH X bps=" + less_one + " "));
        EXPECT_EQ(c.mesh_less_one,
                  count_lines(log, "ZB: sizeToWirings TORUS X bps=" + less_one + " "));
        EXPECT_EQ(c.mesh_less_two,
                  count_lines(log, "ZB: sizeToWirings MESH X bps=" + less_two + " "));
    }
    // Five: the pair of wirings over B[3], B[0], B[1] of the loop (grid
    // positions 4, 0 and 1: the loop runs 0 1 3 4 2).
    cmZbTestMachine five(zbsim::generate(5, 1, 1));
    ASSERT_EQ(0, five.load());
    const cmZbWiring *w = with_mask(five.model->wirings(ZB_TORUS, ZB_DIM_X, 3), "11001");
    ASSERT_NE(nullptr, w);
    EXPECT_EQ("R400 R000 R100 ", std::string(w->bp_names.data()));
}

TEST(ZbTopologyTest, AnEightCubedMachinePreparesWithinTheSearchBound) {
    cmZbTestMachine t(zbsim::generate(8, 8, 8));
    ASSERT_TRUE(t.sim.ok());
    LogCapture log(D_ALWAYS);
    ASSERT_EQ(0, t.load());
    EXPECT_EQ(512, t.model->bps.count());
    EXPECT_EQ(0, count_lines(log, "ZB: findWiring() - no solution"));
    std::vector<cmZbWiring> *full = t.model->wirings(ZB_TORUS, ZB_DIM_X, 8);
    ASSERT_NE(nullptr, full);
    ASSERT_EQ(1u, full->size());
    EXPECT_EQ(24, (*full)[0].wireCount());
}

// Every X switch of a line of eight cabled to every other: the breadth-first
// search would keep millions of paths for the whole loop; bounded, it gives
// up on that mask with its log line and the load goes on.
TEST(ZbTopologyTest, ARichlyCabledLineStopsAtTheSearchBound) {
    std::vector<std::pair<int, int>> pairs;
    for (int a = 0; a < 8; a++)
        for (int b = a + 2; b < 8; b++)
            if (!(a == 0 && b == 7)) pairs.push_back({a, b});
    std::vector<std::pair<int, int>> splits = {{0, 1}, {7, 2}, {6, 3}, {5, 4}};
    std::string d = x_line(8, splits);
    for (auto p : pairs) {
        bool split = false;
        for (auto s : splits)
            if ((s.first == p.first && s.second == p.second) ||
                (s.first == p.second && s.second == p.first))
                split = true;
        if (split) continue;
        d += "wire id=E" + std::to_string(p.first) + "_" + std::to_string(p.second) + " from=X_R" +
             std::to_string(p.first) + ":10 to=X_R" + std::to_string(p.second) + ":11\n";
        d += "wire id=E" + std::to_string(p.second) + "_" + std::to_string(p.first) + " from=X_R" +
             std::to_string(p.second) + ":10 to=X_R" + std::to_string(p.first) + ":11\n";
    }
    cmZbTestMachine t(d);
    ASSERT_TRUE(t.sim.ok());
    LogCapture log(D_ALWAYS);
    ASSERT_EQ(0, t.load());
    // The chain and the loop of all eight, and only masks of six or more
    // positions, go unsolved.
    EXPECT_EQ(2, count_lines(log, "ZB: findWiring() - no solution for \"11111111\""));
    const std::string head = "ZB: findWiring() - no solution for \"";
    for (const std::string &l : log.lines()) {
        if (l.compare(0, head.size(), head) != 0) continue;
        const std::string mask = l.substr(head.size(), 8);
        EXPECT_LE(6, static_cast<int>(std::count(mask.begin(), mask.end(), '1'))) << mask;
    }
    // The masks within the bound have their wirings.
    const cmZbWiring *pair = with_mask(t.model->wirings(ZB_TORUS, ZB_DIM_X, 2), "11000000");
    ASSERT_NE(nullptr, pair);
    EXPECT_EQ(6, pair->wireCount());
}

}  // namespace
