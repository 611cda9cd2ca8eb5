// The simulator's machine description: what a generated regular machine
// holds (its cabling along each dimension), the round trip of a
// description, and the refusals of bad lines with their line numbers.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ZbSimMachine.h"

namespace {

using zbsim::Machine;

// The hops between X switches of the line through the origin, as
// position pairs.
std::set<std::pair<int, int>> x_hops(const Machine &m) {
    std::set<std::pair<int, int>> out;
    for (const auto &w : m.wires) {
        const std::string &a = w->from.component, &b = w->to.component;
        if (a.compare(0, 3, "X_R") != 0 || b.compare(0, 3, "X_R") != 0) continue;
        if (a.substr(4) != "00" || b.substr(4) != "00") continue;
        out.insert({a[3] - '0', b[3] - '0'});
    }
    return out;
}

TEST(ZbSimMachineTest, GeneratedMachineHasRingsSplitPairsAndBasePartitionWires) {
    Machine m;
    std::string why;
    ASSERT_TRUE(zbsim::parse(zbsim::generate(8, 2, 1), m, why)) << why;
    EXPECT_EQ(16u, m.bps.size());
    EXPECT_EQ(48u, m.switches.size());
    // 2 per base partition and dimension; X: 8 ring hops and 8 split
    // wires per line; Y: 2 per line; Z of size 1: none.
    EXPECT_EQ(16u * 3 * 2 + 2 * (8 + 8) + 8 * 2, m.wires.size());
    ASSERT_NE(nullptr, m.find_switch("X_R700"));
    EXPECT_EQ("R700", m.find_switch("X_R700")->bp);
    ASSERT_EQ(16u, m.find_bp("R110")->nodecards.size());
    EXPECT_EQ(3, m.find_bp("R110")->nodecards[15]->quarter);
    // The cable ring 0 1 3 5 7 6 4 2, and the split pairs (0,1) (2,3)
    // (4,5) (6,7) both ways.
    std::set<std::pair<int, int>> want = {{0, 1}, {1, 3}, {3, 5}, {5, 7}, {7, 6}, {6, 4}, {4, 2},
                                          {2, 0}, {1, 0}, {2, 3}, {3, 2}, {4, 5}, {5, 4}, {6, 7}};
    EXPECT_EQ(want, x_hops(m));
}

TEST(ZbSimMachineTest, DescriptionRoundTripsWithEscapedTexts) {
    Machine m;
    std::string why;
    std::string text = zbsim::generate(2, 1, 1) +
                       "partition id=P1 state=2 desc=Mirozen%20Partition owner=ann users=ann,bo "
                       "bps=R000,R100 nodecards=R000-N01 switches=X_R000/6>0;1>7,X_R100\n"
                       "job id=s.1.0 partition=P1 state=2 dbid=3\n";
    ASSERT_TRUE(zbsim::parse(text, m, why)) << why;
    ASSERT_EQ(1u, m.partitions.size());
    EXPECT_EQ("Mirozen Partition", m.partitions[0]->desc);
    ASSERT_EQ(2u, m.partitions[0]->switches.size());
    EXPECT_EQ(7, m.partitions[0]->switches[0]->conns[1].to_port);
    EXPECT_EQ("P1", m.find_bp("R100")->part_id);
    Machine again;
    ASSERT_TRUE(zbsim::parse(zbsim::serialize(m, true), again, why)) << why;
    EXPECT_EQ(zbsim::serialize(m, true), zbsim::serialize(again, true));
    EXPECT_EQ("a b%c", zbsim::unescape(zbsim::escape("a b%c")));
}

TEST(ZbSimMachineTest, BadLinesAreRefusedWithTheirLineNumber) {
    const struct {
        const char *text;
        const char *error;
    } cases[] = {
        {"bp id=R0 loc=0,0,0\n", "line 1: no machine line"},
        {"machine name=M\n", "line 1: missing size"},
        {"machine name=M size=1x1\n", "line 1: bad size"},
        {"machine name=M size=1x1x1\nbp id=R0 loc=0,0,0 state=x\n", "line 2: bad number for state"},
        {"machine name=M size=1x1x1\nnodecard bp=R9 id=N00\n", "line 2: unknown bp R9"},
        {"machine name=M size=1x1x1\nbp id=R0 loc=0,0,0\n\n# note\nbp id=R0 loc=0,0,0\n",
         "line 5: duplicate bp R0"},
        {"machine name=M size=1x1x1\nwire id=W from=A to=B:1\n", "line 2: bad wire end"},
        {"machine name=M size=1x1x1\ngadget id=1\n", "line 2: unknown object gadget"},
        {"machine name=M size=1x1x1\nswitch id=X\n", "line 2: switch id too short"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Machine m;
        std::string why;
        EXPECT_FALSE(zbsim::parse(c.text, m, why));
        EXPECT_EQ(c.error, why);
    }
}

}  // namespace
