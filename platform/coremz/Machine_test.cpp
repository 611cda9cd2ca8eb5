// The machine table and a machine's reference count and protocol version.
#include <gtest/gtest.h>

#include "coremz/Machine.h"

namespace {

TEST(MachineTest, TableFindsByNameAndHandsOutReferences) {
    int live = Context::live_objects();
    EXPECT_EQ(Machine::find_machine("nowhere"), nullptr);
    Machine *m = new Machine("node7.example");
    ASSERT_EQ(Machine::add_machine(m), 1);
    Machine *twin = new Machine("node7.example");
    EXPECT_EQ(Machine::add_machine(twin), 0);  // a name is entered once
    delete twin;
    Machine *found = Machine::find_machine("node7.example");
    ASSERT_EQ(found, m);
    EXPECT_EQ(m->display_ref(), 2);  // the table's and the caller's
    found->rel_ref("test");
    EXPECT_EQ(Machine::remove_machine(m), 1);  // the last reference: freed
    EXPECT_EQ(Machine::find_machine("node7.example"), nullptr);
    EXPECT_EQ(Context::live_objects(), live);
}

TEST(MachineTest, ProtocolVersion) {
    Machine m("a");
    EXPECT_EQ(m.getLastKnownVersion(), 0);
    m.setLastKnownVersion(99);
    EXPECT_EQ(m.getLastKnownVersion(), 99);
}

}  // namespace
