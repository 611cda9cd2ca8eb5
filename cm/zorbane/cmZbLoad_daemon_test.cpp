// Loading the Zorbane model from a running simulator through the bridge
// library: both modes, refreshes that find the machine changed, the
// build's refusals, the state and size rules of base partitions, the
// link-card analysis and the bridge's failures.
#include <gtest/gtest.h>

#include <string>

#include "cm/testing/ZbSimFixture.h"
#include "testing/LogCapture.h"

namespace {

// Each mode gets a machine and simulator of its own, so nothing built in mode 1 can satisfy the
// mode 2 checks. The checks written as mode == 1 run in both passes: they demand the table in mode
// 1 and its absence in mode 2.
TEST(ZbLoadTest, AMachineLoadsInBothModesTheQueryModeWithoutTopologyTables) {
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        cmZbTestMachine t(zbsim::generate(2, 2, 2));
        ASSERT_TRUE(t.sim.ok());
        ASSERT_EQ(0, t.load(mode));
        cmZbMachine &m = *t.model;
        EXPECT_TRUE(m.initialized);
        EXPECT_EQ(8, m.bps.count());
        // One switch per dimension for each of the 8 base partitions: 8 * 3 = 24.
        EXPECT_EQ(24, m.switches.count());
        EXPECT_EQ(80, m.wires.count());
        EXPECT_EQ(8u, m.bpHash.size());
        EXPECT_EQ("ZB2x2x2", std::string(m.name.data()));
        EXPECT_EQ("/zb/lx-ionload", std::string(m.linux_ion_load_image.data()));
        EXPECT_EQ(16, m.smallest_partition);  // 32 I/O nodes per base partition
        for (int i = 0; i < 8; i++) ASSERT_NE(nullptr, m.BPs[i]);
        cmZbBP *r = t.bp("R101");
        ASSERT_NE(nullptr, r);
        // R101 sits at x=1, y=0, z=1, so its place in the bridge's order is 1 + 2*0 + 4*1 = 5.
        // rmToMZloc turns that into the index in BPs, which need not be the same number.
        EXPECT_EQ(r, m.BPs[m.rmToMZloc[1 + 2 * 0 + 4 * 1]]);
        EXPECT_EQ(4u, r->quarters[2].nodeCards.size());
        // The card points back at the quarter held inside the base partition itself, not at a
        // copy, so a quarter must not move once its cards are linked.
        EXPECT_EQ(&r->quarters[2], r->quarters[2].nodeCards[0]->quarter_link);
        EXPECT_EQ(mode == 1, m.sizeToShapes != nullptr);
        EXPECT_EQ(mode == 1, m.wireIndexToWire[0] != nullptr);
        EXPECT_EQ(mode == 1, m.sizeToWirings[1][2] != nullptr);
        EXPECT_EQ(mode == 1 ? 3u : 0u, r->switches.size());  // linked in mode 1
        // A second load refreshes the same objects.
        ASSERT_EQ(0, t.load(mode));
        // The same pointer after the refresh: code holding a cmZbBP may keep it across loads as
        // long as the machine has not changed its make-up.
        EXPECT_EQ(r, t.bp("R101"));
    }
}

// A changed switch count cannot be refreshed in place, so load() wipes the model and builds it
// anew before it returns. Its result is that of the rebuild: 1 with an empty model for the first
// machine, 0 for the second.
TEST(ZbLoadTest, ARefreshAfterASwitchWasAddedWipesAndBuildsAgainInTheSameCall) {
    cmZbTestMachine t(zbsim::generate(2, 2, 1));
    ASSERT_TRUE(t.sim.ok());
    ASSERT_EQ(0, t.load());
    cmZbBP *before = t.bp("R000");
    // The part of a switch's id after the underscore names its base partition, here R999, which a
    // 2x2x1 machine lacks.
    ASSERT_EQ(0, t.sim.ctl("add switch id=X_R999 dim=0"));
    LogCapture log(D_ALWAYS);
    // The new switch names a base partition the machine does not have: the
    // rebuild stops at the linking and what it made is wiped.
    EXPECT_EQ(1, t.load());
    // Four base partitions with three switches each give the 12; the added one makes 13.
    EXPECT_TRUE(
        log.hasLineWith("ZB: orig switch count 12 doesn't match 13 from bridge. Must re-init!"));
    EXPECT_TRUE(log.hasLineWith("ZB: cmZbManager::loadResources() - resources have changed."));
    EXPECT_TRUE(
        log.hasLineWith("ZB: ERROR - bp R999 assigned to switch X_R999 is not found in bp hash."));
    EXPECT_FALSE(t.model->initialized);
    EXPECT_EQ(0, t.model->bps.count());
    // A switch of a known base partition: the rebuild succeeds.
    cmZbTestMachine u(zbsim::generate(2, 2, 1));
    ASSERT_EQ(0, u.load());
    // R000 exists, so this switch can be linked. The prefix differs from the X_ ids, and the count
    // is again 13 against 12.
    ASSERT_EQ(0, u.sim.ctl("add switch id=Q_R000 dim=0"));
    LogCapture log2(D_ALWAYS);
    EXPECT_EQ(0, u.load());
    EXPECT_TRUE(log2.hasLineWith("ZB: orig switch count 12 doesn't match 13 from bridge."));
    EXPECT_TRUE(log2.hasLineWith("MZ: ZB: cmZbMachine::wipeResources() of ZB machine start"));
    EXPECT_EQ(13, u.model->switches.count());
    EXPECT_TRUE(u.model->initialized);
    (void)before;
}

// Descriptions the build refuses, with the line that says why.
TEST(ZbLoadTest, BuildRefusalsAndTheNextLoadBuildsAgain) {
    // The size 2x1x1 promises two base partitions, at x=0 and x=1. Each case below breaks that
    // promise or adds a wire that cannot be linked.
    const std::string head = "machine name=M bpsize=8x8x8 size=2x1x1\n";
    const struct {
        const char *what;
        std::string text;
        const char *line;
    } cases[] = {
        {"count mismatch", head + "bp id=R000 loc=0,0,0\n",
         "ZB: ERROR - machine size mismatch (BPs_in_ZB=2 rmbpnum=1)"},
        {"two at one location", head + "bp id=R000 loc=0,0,0\nbp id=R100 loc=0,0,0\n",
         "ZB: ERROR - inconsistent rm locations. Missing BP at 1x0x0."},
        {"a location outside the machine", head + "bp id=R000 loc=0,0,0\nbp id=R100 loc=5,0,0\n",
         "ZB: ERROR - inconsistent rm locations. Missing BP at 5x0x0."},
        {"a wire joining two base partitions",
         head + "bp id=R000 loc=0,0,0\nbp id=R100 loc=1,0,0\nwire id=W from=R000:0 to=R100:1\n",
         "ZB: ERROR - Inconsistent data. Wire W connects BP R000 to BP R100. Illegal to connect "
         "two BPs."},
        {"a wire to an unknown component",
         head + "bp id=R000 loc=0,0,0\nbp id=R100 loc=1,0,0\nwire id=W from=R000:0 to=X_R7:1\n",
         "ZB: ERROR - wire's W toComponentId X_R7 is not found in bp/switch hash."},
    };
    // Every description is readable by the bridge, so the 1 from load() comes from the build's own
    // checks and not from a failed read.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        cmZbTestMachine t(c.text);
        ASSERT_TRUE(t.sim.ok());
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(1, t.load());
        EXPECT_TRUE(log.hasLineWith(c.line));
        // Nothing stays behind: the next load builds from the start again
        // (and fails the same way) instead of refusing the leftovers.
        EXPECT_EQ(0, t.model->bps.count());
        // The table itself must be gone, not just emptied, as the next load has to start from an
        // unbuilt model.
        EXPECT_EQ(nullptr, t.model->BPs);
        LogCapture again(D_ALWAYS);
        EXPECT_EQ(1, t.load());
        EXPECT_TRUE(again.hasLineWith(c.line));
        // This line would mean that the second load stopped at leftovers of the first, before
        // reaching the check under test.
        EXPECT_FALSE(again.hasLineWith("Perhaps wipeResources() not invoked?"));
    }
}

// Five base partitions in a row, each with another mix of state, item2010 and I/O nodes. R000 and
// R400 both have item2010=15, but R400 also has state=1 and comes out down rather than in error,
// so down takes precedence.
TEST(ZbLoadTest, BasePartitionStatesAndMinimumSizesFromTheirIONodes) {
    std::string d =
        "machine name=M bpsize=8x8x8 size=5x1x1\n"
        "bp id=R000 loc=0,0,0 item2010=15\n"
        "bp id=R100 loc=1,0,0\n"
        "bp id=R200 loc=2,0,0\n"
        "bp id=R300 loc=3,0,0\n"
        "bp id=R400 loc=4,0,0 state=1 item2010=15\n";
    // Appends n node cards to the description, spread over quarters 0 to 4 in turn, each with the
    // given number of I/O nodes. Names are "J0" plus the number, which keeps to two digits only
    // below 10; zero I/O nodes leave the list empty.
    auto cards = [&](const char *bp, int n, int ionodes) {
        for (int i = 0; i < n; i++) {
            d += std::string("nodecard bp=") + bp + " id=N" + std::to_string(10 + i) +
                 " quarter=" + std::to_string(i % 5) + " ionodes=";
            for (int k = 0; k < ionodes; k++) d += (k ? ",J0" : "J0") + std::to_string(k);
            d += "\n";
        }
    };
    cards("R000", 16, 2);  // 32
    // A card without I/O nodes adds nothing to the count, so R100 ends at 31 from the card N90
    // alone.
    cards("R100", 1, 0);
    cards("R100", 0, 0);
    d += "nodecard bp=R100 id=N90 "
         "ionodes=J00,J01,J02,J03,J04,J05,J06,J07,J08,J09,J10,J11,J12,J13,J14,"
         "J15,J16,J17,J18,J19,J20,J21,J22,J23,J24,J25,J26,J27,J28,J29,J30\n";  // 31
    cards("R200", 3, 1);                                                       // 3
    cmZbTestMachine t(d);
    ASSERT_TRUE(t.sim.ok());
    ASSERT_EQ(0, t.load(2));
    // The smallest partition follows from the I/O nodes: 32 allow 16 compute nodes, 31 only 32,
    // while 3 or none leave just the whole base partition of 8*8*8 = 512.
    const struct {
        const char *bp;
        int state, min_size, ionodes;
    } want[] = {
        {"R000", ZB_BP_ERROR, 16, 32}, {"R100", ZB_BP_UP, 32, 31},   {"R200", ZB_BP_UP, 512, 3},
        {"R300", ZB_BP_UP, 512, 0},    {"R400", ZB_BP_DOWN, 512, 0},
    };
    for (const auto &w : want) {
        SCOPED_TRACE(w.bp);
        cmZbBP *bp = t.bp(w.bp);
        ASSERT_NE(nullptr, bp);
        EXPECT_EQ(w.state, bp->state);
        EXPECT_EQ(w.min_size, bp->min_partition_size);
        EXPECT_EQ(w.ionodes, bp->ionode_count);
    }
    // The machine's value is the lowest of its base partitions, 16 from R000, although R000 is in
    // error.
    EXPECT_EQ(16, t.model->smallest_partition);
    // A node card of quarter 4 is in no quarter.
    cmZbBP *r0 = t.bp("R000");
    // The three cards of quarter 4 are linked to no quarter, yet their I/O nodes count: R000's 32
    // above is 16 cards times 2.
    int in_quarters = 0;
    for (auto &q : r0->quarters) in_quarters += static_cast<int>(q.nodeCards.size());
    EXPECT_EQ(13, in_quarters);  // 16 cards, quarters 0 1 2 3 4 0 1 ...: three of quarter 4
}

// A failed wire has a midplane at either end, so one alone cannot tell which end is at fault. Two
// that meet, such as W3 (R000 to R100) and W5 (R100 to R200), point at R100. W3 and W7 have no end
// in common, so nothing is marked and only the message about multiple midplanes appears.
TEST(ZbLoadTest, FailedWiresMarkTheMidplaneTheyShare) {
    const struct {
        const char *what;
        std::vector<const char *> wires;
        const char *marked;  // null: nothing
        bool multiple;
    } cases[] = {
        {"(A,B) and (B,C): B", {"W3", "W5"}, "R100", false},
        {"(A,B) and (C,D): nothing", {"W3", "W7"}, nullptr, true},
        {"one wire: nothing", {"W3"}, nullptr, false},
    };
    // Four X switches in a line: W3 X_R000>X_R100, W5 X_R100>X_R200, W7
    // X_R200>X_R300, plus a wire back.
    const std::string d =
        "machine name=M bpsize=8x8x8 size=4x1x1\n"
        "bp id=R000 loc=0,0,0\nbp id=R100 loc=1,0,0\nbp id=R200 loc=2,0,0\n"
        "bp id=R300 loc=3,0,0\n"
        "switch id=X_R000 dim=0\nswitch id=X_R100 dim=0\nswitch id=X_R200 dim=0\n"
        "switch id=X_R300 dim=0\n"
        "wire id=W3 from=X_R000:0 to=X_R100:1\nwire id=W5 from=X_R100:0 to=X_R200:1\n"
        "wire id=W7 from=X_R200:0 to=X_R300:1\nwire id=W9 from=X_R300:0 to=X_R000:1\n";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        cmZbTestMachine t(d);
        ASSERT_TRUE(t.sim.ok());
        ASSERT_EQ(0, t.load(2));
        // The wires fail after a clean first load, so it is the refresh that has to notice them
        // and mark the midplane.
        for (const char *w : c.wires) ASSERT_EQ(0, t.sim.ctl(std::string("wire ") + w + " 3"));
        LogCapture log(D_ALWAYS);
        ASSERT_EQ(0, t.load(2));
        int marked = 0;
        for (const char *id : {"R000", "R100", "R200", "R300"})
            if (t.bp(id)->state == ZB_BP_ERROR) {
                marked++;
                // With a null c.marked this comparison fails for any id, so the cases that expect
                // nothing also reject a stray mark.
                EXPECT_STREQ(c.marked, id);
            }
        // Needed beside the comparison in the loop, which is never reached when no base partition
        // is in error.
        EXPECT_EQ(c.marked ? 1 : 0, marked);
        EXPECT_EQ(c.marked != nullptr,
                  log.hasLineWith("Detected errors in link card for midplane"));
        EXPECT_EQ(c.multiple, log.hasLineWith("detected multiple midplanes with link card errors"));
    }
}

// The return codes tell the failures apart: 2 for not enabled, 3 for a library that cannot be
// loaded, 1 for a bridge call or build that failed. The settings belong to ZbManager and not to
// one machine, so each step sets them before it loads.
TEST(ZbLoadTest, BridgeFailuresAndSettings) {
    cmZbTestMachine t(zbsim::generate(1, 1, 2));
    ASSERT_TRUE(t.sim.ok());
    // Not enabled: 2, nothing touched.
    ZbManager::configure(false, ZbSimProcess::library().c_str(), t.sim.config().c_str());
    EXPECT_EQ(2, t.load());
    EXPECT_FALSE(ZbManager::zbActive());
    // A library that is not there: 3.
    ZbManager::configure(true, "/nonexistent/libmzzbridge.so", t.sim.config().c_str());
    {
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(3, t.load());
        EXPECT_TRUE(log.hasLineWith(
            "ZB: ERROR - cannot load the bridge library /nonexistent/libmzzbridge.so"));
    }
    ZbManager::configure(true, ZbSimProcess::library().c_str(), t.sim.config().c_str());
    // rm_get_ZB failing: 1 and the bridge is loaded again next time.
    ASSERT_EQ(0, t.load());
    ASSERT_TRUE(ZbManager::zbActive());
    ASSERT_EQ(0, t.sim.ctl("fail rm_get_ZB 1"));
    {
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        EXPECT_EQ(1, t.load());
        EXPECT_TRUE(log.hasLineWith("ZB: ERROR - rm_get_ZB failed (rc=-1)"));
        // A failed rm_get_ZB also drops the bridge, which is why the load below reports loading
        // the libraries again.
        EXPECT_FALSE(ZbManager::zbActive());
    }
    {
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        EXPECT_EQ(0, t.load());
        EXPECT_TRUE(log.hasLineWith(
            "ZB: cmZbManager::loadResources() - successfully loaded Zorbane libraries"));
    }
    // A build the bridge fails after the tables were made (the five counts
    // read, the first base partition not), then one that works.
    cmZbTestMachine u(zbsim::generate(2, 1, 1));
    ASSERT_EQ(0, u.sim.ctl("fail rm_get_data 1 after 5"));
    {
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(1, u.load());
        EXPECT_TRUE(log.hasLineWith("ZB: ERROR - Failed to get the next BP from DB"));
        EXPECT_FALSE(u.model->initialized);
    }
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(0, u.load());
    EXPECT_TRUE(u.model->initialized);
    // No complaint about leftovers: the half-made tables of the failed build were wiped before
    // this load.
    EXPECT_FALSE(log.hasLineWith("Perhaps"));
}

// The description gives X_R000 two connections, 6>0 and 1>7. The first must read as from S0 to
// plus X, the second as from minus X to S1; swapping the ends would fail all four port checks.
TEST(ZbLoadTest, SwitchConnectionsAreReadAsFromPortThenToPort) {
    cmZbTestMachine t(zbsim::generate(2, 1, 1) +
                      "partition id=P1 state=3 desc=x bps=R000,R100 switches=X_R000/6>0;1>7\n");
    ASSERT_TRUE(t.sim.ok());
    ASSERT_EQ(0, t.load(2));
    auto sw = t.model->switchHash.find(string("X_R000"));
    ASSERT_NE(sw, t.model->switchHash.end());
    ContextList<ZbPortConnection> &c = sw->value->connections;
    ASSERT_EQ(2, c.count());
    UiLink<ZbPortConnection> *cur = nullptr;
    // A null cursor starts at the head of the list and next() moves it on. The two declarators are
    // evaluated left to right, so a is the first connection and b the second.
    ZbPortConnection *a = c._list.next(cur), *b = c._list.next(cur);
    EXPECT_EQ(ZB_PORT_S0, a->from_port);
    EXPECT_EQ(ZB_PORT_PLUS_X, a->to_port);
    EXPECT_EQ(ZB_PORT_MINUS_X, b->from_port);
    EXPECT_EQ(ZB_PORT_S1, b->to_port);
    // A connection also carries the id and state of the partition that uses it, here P1 with
    // state=3, read as busy.
    EXPECT_EQ("P1", std::string(a->partition_id.data()));
    EXPECT_EQ(ZB_PARTITION_BUSY, a->partition_state);
}

}  // namespace
