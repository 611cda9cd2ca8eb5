// The machine table and a machine's reference count and protocol version.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/LogCapture.h"
#include "coremz/model/Machine.h"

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

TEST(MachineTest, GetMachineFindsOnlyTableMachines) {
    int live = Context::live_objects();
    Machine *m = new Machine("node8.example");
    ASSERT_EQ(Machine::add_machine(m), 1);
    for (const char *host :
         {static_cast<const char *>(nullptr), "", "node8", "NODE8.EXAMPLE", "elsewhere.example"}) {
        SCOPED_TRACE(host ? host : "null");
        EXPECT_EQ(Machine::get_machine(host), nullptr);
    }
    EXPECT_EQ(Context::live_objects(), live + 1);  // nothing was made for them
    Machine *got = Machine::get_machine("node8.example");
    ASSERT_EQ(got, m);
    EXPECT_EQ(m->display_ref(), 2);
    got->rel_ref("test");
    Machine::remove_machine(m);
    EXPECT_EQ(Context::live_objects(), live);
}

TEST(MachineTest, LookUpOfAnUnknownNameTakesAndReleasesTheTableLockOnce) {
    LogCapture log(D_ALWAYS | D_LOCKING);
    EXPECT_EQ(Machine::find_machine("nowhere"), nullptr);
    const char *sig = "static Machine* Machine::find_machine(const char*)";
    std::vector<std::string> want = {
        std::string("LOCK: (") + sig +
            ") Attempting to lock MachineSync for read.  Current state is Unlocked, 0 shared "
            "locks\n",
        std::string(sig) + " : Got MachineSync read lock.  state = Shared Lock, 1 shared locks\n",
        std::string("LOCK: (") + sig +
            ") Releasing lock on MachineSync.  state = Shared Lock, 1 shared locks\n",
    };
    EXPECT_EQ(log.lines(), want);
    EXPECT_EQ(Machine::MachineSync.value(), 1);
    EXPECT_EQ(Machine::MachineSync.reader_count(), 0);
}

TEST(MachineTest, ProtocolVersion) {
    Machine m("a");
    EXPECT_EQ(m.getLastKnownVersion(), 0);
    m.setLastKnownVersion(99);
    EXPECT_EQ(m.getLastKnownVersion(), 99);
}

}  // namespace
