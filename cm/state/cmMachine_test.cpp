/*
 * Checks how negotiator machines are numbered, how they share machine groups, and how their state
 * bits change. Each test creates a cm before its machines: they are not handed it, yet they show
 * up in its machine_table. Being declared first, it is also destroyed after them.
 */
#include "cm/state/cmMachine.h"

#include <gtest/gtest.h>

#include "cm/daemon/cm.h"
#include "cm/state/cmMachineGroup.h"

namespace {

TEST(cmMachineNumbering, MachinesTakeConsecutiveNumbersAndTableSlots) {
    cm negotiator;
    cmMachine a("a"), b("b"), c("c");
    EXPECT_EQ(a.machine_index, 0);
    EXPECT_EQ(b.machine_index, 1);
    EXPECT_EQ(c.machine_index, 2);
    EXPECT_EQ(negotiator.MachineNumber, 3);
    EXPECT_EQ(negotiator.machine_table[0], &a);
    EXPECT_EQ(negotiator.machine_table[1], &b);
    EXPECT_EQ(negotiator.machine_table[2], &c);
    // A new record starts down, unconnected and not accounted.
    EXPECT_EQ(a.state_flags, static_cast<int>(cmMachine::NOT_ACCOUNTED));
    EXPECT_EQ(a.schedd_state, 7);
    EXPECT_EQ(a.startd_state, "Down");
    // The allocator makes negotiator machines.
    Machine *m = cm::alloccmMachine();
    EXPECT_NE(dynamic_cast<cmMachine *>(m), nullptr);
    // The number carries on from the three machines above, which are still alive: 0, 1 and 2 are
    // taken, so this one gets 3.
    EXPECT_EQ(static_cast<cmMachine *>(m)->machine_index, 3);
    delete m;
}

TEST(cmMachineGroups, SettingTheGroupMovesOneReference) {
    cm negotiator;
    cmMachine m("m");
    cmMachineGroup *g1 = new cmMachineGroup;
    cmMachineGroup *g2 = new cmMachineGroup;
    // The test holds one reference to each group itself, so a count of 2 means the machine holds
    // the group too, and 1 means it has let go.
    g1->get_ref("test");
    g2->get_ref("test");
    m.setMachineGroup(g1);
    EXPECT_EQ(g1->ref_count(), 2);
    m.setMachineGroup(g1);
    EXPECT_EQ(g1->ref_count(), 2) << "the current group: no change";
    m.setMachineGroup(g2);
    EXPECT_EQ(g1->ref_count(), 1);
    EXPECT_EQ(g2->ref_count(), 2);
    m.setMachineGroup(nullptr);
    EXPECT_EQ(g2->ref_count(), 1);
    EXPECT_EQ(m.machine_group, nullptr);
    g1->rel_ref("test");
    g2->rel_ref("test");
}

TEST(cmMachineConnected, ConnectedBitFollowsTheSwitch) {
    cm negotiator;
    cmMachine m("m");
    m.set_connected(1);
    EXPECT_TRUE(m.state_flags & cmMachine::CONNECTED);
    m.set_connected(0);
    EXPECT_FALSE(m.state_flags & cmMachine::CONNECTED);
    // Clearing the connected bit must leave the other bits of state_flags alone.
    EXPECT_TRUE(m.state_flags & cmMachine::NOT_ACCOUNTED);
}

}  // namespace
