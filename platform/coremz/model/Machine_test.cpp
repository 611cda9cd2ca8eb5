// The machine table and a machine's reference count and protocol version.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/LogCapture.h"
#include "coremz/model/Machine.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/Status.h"
#include "coremz/runtime/Thread.h"
#include "coremz/wire/AttributedList.h"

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

// One end of a link writes a list as its thread sees the peer, the other
// reads it as its own thread sees the peer: a peer whose version was never
// learned, and no peer at all (a plain process), must give one form, or a
// setting one end writes is read by the other as the next field.
TEST(MachineTest, AVersionNeverLearnedGivesTheFormOfNoPeerAtBothEnds) {
    typedef AttributedList<MzMachine, Status> List;
    int live = Context::live_objects();
    MzMachine *known = new MzMachine("n1.example");
    Machine::add_machine(known);
    Thread *record = Thread::origin_thread->current();
    ASSERT_NE(record, nullptr);
    Machine *fresh = new Machine("fresh.example");  // never told a version
    fresh->get_ref("test");
    Machine *old = new Machine("old.example");
    old->get_ref("test");
    old->setLastKnownVersion(99);  // before the locate setting
    struct Case {
        Machine *writer, *reader;
        int locate;  // the reader's setting after the list (it starts at 1)
    } cases[] = {
        {nullptr, fresh, 0},   {fresh, nullptr, 0}, {fresh, fresh, 0},
        {nullptr, nullptr, 0}, {old, old, 1},
    };
    for (bool fast : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message()
                         << (fast ? "compact " : "tagged ")
                         << (c.writer ? c.writer->name().data() : "none") << " -> "
                         << (c.reader ? c.reader->name().data() : "none"));
            List sent, got;
            sent.add(*known)->_attribute->state(Status::RUNNING);
            got._locate_by_key = 1;
            datum block{nullptr, 0};
            record->current_machine = c.writer;
            {
                MzStream out(&block, 0);
                ASSERT_TRUE(fast ? sent.routeFastPath(out) : Element::route_encode(out, &sent));
                ASSERT_TRUE(out.endofrecord(1));
            }
            record->current_machine = c.reader;
            int ok;
            {
                MzStream in(&block, 1);
                Element *target = &got;
                ok = fast ? got.routeFastPath(in) : Element::route_decode(in, target);
            }
            record->current_machine = nullptr;
            std::free(block.dptr);
            ASSERT_TRUE(ok);
            ASSERT_EQ(got.count(), 1);
            UiLink<List::AttributedAssociation> *cur = nullptr;
            auto *a = got._associations.next(cur);
            EXPECT_EQ(a->_object, known);
            EXPECT_EQ(std::string(a->_attribute->stateName()), "RUNNING");
            EXPECT_EQ(got._locate_by_key, c.locate);
        }
    }
    fresh->rel_ref("test");
    old->rel_ref("test");
    Machine::remove_machine(known);
    EXPECT_EQ(Context::live_objects(), live);
}

}  // namespace
